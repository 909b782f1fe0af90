// The minimum-degree refinement of the key order on small crafted patterns: when it runs, what
// it does with low degrees, identical neighbourhoods and too little room, and that every order
// it leaves solves the equations as a dense LAPACK solve does.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "solver/harness.h"
#include "solver/xfaorder.h"

namespace korvane::solver::testing {
namespace {

// A system with NDENSE = nd over sparse equations nd+1..n; every sparse row carries a
// right-hand side and the column `link` of the dense block when link > 1.
struct Pattern {
  Dense M;
  int nd;
  Pattern(int nd_, int n) : M(n), nd(nd_) {
    M(1, 1) = 100.0;
    for (int i = 2; i <= nd; ++i) M(i, i) = 4.0;
  }
  void edge(int i, int j) { M.add(i, j, -0.3); }
  // Diagonally dominant diagonal and the right-hand sides.
  void finish() {
    for (int i = 2; i <= M.n; ++i) {
      M(i, 1) = M(1, i) = 0.1 * (i % 7) + 0.2;
      double s = 0.0;
      for (int j = 2; j <= M.n; ++j)
        if (j != i) s += std::abs(M(i, j));
      M(i, i) = std::max(M(i, i), s + 1.0);
    }
  }
};

bool isPermutation(System& s) {
  std::vector<char> seen(s.eq.NEXTEQN + 1, 0);
  for (std::int32_t k = 1; k <= s.eq.NEXTEQN; ++k) {
    const std::int32_t e = s.perm.EQN(k);
    if (e < 1 || e > s.eq.NEXTEQN || seen[e] || s.perm.POS(e) != k) return false;
    if (k <= s.eq.NDENSE && e != k) return false;
    seen[e] = 1;
  }
  return true;
}

// Orders with `method`, returns the screen text, and checks the order solves the system.
std::string orderAndSolve(System& s, Pattern& P, int method) {
  s.load(P.M);
  ::testing::internal::CaptureStdout();
  s.order(method);
  const std::string screen = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.job.JOBSTATUS, 0);
  EXPECT_TRUE(isPermutation(s));
  s.solve();
  std::vector<int> keep;
  for (int e = 2; e <= P.M.n; ++e) keep.push_back(e);
  const Reference ref = reference(P.M, keep);
  EXPECT_NEAR(s.v.LOGDETC, ref.logdet, 1e-9 * std::abs(ref.logdet));
  for (int e = 2; e <= P.M.n; ++e)
    EXPECT_NEAR(s.soln[e - 1], ref.soln[e], 1e-9 * (1.0 + std::abs(ref.soln[e]))) << e;
  return screen;
}

// A ring of m sparse equations linked to one dense equation: the range t..o spans m - 2.
Pattern ring(int m) {
  Pattern P(2, 2 + m);
  for (int i = 0; i < m; ++i) {
    P.edge(3 + i, 3 + (i + 1) % m);
    P.M.add(3 + i, 2, 0.2);
  }
  P.finish();
  return P;
}

TEST(Refinement, RunsFromARangeOfOneHundred) {
  for (const auto& [m, runs] : {std::pair{102, true}, std::pair{101, false}}) {
    Pattern P = ring(m);
    System s(2, P.M.n, 200000);
    const std::string screen = orderAndSolve(s, P, 2);
    EXPECT_EQ(screen.find("Using !EQNORDER 2") != std::string::npos, runs) << m;
    EXPECT_EQ(screen.find("Equation ordering completed") != std::string::npos, runs) << m;
  }
}

// A star hanging on one centre beside a ring: the leaves (one neighbour each, and a dense
// columns so that they stay in the range) all go above the centre.
TEST(Refinement, StarLeavesGoAboveTheirCentre) {
  const int leaves = 40, ringSize = 110, centre = 4;
  Pattern P(3, 4 + leaves + ringSize);
  for (int l = 0; l < leaves; ++l) {
    P.edge(centre, 5 + l);
    P.M.add(5 + l, 2, 0.2);
    P.M.add(5 + l, 3, 0.2);
  }
  const int r0 = 5 + leaves;
  for (int i = 0; i < ringSize; ++i) {
    P.edge(r0 + i, r0 + (i + 1) % ringSize);
    P.M.add(r0 + i, 2, 0.2);
  }
  P.edge(centre, r0);
  P.finish();
  for (int method : {2, 3, 4}) {
    System s(3, P.M.n, 200000);
    const std::string screen = orderAndSolve(s, P, method);
    ASSERT_NE(screen.find("Using !EQNORDER"), std::string::npos);
    for (int l = 0; l < leaves; ++l)
      EXPECT_GT(s.perm.POS(5 + l), s.perm.POS(centre)) << "leaf " << 5 + l << " method " << method;
  }
}

// Two adjacent equations with the same neighbours form a group: the member is placed directly
// after its head. They hang on a ring whose equations have four neighbours each; the last
// equation, with the shortest row, takes the top position that stays outside the range.
TEST(Refinement, IdenticalNeighbourhoodsArePlacedTogether) {
  const int ringSize = 120;
  Pattern P(2, 2 + ringSize + 3);
  const int a = 3, b = 4, r0 = 5;  // twins hanging on ring equations 20 and 21
  for (int i = 0; i < ringSize; ++i) {
    P.edge(r0 + i, r0 + (i + 1) % ringSize);
    P.edge(r0 + i, r0 + (i + 2) % ringSize);
    P.M.add(r0 + i, 2, 0.2);
  }
  P.edge(a, b);
  for (int c : {20, 21}) {
    P.edge(a, c);
    P.edge(b, c);
  }
  P.edge(P.M.n, 60);
  P.edge(P.M.n, 61);
  P.M.add(P.M.n, 2, 0.2);
  P.finish();
  for (int method : {2, 3, 4, 13}) {
    System s(2, P.M.n, 200000);
    orderAndSolve(s, P, method);
    EXPECT_EQ(std::abs(s.perm.POS(a) - s.perm.POS(b)), 1)
        << "method " << method << ": " << s.perm.POS(a) << " " << s.perm.POS(b);
  }
}

// An equation joined to every other one sits at the bottom of the range with a degree above
// half the equations left: it stays there and is eliminated after all others.
TEST(Refinement, HubAboveHalfTheRangeStaysAtTheBottom) {
  const int ringSize = 150, hub = 3;
  Pattern P(2, 3 + ringSize);
  for (int i = 0; i < ringSize; ++i) {
    P.edge(4 + i, 4 + (i + 1) % ringSize);
    P.edge(hub, 4 + i);
    P.M.add(4 + i, 2, 0.2);
  }
  P.finish();
  for (int method : {2, 3, 4}) {
    System s(2, P.M.n, 200000);
    ASSERT_NE(orderAndSolve(s, P, method).find("Using !EQNORDER"), std::string::npos);
    EXPECT_EQ(s.perm.POS(hub), 3) << "method " << method;
  }
}

// The model's xfa terms: the structure first (D > 0) or last (D < 0) in the product, after the
// equations of the terms before; an rr structure (variant 0) gives no entry.
TEST(Refinement, XfaTermsOfTheModel) {
  System s(2, 200, 1000);
  auto term = [](std::int32_t size, std::int32_t link) {
    model::TERMREC t;
    t.word(model::TermWord::kSize) = size;
    t.word(model::TermWord::kLink) = link;
    return t;
  };
  auto record = [](std::int32_t dim, std::int32_t cls, std::int32_t variant, std::int32_t order) {
    model::STRUCREC r;
    r.word(model::StrucWord::kDimension) = dim;
    r.word(model::StrucWord::kClass) = cls;
    r.word(model::StrucWord::kVariant) = variant;
    r.word(model::StrucWord::kOrder) = order;
    return r;
  };
  const auto FA = model::kClassFactorAnalytic;
  s.job.model.STRUC = {record(5, FA, 1, 2), record(8, 0, 0, 0), record(4, 0, 0, 0), record(6, FA, 1, 1),
                       record(5, FA, 0, 2), record(8, 0, 0, 0)};
  s.job.model.MODELTERMS = {term(1, 0), term(40, 20001), term(24, 20003), term(40, 20005)};
  const std::vector<XFATERM> list = XFALIST(s.job, s.input({}), s.eq);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::vector<std::int32_t>({list[0].m, list[0].D, list[0].k, list[0].blocks}),
            std::vector<std::int32_t>({2, 5, 2, 8}));
  EXPECT_EQ(std::vector<std::int32_t>({list[1].m, list[1].D, list[1].k, list[1].blocks}),
            std::vector<std::int32_t>({42, -6, 1, 4}));
}

