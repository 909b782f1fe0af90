#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "report/probability.h"
#include "reference.h"

using namespace korvane::report;
namespace ref = korvane::report::testref;

namespace {

constexpr double kEps = 1.1102230246251568e-16;

// Relative agreement, or absolute where the reference is near 0 (ln Gamma near 1 and 2).
void expectClose(double value, long double reference, double rel) {
  const double r = static_cast<double>(reference);
  EXPECT_NEAR(value, r, rel * std::max(1.0, std::fabs(r)));
}

}  // namespace

TEST(LogGamma, AgreesWithLibraryAcrossItsRanges) {
  for (double x : {2e-19, 1e-10, 0.01, 0.3, 0.5, 0.999, 1.0, 1.5, 2.0, 2.5, 3.7, 7.25, 12.0, 14.999, 15.0,
                   15.001, 33.3, 100.5, 1234.5, 1e6, 3.1e8, 3.2e8, 1e15, 1e30, 2e36}) {
    std::int32_t flag = -1;
    const double value = LOGGAMMA(x, flag);
    EXPECT_EQ(flag, 0) << x;
    // Above 3.1e8 Stirling's series is cut after the logarithmic terms: 1/(12x) is dropped.
    const double rel = x > 3.1e8 ? 1 / (12 * x * std::fabs(std::lgamma(x))) + 1e-15 : 4e-15;
    expectClose(value, std::lgamma(static_cast<long double>(x)), rel);
  }
}

