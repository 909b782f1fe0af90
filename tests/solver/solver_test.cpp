// Factorisation, solutions, log-determinant and selected inverse against dense LAPACK results,
// for every ordering method and for one and eight threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "solver/harness.h"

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
                      Case{"metis8", 8, 8}, Case{"group7", 7, 1}, Case{"keys8", 1, 8}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::solver::testing
