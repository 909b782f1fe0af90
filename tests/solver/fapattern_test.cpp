// Factor-analytic levels without a specific variance in the equations: their data move onto
// the factor equations, F(t,l) taking Σ_j λ_jt times the rows of L(j,l), and the level
// equations leave the elimination. Checked as the product T'AT with T the map from the kept
// equations to the full ones (a factor equation stands for e_F + Σ_j λ_jt e_L(j,l)).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "solver/harness.h"

namespace korvane::solver::testing {
namespace {

// a(x, y), x >= y, as the store holds it (column 1 is the right-hand side).
double stored(EQUATIONS& eq, int x, int y) {
  if (x <= eq.NDENSE) return eq.D(x, y);
  const std::int64_t head = eq.HEAD(x);
  if (y == 1) return eq.pool.A(head);
  double v = 0.0;
  for (std::int64_t n = eq.pool.NEXT(head); n != 0; n = eq.pool.NEXT(n))
    if (eq.pool.COL(n) == y) v += eq.pool.A(n);
  return v;
}

struct Case {
  const char* name;
  int k;
  bool faFirst;
  int variant;                // 0 rr, 1 xfa
  std::vector<double> psi;    // xfa only
  std::vector<double> loads;  // Λ by columns, m = 3
};

TEST(FactorAnalyticPattern, FactorRowsCarryTheDroppedLevels) {
  const int m = 3, q = 2, nd = 2;
  const std::vector<Case> cases = {
      {"rr1 outer", 1, true, 0, {}, {2.0, 3.0, -1.0}},
      {"rr2 inner", 2, false, 0, {}, {2.0, 3.0, -1.0, 0.5, 0.0, 1.5}},
      {"xfa2 psi2 zero outer", 2, true, 1, {0.5, 0.0, 0.7}, {2.0, 3.0, -1.0, 0.5, 0.0, 1.5}},
      {"xfa1 psi1 psi3 zero inner", 1, false, 1, {0.0, 0.4, 0.0}, {1.5, -2.0, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = m + c.k, N = nd + n * q;
    varstruct::FATERMLAYOUT fa;
    fa.base = nd;
    fa.m = m;
    fa.k = c.k;
    fa.q = q;
    fa.faFirst = c.faFirst;
    fa.firstParam = 1;
    fa.variant = c.variant;
    System s(nd, N, 20000);
    auto& G = s.job.fit.params.GAMMAS;
    G = c.psi;
    G.insert(G.end(), c.loads.begin(), c.loads.end());
    for (int j = 1; j <= m; ++j)
      if (c.variant == 0 || c.psi[j - 1] == 0.0) fa.dropped.push_back(j);
    // Data on every equation but the factors: a random symmetric matrix.
    std::mt19937 rng(7u);
    std::uniform_real_distribution<double> unif(-1.0, 1.0);
    auto isFactor = [&](int e) { return fa.inTerm(e) && fa.positionOf(e) > m; };
    Dense A(N);
    for (int i = 1; i <= N; ++i)
      for (int j = 1; j <= i; ++j)
        if (!isFactor(i) && !isFactor(j)) A.add(i, j, i == j ? 5.0 + unif(rng) : unif(rng));
    s.load(A);
    ADDFAPATTERN(s.job, s.job.fit.params, s.eq, fa);
    ASSERT_EQ(s.job.JOBSTATUS, 0);
    // T: kept equation -> full equations.
    auto dropped = [&](int e) {
      return fa.inTerm(e) && !isFactor(e) &&
             std::count(fa.dropped.begin(), fa.dropped.end(), fa.positionOf(e)) > 0;
    };
    auto column = [&](int e) {
      std::vector<double> t(N + 1, 0.0);
      t[e] = 1.0;
      if (isFactor(e))
        for (int j : fa.dropped) t[fa.equation(j, fa.otherLevelOf(e))] = G[fa.loadingParam(j, fa.positionOf(e) - m) - 1];
      return t;
    };
    for (int x = 1; x <= N; ++x) {
      if (dropped(x)) {
        EXPECT_EQ(s.eq.pool.COL(s.eq.HEAD(x)), 0) << x;
        continue;
      }
      const std::vector<double> tx = column(x);
      for (int y = 1; y <= x; ++y) {
        if (dropped(y)) continue;
        const std::vector<double> ty = column(y);
        double want = 0.0;
        for (int a = 1; a <= N; ++a)
          for (int b = 1; b <= N; ++b) want += tx[a] * A(a, b) * ty[b];
        EXPECT_NEAR(stored(s.eq, x, y), want, 1e-12) << x << ',' << y;
      }
    }
  }
}

// An xfa term whose specific variances are all non-zero leaves the store as it was.
TEST(FactorAnalyticPattern, NoDroppedLevelsLeaveTheStore) {
  System s(2, 8, 2000);
  Dense A(8);
  for (int i = 1; i <= 8; ++i) A.add(i, i, 2.0);
  s.load(A);
  const std::int64_t before = s.eq.LL;
  varstruct::FATERMLAYOUT fa;
  fa.base = 2;
  fa.m = 2;
  fa.k = 1;
  fa.q = 2;
  fa.firstParam = 1;
  fa.variant = 1;
  s.job.fit.params.GAMMAS = {0.5, 0.6, 1.0, 2.0};
  ADDFAPATTERN(s.job, s.job.fit.params, s.eq, fa);
  EXPECT_EQ(s.eq.LL, before);
}

}  // namespace
}  // namespace korvane::solver::testing
