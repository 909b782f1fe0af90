// The dense inverters (SMIDENSE, SMIDENSE17) and the absorption (SYMABA) against plain LAPACK
// on the full matrix, across the orders where their paths change.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kernels/dense_engine.h"
#include "kernels/kernels.h"
#include "support.h"

using namespace korvane;
using namespace korvane::kernels;
using ktest::Packed;

namespace {

// Orders on both sides of every path threshold: serial/parallel rows (density 100), panels
// (density 400), blocked inversion (row 500), plus a few small ones.
const int kOrders[] = {1, 2, 5, 99, 100, 101, 102, 401, 402, 403, 499, 500, 501, 545};

struct Inverted {
  Packed a;
  std::vector<double> tol;
  double logdet = 0;
  int zero = 0, nsing = 0, nneg = 0;
};

enum class Kernel { kSmidense, kSmidense17, kSymaba };

Inverted invert(Kernel kernel, const Packed& input, int n, int threads = 8, int digits = 0,
                int mode = 0) {
  Job job;
  job.NTHREADS = threads;
  omp_set_num_threads(threads);
  Inverted r;
  r.a = input;
  r.tol.assign(n, 0.0);
  std::vector<double> work(std::size_t(std::max(160, threads)) * n), x(n);
  switch (kernel) {
    case Kernel::kSmidense:
      SMIDENSE(job, r.a.data(), n, r.logdet, r.tol.data(), work.data(), r.zero, r.nsing, r.nneg,
               mode, digits);
      break;
    case Kernel::kSmidense17:
      SMIDENSE17(job, r.a.data(), n, r.logdet, r.tol.data(), work.data(), r.zero, r.nsing, r.nneg,
                 mode, digits);
      break;
    case Kernel::kSymaba:
      SYMABA(job, r.a.data(), 1, n, r.nsing, r.logdet, r.tol.data(), x.data(), work.data(), -3);
      break;
  }
  omp_set_num_threads(omp_get_num_procs());
  return r;
}

const char* name(Kernel k) {
  return k == Kernel::kSmidense ? "SMIDENSE" : k == Kernel::kSmidense17 ? "SMIDENSE17" : "SYMABA";
}

// Strongly diagonally dominant with alternating diagonal signs: indefinite, well conditioned,
// n/2 negative pivots.
Packed indefinite(int n, unsigned seed) {
  Packed a = ktest::randomSymmetric(n, 0.0, seed);
  for (int i = 1; i <= n; ++i) a[PACKPOS(i, i) - 1] = (i % 2 ? -1.0 : 1.0) * (n / 2.0 + 5.0);
  return a;
}

// The matrix `base` (order m) with rows and columns repeated: position p of the result is
// equation map[p] of the base.
Packed expand(const Packed& base, const std::vector<int>& map) {
  const int n = static_cast<int>(map.size());
  Packed a(ktest::packedLength(n));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) a[PACKPOS(i, j) - 1] = PACKEL(base.data(), map[i - 1], map[j - 1]);
  return a;
}

}  // namespace

TEST(DenseInverters, PositiveDefiniteAcrossPathThresholds) {
  for (int n : kOrders) {
    const Packed input = n < 100 ? ktest::randomPositiveDefinite(n, 1000 + n)
                                 : ktest::randomWellConditioned(n, 1000 + n);
    const auto ref = ktest::referenceInverse(input, n);
    for (Kernel kernel : {Kernel::kSmidense, Kernel::kSmidense17, Kernel::kSymaba}) {
      const auto r = invert(kernel, input, n);
      EXPECT_LT(ktest::relativeError(r.a, ref.inverse), 1e-10) << name(kernel) << " n=" << n;
      EXPECT_NEAR(r.logdet, ref.logdet, 1e-10 * std::max(1.0, std::abs(ref.logdet)))
          << name(kernel) << " n=" << n;
      EXPECT_EQ(r.nsing, 0);
      if (kernel != Kernel::kSymaba) {
        EXPECT_EQ(r.nneg, 0);
        EXPECT_EQ(r.zero, 0);
        for (int i = 1; i <= n; ++i) ASSERT_EQ(r.tol[i - 1], r.a[PACKPOS(i, i) - 1]);
      }
    }
  }
}

