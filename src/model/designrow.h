// The design entries of one variable for one record (or one prediction cell), the merge of
// and() entries into their target's equations, and the averaging of prediction rows.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::model {

// The factor slots of the prediction statements (ten words each, slot s at element s - 1)
// and the base of the statement whose rows are being formed.
struct PREDCONTEXT {
  const std::vector<std::array<std::int32_t, 10>>* SLOTS = nullptr;
  std::int32_t NPF = 0;   // slots 1..NPF list the variables the statements name
  std::int32_t BASE = 0;  // the statement's copy of slot s is slot BASE + s
};

// Writes the entries of `entry` from values[0], columns[0]: equation offset o, record R
// (0 a prediction row, negative an added grid cell), data row Q, trait k, the number of the
// current missing response (0 when present), and the fill record standing in for the data
// when R < 1. `count` receives the number of entries; `missing` is -1 when the value was
// missing. In prediction rows a missing value is averaged over (PREDAVERAGE).
void DESIGNROW(Job& job, std::int32_t entry, double* values, std::int32_t* columns, std::int32_t o,
               std::int32_t& count, std::int32_t R, std::int32_t Q, std::int32_t k,
               std::int32_t mvIndex, const float* fill, std::int32_t& missing,
               const PREDCONTEXT* pred = nullptr);

// The most entries DESIGNROW writes for `entry` in one call: one for a variable with a single
// entry a row (a factor's level, a covariate), its level count for one spread over its levels
// (grouped covariates, a spline or polynomial basis, mbf() keys, contrasts). A variable
// averaged over in a prediction cell (`averaged`) may spread over all its levels.
std::int32_t ROWENTRIES(Job& job, std::int32_t entry, bool averaged);

// Scales the entries s..t-1 by m and merges them, in ascending column order and adding on
// equal columns, into the entries after the last one whose column is a - b or less. Uses the
// space from t onwards (room for t - s more entries) as scratch; `t` returns the new end.
void SCALEINSERT(std::int32_t a, std::int32_t b, double m, std::int32_t* columns, double* values,
                 std::int64_t s, std::int64_t& t);

// The prediction slot of a variable: the first slot whose model-term variable (word 2) is v,
// else the first whose variable (word 1) is v's word 3; 0 when none.
std::int32_t FINDPREDTERM(Job& job, const PREDCONTEXT& pred, std::int32_t v);

// Linear interpolation in a table of m rows of c + 1 values whose first values ascend.
void INTERPTABLE(double* out, std::int32_t c, std::int32_t m, const double* table, double x);

}  // namespace korvane::model
