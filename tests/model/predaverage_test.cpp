// Prediction rows: variables outside the classify set are averaged over.
#include <gtest/gtest.h>

#include <cmath>

#include "fixture.h"
#include "model/designrow.h"

using namespace korvane;
using namespace korvane::testing;
using korvane::datainput::VarWord;
using korvane::model::TermWord;

namespace {

// What one DESIGNROW call leaves behind: its column and value pairs in the order they were formed,
// and the missing figure it returned through its argument.
struct Entry {
  std::vector<std::pair<int, double>> pairs;
  std::int32_t missing = 0;
};

// The entries of variable v in a prediction row whose fill record is all missing.
Entry average(Job& job, std::int32_t v, const model::PREDCONTEXT* pred = nullptr) {
  // With NA in each field no variable has a classify value, so DESIGNROW has to take the averaging
  // path for whichever v is asked for.
  std::vector<float> fill(job.data.NFIELDS, NA);
  std::vector<double> values(16);
  std::vector<std::int32_t> cols(16);
  std::int32_t count = 0, missing = 0;
  // The column base of 10 makes the first entry column 11, which is why the expected pairs below
  // start there. count and missing come back by reference.
  model::DESIGNROW(job, v, values.data(), cols.data(), 10, count, 0, 1, 1, 0, fill.data(), missing, pred);
  Entry e;
  for (int k = 0; k < count; ++k) e.pairs.emplace_back(cols[k], values[k]);
  e.missing = missing;
  return e;
}

// Parses text as the right side of a model and returns the VARTABLE entry of its last term,
// without sign. NTRAITS is cleared first and JOBSTATUS afterwards, so one job can parse several
// formulas in turn.
std::int32_t term(Job& job, const std::string& text) {
  setLine(job, "y ~ " + text);
  job.model.NTRAITS = 0;
  model::PARSEMODEL(job);
  job.JOBSTATUS = 0;
  return std::abs(job.model.MODELTERMS.back().word(TermWord::kVariable));
}

}  // namespace

TEST(PredictionRows, AveragesOverFactorsCovariatesAndFunctions) {
  auto job = makeJob({{"y", 0, 1}, {"A", 2, 4}, {"x", 0, 1}, {"B", 2, 3}}, {{1, 1, 2.0f, 1}});
  // The averages of x and its functions start from this word, so it must be set before they are
  // asked for.
  datainput::VAR(*job, 3).real(VarWord::kMean) = 2.5f;  // mean of x from the data summary
  using P = std::vector<std::pair<int, double>>;
  EXPECT_EQ(average(*job, 2).pairs, (P{{11, 0.25}, {12, 0.25}, {13, 0.25}, {14, 0.25}}));
  // A covariate is averaged at its mean, and so are functions of it.
  EXPECT_EQ(average(*job, 3).pairs, (P{{11, 2.5}}));
  EXPECT_EQ(average(*job, term(*job, "lin(x)")).pairs, (P{{11, 2.5}}));
  // At the mean the argument is 2.5 - 3 = -0.5, which has no logarithm; the row reports this
  // through missing.
  const Entry logged = average(*job, term(*job, "log(x,-3)"));
  EXPECT_EQ(logged.missing, -1);
  EXPECT_NEAR(average(*job, term(*job, "log(x,1)")).pairs[0].second, std::log(3.5), 1e-12);
  const std::int32_t at = term(*job, "at(B,2)");
  ASSERT_EQ(average(*job, at).pairs.size(), 1u);
  // Level 2 is one of the three equally weighted levels of B, hence a single entry of 1/3.
  EXPECT_NEAR(average(*job, at).pairs[0].second, 1.0 / 3.0, 1e-15);
  EXPECT_EQ(average(*job, datainput::FINDVARIABLE(*job, "mu")).pairs, (P{{11, 1.0}}));
}

TEST(PredictionRows, StatementWeightsAndContrasts) {
  auto job = makeJob({{"y", 0, 1}, {"A", 2, 4}, {"B", 2, 3}}, {{1, 1, 1}});
  // Weights in RWORK: four for A, three for B.
  const std::int64_t w = jobcontrol::TAKERWORK(*job, 7);
  const double weights[] = {0.1, 0.2, 0.3, 0.4, 0.2, 0.3, 0.5};
  std::copy(weights, weights + 7, job->work.RPTR(w));
  const std::int32_t cB = term(*job, "c(B)");
  std::vector<std::array<std::int32_t, 10>> slots(2);
  slots[0] = {2, 2, 0, 0, 0, 4, static_cast<std::int32_t>(w), 5, 0, 0};
  // The position w + 4 steps over A's four weights. The slot counts three weights, one for each
  // level of B, although c(B) has two columns.
  slots[1] = {cB, cB, 0, 0, 0, 3, static_cast<std::int32_t>(w + 4), 4, 0, 0};
  const model::PREDCONTEXT pred{&slots, 2, 0};
  using P = std::vector<std::pair<int, double>>;
  EXPECT_EQ(average(*job, 2, &pred).pairs, (P{{11, 0.1}, {12, 0.2}, {13, 0.3}, {14, 0.4}}));
  const Entry contrast = average(*job, cB, &pred);
  ASSERT_EQ(contrast.pairs.size(), 2u);
  // A contrast column is the weight of its level less that of the last level: 0.2 - 0.5 = -0.3,
  // then 0.3 - 0.5 = -0.2.
  EXPECT_NEAR(contrast.pairs[0].second, -0.3, 1e-15);
  EXPECT_NEAR(contrast.pairs[1].second, -0.2, 1e-15);
  EXPECT_EQ(job->messages.MSGCOUNT, 0);
}

TEST(PredictionRows, InterpolatedTableRows) {
  // Two rows, each a value followed by two columns. At 2.5 the fraction is 0.75, giving 10 + 0.75
  // * 20 = 25 and 100 + 0.75 * 200 = 250. Beyond either end the nearest row is taken unchanged: 30
  // at 9.0 and 100 at 0.0.
  const double table[] = {1.0, 10.0, 100.0, 3.0, 30.0, 300.0};
  double out[2];
  model::INTERPTABLE(out, 2, 2, table, 2.5);
  EXPECT_DOUBLE_EQ(out[0], 25.0);
  EXPECT_DOUBLE_EQ(out[1], 250.0);
  model::INTERPTABLE(out, 2, 2, table, 9.0);
  EXPECT_DOUBLE_EQ(out[0], 30.0);
  model::INTERPTABLE(out, 2, 2, table, 0.0);
  EXPECT_DOUBLE_EQ(out[1], 100.0);
}
