// The delta-method variance matrix of the components and the stratum decomposition,
// checked against hand-worked values and a balanced one-way layout in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "support/tempdir.h"
#include "support/tempfolder.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "kernels/kernels.h"
#include "report/vvc.h"
#include "report/wald.h"

using namespace korvane;
using namespace korvane::report;
using kernels::PACKEL;

namespace {

std::vector<double> vvc(std::int32_t type, std::vector<double> V, double s, double g) {
  Job job;
  std::vector<double> work(16);
  PRINTVVC(job, &type, V.data(), s, &g, 1, work.data());
  return V;
}

}  // namespace

TEST(PRINTVVC, WorkedCasesByType) {
  // V = [[0.04, 0.01], [0.01, 0.09]], s = 4, gamma = 0.5.
  const std::vector<double> V{0.04, 0.01, 0.09};
  auto var = vvc(1, V, 4.0, 0.5);
  EXPECT_DOUBLE_EQ(var[0], 0.04);
  EXPECT_NEAR(var[1], 0.06, 1e-15);
  EXPECT_NEAR(var[2], 1.49, 1e-14);
  auto load = vvc(6, V, 4.0, 0.5);
  EXPECT_NEAR(load[1], 0.025, 1e-15);
  EXPECT_NEAR(load[2], 0.3656, 1e-4);  // 0.365625 exactly
  auto corr = vvc(3, V, 4.0, 0.5);
  EXPECT_EQ(corr, V);
}

TEST(PRINTVVC, EqualsJacobianSandwichForMixedTypes) {
  // Three parameters of types 1, 3, 6: V' = J V J' formed densely here.
  const std::int32_t types[3] = {1, 3, 6};
  const double g[3] = {0.7, 0.3, -1.2}, s = 2.5;
  const double A[4][4] = {{0.5, 0.1, -0.05, 0.02}, {0.1, 0.8, 0.03, 0.1}, {-0.05, 0.03, 0.3, 0.0},
                          {0.02, 0.1, 0.0, 0.6}};
  std::vector<double> V;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) V.push_back(A[i][j]);
  double J[4][4] = {};
  J[0][0] = 1;
  J[1][0] = g[0], J[1][1] = s;
  J[2][2] = 1;
  J[3][0] = g[2] / (2 * std::sqrt(s)), J[3][3] = std::sqrt(s);
  Job job;
  std::vector<double> work(32);
  PRINTVVC(job, types, V.data(), s, g, 3, work.data());
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) {
      double e = 0;
      for (int k = 0; k < 4; ++k)
        for (int l = 0; l < 4; ++l) e += J[i][k] * A[k][l] * J[j][l];
      EXPECT_NEAR(PACKEL(V.data(), i + 1, j + 1), e, 1e-14) << i << ' ' << j;
    }
}

namespace {

// Balanced one-way layout: a groups of k. Strata: between groups (df a-1, variance
// sigma_e + k sigma_u, coefficients (k, 1)) and within (df a(k-1), variance sigma_e). The REML
// information of (sigma_u, sigma_e) is sum_s df_s/(2 xi_s^2) c_s c_s'. Returned: its inverse
// carried back to (SIGMA2, gamma) by the inverse Jacobian, packed with the scale first.
std::vector<double> oneWayAII(double a, double k, double su, double se) {
  const double x1 = se + k * su, x2 = se, d1 = a - 1, d2 = a * (k - 1);
  const double w1 = d1 / (2 * x1 * x1), w2 = d2 / (2 * x2 * x2);
  // Information on (su, se) and its inverse C.
  const double Iuu = w1 * k * k, Iue = w1 * k, Iee = w1 + w2;
  const double det = Iuu * Iee - Iue * Iue;
  const double Cuu = Iee / det, Cue = -Iue / det, Cee = Iuu / det;
  // (s, gamma) = (se, su/se): ds = dse, dgamma = dsu/se - su dse/se^2.
  const double Kg_u = 1 / se, Kg_e = -su / (se * se);
  const double vss = Cee;
  const double vsg = Kg_u * Cue + Kg_e * Cee;
  const double vgg = Kg_u * Kg_u * Cuu + 2 * Kg_u * Kg_e * Cue + Kg_e * Kg_e * Cee;
  return {vss, vsg, vgg};
}

}  // namespace

