// Log-gamma, gamma, the logarithm of the beta density and a doubled-precision dot product.
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>

#include "report/probability.h"
#include "report/specialfunctions_detail.h"

namespace korvane::report {

namespace detail {

double erfcBounded(double u) {
  if (u >= 9.5) return 0.0;
  if (u <= -6.25) return 2.0;
  return std::erfc(u);
}

namespace {

// Taylor coefficients of 1/Gamma(z) about 0 from the z^2 term on (the z term is 1), so that
// 1/Gamma(1 + g) = 1 + g * sum_k kReciprocalGamma[k] g^k. Truncation error below 3e-19 for
// |g| <= 1.
constexpr std::array<double, 27> kReciprocalGamma = {
    5.7721566490153286e-1,  -6.5587807152025388e-1, -4.2002635034095236e-2,
    1.6653861138229149e-1,  -4.2197734555544337e-2, -9.6219715278769736e-3,
    7.2189432466630995e-3,  -1.1651675918590651e-3, -2.1524167411495097e-4,
    1.2805028238811619e-4,  -2.0134854780788239e-5, -1.2504934821426707e-6,
    1.1330272319816959e-6,  -2.0563384169776071e-7, 6.1160951044814158e-9,
    5.0020076444692229e-9,  -1.1812745704870201e-9, 1.0434267116911005e-10,
    7.7822634399050713e-12, -3.6968056186422057e-12, 5.100370287454476e-13,
    -2.0583260535665068e-14, -5.348122539423018e-15, 1.2267786282382608e-15,
    -1.1812593016974588e-16, 1.1866922547516003e-18, 1.4123806553180318e-18};

}  // namespace

double reciprocalGamma1pMinus1OverA(double a) {
  double sum = 0.0;
  for (auto it = kReciprocalGamma.rbegin(); it != kReciprocalGamma.rend(); ++it) sum = sum * a + *it;
  return sum;
}

double reciprocalGamma1p(double g) { return 1.0 + g * reciprocalGamma1pMinus1OverA(g); }

double stirlingCorrection(double z) {
  const double w = 1.0 / (z * z);
  const double series =
      1.0 / 12 +
      w * (-1.0 / 360 +
           w * (1.0 / 1260 +
                w * (-1.0 / 1680 + w * (1.0 / 1188 + w * (-691.0 / 360360 + w * (1.0 / 156))))));
  return series / z;
}

}  // namespace detail

using detail::kLogSqrt2Pi;

namespace {

// Gamma(x) for 0 < x <= 15 or negative non-integer x > -34: Gamma(1 + g) with g = x - floor(x)
// in [0, 1), multiplied up by the factors x - 1, ..., g + 1 or divided down by x, ..., g.
double gammaByReduction(double x) {
  const double n = std::floor(x);
  const double g = x - n;
  double value = 1.0 / detail::reciprocalGamma1p(g);
  if (n >= 1) {
    for (double factor = x - 1; factor > g + 0.5; factor -= 1.0) value *= factor;
  } else {
    for (double factor = x; factor < g - 0.5; factor += 1.0) value /= factor;
    value /= g;
  }
  return value;
}

}  // namespace

double LOGGAMMA(double x, std::int32_t& flag) {
  flag = 0;
  if (x <= 1e-19) {
    if (x <= 0) {
      flag = 1;
      return 0.0;
    }
    return -std::log(x);
  }
  if (x <= 15) return std::log(gammaByReduction(x));
  if (x <= 3.1e8) return (x - 0.5) * std::log(x) - x + kLogSqrt2Pi + detail::stirlingCorrection(x);
  if (x <= 2.05e36) return (x - 0.5) * std::log(x) - x + kLogSqrt2Pi;
  flag = 1;
  return 1.69e38;
}

double GAMMAFN(double x, std::int32_t& flag) {
  constexpr double kHuge = 8.7e36;
  if (std::fabs(x) > 34) {
    flag = 1;
    return x < 0 ? 0.0 : kHuge;
  }
  if (std::fabs(x) <= 1e-17) {
    if (std::fabs(x) < 5.9e-39) {
      flag = 1;
      return std::signbit(x) && x != 0 ? -1.6949152542372881e38 : 1.6949152542372881e38;
    }
    return 1.0 / x;
  }
  if (x < 0 && x == std::floor(x)) {
    flag = 1;
    return kHuge;
  }
  return gammaByReduction(x);
}

namespace {

struct DoubleDouble {
  double hi;
  double lo;
};

// a + b = hi + lo exactly (Knuth).
DoubleDouble twoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// a * b = hi + lo exactly, by Dekker's splitting of each factor into two 26-bit halves.
DoubleDouble twoProduct(double a, double b) {
  constexpr double kSplitter = 134217729.0;  // 2^27 + 1
  const auto split = [](double v) {
    const double t = kSplitter * v;
    const double hi = t - (t - v);
    return DoubleDouble{hi, v - hi};
  };
  const DoubleDouble sa = split(a);
  const DoubleDouble sb = split(b);
  const double p = a * b;
  const double err = ((sa.hi * sb.hi - p) + sa.hi * sb.lo + sa.lo * sb.hi) + sa.lo * sb.lo;
  return {p, err};
}

}  // namespace

void DOTDD(std::span<const double> a, std::span<const double> b, std::int64_t n,
           std::int64_t strideA, std::int64_t strideB, double c, double cLow, double& sum,
           double& low, bool extended, std::int32_t& status) {
  const auto reaches = [n](std::span<const double> v, std::int64_t stride) {
    return n == 0 || (stride > 0 && (n - 1) * stride < static_cast<std::int64_t>(v.size()));
  };
  if (n < 0 || !reaches(a, strideA) || !reaches(b, strideB)) {
    sum = c;
    low = cLow;
    status = 1;
    return;
  }
  status = 0;
  if (!extended) {
    double s = c + cLow;
    for (std::int64_t i = 0; i < n; ++i) s += a[i * strideA] * b[i * strideB];
    sum = s;
    low = 0.0;
    return;
  }
  DoubleDouble acc = twoSum(c, cLow);
  for (std::int64_t i = 0; i < n; ++i) {
    const DoubleDouble p = twoProduct(a[i * strideA], b[i * strideB]);
    DoubleDouble s = twoSum(acc.hi, p.hi);
    s.lo += acc.lo + p.lo;
    acc = twoSum(s.hi, s.lo);
  }
  sum = acc.hi;
  low = acc.lo;
}

namespace {

// ln(1 + e) for 0 <= e < 1 as e * R_C((1 + e/2)^2, 1 + e), Carlson's degenerate elliptic
// integral by duplication. Both arguments lie in [1, 2.25], so no rescaling is needed.
double log1pCarlson(double e) {
  double x = (1 + 0.5 * e) * (1 + 0.5 * e);
  double y = 1 + e;
  for (;;) {
    const double mu = (x + 2 * y) / 3;
    const double s = (y - mu) / mu;
    if (std::fabs(s) < 0.0019) {
      const double series = 1 + s * s * (0.3 + s * (1.0 / 7 + s * (0.375 + s * (9.0 / 22))));
      return e * series / std::sqrt(mu);
    }
    const double lambda = 2 * std::sqrt(x) * std::sqrt(y) + y;
    x = 0.25 * (x + lambda);
    y = 0.25 * (y + lambda);
  }
}

double log1pNonNegative(double e) { return e < 1 ? log1pCarlson(e) : std::log(1 + e); }

// phi(z) = ln Gamma(z) - (z - 1) ln z + z.
double betaPhi(double z) {
  if (z == 0) return 0.0;
  if (z <= 2) {
    std::int32_t flag;
    return LOGGAMMA(1 + z, flag) + z - z * std::log(z);
  }
  return 0.5 * std::log(2 * std::numbers::pi * z) + detail::stirlingCorrection(z);
}

}  // namespace

void LOGBETADENSITY(double x, double p, double q, double& result) {
  // With s = p + q: A = ln(x s / p), B = ln((1 - x) s / q), each written as +-ln(1 + e) with
  // e >= 0 so that neither loses digits when x is near its mean p / s.
  const double s = p + q;
  const double d = x * s - p;
  double A;
  double B;
  if (d >= 0) {
    A = log1pNonNegative(d / p);
    B = -log1pNonNegative(d / ((1 - x) * s));
  } else {
    A = -log1pNonNegative(-d / (x * s));
    B = log1pNonNegative(-d / q);
  }
  result = (p - 1) * A + (q - 1) * B + std::log(s) + betaPhi(s) - betaPhi(p) - betaPhi(q);
}

}  // namespace korvane::report
