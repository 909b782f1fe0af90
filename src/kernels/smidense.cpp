// The dense inverters with a digit tolerance: SMIDENSE (blocked steps through BLAS) and
// SMIDENSE17 (blocked steps as the program's own parallel loops).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "jobcontrol/runcontext.h"
#include "kernels/dense_engine.h"
#include "kernels/kernels.h"

namespace korvane::kernels {

namespace {

// Rows whose diagonal, row and column are entirely zero.
std::int32_t countZeroRows(const double* A, std::int32_t n) {
  std::vector<unsigned char> nonZero(n, 0);
  for (std::int32_t i = 1; i <= n; ++i) {
    const double* ri = A + PACKPOS(i, 1) - 1;
    for (std::int32_t l = 1; l <= i; ++l)
      if (ri[l - 1] != 0.0) nonZero[i - 1] = nonZero[l - 1] = 1;
  }
  return static_cast<std::int32_t>(std::count(nonZero.begin(), nonZero.end(), 0));
}

void denseInverter(const RunContext& run, double* A, std::int32_t n, double& logdet, double* tol,
                   double* work, std::int32_t& zero, std::int32_t& nsing, std::int32_t& nneg,
                   std::int32_t mode, std::int32_t digits, detail::BlockStyle style,
                   std::int32_t parts) {
  nsing = 0;
  nneg = 0;
  logdet = 0.0;
  zero = 0;
  if (n < 1) return;
  const double t = DIGITTOLERANCE(digits);
  for (std::int32_t i = 1; i <= n; ++i) tol[i - 1] = std::abs(A[PACKPOS(i, i) - 1]) * t + 1e-10;
  zero = countZeroRows(A, n);
  detail::DenseElimination engine{run, A, n, 1, tol, work, logdet, nsing, nneg};
  engine.style = style;
  engine.parts = parts;
  engine.progressLines = style == detail::BlockStyle::kLoops;
  engine.invertsNext = mode <= 0;
  engine.factorise(detail::densityCount(A, n));
  if (mode <= 0) engine.invert();
}

}  // namespace

void SMIDENSE(const RunContext& run, double* A, std::int32_t n, double& logdet, double* tol,
              double* work, std::int32_t& zero, std::int32_t& nsing, std::int32_t& nneg,
              std::int32_t mode, std::int32_t digits) {
  const std::int32_t parts =
      run.threads() >= 1 ? std::min(run.threads(), 8) : omp_get_max_threads();
  denseInverter(run, A, n, logdet, tol, work, zero, nsing, nneg, mode, digits,
                detail::BlockStyle::kBlas, parts);
}

void SMIDENSE17(const RunContext& run, double* A, std::int32_t n, double& logdet, double* tol,
                double* work, std::int32_t& zero, std::int32_t& nsing, std::int32_t& nneg,
                std::int32_t mode, std::int32_t digits) {
  // The thread setting is at least 1 whenever a fit runs; a lower value is read as 1.
  const std::int32_t parts = std::clamp(run.threads(), 1, 8);
  denseInverter(run, A, n, logdet, tol, work, zero, nsing, nneg, mode, digits,
                detail::BlockStyle::kLoops, parts);
}

}  // namespace korvane::kernels
