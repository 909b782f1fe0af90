// SYMABA's absorption, solution and modes against full-matrix LAPACK computations.
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/kernels.h"
#include "support.h"

using namespace korvane;
using namespace korvane::kernels;
using ktest::Packed;

namespace {

// Holds what one SYMABA call leaves behind. SYMABA overwrites the matrix, tolerances, count and
// log determinant in place, so the copies live here and the test's own matrix stays available for
// the reference computations.
struct Absorbed {
  Packed a;
  std::vector<double> tol, x;
  int nsing = 0;
  double logdet = 0;
};

// Runs SYMABA on equations first..n of a copy of the matrix. Every x starts at -9, so an element
// the call leaves alone can be told from a computed zero. The default tolerances are zeros, which
// suits the negative modes because they set their own; mode 0 takes them as given, and a zero
// there marks the equation singular.
Absorbed symaba(Job& job, Packed a, int first, int n, int mode, int nsing = 0, double logdet = 0,
                std::vector<double> tol = {}) {
  Absorbed r{std::move(a), tol.empty() ? std::vector<double>(n, 0.0) : tol, std::vector<double>(n, -9.0),
             nsing, logdet};
  std::vector<double> work(n);
  SYMABA(job, r.a.data(), first, n, r.nsing, r.logdet, r.tol.data(), r.x.data(), work.data(), mode);
  return r;
}

// Block rows/columns lo..hi (1-based) of a packed matrix as a packed matrix.
Packed block(const Packed& a, int lo, int hi) {
  Packed b(ktest::packedLength(hi - lo + 1));
  for (int i = lo; i <= hi; ++i)
    for (int j = lo; j <= i; ++j) b[PACKPOS(i - lo + 1, j - lo + 1) - 1] = PACKEL(a.data(), i, j);
  return b;
}

// Schur complement A11 - A12 A22^-1 A21 of the leading first-1 equations.
Packed schur(const Packed& a, int first, int n) {
  int m = first - 1, r = n - m;
  const ktest::Full inv22 = ktest::toFull(ktest::referenceInverse(block(a, first, n), r).inverse, r);
  // Both are r by m and stored by columns: element (i, j) sits at (i - 1) + (j - 1) * r.
  ktest::Full a21(std::size_t(r) * m), t(std::size_t(r) * m);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= r; ++i) a21[(i - 1) + std::size_t(j - 1) * r] = PACKEL(a.data(), m + i, j);
  ktest::Full s = ktest::toFull(block(a, 1, m), m);
  const double one = 1.0, minus = -1.0, zero = 0.0;
  // First t = A22^-1 A21, then s = A11 - A21' t, which overwrites the copy of A11.
  dgemm_("N", "N", &r, &m, &r, &one, inv22.data(), &r, a21.data(), &r, &zero, t.data(), &r);
  dgemm_("T", "N", &m, &m, &r, &minus, a21.data(), &r, t.data(), &r, &one, s.data(), &m);
  return ktest::toPacked(s, m);
}

}  // namespace

