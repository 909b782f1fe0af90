// Packed row operations and the pivoted L D L' factorisation.
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/kernels.h"
#include "support.h"

using namespace korvane;
using namespace korvane::kernels;
using ktest::Packed;

namespace {

// E A E' for E = I + f e_i e_j', computed on the full matrix.
Packed transformed(const Packed& a, int n, int i, int j, double f) {
  ktest::Full full = ktest::toFull(a, n), e(std::size_t(n) * n, 0.0), t(full.size()), r(full.size());
  for (int k = 0; k < n; ++k) e[k + std::size_t(k) * n] = 1.0;
  // Multiplying by E from the left adds f times row j to row i, and multiplying by E' from the
  // right does the same to the columns, which keeps the result symmetric.
  e[(i - 1) + std::size_t(j - 1) * n] += f;
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &n, &n, &n, &one, e.data(), &n, full.data(), &n, &zero, t.data(), &n);
  dgemm_("N", "T", &n, &n, &n, &one, t.data(), &n, e.data(), &n, &zero, r.data(), &n);
  return ktest::toPacked(r, n);
}

}  // namespace

TEST(PackedRows, AddRowIsTheSymmetricElementaryTransformation) {
  Packed a = {2, 1, 3};
  // Adding row and column 1 to row and column 2 of [[2,1],[1,3]] gives 1 + 2 = 3 off the diagonal
  // and 3 + 2*1 + 2 = 7 on it.
  PACKEDADDROW(a.data(), 2, 2, 1, 1.0);
  EXPECT_EQ(a, (Packed{2, 3, 7}));
  a = {2, 1, 3};
  PACKEDADDROW(a.data(), 2, 1, 2, 1.0);
  EXPECT_EQ(a, (Packed{7, 4, 3}));

  const int n = 7;
  const Packed base = ktest::randomSymmetric(n, 0.0, 3);
  // The pairs cover i below and above j, and the first and last rows, where the stored part of a
  // row changes between row and column access.
  for (auto [i, j, f] : {std::tuple{2, 6, 0.7}, std::tuple{6, 2, -1.3}, std::tuple{1, 7, 2.0}}) {
    Packed b = base;
    PACKEDADDROW(b.data(), n, i, j, f);
    EXPECT_LT(ktest::relativeError(b, transformed(base, n, i, j, f)), 1e-15);
  }
  Packed same = base;
  // Equal indices and a zero factor both leave the matrix untouched; row 3 is not scaled by 1 + 5.
  PACKEDADDROW(same.data(), n, 3, 3, 5.0);
  PACKEDADDROW(same.data(), n, 2, 3, 0.0);
  EXPECT_EQ(same, base);
}

TEST(PackedRows, FoldingALinkedParameter) {
  const int n = 6, v = 2, i = 5;
  const double f = 0.5;
  const Packed base = ktest::randomSymmetric(n, 3.0, 8);
  Packed a = base;
  // The folding has to come before the zeroing, which would otherwise erase the values of row i
  // that are to be added to row v.
  PACKEDADDROW(a.data(), n, v, i, f);
  PACKEDZEROROW(a.data(), n, i);
  for (int k = 1; k <= n; ++k) EXPECT_EQ(PACKEL(a.data(), i, k), 0.0);
  EXPECT_NEAR(PACKEL(a.data(), v, v),
              PACKEL(base.data(), v, v) + 2 * f * PACKEL(base.data(), v, i) + f * f * PACKEL(base.data(), i, i),
              1e-15);
  Packed last = base;
  PACKEDZEROROW(last.data(), n, n);
  for (int k = 1; k <= n; ++k) EXPECT_EQ(PACKEL(last.data(), n, k), 0.0);
  // The last row is the final n packed values, so for n = 6 the first 15 of 21 must stay as they
  // were.
  EXPECT_TRUE(std::equal(base.begin(), base.end() - n, last.begin()));
}

