// Two traits with an unstructured residual: PREDICT variety gives one row per variety and
// trait, traits varying fastest, labelled with the response names. With the same complete
// design for both traits the generalised least-squares estimates are the per-trait means
// and var(mean) = sigma_tt / n: the closed form the rows are checked against.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/records.h"
#include "predictjob.h"

using namespace korvane_test;

TEST(TwoTraits, PredictionsPerTraitAgainstTheClosedForm) {
  TempFolder folder;
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::ostringstream csv;
  csv << "variety,y1,y2\n";
  std::vector<std::vector<double>> sum(3, std::vector<double>(2, 0.0));
  const int reps = 6;
  for (int v = 1; v <= 3; ++v)
    for (int r = 0; r < reps; ++r) {
      const double e1 = noise(rng), e2 = 0.6 * e1 + noise(rng);
      const double y1 = std::round((10.0 + v + e1) * 100.0) / 100.0;
      const double y2 = std::round((30.0 - 2.0 * v + 2.0 * e2) * 100.0) / 100.0;
      csv << v << ',' << y1 << ',' << y2 << '\n';
      sum[v - 1][0] += static_cast<float>(y1);
      sum[v - 1][1] += static_cast<float>(y2);
    }
  PredictRun run;
  run.run("Two traits\n variety !I 3\n y1\n y2\ndata.csv !SKIP 1\ny1 y2 ~ Trait Trait.variety\nPREDICT variety\n",
          "data.csv", csv.str());
  ASSERT_NE(run.screen.find("LogL Converged"), std::string::npos) << run.screen;
  // The residual variances are the parameters of type V (the scale is fixed at 1), at the
  // values of the pass that formed the predictions.
  std::vector<double> variances;
  for (int q = 1; q <= run.job.fit.params.NGAMMA; ++q)
    if (run.job.fit.params.GAMMATYPE[q - 1] == korvane::model::kVariance) variances.push_back(run.formedGamma(q));
  ASSERT_EQ(variances.size(), 2u);
  const auto b = run.block(1);
  ASSERT_EQ(b.m, 7);
  for (int v = 1; v <= 3; ++v)
    for (int t = 1; t <= 2; ++t) {
      const int r = (v - 1) * 2 + t;
      EXPECT_NEAR(b.value(r), sum[v - 1][t - 1] / reps, 1e-6) << "variety " << v << " trait " << t;
      EXPECT_NEAR(std::sqrt(run.sigma2() * b.variance(r)), std::sqrt(variances[t - 1] / reps), 1e-6);
    }
  const auto kpv = linesOf("job.kpv");
  EXPECT_NE(kpvLine(kpv, "Prediction\tStnd_Error\tEcode\tvariety\tTrait"), "");
  int y1 = 0, y2 = 0;
  for (const auto& l : kpv) {
    y1 += l.size() > 3 && l.compare(l.size() - 3, 3, "\ty1") == 0;
    y2 += l.size() > 3 && l.compare(l.size() - 3, 3, "\ty2") == 0;
  }
  EXPECT_EQ(y1, 3);
  EXPECT_EQ(y2, 3);
}
