// Forming of unstructured matrices with their residual pieces for units with missing traits.
#include <cmath>

#include "formgi_support.h"

using namespace vstest;
using korvane::varstruct::FORMRPIECE;
using korvane::varstruct::RPATTERN;

namespace {

// Packed lower triangle, row by row: element (i, j) with i >= j is value i(i-1)/2 + j, counted
// from 1. In kUs3 the variances are thus values 1, 3 and 6 (2.0, 1.5, 1.2), and 0.3 is the
// covariance of levels 3 and 2.
const std::vector<double> kUs3 = {2.0, 0.6, 1.5, -0.4, 0.3, 1.2};
const std::vector<double> kUs4 = {3.0, 0.9, 2.1, -0.5, 0.4, 1.7, 0.2, -0.3, 0.6, 2.4};

}  // namespace

// The last case has determinant 1 - 4 = -3: not positive definite, yet not singular either, so it
// must still be formed, unlike the matrix in SingularMatrixAborts.
TEST(FormUnstructured, AgreesWithDenseReferences) {
  const struct {
    const char* name;
    int n;
    std::vector<double> g;
  } cases[] = {
      {"us of one level", 1, {1.7}},
      {"us of three levels", 3, kUs3},
      {"us of four levels", 4, kUs4},
      {"us with a zero covariance", 3, {2.0, 0.0, 1.5, -0.4, 0.3, 1.2}},
      {"us indefinite", 2, {1.0, 2.0, 1.0}},
  };
  for (const auto& c : cases) {
    StrucModel m;
    addRecord(m, c.n, 9, c.g);
    checkRecord(
        m, 1, [&](const std::vector<double>& g) { return packedDense(g, c.n); }, 1, c.name);
  }
}

TEST(FormUnstructured, CodesAndDescriptors) {
  TestJob t;
  Former fm;
  addRecord(t.job, 3, 9, {2.0, 0.0, 1.5, -0.4, 0.3, 1.2});
  fm.run(t.job);
  EXPECT_EQ(t.job.fit.params.GAMMASTR[1], 4);  // the zero covariance is held
  // PARDERIVDESC counts parameters from 1, so entry 2 is covariance (2, 1) and entry 4 is (3, 1).
  // Code 19 is a unit pair with 100 i + j in W3, hence 301; the held covariance has W3 = 0, which
  // names no pair.
  EXPECT_EQ(fm.args.PARDERIVDESC[2].A.CODE, 19);
  EXPECT_EQ(fm.args.PARDERIVDESC[2].A.W3, 0);
  EXPECT_EQ(fm.args.PARDERIVDESC[2].B.CODE, 19);
  EXPECT_EQ(fm.args.PARDERIVDESC[4].A.W3, 301);
  EXPECT_EQ(fm.args.PARDERIVDESC[4].B.CODE, 28);
  EXPECT_EQ(std::vector<int>(t.job.fit.params.GAMMATYPE.begin(), t.job.fit.params.GAMMATYPE.end()),
            (std::vector<int>{1, 2, 1, 2, 2, 1}));
  // The store fills downwards from 4000; a 3 x 3 matrix and its inverse take 6 packed values each.
  EXPECT_EQ(fm.args.STRUCTOP, 4000 - 12);
  EXPECT_EQ(t.job.messages.MSGCOUNT, 0);
}

TEST(FormUnstructured, SingularMatrixAborts) {
  TestJob t;
  Former fm;
  // The determinant is 1 * 1 - 1 * 1 = 0.
  addRecord(t.job, 2, 9, {1.0, 1.0, 1.0});
  fm.run(t.job);
  EXPECT_TRUE(t.hasMessage("Singularity in US structure", 3));
  EXPECT_EQ(t.job.model.STRUC[0].A.CODE, 0);  // descriptors not written
}

