// Two-sided critical values for pairwise comparisons among k means with df denominator
// degrees of freedom, at level 1 (5%), 2 (1%) or 3 (0.1%).
#pragma once

#include <cstdint>

namespace korvane::report {

// Tukey's studentized-range critical value, interpolated (bilinearly, extrapolated below the
// first class) in a table over 14 group classes and 17 df classes; beyond both last classes
// the table's corner. Levels outside 1..3 are taken as the nearest of them.
float TUKEYCRIT(std::int32_t level, std::int32_t k, float df);

// The Bonferroni critical t for the k(k-1)/2 comparisons: the square root of the f with
// FPROB(f, 1, df) = 1 - alpha / (k(k-1)/2), found to a bracket of width 0.01 in f. With fewer
// than two means there is no comparison: the bracket shrinks towards 0 (result about 0.3).
float BONFCRIT(std::int32_t level, std::int32_t k, float df);

}  // namespace korvane::report
