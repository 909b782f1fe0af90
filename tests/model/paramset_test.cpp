// The variance-parameter set grows its four arrays together and keeps what it holds.
#include <gtest/gtest.h>

#include "model/paramset.h"

namespace {

using korvane::model::ParameterSet;

TEST(ParameterSet, GrowsTogetherWithDefaultCodes) {
  ParameterSet m;
  ASSERT_TRUE(m.grow(5));
  m.NGAMMA = 5;
  // All four arrays get values, and the codes 4 and 2 differ from the default 1, so an array that
  // was reset or not copied by the next grow would show.
  for (int k = 0; k < 5; ++k) m.GAMMAS[k] = k, m.PRVGAMMAS[k] = -k, m.GAMMASTR[k] = 4, m.GAMMATYPE[k] = 2;
  ASSERT_TRUE(m.grow(10));
  EXPECT_EQ(m.capacity(), 10);
  for (auto size : {m.GAMMAS.size(), m.PRVGAMMAS.size(), m.GAMMASTR.size(), m.GAMMATYPE.size()})
    EXPECT_EQ(size, 10u);
  // The accessors count from 1 while the arrays count from 0: value(1) reads GAMMAS[0].
  for (int p = 1; p <= 5; ++p) {
    EXPECT_EQ(m.value(p), p - 1);
    EXPECT_EQ(m.previous(p), 1 - p);
    EXPECT_EQ(m.constraint(p), 4);
    EXPECT_EQ(m.type(p), 2);
  }
  for (int p = 6; p <= 10; ++p) {
    EXPECT_EQ(m.constraint(p), 1);
    EXPECT_EQ(m.type(p), 1);
  }
  ASSERT_TRUE(m.grow(7));  // never shrinks
  EXPECT_EQ(m.capacity(), 10);
}

}  // namespace
