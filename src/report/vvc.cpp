// First-order delta method from (s, gamma) to (s, psi).
#include "report/vvc.h"

#include <cmath>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "kernels/kernels.h"

namespace korvane::report {

namespace {

using kernels::PACKPOS;

// Up to ten values to a " VVC" line, further values on further lines.
void traceValues(Job& job, const double* v, std::int64_t count) {
  std::ostream& out = jobcontrol::CHANNEL(job, job.LISTUNIT);
  for (std::int64_t k = 0; k < count; k += 10) {
    std::string line = " VVC";
    for (std::int64_t i = k; i < count && i < k + 10; ++i) line += jobcontrol::fmtF(v[i], 10, 5);
    out << line << '\n';
  }
}

}  // namespace

void PRINTVVC(Job& job, const std::int32_t* types, double* V, double s, const double* gammas,
              std::int32_t n, double* work) {
  const bool tracing = (job.TRACEFLAG & 1) != 0;
  // A packed lower triangle of order n + 1 has (n + 1)(n + 2)/2 elements, so n = 2 gives 6.
  const std::int64_t len = static_cast<std::int64_t>(n + 1) * (n + 2) / 2;
  double* V0 = work;  // V as it was on entry
  // The rows of V are overwritten one at a time below, while later rows still need the old
  // covariances of earlier parameters with the scale, so the reads go to this copy.
  for (std::int64_t k = 0; k < len; ++k) V0[k] = V[k];
  auto at = [&](std::int64_t i, std::int64_t j) { return V0[PACKPOS(i, j) - 1]; };
  const double rs = std::sqrt(s);
  // These n + 2 values sit directly after the copy in `work`; they are only printed by the trace
  // and do not enter V.
  double* aux = work + len;  // cov(sqrt s, s), cov(sqrt s, gamma_j), var(sqrt s)
  aux[0] = at(1, 1) / (2 * rs);
  for (std::int32_t j = 1; j <= n; ++j) aux[j] = at(j + 1, 1) / (2 * rs);
  aux[n + 1] = at(1, 1) / (4 * s);
  if (tracing && n < 9) traceValues(job, &V0[0], 1);

  // a_j = d psi_j / d s, b_j = d psi_j / d gamma_j.
  auto derivs = [&](std::int32_t j, double& a, double& b) {
    // With s = 4 and gamma = 0.5, codes 1 and 2 give a = 0.5 and b = 4, code 6 gives a = 0.5 / 4 =
    // 0.125 and b = 2.
    const std::int32_t t = types[j - 1];
    if (t == 1 || t == 2) {
      a = gammas[j - 1];
      b = s;
    } else if (t == 6) {
      a = gammas[j - 1] / (2 * rs);
      b = rs;
    } else {
      a = 0.0;
      b = 1.0;
    }
  };
  const double V11 = at(1, 1);
  for (std::int32_t i = 1; i <= n; ++i) {
    double ai, bi;
    derivs(i, ai, bi);
    const std::int64_t row = PACKPOS(i + 1, 1) - 1;
    // Covariance of psi_i with s. Element 1 of V, the variance of s, is left alone because s maps
    // to itself.
    V[row] = ai * V11 + bi * at(i + 1, 1);
    for (std::int32_t j = 1; j < i; ++j) {
      double aj, bj;
      derivs(j, aj, bj);
      // Product of (ai, bi) and (aj, bj) through the 2 x 2 covariances of (s, gamma_i) with (s,
      // gamma_j).
      V[row + j] = ai * aj * V11 + ai * bj * at(j + 1, 1) + bi * aj * at(i + 1, 1) +
                   bi * bj * at(i + 1, j + 1);
    }
    V[row + i] = ai * ai * V11 + 2 * ai * bi * at(i + 1, 1) + bi * bi * at(i + 1, i + 1);
    if (tracing && i <= 8) {
      traceValues(job, &V0[row], i + 1);
      traceValues(job, &V[row], i + 1);
    }
  }
  if (tracing && n <= 8) {
    traceValues(job, aux, n + 2);
    std::string line = " VVC" + jobcontrol::fmtF(s, 10, 5);
    for (std::int32_t j = 0; j < n; ++j) line += jobcontrol::fmtF(gammas[j], 10, 5);
    jobcontrol::CHANNEL(job, job.LISTUNIT) << line << jobcontrol::fmtF(rs, 10, 5) << '\n';
  }
}

}  // namespace korvane::report
