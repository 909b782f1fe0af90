// How the terms outside the classify set enter a prediction, each against the dense mixed-
// model equations of a full-rank (corner-point) parameterisation at the program's
// variance estimates: a fixed factor averaged with equal or given weights, a covariate at its
// mean, a random factor ignored, averaged or classified, terms left out by !IGNORE and
// !ONLYUSE, and averaging over the combinations present in the data.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "predictjob.h"

using namespace korvane_test;

namespace {

// treat (3 levels) and soil (4 levels) fixed, site (5 levels) random, covariate x; the
// treat 3 x soil 4 plots are missing.
struct Trial {
  std::vector<int> treat, soil, site;
  std::vector<double> x, y;
  std::string csv;
  double xmean = 0.0;
};

Trial makeTrial() {
  Trial t;
  std::mt19937 rng(2023);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 10.0);
  std::vector<double> siteEffect(5);
  for (double& s : siteEffect) s = 2.0 * noise(rng);
  std::ostringstream csv;
  csv << "treat,soil,site,x,y\n";
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 4; ++b)
      for (int s = 1; s <= 5; ++s) {
        if (a == 3 && b == 4) continue;
        const double x = std::round(unif(rng) * 100.0) / 100.0;
        const double y = std::round((20.0 + 2.0 * a - 1.5 * b + 0.4 * x + siteEffect[s - 1] + noise(rng)) * 100.0) / 100.0;
        csv << a << ',' << b << ',' << s << ',' << x << ',' << y << '\n';
        t.treat.push_back(a);
        t.soil.push_back(b);
        t.site.push_back(s);
        t.x.push_back(static_cast<float>(x));
        t.y.push_back(static_cast<float>(y));
      }
  for (double v : t.x) t.xmean += v;
  t.xmean /= static_cast<double>(t.x.size());
  t.csv = csv.str();
  return t;
}

// A prediction in the factor coding of the model: coefficients of mu, treat 1..3, soil
// 1..4, x and site 1..5.
struct Coefficients {
  double mu = 1.0;
  std::vector<double> treat = std::vector<double>(3, 0.0), soil = std::vector<double>(4, 0.0), site = std::vector<double>(5, 0.0);
  double x = 0.0;
  // The corner-point row (mu, treat 2..3, soil 2..4, x, site 1..5); valid for estimable
  // coefficients (treat and soil coefficients each sum to mu's).
  std::vector<double> row() const {
    std::vector<double> r{mu, treat[1], treat[2], soil[1], soil[2], soil[3], x};
    r.insert(r.end(), site.begin(), site.end());
    return r;
  }
};

class Averaging : public ::testing::Test {
 protected:
  void SetUp() override {
    t = makeTrial();
    const std::string ks =
        "Averaging in predictions\n treat !I 3\n soil !I 4\n site !I 5\n x\n y\n"
        "data.csv !SKIP 1\n"
        "y ~ mu treat soil x !r site\n" + statements();
    run.run(ks, "data.csv", t.csv);
    ASSERT_NE(run.screen.find("LogL Converged"), std::string::npos) << run.screen;
  }

  virtual std::string statements() const {
    return "PREDICT treat\n"
           "PREDICT treat !AVE soil 0.1 0.2 0.3 0.4\n"
           "PREDICT treat !AVE site\n"
           "PREDICT treat !IGNORE x\n"
           "PREDICT treat site !ONLYUSE mu treat soil site\n"
           "PREDICT treat !PRESENT treat soil\n";
  }

  DenseOracle oracle() {
    const std::size_t n = t.y.size();
    Matrix X(n, std::vector<double>(7, 0.0)), Z(n, std::vector<double>(5, 0.0));
    for (std::size_t r = 0; r < n; ++r) {
      X[r][0] = 1.0;
      if (t.treat[r] > 1) X[r][t.treat[r] - 1] = 1.0;
      if (t.soil[r] > 1) X[r][3 + t.soil[r] - 2] = 1.0;
      X[r][6] = t.x[r];
      Z[r][t.site[r] - 1] = 1.0;
    }
    return DenseOracle(X, Z, std::vector<double>(5, run.gamma(1)), t.y, run.sigma2());
  }

