// Default starting values of factor-analytic components.
#include <gtest/gtest.h>

#include <vector>

#include "model/fainit.h"

using korvane::model::StrucWord;

namespace {

using korvane::model::FAINITVALUES;
using korvane::model::ParameterSet;
using korvane::model::STRUCREC;

// P has to agree with the variant and the order: with variant -1, 3 factors over 4 levels give 4 +
// 4 * 3 = 16 values, while variant 0 has loadings only, 4 * 2 = 8 for 2 factors.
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
  ParameterSet ps;
  ps.NGAMMA = 2;  // two earlier parameters stay untouched
  ps.GAMMAS = {7.0, 8.0};
  ps.GAMMATYPE = {1, 1};
  ps.GAMMASTR = {4, 4};
  ps.PRVGAMMAS = {0, 0};
  // The set is full at two parameters, so the call has to grow it to at least 2 + 16 = 18 before
  // it writes.
  ps.MAXGAMMA = 2;
  ASSERT_TRUE(FAINITVALUES(ps, faRecord(16, -1, 3)));
  // The defaults are single-precision constants widened to double. The comparisons are exact, so a
  // plain 0.04 would not match 0.03999999910593033.
  const double p = double(0.04f), l = double(0.2f), n = double(-0.3f);
  EXPECT_EQ(p, 0.03999999910593033);
  EXPECT_EQ(n, -0.30000001192092896);
  const std::vector<double> expected{7, 8, p, p, p, p, l, l, l, l, n, l, l, n, n, l, n, l};
  ASSERT_GE(ps.MAXGAMMA, 18);
  for (int q = 0; q < 18; ++q) EXPECT_EQ(ps.GAMMAS[q], expected[q]) << q + 1;
  for (int q = 2; q < 6; ++q) EXPECT_EQ(ps.GAMMATYPE[q], 1);
  for (int q = 6; q < 18; ++q) EXPECT_EQ(ps.GAMMATYPE[q], 6);
  for (int q = 2; q < 18; ++q) EXPECT_EQ(ps.GAMMASTR[q], 1);
  EXPECT_EQ(ps.GAMMASTR[0], 4);
  // The new values lie beyond NGAMMA, which the call leaves at 2 although it has filled 18 places.
  EXPECT_EQ(ps.NGAMMA, 2);
}

TEST(FaInitValues, OneFactorAndReducedRank) {
  const double p = double(0.04f), l = double(0.2f), n = double(-0.3f);
  {
    ParameterSet ps;  // fa1 over 3 levels: no -0.3 values
    FAINITVALUES(ps, faRecord(6, -1, 1));
    EXPECT_EQ(std::vector<double>(ps.GAMMAS.begin(), ps.GAMMAS.begin() + 6),
              (std::vector<double>{p, p, p, l, l, l}));
  }
  {
    ParameterSet ps;  // rr2 over 4 levels: 8 loadings, -0.3 placed by c = 8 div 3 = 2
    FAINITVALUES(ps, faRecord(8, 0, 2));
    EXPECT_EQ(std::vector<double>(ps.GAMMAS.begin(), ps.GAMMAS.begin() + 8),
              (std::vector<double>{l, l, n, l, l, l, l, l}));
    // Type 6 marks loadings; with variant 0 there are no leading type 1 values.
    for (int q = 0; q < 8; ++q) EXPECT_EQ(ps.GAMMATYPE[q], 6);
  }
}

}  // namespace
