// Regularised incomplete gamma ratios by Gautschi's method, with Temme's uniform asymptotic
// expansion where a is large and x is near a.
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

#include "report/probability.h"
#include "report/specialfunctions_detail.h"

namespace korvane::report {

using detail::kEpsilon;
using detail::kLogTiny;

namespace {

constexpr int kMaxTerms = 600;

// Taylor coefficients c_k of 1/mu - 1/eta in eta, where eta^2/2 = mu - ln(1 + mu) and eta
// has the sign of mu (exact rationals by series reversion, rounded to double).
constexpr std::array<double, 26> kTemme = {
    -3.3333333333333331e-01, 8.3333333333333329e-02,  -1.4814814814814815e-02,
    1.1574074074074073e-03,  3.5273368606701942e-04,  -1.7875514403292180e-04,
    3.9192631785224377e-05,  -2.1854485106799920e-06, -1.8540622107151600e-06,
    8.2967113409530865e-07,  -1.7665952736826078e-07, 6.7078535434014984e-09,
    1.0261809784240309e-08,  -4.3820360184533529e-09, 9.1476995822367902e-10,
    -2.5514193994946248e-11, -5.8307721325504256e-11, 2.4361948020667415e-11,
    -5.0276692801141755e-12, 1.1004392031956135e-13,  3.3717632624009851e-13,
    -1.3923887224181621e-13, 2.8534893807047445e-14,  -5.1391118342425723e-16,
    -1.9752288294349442e-15, 8.0995211567045613e-16};

// (mu - ln(1 + mu)) / mu^2, by its power series near 0 where the difference cancels.
double temmePhi(double mu) {
  if (std::fabs(mu) > 0.5) return (mu - std::log1p(mu)) / (mu * mu);
  double sum = 0.0;
  double power = 1.0;
  for (int k = 0; k < 60; ++k) {
    const double term = power / (k + 2);
    sum += term;
    if (std::fabs(term) <= kEpsilon * 0.25 * std::fabs(sum)) break;
    power *= -mu;
  }
  return sum;
}

// P by its power series x^a e^-x / Gamma(a + 1) * sum x^i / ((a + 1)...(a + i)).
std::optional<double> lowerBySeries(double a, double x, double logX, double logGammaA1, double tol) {
  double term = 1.0;
  double sum = 1.0;
  for (int i = 1; i <= kMaxTerms; ++i) {
    term *= x / (a + i);
    sum += term;
    if (std::fabs(term) <= tol * sum) {
      const double logP = std::log(sum) + a * logX - logGammaA1 - x;
      return logP <= kLogTiny ? 0.0 : std::exp(logP);
    }
  }
  return std::nullopt;
}

// Q by Legendre's continued fraction
//   Gamma(a, x) = e^-x x^a / (x + 1 - a - 1(1 - a) / (x + 3 - a - 2(2 - a) / (x + 5 - a - ...)))
// summed as the series of its successive convergents (Gautschi).
std::optional<double> upperByContinuedFraction(double a, double x, double logX, double logGammaA1,
                                               double tol) {
  double rho = 0.0;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k <= kMaxTerms; ++k) {
    const double ak = k * (k - a) / ((x + 2 * k - 1 - a) * (x + 2 * k + 1 - a));
    rho = ak * (1 + rho) / (1 - ak * (1 + rho));
    term *= rho;
    sum += term;
    if (std::fabs(term) <= tol * sum) {
      const double logQ =
          std::log(sum / (x + 1 - a)) + a * logX - x - logGammaA1 + std::log(a);
      return logQ <= kLogTiny ? 0.0 : std::exp(logQ);
    }
  }
  return std::nullopt;
}

// Q for x <= 1.5 and a <= 1.75 from Gamma(a, x) = [Gamma(a) - x^a / a] - x^a sum_{k>=1}
// (-x)^k / (k! (a + k)). For a <= 1/2 the bracket is formed as
// [(Gamma(1 + a) - 1) - (x^a - 1)] / a, which keeps its digits as a -> 0.
std::optional<double> upperByTaylor(double a, double x, double logX, double tol) {
  const double xPowA = std::exp(a * logX);
  double head;
  double reciprocalGammaA;  // 1 / Gamma(a)
  if (a > 0.5) {
    std::int32_t flag = 0;
    const double gammaA = GAMMAFN(a, flag);
    head = gammaA - xPowA / a;
    reciprocalGammaA = 1.0 / gammaA;
  } else {
    const double r = detail::reciprocalGamma1p(a);  // 1 / Gamma(1 + a)
    const double gammaMinus1OverA = -detail::reciprocalGamma1pMinus1OverA(a) / r;
    head = gammaMinus1OverA - std::expm1(a * logX) / a;
    reciprocalGammaA = a * r;
  }
  const double seriesTol = tol / 100;
  double power = 1.0;  // (-x)^k / k!
  double sum = 0.0;
  for (int k = 1; k <= kMaxTerms; ++k) {
    power *= -x / k;
    const double term = power / (a + k);
    sum += term;
    if (std::fabs(term) <= seriesTol * std::fabs(sum)) {
      const double Q = (head - xPowA * sum) * reciprocalGammaA;
      return Q <= detail::kTiny ? 0.0 : Q;
    }
  }
  return std::nullopt;
}

}  // namespace