// The degree adjustment on a term of 3 levels + 2 factors by 2 blocks, in both layouts: each
// block's factors below the largest degree P of its levels (levels past position o left out)
// go to P + 1; a factor at or above P, and a block whose levels have degree 0, keep theirs.
TEST(Refinement, XfaFactorDegreesRiseAboveTheirBlock) {
  struct Case {
    XFATERM term;
    std::map<int, int> degree;    // equation -> degree (others 0)
    std::map<int, int> position;  // equation -> position (others = the equation)
    std::map<int, int> raised;    // equation -> P given to raise
  };
  // First layout: level l of block c at 10 + c + 1 + (l-1) 2: block 0 = 11 13 15 | 17 19.
  // Last layout: block b at 10 + 5b + l: block 0 = 11 12 13 | 14 15, block 1 = 16 .. 20.
  const Case cases[] = {
      {{10, 5, 2, 2}, {{11, 4}, {13, 6}, {15, 2}, {17, 3}, {19, 7}, {12, 0}}, {}, {{17, 6}}},
      {{10, 5, 2, 2}, {{11, 4}, {13, 6}, {15, 2}, {17, 3}, {19, 1}}, {{13, 99}}, {{17, 4}, {19, 4}}},
      {{10, -5, 2, 2}, {{11, 2}, {12, 5}, {14, 1}, {15, 5}, {16, 3}, {19, 1}, {20, 2}}, {}, {{14, 5}, {19, 3}, {20, 3}}},
  };
  for (const Case& c : cases) {
    std::map<int, int> raised;
    XFADEGREES({c.term}, 2, 100, 50,
               [&](std::int32_t e) { return c.position.count(e) ? c.position.at(e) : e; },
               [&](std::int32_t e) { return c.degree.count(e) ? c.degree.at(e) : 0; },
               [&](std::int32_t e, std::int32_t P) { raised[e] = P; });
    EXPECT_EQ(raised, c.raised) << c.term.D;
  }
}

