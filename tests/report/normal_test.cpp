#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "jobcontrol/job.h"
#include "report/normal.h"

using namespace korvane;
using namespace korvane::report;

TEST(NormalTail, CentreAndCutOffs) {
  EXPECT_EQ(ALNORM(0, true), 0.5f);
  EXPECT_EQ(ALNORM(0, false), 0.5f);
  EXPECT_EQ(ALNORM(8, false), 1.0f);   // lower tail beyond 7
  EXPECT_EQ(ALNORM(-8, true), 1.0f);
  EXPECT_EQ(ALNORM(15, true), 0.0f);   // upper tail beyond 14.66
  EXPECT_EQ(ALNORM(-15, false), 0.0f);
  EXPECT_EQ(ALNORM(14.7f, true), 0.0f);
  EXPECT_GT(ALNORM(14.0f, true), 0.0f);  // still computed (a subnormal float)
}

// Far tails from the continued fraction against erfc, to single-precision relative accuracy
// while the tail is a normal float.
TEST(NormalTail, FarTailsAgreeWithErfc) {
  for (float x : {1.5f, 3.0f, 5.0f, 8.0f, 10.0f, 12.0f}) {
    const double exact = 0.5 * std::erfc(x / std::sqrt(2.0));
    EXPECT_NEAR(ALNORM(x, true), exact, 2e-6 * exact) << x;
    EXPECT_NEAR(ALNORM(-x, false), exact, 2e-6 * exact) << x;
  }
  EXPECT_NEAR(ALNORM(8, true), 6.22096e-16, 1e-20);
}

TEST(NormalTail, BothFormsAgreeWithErfcAcrossTheRange) {
  for (float x = -7.0f; x <= 7.0f; x += 0.05f) {
    const double upper = 0.5 * std::erfc(x / std::sqrt(2.0));
    EXPECT_NEAR(ALNORM(x, true), upper, 1e-7) << x;
    EXPECT_NEAR(ALNORM(x, false), 1 - upper, 1e-7) << x;
  }
}

TEST(UniformDeviates, OpenIntervalAndReproducibleFromASeed) {
  Job a, b, c;
  SEEDRANDOM(a, 17, 42);
  SEEDRANDOM(b, 17, 42);
  SEEDRANDOM(c, 17, 43);
  int differ = 0;
  double sum = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    const float u = RANDUNIFORM(a);
    ASSERT_GT(u, 0.0f);
    ASSERT_LT(u, 1.0f);
    ASSERT_EQ(u, RANDUNIFORM(b));
    differ += u != RANDUNIFORM(c);
    sum += u;
  }
  EXPECT_GT(differ, n - 100);
  EXPECT_NEAR(sum / n, 0.5, 4 * std::sqrt(1.0 / 12 / n));
}

TEST(UniformDeviates, UnseededJobUsesTheDefaultSeed) {
  Job unseeded, seeded;
  SEEDRANDOM(seeded, kDefaultSeed1, kDefaultSeed2);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(RANDUNIFORM(unseeded), RANDUNIFORM(seeded));
  EXPECT_EQ(kDefaultSeed2, 177919911);
}

TEST(NormalDeviates, StreamZeroIsOneUniformDraw) {
  Job a, b;
  SEEDRANDOM(a, 5, 6);
  SEEDRANDOM(b, 5, 6);
  EXPECT_EQ(RANDNORM(a, 0), RANDUNIFORM(b));
  EXPECT_EQ(RANDUNIFORM(a), RANDUNIFORM(b));
}

namespace {

// The polar method worked by hand from a twin generator: a pair (u, v) is rejected while
// s >= 1, each rejection drawing v and then u.
struct Pair {
  float first;   // y f
  float second;  // x f
};
Pair polarByHand(Job& twin, float u, float v, int& rejections) {
  rejections = 0;
  for (;;) {
    const float x = 2 * u - 1, y = 2 * v - 1, s = x * x + y * y;
    if (s < 1) {
      const float f = std::sqrt(-2 * std::log(s) / s);
      return {y * f, x * f};
    }
    ++rejections;
    v = RANDUNIFORM(twin);
    u = RANDUNIFORM(twin);
  }
}

}  // namespace

// The first call draws u then v; the second returns the kept deviate and draws the uniform
// that becomes the v of the next pair. Seeds are searched for a first pair that is rejected.
TEST(NormalDeviates, OrderOfUniformDrawsIncludingRejections) {
  bool sawRejection = false;
  for (int seed = 1; seed <= 60; ++seed) {
    Job job, twin;
    SEEDRANDOM(job, seed, 1);
    SEEDRANDOM(twin, seed, 1);
    const float u1 = RANDUNIFORM(twin);
    const float v1 = RANDUNIFORM(twin);
    int rejections = 0;
    const Pair first = polarByHand(twin, u1, v1, rejections);
    sawRejection |= rejections > 0;
    EXPECT_EQ(RANDNORM(job, 1), first.first);
    EXPECT_EQ(RANDNORM(job, 1), first.second);
    const float v2 = RANDUNIFORM(twin);  // drawn by the second call
    const float u2 = RANDUNIFORM(twin);  // drawn by the third call
    const Pair second = polarByHand(twin, u2, v2, rejections);
    EXPECT_EQ(RANDNORM(job, 1), second.first);
    EXPECT_EQ(RANDNORM(job, 1), second.second);
    RANDUNIFORM(twin);  // the uniform drawn by the fourth call
    EXPECT_EQ(RANDUNIFORM(job), RANDUNIFORM(twin));
  }
  EXPECT_TRUE(sawRejection);
}

TEST(NormalDeviates, StreamsKeepTheirOwnPairs) {
  Job job, twin;
  SEEDRANDOM(job, 9, 9);
  SEEDRANDOM(twin, 9, 9);
  const float a1 = RANDNORM(twin, 1);
  const float a2 = RANDNORM(twin, 1);
  EXPECT_EQ(RANDNORM(job, 1), a1);
  RANDNORM(job, 2);  // starts stream 2 with uniforms of its own
  EXPECT_EQ(RANDNORM(job, 1), a2);
}

TEST(NormalDeviates, MomentsOfManyDraws) {
  Job job;
  SEEDRANDOM(job, 2024, 7);
  const int n = 400000;
  double sum = 0, sumSq = 0, sumFourth = 0;
  int beyond196 = 0;
  for (int i = 0; i < n; ++i) {
    const double z = RANDNORM(job, 1);
    sum += z;
    sumSq += z * z;
    sumFourth += z * z * z * z;
    beyond196 += std::fabs(z) > 1.959964;
  }
  const double mean = sum / n;
  const double variance = sumSq / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 4 / std::sqrt(n));
  EXPECT_NEAR(variance, 1.0, 4 * std::sqrt(2.0 / n));
  EXPECT_NEAR(sumFourth / n, 3.0, 4 * std::sqrt(96.0 / n));
  EXPECT_NEAR(static_cast<double>(beyond196) / n, 0.05, 4 * std::sqrt(0.05 * 0.95 / n));
}

TEST(NormalDeviates, UnknownStreamStillGivesNormalDeviates) {
  Job job;
  double sumSq = 0;
  for (int i = 0; i < 20000; ++i) sumSq += std::pow(RANDNORM(job, 9), 2);
  EXPECT_NEAR(sumSq / 20000, 1.0, 0.05);
}