TEST(Symaba, SolvesAndInvertsTheParameterSystem) {
  for (int n : {4, 120, 560}) {
    Job job;
    job.NTHREADS = 8;
    const int m = n - 1;
    Packed a = ktest::randomPositiveDefinite(n, 31 + n);
    // Equation 1 plays the right-hand side, so the coefficient matrix is equations 2..n, of order
    // m = n - 1.
    const Packed mBlock = block(a, 2, n);
    const auto ref = ktest::referenceInverse(mBlock, m);
    const auto r = symaba(job, a, 2, n, -3);
    EXPECT_EQ(r.nsing, 0);
    EXPECT_LT(ktest::relativeError(block(r.a, 2, n), ref.inverse), 1e-10) << n;
    EXPECT_NEAR(r.logdet, ref.logdet, 1e-10 * std::abs(ref.logdet));
    double xmax = 0, err = 0;
    for (int i = 2; i <= n; ++i) {
      double expected = 0;
      // The reference inverse is numbered from 1 and the system from 2, hence the shift by one.
      // Column 1 of the original matrix holds the right-hand side.
      for (int l = 2; l <= n; ++l) expected += PACKEL(ref.inverse.data(), i - 1, l - 1) * PACKEL(a.data(), l, 1);
      err = std::max(err, std::abs(r.x[i - 1] - expected));
      xmax = std::max(xmax, std::abs(expected));
    }
    // The largest error is scaled by the largest solution, so that elements close to zero don't
    // demand an unreachable relative accuracy.
    EXPECT_LT(err / xmax, 1e-10) << n;
    EXPECT_EQ(r.x[0], -9.0);  // x(1) is not touched
    // With first = 2 the Schur complement is a single number, the (1,1) element less what the
    // solved equations account for.
    EXPECT_NEAR(r.a[0], schur(a, 2, n)[0], 1e-10 * std::abs(r.a[0]));
  }
}

TEST(Symaba, SingularParameterIsLeftOut) {
  Job job;
  const int m = 6, n = m + 2;  // equation 1 the right-hand side, equation 4 repeats equation 8
  const Packed base = ktest::randomPositiveDefinite(m + 1, 8);
  // Equation i copies row map[i - 1] of the base matrix. Entries 4 and 8 are both 7, so those two
  // equations are identical and the matrix has rank 7.
  const std::vector<int> map = {1, 2, 3, 7, 4, 5, 6, 7};
  Packed a(ktest::packedLength(n));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a[PACKPOS(i, j) - 1] = PACKEL(base.data(), map[i - 1], map[j - 1]);
  const auto r = symaba(job, a, 2, n, -3);
  ASSERT_EQ(r.nsing, 1);
  // Equation 4 is the one dropped, not its twin 8: the absorption has already used equation 8 by
  // the time it reaches 4, whose pivot has then vanished. Its solution and its whole row of the
  // inverse must be zero.
  EXPECT_EQ(r.x[3], 0.0);
  for (int k = 1; k <= n; ++k) EXPECT_EQ(PACKEL(r.a.data(), 4, k), 0.0) << k;

  // The others as if equation 4 were absent.
  std::vector<int> keep = {1, 2, 3, 5, 6, 7, 8};
  Packed reduced(ktest::packedLength(7));
  for (int i = 1; i <= 7; ++i)
    for (int j = 1; j <= i; ++j) reduced[PACKPOS(i, j) - 1] = PACKEL(a.data(), keep[i - 1], keep[j - 1]);
  const auto alone = symaba(job, reduced, 2, 7, -3);
  for (int i = 2; i <= 7; ++i) {
    // keep maps the reduced numbering back to the full one: reduced equation 4 is original
    // equation 5, so x[4] is compared with alone.x[3].
    EXPECT_NEAR(r.x[keep[i - 1] - 1], alone.x[i - 1], 1e-12);
    for (int j = 2; j <= i; ++j)
      EXPECT_NEAR(PACKEL(r.a.data(), keep[i - 1], keep[j - 1]), PACKEL(alone.a.data(), i, j), 1e-12);
  }
  EXPECT_NEAR(r.logdet, alone.logdet, 1e-12);
}

TEST(Symaba, AbsorbedBlockIsTheSchurComplement) {
  // The first pair absorbs 20 equations and leaves 10; the second absorbs 530 and leaves 110.
  for (auto [n, first] : {std::pair{30, 11}, std::pair{640, 111}}) {
    Job job;
    job.NTHREADS = 8;
    const Packed a = ktest::randomPositiveDefinite(n, 2 * n);
    const auto r = symaba(job, a, first, n, -3);
    EXPECT_LT(ktest::relativeError(block(r.a, 1, first - 1), schur(a, first, n)), 1e-10) << n;
    const auto ref22 = ktest::referenceInverse(block(a, first, n), n - first + 1);
    EXPECT_LT(ktest::relativeError(block(r.a, first, n), ref22.inverse), 1e-10) << n;
    EXPECT_NEAR(r.logdet, ref22.logdet, 1e-10 * std::abs(ref22.logdet));
  }
}

