// The group orderings (!EQN 7 and 9) on small hand-made patterns: the adjacency store with and
// without runs, merging, elimination, twin-row groups, the permutation they return on varied
// patterns and the failure path that hands later jobs to !EQN 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "jobcontrol/messages.h"
#include "solver/grouporder.h"
#include "solver/harness.h"

namespace korvane::solver::testing {
namespace {

using group::GroupOrdering;

// A system with `ndense` dense equations whose sparse rows hold the given lower-triangle
// columns (column 1 and the diagonal are added).
struct Pattern {
  System s;
  Pattern(int ndense, int n, const std::vector<std::pair<int, int>>& entries, std::int64_t nodes = 20000)
      : s(ndense, n, nodes) {
    Dense M(n);
    for (int i = 1; i <= n; ++i) M(i, i) = 10.0;
    for (auto [i, j] : entries) M.add(i, j, 1.0);
    s.load(M);
  }
};

// The set-up steps of the ordering up to the store (the order of GroupOrdering::run).
void buildStore(GroupOrdering& g) {
  g.NEBOT = g.NDENSE + 1;
  g.placeEmptyRows();
  ASSERT_TRUE(g.reserveStore());
  g.buildStore();
  g.ROWMARK.assign(g.NEXTEQN);
}

std::vector<std::int32_t> nodesOf(GroupOrdering& g, std::int32_t e) {
  std::vector<std::int32_t> words;
  for (std::int64_t n = g.HEAD(e); n != 0; n = g.NXT(n)) words.push_back(g.COL(n));
  return words;
}

// Row 4 over a dense block of three: (1, 2, 3, 4) is a run (1, -4) in the runs store and four
// plain nodes without runs; the full symmetric pattern holds row 6's entry in row 4 too.
TEST(GroupOrderingStore, RowOverTheDenseBlockIsOneRun) {
  for (bool runs : {true, false}) {
    Pattern p(3, 7, {{4, 2}, {4, 3}, {6, 4}, {7, 2}});
    GroupOrdering g(p.s.job, p.s.eq, p.s.perm, runs);
    buildStore(g);
    if (runs) {
      EXPECT_EQ(nodesOf(g, 4), (std::vector<std::int32_t>{1, -4, 6}));
      EXPECT_EQ(g.columnsOf(4), (std::vector<std::int32_t>{1, 2, 3, 4, 6}));
    } else {
      EXPECT_EQ(nodesOf(g, 4), (std::vector<std::int32_t>{1, 2, 3, 4, 6}));
    }
    EXPECT_EQ(g.columnsOf(6), (std::vector<std::int32_t>{1, 4, 6}));
    EXPECT_EQ(g.ROWCOUNT(1, 4), 5);  // head, two dense columns, the diagonal and column 6
  }
}

// A row whose head column is 0 (not in the solved system) disappears from every other row.
TEST(GroupOrderingStore, AbsentRowLeavesEveryOtherRow) {
  for (bool runs : {true, false}) {
    Pattern p(2, 7, {{5, 3}, {6, 5}, {7, 5}, {7, 6}});
    p.s.eq.pool.COL(p.s.eq.HEAD(5)) = 0;
    GroupOrdering g(p.s.job, p.s.eq, p.s.perm, runs);
    buildStore(g);
    for (std::int32_t e : {3, 6, 7})
      for (std::int32_t c : g.columnsOf(e)) EXPECT_NE(c, 5) << "row " << e << (runs ? " runs" : " plain");
    EXPECT_EQ(g.columnsOf(7), (std::vector<std::int32_t>{1, 6, 7}));
  }
}

// Merging a list into a row that holds all its columns changes neither the row nor its count;
// a new column joins the row in order and raises the count by one.
TEST(GroupOrderingStore, MergeKeepsRowsAndCounts) {
  for (bool runs : {true, false}) {
    Pattern p(2, 9, {{5, 3}, {6, 5}, {7, 5}, {9, 5}});
    GroupOrdering g(p.s.job, p.s.eq, p.s.perm, runs);
    buildStore(g);
    const std::vector<std::int32_t> before = g.columnsOf(5);
    const std::int32_t count = g.ROWCOUNT(1, 5);
    g.mergeList({3, 6, 7, 9}, 5);
    EXPECT_EQ(g.columnsOf(5), before);
    EXPECT_EQ(g.ROWCOUNT(1, 5), count);
    g.mergeList({4, 8}, 5);
    EXPECT_EQ(g.columnsOf(5), (std::vector<std::int32_t>{1, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(g.ROWCOUNT(1, 5), count + 2);
  }
}

// Eliminating a row merges its live neighbours into each other (the fill) and lists those
// that are no longer than the pivot to be placed next; a pivot with a count below 2 only moves to NETOP.
TEST(GroupOrderingStore, EliminationFillsTheNeighbours) {
  Pattern p(1, 8, {{5, 3}, {7, 5}, {8, 5}});
  GroupOrdering g(p.s.job, p.s.eq, p.s.perm, true);
  buildStore(g);
  const std::int32_t at5 = p.s.perm.POS(5);
  g.swapPositions(at5, g.NEMID);  // as the sweep does: the pivot leaves the middle group
  g.ROWMARK(1, 5) = -1;
  --g.NEMID;
  ASSERT_TRUE(g.R7WEAB(g.NEMID + 1, 1));
  EXPECT_EQ(p.s.perm.EQN(g.NETOP), 5);
  for (std::int32_t c : {3, 8}) {
    const std::vector<std::int32_t> cols = g.columnsOf(7);
    EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << "fill " << c << " in row 7";
  }
  // Every neighbour's count (head, its own column, two fill columns) is at most the pivot's:
  // all three are to be placed next.
  std::vector<std::int32_t> shortList = g.SHORTLIST;
  std::sort(shortList.begin(), shortList.end());
  EXPECT_EQ(shortList, (std::vector<std::int32_t>{3, 7, 8}));

  Pattern q(1, 5, {});
  GroupOrdering h(q.s.job, q.s.eq, q.s.perm, true);
  buildStore(h);
  h.ROWCOUNT(1, 3) = 1;
  const std::int32_t top = h.NETOP;
  ASSERT_TRUE(h.R7WEAB(q.s.perm.POS(3), 1));
  EXPECT_EQ(q.s.perm.EQN(top), 3);
  EXPECT_TRUE(h.SHORTLIST.empty());
}

// Two equations holding the same columns (each other, the same neighbours, the right-hand
// side) form one adjacent group: one leader, one member above NEMID.
TEST(GroupOrderingTwins, AdjacentTwinsFormOneGroup) {
  Pattern p(1, 8, {{6, 5}, {7, 5}, {7, 6}, {8, 5}, {8, 6}, {8, 2}});
  GroupOrdering g(p.s.job, p.s.eq, p.s.perm, true);
  buildStore(g);
  g.absorbShortRows();
  g.EORSORTGROUPS();
  EXPECT_EQ(g.GRPD, 1);
  EXPECT_EQ(g.NEMID, g.NETOP - 1);
  const std::int32_t member = p.s.perm.EQN(g.NETOP);
  const std::int32_t leader = -g.ISZ(2, member);
  EXPECT_TRUE((leader == 5 && member == 6) || (leader == 6 && member == 5)) << leader << " " << member;
  EXPECT_EQ(g.ISZ(2, leader), 1);
}

bool isPermutation(const System& s, int n, int ndense) {
  std::vector<int> seen(n + 1, 0);
  for (int k = 1; k <= n; ++k) {
    const int e = s.perm.EQN(k);
    if (e < 1 || e > n || seen[e]++ || s.perm.POS(e) != k || (k <= ndense && e != k)) return false;
  }
  return true;
}

// Patterns of every kind (no off-diagonal entries, chains, dense rows, near-complete blocks,
// twins) order to a permutation that leaves the dense block in place, and solve to the dense
// reference.
TEST(GroupOrderingWhole, VariedPatternsGivePermutationsAndTheDenseResults) {
  struct Shape {
    const char* name;
    int ndense, n;
    double density;
  };
  for (const Shape& shape : {Shape{"diagonal", 2, 40, 0.0}, Shape{"sparse", 3, 300, 0.01},
                             Shape{"dense", 1, 120, 0.4}, Shape{"large", 4, 900, 0.004}}) {
    for (int method : {7, 9}) {
      Dense M = randomSPD(shape.ndense, shape.n, shape.density, 17u);
      System s(shape.ndense, M.n, 400000);
      s.load(M);
      s.order(method);
      ASSERT_EQ(s.job.JOBSTATUS, 0) << shape.name << " !EQN " << method;
      EXPECT_TRUE(isPermutation(s, M.n, shape.ndense)) << shape.name << " !EQN " << method;
      s.solve();
      const Reference ref = reference(M, [&] {
        std::vector<int> keep;
        for (int e = 2; e <= M.n; ++e) keep.push_back(e);
        return keep;
      }());
      EXPECT_NEAR(s.v.LOGDETC, ref.logdet, 1e-9 * std::max(1.0, std::abs(ref.logdet))) << shape.name;
    }
  }
}

// A pedigree with a few sires of hundreds of progeny each (rows whose element lists grow long)
// and herds shared across them: both orderings give a permutation, the dense log-determinant,
// and a factor no larger than a fifth above METIS's.
TEST(GroupOrderingWhole, SiresOfManyProgenyKeepTheFillNearMetis) {
  const int ndense = 3, sires = 6, herds = 25, progeny = 1200;
  const int firstSire = ndense + 1, firstHerd = firstSire + sires, firstAnimal = firstHerd + herds;
  const int n = firstAnimal + progeny - 1;
  std::mt19937 rng(99u);
  Dense M(n);
  for (int i = 1; i <= n; ++i) M(i, i) = 40.0;
  auto link = [&](int i, int j) { M.add(i, j, 0.5); };
  for (int a = 0; a < progeny; ++a) {
    const int e = firstAnimal + a;
    link(e, firstSire + static_cast<int>(rng() % sires));
    link(e, firstHerd + static_cast<int>(rng() % herds));
    link(e, 2 + static_cast<int>(rng() % (ndense - 1)));
    if (a > 20) link(e, firstAnimal + a - 1 - static_cast<int>(rng() % 20));  // a dam
  }
  std::vector<int> keep;
  for (int e = 2; e <= n; ++e) keep.push_back(e);
  const Reference ref = reference(M, keep);
  std::int64_t metisNodes = 0;
  for (int method : {8, 7, 9}) {
    System s(ndense, n, 400000);
    s.load(M);
    s.order(method);
    ASSERT_EQ(s.job.JOBSTATUS, 0) << "!EQN " << method;
    EXPECT_TRUE(isPermutation(s, n, ndense)) << "!EQN " << method;
    s.solve();
    EXPECT_NEAR(s.v.LOGDETC, ref.logdet, 1e-9 * std::abs(ref.logdet)) << "!EQN " << method;
    const std::int64_t nodes = s.rows.CROWPTR[0];
    if (method == 8) metisNodes = nodes;
    else EXPECT_LE(nodes, metisNodes * 6 / 5) << "!EQN " << method;
  }
}

// A store too small for the fill ends the job with an Abort naming the method; the order is a
// permutation still, and later jobs of the run use !EQN 8.
TEST(GroupOrderingWhole, FailureAbortsTheJobAndLaterJobsUseMetis) {
  Dense M = randomSPD(2, 300, 0.2, 3u);
  System s(2, M.n, 400000);
  s.load(M);
  s.eq.pool.TOPLIMIT = 2 * s.eq.LL + 50;  // room for 50 nodes beyond a copy of the store
  s.order(9);
  EXPECT_GT(s.job.JOBSTATUS, 0);
  EXPECT_TRUE(isPermutation(s, M.n, 2));
  EXPECT_EQ(s.job.run.EQNFALLBACK, 9);
  bool named = false;
  for (int k = 0; k < s.job.messages.MSGCOUNT; ++k)
    named |= s.job.messages.MSGSEVERITY[k] == jobcontrol::kAbort &&
             s.job.messages.MSGTEXT[k].find("!EQN 9") != std::string::npos;
  EXPECT_TRUE(named);
  std::int32_t method = 7;
  group::GROUPORDERFALLBACK(s.job, method, s.job.run.EQNFALLBACK);
  EXPECT_EQ(method, 8);
}

}  // namespace
}  // namespace korvane::solver::testing