TEST(DenseInverters, IndefiniteAcrossPathThresholds) {
  for (int n : {3, 101, 403, 501}) {
    const Packed input = indefinite(n, 77 + n);
    const auto ref = ktest::referenceInverse(input, n, true);
    for (Kernel kernel : {Kernel::kSmidense, Kernel::kSmidense17, Kernel::kSymaba}) {
      const auto r = invert(kernel, input, n);
      EXPECT_LT(ktest::relativeError(r.a, ref.inverse), 1e-10) << name(kernel) << " n=" << n;
      EXPECT_NEAR(r.logdet, ref.logdet, 1e-10 * std::abs(ref.logdet)) << name(kernel);
      if (kernel != Kernel::kSymaba) {
        EXPECT_EQ(r.nneg, ref.negatives) << name(kernel) << " n=" << n;
      }
    }
  }
}

TEST(DenseInverters, OneAndEightThreadsAgreeToRounding) {
  for (int n : {120, 402, 530}) {
    const Packed input = ktest::randomWellConditioned(n, 5 + n);
    for (Kernel kernel : {Kernel::kSmidense, Kernel::kSmidense17, Kernel::kSymaba}) {
      const auto one = invert(kernel, input, n, 1);
      const auto eight = invert(kernel, input, n, 8);
      EXPECT_LT(ktest::relativeError(one.a, eight.a), 1e-13) << name(kernel) << " n=" << n;
      EXPECT_NEAR(one.logdet, eight.logdet, 1e-12 * std::abs(one.logdet));
    }
  }
}

TEST(DenseInverters, WorkedCases) {
  for (Kernel kernel : {Kernel::kSmidense, Kernel::kSmidense17, Kernel::kSymaba}) {
    const auto r = invert(kernel, {4, 2, 3}, 2);
    EXPECT_NEAR(r.a[0], 0.375, 1e-15);
    EXPECT_NEAR(r.a[1], -0.25, 1e-15);
    EXPECT_NEAR(r.a[2], 0.5, 1e-15);
    EXPECT_NEAR(r.logdet, std::log(8.0), 1e-15);
    const auto one = invert(kernel, {-4}, 1);
    EXPECT_DOUBLE_EQ(one.a[0], -0.25);
  }
  // Factorise only: the eliminated form (reduced rows, pivots) and tol = 1/pivot.
  const auto f = invert(Kernel::kSmidense, {4, 2, 3}, 2, 8, 0, 1);
  EXPECT_NEAR(f.a[0], 4 - 4 / 3.0, 1e-15);
  EXPECT_NEAR(f.tol[1], 1 / 3.0, 1e-16);
  EXPECT_NEAR(f.tol[0], 1 / (4 - 4 / 3.0), 1e-15);
}

TEST(DenseInverters, DigitToleranceDecidesARelativePivotOf1e6) {
  EXPECT_EQ(DIGITTOLERANCE(0), 1e-10);
  EXPECT_EQ(DIGITTOLERANCE(3), 1e-4);
  EXPECT_EQ(DIGITTOLERANCE(5), 1.0 / double(1e5f));
  EXPECT_EQ(DIGITTOLERANCE(39), 0.0);
  const Packed a = {1, 1, 1 + 1e-6};  // row 1's pivot is about 1e-6
  const auto loose = invert(Kernel::kSmidense, a, 2, 8, 5);
  EXPECT_EQ(loose.nsing, 1);
  EXPECT_EQ(loose.a[0], 0.0);
  EXPECT_EQ(loose.a[1], 0.0);
  EXPECT_NEAR(loose.a[2], 1 / (1 + 1e-6), 1e-15);
  const auto tight = invert(Kernel::kSmidense, a, 2, 8, 0);
  EXPECT_EQ(tight.nsing, 0);
  EXPECT_LT(ktest::relativeError(tight.a, ktest::referenceInverse(a, 2).inverse), 1e-8);
}

TEST(DenseInverters, NegativeDefiniteMatrixCountsEveryPivot) {
  const int n = 130;
  Packed a = ktest::randomPositiveDefinite(n, 3);
  const auto ref = ktest::referenceInverse(a, n);
  for (double& v : a) v = -v;
  const auto r = invert(Kernel::kSmidense, a, n);
  EXPECT_EQ(r.nneg, n);
  EXPECT_NEAR(r.logdet, ref.logdet, 1e-10 * std::abs(ref.logdet));
  Packed negated = ref.inverse;
  for (double& v : negated) v = -v;
  EXPECT_LT(ktest::relativeError(r.a, negated), 1e-10);
}