TEST(STRATUMVAR, BalancedOneWayRecoversAnovaStrata) {
  const auto path = korvane_test::processTempDir() / "korvane_stratum_test.ksl";
  Job job;
  job.LISTUNIT = kKsl;
  ASSERT_TRUE(jobcontrol::OPENCHANNEL(job, kKsl, path.string(), false));
  // The stratum table goes to the results channel: a scratch file, not fort.11 in the test folder.
  const auto ksr = korvane_test::processTempDir() / "korvane_stratum_test.ksr";
  ASSERT_TRUE(jobcontrol::OPENCHANNEL(job, kKsr, ksr.string(), false));
  for (const double se : {0.6, 2.5}) {
    const double su = 0.8 * se, a = 7, k = 4;
    const std::vector<double> aii = oneWayAII(a, k, su, se);
    const double gamma = su / se;
    DDFCONTEXT ctx;
    ctx.NGAMMA = 1;
    ctx.SIGMA2 = se;
    ctx.VALUES = &gamma;
    ctx.AII = aii.data();
    ctx.L = {2, 1};
    const STRATA st = STRATUMVAR(job, ctx);
    ASSERT_EQ(st.N, 2);
    EXPECT_NEAR(st.DF[0], a - 1, 1e-9);
    EXPECT_NEAR(st.DF[1], a * (k - 1), 1e-9);
    EXPECT_NEAR(st.VARIANCE[0], se + k * su, 1e-12);
    EXPECT_NEAR(st.VARIANCE[1], se, 1e-12);
    EXPECT_NEAR(st.COEF[0][0], k, 1e-12);
    EXPECT_NEAR(st.COEF[0][1], 1, 1e-12);
    EXPECT_EQ(st.COEF[1][0], 0.0);
    EXPECT_NEAR(st.COEF[1][1], 1, 1e-12);
    EXPECT_NEAR(st.RESSTRATDF, a * (k - 1), 1e-9);
  }
  jobcontrol::CLOSECHANNEL(job, kKsl);
  jobcontrol::CLOSECHANNEL(job, kKsr);
  std::filesystem::remove(path);
  std::filesystem::remove(ksr);
}

TEST(STRATUMVAR, ResidualParameterWithUnitScaleIsLastStratum) {
  // Scale fixed at 1, residual variance as parameter 2: W holds the covariance of the two
  // components directly; one stratum per listed parameter, the scale left out.
  const double a = 5, k = 3, su = 2.0, se = 1.5;
  const double x1 = se + k * su, x2 = se, w1 = (a - 1) / (2 * x1 * x1), w2 = a * (k - 1) / (2 * x2 * x2);
  const double Iuu = w1 * k * k, Iue = w1 * k, Iee = w1 + w2, det = Iuu * Iee - Iue * Iue;
  // Packed order 3: scale (unused, 0), parameter 1 (su), parameter 2 (se).
  const std::vector<double> aii{0.0, 0.0, Iee / det, 0.0, -Iue / det, Iuu / det};
  const double gammas[2] = {su, se};
  // Without a listing (no option L) the decomposition is not listed: only the .ksr is written.
  TempFolder folder;
  Job job;
  ASSERT_TRUE(jobcontrol::OPENCHANNEL(job, kKsr, "trial.ksr", false));
  DDFCONTEXT ctx;
  ctx.NGAMMA = 2;
  ctx.SIGMA2 = 1.0;
  ctx.VALUES = gammas;
  ctx.AII = aii.data();
  ctx.L = {3, 1, 2};
  ctx.RESIDPARAM = 2;
  const STRATA st = STRATUMVAR(job, ctx);
  jobcontrol::CLOSECHANNEL(job, kKsr);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  ASSERT_EQ(st.N, 2);
  EXPECT_NEAR(st.DF[0], a - 1, 1e-9);
  EXPECT_NEAR(st.DF[1], a * (k - 1), 1e-9);
  EXPECT_NEAR(st.VARIANCE[1], se, 1e-12);
}
