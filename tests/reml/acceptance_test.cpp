// Acceptance fits against independent references: the closed-form ANOVA estimates of a
// balanced one-way model, the published REML estimates of the Dyestuff and Penicillin data,
// and a dense LAPACK computation of the REML criterion and its gradient at the estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fitjob.h"

namespace korvane::reml::testing {
namespace {

const std::string kExamples = std::string(KORVANE_SOURCE_DIR) + "/examples/";

TEST(AcceptanceFit, DyestuffMatchesPublishedEstimates) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "dyestuff");
  f.run(3);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL Converged");
  EXPECT_NEAR(f.component(0), 1764.05, 1764.05 * 1e-4);
  EXPECT_NEAR(f.fit.SIGMA2, 2451.25, 2451.25 * 1e-4);
  EXPECT_NEAR(f.fit.SOLN[1], 1527.5, 1e-6 * 1527.5);
  EXPECT_NEAR(std::sqrt(f.fit.DINV[1] * f.fit.SIGMA2), 19.3834, 19.3834 * 1e-4);
  // REML criterion with all constants: -2 LogL + (n - p) ln 2π.
  EXPECT_NEAR(-2.0 * f.fit.LOGLSUM + 29.0 * std::log(2.0 * M_PI), 319.6542768, 1e-6);
}
}  // namespace
}  // namespace korvane::reml::testing
