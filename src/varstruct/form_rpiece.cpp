// Residual covariance pieces for sampling units with missing traits: the inverse and
// log-determinant of the residual matrix restricted to the traits present.
#include <cmath>

#include "jobcontrol/runcontext.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "varstruct/varstruct.h"

namespace korvane::varstruct {

using jobcontrol::kAbort;

namespace {

std::int64_t packedPos(std::int64_t i, std::int64_t j) {
  return kernels::SYMPACKPOS(i, j);
}

void singularPiece(const RunContext& run) {
  run.queue("Singular residual covariance matrix for the traits present in a unit.",
               kAbort);
}

}  // namespace

// Leaves ln|det| in piece[0] and the packed inverse from piece[1] on, numbered by the s traits
// present, whereas traceTerms is numbered by all n traits. traceTerms and NEDF are added to, not
// set, so the caller initialises them before the first pattern. A false return comes with an Abort
// queued.
bool FORMRPIECE(const RunContext& run, double* piece, const double* R, std::int32_t n, const RPATTERN& pattern,
                double* work, std::int32_t* traits, double* traceTerms, std::int32_t& NEDF) {
  // The traits present and R restricted to them, packed by rows.
  std::int32_t s = 0;
  std::int64_t pos = 0;
  for (std::int32_t t = 1; t <= n; ++t) {
    // Trait t is bit t and bit 0 is not read: MASK 10 with n = 3 keeps traits 1 and 3, so work
    // receives R11, R31, R33.
    if ((pattern.MASK >> t & 1) == 0) continue;
    traits[s++] = t;
    for (std::int32_t l = 0; l < s; ++l) work[pos++] = R[packedPos(t, traits[l]) - 1];
  }
  NEDF -= (n - s) * pattern.COUNT;
  const double count = pattern.COUNT;
  auto trace = [&](std::int32_t a, std::int32_t b) -> double& {
    return traceTerms[packedPos(a, b) - 1];
  };

  if (s == 0) {
    run.queue("ECODE E61 error: Null R matrix", kAbort);
    return false;
  }
  if (s == 1) {
    const std::int32_t h = traits[0];
    const double a = work[0];
    if (a == 0.0) {
      singularPiece(run);
      return false;
    }
    piece[0] = std::log(std::abs(a));
    piece[1] = 1.0 / a;
    trace(h, h) += count / a;
    return true;
  }
  if (s == 2) {
    const std::int32_t u = traits[0], v = traits[1];
    const double a = work[0], b = work[1], d = work[2];
    // With a = 4, b = 2, d = 3 the determinant g is 8 and the inverse elements are 0.375, -0.25
    // and 0.5.
    const double g = a * d - b * b;
    // The tolerance the absorber applies to the second pivot, relative to a d.
    if (std::abs(g) <= 1e-8 * std::abs(a * d)) {
      singularPiece(run);
      return false;
    }
    piece[0] = std::log(std::abs(g));
    piece[1] = d / g;
    piece[2] = -b / g;
    piece[3] = a / g;
    trace(u, u) += count * d / g;
    trace(v, v) += count * a / g;
    // The off-diagonal element stands in both triangles of the symmetric matrix, hence the factor
    // 2.
    trace(v, u) += 2.0 * count * (-b / g);
    return true;
  }
  const std::int64_t p = std::int64_t(n) * (n + 1) / 2;
  std::int32_t nsing = 0;
  double logdet = 0.0;
  // The scratch offsets come from the full order n, not s, so they are the same for every pattern.
  kernels::SYMABA(run, work, 1, s, nsing, logdet, work + p, work + 2 * p, work + 3 * p, -3);
  piece[0] = logdet;
  for (std::int32_t j = 1; j <= s; ++j) {
    for (std::int32_t l = 1; l <= j; ++l) {
      const double v = work[packedPos(j, l) - 1];
      // The index has no -1 because piece[0] holds the log-determinant.
      piece[packedPos(j, l)] = v;
      trace(traits[j - 1], traits[l - 1]) += count * v * (l < j ? 2.0 : 1.0);
    }
  }
  return true;
}

}  // namespace korvane::varstruct
