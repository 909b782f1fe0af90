// What the model routines use of the variable table, the data array, the command-line state
// and the qualifier table, gathered in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datainput/records.h"

namespace korvane {
struct Job;
}

namespace korvane::model {

// VARTABLE entries are numbered from 1.
std::int32_t NVARS(const Job& job);
std::int32_t& VWORD(Job& job, std::int32_t v, int k);     // integer word k = 1..8
float VREAL(const Job& job, std::int32_t v, int k);       // real word k = 9..12
void SETVREAL(Job& job, std::int32_t v, int k, float value);
// The name of entry |v| without trailing blanks (a term's signed entry may be passed); empty
// when there is none.
std::string VNAME(const Job& job, std::int32_t v);
inline std::int32_t& VWORD(Job& job, std::int32_t v, datainput::VarWord w) {
  return VWORD(job, v, static_cast<int>(w));
}
inline float VREAL(const Job& job, std::int32_t v, datainput::VarWord w) {
  return VREAL(job, v, static_cast<int>(w));
}
inline void SETVREAL(Job& job, std::int32_t v, datainput::VarWord w, float value) {
  SETVREAL(job, v, static_cast<int>(w), value);
}
inline std::int32_t VKIND(Job& job, std::int32_t v) { return VWORD(job, v, datainput::VarWord::kKind); }
inline std::int32_t& VLEVELS(Job& job, std::int32_t v) { return VWORD(job, v, datainput::VarWord::kLevels); }
bool VNAMEBEGINS(const Job& job, std::int32_t v, std::string_view prefix);

// Appends an entry (growing the table when full) and returns its number.
std::int32_t APPENDVAR(Job& job, std::int32_t kind, std::int32_t levels, std::int32_t w3,
                       std::int32_t w4, float w9, std::string_view name);

// Entry of the built-in mv term (0 none; -1 marks a multivariate model without it).
std::int32_t& MVVARIABLE(Job& job);

// Takes back the last entry appended (one that could not be completed).
void REMOVELASTVAR(Job& job);

// Variable lookup with the built-in names (units, mu, mv, Trait, ...); 0 when not found.
std::int32_t FINDVAR(Job& job, std::string_view name);

// Data: values by data column (1-based) and record (1-based), the missing code included.
std::int32_t NFIELDS(const Job& job);
std::int32_t NRECORDS(const Job& job);
std::int32_t& NDATAROWS(Job& job);
float DATAVALUE(const Job& job, std::int32_t column, std::int32_t record);

// Converts a level label of factor v to its level code (0 when unknown).
std::int32_t LABELCODE(Job& job, std::int32_t v, std::string_view label);

// The command line being parsed, its scan bound, and the next line of channel 7.
std::string& JOBLINE(Job& job);
std::int32_t& JOBLINELEN(Job& job);
void NEXTLINE(Job& job);

// A number at or after `pos` of the command line (the shared number grammar).
std::int32_t NEXTNUMBERAT(Job& job, std::int32_t& pos, float& value, std::int32_t dflt,
                          std::int32_t blankFlag);

std::int32_t QUALIFIER(Job& job, std::string_view code);

// Initial-value strings of variance functions (named "FMT_" and a letter, or named by the
// user): ASSIGNNEW stores one and returns its number; FINDASSIGN gives the number of a
// string by name (0 when none); ASSIGNCOUNT the strings defined.
std::int32_t ASSIGNNEW(Job& job, std::string_view name, std::string_view text);
std::int32_t FINDASSIGN(const Job& job, std::string_view name);
std::int32_t ASSIGNCOUNT(const Job& job);

// Relationship matrices: the count of table entries and the order of entry m (1-based).
std::int32_t NRELMATS(const Job& job);
std::int32_t RELMATORDER(const Job& job, std::int32_t entry);

}  // namespace korvane::model
