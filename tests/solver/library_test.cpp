// The solver as a library: its inputs (model terms, parameter set, relationship-matrix table,
// design store, equation store over plain vectors) are built here directly, with a run context
// of its own and no job state, and the results are checked against dense LAPACK on the same
// mixed-model equations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "jobcontrol/runcontext.h"
#include "jobcontrol/workspace.h"
#include "solver/harness.h"
#include "solver/solver.h"

namespace korvane::solver::testing {
namespace {

using model::TermWord;

// y = mean + group + e over `q` groups, the group variance `gamma` times the identity: the
// response is equation 1, the mean equation 2 (the dense block), the groups 3 .. q + 2.
struct OneWayModel {
  std::int32_t q = 9;
  double gamma = 0.7;
  std::vector<std::int32_t> group;
  std::vector<double> y;

  model::MODELSTATE terms;
  model::ParameterSet params;
  std::vector<RELMATENTRY> relmat;
  jobcontrol::Workspace work;
  DESIGNSTORE design;

  explicit OneWayModel(std::int32_t records) {
    std::mt19937 rng(11);
    std::normal_distribution<double> z(0.0, 1.0);
    for (std::int32_t r = 0; r < records; ++r) {
      group.push_back(1 + static_cast<std::int32_t>(rng() % q));
      y.push_back(3.0 + 0.5 * group.back() + z(rng));
    }
    auto term = [](std::int32_t size, std::int32_t link) {
      model::TERMREC t;
      t.word(TermWord::kSize) = size;
      t.word(TermWord::kLink) = link;
      return t;
    };
    terms.MODELTERMS = {term(1, 0), term(q, 1)};
    params.GAMMAS = {gamma};
    params.PRVGAMMAS = {gamma};
    params.GAMMATYPE = {model::kVariance};
    params.GAMMASTR = {model::kFree};
    params.NGAMMA = params.MAXGAMMA = 1;
    design.DESIGNPTR.push_back(1);
    for (std::size_t r = 0; r < y.size(); ++r) {
      design.DESIGNCOL.insert(design.DESIGNCOL.end(), {1, 2, 2 + group[r]});
      design.DESIGNVAL.insert(design.DESIGNVAL.end(), {y[r], 1.0, 1.0});
      design.DESIGNPTR.push_back(static_cast<std::int64_t>(design.DESIGNCOL.size()) + 1);
    }
  }
  std::int32_t nexteqn() const { return q + 2; }
  MODELINPUT input() const { return {terms, params, {relmat, 0, work}}; }

  // The whole system densely: W'W over [y 1 Z] with 1/gamma added on the group diagonal.
  Dense dense() const {
    Dense M(nexteqn());
    for (std::size_t r = 0; r < y.size(); ++r) {
      const int cols[3] = {1, 2, 2 + group[r]};
      const double vals[3] = {y[r], 1.0, 1.0};
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) M(cols[a], cols[b]) += vals[a] * vals[b];
    }
    for (int e = 3; e <= nexteqn(); ++e) M(e, e) += 1.0 / gamma;
    return M;
  }
};

// The equation store over plain vectors: a dense block of one equation and a pool of nodes.
struct Store {
  std::vector<double> dense, a;
  std::vector<std::int32_t> iw, perm;
  EQUATIONS eq;
  FACTORROWS rows;

  Store(std::int32_t nexteqn, std::int64_t nodes) : dense(3, 0.0), a(nodes), iw(2 * nodes), perm(2 * nexteqn + 2) {
    eq.NDENSE = 2;
    eq.NEXTEQN = eq.NEXTEQN2 = nexteqn;
    eq.DENSETRI = dense.data();
    eq.DENSELEN = 3;
    eq.pool = {a.data(), iw.data(), nodes};
    eq.NODELIMIT = nodes / 4;
    rows.RESIZE(nexteqn);
    view().POS(1) = -1;  // no order yet
  }
  EQPERMVIEW view() { return EQPERMVIEW{perm.data()}; }
};

TEST(SolverLibrary, AnalyseFactoriseSolveAndInvertWithoutAJob) {
  const OneWayModel md(60);
  Store st(md.nexteqn(), 20000);
  jobcontrol::RunContext run;
  const MODELINPUT in = md.input();

  PASSSTATE pass;
  FORMSSP(run, in, st.eq, md.design, pass);
  ADDGINVERSE(run, in, st.eq, pass);
  ASSERT_FALSE(run.failed());
  EXPECT_EQ(pass.NEDF, md.q);
  EXPECT_NEAR(pass.LOGLSUM, md.q * std::log(md.gamma), 1e-12);  // log|G|

  std::int32_t method = 1, fallback = 0;
  FORMORDER(run, in, st.eq, st.view(), st.rows, method, fallback, "");
  ASSERT_FALSE(run.failed());

  std::vector<double> soln(md.nexteqn()), dinv(md.nexteqn()), ypy(2);
  SOLVEVECTORS v{soln.data(), dinv.data(), ypy.data()};
  std::int32_t nedf = 0;
  SOLVA(run, st.eq, st.view(), st.rows, v, nedf, 0);
  ASSERT_FALSE(run.failed());

  Dense M = md.dense();
  std::vector<int> keep;
  for (int e = 2; e <= M.n; ++e) keep.push_back(e);
  const Reference ref = reference(M, keep);
  EXPECT_NEAR(v.LOGDETC, ref.logdet, 1e-10 * std::abs(ref.logdet));
  for (int e = 2; e <= M.n; ++e) EXPECT_NEAR(soln[e - 1], ref.soln[e], 1e-10 * (1.0 + std::abs(ref.soln[e]))) << e;

  std::int32_t sno = 0;
  FORMCI(run, st.eq, st.view(), st.rows, dinv.data(), sno);
  ASSERT_FALSE(run.failed());
  for (int e = 2; e <= M.n; ++e) EXPECT_NEAR(dinv[e - 1], ref.Ci(e, e), 1e-10) << e;
  EXPECT_TRUE(run.queued().empty());
}

// A pool too small for the equations: the set-up fails with the workspace Abort, which the
// context of its own keeps, and nothing is written past the pool.
TEST(SolverLibrary, PoolTooSmallIsAFailureStatus) {
  const OneWayModel md(30);
  Store st(md.nexteqn(), 4);
  jobcontrol::RunContext run;
  PASSSTATE pass;
  FORMSSP(run, md.input(), st.eq, md.design, pass);
  EXPECT_TRUE(run.failed());
  ASSERT_FALSE(run.queued().empty());
  EXPECT_EQ(run.queued()[0].first, jobcontrol::kWorkspaceAbort);
  EXPECT_EQ(run.queued()[0].second, jobcontrol::kAbort);
}

}  // namespace
}  // namespace korvane::solver::testing