// An xfa2 term over 4 sites (6 levels: the sites, then the 2 factors) by 30 varieties, the
// structure first: in each variety's block the sites form a clique joined to both factors, and
// sites 1 and 2 also to the next variety's. Described to the order, the term's factors start
// above their blocks' site degrees, and fewer blocks have a factor eliminated before the sites
// that belong to the block alone (3 and 4, which otherwise share the factors' neighbourhood);
// either order solves the equations as the dense solve does.
TEST(Refinement, XfaFactorsGoLaterInTheElimination) {
  const int sites = 4, factors = 2, D = sites + factors, q = 30, m = 2;
  auto equation = [&](int l, int c) { return m + c + 1 + (l - 1) * q; };  // level l, variety c
  Pattern P(2, m + D * q);
  for (int c = 0; c < q; ++c) {
    for (int a = 1; a <= D; ++a)
      for (int b = a + 1; b <= D; ++b)
        if (a <= sites || b <= sites) P.edge(equation(a, c), equation(b, c));
    P.edge(equation(5, c), equation(6, c));
    for (int l : {1, 2}) P.edge(equation(l, c), equation(l, (c + 1) % q));
    for (int l = 1; l <= D; ++l) P.M.add(equation(l, c), 2, 0.2);
  }
  P.finish();
  auto factorFirst = [&](System& s) {  // blocks where a factor goes before site 3 or 4
    int count = 0;
    for (int c = 0; c < q; ++c) {
      bool early = false;
      for (int f = sites + 1; f <= D; ++f)
        for (int l = 3; l <= sites; ++l) early |= s.perm.POS(equation(f, c)) > s.perm.POS(equation(l, c));
      count += early;
    }
    return count;
  };
  int early[2] = {0, 0};
  for (const bool described : {true, false}) {
    System s(2, P.M.n, 200000);
    if (described) {
      model::TERMREC mu, term;
      mu.word(model::TermWord::kSize) = 1;
      term.word(model::TermWord::kSize) = D * q;
      term.word(model::TermWord::kLink) = 20001;
      s.job.model.MODELTERMS = {mu, term};
      model::STRUCREC fa, other;
      fa.word(model::StrucWord::kDimension) = D;
      fa.word(model::StrucWord::kClass) = model::kClassFactorAnalytic;
      fa.word(model::StrucWord::kVariant) = 1;
      fa.word(model::StrucWord::kOrder) = factors;
      other.word(model::StrucWord::kDimension) = q;
      s.job.model.STRUC = {fa, other};
    }
    ASSERT_NE(orderAndSolve(s, P, 2).find("Using !EQNORDER"), std::string::npos);
    early[described] = factorFirst(s);
  }
  EXPECT_EQ(early[false], q);
  EXPECT_LT(early[true], early[false]);
}

