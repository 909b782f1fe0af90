// The equation order changes the speed of a fit, never its results: the group orderings
// (!EQN 7 and 9) give the log-likelihood, the variance parameters and the solutions of the
// METIS order (!EQN 8) to 1e-9 relative, on the example data and on crossed random factors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fitjob.h"
#include "jobcontrol/qualifiers.h"

namespace korvane::reml::testing {
namespace {

const std::string kExamples = std::string(KORVANE_SOURCE_DIR) + "/examples/";

// Three crossed random factors over unbalanced records (fixed seed), so that the orderings
// meet fill, twins and rows of many counts.
Data crossedFactors() {
  Data d;
  d.names = {"a", "b", "c"};
  d.levels = {40, 25, 12};
  d.factors.resize(3);
  std::mt19937 rng(20261217);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<std::vector<double>> effect(3);
  for (int f = 0; f < 3; ++f)
    for (int l = 0; l < d.levels[f]; ++l) effect[f].push_back((f + 1) * z(rng));
  for (int r = 0; r < 700; ++r) {
    double y = 50.0 + z(rng);
    for (int f = 0; f < 3; ++f) {
      const int level = static_cast<int>(rng() % static_cast<unsigned>(d.levels[f]));
      d.factors[f].push_back(level + 1);
      y += effect[f][level];
    }
    d.y.push_back(y);
  }
  return d;
}

struct Fitted {
  double logl, sigma2;
  std::vector<double> gammas, soln;
};

Fitted fitWith(const Data& d, int method, const std::string& tag) {
  FitJob f(d, tag + "_eqn" + std::to_string(method));
  jobcontrol::SETQUALIFIER(f.job, "EQN", method);
  f.run();
  EXPECT_EQ(f.job.JOBSTATUS, 0) << tag << " !EQN " << method;
  return {f.fit.LOGLSUM, f.fit.SIGMA2, f.job.fit.params.GAMMAS, f.fit.SOLN};
}

void expectClose(double a, double b, double scale, const std::string& what) {
  EXPECT_LE(std::abs(a - b), 1e-9 * std::max(std::abs(b), scale)) << what << ": " << a << " vs " << b;
}

TEST(EquationOrder, GroupOrderingsFitAsMetisDoes) {
  struct Case {
    const char* tag;
    Data data;
  };
  const Case cases[] = {{"dyestuff", readCsv(kExamples + "dyestuff.csv", 1)},
                        {"penicillin", readCsv(kExamples + "penicillin.csv", 0)},
                        {"crossed", crossedFactors()}};
  for (const Case& c : cases) {
    const Fitted metis = fitWith(c.data, 8, c.tag);
    for (int method : {7, 9}) {
      const Fitted group = fitWith(c.data, method, c.tag);
      const std::string what = std::string(c.tag) + " !EQN " + std::to_string(method);
      expectClose(group.logl, metis.logl, 1.0, what + " LogL");
      expectClose(group.sigma2, metis.sigma2, 0.0, what + " sigma2");
      ASSERT_EQ(group.gammas.size(), metis.gammas.size());
      for (std::size_t k = 0; k < metis.gammas.size(); ++k)
        expectClose(group.gammas[k], metis.gammas[k], 1e-6, what + " gamma " + std::to_string(k + 1));
      ASSERT_EQ(group.soln.size(), metis.soln.size());
      double scale = 0.0;
      for (double s : metis.soln) scale = std::max(scale, std::abs(s));
      for (std::size_t e = 0; e < metis.soln.size(); ++e)
        expectClose(group.soln[e], metis.soln[e], scale, what + " solution " + std::to_string(e + 1));
    }
  }
}

}  // namespace
}  // namespace korvane::reml::testing