// Above the tiled order SMIDENSE tries LAPACK's Cholesky first and keeps it only when every
// pivot passes the engine's test; otherwise the engine runs. Either way the results are the
// pivot-tested engine's (SMIDENSE17): a positive definite matrix, a positive pivot below the
// digit tolerance (LAPACK accepts it, the engine does not), a negative pivot.
TEST(DenseInverters, CholeskyFirstMatchesThePivotTestedEngine) {
  const int m = 600;
  const Packed base = ktest::randomWellConditioned(m, 31);
  std::vector<int> map;
  for (int i = 1; i <= m; ++i) map.push_back(i);
  map.push_back(250);  // eliminated first: equation 250 is left with a pivot of about delta
  Packed nearCopy = expand(base, map);
  const double a250 = PACKEL(base.data(), 250, 250);
  nearCopy[PACKPOS(m + 1, m + 1) - 1] += 1e-6 * a250;
  Packed negative = base;
  negative[PACKPOS(m, m) - 1] = -negative[PACKPOS(m, m) - 1];
  struct Case {
    const char* what;
    const Packed& input;
    int n, digits, nsing, nneg;
    double agree;  // rounding of two orders of elimination, by the matrix's condition
  };
  const Case cases[] = {
      {"positive definite", base, m, 0, 0, 0, 1e-12},
      {"pivot below the tolerance", nearCopy, m + 1, 5, 1, 0, 1e-12},
      {"pivot accepted at the default tolerance", nearCopy, m + 1, 0, 0, 0, 1e-8},
      {"negative pivot", negative, m, 0, 0, 1, 1e-12},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      const auto r = invert(Kernel::kSmidense, c.input, c.n, threads, c.digits);
      const auto engine = invert(Kernel::kSmidense17, c.input, c.n, threads, c.digits);
      EXPECT_EQ(r.nsing, c.nsing) << c.what;
      EXPECT_EQ(r.nneg, c.nneg) << c.what;
      EXPECT_EQ(engine.nsing, c.nsing) << c.what;
      EXPECT_EQ(engine.nneg, c.nneg) << c.what;
      EXPECT_EQ(r.zero, 0);
      EXPECT_LT(ktest::relativeError(r.a, engine.a), c.agree) << c.what << " threads " << threads;
      EXPECT_LT(ktest::relativeError(r.tol, engine.tol), c.agree) << c.what;
      EXPECT_NEAR(r.logdet, engine.logdet, 1e-12 * std::abs(engine.logdet)) << c.what;
    }
  }
}

// A zero on the inverse's diagonal must not be taken for a singular row by later rows.
TEST(DenseInverters, ZeroInverseDiagonalIsNotASingularRow) {
  const Packed a = {1, 0, 2, 1, 1, 1};  // inverse(2, 2) = 0, all pivots non-zero
  const auto ref = ktest::referenceInverse(a, 3);
  ASSERT_NEAR(ref.inverse[2], 0.0, 1e-15);
  for (Kernel kernel : {Kernel::kSmidense, Kernel::kSmidense17, Kernel::kSymaba}) {
    const auto r = invert(kernel, a, 3);
    EXPECT_EQ(r.nsing, 0);
    EXPECT_LT(ktest::relativeError(r.a, ref.inverse), 1e-14) << name(kernel);
  }
}

