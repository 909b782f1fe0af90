// Shared pieces of the dense benchmarks: wall-clock timing of one call and the largest
// difference between a packed lower triangle and LAPACK's result in full column-major storage.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kernels/kernels.h"

namespace korvane::bench {

template <class F>
double seconds(F&& run) {
  const double start = omp_get_wtime();
  run();
  return omp_get_wtime() - start;
}

// Largest |packed(i,j) - full(j,i)| over the lower triangle, relative to the largest |full|;
// LAPACK's DPOTRI leaves its result in the upper triangle.
inline double maxRelativeDifference(const double* packed, const std::vector<double>& full, int n) {
  double diff = 0.0, scale = 0.0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) {
      const double f = full[(j - 1) + std::size_t(i - 1) * n];
      diff = std::max(diff, std::abs(packed[kernels::PACKPOS(i, j) - 1] - f));
      scale = std::max(scale, std::abs(f));
    }
  return diff / scale;
}

}  // namespace korvane::bench
