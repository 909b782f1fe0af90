// Reference values for the probability tests, computed here by methods independent of the
// code under test: closed forms and finite sums in long double, and tanh-sinh quadrature of
// the beta density.
#pragma once

#include <cmath>
#include <numbers>

namespace korvane::report::testref {

using Real = long double;

inline constexpr Real kPi = std::numbers::pi_v<long double>;

// I_x(a, b) for integer b >= 1 and any real a > 0:
//   x^a sum_{j<b} Gamma(a + j) / (Gamma(a) j!) (1 - x)^j,
// summed from 1 with the factor x^a kept as a logarithm, the sum rescaled when it grows large.
inline Real betaIntegerB(Real x, Real a, int b) {
  Real logScale = a * std::log(x);
  Real term = 1;
  Real sum = 1;
  for (int j = 1; j < b; ++j) {
    term *= (a + j - 1) / j * (1 - x);
    sum += term;
    if (sum > 1e1000L) {
      sum *= 1e-1000L;
      term *= 1e-1000L;
      logScale += 1000 * std::log(10.0L);
    }
  }
  return sum * std::exp(logScale);
}

// P(F <= f) and P(F > f) of F(df1, df2) when df2 (lower) or df1 (upper) is even, each as a
// sum of positive terms so that small tails keep their digits.
inline Real fLowerEvenDf2(Real f, Real df1, int df2) {
  return betaIntegerB(df1 * f / (df2 + df1 * f), df1 / 2, df2 / 2);
}
inline Real fUpperEvenDf1(Real f, int df1, Real df2) {
  return betaIntegerB(df2 / (df2 + df1 * f), df2 / 2, df1 / 2);
}

// Tanh-sinh quadrature of the beta density over [0, x], x below the mean: the lower tail
// I_x(a, b). Nodes t = x / (1 + e^(-2s)), s = (pi/2) sinh(tau), are formed in logarithms so
// that the clustering at t = 0 and t = x keeps its precision; the step is halved until two
// estimates agree.
inline Real betaLowerByQuadrature(Real x, Real a, Real b) {
  const Real logB = std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
  const Real logX = std::log(x);
  const auto contribution = [&](Real tau) {
    const Real s = kPi / 2 * std::sinh(tau);
    const Real logSigma = -std::log1p(std::exp(-2 * s));       // ln(t / x)
    const Real logOneMinusSigma = -std::log1p(std::exp(2 * s));  // ln(1 - t / x)
    const Real logT = logX + logSigma;
    const Real t = std::exp(logT);
    const Real logDensity = (a - 1) * logT + (b - 1) * std::log1p(-t) - logB;
    const Real logWeight = logX + logSigma + logOneMinusSigma + std::log(kPi * std::cosh(tau));
    return std::exp(logDensity + logWeight);
  };
  constexpr Real kTauMax = 7;
  Real h = 0.25;
  Real sum = contribution(0);
  for (Real tau = h; tau <= kTauMax; tau += h) sum += contribution(tau) + contribution(-tau);
  Real estimate = sum * h;
  for (int level = 0; level < 9; ++level) {
    h /= 2;
    for (Real tau = h; tau <= kTauMax; tau += 2 * h) sum += contribution(tau) + contribution(-tau);
    const Real refined = sum * h;
    const bool agreed = std::fabs(refined - estimate) <= 1e-17L * refined;
    estimate = refined;
    if (agreed && level >= 2) break;
  }
  return estimate;
}

// P(F <= f) of F(df1, df2) for any real degrees of freedom, through whichever beta tail lies
// below its mean.
inline Real fLowerByQuadrature(Real f, Real df1, Real df2) {
  const Real a = df1 / 2;
  const Real b = df2 / 2;
  const Real x = df1 * f / (df2 + df1 * f);
  const Real cx = df2 / (df2 + df1 * f);
  if (x <= a / (a + b)) return betaLowerByQuadrature(x, a, b);
  return 1 - betaLowerByQuadrature(cx, b, a);
}

// Regularised incomplete gamma: P by its power series (x < a + 1), Q by Lentz's evaluation of
// the continued fraction (otherwise), both in long double.
inline Real gammaPSeries(Real a, Real x) {
  Real term = 1 / a;
  Real sum = term;
  for (int n = 1; n < 100000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * 1e-21L) break;
  }
  return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}
inline Real gammaQContinuedFraction(Real a, Real x) {
  const Real tiny = 1e-4000L;
  Real b = x + 1 - a;
  Real c = 1 / tiny;
  Real d = 1 / b;
  Real h = d;
  for (int i = 1; i < 100000; ++i) {
    const Real an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const Real delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < 1e-21L) break;
  }
  return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}
struct GammaPair {
  Real P;
  Real Q;
};
inline GammaPair gammaRatios(Real a, Real x) {
  if (x < a + 1) {
    const Real P = gammaPSeries(a, x);
    return {P, 1 - P};
  }
  const Real Q = gammaQContinuedFraction(a, x);
  return {1 - Q, Q};
}

}  // namespace korvane::report::testref
