// Index sorts: the order of a set of keys without moving the keys. result[k-1] receives the
// 1-based number of the element with the k-th smallest key. Quicksort with median-of-three
// pivots over an explicit stack, ranges of nine or fewer left to one final insertion pass
// (so short inputs keep the order of equal keys; longer ones need not).
#pragma once

#include <cstdint>

namespace korvane::jobcontrol {

void INDEXSORTINT(std::int32_t n, const std::int32_t* keys, std::int32_t* result);
void INDEXSORTDBL(std::int32_t n, const double* keys, std::int32_t* result);
// keys is a 2 x n column-major array: ordered by keys(2, i), ties by keys(1, i).
void INDEXSORTDBL2(std::int32_t n, const double* keys, std::int32_t* result);

}  // namespace korvane::jobcontrol