TEST(LogGamma, ClosedFormsAndLimits) {
  std::int32_t flag = -1;
  // ln Gamma(n) = ln (n-1)!, ln Gamma(1/2) = ln sqrt(pi).
  long double factorial = 1;
  for (int n = 2; n <= 30; ++n) {
    factorial *= (n - 1);
    expectClose(LOGGAMMA(n, flag), std::log(factorial), 3e-15);
  }
  expectClose(LOGGAMMA(0.5, flag), 0.5L * std::log(ref::kPi), 2e-15);
  EXPECT_DOUBLE_EQ(LOGGAMMA(1e-19, flag), -std::log(1e-19));  // -ln x below 1e-19
  EXPECT_EQ(flag, 0);

  EXPECT_EQ(LOGGAMMA(0.0, flag), 0.0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(LOGGAMMA(-2.5, flag), 0.0);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(LOGGAMMA(3e36, flag), 1.69e38);
  EXPECT_EQ(flag, 1);
}

TEST(GammaFunction, AgreesWithLibrary) {
  for (double x : {-33.5, -10.3, -2.5, -1.5, -0.5, -1e-3, 1e-16, 0.3, 0.75, 1.0, 1.75, 2.0, 5.0, 10.2, 20.5, 33.9}) {
    std::int32_t flag = 0;
    const long double reference = std::tgamma(static_cast<long double>(x));
    EXPECT_NEAR(GAMMAFN(x, flag), static_cast<double>(reference), 1e-14 * std::fabs(static_cast<double>(reference))) << x;
    EXPECT_EQ(flag, 0) << x;
  }
  std::int32_t flag = 0;
  EXPECT_NEAR(GAMMAFN(0.5, flag), std::sqrt(std::numbers::pi), 1e-15);
  EXPECT_NEAR(GAMMAFN(6, flag), 120, 1e-12);
}

TEST(GammaFunction, OutOfRangeArguments) {
  struct Case {
    double x;
    double value;
    std::int32_t flag;
  };
  for (const Case c : {Case{35, 8.7e36, 1}, Case{-35, 0.0, 1}, Case{-3, 8.7e36, 1}, Case{0.0, 1.6949152542372881e38, 1},
                       Case{1e-40, 1.6949152542372881e38, 1}, Case{-1e-40, -1.6949152542372881e38, 1},
                       Case{1e-18, 1e18, 0}, Case{-1e-18, -1e18, 0}}) {
    std::int32_t flag = 0;
    EXPECT_DOUBLE_EQ(GAMMAFN(c.x, flag), c.value) << c.x;
    EXPECT_EQ(flag, c.flag) << c.x;
  }
}

TEST(DotProduct, ExtendedPrecisionKeepsWhatOrdinaryLoses) {
  // 1e16 + 1 - 1e16: the 1 is lost in ordinary arithmetic.
  const std::vector<double> a = {1e16, 1.0, -1e16};
  const std::vector<double> ones = {1.0, 1.0, 1.0};
  double sum, low;
  std::int32_t status = -1;
  DOTDD(a, ones, 3, 1, 1, 0.0, 0.0, sum, low, false, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sum, 0.0);
  DOTDD(a, ones, 3, 1, 1, 0.0, 0.0, sum, low, true, status);
  EXPECT_EQ(sum, 1.0);
  EXPECT_EQ(low, 0.0);

  // (1 + 2^-30)(1 - 2^-30) = 1 - 2^-60: high part 1, low part -2^-60, exactly.
  const std::vector<double> u = {1 + std::ldexp(1.0, -30)};
  const std::vector<double> v = {1 - std::ldexp(1.0, -30)};
  DOTDD(u, v, 1, 1, 1, 0.0, 0.0, sum, low, true, status);
  EXPECT_EQ(sum, 1.0);
  EXPECT_EQ(low, -std::ldexp(1.0, -60));

  // c and its low part enter the sum: 3 + 2^-70 + 2*5 with strides 2 and 3.
  const std::vector<double> strided = {2.0, 99.0, 1.0};
  const std::vector<double> other = {5.0, 99.0, 99.0, 0.0};
  DOTDD(strided, other, 2, 2, 3, 3.0, std::ldexp(1.0, -70), sum, low, true, status);
  EXPECT_EQ(sum, 13.0);
  EXPECT_EQ(low, std::ldexp(1.0, -70));
}

TEST(DotProduct, ReachBeyondAVectorIsRefused) {
  const std::vector<double> a = {1.0, 2.0, 3.0};
  double sum, low;
  std::int32_t status = 0;
  DOTDD(a, a, 2, 2, 1, 7.0, 0.5, sum, low, true, status);  // needs a[2]: fits
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sum, 7.5 + 1 + 3 * 2);
  for (const auto& [n, sa, sb] : std::vector<std::tuple<int, int, int>>{{4, 1, 1}, {2, 3, 1}, {2, 1, 0}, {-1, 1, 1}}) {
    DOTDD(a, a, n, sa, sb, 7.0, 0.5, sum, low, true, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(sum, 7.0);
    EXPECT_EQ(low, 0.5);
  }
}

// ln[x^(p-1) (1-x)^(q-1) / B(p, q)] directly in long double; x on both sides of the mean p/(p+q),
// close to it (the logarithms of 1 + e with small e) and far from it (e >= 1).
TEST(LogBetaDensity, AgreesWithDirectLogarithms) {
  struct Case {
    double p;
    double q;
  };
  for (const Case c : {Case{15, 25}, Case{10.5, 300}, Case{1e4, 1e4}, Case{2e4, 35.5}}) {
    const double mean = c.p / (c.p + c.q);
    for (double x : {mean * 0.05, mean * 0.4, mean * 0.999, mean, mean * 1.001, 1 - (1 - mean) * 0.4,
                     1 - (1 - mean) * 0.05}) {
      const long double p = c.p, q = c.q, xl = x;
      const long double direct = (p - 1) * std::log(xl) + (q - 1) * std::log1p(-xl) - std::lgamma(p) -
                                 std::lgamma(q) + std::lgamma(p + q);
      double result = 0;
      LOGBETADENSITY(x, c.p, c.q, result);
      EXPECT_NEAR(result, static_cast<double>(direct), 1e-12 * std::max(1.0L, std::fabs(direct)))
          << "p=" << c.p << " q=" << c.q << " x=" << x;
    }
  }
}

// The incomplete gamma ratios in every region of Gautschi's method and in Temme's window,
// against long-double references (series for P, Lentz's continued fraction for Q) and closed
// forms (integer a: Q = e^-x sum_{j<a} x^j/j!; a = 1/2: Q = erfc(sqrt x)).
TEST(IncompleteGamma, AgreesWithReferencesInEveryRegion) {
  struct Case {
    double a;
    double x;
    const char* region;
  };
  const std::vector<Case> cases = {
      {20, 14, "uniform"},          {20, 20, "uniform"},       {20, 28, "uniform"},
      {100, 70, "uniform"},         {100, 99.5, "uniform"},    {100, 140, "uniform"},
      {2500, 2600, "uniform"},      {20, 28.2, "fraction"},    {20, 13.9, "series"},
      {5, 2, "series"},             {0.5, 0.1, "series"},      {3.5, 0.01, "series"},
      {1e-3, 1e-6, "taylor"},       {300, 150, "series"},      {3, 10, "fraction"},
      {0.5, 5, "fraction"},         {1e-3, 3, "fraction"},     {7.5, 40, "fraction"},
      {1.2, 1.0, "taylor"},         {1.75, 1.5, "taylor"},     {0.3, 0.8, "taylor"},
      {0.2, 0.1, "taylor"},         {1e-8, 1.0, "taylor"},     {0.5, 1.2, "taylor"}};
  for (const Case& c : cases) {
    double P = -1, Q = -1;
    std::int32_t status = 0;
    INCGAMMA(c.a, c.x, 1e-15, P, Q, status);
    EXPECT_EQ(status, 1);
    const ref::GammaPair r = ref::gammaRatios(c.a, c.x);
    const double tol = 2e-14;
    EXPECT_NEAR(P, static_cast<double>(r.P), tol * static_cast<double>(r.P) + 1e-16) << c.region << " a=" << c.a << " x=" << c.x;
    EXPECT_NEAR(Q, static_cast<double>(r.Q), tol * static_cast<double>(r.Q) + 1e-16) << c.region << " a=" << c.a << " x=" << c.x;
  }
}

TEST(IncompleteGamma, ClosedFormsOfIntegerAndHalfA) {
  for (int a : {1, 2, 5, 30}) {
    for (double x : {0.2, 1.4, 3.0, 25.0, 60.0}) {
      long double term = 1, sum = 1;
      for (int j = 1; j < a; ++j) sum += (term *= x / j);
      const long double Q = std::exp(-static_cast<long double>(x)) * sum;
      double P, Qc;
      std::int32_t status;
      INCGAMMA(a, x, 0, P, Qc, status);
      EXPECT_NEAR(Qc, static_cast<double>(Q), 2e-14 * static_cast<double>(Q)) << a << " " << x;
    }
  }
  for (double x : {0.05, 0.7, 2.0, 30.0, 600.0}) {
    double P, Q;
    std::int32_t status;
    INCGAMMA(0.5, x, 0, P, Q, status);
    const long double erfcRef = std::erfc(std::sqrt(static_cast<long double>(x)));
    // Q is formed from its logarithm, about -x: its rounding costs a relative x * 2^-53.
    const double rel = 2e-14 + 4 * kEps * x;
    EXPECT_NEAR(Q, static_cast<double>(erfcRef), rel * static_cast<double>(erfcRef)) << x;
  }
}

TEST(IncompleteGamma, InvalidArgumentsUnderflowAndTolerance) {
  double P, Q;
  std::int32_t status = 0;
  for (const auto& [a, x] : std::vector<std::pair<double, double>>{{0, 1}, {-1, 1}, {2, -1}, {NAN, 1}}) {
    INCGAMMA(a, x, 1e-10, P, Q, status);
    EXPECT_EQ(P, 0.0);
    EXPECT_EQ(Q, 0.0);
    EXPECT_EQ(status, 1);
  }
  INCGAMMA(3, 0, 1e-10, P, Q, status);
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);

  INCGAMMA(5, 1000, 1e-10, P, Q, status);  // ln Q far below ln of the smallest normal
  EXPECT_EQ(Q, 0.0);
  EXPECT_EQ(P, 1.0);
  INCGAMMA(500, 1, 1e-10, P, Q, status);
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);

  // A tolerance at or below 2^-53, or above 1, works to 2^-53.
  for (const auto& [a, x] : std::vector<std::pair<double, double>>{{3, 10}, {5, 2}, {0.3, 0.8}, {50, 55}}) {
    double Pe, Qe, Pt, Qt;
    INCGAMMA(a, x, kEps, Pe, Qe, status);
    for (double tol : {5e-17, 0.0, 2.0}) {
      INCGAMMA(a, x, tol, Pt, Qt, status);
      EXPECT_EQ(Pt, Pe);
      EXPECT_EQ(Qt, Qe);
    }
  }
}

// Temme's expansion directly, in both tails: the two flags give complementary ratios.
TEST(IncompleteGamma, UniformExpansionGivesBothTails) {
  for (const auto& [a, x] : std::vector<std::pair<double, double>>{{30, 22}, {30, 30}, {64, 80}, {1000, 960}}) {
    const double lower = INCGAMASYM(a, x, true, kEps, -708.3964185322641);
    const double upper = INCGAMASYM(a, x, false, kEps, -708.3964185322641);
    const ref::GammaPair r = ref::gammaRatios(a, x);
    EXPECT_NEAR(lower, static_cast<double>(r.P), 2e-14 * static_cast<double>(r.P) + 1e-16) << a << " " << x;
    EXPECT_NEAR(upper, static_cast<double>(r.Q), 2e-14 * static_cast<double>(r.Q) + 1e-16) << a << " " << x;
  }
}