TEST(PackedRows, CopyAndSwap) {
  const int n = 6;
  const Packed base = ktest::randomSymmetric(n, 0.0, 12);
  Packed c = base;
  PACKEDCOPYROW(c.data(), n, 2, 5);
  for (int k = 1; k <= n; ++k) {
    // Columns 2 and 5 are where the copied rows cross, so they follow their own rule and are
    // checked after the loop.
    if (k == 2 || k == 5) continue;
    EXPECT_EQ(PACKEL(c.data(), 2, k), PACKEL(base.data(), 5, k));
  }
  EXPECT_EQ(PACKEL(c.data(), 2, 2), PACKEL(base.data(), 5, 5));
  // The element between the two rows keeps its old value; an element-by-element copy of row 5
  // would put the diagonal (5, 5) here.
  EXPECT_EQ(PACKEL(c.data(), 2, 5), PACKEL(base.data(), 2, 5));

  // P A P' with P the transposition of i and j, the matrix placed after an offset.
  for (const auto& [a, b] : {std::pair{2, 5}, std::pair{6, 1}, std::pair{3, 4}}) {
    const int i = a, j = b;  // named copies: clang 14 cannot capture structured bindings
    Packed s(3, -1.0);
    s.insert(s.end(), base.begin(), base.end());
    // The second argument is the number of array places before the matrix, 3 for the fillers put
    // in front.
    PACKEDSWAP(s.data(), 3, i, j, n);
    auto swapped = [&](int r) { return r == i ? j : r == j ? i : r; };
    for (int r = 1; r <= n; ++r)
      for (int q = 1; q <= r; ++q)
        EXPECT_EQ(s[3 + PACKPOS(r, q) - 1], PACKEL(base.data(), swapped(r), swapped(q)));
  }
}

TEST(PackedRows, SelfTestListsFiveStages) {
  Job job;
  ktest::Capture listing(job, kKsl, "rowtest");
  PACKEDROWTEST(job);
  const auto lines = listing.lines();
  // Each stage lists 15 lines, so the fifth starts at index 60.
  ASSERT_EQ(lines.size(), 5u * 15u);
  EXPECT_EQ(lines[0], " Zero row 9");
  EXPECT_EQ(lines[60], " Add row 8 to 12");
}

// mode and n are both input and output: mode takes the request and returns 0, or 1 when a pivot
// fails, and n takes the order and returns the number of accepted pivots. A negative count is the
// complement of the number of negative pivots and marks that rows were exchanged.
struct Ldl {
  Packed a;
  double logdet = 0;
  std::vector<int> perm, order;
  int mode = 0, n = 0, count = 0;
};

Ldl pivotLdl(const Packed& input, int n, int mode) {
  Ldl r;
  r.a = {0.0};  // the matrix starts after position 1 of the array
  r.a.insert(r.a.end(), input.begin(), input.end());
  // This is taken before the array grows, so it is the offset of the first place after the matrix.
  // For n = 2 the matrix fills places 1 to 3 and the 2n - 1 = 3 scratch values start at 4.
  const std::int64_t scratch = r.a.size();
  r.a.resize(r.a.size() + 2 * n - 1, 0.0);
  r.perm.resize(n);
  r.order.assign(n, 0);
  r.mode = mode;
  r.n = n;
  PACKEDPIVOTLDL(r.a.data(), 1, scratch, r.logdet, r.perm.data(), r.order.data(), r.mode, r.n, r.count);
  r.a = Packed(r.a.begin() + 1, r.a.begin() + 1 + input.size());
  return r;
}