TEST(Symaba, ModesResetAccumulateAndInvertLater) {
  Job job;
  const int n = 9;
  const Packed a = ktest::randomPositiveDefinite(n, 4);
  // Starting from a count of 5 and a log determinant of 7 shows that mode -3 discards both
  // incoming values.
  const auto once = symaba(job, a, 1, n, -3, 5, 7.0);
  EXPECT_EQ(once.nsing, 0);  // reset
  // Mode -1 adds to what it is given: the count stays at 2 as no equation is singular, and the log
  // determinant grows from 1.5.
  const auto accumulate = symaba(job, a, 1, n, -1, 2, 1.5);
  EXPECT_EQ(accumulate.nsing, 2);
  EXPECT_NEAR(accumulate.logdet, 1.5 + once.logdet, 1e-13);
  const auto reset = symaba(job, a, 1, n, -2, 2, 1.5);
  EXPECT_EQ(reset.nsing, 0);
  EXPECT_NEAR(reset.logdet, once.logdet, 1e-13);

  // Mode 2 inverts what a mode -1 call absorbed, as one mode -3 call does.
  Absorbed later = symaba(job, a, 1, n, -1);
  // The tolerances left by the absorption must be passed on along with the matrix, since mode 2
  // starts from both.
  const auto inverted = symaba(job, later.a, 1, n, 2, 0, 0, later.tol);
  EXPECT_LT(ktest::relativeError(inverted.a, once.a), 1e-15);

  // The caller's tolerances (mode 0) are used as given: 0 marks an equation singular.
  std::vector<double> tol(n, 1e-12);
  tol[4] = 0.0;
  const auto marked = symaba(job, a, 1, n, 0, 0, 0, tol);
  EXPECT_EQ(marked.nsing, 1);
  EXPECT_EQ(marked.tol[4], 0.0);

  // Nothing to absorb: only the tolerances (and, below -1, the counts) change.
  const auto none = symaba(job, a, n + 1, n, -2, 3, 2.0);
  EXPECT_EQ(none.a, a);
  EXPECT_EQ(none.nsing, 0);
  EXPECT_EQ(none.logdet, 0.0);
  // The tolerance is 1e-8 times the equation's diagonal on entry, here that of equation 3.
  EXPECT_DOUBLE_EQ(none.tol[2], 1e-8 * a[PACKPOS(3, 3) - 1]);
}

TEST(Symaba, SingularPivotsAreTracedOnlyWhenFoundDuringTheAbsorption) {
  Job job;
  job.LISTUNIT = kKsl;
  ktest::Capture listing(job, kKsl, "symaba_trace");
  // Equation 3 has a zero diagonal on entry (marked, silent); equation 1's pivot vanishes
  // during the absorption (traced).
  const Packed a = {1, 0, 2, 1, 0, 0, 1, 0, 0, 1};  // order 4: (4,1) = 1, (4,4) = 1
  // Equation 4 is absorbed first, with pivot 1, and takes 1 * 1 / 1 from the (1,1) element,
  // leaving 1 - 1 = 0. Equation 2 has pivot 2, so the log determinant is log 1 + log 2.
  const auto r = symaba(job, a, 1, 4, -3);
  EXPECT_EQ(r.nsing, 2);
  // A division by either zero pivot would show up here.
  EXPECT_FALSE(ktest::hasNaN(r.a));
  EXPECT_NEAR(r.logdet, std::log(2.0), 1e-15);
  const auto lines = listing.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "SMISOLVE singularity    2    1");
  // Equation 4 and 2 accepted: the inverse is diag(0, 1/2, 0, 1).
  EXPECT_EQ(r.a, (Packed{0, 0, 0.5, 0, 0, 0, 0, 0, 0, 1}));
}
