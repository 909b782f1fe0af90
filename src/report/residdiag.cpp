// Residual diagnostics: large residuals, and a regression of log|residual| on log(fitted
// value) that suggests a variance-stabilising transformation of the response.
#include <cmath>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "report/residuals.h"
#include "solver/solver.h"

namespace korvane::report {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtI;

// Works in two passes over the design rows. The first gathers the sums that give sigma, fbar and
// t, and the second needs all three before it can judge a single residual. `fitted` is overwritten
// as workspace, with 0 left in rows that take no part, so earlier contents are lost. Below 30
// degrees of freedom nothing is touched.
void RESIDDIAG(Job& job, const RESIDINPUT& in, std::int32_t NEDF, const double* resid, double* fitted) {
  if (NEDF < 30) return;
  const model::DESIGNSTORE& d = *in.design;
  const std::int64_t rows = d.ROWS();
  auto response = [&](std::int64_t k) { return d.DESIGNVAL[d.DESIGNPTR[k - 1] - 1]; };
  // First pass (single-precision sums): fitted values of the rows with a positive response.
  std::int32_t n = 0, nNeg = 0, nZero = 0;
  float se = 0, se2 = 0, sf = 0, sef = 0;
  for (std::int64_t k = 1; k <= rows; ++k) {
    const double y = response(k);
    fitted[k - 1] = 0.0;
    if (y == MISSINGVALUE8) continue;
    if (y < 0) {
      ++nNeg;
      continue;
    }
    if (y == 0) {
      ++nZero;
      continue;
    }
    // Rows without a data record, such as grid cells, keep the fitted value 0 set above, which
    // also bars them from the log-log pairs.
    if (in.records[k - 1] <= 0) continue;
    const float e = static_cast<float>(resid[k - 1]);
    const float f = static_cast<float>(y - resid[k - 1]);
    fitted[k - 1] = f;
    ++n;
    se += e, se2 += e * e, sf += f, sef += e * f;
  }
  // A SIGMA2 of exactly 1 is not taken as an estimate: sigma then comes from the residual sum of
  // squares of the rows counted above, over NEDF.
  const float sigma = in.SIGMA2 == 1.0 ? std::sqrt(se2 / static_cast<float>(NEDF))
                                        : static_cast<float>(std::sqrt(in.SIGMA2));
  if (n < 1) return;
  const float fbar = sf / static_cast<float>(n);
  // Least-squares slope of the fitted values on the residuals, from corrected sums. A slope t of
  // 0.25 gives u = 0.2.
  const float t = (sef - se * fbar) / (se2 - se * se / static_cast<float>(n));
  const float u = t / (1 + t);

  // Second pass: large residuals and the log-log pairs.
  std::int32_t neg = 0, pos = 0, veryLarge = 0, g = 0, nHigh = 0, nLow = 0;
  float sL = 0, sK = 0, sLL = 0, sKK = 0, sLK = 0, high = 0, low = 0;
  std::ostream& ksx = CHANNEL(job, kKsx);
  for (std::int64_t k = 1; k <= rows; ++k) {
    const double y = response(k);
    if (y == MISSINGVALUE8) continue;
    const float e = static_cast<float>(resid[k - 1]);
    const float f = static_cast<float>(fitted[k - 1]);
    if (std::abs(e) > 6 * sigma) ++veryLarge;
    // A residual beyond 6 sigma is counted here as well as in veryLarge. Past this test e < sigma
    // can hold just for negative residuals, so it serves as the sign test.
    if (std::abs(e) > 3 * sigma) {
      if (neg + pos == 0) ksx << "\n Records with Large residuals\n Record  Value  Residual   Residual/SE\n";
      (e < sigma ? neg : pos) += 1;
      ksx << fmtI(in.records[k - 1], 7) << fmtF(y, 10, 3) << fmtF(e, 10, 3) << fmtF(e / sigma, 10, 3) << '\n';
    }
    // Both limits of 1e-4 keep the logarithm of the adjusted fitted value finite.
    if (f > 1e-4f) {
      const float a = f - u * e;
      if (a > 1e-4f) {
        const float L = std::log(a), K = std::log(std::abs(e * (1 + t)));
        ++g;
        sL += L, sK += K, sLL += L * L, sKK += K * K, sLK += L * K;
      }
      if (f > fbar) {
        ++nHigh;
        high += std::abs(e);
      } else {
        ++nLow;
        low += std::abs(e);
      }
    }
  }
  if (neg + pos > 0) {
    const std::string note = "\n Note: Some residuals are large (" + fmtI(neg, 0) + " -ve, " + fmtI(pos, 0) +
                             " +ve); " + fmtI(veryLarge, 0) + " are very large.\n";
    CHANNEL(job, kKsr) << note;
    if (veryLarge > 0) CHANNEL(job, kScreen) << note;
  }
  // The large residuals are already reported. The transformation advice needs data without
  // negative values and more than 100 pairs.
  if (nNeg >= 1 || g <= 100) return;
  const float gf = static_cast<float>(g);
  // Variance of L, covariance of L and K, and variance of K, each with divisor g - 1.
  const float A = (sLL - sL * sL / gf) / (gf - 1), B = (sLK - sL * sK / gf) / (gf - 1),
              Z = (sKK - sK * sK / gf) / (gf - 1);
  const float lowMean = nLow > 0 ? low / static_cast<float>(nLow) : 0.0f;
  const float highMean = nHigh > 0 ? high / static_cast<float>(nHigh) : 0.0f;
  // Written as a negation so that a NaN also leaves here, before the division by A.
  if (!(A > 1e-6f)) return;
  const float S = B / A, R = B / std::sqrt(A * Z);
  if (job.LISTUNIT == kKsl)
    ksx << " N X Y XX XY YY / C B R SL SH" << fmtF(gf, 8, 0) << fmtF(sL / gf, 10, 3) << fmtF(sK / gf, 10, 3)
        << fmtF(B, 12, 4) << fmtF(A, 12, 4) << fmtF(Z, 12, 4) << '\n'
        << fmtF(R, 8, 4) << fmtF(t, 8, 2) << fmtF(u, 8, 2) << fmtF(lowMean, 8, 2) << fmtF(highMean, 8, 2) << '\n';
  ksx << " Slope of Log(Abs(residual)) on Log(predicted_value) is " << fmtF(S, 8, 3) << '\n';
  if (nZero > 0) ksx << "       ignoring " << nZero << " records where the data value was zero.\n";
  // Advice needs a clear contrast: mean absolute residuals of 0.2 below fbar and 1.0 above it
  // pass, while 0.4 and 1.0 do not.
  if (lowMean > 0.3f * highMean || R < 0.2f) return;
  // When the spread grows as the mean to the power S, the power 1 - S evens it out: S near 0.5
  // suggests the square root, near 1 the log and near 2 the reciprocal.
  const char* word = S > 1.5f ? "Reciprocal" : S > 0.95f ? "Log" : S > 0.4f ? "Square root" : nullptr;
  if (!word) return;
  const std::string note = std::string(" Note: There appears to be a change in variance associated with the mean.\n") +
                           "       A " + word + " transformation of the response variable may reduce the dependence.\n";
  CHANNEL(job, kKsr) << note;
  CHANNEL(job, kScreen) << note;
}

}  // namespace korvane::report