TEST(PackedLdl, WorkedCases) {
  // The factor is 2/4 = 0.5 and the second pivot 3 - 2*0.5 = 2. The pivots stand on the diagonal
  // with L below it, and ln 4 + ln 2 = ln 8.
  const auto f = pivotLdl({4, 2, 3}, 2, -98);
  EXPECT_EQ(f.a, (Packed{4, 0.5, 2}));
  EXPECT_NEAR(f.logdet, std::log(8.0), 1e-15);
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(f.mode, 0);
  EXPECT_EQ(f.n, 2);

  // This mode returns the reciprocal pivots with the inverse of L below them. PACKEDLDLPRODUCT
  // then combines them into the inverse, its first element being 0.25 + 0.5*0.5*0.5 = 0.375.
  auto u = pivotLdl({4, 2, 3}, 2, -99);
  EXPECT_EQ(u.a, (Packed{0.25, -0.5, 0.5}));
  EXPECT_EQ(u.order, (std::vector<int>{1, 2}));
  PACKEDLDLPRODUCT(u.a.data(), 2);
  EXPECT_EQ(u.a, (Packed{0.375, -0.25, 0.5}));

  // The zero at (1, 1) cannot be a pivot, so equation 2 goes first with 2, leaving 0 - 1*0.5 =
  // -0.5. The product is -1, whose absolute value has logarithm 0.
  const auto swapped = pivotLdl({0, 1, 2}, 2, -98);
  EXPECT_EQ(swapped.perm, (std::vector<int>{2, 1}));
  EXPECT_EQ(swapped.count, -2);  // one negative pivot, complemented for the exchange
  EXPECT_NEAR(swapped.logdet, 0.0, 1e-15);
  EXPECT_EQ(swapped.a, (Packed{2, 0.5, -0.5}));

  const auto rankOne = pivotLdl({1, 1, 1}, 2, -98);
  EXPECT_EQ(rankOne.mode, 1);
  EXPECT_EQ(rankOne.n, 1);
}

TEST(PackedLdl, InverseModeMatchesLapackWithAndWithoutExchanges) {
  for (unsigned seed : {1u, 2u}) {
    const int n = 8;
    Packed input = ktest::randomSymmetric(n, seed == 1 ? 6.0 : 0.0, seed);
    if (seed == 2) input[PACKPOS(1, 1) - 1] = input[PACKPOS(3, 3) - 1] = 0.0;  // forces exchanges
    const auto ref = ktest::referenceInverse(input, n, true);
    // This mode gives the finished inverse in the original equation order, even after exchanges.
    const auto r = pivotLdl(input, n, -100);
    EXPECT_EQ(r.mode, 0);
    EXPECT_EQ(r.n, n);
    EXPECT_LT(ktest::relativeError(r.a, ref.inverse), 1e-12) << seed;
    EXPECT_NEAR(r.logdet, ref.logdet, 1e-12 * std::max(1.0, std::abs(ref.logdet)));
    // The complement keeps the exchange mark even with no negative pivots, since ~0 is -1, and a
    // second complement recovers the number.
    const int negatives = r.count < 0 ? ~r.count : r.count;
    EXPECT_EQ(negatives, ref.negatives);
    EXPECT_EQ(r.count < 0, seed == 2);
  }
}

TEST(PackedLdl, UnitLowerInverseAndThresholds) {
  // L = [[1],[2,1],[3,4,1]] with diagonal (2, 1e-21, 4) in the diagonal places.
  Packed a = {2, 2, 1e-21, 3, 4, 4};
  double logdet = 0;
  // The middle diagonal counts as zero: it stays as it is and is left out of the log determinant,
  // ln 2 + ln 4 = ln 8. The other diagonals become reciprocals.
  PACKEDUNITLINV(a.data(), logdet, 3);
  EXPECT_EQ(a[2], 1e-21);
  EXPECT_NEAR(logdet, std::log(8.0), 1e-15);
  EXPECT_EQ(a[0], 0.5);
  EXPECT_EQ(a[5], 0.25);
  // L^-1 = [[1],[-2,1],[5,-4,1]].
  EXPECT_EQ(a[1], -2.0);
  EXPECT_EQ(a[3], 5.0);
  EXPECT_EQ(a[4], -4.0);

  // Relative threshold: with a smallest diagonal of 1e-3 a pivot of 5e-11 (below 1e-3 * 1e-7)
  // fails, while with diagonals above 1 the threshold is 1e-7 and a pivot of 5e-8 fails too.
  const double tiny = 5e-11;
  const auto small = pivotLdl({1e-3, 1e-3, 1e-3 + tiny}, 2, -98);
  EXPECT_EQ(small.mode, 1);
  // Here the second pivot is 5e-10, above the threshold of 1e-3 * 1e-7 = 1e-10.
  const auto accepted = pivotLdl({1e-3, 1e-3, 1e-3 + 5e-10}, 2, -98);
  EXPECT_EQ(accepted.mode, 0);
  const auto large = pivotLdl({2, 2, 2 + 5e-8}, 2, -98);
  EXPECT_EQ(large.mode, 1);
}
