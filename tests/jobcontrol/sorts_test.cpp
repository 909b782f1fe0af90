/*
 * Runs the index sorts and checks the positions they write to the result array, which count from 1
 * and list the keys from smallest to largest. Small inputs are compared with exact permutations.
 * Large ones are checked by property, through ordersKeys for single keys and by comparing
 * neighbouring pairs for the two-key sort.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "jobcontrol/sorts.h"

using namespace korvane::jobcontrol;

namespace {

// True when `perm` is a permutation of 1..n that orders the keys ascending.
template <class Key>
bool ordersKeys(const std::vector<Key>& keys, const std::vector<std::int32_t>& perm) {
  std::vector<std::int32_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::int32_t> ids(keys.size());
  std::iota(ids.begin(), ids.end(), 1);
  // This check has to precede the loop, which uses the entries as indexes: once it has passed,
  // perm[k] - 1 lies within the keys and no position repeats.
  if (sorted != ids) return false;
  for (std::size_t k = 1; k < perm.size(); ++k)
    if (keys[perm[k] - 1] < keys[perm[k - 1] - 1]) return false;
  return true;
}

}  // namespace

TEST(IndexSort, SmallCases) {
  // No position can be -7, so an entry written by the n = 0 call would show.
  std::vector<std::int32_t> result(3, -7);
  INDEXSORTINT(0, nullptr, result.data());
  EXPECT_EQ(result, (std::vector<std::int32_t>{-7, -7, -7}));  // n = 0 leaves the result alone
  const std::int32_t one = 5;
  INDEXSORTINT(1, &one, result.data());
  EXPECT_EQ(result[0], 1);
  const double keys[] = {3, 1, 2};
  INDEXSORTDBL(3, keys, result.data());
  EXPECT_EQ(result, (std::vector<std::int32_t>{2, 3, 1}));
  // Equal keys stay in input order in a short range (pure insertion).
  const std::int32_t ties[] = {2, 1, 2, 1};
  std::vector<std::int32_t> r4(4);
  INDEXSORTINT(4, ties, r4.data());
  EXPECT_EQ(r4, (std::vector<std::int32_t>{2, 4, 1, 3}));
}

TEST(IndexSort, TwoKeysOrderBySecondThenFirst) {
  const double keys[] = {5, 1, 4, 1, 9, 0};  // (key1, key2) pairs
  std::vector<std::int32_t> result(3);
  INDEXSORTDBL2(3, keys, result.data());
  // Pair 3 (9, 0) has the smallest second key; pairs 1 and 2 tie on 1, so their first keys decide
  // and 4 comes before 5.
  EXPECT_EQ(result, (std::vector<std::int32_t>{3, 2, 1}));
}

TEST(IndexSort, LargeInputsInEveryOrder) {
  std::mt19937 rng(12345);
  for (const int n : {10, 11, 100, 1000, 100000}) {
    std::vector<double> random(n), ascending(n), descending(n);
    std::vector<std::int32_t> few(n);
    for (int k = 0; k < n; ++k) {
      random[k] = std::uniform_real_distribution<double>(-1, 1)(rng);
      ascending[k] = k;
      descending[k] = n - k;
      few[k] = static_cast<std::int32_t>(rng() % 3);  // many equal keys
    }
    std::vector<std::int32_t> result(n);
    for (const auto* keys : {&random, &ascending, &descending}) {
      INDEXSORTDBL(n, keys->data(), result.data());
      EXPECT_TRUE(ordersKeys(*keys, result)) << n;
    }
    INDEXSORTINT(n, few.data(), result.data());
    EXPECT_TRUE(ordersKeys(few, result)) << n;

    std::vector<double> pairs(2 * n);
    for (int k = 0; k < n; ++k) pairs[2 * k] = random[k], pairs[2 * k + 1] = few[k];
    INDEXSORTDBL2(n, pairs.data(), result.data());
    for (int k = 1; k < n; ++k) {
      // A position p starts at offset 2 * (p - 1): pair 3 begins at pairs[4], with its second key
      // at pairs[5].
      const double* a = &pairs[2 * (result[k - 1] - 1)];
      const double* b = &pairs[2 * (result[k] - 1)];
      EXPECT_TRUE(a[1] < b[1] || (a[1] == b[1] && a[0] <= b[0]));
    }
  }
}
