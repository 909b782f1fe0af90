// Lower-tail probability of the F distribution.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "report/probability.h"
#include "report/specialfunctions_detail.h"

namespace korvane::report {

namespace {

constexpr double kLargeDf = 1e5;
constexpr double kIncGammaTol = 5e-17;
constexpr double kSeriesTol = 5e-6;

// Wilson and Hilferty: the cube root of a scaled chi-square is nearly normal.
double fprobNormal(double f, double df1, double df2) {
  const double d1 = 2 / (9 * df1);
  const double d2 = 2 / (9 * df2);
  const double c = std::cbrt(f);
  const double z = ((1 - d2) * c - (1 - d1)) / std::sqrt(d1 + d2 * c * c);
  return 0.5 * detail::erfcBounded(-z / std::numbers::sqrt2);
}

// Whether the series of the incomplete beta ratio may stop after adding the non-zero `term`,
// whose ratio to the term before is `ratio`: the terms left are bounded as those of a
// geometric series. Where that bound falls below 2^-53 the accuracy asked for is out of reach
// and a term below 2^-53 of the sum ends the series.
bool betaSeriesDone(double term, double ratio, double value) {
  using detail::kEpsilon;
  double bound;
  if (term > 0) {
    bound = value * (1 - ratio) * kSeriesTol;
  } else {
    if (std::fabs(ratio) >= 1) return true;
    bound = kSeriesTol * value * (1 + term - ratio);
  }
  const double size = std::fabs(term);
  return size <= bound || (bound < kEpsilon && size <= kEpsilon * value);
}

// The sum 1 + sum_i prod_{j<=i} t_j r_j / (p + j) of the incomplete beta ratio's series
// (the term recurrence of AS 63): t_j = q - j while the counter n lasts, then p + q, p + q + 1,
// ...; r = x / (1 - x) until the counter reaches 0, then x.
// The geometric bound of the stop test holds only for the final form of the recurrence: at
// the switch to r = x one ratio can be tiny while the terms after it shrink slowly again (with
// large p, stopping there lost a percent of the tail), so before it only a zero term stops.
double betaSeries(double x, double cx, double p, double q) {
  double s = p + q;
  double n = std::floor(s * cx + q);
  double r = x / cx;
  double term = 1.0;
  double value = 1.0;
  for (double i = 1;; i += 1, n -= 1) {
    double t;
    if (n >= 0) {
      t = q - i;
    } else {
      t = s;
      s += 1;
    }
    if (n == 0) r = x;
    const double ratio = t * r / (p + i);
    term *= ratio;
    value += term;
    if (term == 0 || (n < 0 && betaSeriesDone(term, ratio, value))) return value;
  }
}

// I_x(a, b), with cx = 1 - x formed by the caller without cancellation.
double incompleteBetaRatio(double x, double cx, double a, double b) {
  if (x == 0) return 0.0;
  if (x == 1) return 1.0;
  // The series converges fast below the mean a / (a + b); above it, work with the other tail.
  const bool exchanged = a < (a + b) * x;
  const double xx = exchanged ? cx : x;
  const double cc = exchanged ? x : cx;
  const double p = exchanged ? b : a;
  const double q = exchanged ? a : b;

  double logPrefactor;  // ln[x^p (1 - x)^(q-1) / B(p, q)]
  if (p > 10 && q > 10) {
    LOGBETADENSITY(xx, p, q, logPrefactor);
    logPrefactor += std::log(xx);
  } else {
    std::int32_t flag;
    logPrefactor = LOGGAMMA(p + q, flag) - LOGGAMMA(p, flag) - LOGGAMMA(q, flag) +
                   p * std::log(xx) + (q - 1) * std::log(cc);
  }
  double K = 0.0;
  if (logPrefactor >= detail::kLogTiny)
    K = std::clamp(betaSeries(xx, cc, p, q) * std::exp(logPrefactor) / p, 0.0, 1.0);
  return exchanged ? 1 - K : K;
}

// The lower tail (`upper` false) or the upper tail of the F distribution; each tail is
// formed directly, so a small upper tail keeps its relative accuracy.
double ftail(double f, double df1, double df2, bool upper) {
  if (!(f > 0) || !(df1 > 0) || !(df2 > 0)) return upper ? 0.0 : 1.0;
  if (df1 > kLargeDf && df2 > kLargeDf) {
    const double lower = fprobNormal(f, df1, df2);
    return upper ? 1 - lower : lower;
  }

  double P;
  double Q;
  std::int32_t status;
  if (df2 > kLargeDf) {  // chi-square limit of the numerator
    INCGAMMA(df1 / 2, df1 * f / 2, kIncGammaTol, P, Q, status);
    return upper ? Q : P;
  }
  if (df1 > kLargeDf) {  // chi-square limit of the denominator
    INCGAMMA(df2 / 2, df2 / (2 * f), kIncGammaTol, P, Q, status);
    return upper ? P : Q;
  }

  const double scaled = df1 * f;
  if (std::isinf(scaled)) return upper ? 0.0 : 1.0;
  const double x = scaled / (df2 + scaled);
  const double cx = df2 / (df2 + scaled);
  return upper ? incompleteBetaRatio(cx, x, df2 / 2, df1 / 2) : incompleteBetaRatio(x, cx, df1 / 2, df2 / 2);
}

}  // namespace

double FPROB(double f, double df1, double df2) { return ftail(f, df1, df2, false); }

double FPROBUPPER(double f, double df1, double df2) { return ftail(f, df1, df2, true); }

}  // namespace korvane::report
