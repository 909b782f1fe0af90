// The REML log-likelihood of the relationship tests' dense oracles: a model with only a mean
// as fixed effect and V = s2e·H, profiled over s2e, computed with a dense Cholesky factor.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "jobcontrol/lapack.h"

namespace korvane::relmat::testing {

// H is n x n, column-major, and is overwritten by its factor; s2e is set to its REML value.
// The log-likelihood is returned without its constant.
inline double meanModelProfiledLogL(std::vector<double>& H, const std::vector<double>& y, double& s2e) {
  const int n = static_cast<int>(y.size());
  int info = 0, two = 2;
  dpotrf_("L", &n, H.data(), &n, &info);
  EXPECT_EQ(info, 0);
  double logH = 0.0;
  for (int i = 0; i < n; ++i) logH += 2.0 * std::log(H[static_cast<std::size_t>(i) * n + i]);
  std::vector<double> xy(2u * n);
  for (int i = 0; i < n; ++i) xy[i] = 1.0, xy[n + i] = y[i];
  std::vector<double> hxy = xy;
  dpotrs_("L", &n, &two, H.data(), &n, hxy.data(), &n, &info);
  double xx = 0, xyv = 0, yy = 0;
  for (int i = 0; i < n; ++i) xx += xy[i] * hxy[i], xyv += xy[i] * hxy[n + i], yy += xy[n + i] * hxy[n + i];
  const double yPy = yy - xyv * xyv / xx;
  s2e = yPy / (n - 1);
  return -0.5 * ((n - 1) * std::log(s2e) + logH + std::log(xx) + (n - 1));
}

}  // namespace korvane::relmat::testing
