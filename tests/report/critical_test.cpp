#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "report/critical.h"
#include "reference.h"

using namespace korvane::report;
namespace ref = korvane::report::testref;

TEST(TukeyCritical, TableCornersAndFallBack) {
  EXPECT_FLOAT_EQ(TUKEYCRIT(1, 2, 2), 6.19044f);
  EXPECT_FLOAT_EQ(TUKEYCRIT(3, 75, 200), 5.37745f);
  EXPECT_FLOAT_EQ(TUKEYCRIT(2, 10, 30), 4.33745f);  // an interior table entry
  // Beyond the last group class and the last df class together: the level's fall-back.
  EXPECT_FLOAT_EQ(TUKEYCRIT(1, 100, 500), 4.44689f);
  EXPECT_FLOAT_EQ(TUKEYCRIT(2, 100, 500), 4.85654f);
  EXPECT_FLOAT_EQ(TUKEYCRIT(3, 100, 500), 5.37745f);
}

TEST(TukeyCritical, InterpolatesAndExtrapolatesLinearly) {
  // k = 100, df = 12.5: halfway between df classes 10 and 15 in the last group column.
  EXPECT_NEAR(TUKEYCRIT(1, 100, 12.5f), 6.24766 + 0.5 * (5.58993 - 6.24766), 1e-5);
  // df = 9.5 counts as class 9 and interpolates halfway to class 10.
  EXPECT_NEAR(TUKEYCRIT(1, 2, 9.5f), 2.68501 + 0.5 * (2.63377 - 2.68501), 1e-5);
  // k = 1 extrapolates from the first two group classes (gk = -1).
  EXPECT_NEAR(TUKEYCRIT(1, 1, 2), 6.19044 - (8.44041 - 6.19044), 1e-5);
  // k = 7, df = 2.5: the mean of the four surrounding entries.
  EXPECT_NEAR(TUKEYCRIT(1, 7, 2.5f), (11.83174 + 13.08758 + 7.30763 + 8.03601) / 4, 1e-5);
  // Beyond the last df class only: along the group classes of df 200.
  EXPECT_NEAR(TUKEYCRIT(2, 7, 1000), (3.6174 + 3.78084) / 2, 1e-5);
}

// A critical value grows with the number of means and falls with the df, also between the
// classes of both at once.
TEST(TukeyCritical, MonotoneBetweenClasses) {
  for (int level = 1; level <= 3; ++level) {
    for (float df : {2.5f, 3.7f, 9.5f, 12.0f, 45.0f, 170.0f}) {
      float previous = 0;
      for (int k = 2; k <= 80; ++k) {
        const float value = TUKEYCRIT(level, k, df);
        EXPECT_GE(value, previous) << "level " << level << " df " << df << " k " << k;
        EXPECT_LT(value, TUKEYCRIT(level, k, df - 0.4f) + 1e-5f);
        previous = value;
      }
    }
  }
}

namespace {

// The exact two-sided Bonferroni t for m comparisons at level alpha: t^2 is the
// (1 - alpha/m) quantile of F(1, df), found by bisection on the finite sum of even df.
double bonferroniT(double alpha, int k, int df) {
  const long double target = 1 - alpha / (k * (k - 1) / 2);
  long double lo = 0, hi = 1e9;
  for (int i = 0; i < 300; ++i) {
    const long double mid = (lo + hi) / 2;
    (ref::fLowerEvenDf2(mid, 1, df) < target ? lo : hi) = mid;
  }
  return static_cast<double>(std::sqrt(lo));
}

}  // namespace

// The search stops at a bracket narrower than 0.01 in f = t^2, so t is good to 0.005 / (2t);
// the result is then rounded to single precision.
TEST(BonferroniCritical, MatchesExactQuantiles) {
  const double alphas[] = {0.05, 0.01, 0.001};
  for (int level = 1; level <= 3; ++level) {
    for (int k : {2, 3, 5, 10, 30, 100}) {
      for (int df : {2, 4, 10, 30, 100, 1000}) {
        const double exact = bonferroniT(alphas[level - 1], k, df);
        const double tol = 0.005 / (2 * exact) + 1e-7 * exact;
        EXPECT_NEAR(BONFCRIT(level, k, static_cast<float>(df)), exact, tol)
            << "level " << level << " k " << k << " df " << df;
      }
    }
  }
  // Student's t: 2.228 (5%, 10 df), 1.960 (5%, infinite df: the chi-square limit).
  EXPECT_NEAR(BONFCRIT(1, 2, 10), 2.2281, 2e-3);
  EXPECT_NEAR(BONFCRIT(1, 2, 1e6f), 1.9600, 2e-3);
}

TEST(BonferroniCritical, NoComparisonShrinksTowardZero) {
  const float value = BONFCRIT(1, 1, 20);  // target -infinity
  EXPECT_GT(value, 0.25f);
  EXPECT_LT(value, 0.35f);
}