  // Statement k's rows against the oracle rows `expected`, in order.
  void check(int k, const std::vector<Coefficients>& expected) {
    const DenseOracle o = oracle();
    const auto b = run.block(k);
    ASSERT_EQ(b.m, static_cast<std::int64_t>(expected.size()) + 1) << "statement " << k;
    for (std::size_t r = 1; r <= expected.size(); ++r) {
      const auto x = expected[r - 1].row();
      EXPECT_NEAR(b.value(r), o.value(x), 1e-6) << "statement " << k << " row " << r;
      EXPECT_NEAR(std::sqrt(run.sigma2() * b.variance(r)), o.se(x), 1e-6) << "statement " << k << " row " << r;
    }
  }

  // treat a with soil weights w, x at `x`, site coefficients s.
  Coefficients cell(int a, const std::vector<double>& w, double x, const std::vector<double>& s = {}) {
    Coefficients c;
    c.treat[a - 1] = 1.0;
    c.soil = w;
    c.x = x;
    if (!s.empty()) c.site = s;
    return c;
  }

  PredictRun run;
  TempFolder folder;
  Trial t;
};

const std::vector<double> kEven{0.25, 0.25, 0.25, 0.25};

TEST_F(Averaging, FixedFactorEvenlyCovariateAtItsMeanRandomFactorIgnored) {
  check(1, {cell(1, kEven, t.xmean), cell(2, kEven, t.xmean), cell(3, kEven, t.xmean)});
}

TEST_F(Averaging, GivenWeightsOnTheAveragedFactor) {
  const std::vector<double> w{0.1, 0.2, 0.3, 0.4};
  check(2, {cell(1, w, t.xmean), cell(2, w, t.xmean), cell(3, w, t.xmean)});
}

TEST_F(Averaging, RandomFactorAveragedOrClassifiedEntersTheRows) {
  const std::vector<double> fifth(5, 0.2);
  check(3, {cell(1, kEven, t.xmean, fifth), cell(2, kEven, t.xmean, fifth), cell(3, kEven, t.xmean, fifth)});
  // !ONLYUSE leaves x out; site is classified, so each row holds one site effect.
  std::vector<Coefficients> rows;
  for (int a = 1; a <= 3; ++a)
    for (int s = 1; s <= 5; ++s) {
      std::vector<double> one(5, 0.0);
      one[s - 1] = 1.0;
      rows.push_back(cell(a, kEven, 0.0, one));
    }
  check(5, rows);
}

TEST_F(Averaging, IgnoredTermGivesNoEntry) {
  check(4, {cell(1, kEven, 0.0), cell(2, kEven, 0.0), cell(3, kEven, 0.0)});
}

TEST_F(Averaging, PresentListAveragesOverTheCombinationsInTheData) {
  // treat 3 never meets soil 4: its row averages over soils 1 to 3 only.
  check(6, {cell(1, kEven, t.xmean), cell(2, kEven, t.xmean), cell(3, {1.0 / 3, 1.0 / 3, 1.0 / 3, 0.0}, t.xmean)});
}

// Statements after the VCC lines meet the terms in fitted order: site is still random.
class AfterVcc : public Averaging {
 protected:
  std::string statements() const override { return "VCC site !G P\nPREDICT treat\nPREDICT treat !AVE site\n"; }
};

TEST_F(AfterVcc, StatementsAfterTheVccLines) {
  const std::vector<double> fifth(5, 0.2);
  check(1, {cell(1, kEven, t.xmean), cell(2, kEven, t.xmean), cell(3, kEven, t.xmean)});
  check(2, {cell(1, kEven, t.xmean, fifth), cell(2, kEven, t.xmean, fifth), cell(3, kEven, t.xmean, fifth)});
}

}  // namespace