namespace {

// Sum over the patterns of count * log|R_S| from dense LAPACK determinants.
double patternLogdetSum(const std::vector<double>& g, int n, const std::vector<RPATTERN>& pats) {
  Dense R = packedDense(g, n);
  double sum = 0.0;
  for (const RPATTERN& pt : pats) {
    std::vector<int> tr;
    for (int t = 1; t <= n; ++t)
      if (pt.MASK >> t & 1) tr.push_back(t);
    // S renumbers the present traits from 1: with tr = {1, 3}, S(2, 1) is R(3, 1).
    Dense S(static_cast<int>(tr.size()));
    for (std::size_t a = 0; a < tr.size(); ++a)
      for (std::size_t b = 0; b < tr.size(); ++b) S(a + 1, b + 1) = R(tr[a], tr[b]);
    sum += pt.COUNT * lapackInverse(S).logdet;
  }
  return sum;
}

int mask(std::initializer_list<int> traits) {
  int m = 0;
  // Trait t is bit t and bit 0 stays unused, so mask({1, 3}) = 2 + 8 = 10.
  for (int t : traits) m |= 1 << t;
  return m;
}

}  // namespace

// Pieces of a four-trait residual: each holds the inverse and log-determinant of R restricted
// to the traits present; the trace terms are the derivatives of the count-weighted sum of the
// log-determinants; the residual degrees of freedom lose the missing values.
TEST(ResidualPieces, PiecesAgreeWithRestrictedMatrices) {
  TestJob t;
  Former fm;
  addRecord(t.job, 2, 1, {0.3});  // a record before, without patterns
  addRecord(t.job, 4, 9, kUs4);
  const std::vector<RPATTERN> pats = {
      {mask({1, 2, 3, 4}), 2, 5}, {mask({2}), 2, 2}, {mask({1, 3}), 2, 3}, {mask({1, 2, 4}), 2, 4}};
  fm.args.RPATTERNTAB = pats;
  fm.args.NEDF = 100;
  fm.run(t.job);
  ASSERT_EQ(t.job.JOBSTATUS, 0);
  // A unit loses one degree of freedom per missing trait: 3 * 2 + 2 * 3 + 1 * 4 = 16, leaving 84.
  EXPECT_EQ(fm.args.NEDF, 100 - 3 * 2 - 2 * 3 - 1 * 4);

  // The first record uses 10 positions, so T = 3990. The inverse of R then starts at 3971 and the
  // complete log-determinant is at 3970. The three pieces of 11 values start at 3959, 3948 and
  // 3937, which leaves STRUCTOP at 3936.
  const std::int64_t p = 10, T = 4000 - (2 * 2 + 6);
  EXPECT_EQ(t.job.model.STRUC[1].B.W3, T - 2 * p + 1);
  EXPECT_NEAR(fm.V()[T - 2 * p - 1], lapackInverse(packedDense(kUs4, 4)).logdet, 1e-12);
  EXPECT_EQ(fm.args.STRUCTOP, T - 2 * p - 1 - 3 * (p + 1));
  Dense R = packedDense(kUs4, 4);
  for (int k = 1; k <= 3; ++k) {
    const double* piece = fm.V() + (T - 2 * p - k * (p + 1)) - 1;
    std::vector<int> tr;
    for (int x = 1; x <= 4; ++x)
      if (pats[k].MASK >> x & 1) tr.push_back(x);
    const int s = static_cast<int>(tr.size());
    Dense S(s);
    for (int a = 1; a <= s; ++a)
      for (int b = 1; b <= s; ++b) S(a, b) = R(tr[a - 1], tr[b - 1]);
    Inverse ref = lapackInverse(S);
    EXPECT_NEAR(piece[0], ref.logdet, 1e-12) << "pattern " << k;
    for (int a = 1; a <= s; ++a)
      for (int b = 1; b <= a; ++b) EXPECT_NEAR(piece[a * (a - 1) / 2 + b], ref.inv(a, b), 1e-12);
    // A piece keeps the full length p whatever its pattern. With two traits the inverse fills
    // piece[1] to piece[3], and the tail piece[4] to piece[10] must be zero.
    for (std::int64_t q = s * (s + 1) / 2 + 1; q <= p; ++q) EXPECT_EQ(piece[q], 0.0);
  }
  for (int j = 1; j <= 10; ++j) {
    std::vector<double> up = kUs4, down = kUs4;
    const double h = 1e-6;
    up[j - 1] += h;
    down[j - 1] -= h;
    // Central difference in one packed element of R. The first record owns one parameter, so
    // element j of R is parameter j + 1 and its trace term has the zero-based index j.
    const double fd = (patternLogdetSum(up, 4, pats) - patternLogdetSum(down, 4, pats)) / (2 * h);
    EXPECT_NEAR(fm.args.TRACETERMS[1 + j - 1], fd, 1e-7 * std::max(1.0, std::abs(fd))) << j;
  }
}

