// Factorisation, solutions, log-determinant and selected inverse against dense LAPACK results,
// for every ordering method and for one and eight threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>

#include "solver/harness.h"
#include "solver/supernodes.h"
#include "support/tempdir.h"

namespace korvane::solver::testing {
namespace {

bool close(double a, double b, double scale) {
  return std::abs(a - b) <= 1e-9 * std::max(std::abs(b), scale);
}

// Checks solutions, log|C|, y'Py and every element of the selected inverse that the Ci store,
// the dense block and the diagonal hold.
void checkAgainst(System& s, Dense& M, const Reference& ref, int singular) {
  const int n = M.n;
  const int nd = s.eq.NDENSE;
  double scale = 0.0;
  for (double x : ref.inv) scale = std::max(scale, std::abs(x));
  double sscale = 0.0;
  for (double x : ref.soln) sscale = std::max(sscale, std::abs(x));
  EXPECT_EQ(s.nedf, singular);
  EXPECT_TRUE(close(s.v.LOGDETC, ref.logdet, 1.0)) << s.v.LOGDETC << " vs " << ref.logdet;
  EXPECT_TRUE(close(s.eq.DENSETRI[0], ref.ypy, 1.0)) << s.eq.DENSETRI[0] << " vs " << ref.ypy;
  for (int e = 2; e <= n; ++e)
    ASSERT_TRUE(close(s.soln[e - 1], ref.soln[e], 1e-6 * sscale))
        << "solution " << e << ": " << s.soln[e - 1] << " vs " << ref.soln[e];

  std::int32_t sno = 20;
  FORMCI(s.job, s.eq, s.perm, s.rows, s.dinv.data(), sno);
  ASSERT_EQ(s.job.JOBSTATUS, 0);
  const double tiny = 1e-6 * scale;
  for (int i = 2; i <= nd; ++i)
    for (int j = 2; j <= i; ++j)
      ASSERT_TRUE(close(s.eq.D(i, j), ref.Ci(i, j), tiny))
          << "dense Ci(" << i << "," << j << ") " << s.eq.D(i, j) << " vs " << ref.Ci(i, j);
  for (int e = 2; e <= n; ++e)
    ASSERT_TRUE(close(s.dinv[e - 1], ref.Ci(e, e), tiny))
        << "Ci(" << e << "," << e << ") " << s.dinv[e - 1] << " vs " << ref.Ci(e, e);
  NODEPOOL& p = s.eq.pool;
  std::int64_t elements = 0;
  for (int e = nd + 1; e <= n; ++e) {
    if (s.dinv[e - 1] == 0.0) continue;  // a singular row keeps its factor values
    std::int32_t previous = 0;
    for (std::int64_t j = s.rows.CIROWPTR[e - 1] + 1; j <= s.rows.CIROWPTR[e]; ++j) {
      const std::int32_t f = p.NEXT(j);
      ASSERT_GT(f, previous) << "row " << e << " columns not ascending";
      previous = f;
      if (f == 1) continue;  // the reduced response element, not an element of Ci
      ++elements;
      ASSERT_TRUE(close(p.A(j), ref.Ci(e, f), tiny))
          << "Ci(" << e << "," << f << ") " << p.A(j) << " vs " << ref.Ci(e, f);
    }
    ASSERT_EQ(previous, e) << "row " << e << " must end with its diagonal";
  }
  EXPECT_GE(elements, n - nd);
}

std::vector<int> allBut(int n, std::set<int> drop) {
  std::vector<int> keep;
  for (int e = 2; e <= n; ++e)
    if (!drop.count(e)) keep.push_back(e);
  return keep;
}

struct Case {
  const char* name;
  int method;
  int threads;
};

class Methods : public ::testing::TestWithParam<Case> {};

// A model with a dense block of fixed effects over an animal-like random term.
TEST_P(Methods, AnimalModelMatchesDenseLapack) {
  const Case c = GetParam();
  const int nfixed = 12, q = 400;
  Dense M = animalModel(nfixed, q, 900, 1.7, 11u, 30);
  System s(1 + nfixed, M.n, 400000, c.threads);
  s.load(M);
  s.order(c.method);
  ASSERT_EQ(s.job.JOBSTATUS, 0);
  s.solve();
  checkAgainst(s, M, reference(M, allBut(M.n, {})), 0);
}

// A random sparse SPD system with a small dense block, large enough for the node kernels.
TEST_P(Methods, RandomSparseSpdMatchesDenseLapack) {
  const Case c = GetParam();
  Dense M = randomSPD(6, 700, 0.01, 5u);
  System s(6, M.n, 800000, c.threads);
  s.load(M);
  s.order(c.method);
  ASSERT_EQ(s.job.JOBSTATUS, 0);
  s.solve();
  checkAgainst(s, M, reference(M, allBut(M.n, {})), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Solver, Methods,
    ::testing::Values(Case{"auto", 0, 1}, Case{"keys", 1, 1}, Case{"md2", 2, 1},
                      Case{"md3", 3, 1}, Case{"md4", 4, 8}, Case{"md12", 12, 1},
                      Case{"model", 6, 1}, Case{"model15", 15, 8}, Case{"metis", 8, 1},
                      Case{"metis8", 8, 8}, Case{"group7", 7, 1}, Case{"group9", 9, 1},
                      Case{"group9t8", 9, 8}, Case{"keys8", 1, 8}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// One and eight threads take the same supernodal path (supernodes of several positions in
// both) and agree to rounding.
TEST(SolverThreads, OneAndEightThreadsTakeTheSupernodalPath) {
  Dense M = randomSPD(4, 600, 0.02, 9u);
  std::vector<double> soln[2];
  double logdet[2];
  std::int64_t nodes[2];
  for (int t = 0; t < 2; ++t) {
    System s(4, M.n, 800000, t == 0 ? 1 : 8);
    s.load(M);
    s.order(8);
    s.solve();
    soln[t] = s.soln;
    logdet[t] = s.v.LOGDETC;
    nodes[t] = s.v.NODECALLS;
  }
  EXPECT_GT(nodes[0], 0);
  EXPECT_EQ(nodes[0], nodes[1]);
  EXPECT_NEAR(logdet[0], logdet[1], 1e-10 * std::abs(logdet[0]));
  for (std::size_t e = 1; e < soln[0].size(); ++e)
    ASSERT_NEAR(soln[0][e], soln[1][e], 1e-10 * (1.0 + std::abs(soln[0][e])));
}

// Aliased fixed effects: a dense copy of the mean and a sparse fixed factor whose levels add up
// to the mean. Two pivots are set singular and counted, their solutions are 0, and everything
// else equals the dense solution of the system without those two equations.
// (Singular positions are those left with a zero inverse pivot.)
TEST(SolverSingular, AliasedEquationsAreSetSingularAndCounted) {
  for (int method : {1, 8}) {
    for (int threads : {1, 8}) {
      Dense M = animalModel(6, 300, 700, 2.0, 21u, 12, true);
      System s(7, M.n, 600000, threads);
      s.load(M);
      s.order(method);
      s.solve();
      std::set<int> zero;
      for (int e = 2; e <= M.n; ++e)
        if (s.dinv[s.perm.POS(e) - 1] == 0.0) zero.insert(e);
      ASSERT_EQ(zero.size(), 2u);
      EXPECT_TRUE(zero.count(2) || zero.count(7));
      checkAgainst(s, M, reference(M, allBut(M.n, zero)), 2);
    }
  }
}

// A second call with the same order reloads the values into the kept rows and gives the same
// results as the first.
TEST(SolverReuse, SecondCallReloadsIntoTheKeptPattern) {
  Dense M = animalModel(8, 500, 1200, 1.3, 3u, 20);
  System s(9, M.n, 600000, 8);
  s.load(M);
  s.order(8);
  s.solve();
  const std::vector<double> first = s.soln;
  const double logdet = s.v.LOGDETC;
  const std::int64_t top = s.rows.CROWPTR[s.eq.NDENSE];
  std::int32_t sno = 20;
  FORMCI(s.job, s.eq, s.perm, s.rows, s.dinv.data(), sno);  // destroys the factor values
  s.load(M);
  s.order(8);  // keeps the order
  s.solve();
  EXPECT_EQ(s.rows.CROWPTR[s.eq.NDENSE], top);
  EXPECT_NEAR(s.v.LOGDETC, logdet, 1e-12 * std::abs(logdet));
  for (std::size_t e = 1; e < first.size(); ++e)
    ASSERT_NEAR(s.soln[e], first[e], 1e-12 * (1.0 + std::abs(first[e])));
  checkAgainst(s, M, reference(M, allBut(M.n, {})), 0);
}

// Later calls whose store differs in shape from the one the kept rows were loaded from (a
// coupling that became exactly zero and is not stored, then back again) still load every value
// into its place: checked against the dense results of each system.
TEST(SolverReuse, ReloadFollowsAStoreOfAnotherShape) {
  Dense M = animalModel(8, 500, 1200, 1.3, 5u, 20);
  Dense sparser = M;
  int zeroed = 0;
  for (int i = M.n; i > 10 && zeroed < 3; --i)
    for (int j = 10; j < i && zeroed < 3; ++j)
      if (M(i, j) != 0.0) {
        sparser(i, j) = sparser(j, i) = 0.0;
        ++zeroed;
        break;
      }
  ASSERT_EQ(zeroed, 3);
  System s(9, M.n, 600000, 8);
  for (Dense* system : {&M, &M, &sparser, &M}) {
    s.load(*system);
    s.order(8);
    s.solve();
    checkAgainst(s, *system, reference(*system, allBut(system->n, {})), 0);
  }
}

// Room: a factor that does not fit under TOPLIMIT, and a store whose insertions outgrow its
// pool, give the workspace Aborts and write nothing past the end.
TEST(SolverRoom, TooLittleRoomGivesTheWorkspaceAbort) {
  Dense M = randomSPD(3, 400, 0.05, 4u);
  {
    System s(3, M.n, 12000);
    s.job.PHASECODE = 6500;
    s.eq.NODELIMIT = 6000;
    s.load(M);
    s.order(1);
    s.solve();
    EXPECT_EQ(s.job.JOBSTATUS, 6500);
    EXPECT_EQ(s.job.messages.MSGTEXT[0], "Increase workspace or reset !EQNORDER.");
  }
  {
    System s(3, M.n, 12000);
    s.job.PHASECODE = 6200;
    s.eq.NODELIMIT = 1000;
    s.load(M);
    EXPECT_TRUE(s.eq.OVERFLOW);
    EXPECT_LE(s.eq.LL, 1000);
    EXPECT_FALSE(SSPCHECKROOM(s.job, s.eq));
    EXPECT_EQ(s.job.JOBSTATUS, 6200);
  }
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

std::string tempFile(const char* name) {
  return (korvane_test::processTempDir() / name).string();
}

std::vector<std::int32_t> orderOf(System& s) {
  std::vector<std::int32_t> o;
  for (std::int32_t k = 1; k <= s.eq.NEXTEQN; ++k) o.push_back(s.perm.EQN(k));
  return o;
}

// Method 2 writes the order file; method 77 reads it back into the same order and results.
// 4001 equations make records of 2000, 2000 and 1 integers.
TEST(OrderFile, RoundTripsThroughMethod77) {
  const std::string file = tempFile("korvane_roundtrip.kqo");
  std::filesystem::remove(file);
  Dense M = animalModel(5, 3995, 5000, 1.5, 8u);
  ASSERT_EQ(M.n, 4001);
  System a(6, M.n, 400000);
  a.load(M);
  a.order(2, file);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 4u * (3 + 2) + 4u * (4001 + 6));
  a.solve();
  System b(6, M.n, 400000);
  b.load(M);
  b.order(77, file);
  EXPECT_EQ(b.job.JOBSTATUS, 0);
  EXPECT_EQ(orderOf(a), orderOf(b));
  b.solve();
  EXPECT_EQ(a.v.LOGDETC, b.v.LOGDETC);
  EXPECT_EQ(a.soln, b.soln);
}

// A file of another model is ignored (method 1 is used); a short or corrupt file of this model
// gives an Abort naming the file.
TEST(OrderFile, MismatchIsIgnoredCorruptOrShortAborts) {
  const std::string file = tempFile("korvane_bad.kqo");
  Dense M = animalModel(5, 200, 300, 1.5, 8u);
  System a(6, M.n, 100000);
  a.load(M);
  a.order(2, file);
  const std::vector<char> good = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }();
  auto writeBytes = [&](std::vector<char> bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  auto run = [&](std::int32_t nmodelterms) {
    auto s = std::make_unique<System>(6, M.n, 100000);
    s->job.PHASECODE = 6400;
    s->job.model.MODELTERMS.resize(nmodelterms);
    s->load(M);
    s->order(77, file);
    return s;
  };
  {
    writeBytes(good);
    auto s = run(3);  // another model: header differs
    EXPECT_EQ(s->job.JOBSTATUS, 0);
    auto keys = std::make_unique<System>(6, M.n, 100000);
    keys->load(M);
    keys->order(1);
    EXPECT_EQ(orderOf(*s), orderOf(*keys));
  }
  struct Bad { const char* what; std::vector<char> bytes; };
  std::vector<char> shortFile(good.begin(), good.end() - 40);
  std::vector<char> duplicate = good;
  // The last order entry repeats the one before it: no longer a permutation.
  std::copy(duplicate.end() - 12, duplicate.end() - 8, duplicate.end() - 8);
  std::vector<char> framing = good;
  framing[20] ^= 0x7f;  // the length word of the first order record
  std::vector<char> trailing = good;
  trailing.push_back('x');
  for (const Bad& bad : {Bad{"short", shortFile}, Bad{"duplicate", duplicate},
                         Bad{"framing", framing}, Bad{"trailing", trailing}}) {
    writeBytes(bad.bytes);
    auto s = run(0);
    EXPECT_EQ(s->job.JOBSTATUS, 6400) << bad.what;
    EXPECT_EQ(s->job.messages.MSGTEXT[s->job.messages.MSGCOUNT - 1],
              "Equation order file korvane_bad.kqo is short or corrupt")
        << bad.what;
  }
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// The selected inverse passes its values through the room below the factor rows; when that room
// is smaller than the rows it queues the workspace Abort and forms nothing.
TEST(SelectedInverseRoom, TooLittleRoomBelowTheRowsAborts) {
  Dense M = randomSPD(3, 300, 0.05, 6u);
  std::int64_t stored = 0;
  {
    System s(3, M.n, 400000);
    s.load(M);
    s.order(6);  // model order: much fill
    s.solve();
    stored = s.rows.CROWPTR[M.n] - s.rows.CROWPTR[3];
  }
  System s(3, M.n, stored + stored / 2);
  s.job.PHASECODE = 7000;
  s.eq.NODELIMIT = stored / 4;
  s.load(M);
  s.order(6);
  s.solve();
  ASSERT_EQ(s.job.JOBSTATUS, 0);
  const double before = s.dinv[10];
  std::int32_t sno = 20;
  FORMCI(s.job, s.eq, s.perm, s.rows, s.dinv.data(), sno);
  EXPECT_EQ(s.job.JOBSTATUS, 7000);
  EXPECT_EQ(s.job.messages.MSGTEXT[0], "Major workspace is not large enough!");
  // The continuation line counts the nodes missing below the rows.
  const std::int64_t missing = (s.rows.CROWPTR[M.n] - s.rows.CROWPTR[3]) - s.rows.CROWPTR[3];
  EXPECT_EQ(s.job.messages.MSGTEXT[1], "the inverse needs " + std::to_string(missing) + " more nodes");
  EXPECT_EQ(s.job.messages.MSGTEXT[2],
            jobcontrol::NEEDEDWORKSPACE(jobcontrol::POOLNODESELEMENTS(s.job.work, missing)));
  EXPECT_EQ(s.dinv[10], before);
}

// Keyed order, phase 1: equations outside the solved system are eliminated first, then rows
// with at most one sparse entry; rows with a zero diagonal come last (just above the dense
// block). Positions 1..NDENSE keep the dense block.
TEST(KeyOrder, CategoriesAreEliminatedInKeyOrder) {
  const std::int32_t nd = 2, n = 9;
  Dense M(n);
  M(1, 1) = 10;
  M(2, 2) = 4;
  M(2, 1) = M(1, 2) = 1;
  // 3: nothing but its diagonal; 4: zero diagonal coupled to 5 and 6; 5..8: a ring; 9: outside
  // the solved system.
  for (int e : {5, 6, 7, 8}) M(e, e) = 4, M(e, 1) = M(1, e) = 1;
  M.add(6, 5, 1.0);
  M.add(7, 6, 1.0);
  M.add(8, 7, 1.0);
  M.add(8, 5, 1.0);
  M.add(5, 4, 1.0);
  M.add(6, 4, 1.0);
  System s(nd, n, 10000);
  s.eq.NEXTEQN2 = 8;
  s.load(M);
  EXPECT_EQ(s.eq.pool.COL(s.eq.HEAD(9)), -1);
  s.order(1);
  EXPECT_EQ(s.perm.EQN(1), 1);
  EXPECT_EQ(s.perm.EQN(2), 2);
  EXPECT_EQ(s.perm.EQN(n), 9);      // outside the solved system: eliminated first
  EXPECT_EQ(s.perm.EQN(n - 1), 3);  // no sparse entry: next
  EXPECT_EQ(s.perm.EQN(nd + 1), 4); // zero diagonal: eliminated last
  for (std::int32_t k = 1; k <= n; ++k) EXPECT_EQ(s.perm.POS(s.perm.EQN(k)), k);
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// Many equations that share the same dozen columns and nothing else (levels nested in a few
// common effects): in model order each is a supernode of its own that updates the common
// dozen, which form one supernode; the results equal the dense solution on one and eight
// threads.
TEST(SolverThreads, DiagonalRunsAgreeWithDenseLapack) {
  const int nd = 4, common = 12, n = 400;
  std::mt19937 rng(31u);
  std::uniform_real_distribution<double> unif(0.1, 1.0);
  Dense M(n);
  M(1, 1) = 50.0;
  for (int i = 2; i <= n; ++i) M(i, 1) = M(1, i) = unif(rng);
  for (int i = 2; i <= nd + common; ++i) {
    for (int j = 2; j < i; ++j) M.add(i, j, 0.1 * unif(rng));
    M(i, i) = 400.0;
  }
  for (int i = nd + common + 1; i <= n; ++i) {
    for (int j = 2; j <= nd + common; ++j) M.add(i, j, unif(rng));
    M(i, i) = 20.0 + unif(rng);
  }
  std::vector<double> soln[2];
  for (int t = 0; t < 2; ++t) {
    System s(nd, n, 200000, t == 0 ? 1 : 8);
    s.load(M);
    s.order(6);
    s.solve();
    EXPECT_GT(s.v.NODECALLS, 0);
    soln[t] = s.soln;
    checkAgainst(s, M, reference(M, allBut(n, {})), 0);
  }
  for (int e = 1; e < n; ++e) ASSERT_NEAR(soln[0][e], soln[1][e], 1e-12 * (1 + std::abs(soln[0][e])));
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// Fixed terms that fill the dense block: mean (1), A (3 levels, all coded) and B (2 levels, all
// coded), so mean = sum of A = sum of B. At each term boundary the ranks of the blocks of the
// earlier terms are counted after the later terms were absorbed:
//   column 3 (nothing absorbed): 1, 3, 2;  column 2 (B absorbed): mean 0, A 2;
//   column 1 (A and B absorbed): mean 0.  Two pivots are singular.
TEST(SolverDense, FixedTermRanksAtTheBoundaries) {
  const int nd = 7, nr = 20, n = nd + nr;
  Dense M(n);
  std::mt19937 rng(2u);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  for (int r = 0; r < 120; ++r) {
    const int cols[5] = {1, 2, 3 + r % 3, 6 + (r / 3) % 2, nd + 1 + r % nr};
    const double y = 4.0 + unif(rng);
    for (int a : cols)
      for (int b : cols) M(a, b) += (a == 1 ? y : 1.0) * (b == 1 ? y : 1.0);
  }
  for (int e = nd + 1; e <= n; ++e) M(e, e) += 1.0;
  System s(nd, n, 20000);
  std::vector<std::int32_t> tab(4 * 3, 0);  // (NFIXED+1) x NFIXED, column-major
  auto T = [&](int r, int c) -> std::int32_t& { return tab[(c - 1) * 4 + (r - 1)]; };
  T(1, 1) = 1, T(1, 2) = 3, T(1, 3) = 2;
  T(4, 1) = 2, T(4, 2) = 5, T(4, 3) = 7;
  s.v.FIXTERMTAB = tab.data();
  s.v.NFIXED = 3;
  s.load(M);
  s.order(1);
  s.solve();
  EXPECT_EQ(s.nedf, 2);
  EXPECT_EQ(T(2, 3), 1);
  EXPECT_EQ(T(3, 3), 3);
  EXPECT_EQ(T(4, 3), 2);
  EXPECT_EQ(T(2, 2), 0);
  EXPECT_EQ(T(3, 2), 2);
  EXPECT_EQ(T(2, 1), 0);
  EXPECT_EQ(T(1, 2), 3);  // sizes stay
  // The running y'Py: before position 7 and after all dense positions.
  EXPECT_GT(s.ypysteps[6], s.eq.DENSETRI[0]);
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// A Lagrangian row (exactly zero diagonal, a sum-to-zero constraint on equations 5..10) in model
// order would be eliminated first with a zero pivot; it changes places with the first equation
// of its row, so that its pivot is filled in. Solutions and log|det| against a dense LU solve.
TEST(SolverSingular, LagrangianRowSwapsWithItsPartner) {
  const int nd = 3, n = 40;
  Dense M = randomSPD(nd, n - 1, 0.1, 17u);
  Dense K(n);
  for (int i = 1; i < n; ++i)
    for (int j = 1; j < n; ++j) K(i, j) = M(i, j);
  for (int j = 5; j <= 10; ++j) K(n, j) = K(j, n) = 1.0;
  K(n, 1) = K(1, n) = 0.0;
  System s(nd, n, 20000);
  s.load(K);
  s.order(6);
  s.solve();
  EXPECT_EQ(s.nedf, 0);
  EXPECT_NE(s.perm.POS(n), n);  // moved
  EXPECT_EQ(s.perm.POS(5), n);  // its partner takes its place
  // Dense LU of the coefficient matrix (equations 2..n).
  const int q = n - 1;
  std::vector<double> a(static_cast<std::size_t>(q) * q), b(q);
  for (int j = 0; j < q; ++j) {
    b[j] = K(j + 2, 1);
    for (int i = 0; i < q; ++i) a[static_cast<std::size_t>(j) * q + i] = K(i + 2, j + 2);
  }
  std::vector<int> ipiv(q);
  int info = 0;
  dgetrf_(&q, &q, a.data(), &q, ipiv.data(), &info);
  ASSERT_EQ(info, 0);
  double logdet = 0.0;
  for (int i = 0; i < q; ++i) logdet += std::log(std::abs(a[static_cast<std::size_t>(i) * q + i]));
  const int nrhs = 1;
  std::vector<double> x = b;
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) a[static_cast<std::size_t>(j) * q + i] = K(i + 2, j + 2);
  dgesv_(&q, &nrhs, a.data(), &q, ipiv.data(), x.data(), &q, &info);
  ASSERT_EQ(info, 0);
  EXPECT_NEAR(s.v.LOGDETC, logdet, 1e-9 * std::abs(logdet));
  for (int e = 2; e <= n; ++e) ASSERT_NEAR(s.soln[e - 1], x[e - 2], 1e-9 * (1 + std::abs(x[e - 2]))) << e;
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// Crossed factors: each of q levels meets a few of c common levels, which couple with each
// other and with the dense block. Once the q levels are gone the c levels are one dense
// clique: a supernode larger than the largest panel (so it is split), factored in blocks with
// matrix products. Common level `copy` is an exact copy of level `copy - 1`, so one pivot inside
// the clique is singular: counted, its solution 0, everything else the dense solution without it.
Dense crossedWithClique(int nd, int q, int c, int copy, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(0.1, 1.0);
  const int n = 1 + (nd - 1) + q + c;
  const int firstCommon = nd + q + 1;
  Dense M(n);
  M(1, 1) = 1000.0;
  for (int i = 2; i <= n; ++i) M(i, 1) = M(1, i) = unif(rng);
  for (int i = 2; i <= nd; ++i)
    for (int j = 2; j <= n; ++j)
      if (j != i && (j < i || j > nd)) M.add(i, j, 0.01 * unif(rng));
  for (int a = firstCommon; a <= n; ++a)
    for (int b = firstCommon; b < a; ++b) M.add(a, b, 0.01 * unif(rng));
  for (int l = nd + 1; l < firstCommon; ++l)
    for (int k = 0; k < 4; ++k) M.add(l, firstCommon + static_cast<int>(rng() % c), unif(rng));
  for (int i = 2; i <= n; ++i) {
    double sum = 0.0;
    for (int j = 2; j <= n; ++j)
      if (j != i) sum += std::abs(M(i, j));
    M(i, i) = sum + 1.0;
  }
  const int src = firstCommon + copy - 1, dst = src + 1;
  for (int j = 1; j <= n; ++j)
    if (j != src && j != dst) M(dst, j) = M(j, dst) = M(src, j);
  M(dst, dst) = M(src, dst) = M(dst, src) = M(src, src);
  return M;
}

TEST(SolverSupernodes, LargeCliqueWithASingularPivotMatchesDenseLapack) {
  const int nd = 6, q = 300, c = 1100;
  Dense M = crossedWithClique(nd, q, c, 700, 17u);
  for (const auto& [method, threads] : {std::pair{8, 8}, std::pair{6, 1}}) {
    System s(nd, M.n, 3000000, threads);
    s.load(M);
    s.order(method);
    ASSERT_EQ(s.job.JOBSTATUS, 0);
    s.solve();
    std::set<int> zero;
    for (int e = nd + 1; e <= M.n; ++e)
      if (s.dinv[s.perm.POS(e) - 1] == 0.0) zero.insert(e);
    ASSERT_EQ(zero.size(), 1u) << "method " << method;
    const int singular = *zero.begin();
    EXPECT_TRUE(singular == nd + q + 700 || singular == nd + q + 701) << singular;
    EXPECT_EQ(s.soln[singular - 1], 0.0);
    const SUPERNODES& sn = s.rows.SN;
    int largest = 0;
    for (std::int32_t t = 0; t < sn.COUNT(); ++t)
      largest = std::max(largest, sn.HI[t] - sn.LO[t] + 1);
    EXPECT_GT(largest, 128) << "method " << method;
    checkAgainst(s, M, reference(M, allBut(M.n, zero)), 1);
  }
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// Students rating a few lecturers each (crossed random terms, the lecturers first): once the
// students are eliminated the lecturers are nearly, not quite, one clique. Supernodes are merged
// through explicit zeros, which stay exactly 0 in the factor and receive the true elements of
// the inverse; in model order the lecturers become one supernode.
TEST(SolverSupernodes, MergedSupernodesHoldExplicitZerosAndTheTrueInverse) {
  const int nd = 3, lecturers = 40, students = 150;
  const int n = nd + lecturers + students;
  std::mt19937 rng(23u);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  Dense M(n);
  for (int st = 0; st < students; ++st)
    for (int k = 0; k < 3; ++k) {
      std::vector<std::pair<int, double>> row{{1, 3.0 + unif(rng)}, {2, 1.0}};
      if (rng() % 2) row.push_back({3, 1.0});
      row.push_back({nd + 1 + static_cast<int>(rng() % lecturers), 1.0});
      row.push_back({nd + lecturers + 1 + st, 1.0});
      for (auto& a : row)
        for (auto& b : row) M(a.first, b.first) += a.second * b.second;
    }
  for (int e = nd + 1; e <= n; ++e) M(e, e) += e <= nd + lecturers ? 2.0 : 0.7;
  const Reference ref = reference(M, allBut(n, {}));
  struct Case {
    int method, threads;
    bool oneBlock;
  };
  for (const Case c : {Case{6, 1, true}, Case{6, 8, true}, Case{8, 8, false}}) {
    System s(nd, n, 200000, c.threads);
    s.load(M);
    s.order(c.method);
    s.solve();
    const SUPERNODES& sn = s.rows.SN;
    std::vector<std::pair<int, int>> zeros;  // (row, column) equations of explicit zeros
    for (int k = nd + 1; k <= n; ++k)
      for (std::int64_t j = s.rows.CROWPTR[k - 1] + 2; j < s.rows.CROWPTR[k]; ++j)
        if (s.eq.pool.A(j) == 0.0) {
          const int col = s.eq.pool.COL(j);
          zeros.push_back({s.perm.EQN(k), col <= nd ? col : s.perm.EQN(col)});
        }
    EXPECT_FALSE(zeros.empty()) << "method " << c.method;
    if (c.oneBlock) {
      for (int l = nd + 2; l <= nd + lecturers; ++l)
        EXPECT_EQ(sn.OF[s.perm.POS(l)], sn.OF[s.perm.POS(nd + 1)]) << "lecturer " << l;
    }
    checkAgainst(s, M, ref, 0);
    for (auto [r, col] : zeros) EXPECT_NE(ref.Ci(r, col), 0.0) << r << "," << col;
  }
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// A product shared out over threads is cut into blocks that cover its columns once each; a
// small product and a single thread take one block.
TEST(SolverThreads, SharedProductsCoverEveryColumnOnce) {
  struct Case {
    int threads;
    double work;
    std::int64_t n;
    std::size_t blocks;
  };
  for (const Case c : {Case{8, 1e12, 1000, 8}, Case{8, 1e12, 70, 2}, Case{8, 1.0, 1000, 1},
                       Case{1, 1e12, 1000, 1}}) {
    BLASTHREADS blas(c.threads, SUPERNODES{}.SHAREDPRODUCTWORK);  // the fit's bound
    std::vector<int> seen(c.n, 0);
    std::atomic<std::size_t> calls{0};
    blas.SPLIT(c.work, c.n, [&](std::int64_t j0, std::int64_t j1) {
      ++calls;
      for (std::int64_t j = j0; j < j1; ++j) ++seen[j];
    });
    EXPECT_EQ(calls, c.blocks) << c.threads << " threads, " << c.n << " columns";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), c.n);
  }
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// Independent blocks of equations joined only through a few separator equations (and the
// dense block): the supernode tree has a subtree per block under the separator. Equation
// `copy` is an exact copy of the equation before it, so one pivot in that block is singular.
Dense blocksUnderASeparator(int nd, int blocks, int size, int separator, int copy, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(0.1, 1.0);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  const int firstSparse = nd + 1, firstSep = firstSparse + blocks * size;
  const int n = firstSep + separator - 1;
  Dense M(n);
  M(1, 1) = 1000.0;
  for (int i = 2; i <= n; ++i) M(i, 1) = M(1, i) = unif(rng);
  for (int i = 2; i <= nd; ++i)
    for (int j = 2; j <= n; ++j)
      if (j != i && (j < i || j > nd) && u01(rng) < 0.3) M.add(i, j, 0.01 * unif(rng));
  for (int b = 0; b < blocks; ++b) {
    const int first = firstSparse + b * size;
    for (int i = first + 1; i < first + size; ++i) {
      M.add(i, i - 1, unif(rng));
      for (int j = first; j < i - 1; ++j)
        if (u01(rng) < 0.04) M.add(i, j, unif(rng));
    }
    for (int a = firstSep; a <= n; ++a)
      for (int k = 0; k < 2; ++k) M.add(a, first + static_cast<int>(rng() % size), unif(rng));
  }
  for (int a = firstSep + 1; a <= n; ++a) M.add(a, a - 1, unif(rng));
  for (int i = 2; i <= n; ++i) {
    double sum = 0.0;
    for (int j = 2; j <= n; ++j)
      if (j != i) sum += std::abs(M(i, j));
    M(i, i) = sum + 1.0;
  }
  for (int j = 1; j <= n; ++j)
    if (j != copy && j != copy - 1) M(copy, j) = M(j, copy) = M(copy - 1, j);
  M(copy, copy) = M(copy - 1, copy) = M(copy, copy - 1) = M(copy - 1, copy - 1);
  return M;
}

// Every element of the sparse factor rows of the non-singular positions against dpotrf of the
// matrix without the singular equations, taken in the order of elimination (sparse positions
// from the highest down, then the dense equations from NDENSE down): the row of the equation
// at index i holds L(j, i) L(i, i) at the column of the equation at index j > i, its pivot
// L(i, i)^2. Columns of a singular equation are left out; so is the right-hand side.
void checkFactor(System& s, Dense& M, const std::set<int>& singular) {
  const int nd = s.eq.NDENSE, ne = s.eq.NEXTEQN;
  std::vector<int> order;  // equations in the order of elimination
  for (int k = ne; k > nd; --k)
    if (!singular.count(s.perm.EQN(k))) order.push_back(s.perm.EQN(k));
  for (int e = nd; e >= 2; --e) order.push_back(e);
  const int q = static_cast<int>(order.size());
  std::vector<int> index(M.n + 1, -1);
  for (int i = 0; i < q; ++i) index[order[i]] = i;
  std::vector<double> L(static_cast<std::size_t>(q) * q);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) L[static_cast<std::size_t>(j) * q + i] = M(order[i], order[j]);
  int info = 0;
  dpotrf_("L", &q, L.data(), &q, &info);
  ASSERT_EQ(info, 0);
  auto l = [&](int i, int j) { return L[static_cast<std::size_t>(j) * q + i]; };
  NODEPOOL& p = s.eq.pool;
  double scale = 0.0;
  for (int i = 0; i < q; ++i) scale = std::max(scale, l(i, i) * l(i, i));
  for (int k = nd + 1; k <= ne; ++k) {
    const int e = s.perm.EQN(k);
    if (singular.count(e)) continue;
    const int i = index[e];
    const std::int64_t first = s.rows.CROWPTR[k - 1] + 1, last = s.rows.CROWPTR[k];
    ASSERT_EQ(p.COL(last), k);
    EXPECT_TRUE(close(p.A(last), l(i, i) * l(i, i), 1e-6 * scale)) << "pivot of equation " << e;
    for (std::int64_t n = first + 1; n < last; ++n) {
      const int c = p.COL(n), f = c <= nd ? c : s.perm.EQN(c);
      if (singular.count(f)) continue;
      ASSERT_TRUE(close(p.A(n), l(index[f], i) * l(i, i), 1e-6 * scale))
          << "factor row " << e << " column " << f << ": " << p.A(n) << " vs "
          << l(index[f], i) * l(i, i);
    }
  }
}

// The values a run leaves: the factor rows, log|C| and the solutions after the factorisation;
// the dense block, the pivots' inverse and the Ci store after the selected inverse.
struct Results {
  std::vector<double> factor, solutions, inverse, dense, diagonal;
  double logdet = 0.0;
  bool operator==(const Results&) const = default;
  // The dense block, the pivots' inverse and the Ci store after the selected inverse of the
  // equations nd + 1..n.
  void takeInverse(System& s, int nd, int n) {
    for (std::int64_t k = s.rows.CIROWPTR[nd] + 1; k <= s.rows.CIROWPTR[n]; ++k)
      inverse.push_back(s.eq.pool.A(k));
    dense.assign(s.eq.DENSETRI, s.eq.DENSETRI + s.eq.DENSELEN);
    diagonal = s.dinv;
  }
};

// Side by side on 1, 2 and 8 threads, the subtrees factored and inverted on separate threads:
// the factor, log|C|, the solutions and every stored element of the inverse equal the dense
// LAPACK results, one pivot is singular and counted, and the results are the same bit for bit
// on every number of threads.
TEST(SolverThreads, IndependentSubtreesGiveTheSameResultsOnAnyNumberOfThreads) {
  const int nd = 4, blocks = 6, size = 70, separator = 90;
  const int copy = nd + 1 + size + 30;  // in the second block
  Dense M = blocksUnderASeparator(nd, blocks, size, separator, copy, 41u);
  for (const int method : {8, 3}) {
    Results first;
    for (const int threads : {1, 2, 8}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", " + std::to_string(threads) + " threads");
      System s(nd, M.n, 1000000, threads);
      s.load(M);
      s.order(method);
      ASSERT_EQ(s.job.JOBSTATUS, 0);
      s.rows.SN.PARALLELWORK = 0.0;  // share out even this small work,
      s.rows.SN.SHAREDPRODUCTWORK = 0.0;  // and its products in column blocks
      s.solve();
      std::set<int> zero;
      for (int e = nd + 1; e <= M.n; ++e)
        if (s.dinv[s.perm.POS(e) - 1] == 0.0) zero.insert(e);
      ASSERT_EQ(zero.size(), 1u);
      EXPECT_TRUE(zero.count(copy) || zero.count(copy - 1));
      EXPECT_EQ(s.soln[*zero.begin() - 1], 0.0);
      const SUPERNODES& sn = s.rows.SN;
      if (threads > 1) {
        EXPECT_GE(sn.SUBTREEPTR.size(), 3u) << "too few subtrees to share out";
      }
      int largest = 0;
      for (std::int32_t t = 0; t < sn.COUNT(); ++t) largest = std::max(largest, sn.HI[t] - sn.LO[t] + 1);
      EXPECT_GT(largest, 64) << "the separator's updates should be shared out by columns";
      checkFactor(s, M, zero);
      Results r;
      const std::int64_t from = s.rows.CROWPTR[nd] + 1, to = s.rows.CROWPTR[M.n];
      for (std::int64_t n = from; n <= to; ++n) r.factor.push_back(s.eq.pool.A(n));
      r.solutions = s.soln;
      r.logdet = s.v.LOGDETC;
      checkAgainst(s, M, reference(M, allBut(M.n, zero)), 1);
      r.takeInverse(s, nd, M.n);
      if (threads == 1) {
        first = r;
      } else {
        EXPECT_TRUE(r == first) << "results differ from one thread's";
      }
    }
  }
}

// The reference of an indefinite coefficient matrix restricted to `keep`, from a dense LU
// factorisation: inverse, log|det|, solutions and y'Py.
Reference luReference(Dense& M, const std::vector<int>& keep) {
  const int q = static_cast<int>(keep.size());
  std::vector<double> a(static_cast<std::size_t>(q) * q);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) a[static_cast<std::size_t>(j) * q + i] = M(keep[i], keep[j]);
  std::vector<int> ipiv(q);
  int info = 0;
  dgetrf_(&q, &q, a.data(), &q, ipiv.data(), &info);
  if (info != 0) throw std::runtime_error("reference matrix is singular");
  Reference r;
  r.n = M.n;
  for (int i = 0; i < q; ++i) r.logdet += std::log(std::abs(a[static_cast<std::size_t>(i) * q + i]));
  int lwork = 64 * q;
  std::vector<double> work(lwork);
  dgetri_(&q, a.data(), &q, ipiv.data(), work.data(), &lwork, &info);
  r.inv.assign(static_cast<std::size_t>(M.n) * M.n, 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i)
      r.inv[static_cast<std::size_t>(keep[j] - 1) * M.n + keep[i] - 1] = a[static_cast<std::size_t>(j) * q + i];
  solutionsFromInverse(r, M, keep);
  return r;
}

// A block of the inverse of 128 positions or more (a supernode of the clique of common levels,
// or the dense block of many fixed effects) is formed in blocks of columns shared out over
// threads when its pivots are all positive, and by the general product when some are negative
// (levels whose diagonal is negated: the matrix stays diagonally dominant, so those pivots keep
// the sign). Against dense LAPACK, one pivot singular, and the same bit for bit on 1, 2 and 8
// threads.
TEST(SolverSupernodes, LargeInverseBlocksOnEitherPivotSignsAndAnyThreads) {
  struct Case {
    int nd, c;
    bool indefinite;
  };
  const int q = 120, copy = 30;
  for (const Case k : {Case{4, 300, false}, Case{4, 300, true}, Case{150, 60, false}}) {
    Dense M = crossedWithClique(k.nd, q, k.c, copy, 29u);
    const int firstCommon = k.nd + q + 1;
    if (k.indefinite)
      for (int i = firstCommon; i <= M.n; i += 7)
        if (i != firstCommon + copy - 1 && i != firstCommon + copy) M(i, i) = -M(i, i);
    Results first;
    for (const int threads : {1, 2, 8}) {
      SCOPED_TRACE("dense block " + std::to_string(k.nd) + (k.indefinite ? ", indefinite, " : ", ") +
                   std::to_string(threads) + " threads");
      System s(k.nd, M.n, 1500000, threads);
      s.load(M);
      s.order(8);
      ASSERT_EQ(s.job.JOBSTATUS, 0);
      s.rows.SN.PARALLELWORK = 0.0;
      s.rows.SN.SHAREDPRODUCTWORK = 0.0;
      s.solve();
      std::set<int> zero;
      bool negative = false;
      for (int e = k.nd + 1; e <= M.n; ++e) {
        const double d = s.dinv[s.perm.POS(e) - 1];
        if (d == 0.0) zero.insert(e);
        negative = negative || d < 0.0;
      }
      ASSERT_EQ(zero.size(), 1u);
      EXPECT_EQ(negative, k.indefinite);
      const SUPERNODES& sn = s.rows.SN;
      int largest = k.nd - 1;
      for (std::int32_t t = 0; t < sn.COUNT(); ++t) largest = std::max(largest, sn.HI[t] - sn.LO[t] + 1);
      EXPECT_GT(largest, 128);  // several blocks of columns
      const std::vector<int> keep = allBut(M.n, zero);
      checkAgainst(s, M, k.indefinite ? luReference(M, keep) : reference(M, keep), 1);
      Results r;
      r.takeInverse(s, k.nd, M.n);
      if (threads == 1) first = r;
      else EXPECT_TRUE(r == first) << "results differ from one thread's";
    }
  }
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// Crossed levels whose common levels fill in to one triangle: the last positions are a dense
// tail, factorised and inverted in place by the dense tile kernels, one pivot in it singular.
// A tail wider than a panel, and (with the width lowered) a narrower one under a wide dense
// block, once more with the inverse over the shared columns of the supernodes below the tail
// gathered by narrow panels. Against dense LAPACK (factor rows, log|C|, y'Py, solutions, every
// stored inverse element) on two orderings, the same bit for bit on 1 and 8 threads, and again
// in a second cycle on other values.
TEST(SolverSupernodes, DenseTailMatchesDenseLapackOnAnyNumberOfThreads) {
  struct Case {
    int nd, q, c, copy;
    std::int32_t tailMin;
    std::int64_t wholeInverseMax = kWholeInverseMax, inversePanel = kInversePanel;
  };
  for (const Case k : {Case{6, 300, 1100, 700, kDenseTailMin}, Case{40, 200, 150, 60, 100},
                       Case{40, 200, 150, 60, 100, 8, 3}}) {
    Dense M = crossedWithClique(k.nd, k.q, k.c, k.copy, 17u);
    std::int64_t widestShared = 0;  // shared columns of the widest supernode below the tail
    for (const int method : {6, 3}) {
      Results first;
      for (const int threads : {1, 8}) {
        SCOPED_TRACE("clique " + std::to_string(k.c) + ", method " + std::to_string(method) + ", " +
                     std::to_string(threads) + " threads");
        System s(k.nd, M.n, 3000000, threads);
        s.load(M);
        s.order(method);
        ASSERT_EQ(s.job.JOBSTATUS, 0);
        s.rows.SN.DENSETAILMIN = k.tailMin;
        s.rows.SN.WHOLEINVERSEMAX = k.wholeInverseMax;
        s.rows.SN.INVERSEPANEL = k.inversePanel;
        s.solve();
        const SUPERNODES& sn = s.rows.SN;
        ASSERT_GE(sn.TAIL, 0) << "no dense tail";
        EXPECT_GE(sn.HI[sn.TAIL] - sn.LO[sn.TAIL] + 1, k.tailMin);
        for (std::int32_t t = 0; t < sn.COUNT(); ++t)
          if (t != sn.TAIL) widestShared = std::max<std::int64_t>(widestShared, sn.BELOW[t] - 1);
        std::set<int> zero;
        for (int e = k.nd + 1; e <= M.n; ++e)
          if (s.dinv[s.perm.POS(e) - 1] == 0.0) zero.insert(e);
        ASSERT_EQ(zero.size(), 1u);
        const int singular = *zero.begin(), copy = k.nd + k.q + k.copy;
        EXPECT_TRUE(singular == copy || singular == copy + 1) << singular;
        EXPECT_EQ(s.soln[singular - 1], 0.0);
        checkFactor(s, M, zero);
        Results r;
        for (std::int64_t n = s.rows.CROWPTR[k.nd] + 1; n <= s.rows.CROWPTR[M.n]; ++n)
          r.factor.push_back(s.eq.pool.A(n));
        r.solutions = s.soln;
        r.logdet = s.v.LOGDETC;
        checkAgainst(s, M, reference(M, allBut(M.n, zero)), 1);
        r.takeInverse(s, k.nd, M.n);
        if (threads == 1) first = r;
        else EXPECT_TRUE(r == first) << "results differ from one thread's";
        // A second cycle on other values: the kept pattern, and the tiles kept from the first
        // cycle's factorisation and inverse, which must not leak into the new results.
        Dense twice = M;
        for (double& x : twice.m) x *= 2.0;
        s.load(twice);
        s.order(method);
        s.solve();
        ASSERT_GE(sn.TAIL, 0) << "no dense tail in the second cycle";
        checkAgainst(s, twice, reference(twice, allBut(M.n, zero)), 1);
      }
    }
    if (k.inversePanel != kInversePanel) {
      EXPECT_GT(widestShared, k.wholeInverseMax + 2 * k.inversePanel) << "no supernode gathers by panels";
    }
  }
}

}  // namespace
}  // namespace korvane::solver::testing
