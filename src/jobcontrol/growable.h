// Growable arrays: tables whose size is found only while reading live outside the two major
// workspaces as std::vectors. Growing keeps the used part and never shrinks; a failed
// allocation fails the phase under way (JOBSTATUS = PHASECODE) without a message and leaves
// the array as it was.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include "jobcontrol/job.h"

namespace korvane::jobcontrol {

// One-dimensional: grows `array` to `newSize` elements when `current` is smaller.
template <class T>
void growArray1D(Job& job, std::vector<T>& array, std::int64_t& current, std::int64_t newSize) {
  if (current >= newSize && static_cast<std::int64_t>(array.size()) >= newSize) return;
  try {
    array.resize(static_cast<std::size_t>(newSize));
    current = newSize;
  } catch (const std::bad_alloc&) {
    job.JOBSTATUS = job.PHASECODE;
  } catch (const std::length_error&) {
    job.JOBSTATUS = job.PHASECODE;
  }
}

// Two-dimensional, column-major with `rows` rows, growing by columns: the columns keep their
// place because the first extent never changes.
template <class T>
void growArray2D(Job& job, std::vector<T>& array, std::int64_t rows, std::int64_t& currentColumns,
                 std::int64_t newColumns) {
  std::int64_t elements = rows * currentColumns;
  growArray1D(job, array, elements, rows * newColumns);
  if (elements == rows * newColumns) currentColumns = std::max(currentColumns, newColumns);
}

inline void GROWINT1D(Job& job, std::vector<std::int32_t>& a, std::int64_t& current, std::int64_t n) {
  growArray1D(job, a, current, n);
}
inline void GROWDBL1D(Job& job, std::vector<double>& a, std::int64_t& current, std::int64_t n) {
  growArray1D(job, a, current, n);
}
inline void GROWREAL1D(Job& job, std::vector<float>& a, std::int64_t& current, std::int64_t n) {
  growArray1D(job, a, current, n);
}
inline void GROWINT2D(Job& job, std::vector<std::int32_t>& a, std::int64_t rows, std::int64_t& current,
                      std::int64_t n) {
  growArray2D(job, a, rows, current, n);
}
inline void GROWDBL2D(Job& job, std::vector<double>& a, std::int64_t rows, std::int64_t& current,
                      std::int64_t n) {
  growArray2D(job, a, rows, current, n);
}
inline void GROWREAL2D(Job& job, std::vector<float>& a, std::int64_t rows, std::int64_t& current,
                       std::int64_t n) {
  growArray2D(job, a, rows, current, n);
}
inline void GROWCHAR2D(Job& job, std::vector<char>& a, std::int64_t rows, std::int64_t& current,
                       std::int64_t n) {
  growArray2D(job, a, rows, current, n);
}

}  // namespace korvane::jobcontrol
