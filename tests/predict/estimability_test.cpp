// Not-estimable predictions: a variety missing from every plot of one site makes that
// site-by-variety cell, and the variety's mean over sites, not estimable. The code is shown,
// the rows are left out of the file unless !PRINTALL is given, and the average SED is that
// of the estimable predictions (dense oracle over the cells present), with and without the
// full variance matrix.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "predictjob.h"

using namespace korvane_test;

namespace {

struct Trial {
  std::vector<int> site, variety, block;
  std::vector<double> y;
  std::string csv;
};

// Two sites of three blocks; variety 3 is not sown at site 2.
Trial makeTrial() {
  Trial t;
  std::mt19937 rng(77);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::ostringstream csv;
  csv << "site,block,variety,y\n";
  for (int s = 1; s <= 2; ++s)
    for (int b = 1; b <= 3; ++b) {
      const double blockEffect = 1.5 * noise(rng);
      for (int v = 1; v <= 3; ++v) {
        if (s == 2 && v == 3) continue;
        const double y = std::round((10.0 + 3.0 * s + v + blockEffect + noise(rng)) * 100.0) / 100.0;
        csv << s << ',' << (s - 1) * 3 + b << ',' << v << ',' << y << '\n';
        t.site.push_back(s);
        t.block.push_back((s - 1) * 3 + b);
        t.variety.push_back(v);
        t.y.push_back(static_cast<float>(y));
      }
    }
  t.csv = csv.str();
  return t;
}

class NotEstimable : public ::testing::Test {
 protected:
  void SetUp() override {
    t = makeTrial();
    const std::string ks =
        "Aliased cell\n site !I 2\n block !I 6\n variety !I 3\n y\n"
        "data.csv !SKIP 1\n"
        "y ~ mu site variety site.variety !r block\n"
        "PREDICT site variety\n"
        "PREDICT site variety !SED\n"
        "PREDICT site variety !PRINTALL\n"
        "PREDICT variety\n";
    run.run(ks, "data.csv", t.csv);
    ASSERT_NE(run.screen.find("LogL Converged"), std::string::npos) << run.screen;
    kpv = linesOf("job.kpv");
  }

  // Cell means of the five cells present (site-major), then the six blocks.
  DenseOracle oracle() {
    const std::size_t n = t.y.size();
    Matrix X(n, std::vector<double>(5, 0.0)), Z(n, std::vector<double>(6, 0.0));
    for (std::size_t r = 0; r < n; ++r) {
      X[r][(t.site[r] - 1) * 3 + t.variety[r] - 1] = 1.0;
      Z[r][t.block[r] - 1] = 1.0;
    }
    return DenseOracle(X, Z, std::vector<double>(6, run.gamma(1)), t.y, run.sigma2());
  }

  PredictRun run;
  TempFolder folder;
  Trial t;
  std::vector<std::string> kpv;
};

TEST_F(NotEstimable, MissingCellAndTheMeanOverItAreFlagged) {
  // Cells in the order (1,1) (1,2) (1,3) (2,1) (2,2) (2,3).
  for (int k = 1; k <= 3; ++k)
    for (int r = 1; r <= 6; ++r) EXPECT_EQ(run.notEstimable(k, r), r == 6) << "statement " << k << " row " << r;
  for (int r = 1; r <= 3; ++r) EXPECT_EQ(run.notEstimable(4, r), r == 3);
  const DenseOracle o = oracle();
  const auto b = run.block(1);
  for (int r = 1; r <= 5; ++r) {
    std::vector<double> x(11, 0.0);
    x[r - 1] = 1.0;
    EXPECT_NEAR(b.value(r), o.value(x), 1e-6);
    EXPECT_NEAR(std::sqrt(run.sigma2() * b.variance(r)), o.se(x), 1e-6);
  }
}

TEST_F(NotEstimable, RowsHiddenUnlessPrintAllAndCounted) {
  int starred = 0, notes = 0;
  for (const auto& l : kpv) {
    starred += l.find("  *\t") != std::string::npos;
    notes += l == "   Note: 1 of the predicted values are Not Estimable.";
  }
  EXPECT_EQ(starred, 1);  // statement 3 only
  EXPECT_EQ(notes, 4);
}

TEST_F(NotEstimable, AverageSedLeavesTheNotEstimableRowOut) {
  const DenseOracle o = oracle();
  double sum = 0.0;
  int pairs = 0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < i; ++j) {
      std::vector<double> x(11, 0.0);
      x[i] = 1.0;
      x[j] = -1.0;
      sum += o.covariance(x, x);
      ++pairs;
    }
  const double expected = std::sqrt(sum / pairs);
  for (int k = 1; k <= 3; ++k) {
    const std::string line = kpvLine(kpv, "Average Standard Error of Difference", k);
    ASSERT_FALSE(line.empty());
    EXPECT_NEAR(std::stod(line.substr(line.rfind(' '))), expected, 6e-5) << "statement " << k;
  }
}

}  // namespace
