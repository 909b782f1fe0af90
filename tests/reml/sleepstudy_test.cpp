// Random intercept and slope per subject under an unstructured 2 x 2 covariance, run by the
// program on examples/sleepstudy.ks, against the published REML estimates of the sleep
// deprivation study (612.10, 35.07, correlation 0.07, residual 654.94).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fitjob.h"

namespace korvane::reml::testing {
namespace {

namespace fs = std::filesystem;

TEST(SleepStudy, RandomRegressionMatchesPublishedEstimates) {
  const fs::path dir = scratch("program_sleepstudy");
  const fs::path examples = fs::path(KORVANE_SOURCE_DIR) / "examples";
  for (const std::string f : {"sleepstudy.ks", "sleepstudy.csv"})
    fs::copy_file(examples / f, dir / f, fs::copy_options::overwrite_existing);
  const auto run = korvane_test::runKorvane(dir, "sleepstudy.ks");
  ASSERT_EQ(run.status, 0) << run;

  // The us rows (label, row, column, order, gamma, sigma) and the residual row.
  double G[2][2] = {{0, 0}, {0, 0}}, residual = 0;
  std::string finished;
  std::ifstream in(dir / "sleepstudy.ksr");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string label;
    f >> label;
    if (label.rfind("us(pol(Days,1))_", 0) == 0) {
      int i = 0, j = 0, order = 0;
      double gamma = 0, sigma = 0;
      ASSERT_TRUE(f >> i >> j >> order >> gamma >> sigma) << line;
      G[i - 1][j - 1] = G[j - 1][i - 1] = sigma;
    } else if (label == "Residual_units") {
      double order = 0, gamma = 0;
      f >> order >> gamma >> residual;
    } else if (label == "Finished:") {
      finished = line;
    }
  }
  EXPECT_NE(finished.find("LogL Converged"), std::string::npos);

  // The basis is the normalised Legendre pair on Days mapped onto [-1, 1]:
  // P0 = 1/sqrt(2), P1 = sqrt(3/2) (Days - 4.5) / 4.5, i.e. [P0 P1] = [1 Days] T, so the
  // covariance of (intercept, slope) is T G T'.
  const double c0 = 1 / std::sqrt(2.0), c1 = std::sqrt(1.5);
  const double T[2][2] = {{c0, -c1}, {0, c1 / 4.5}};
  double R[2][2] = {{0, 0}, {0, 0}};
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) R[a][b] += T[a][k] * G[k][l] * T[b][l];
  // Three significant digits of the published values (the correlation 0.07 is 0.0656).
  EXPECT_NEAR(R[0][0], 612.10, 0.5) << "intercept variance";
  EXPECT_NEAR(R[1][1], 35.07, 0.05) << "slope variance";
  EXPECT_NEAR(R[0][1] / std::sqrt(R[0][0] * R[1][1]), 0.0656, 0.0005);
  EXPECT_NEAR(residual, 654.94, 0.5);
}

}  // namespace
}  // namespace korvane::reml::testing
