// The dense inverters with a digit tolerance: SMIDENSE (blocked steps through BLAS) and
// SMIDENSE17 (blocked steps as the program's own parallel loops).
//
// SMIDENSE inverts a dense matrix large enough for the tiled style by LAPACK's Cholesky
// factorisation and inverse first (dpotrf + dpotri on a full column-major copy: n^2 reals on
// huge pages, held for the call), and keeps the result only when every pivot passes the
// engine's own test; any failed or rejected pivot (singular, negative, not a number) leaves
// the matrix as it came and the pivot-tested engine runs instead. Accepted results are those
// the engine gives for a positive definite matrix: the inverse, tol = its diagonal, the
// log-determinant, no singular or negative pivots.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "jobcontrol/lapack.h"
#include "jobcontrol/runcontext.h"
#include "kernels/dense_engine.h"
#include "kernels/kernels.h"
#include "kernels/scratch.h"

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

// The engine eliminates from the last equation up; LAPACK from the first down. Equation i of
// the packed matrix is equation n+1-i of the full copy, whose lower triangle holds it: packed
// row i, reversed, is column n+1-i from its diagonal down.
void packedToReversedLower(const double* A, std::int32_t n, double* F) {
  for (std::int32_t i = 1; i <= n; ++i) {
    const double* ri = A + PACKPOS(i, 1) - 1;
    const std::int64_t c = n - i;  // 0-based column of equation i
    std::reverse_copy(ri, ri + i, F + c * n + c);
  }
}

void reversedLowerToPacked(const double* F, std::int32_t n, double* A) {
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int64_t c = n - i;
    std::reverse_copy(F + c * n + c, F + c * n + n, A + PACKPOS(i, 1) - 1);
  }
}

// The inverse by LAPACK when the matrix is positive definite with every pivot d (the square
// of the Cholesky diagonal) at least its tolerance; false, with A, tol and the counts as they
// came, otherwise or when the copy cannot be had.
bool invertByCholesky(double* A, std::int32_t n, double& logdet,
                      double* tol, std::int32_t parts) {
  const ScratchArray F = allocateScratch(std::size_t(n) * std::size_t(n));
  if (!F) return false;
  packedToReversedLower(A, n, F.get());
  jobcontrol::SHAREDBLASCALLS shared(parts);
  int order = n, info = 0;
  dpotrf_("L", &order, F.get(), &order, &info);
  if (info != 0) return false;
  double sumLog = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int64_t c = n - i;
    const double root = F[c * n + c];
    const double d = root * root;
    if (!(d >= tol[i - 1])) return false;  // the engine's pivot test, NaN included
    sumLog += std::log(d);
  }
  dpotri_("L", &order, F.get(), &order, &info);
  if (info != 0) return false;
  reversedLowerToPacked(F.get(), n, A);
  for (std::int32_t i = 1; i <= n; ++i) tol[i - 1] = A[PACKPOS(i, i) - 1];
  logdet = sumLog;
  return true;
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
  const std::int64_t density = detail::densityCount(A, n);
  const bool tiled = style == detail::BlockStyle::kBlas && n >= engine.tiledFromOrder &&
                     density >= engine.tiledFromDensity;
  if (tiled && mode <= 0 && zero == 0 && invertByCholesky(A, n, logdet, tol, parts)) {
    std::fill(work, work + n, 0.0);
    return;
  }
  engine.factorise(density);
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
