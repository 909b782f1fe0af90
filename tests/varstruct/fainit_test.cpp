// Default starting values of factor-analytic components.
#include <gtest/gtest.h>

#include <vector>

#include "jobcontrol/job.h"
#include "varstruct/fainit.h"

using korvane::model::StrucWord;

namespace {

using korvane::Job;
using korvane::model::STRUCREC;

// The dimension word is 4 for every caller, even the fa1 case whose expected values cover 3
// levels; there the count agrees with P and k, 6 / (1 + 1) = 3.
STRUCREC faRecord(int P, int variant, int k) {
  STRUCREC r;
  r.word(StrucWord::kDimension) = 4;
  r.word(StrucWord::kClass) = 15;
  r.word(StrucWord::kNParameters) = P;
  r.word(StrucWord::kVariant) = variant;
  r.word(StrucWord::kOrder) = k;
  return r;
}

TEST(FaInitValues, Fa3OverFourLevelsTheDocumentedPattern) {
  Job job;
  job.model.NGAMMA = 2;  // two earlier parameters stay untouched
  job.model.GAMMAS = {7.0, 8.0};
  job.model.GAMMATYPE = {1, 1};
  job.model.GAMMASTR = {4, 4};
  job.model.PRVGAMMAS = {0, 0};
  job.model.MAXGAMMA = 2;
  korvane::varstruct::FAINITVALUES(job, faRecord(16, -1, 3));
  // The defaults are single-precision constants widened to double, so the exact comparisons below
  // would fail against plain 0.04 or -0.3.
  const double p = double(0.04f), l = double(0.2f), n = double(-0.3f);
  EXPECT_EQ(p, 0.03999999910593033);
  EXPECT_EQ(n, -0.30000001192092896);
  // After the two earlier values come 4 specific variances, then 12 loadings in three columns of
  // 4: 2 + 4 + 12 = 18.
  const std::vector<double> expected{7, 8, p, p, p, p, l, l, l, l, n, l, l, n, n, l, n, l};
  // Stops the test here if the arrays did not grow, since the loops below index up to 17.
  ASSERT_GE(job.model.MAXGAMMA, 18);
  for (int q = 0; q < 18; ++q) EXPECT_EQ(job.model.GAMMAS[q], expected[q]) << q + 1;
  for (int q = 2; q < 6; ++q) EXPECT_EQ(job.model.GAMMATYPE[q], 1);
  for (int q = 6; q < 18; ++q) EXPECT_EQ(job.model.GAMMATYPE[q], 6);
  for (int q = 2; q < 18; ++q) EXPECT_EQ(job.model.GAMMASTR[q], 1);
  EXPECT_EQ(job.model.GAMMASTR[0], 4);
  // The new values lie beyond NGAMMA, which the call leaves unchanged.
  EXPECT_EQ(job.model.NGAMMA, 2);
}

TEST(FaInitValues, OneFactorAndReducedRank) {
  const double p = double(0.04f), l = double(0.2f), n = double(-0.3f);
  {
    Job job;  // fa1 over 3 levels: no -0.3 values
    korvane::varstruct::FAINITVALUES(job, faRecord(6, -1, 1));
    EXPECT_EQ(std::vector<double>(job.model.GAMMAS.begin(), job.model.GAMMAS.begin() + 6),
              (std::vector<double>{p, p, p, l, l, l}));
  }
  {
    Job job;  // rr2 over 4 levels: 8 loadings, -0.3 placed by c = 8 div 3 = 2
    korvane::varstruct::FAINITVALUES(job, faRecord(8, 0, 2));
    // Variant 0 has no specific variances, so the loadings start at index 0.
    EXPECT_EQ(std::vector<double>(job.model.GAMMAS.begin(), job.model.GAMMAS.begin() + 8),
              (std::vector<double>{l, l, n, l, l, l, l, l}));
    for (int q = 0; q < 8; ++q) EXPECT_EQ(job.model.GAMMATYPE[q], 6);
  }
}

}  // namespace
