// Covariate files: a term mbf(v,n) whose n design columns are read from a text file of
// rows "key value1 .. valuen"; a record takes the row whose key equals its value of v.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::model {

// Where the values of a covariate-file row stand: key field (0 = no key, row i has key i),
// first value field, number of values, lines skipped at the top.
struct MBFLAYOUT {
  std::int32_t key = 1;
  std::int32_t first = 2;
  std::int32_t ncols = 1;
  std::int32_t skip = 0;
};

// Rows of ncols + 1 values (the key, then the ncols values) in file order.
struct MBFROWS {
  std::vector<double> rows;
  std::int64_t count = 0;
  bool unsorted = false;  // some key is not greater than the key before it
};

// Key and first value field from the qualifiers: `key` (!KEY k, 0 when not given),
// `nokey` (!NOKEY), `field` (!FIELD s, 0 when not given), `rfield` (!RFIELD r, -1 when not
// given).
MBFLAYOUT MBFFIELDS(std::int32_t key, bool nokey, std::int32_t field, std::int32_t rfield,
                    std::int32_t ncols, std::int32_t skip);

// Reads the rows of `path` in free form: each row starts on a new line and takes the next
// first + ncols - 1 blank- or comma-separated values, over as many lines as it needs; values
// after those are ignored. Returns false with `problem` set (a text naming the file, line
// and item) when the file cannot be opened, ends inside the skipped lines, or holds an item
// that is not a number. A row cut short by the end of the file is dropped and reported in
// `problem` while the result stays true.
bool READMBFROWS(const std::string& path, const MBFLAYOUT& layout, MBFROWS& out,
                 std::string& problem);

// "!MBF mbf(v,n) file [!KEY k !NOKEY !FIELD s !RFIELD r !SKIP k !NCZ n]" held in JOBLINE:
// creates the term's VARTABLE entry (kind 7, n levels) and reads the file's rows into RWORK
// (word 5 their position, word 6 their count). Failures queue "Failed to parse " with the
// line and write the syntax help to the results file.
void READMBF(Job& job);

}  // namespace korvane::model