// Crossed factors as in lecture evaluations: `students` equations, each linked to `each`
// distinct lecturers of `lecturers` and to their departments (lecturer l belongs to department
// l mod `departments`), every third student also to a second dense equation; the lecturers are
// joined to their department and the first dense equation. Once the students are eliminated
// the lecturers' lists fill in towards a clique.
Pattern crossed(int lecturers, int students, int each, int departments, unsigned seed) {
  std::mt19937 rng(seed);
  const int firstDept = 4, first = firstDept + departments, firstStudent = first + lecturers;
  Pattern P(3, firstStudent - 1 + students);
  // Popularity falls off steeply with the lecturer's number: the last ones have few students.
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  auto lecturer = [&] {
    const double u = u01(rng);
    return first + static_cast<int>(lecturers * u * u * u);
  };
  auto department = [&](int l) { return firstDept + (l - first) % departments; };
  for (int s = firstStudent; s < firstStudent + students; ++s) {
    std::vector<int> taken, depts;
    while (static_cast<int>(taken.size()) < each) {
      const int l = lecturer();
      if (std::find(taken.begin(), taken.end(), l) != taken.end()) continue;
      taken.push_back(l);
      P.edge(s, l);
      if (std::find(depts.begin(), depts.end(), department(l)) == depts.end()) {
        depts.push_back(department(l));
        P.edge(s, department(l));
      }
    }
    if (s % 3 == 0) P.M.add(s, 3, 0.2);
  }
  for (int l = first; l < firstStudent; ++l) {
    P.M.add(l, 2, 0.2);
    P.edge(l, department(l));
  }
  P.finish();
  return P;
}

// Lists that the merges grow long become bit sets over the equations. On crossed patterns (whose
// eliminations absorb neighbours held in bit sets) and a random sparse one, for each method, the
// order is the same whether every list that outgrows its room becomes a bit set, none does, or
// their size decides; the last order solves the equations as the dense solve does.
TEST(Refinement, BitSetListsGiveTheSameOrder) {
  std::vector<Pattern> patterns{crossed(230, 600, 20, 10, 3u), crossed(230, 600, 10, 10, 4u),
                                crossed(300, 600, 6, 8, 6u), crossed(100, 400, 4, 20, 9u)};
  Pattern sparse(3, 300);
  sparse.M = randomSPD(3, 300, 0.03, 5u);
  patterns.push_back(sparse);
  for (std::size_t k = 0; k < patterns.size(); ++k)
    for (int method : {2, 3, 4}) {
      std::vector<std::vector<std::int32_t>> orders;
      for (std::int64_t setFrom : {std::int64_t{0}, std::int64_t{1} << 40, std::int64_t{-1}}) {
        System s(3, patterns[k].M.n, 1000000);
        s.eq.ORDERSETFROM = setFrom;
        if (setFrom >= 0) {
          s.load(patterns[k].M);
          ::testing::internal::CaptureStdout();
          s.order(method);
          EXPECT_NE(::testing::internal::GetCapturedStdout().find("Using !EQNORDER"), std::string::npos);
        } else {
          orderAndSolve(s, patterns[k], method);
        }
        orders.push_back(s.permStore);
      }
      EXPECT_EQ(orders[0], orders[1]) << "pattern " << k << " method " << method;
      EXPECT_EQ(orders[2], orders[1]) << "pattern " << k << " method " << method;
    }
}

