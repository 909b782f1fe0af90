// The predictions are formed inside the fit: once the fit has converged it runs one more
// iteration, and that iteration absorbs the prediction rows through its own factored
// equations, at the parameter values it was formed with, before its update. That iteration's
// convergence test decides the status words.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "predictjob.h"

using namespace korvane_test;

namespace {

// treat (3 levels) fixed, block (6 levels) random with a large variance against the
// residual, one plot per treat and block and a second for treat 1.
struct Trial {
  std::vector<int> treat, block;
  std::vector<double> y;
  std::string csv;
};

Trial makeTrial() {
  Trial t;
  std::mt19937 rng(38);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::ostringstream csv;
  csv << "treat,block,y\n";
  for (int b = 1; b <= 6; ++b) {
    const double blockEffect = 3.0 * noise(rng);
    for (int a : {1, 1, 2, 3}) {
      const double y = std::round((10.0 + 1.5 * a + blockEffect + noise(rng)) * 100.0) / 100.0;
      csv << a << ',' << b << ',' << y << '\n';
      t.treat.push_back(a);
      t.block.push_back(b);
      t.y.push_back(static_cast<float>(y));
    }
  }
  t.csv = csv.str();
  return t;
}

const char* kModel =
    "Predictions in the final iteration\n treat !I 3\n block !I 6\n y\n"
    "data.csv !SKIP 1 !DDF -1\n"
    "y ~ mu treat !r block\n";
const char* kStatements = "PREDICT treat\nPREDICT block\n";

// The dense mixed-model equations of mu, treat 2..3 (corner points) and block 1..6 at the
// variance ratio g, with the residual scale y'Py / (n - 3) that those equations give.
struct Dense {
  Matrix X, Z;
  double sigma2 = 0.0;
  std::unique_ptr<DenseOracle> oracle;

  Dense(const Trial& t, double g) {
    const std::size_t n = t.y.size();
    X.assign(n, std::vector<double>(3, 0.0));
    Z.assign(n, std::vector<double>(6, 0.0));
    for (std::size_t r = 0; r < n; ++r) {
      X[r][0] = 1.0;
      if (t.treat[r] > 1) X[r][t.treat[r] - 1] = 1.0;
      Z[r][t.block[r] - 1] = 1.0;
    }
    oracle = std::make_unique<DenseOracle>(X, Z, std::vector<double>(6, g), t.y, 1.0);
    double yPy = 0.0;  // y'y - b'W'y = sum of y (y - W b)
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<double> w(X[r]);
      w.insert(w.end(), Z[r].begin(), Z[r].end());
      yPy += t.y[r] * (t.y[r] - oracle->value(w));
    }
    sigma2 = yPy / static_cast<double>(n - 3);
  }
};

// Coefficients of a prediction of treat a (0: averaged over the treatments) and block b
// (0: the random blocks left out).
std::vector<double> row(int a, int b) {
  std::vector<double> x(9, 0.0);
  x[0] = 1.0;
  for (int k = 2; k <= 3; ++k) x[k - 1] = a == 0 ? 1.0 / 3.0 : a == k ? 1.0 : 0.0;
  if (b > 0) x[3 + b - 1] = 1.0;
  return x;
}

class FinalIteration : public ::testing::Test {
 protected:
  TempFolder folder;
  Trial t = makeTrial();
};

TEST_F(FinalIteration, PredictionsComeFromTheExtraIterationsEquations) {
  PredictRun without;
  without.run(kModel, "data.csv", t.csv);
  ASSERT_NE(without.screen.find("LogL Converged"), std::string::npos) << without.screen;
  PredictRun run;
  run.run(std::string(kModel) + kStatements, "data.csv", t.csv);
  ASSERT_NE(run.screen.find("LogL Converged"), std::string::npos) << run.screen;
  // One iteration more than the same fit without predictions, the last the limit allowed.
  EXPECT_EQ(run.fit.ITERNO, without.fit.ITERNO + 1);
  EXPECT_EQ(run.fit.MAXITER, run.fit.ITERNO);
  // The iteration updated the parameter after forming the predictions: the values they rest
  // on are the ones it was formed with, which differ from the reported estimate.
  const double g = run.formedGamma(1);
  ASSERT_NE(g, run.gamma(1));

  const Dense d(t, g);
  EXPECT_NEAR(run.sigma2(), d.sigma2, 1e-9 * d.sigma2);
  const auto check = [&](int k, int r, const std::vector<double>& x) {
    const auto b = run.block(k);
    const double se = std::sqrt(d.sigma2) * d.oracle->se(x);
    EXPECT_NEAR(b.value(r), d.oracle->value(x), 1e-9 * std::abs(d.oracle->value(x))) << "statement " << k << " row " << r;
    EXPECT_NEAR(std::sqrt(run.sigma2() * b.variance(r)), se, 1e-9 * se) << "statement " << k << " row " << r;
  };
  for (int a = 1; a <= 3; ++a) check(1, a, row(a, 0));
  for (int b = 1; b <= 6; ++b) check(2, b, row(0, b));
}

// A control file found after iteration 1: FINAL.NOW counts that iteration as converged, so
// the prediction iteration follows and, the log-likelihood still moving, ends the fit
// unconverged with its predictions written; ABORT.NOW ends the fit before any prediction
// iteration, and the report says why no predictions were written.
TEST_F(FinalIteration, ControlFilesAndTheStatusOfThePredictionIteration) {
  struct Case {
    const char* file;
    const char* status;
    bool predictions;
  };
  for (const Case& c : {Case{"FINAL.NOW", "LogL NOT Converged", true}, Case{"ABORT.NOW", "LogL NOT Converged", false}}) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove("job.kpv");
    std::ofstream(c.file) << "\n";
    PredictRun run;
    run.run(std::string(kModel) + kStatements, "data.csv", t.csv);
    EXPECT_NE(run.screen.find(c.status), std::string::npos) << run.screen;
    EXPECT_FALSE(std::filesystem::exists(c.file));
    EXPECT_EQ(run.fit.ITERNO, c.predictions ? 2 : 1);
    EXPECT_EQ(std::filesystem::exists("job.kpv"), c.predictions);
    const std::string ksr = fileText("job.ksr");
    EXPECT_EQ(ksr.find("Predictions not formed") != std::string::npos, !c.predictions) << ksr;
  }
}

}  // namespace