// Repeated rows and a zero row: each earlier copy of a repeated row is singular (the later one
// is eliminated first) and the result is the inverse of the other rows, with zero rows and
// columns at the singular ones. Copies fall inside panels and inversion blocks.
TEST(DenseInverters, SingularMatricesGiveCountsAndZeroRows) {
  const int m = 512;
  const Packed base = ktest::randomPositiveDefinite(m, 44);
  std::vector<int> map;
  for (int i = 1; i <= m; ++i) map.push_back(i);
  // (position of the copy, base equation copied), by position so that each insertion lies
  // within the rows made so far: the originals at 7, 120, 505 and 300 go singular; position 9
  // then becomes a zero row.
  const std::vector<std::pair<int, int>> copies = {{50, 7}, {400, 120}, {510, 505}, {515, 300}};
  for (auto [pos, eq] : copies) map.insert(map.begin() + (pos - 1), eq);
  map.insert(map.begin() + 8, 0);
  const int n = static_cast<int>(map.size());
  Packed withZero(m + 1 == 0 ? 0 : ktest::packedLength(m + 1), 0.0);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= i; ++j) withZero[PACKPOS(i + 1, j + 1) - 1] = PACKEL(base.data(), i, j);
  for (int& e : map) e += 1;  // base equation e is row e + 1 of withZero, row 1 is zero
  const Packed input = expand(withZero, map);

  // Expected: inverse of the rows that are neither zero nor an earlier copy.
  std::vector<int> kept;
  for (int p = 1; p <= n; ++p) {
    bool laterCopy = false;
    for (int q = p + 1; q <= n; ++q) laterCopy = laterCopy || map[q - 1] == map[p - 1];
    if (!laterCopy && map[p - 1] != 1) kept.push_back(p);
  }
  ASSERT_EQ(int(kept.size()), n - 5);
  Packed sub(ktest::packedLength(int(kept.size())));
  for (std::size_t i = 1; i <= kept.size(); ++i)
    for (std::size_t j = 1; j <= i; ++j)
      sub[PACKPOS(i, j) - 1] = PACKEL(input.data(), kept[i - 1], kept[j - 1]);
  const auto ref = ktest::referenceInverse(sub, int(kept.size()));
  Packed expected(input.size(), 0.0);
  for (std::size_t i = 1; i <= kept.size(); ++i)
    for (std::size_t j = 1; j <= i; ++j)
      expected[PACKPOS(kept[i - 1], kept[j - 1]) - 1] = ref.inverse[PACKPOS(i, j) - 1];

  for (Kernel kernel : {Kernel::kSmidense, Kernel::kSmidense17, Kernel::kSymaba}) {
    for (int threads : {1, 8}) {
      const auto r = invert(kernel, input, n, threads);
      EXPECT_EQ(r.nsing, 5) << name(kernel);
      if (kernel != Kernel::kSymaba) {
        EXPECT_EQ(r.zero, 1);
      }
      EXPECT_FALSE(ktest::hasNaN(r.a));
      EXPECT_LT(ktest::relativeError(r.a, expected), 1e-10) << name(kernel) << " threads " << threads;
      EXPECT_NEAR(r.logdet, ref.logdet, 1e-10 * std::abs(ref.logdet));
    }
  }
}

TEST(DenseInverters, NearlySingularMatrixNeverGivesNaN) {
  const int n = 450;
  Packed a(ktest::packedLength(n), 1.0);  // rank one: all pivots but one vanish
  for (int i = 1; i <= n; ++i) a[PACKPOS(i, i) - 1] += 1e-13 * i;
  for (Kernel kernel : {Kernel::kSmidense, Kernel::kSmidense17, Kernel::kSymaba}) {
    const auto r = invert(kernel, a, n);
    EXPECT_FALSE(ktest::hasNaN(r.a)) << name(kernel);
    EXPECT_FALSE(std::isnan(r.logdet));
    EXPECT_EQ(r.nsing, n - 1) << name(kernel);
  }
}

// A singular row at every offset within a panel (and so within each group of panel rows):
// the panel ends early there and the rows below it must receive every update exactly once.
TEST(DenseInverters, SingularRowAtEachPanelOffset) {
  const int m = 430;
  const Packed base = ktest::randomPositiveDefinite(m, 90);
  for (int original = 300; original < 300 + 80; original += 9) {
    std::vector<int> map;
    for (int i = 1; i <= m; ++i) map.push_back(i);
    map.push_back(original);  // the copy in the last row is eliminated first
    const int n = m + 1;
    const Packed input = expand(base, map);
    Packed expected(input.size(), 0.0);
    const auto ref = ktest::referenceInverse(base, m);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j)
        if (i != original && j != original)
          expected[PACKPOS(i, j) - 1] = PACKEL(ref.inverse.data(), map[i - 1], map[j - 1]);
    const auto r = invert(Kernel::kSmidense, input, n);
    EXPECT_EQ(r.nsing, 1);
    EXPECT_LT(ktest::relativeError(r.a, expected), 1e-10) << "singular row " << original;
  }
}

