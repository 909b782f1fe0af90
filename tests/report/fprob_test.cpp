#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "report/probability.h"
#include "reference.h"

using namespace korvane::report;
namespace ref = korvane::report::testref;

namespace {

// The beta series stops when the terms left are below 5e-6 of the sum, so a tail is good to
// about that relative accuracy; a wrong formula or branch is off by far more. The smaller tail
// is checked against its own reference (an upper tail read as 1 - P also carries the rounding
// of P near 1).
constexpr double kSeriesRel = 1e-5;

void expectTails(double f, double df1, double df2, long double lowerRef, long double upperRef) {
  const double P = FPROB(f, df1, df2);
  if (lowerRef <= upperRef) {
    EXPECT_NEAR(P, static_cast<double>(lowerRef), kSeriesRel * static_cast<double>(lowerRef))
        << "f=" << f << " df1=" << df1 << " df2=" << df2;
  } else {
    EXPECT_NEAR(1 - P, static_cast<double>(upperRef), kSeriesRel * static_cast<double>(upperRef) + 2.3e-16)
        << "f=" << f << " df1=" << df1 << " df2=" << df2;
  }
  // The upper tail formed directly keeps its relative accuracy however small it is (down to
  // the long-double rounding of references that are formed as 1 - lower).
  const double Q = FPROBUPPER(f, df1, df2);
  if (lowerRef <= upperRef)
    EXPECT_NEAR(Q, static_cast<double>(1 - lowerRef), kSeriesRel * static_cast<double>(lowerRef) + 2.3e-16)
        << "f=" << f << " df1=" << df1 << " df2=" << df2;
  else
    EXPECT_NEAR(Q, static_cast<double>(upperRef), kSeriesRel * static_cast<double>(upperRef) + 1.1e-18)
        << "f=" << f << " df1=" << df1 << " df2=" << df2;
}

}  // namespace

TEST(Fprob, NonPositiveArgumentsGiveOneAndAnEmptyUpperTail) {
  for (const auto& [f, df1, df2] : std::vector<std::tuple<double, double, double>>{
           {0, 3, 4}, {-1, 3, 4}, {2, 0, 4}, {2, 3, 0}, {2, -1, 4}, {2, 3, -5}, {NAN, 3, 4}}) {
    EXPECT_EQ(FPROB(f, df1, df2), 1.0) << f << " " << df1 << " " << df2;
    EXPECT_EQ(FPROBUPPER(f, df1, df2), 0.0) << f << " " << df1 << " " << df2;
  }
}

TEST(Fprob, MedianOfFTwoTwoIsOneHalf) { EXPECT_NEAR(FPROB(1, 2, 2), 0.5, 1e-15); }

// Closed forms: df1 = 2 gives P = 1 - (1 + 2f/df2)^(-df2/2); df2 = 2 gives
// P = (df1 f / (2 + df1 f))^(df1/2); F(1, nu) is t^2 with nu = 1 (P = 2/pi atan(sqrt f)) and
// nu = 2 (P = sqrt(f / (2 + f))). Cases on both sides of the mean, so with and without the
// exchange of tails, and far into each tail.
TEST(Fprob, ClosedFormsOfSmallDegreesOfFreedom) {
  for (double f : {1e-6, 0.01, 0.3, 1.0, 2.5, 10.0, 1e3, 1e6}) {
    for (double df2 : {0.5, 1.0, 3.0, 7.5, 40.0, 1e4}) {
      const long double upper = std::pow(1 + 2 * (long double)f / df2, -(long double)df2 / 2);
      expectTails(f, 2, df2, 1 - upper, upper);
    }
    for (double df1 : {0.5, 1.0, 3.0, 7.5, 40.0, 1e4}) {
      const long double lower = std::pow(df1 * (long double)f / (2 + df1 * (long double)f), (long double)df1 / 2);
      expectTails(f, df1, 2, lower, 1 - lower);
    }
    const long double t = std::sqrt((long double)f);
    const long double cauchy = 2 / ref::kPi * std::atan(t);
    expectTails(f, 1, 1, cauchy, 2 / ref::kPi * std::atan(1 / t));
    const long double nu2 = std::sqrt(f / (2 + (long double)f));
    expectTails(f, 1, 2, nu2, 1 - nu2);
  }
}

// Even degrees of freedom give finite sums; with both above 20 the prefactor goes through
// the logarithm of the beta density.
TEST(Fprob, FiniteSumsOfEvenDegreesOfFreedom) {
  struct Case {
    int df1;
    int df2;
  };
  for (const Case c : {Case{4, 6}, Case{10, 30}, Case{22, 24}, Case{30, 50}, Case{200, 60}, Case{60, 2000},
                       Case{1000, 1000}, Case{5000, 400}, Case{2, 100000}, Case{100000, 8}}) {
    for (double f : {0.05, 0.5, 0.9, 1.0, 1.1, 2.0, 5.0, 50.0}) {
      const long double lower = ref::fLowerEvenDf2(f, c.df1, c.df2);
      const long double upper = ref::fUpperEvenDf1(f, c.df1, c.df2);
      ASSERT_NEAR(static_cast<double>(lower + upper), 1.0, 1e-14);  // the references agree
      expectTails(f, c.df1, c.df2, lower, upper);
    }
  }
}

