// Weighted normal traits of a multivariate model, y1 !WT w1 y2 !WT w2 ~ Trait Trait.x !r
// us(Trait).block: a record of weight w has residual variance σ²/w, so a unit's residual matrix
// is W^-1/2 Σ W^-1/2 and the log-likelihood carries -½ log of its determinant. The program is
// run on simulated data with missing records; at its estimates the dense REML of that model,
// built here with LAPACK, must have a zero score, the same log-likelihood and the same GLS
// fixed effects.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "twotraits.h"

namespace korvane::reml::testing {
namespace {

// Two normal traits with the blocks' G = [[0.8, 0.4], [0.4, 1.0]] and a unit residual Σ =
// [[1.0, 0.5], [0.5, 1.2]] scaled by the records' weights (0.25 to 4, per record and trait);
// a fraction `missing` of the units lacks trait 1 and as many lack trait 2.
TwoTraits simulateWeighted(int blocks, int perBlock, std::uint64_t seed, double missing) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  static constexpr double kWeights[] = {0.25, 0.5, 1.0, 2.0, 4.0};
  TwoTraits d;
  d.binomial[0] = d.binomial[1] = false;
  d.blocks = blocks;
  const double g11 = std::sqrt(0.8), g21 = 0.4 / g11, g22 = std::sqrt(1.0 - g21 * g21);
  const double s21 = 0.5, s22 = std::sqrt(1.2 - s21 * s21);
  std::ostringstream csv;
  csv << "block,x,y1,w1,y2,w2\n";
  for (int b = 0; b < blocks; ++b) {
    const double z1 = z(gen), z2 = z(gen);
    const double u[2] = {g11 * z1, g21 * z1 + g22 * z2};
    for (int k = 0; k < perBlock; ++k, ++d.units) {
      const double x = std::round(1e4 * (2.0 * u01(gen) - 1.0)) / 1e4, e1 = z(gen);
      const double e[2] = {e1, s21 * e1 + s22 * z(gen)}, mean[2] = {1.0 + 0.6 * x, 2.0 - 0.4 * x};
      const double r = u01(gen);
      const int lost = r < missing ? 0 : r < 2 * missing ? 1 : -1;
      csv << 'B' << b + 1 << ',' << x;
      for (int t = 0; t < 2; ++t) {
        const double w = kWeights[static_cast<int>(5 * u01(gen))];
        if (t == lost) {
          csv << ",NA," << w;
          ++d.missing;
          continue;
        }
        const double y = std::round(1e4 * (mean[t] + u[t] + e[t] / std::sqrt(w))) / 1e4;
        csv << ',' << y << ',' << w;
        d.obs.push_back({d.units, t, b, x, y, w});
      }
      csv << '\n';
    }
  }
  d.csv = csv.str();
  return d;
}

// The dense model of the data with the weights of the traits named `weighted` (others 1).
Working denseModel(const TwoTraits& d, const bool weighted[2]) {
  Working m{d, {}, {}};
  for (const Obs& o : d.obs) {
    m.z.push_back(o.y);
    m.w.push_back(weighted[o.trait] ? o.n : 1.0);
  }
  return m;
}

std::string weightedJob(const std::string& responses, const std::string& residual) {
  return "Weighted traits\n block !A\n x\n y1\n w1\n y2\n w2\ndata.csv !SKIP 1 !EXTRA 6\n" + responses +
         " ~ Trait Trait.x !r us(Trait).block\nresidual " + residual + "\n";
}

// The program's residual parameters as (s11, s21, s22).
enum class Residual { kUnstructured, kDiagonal, kCorrelation };

std::vector<double> asUnstructured(const std::vector<double>& p, Residual form) {
  switch (form) {
    case Residual::kDiagonal: return {p[0], p[1], p[2], p[3], 0.0, p[4]};
    case Residual::kCorrelation: return {p[0], p[1], p[2], p[4], p[3] * std::sqrt(p[4] * p[5]), p[5]};
    default: return p;
  }
}

// Every residual form and every placing of the weights: the program's estimates are a
// stationary point of the weighted dense REML, with its log-likelihood, fixed effects and
// residual degrees of freedom (missing records take none). The correlation form is fitted
// to complete units, with the residual scale fixed (its variances carry the scale).
TEST(WeightedTraits, EstimatesAreTheWeightedRemlOptimum) {
  const TwoTraits gaps = simulateWeighted(30, 6, 4101, 0.1), complete = simulateWeighted(30, 6, 4102, 0.0);
  ASSERT_GT(gaps.missing, 20);
  struct Case {
    const char* tag;
    const char* responses;
    const char* residual;
    Residual form;
    bool weighted[2];
    const TwoTraits& d;
  };
  const Case cases[] = {
      {"us", "y1 !WT w1 y2 !WT w2", "units.us(Trait)", Residual::kUnstructured, {true, true}, gaps},
      {"diag", "y1 !WT w1 y2 !WEI w2", "units.diag(Trait)", Residual::kDiagonal, {true, true}, gaps},
      {"first", "y1 !WT w1 y2", "units.us(Trait)", Residual::kUnstructured, {true, false}, gaps},
      {"second", "y1 y2 !WT w2", "units.us(Trait)", Residual::kUnstructured, {false, true}, gaps},
      {"second_diag", "y1 y2 !WT w2", "units.diag(Trait)", Residual::kDiagonal, {false, true}, gaps},
      {"coruh", "y1 !WT=w1 y2 !WT=w2 !SIG 1", "units.coruh(Trait)", Residual::kCorrelation, {true, true}, complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const Program p = runProgram(std::string("weighted_") + c.tag, weightedJob(c.responses, c.residual),
                                 {{"data.csv", c.d.csv}});
    ASSERT_TRUE(korvane_test::exitedWith(p.run, 0));
    ASSERT_NE(p.ksr.find("LogL Converged"), std::string::npos) << p.ksr;
    ASSERT_EQ(p.theta.size(), c.form == Residual::kDiagonal ? 5u : 6u) << p.ksr;
    const Working m = denseModel(c.d, c.weighted);
    const Reml at = reml(m, asUnstructured(p.theta, c.form));
    ASSERT_TRUE(at.ok);
    for (int k = 0; k < kParams; ++k) {
      if (c.form == Residual::kDiagonal && k == 4) continue;  // σ21 is not a parameter there
      EXPECT_NEAR(at.score[k], 0.0, 2e-3) << "parameter " << k + 1;
    }
    EXPECT_NEAR(p.logl, at.logl, 0.01);
    const auto beta = programBeta(p);
    for (int b = 0; b < kFixed; ++b) EXPECT_NEAR(beta[b], at.beta[b], 1e-5) << "fixed effect " << b + 1;
    EXPECT_EQ(p.df, static_cast<int>(c.d.obs.size()) - kFixed);
  }
}

}  // namespace
}  // namespace korvane::reml::testing