TEST(ResidualPieces, OnlyTheCompletePattern) {
  TestJob t;
  Former fm;
  addRecord(t.job, 3, 9, kUs3);
  fm.args.RPATTERNTAB = {{mask({1, 2, 3}), 1, 7}};
  fm.run(t.job);
  // The complete pattern adds no piece, just one position for the log-determinant.
  EXPECT_EQ(fm.args.STRUCTOP, 4000 - 12 - 1);
  // The derivative of log|R| by a variance is the matching diagonal element of the inverse, here
  // weighted by the 7 units.
  EXPECT_NEAR(fm.args.TRACETERMS[0], 7 * lapackInverse(packedDense(kUs3, 3)).inv(1, 1), 1e-12);
}

TEST(ResidualPieces, SingularRestrictedMatricesAbort) {
  // R is non-singular but its traits 1 and 2 alone are not.
  TestJob t;
  Former fm;
  // The determinant of R is 1 - 1 - 0.25 = -0.25, while the leading 2 x 2 block has 1 - 1 = 0. The
  // failure therefore shows up in the second pattern and not in forming R itself.
  addRecord(t.job, 3, 9, {1.0, 1.0, 1.0, 0.5, 0.0, 1.0});
  fm.args.RPATTERNTAB = {{mask({1, 2, 3}), 1, 1}, {mask({1, 2}), 1, 2}};
  fm.run(t.job);
  EXPECT_TRUE(
      t.hasMessage("Singular residual covariance matrix for the traits present in a unit.", 3));
  for (double v : t.job.fit.params.GAMMAS) EXPECT_TRUE(std::isfinite(v));

  // A zero variance alone, and a pattern with no trait.
  TestJob u;
  const std::vector<double> R = {0.0, 1.0, 0.0};
  // A piece for two traits needs 1 + 3 values: the log-determinant and a packed 2 x 2 inverse.
  std::vector<double> piece(4, 0.0), work(20), traces(3, 0.0);
  std::vector<std::int32_t> traits(2);
  std::int32_t nedf = 10;
  EXPECT_FALSE(FORMRPIECE(u.job, piece.data(), R.data(), 2, {mask({1}), 1, 1}, work.data(),
                          traits.data(), traces.data(), nedf));
  EXPECT_TRUE(std::isfinite(piece[1]));
  EXPECT_FALSE(FORMRPIECE(u.job, piece.data(), R.data(), 2, {0, 1, 1}, work.data(), traits.data(),
                          traces.data(), nedf));
  EXPECT_TRUE(u.hasMessage("ECODE E61 error: Null R matrix", 3));
}

TEST(ResidualPieces, TwoTraitsWithTheSecondOnly) {
  TestJob t;
  const std::vector<double> R = {2.0, 0.5, 4.0};
  std::vector<double> piece(4, 0.0), work(20), traces(3, 0.0);
  std::vector<std::int32_t> traits(2);
  std::int32_t nedf = 10;
  EXPECT_TRUE(FORMRPIECE(t.job, piece.data(), R.data(), 2, {mask({2}), 1, 3}, work.data(),
                         traits.data(), traces.data(), nedf));
  // The restricted matrix is the single value 4.0. Its inverse is stored first in the piece, not
  // at the packed place of (2, 2), whereas the trace term keeps the place of (2, 2) in R, index 2.
  EXPECT_DOUBLE_EQ(piece[0], std::log(4.0));
  EXPECT_DOUBLE_EQ(piece[1], 0.25);
  EXPECT_EQ(piece[2], 0.0);
  EXPECT_EQ(nedf, 7);
  EXPECT_DOUBLE_EQ(traces[2], 3 * 0.25);
}

TEST(FormUnstructured, DirectProducts) {
  // The unstructured record comes first here and between two others below, so it is tested as the
  // slowest varying component and as a middle one. Both products have order 12.
  StrucModel two;
  addRecord(two, 3, 9, kUs3);
  addRecord(two, 4, 1, {0.5, 1.2, 0.7, 2.0, 0.9}, 4);
  checkProduct(two);
  StrucModel three;
  addRecord(three, 2, 5, {0.3, 1.5}, 1);
  addRecord(three, 3, 9, kUs3);
  addRecord(three, 2, 8, {0.6, 1.4});
  checkProduct(three);
}
