// Factor-level tables: the distinct codes or labels of a factor in order of first
// appearance, each table carrying a red-black search tree whose colours sit in the signs of
// its child links (negative = red child). Links and integer codes live in IWORK, labels in
// LABELSTORE; the headers are the CLMAP columns (see records.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::datainput {

// The level a data value names, truncated toward zero as a level code is. A value beyond the
// 32-bit integers (a hostile or mistyped data value) is held at the largest integer, past
// every level count, so it compares as no level without an undefined conversion; a value
// that is not a number names level 0.
inline std::int32_t levelOf(double value) {
  if (!(value == value)) return 0;
  return static_cast<std::int32_t>(std::clamp(value, -2147483647.0, 2147483647.0));
}

// Adds a level-table column (coding kind, owner variable, first and last slot) and returns
// its number.
std::int32_t NEWLEVELTABLE(Job& job, std::int32_t codingKind, std::int32_t owner, std::int32_t first,
                           std::int32_t last);

// Child links of node 1 of table `col` (node k: left at [2(k-1)], right at [2(k-1)+1]).
std::int32_t* LEVELLINKS(Job& job, std::int32_t col);

// Makes `code` (or `label`) level 1 of the empty table `col`.
void FIRSTINTLEVEL(Job& job, std::int32_t col, std::int32_t code);
void FIRSTALPHALEVEL(Job& job, std::int32_t col, std::string_view label);

// Finds the level of `code` in table `col`, adding it as the next level when it is new.
// After the tables are packed a new code cannot be added: it is reported and level is 0.
void FINDINTLEVEL(Job& job, std::int32_t col, std::int32_t code, std::int32_t& level);

// As FINDINTLEVEL for labels. `record` is the data record being read (sizes the growth),
// 0 for labels from the field definitions, -1 for look-up only (a new label is reported
// with an Abort and level is 0).
void FINDALPHALEVEL(Job& job, std::int32_t col, std::string_view label, std::int32_t& level,
                    std::int32_t record);

// Restores the red-black balance after node n was linked as a red child (link -n) below
// path[depth-1]; path[0..depth-1] hold the signed links by which the nodes from the root to
// n's parent were reached; direction is 1 (left) or 2 (right). Returns n.
std::int32_t TREEREBALANCE(std::int32_t n, std::int32_t* links, std::int32_t& root,
                           std::int32_t* path, std::int32_t depth, std::int32_t direction);

// The nodes of a tree in ascending key order. Warns when the walk does not meet n nodes.
std::vector<std::int32_t> LEVELORDER(Job& job, std::int32_t n, const std::int32_t* links,
                                     std::int32_t root);

// Label of level k of table `col`: the stored label, "NA" for k <= 0, "Extra_dddd" above
// the level count.
std::string LEVELLABEL(const Job& job, std::int32_t col, std::int32_t k);

// Lays the tables out in IWORK above IWUSED before the data are read; false on failure
// (an Abort is queued).
bool LAYOUTLEVELTABLES(Job& job);

// Packs the tables from IWUSED upward after the data were read and advances IWUSED.
void PACKLEVELTABLES(Job& job);

// Label store.
bool GROWLABELS(Job& job, std::int32_t needed);
std::int32_t GROWLABELS2(Job& job, std::int32_t needed);
void COPYLABEL(Job& job, std::int32_t column, std::string_view label);
std::string_view STOREDLABEL(const Job& job, std::int32_t column);
void QUOTEDNAME(std::string& text);

}  // namespace korvane::datainput
