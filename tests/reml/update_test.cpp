// The parameter update: step sizes from the relative change, restraints on the new values,
// held and fixed parameters, singularities and parameter links.
#include <gtest/gtest.h>

#include <cmath>

#include "fitjob.h"

namespace korvane::reml::testing {
namespace {

double sp(float v) { return static_cast<double>(v); }

TEST(StepSizeRule, WorkedCases) {
  struct Case {
    double start, u;
    int iter, nL;
    double LPen, expected;
  } cases[] = {
      {1.0, 0.5, 2, 0, 1.0, 1.0},                            // u <= 0.5 keeps the full step
      {1.0, 4.0, 2, 0, 1.0, 6 * sp(0.03f) + sp(0.1f)},       // ≈ 0.28
      {1.0, 20.0, 2, 0, 1.0, 0.05},                          // 1/u
      {1.0, 0.8, 1, 0, 1.0, 0.5 * (1 - sp(0.2f) * 0.8)},     // 0.84 halved in iteration 1
      {1.0, 0.8, 2, 0, 1.0, 1 - sp(0.2f) * 0.8},
      {1.0, 0.3, 2, 2, 1.3, sp(0.6f)},                       // loadings with LPen > 1.25
      {1.0, 0.3, 2, 2, 1.1, sp(0.8f)},                       // loadings with LPen > 1.02
      {0.8000000715255737, 4.0, 2, 0, 1.0, 0.8000000715255737},  // slow mode: not exactly 1
  };
  for (const Case& c : cases) {
    double S = c.start;
    STEPSIZERULE(S, c.u, c.iter, c.nL, c.LPen);
    EXPECT_NEAR(S, c.expected, 1e-12) << "u " << c.u << " iteration " << c.iter;
  }
}

// A job with `types` parameters and a bare fit state whose AI matrix and scores the test sets.
struct UpdateJob {
  Job job;
  FITSTATE fit;
  std::filesystem::path dir = scratch("update");
  explicit UpdateJob(const std::vector<std::int32_t>& types, double g = 1.0) {
    jobcontrol::OPENCHANNEL(job, kKsr, (dir / "u.ksr").string(), false);
    job.fit.params.NGAMMA = static_cast<std::int32_t>(types.size());
    job.fit.params.GAMMATYPE = types;
    job.fit.params.GAMMAS.assign(types.size(), g);
    job.fit.params.PRVGAMMAS.assign(types.size(), g);
    job.fit.params.GAMMASTR.assign(types.size(), 1);
    const std::size_t len = (types.size() + 1) * (types.size() + 3) / 2 + 1;
    fit.AIM.assign(len, 0.0);
    fit.AII.assign(len, 0.0);
    fit.SCORE.assign(types.size() + 1, 0.0);
    fit.SIGMA2 = 1.0;
    fit.ITERNO = 2;
    fit.MAXITER = 30;
    ai(1, 1) = 1.0;
  }
  double& ai(int i, int j) { return fit.AIM[static_cast<std::size_t>(i) * (i - 1) / 2 + j - 1]; }
  double aii(int i) { return fit.AII[static_cast<std::size_t>(i) * (i + 1) / 2 - 1]; }
  // Parameter q with information a and a score that proposes the relative change r.
  void propose(int q, double a, double r) {
    ai(q + 1, q + 1) = a;
    fit.SCORE[q] = r * a * job.fit.params.GAMMAS[q - 1];
  }
};

TEST(UpdateVP, NewtonStepWithTheStepSizeOfTheRelativeChange) {
  UpdateJob u({1});
  u.propose(1, 100.0, 5.8);  // u = (0.2 + 5.8) / 1.5 = 4
  UPDATEVP(u.job, u.fit);
  const double step = (10 - (sp(0.2f) + 5.8) / 1.5) * sp(0.03f) + sp(0.1f);
  EXPECT_NEAR(u.fit.STEPSIZE, step, 1e-9);
  EXPECT_NEAR(u.job.fit.params.GAMMAS[0], 1.0 + step * 5.8, 1e-9);
  EXPECT_NEAR(u.aii(2), 0.01, 1e-15);  // inverse of the (undamped, SLO 0) information
}

TEST(UpdateVP, TwoLargeChangesInIterationOneDivideTheStepBy25) {
  // A third, fixed parameter keeps the scores from being divided by 3 (that needs more than
  // half of the parameters free).
  UpdateJob u({1, 1, 1});
  u.job.fit.params.GAMMASTR[2] = 4;
  u.fit.ITERNO = 1;
  u.propose(1, 100.0, 21.0);
  u.propose(2, 100.0, 22.0);
  UPDATEVP(u.job, u.fit);
  EXPECT_NEAR(u.fit.STEPSIZE, 1.0 / 25.0, 1e-12);
  // The restraint then caps each variance at ten times its old value only above r = 12.
  EXPECT_NEAR(u.job.fit.params.GAMMAS[0], 1.0 + 21.0 / 25.0, 1e-9);
}

TEST(UpdateVP, FixedParameterTakesNoStepAndCountsNoSingularity) {
  UpdateJob u({1, 1});
  u.propose(1, 100.0, 0.2);
  u.job.fit.params.GAMMASTR[1] = 4;  // F
  u.fit.SCORE[2] = 50.0;
  UPDATEVP(u.job, u.fit);
  EXPECT_EQ(u.job.fit.params.GAMMAS[1], 1.0);
  EXPECT_EQ(u.aii(3), 0.0);
  EXPECT_EQ(u.job.JOBSTATUS, 0);
  EXPECT_EQ(u.job.messages.MSGCOUNT, 0);
}

TEST(UpdateVP, ParameterWithoutInformationIsASingularity) {
  UpdateJob u({1, 1});
  u.propose(1, 100.0, 0.2);  // parameter 2 has no information at all
  u.fit.ITERNO = 1;
  u.job.PHASECODE = 7300;
  UPDATEVP(u.job, u.fit);
  ASSERT_GE(u.job.messages.MSGCOUNT, 1);
  EXPECT_EQ(u.job.messages.MSGTEXT[0],
            "1 singularity in AI matrix. Review and revise the variance structure.");
  EXPECT_EQ(u.job.JOBSTATUS, 7300);  // the two Aborts without !AISING
}

TEST(UpdateVP, ZeroParameterWithoutInformationIsNotCounted) {
  UpdateJob u({1, 1});
  u.propose(1, 100.0, 0.2);
  u.job.fit.params.GAMMAS[1] = 0.0;
  u.fit.ITERNO = 1;
  UPDATEVP(u.job, u.fit);
  EXPECT_EQ(u.job.messages.MSGCOUNT, 0);
}

TEST(UpdateVP, LinkedParameterTakesItsMastersValueTimesItsFactor) {
  UpdateJob u({1, 1});
  u.propose(1, 100.0, 0.3);
  u.propose(2, 100.0, 0.3);
  u.fit.vcc.VCCLINK = {0, 1, 1};
  u.fit.vcc.VCCFACTOR = {1.0, 1.0, 0.5};
  u.job.fit.params.GAMMASTR[1] = 5;
  UPDATEVP(u.job, u.fit);
  // The folded system has the information 100 + 0.25 * 100 and the score 30 + 0.5 * 30.
  const double x = (30.0 + 0.5 * 30.0) / (100.0 + 0.25 * 100.0);
  EXPECT_NEAR(u.job.fit.params.GAMMAS[0], 1.0 + u.fit.STEPSIZE * x, 1e-9);
  EXPECT_NEAR(u.job.fit.params.GAMMAS[1], 0.5 * u.job.fit.params.GAMMAS[0], 1e-12);
}

struct RestraintCase {
  int type;
  double old, proposed, prv;
  double expected;
  int code;
};

TEST(Restraints, WorkedCases) {
  const RestraintCase cases[] = {
      {1, 2.0, 30.0, 2.0, 20.0, 1},
      {1, 2.0, 0.1, 2.0, 2.0 * sp(0.07f), 1},  // 7 % of the old value
      {1, 0.00005, 0.0, 0.001, 0.00005 * sp(0.07f), 17},
      {3, 0.998, 1.02, 0.998, sp(0.9999f), 7},
      {3, 0.7, 1.02, 0.7, sp(0.33f) * 2.7, 1},
      {3, 0.05, 1.02, 0.05, sp(0.3f), 1},
      {3, 0.4, -0.2, 0.4, 0.4 - sp(0.12f), 1},
      {3, 0.003, 0.004, 0.003, sp(0.005f), 1},
      {78, 1.0, 6.0, 1.0, 5.0, 1},
      {78, 1.0, 0.1, 1.0, sp(0.2f), 1},
  };
  for (const auto& c : cases) {
    Job job;
    job.fit.params.GAMMAS = {c.proposed};
    job.fit.params.PRVGAMMAS = {c.prv};
    job.fit.params.GAMMATYPE = {c.type};
    job.fit.params.GAMMASTR = {1};
    RESTRAINCTX ctx;
    EXPECT_FALSE(RESTRAIN(job, ctx, 1, c.old));
    EXPECT_NEAR(job.fit.params.GAMMAS[0], c.expected, 1e-12) << "type " << c.type << " old " << c.old;
    EXPECT_EQ(job.fit.params.GAMMASTR[0], c.code);
  }
}

TEST(Restraints, LoadingChangingSignRepeatsThePassWithASmallerStep) {
  Job job;
  job.fit.params.GAMMAS = {-1.0};
  job.fit.params.PRVGAMMAS = {0.5};
  job.fit.params.GAMMATYPE = {6};
  job.fit.params.GAMMASTR = {1};
  RESTRAINCTX ctx;
  ctx.STEPSIZE = 1.0;
  ctx.LPen = 1.0;
  EXPECT_TRUE(RESTRAIN(job, ctx, 1, 0.5));
  EXPECT_EQ(job.fit.params.GAMMAS[0], -0.5);
  EXPECT_EQ(ctx.STEPSIZE, sp(0.8f));
  EXPECT_EQ(ctx.LPen, sp(1.1f));
}

TEST(UpdateVP, VarianceAtItsBoundaryEndsTheUpdateWithCodeB) {
  UpdateJob u({1}, 0.00005);
  u.job.fit.params.PRVGAMMAS[0] = 0.001;
  u.propose(1, 1e6, -2.0);  // proposes a negative variance
  UPDATEVP(u.job, u.fit);
  EXPECT_NEAR(u.job.fit.params.GAMMAS[0], 0.00005 * sp(0.07f), 1e-15);
  EXPECT_EQ(u.job.fit.params.GAMMASTR[0], 7);
}

}  // namespace
}  // namespace korvane::reml::testing
