// Acceptance fits against independent references: the closed-form ANOVA estimates of a
// balanced one-way model, the published REML estimates of the Dyestuff and Penicillin data,
// and a dense LAPACK computation of the REML criterion and its gradient at the estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fitjob.h"

using korvane::model::TermWord;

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
  // Term statistics of the last solve: non-singular equations, and the sum of squares of the
  // mean, (1'V*^-1 y)^2 / 1'V*^-1 1 with V* = I + γ ZZ' (compound symmetry per batch).
  EXPECT_EQ(f.job.model.MODELTERMS[0].word(TermWord::kConstraint), 1);
  EXPECT_EQ(f.job.model.MODELTERMS[1].word(TermWord::kConstraint), 6);
  {
    const double g = f.job.fit.params.PRVGAMMAS[0];
    double num = 0.0, den = 0.0;
    for (int b = 1; b <= 6; ++b) {
      double sum = 0.0;
      for (std::size_t r = 0; r < d.y.size(); ++r)
        if (d.factors[0][r] == b) sum += d.y[r];
      // Batch block (I + g J)^-1 = I - g/(1 + 5g) J: row sums 1 - 5g/(1 + 5g) = 1/(1 + 5g).
      num += sum / (1.0 + 5.0 * g);
      den += 5.0 / (1.0 + 5.0 * g);
    }
    EXPECT_NEAR(f.job.model.MODELTERMS[0].real(TermWord::kResult2), num * num / den, 1e-6 * num * num / den);
  }
  // REML criterion with all constants: -2 LogL + (n - p) ln 2π.
  EXPECT_NEAR(-2.0 * f.fit.LOGLSUM + 29.0 * std::log(2.0 * M_PI), 319.6542768, 1e-6);
}

// Balanced one-way data: 8 groups of 5 with group effects of variance 4 and residual
// variance 1 (fixed seed).
Data balancedOneWay() {
  Data d;
  d.names = {"group"};
  d.levels = {8};
  d.factors.resize(1);
  std::mt19937 rng(20261216);
  std::normal_distribution<double> z(0.0, 1.0);
  for (int g = 1; g <= 8; ++g) {
    const double u = 2.0 * z(rng);
    for (int k = 0; k < 5; ++k) {
      d.y.push_back(10.0 + u + z(rng));
      d.factors[0].push_back(g);
    }
  }
  return d;
}

TEST(AcceptanceFit, BalancedOneWayEqualsAnovaEstimates) {
  const Data d = balancedOneWay();
  const int a = 8, n = 5;
  std::vector<double> mean(a + 1, 0.0);
  double grand = 0.0;
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    mean[d.factors[0][r]] += d.y[r] / n;
    grand += d.y[r] / (a * n);
  }
  double ssb = 0.0, ssw = 0.0;
  for (std::size_t r = 0; r < d.y.size(); ++r) ssw += std::pow(d.y[r] - mean[d.factors[0][r]], 2);
  for (int g = 1; g <= a; ++g) ssb += n * std::pow(mean[g] - grand, 2);
  const double msw = ssw / (a * (n - 1)), msb = ssb / (a - 1);
  const double sigmaG = (msb - msw) / n;
  ASSERT_GT(sigmaG, 0.0);

  FitJob f(d, "oneway");
  f.run(4);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL Converged");
  EXPECT_NEAR(f.fit.SIGMA2, msw, 1e-6 * msw);
  EXPECT_NEAR(f.component(0), sigmaG, 1e-6 * sigmaG);
  EXPECT_NEAR(f.fit.SOLN[1], grand, 1e-9 * std::abs(grand));
}

// The REML criterion of the dense reference at the program's estimates: equal to -2 LogL plus
// (n - p) ln 2π, and stationary (central differences of the criterion in each component).
void expectStationary(const Data& d, FitJob& f) {
  const std::size_t nf = d.factors.size();
  std::vector<double> sigma(nf);
  for (std::size_t k = 0; k < nf; ++k) sigma[k] = f.component(static_cast<int>(k));
  const double s2 = f.fit.SIGMA2;
  const double crit = remlCriterion(d, sigma, s2);
  const double n = static_cast<double>(d.y.size());
  EXPECT_NEAR(-2.0 * f.fit.LOGLSUM + (n - 1) * std::log(2.0 * M_PI), crit, 1e-7 * crit);
  for (std::size_t k = 0; k <= nf; ++k) {
    auto at = [&](double h) {
      std::vector<double> s = sigma;
      double e = s2;
      (k < nf ? s[k] : e) *= 1.0 + h;
      return remlCriterion(d, s, e);
    };
    const double h = 1e-4;
    const double grad = (at(h) - at(-h)) / (2 * h);  // d criterion / d ln(component)
    EXPECT_NEAR(grad, 0.0, 1e-4) << "component " << k;
  }
}

TEST(AcceptanceFit, PenicillinMatchesPublishedEstimates) {
  const Data d = readCsv(kExamples + "penicillin.csv", 0);
  FitJob f(d, "penicillin");
  f.run(3);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL Converged");
  EXPECT_NEAR(f.component(0), 0.716908, 0.716908 * 1e-4);
  EXPECT_NEAR(f.component(1), 3.730907, 3.730907 * 1e-4);
  EXPECT_NEAR(f.fit.SIGMA2, 0.302416, 0.302416 * 1e-4);
  EXPECT_NEAR(-2.0 * f.fit.LOGLSUM + 143.0 * std::log(2.0 * M_PI), 330.8605890, 1e-6);
  expectStationary(d, f);
}

TEST(AcceptanceFit, DyestuffIsStationaryUnderTheDenseReference) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "dyestuff_dense");
  f.run(3);
  expectStationary(d, f);
}

}  // namespace
}  // namespace korvane::reml::testing