double INCGAMASYM(double a, double x, bool lower, double tol, double logTiny) {
  if (!(x > 0)) return lower ? 0.0 : 1.0;
  const double mu = (x - a) / a;
  const double eta = mu * std::sqrt(2 * temmePhi(mu));  // the sign of mu

  // Coefficients of T(eta) = sum d_k eta^k: d_k = c_k + (k + 2) d_{k+2} / a, from the top.
  std::array<double, kTemme.size() + 2> d{};
  for (int k = static_cast<int>(kTemme.size()) - 1; k >= 0; --k) d[k] = kTemme[k] + (k + 2) * d[k + 2] / a;

  double series = d[0] + d[1] * eta;
  double power = eta;
  for (std::size_t k = 2; k < kTemme.size(); ++k) {
    power *= eta;
    const double term = d[k] * power;
    series += term;
    if (std::fabs(term) < tol * std::fabs(series)) break;
  }

  const double exponent = -0.5 * a * eta * eta;
  const double remainder =
      exponent < logTiny ? 0.0
                         : std::exp(exponent) * series /
                               ((1 + d[1] / a) * std::sqrt(2 * std::numbers::pi * a));
  const double v = eta * std::sqrt(0.5 * a);
  return lower ? 0.5 * detail::erfcBounded(-v) - remainder : 0.5 * detail::erfcBounded(v) + remainder;
}

void INCGAMMA(double a, double x, double tol, double& P, double& Q, std::int32_t& status) {
  status = 1;
  P = 0.0;
  Q = 0.0;
  if (!(a > 0) || !(x >= 0)) return;
  if (x == 0) {
    Q = 1.0;
    return;
  }
  if (!(kEpsilon < tol && tol <= 1)) tol = kEpsilon;

  if (a >= 20 && 0.7 * a <= x && x <= 1.4 * a) {
    if (a <= x) {
      Q = INCGAMASYM(a, x, false, tol, kLogTiny);
      P = 1 - Q;
    } else {
      P = INCGAMASYM(a, x, true, tol, kLogTiny);
      Q = 1 - P;
    }
    return;
  }

  const double logX = std::log(x);
  std::int32_t flag = 0;
  const double logGammaA1 = LOGGAMMA(a + 1, flag);
  // Gautschi's boundary between the series for P and the methods for Q.
  const double aStar = x < 0.25 ? -std::numbers::ln2 / logX : x + 0.25;

  if (a > aStar) {
    if (const auto lowerP = lowerBySeries(a, x, logX, logGammaA1, tol)) {
      P = *lowerP;
      Q = 1 - P;
    }
    return;
  }
  std::optional<double> upperQ;
  if (x > 1.5) {
    if (x + 1 - a > a / std::sqrt(detail::kTiny)) {
      P = 1.0;
      return;
    }
    upperQ = upperByContinuedFraction(a, x, logX, logGammaA1, tol);
  } else {
    upperQ = upperByTaylor(a, x, logX, tol);
  }
  if (upperQ) {
    Q = *upperQ;
    P = 1 - Q;
  }
}

}  // namespace korvane::report