// Too little room for the adjacency lists or for the fill of the eliminations gives the
// Abort; with just enough room the order is complete, and the same as with room to spare
// (lists laid out again when the room runs short keep their contents). Once with the lists
// kept as integers throughout, once with long lists becoming bit sets as in a run (they take
// no more room than the lists, so the fill may never run short before the building does).
TEST(Refinement, SpaceOverflowAborts) {
  Dense M = randomSPD(3, 400, 0.02, 9u);
  for (const std::int64_t setFrom : {std::int64_t{1} << 40, std::int64_t{-1}}) {
    auto orderWithRoom = [&](System& s, std::int64_t extra) {
      s.job.PHASECODE = 6400;
      s.load(M);
      s.eq.ORDERSETFROM = setFrom;
      if (extra > 0) s.eq.pool.TOPLIMIT = s.eq.LL + extra;
      ::testing::internal::CaptureStdout();
      s.order(3);
      ::testing::internal::GetCapturedStdout();
    };
    System spare(3, M.n, 200000);
    orderWithRoom(spare, 0);
    ASSERT_EQ(spare.job.JOBSTATUS, 0);
    bool buildAbort = false, fillAbort = false, complete = false;
    for (std::int64_t extra = 200; extra <= 40000; extra += 200) {
      System s(3, M.n, 200000);
      orderWithRoom(s, extra);
      if (s.job.JOBSTATUS == 0) {
        EXPECT_TRUE(isPermutation(s));
        for (std::int32_t k = 1; k <= s.eq.NEXTEQN; ++k) EXPECT_EQ(s.perm.EQN(k), spare.perm.EQN(k)) << k;
        complete = true;
        break;
      }
      EXPECT_EQ(s.job.JOBSTATUS, 6400);
      const std::string& text = s.job.messages.MSGTEXT[0];
      const std::string& hint = s.job.messages.MSGTEXT[1];
      if (text == "Space overflow getting order. Increase workspace") {
        // The integers the building asks for are enough for the lists to be built.
        const std::string need = "the ordering's lists need ";
        ASSERT_EQ(hint.rfind(need, 0), 0u) << hint;
        const std::int64_t more = std::stoll(hint.substr(need.size()));
        System t(3, M.n, 200000);
        orderWithRoom(t, extra + (more + 1) / 2);
        EXPECT_NE(t.job.messages.MSGTEXT[0], text) << extra << ' ' << hint;
        buildAbort = true;
      } else if (text == "Space overflow getting order.  Increase workspace") {
        EXPECT_EQ(hint, "the ordering's lists outgrew their room of " + std::to_string(2 * (extra - 1)) + " integers");
        EXPECT_EQ(s.job.messages.MSGTEXT[2].rfind("Workspace needed: ", 0), 0u);
        fillAbort = true;
      } else {
        ADD_FAILURE() << text;
      }
    }
    EXPECT_TRUE(buildAbort) << setFrom;
    EXPECT_TRUE(fillAbort || setFrom < 0) << setFrom;
    EXPECT_TRUE(complete) << setFrom;
  }
}

// A factor far larger than the equations, in a run that has taken over a minute, advises
// another ordering; early in the run it does not. The hub is eliminated first in model order.
TEST(FactorGrowth, SlowRunsAreAdvisedToTryAnotherOrder) {
  const int n = 200;
  Pattern P(2, n);
  for (int i = 3; i < n; ++i) P.edge(n, i);
  P.finish();
  for (bool late : {true, false}) {
    System s(2, n, 200000);
    s.job.timer.START = late ? omp_get_wtime() - 100.0 : 0.0;
    s.load(P.M);
    s.order(6);
    s.solve();
    bool warned = false;
    for (const std::string& t : s.job.messages.MSGTEXT)
      warned = warned || t == "If job seems slow, see if !EQN 2 or !EQN 3 is faster.";
    EXPECT_EQ(warned, late);
  }
}

}  // namespace
}  // namespace korvane::solver::testing