// Odd and fractional degrees of freedom against quadrature of the beta density.
TEST(Fprob, RealDegreesOfFreedomAgainstQuadrature) {
  struct Case {
    double df1;
    double df2;
  };
  for (const Case c : {Case{1, 3}, Case{3, 5}, Case{0.7, 1.3}, Case{5, 1}, Case{1, 25}, Case{21.5, 23.3},
                       Case{25.5, 41.3}, Case{301, 15}, Case{3, 99999}}) {
    for (double f : {0.01, 0.4, 1.0, 1.7, 4.0, 30.0}) {
      const long double lower = ref::fLowerByQuadrature(f, c.df1, c.df2);
      expectTails(f, c.df1, c.df2, lower, 1 - lower);
    }
  }
}

// Above 1e5 denominator df the chi-square limit P(chi2_df1 <= df1 f) is used; for even df1 it
// is 1 - e^(-y) sum_{j < df1/2} y^j / j! with y = df1 f / 2. At exactly 1e5 the beta series
// still runs, and the two sides differ only by the O(1/df2) of the limit.
TEST(Fprob, DenominatorDfAboveLimitUsesChiSquare) {
  for (double f : {0.2, 1.0, 1.8, 4.0}) {
    for (int df1 : {2, 6, 40}) {
      const long double y = df1 * (long double)f / 2;
      long double term = 1, sum = 1;
      for (int j = 1; j < df1 / 2; ++j) sum += (term *= y / j);
      const long double upper = std::exp(-y) * sum;
      const double above = FPROB(f, df1, 100000.5);
      EXPECT_NEAR(above, static_cast<double>(1 - upper), 1e-14 + 1e-12 * static_cast<double>(upper));

      const double at = FPROB(f, df1, 1e5);
      expectTails(f, df1, 1e5, ref::fLowerEvenDf2(f, df1, 100000), ref::fUpperEvenDf1(f, df1, 1e5));
      EXPECT_NEAR(at, above, 1e-3);
    }
  }
}

// Above 1e5 numerator df only: P = Q(df2/2, df2 / (2f)), the upper chi-square tail of the
// denominator; for even df2 a finite sum.
TEST(Fprob, NumeratorDfAboveLimitUsesChiSquare) {
  for (double f : {0.3, 0.9, 1.0, 2.0, 6.0}) {
    for (int df2 : {2, 10, 60}) {
      const long double y = df2 / (2 * (long double)f);
      long double term = 1, sum = 1;
      for (int j = 1; j < df2 / 2; ++j) sum += (term *= y / j);
      const long double Q = std::exp(-y) * sum;
      EXPECT_NEAR(FPROB(f, 250000, df2), static_cast<double>(Q), 1e-14 + 1e-12 * static_cast<double>(std::min(Q, 1 - Q)));
      EXPECT_NEAR(FPROB(f, 1e5, df2), static_cast<double>(ref::fLowerEvenDf2(f, 100000, df2)),
                  kSeriesRel * static_cast<double>(std::min(Q, 1 - Q)) + 1e-15);
    }
  }
}

// Both df above 1e5: the Wilson-Hilferty normal approximation, close to the exact F here,
// and exactly 0 or 1 once the erfc argument passes 9.5 or -6.25.
TEST(Fprob, BothDfAboveLimitUseNormalApproximation) {
  for (double f : {0.99, 0.995, 1.0, 1.003, 1.01}) {
    const long double exact = ref::fLowerEvenDf2(f, 200000, 200000);
    EXPECT_NEAR(FPROB(f, 2e5, 2e5), static_cast<double>(exact), 2e-4) << f;
  }
  EXPECT_EQ(FPROB(0.9, 2e5, 2e5), 0.0);
  EXPECT_EQ(FPROB(1.1, 2e5, 2e5), 1.0);
  EXPECT_GT(FPROB(0.985, 2e5, 2e5), 0.0);  // about -z/sqrt2 = 6.9: still computed
}

// A tail too small for a double underflows to exactly 0 (or 1 when tails were exchanged).
TEST(Fprob, UnderflowingTailsAreExact) {
  EXPECT_EQ(FPROB(1e-300, 50, 50), 0.0);
  EXPECT_EQ(FPROB(1e300, 50, 50), 1.0);
  EXPECT_EQ(FPROB(1e308, 1e5, 3), 1.0);  // df1 * f overflows
}

// Wald tests with a large denominator df: after the exchange of tails the series' ratio drops
// to almost 0 where its recurrence changes form and then nears 1 again; a stop at that point
// lost up to a percent of the P value.
TEST(Fprob, LargeDenominatorDfKeepsTheWholeSeries) {
  struct Case {
    double f;
    double df1;
    double df2;
  };
  for (const Case c : {Case{1.2831622857758966, 3, 67894.6}, Case{1.7, 3, 99999}, Case{8.32, 1, 89710.3},
                       Case{1.0148, 5, 42392.9}, Case{1.5951, 3, 50707}, Case{2.0, 5, 5000}}) {
    const long double lower = ref::fLowerByQuadrature(c.f, c.df1, c.df2);
    const long double upper = 1 - lower;
    EXPECT_NEAR(1 - FPROB(c.f, c.df1, c.df2), static_cast<double>(upper), kSeriesRel * static_cast<double>(upper))
        << c.f << " " << c.df1 << " " << c.df2;
  }
}