// Only large loops fork; made to fork from a small size, each parallel loop (disjoint rows or
// private columns) must give exactly what it gives on the calling thread. (Three threads keep
// the many small parallel regions cheap on a busy machine.)
TEST(DenseEngine, ForkedLoopsGiveTheSameResultsAsSerialOnes) {
  const int n = 540;
  const Packed input = ktest::randomWellConditioned(n, 3);
  for (auto style : {detail::BlockStyle::kBlas, detail::BlockStyle::kLoops}) {
    Packed results[2];
    for (int forked = 0; forked < 2; ++forked) {
      Job job;
      omp_set_num_threads(3);
      Packed a = input;
      std::vector<double> tol(n), work(160 * n);
      for (int i = 1; i <= n; ++i) tol[i - 1] = std::abs(a[PACKPOS(i, i) - 1]) * 1e-10 + 1e-10;
      double logdet = 0;
      int nsing = 0, nneg = 0;
      detail::DenseElimination engine(job, a.data(), n, 1, tol.data(), work.data(), logdet, nsing, nneg);
      engine.style = style;
      engine.parts = 8;
      if (forked) engine.parallelMinElements = 1 << 16;
      engine.factorise(detail::densityCount(a.data(), n));
      engine.invert();
      results[forked] = a;
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_LT(ktest::relativeError(results[1], ktest::referenceInverse(input, n).inverse), 1e-10);
  }
  omp_set_num_threads(omp_get_num_procs());
}

namespace {

struct TiledCase {
  int n, first;
  std::vector<int> copied;  // equations repeated in the last rows: each original goes singular
};

// The engine on tiles of 16 columns for every order (diagonal blocks eliminated in sub-panels
// of subPanel columns, 0: the default), the tolerances as SMIDENSE (strict rule) or SYMABA
// (absorption rule) set them.
Inverted runTiled(const Packed& input, int n, int first, detail::PivotRule rule, int threads,
                  int subPanel) {
  Job job;
  omp_set_num_threads(threads);
  openblas_set_num_threads(threads);
  Inverted r;
  r.a = input;
  r.tol.resize(n);
  for (int i = 1; i <= n; ++i) {
    const double d = std::abs(input[PACKPOS(i, i) - 1]);
    r.tol[i - 1] = rule == detail::PivotRule::kStrict ? d * 1e-10 + 1e-10 : 1e-8 * d;
  }
  std::vector<double> work(160 * n);
  detail::DenseElimination engine(job, r.a.data(), n, first, r.tol.data(), work.data(), r.logdet,
                                  r.nsing, r.nneg);
  engine.rule = rule;
  engine.tileWidth = 16;
  engine.subPanelWidth = subPanel;
  engine.tiledFromDensity = 0;
  engine.tiledFromOrder = 1;
  engine.parallelMinElements = 0;  // every step shared out over the threads
  engine.factorise(detail::densityCount(r.a.data(), n));
  engine.invert();
  omp_set_num_threads(omp_get_num_procs());
  openblas_set_num_threads(omp_get_num_procs());
  return r;
}

std::vector<int> range(int from, int to) {
  std::vector<int> r;
  for (int i = from; i <= to; ++i) r.push_back(i);
  return r;
}

// The engine's result for case c against LAPACK (see below), and 1 and 8 threads identical.
void expectTiledAgainstLapack(const TiledCase& c, detail::PivotRule rule, int subPanel) {
  const int m = c.n - static_cast<int>(c.copied.size());
  std::vector<int> map = range(1, m);
  map.insert(map.end(), c.copied.begin(), c.copied.end());
  const Packed input = expand(ktest::randomPositiveDefinite(m, 7 * c.n + c.first), map);
  // Expected block first..n: the inverse over the equations kept (not singular).
  const std::vector<int> block = range(c.first, c.n), leading = range(1, c.first - 1);
  std::vector<int> kept;
  for (int p : block)
    if (std::find(c.copied.begin(), c.copied.end(), p) == c.copied.end()) kept.push_back(p);
  const int k = static_cast<int>(kept.size());
  const auto ref = ktest::referenceInverse(expand(input, kept), k);
  Packed expected(ktest::packedLength(int(block.size())), 0.0);
  for (int i = 1; i <= k; ++i)
    for (int j = 1; j <= i; ++j)
      expected[PACKPOS(kept[i - 1] - c.first + 1, kept[j - 1] - c.first + 1) - 1] =
          ref.inverse[PACKPOS(i, j) - 1];

  const auto one = runTiled(input, c.n, c.first, rule, 1, subPanel);
  const auto eight = runTiled(input, c.n, c.first, rule, 8, subPanel);
  const std::string what = "n=" + std::to_string(c.n) + " first=" + std::to_string(c.first) +
                           " singular " + std::to_string(c.copied.size()) +
                           " sub-panel " + std::to_string(subPanel);
  EXPECT_EQ(one.a, eight.a) << what;
  EXPECT_EQ(one.logdet, eight.logdet) << what;
  EXPECT_EQ(one.nsing, static_cast<int>(c.copied.size())) << what;
  EXPECT_NEAR(one.logdet, ref.logdet, 1e-10 * std::max(1.0, std::abs(ref.logdet))) << what;
  EXPECT_LT(ktest::relativeError(expand(one.a, block), expected), 1e-10) << what;
  for (int e : c.copied)
    for (int j : block) ASSERT_EQ(PACKEL(one.a.data(), e, j), 0.0) << what;
  if (c.first > 1) {
    // Schur complement A11 - A12 A22^-1 A21 through the reference inverse of the block.
    Packed schur = expand(input, leading);
    for (int i = 1; i < c.first; ++i)
      for (int j = 1; j <= i; ++j)
        for (int p = 1; p <= k; ++p)
          for (int q = 1; q <= k; ++q)
            schur[PACKPOS(i, j) - 1] -= PACKEL(input.data(), kept[p - 1], i) *
                                        PACKEL(ref.inverse.data(), p, q) *
                                        PACKEL(input.data(), kept[q - 1], j);
    EXPECT_LT(ktest::relativeError(expand(one.a, leading), schur), 1e-10) << what;
  }
}

}  // namespace

// Orders around the tile width (1, 15, 16, 17, 3*16 + 7) and singular pivots inside a tile and
// at both of its edges: the block first..n of the result is the inverse of the block without
// the singular equations (zero rows and columns there), the log-determinant that block's;
// with first > 1 the leading rows hold the Schur complement. 1 and 8 threads agree exactly.
TEST(DenseEngine, TilesAcrossTheirEdgesWithSingularPivotsAgainstLapack) {
  const std::vector<TiledCase> cases = {
      {1, 1, {}}, {15, 1, {}}, {16, 1, {}}, {17, 1, {}}, {55, 1, {}},
      {55, 1, {40}},          // inside the tile of columns 33..48
      {55, 1, {33, 48, 16}},  // first and last columns of tiles
      {55, 1, {1, 17, 49}},   // first columns; 49 in the tile of the copies
      {55, 20, {}}, {55, 20, {20, 36, 30}},
  };
  for (auto rule : {detail::PivotRule::kStrict, detail::PivotRule::kAbsorb})
    for (const TiledCase& c : cases) expectTiledAgainstLapack(c, rule, 0);
}

// Diagonal blocks eliminated in halves down to sub-panels of 4 columns (a 16-column tile: two
// halves of two sub-panels each; the last tile's 7 columns: 4 and 3), singular pivots at the
// first and last columns of sub-panels and halves, in one tile and across two.
TEST(DenseEngine, DiagonalBlocksInSubPanelsWithSingularPivotsAgainstLapack) {
  const std::vector<TiledCase> cases = {
      {55, 1, {}},
      {55, 1, {36, 37}},          // last and first columns of sub-panels in one half
      {55, 1, {40, 41, 44, 45}},  // the halves' edges: each half's first and last columns
      {55, 1, {49, 51, 5, 25}},   // the short last tile's left part; other tiles' sub-panels
      {55, 20, {21, 24, 49}},
  };
  for (auto rule : {detail::PivotRule::kStrict, detail::PivotRule::kAbsorb})
    for (const TiledCase& c : cases) expectTiledAgainstLapack(c, rule, 4);
}
