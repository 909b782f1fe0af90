// Absorption with log-determinant: SYMABA.
#include <algorithm>
#include <cmath>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/runcontext.h"
#include "kernels/dense_engine.h"
#include "kernels/kernels.h"

namespace korvane::kernels {

namespace {

// x(i) for the absorbed equations 2..n, equation 1 holding the right-hand side:
// x(i) = (A(i, 1) - sum over l = 2..i-1 of A(i, l) x(l)) / pivot(i); singular x(i) = 0.
void solveAbsorbed(const double* A, std::int32_t n, const double* tol, double* x) {
  for (std::int32_t i = 2; i <= n; ++i) {
    if (tol[i - 1] == 0.0) continue;
    const double* ri = A + PACKPOS(i, 1) - 1;
    double s = ri[0];
    for (std::int32_t l = 2; l < i; ++l) s -= ri[l - 1] * x[l - 1];
    x[i - 1] = tol[i - 1] * s;
  }
}

}  // namespace

void SYMABA(const RunContext& run, double* A, std::int32_t first, std::int32_t n,
            std::int32_t& nsing, double& logdet, double* tol, double* x, double* work,
            std::int32_t mode) {
  if (mode < 0)
    for (std::int32_t i = 1; i <= n; ++i) tol[i - 1] = 1e-8 * std::abs(A[PACKPOS(i, i) - 1]);
  if (mode <= -2) {
    nsing = 0;
    logdet = 0.0;
  }
  const bool absorbs = mode != 2;
  const bool inverts = mode == 2 || std::abs(mode) >= 3;
  if (n < first) return;

  // Large blocks take the parallel and blocked paths, which need more scratch than the
  // caller's n reals.
  const std::int32_t parts = std::clamp(run.threads(), 1, 8);
  std::vector<double> scratch;
  double* engineWork = work;
  if (n - first + 1 >= 100) {
    scratch.resize(std::size_t(std::max(160, parts)) * n);
    engineWork = scratch.data();
  }
  std::int32_t negatives = 0;  // not reported by the absorption
  detail::DenseElimination engine(run, A, n, first, tol, engineWork, logdet, nsing, negatives);
  engine.rule = detail::PivotRule::kAbsorb;
  engine.parts = parts;
  engine.traceSingular = run.listUnit() == kKsl;
  engine.tolBecomesDiagonal = false;

  if (absorbs) {
    engine.factorise(detail::densityCount(A, n));
    for (std::int32_t k = first; k <= n; ++k)
      if (tol[k - 1] == 0.0) x[k - 1] = 0.0;
    if (first == 2 && n >= 2) solveAbsorbed(A, n, tol, x);
  }
  if (!inverts) return;
  engine.invert();
  if (engineWork != work) std::fill(work, work + n, 0.0);
}

}  // namespace korvane::kernels
