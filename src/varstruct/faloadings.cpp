// The loadings report of a factor-analytic component: the covariance and correlation matrix
// that the loadings imply, the loadings themselves, and their plot.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "varstruct/varstruct.h"

namespace korvane::varstruct {

using jobcontrol::fmtF;

namespace {

// Levels shown in the matrix and per loadings record.
constexpr std::int32_t kShownLevels = 8;

// Decimals of the covariance and loading fields from the smallest standard deviation.
int loadingDecimals(double smallestSd) {
  // The comparisons are strict, so a smallest deviation of exactly 10 gets 4 decimals and exactly
  // 1 gets 6.
  if (smallestSd > 100) return 0;
  if (smallestSd > 10) return 2;
  if (smallestSd > 1) return 4;
  return 6;
}

}  // namespace

// `first` holds m specific variances followed by m loadings per factor, or the loadings alone when
// withoutPsi is nonzero. `work` needs room for up to 64 doubles, of which the lower triangle is
// filled.
void WRITELOADINGS(const RunContext& run, const double* first, std::int32_t m, std::int32_t withoutPsi,
                   std::int32_t k, double* work, double SIGMA2, const LOADINGSPLOT& plot) {
  const double* psi = withoutPsi ? nullptr : first;
  const double* L = withoutPsi ? first : first + m;
  auto lambda = [&](std::int32_t i, std::int32_t t) { return L[static_cast<std::size_t>(t) * m + i]; };
  const std::int32_t c = std::min(m, kShownLevels);
  auto G = [&](std::int32_t i, std::int32_t j) -> double& { return work[static_cast<std::size_t>(j) * kShownLevels + i]; };
  for (std::int32_t i = 0; i < c; ++i)
    for (std::int32_t j = 0; j <= i; ++j) {
      // Loadings 0.2 and 0.2 on one factor with variances 0.04 give 0.08 on the diagonal and 0.04
      // off it, a correlation of 0.5.
      double g = (psi && i == j) ? psi[i] : 0.0;
      for (std::int32_t t = 0; t < k; ++t) g += lambda(i, t) * lambda(j, t);
      G(i, j) = g;
    }
  std::vector<double> sd(c);
  double smallest = INFINITY;
  for (std::int32_t i = 0; i < c; ++i) {
    // The small addend keeps the deviation above zero, so a level of zero variance does not make
    // the correlations divide by zero.
    sd[i] = std::sqrt(std::abs(G(i, i)) + 1e-16);
    smallest = std::min(smallest, sd[i]);
  }
  const int d = loadingDecimals(smallest);
  std::ostream& out = run.out(kKsr);
  for (std::int32_t i = 0; i < c; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) out << fmtF(G(i, j) * SIGMA2, 10, d);
    // Indices are swapped because G has no upper part; SIGMA2 would cancel in a correlation.
    for (std::int32_t j = i + 1; j < c; ++j) out << fmtF(G(j, i) / (sd[i] * sd[j]), 10, 4);
    out << '\n';
  }
  for (std::int32_t t = 0; t < k; ++t)
    for (std::int32_t i = 0; i < m; ++i) {
      out << fmtF(lambda(i, t), 10, d);
      // Every level is listed here: m = 10 gives records of 8 and 2 per factor.
      if ((i + 1) % kShownLevels == 0 || i + 1 == m) out << '\n';
    }
  if (!plot) return;
  // One factor without specific variances leaves nothing to plot against.
  if (k >= 2) {
    plot(std::vector<double>(L, L + m), std::vector<double>(L + m, L + 2 * m), "Loading 1", "Loading 2");
  } else if (psi) {
    plot(std::vector<double>(L, L + m), std::vector<double>(psi, psi + m), "Loading 1", "Specific Var");
  }
}

}  // namespace korvane::varstruct
