// The PREDICT statement as users write it: what is recorded from each form, and bad input
// (a factor not in the model, a level not present, conflicting lists, too many statements,
// unknown qualifiers), which drops the statement with a clear message while the fit and its
// other results are still written.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "model/deps.h"
#include "predict/predict.h"
#include "predictjob.h"

using namespace korvane_test;
using korvane::predict::kAverage;
using korvane::predict::kWeights;

namespace {

// A factor A of 3 levels and B of 2 levels, a covariate x and a factor C outside the model.
std::string data() {
  std::ostringstream csv;
  csv << "A,B,C,x,y\n";
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 2; ++b)
      for (int r = 0; r < 3; ++r) csv << a << ',' << b << ',' << r + 1 << ',' << (a * 7 + b * 3 + r) % 5 << ',' << 10 + a + 2 * b + 0.3 * r + 0.1 * ((a * b + r) % 4) << '\n';
  return csv.str();
}

const std::string kHead = "Statements\n A !I 3\n B !I 2\n C !I 3\n x\n y\ndata.csv !SKIP 1\n";
const std::string kModel = "y ~ mu A B x\n";

struct StatementsRun {
  PredictRun run;
  std::string ksr;
  explicit StatementsRun(const std::string& statements, const std::string& before = "") {
    run.run(kHead + before + kModel + statements, "data.csv", data());
    ksr = fileText("job.ksr");
  }
  bool says(const std::string& text) const { return ksr.find(text) != std::string::npos || run.screen.find(text) != std::string::npos; }
};

TEST(PredictStatements, BadInputDropsTheStatementAndTheFitGoesOn) {
  struct Case {
    const char* statement;
    const char* message;
  };
  const Case cases[] = {
      {"PREDICT C", "Error: Failed to parse PREDICT C"},
      {"PREDICT nosuch", "Error: Failed to parse PREDICT nosuch"},
      {"PREDICT A !AVE nosuch", "Error in PREDICT ... !AVERAGE nosuch not recognised as a variable."},
      {"PREDICT A !AVE C", "Error in PREDICT ... !AVERAGE C not recognised as a variable in the model."},
      {"PREDICT A !IGNORE C", "!IGNORE/!ONLYUSE ...: C not recognised as a model term."},
      {"PREDICT A !PRESENT", "Error: Expected factor name list after PREDICT !PRESENT or !ASSOC"},
      {"PREDICT A !PRESENT A B !ASSOC B", "B is already declared in a PREDICT ... !PRESENT, !ASSOCIATE or !PARALLEL qualifier"},
      {"PREDICT A 1 5", "Error: PREDICT 1: level 5 of A is not present (3 levels); statement ignored"},
      {"PREDICT A 2 !SED 3", "Error: Failed to parse PREDICT A 2 !SED 3"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    StatementsRun r(std::string(c.statement) + "\n");
    EXPECT_TRUE(r.says(c.message)) << c.statement << "\n" << r.ksr << r.run.screen;
    EXPECT_TRUE(r.says("LogL Converged")) << c.statement;
    // Nothing is predicted for the statement; the .kpv file has no rows.
    const std::string kpv = fileText("job.kpv");
    EXPECT_EQ(kpv.find("  E\t"), std::string::npos) << c.statement << "\n" << kpv;
  }
}

TEST(PredictStatements, DiscardedStatementGivesBackItsWorkspace) {
  TempFolder folder;
  StatementsRun r("PREDICT A\n");
  korvane::Job& job = r.run.job;
  const auto rw = job.work.RWUSED, iw = job.work.IWUSED;
  const std::int32_t n = job.pred.NPREDICT();
  // The value list is taken before the unknown name fails the statement.
  job.line.set("PREDICT x 1 2 3 nosuch");
  korvane::predict::PARSEPREDICT(job, true);
  EXPECT_EQ(job.pred.NPREDICT(), n);
  EXPECT_EQ(job.work.RWUSED, rw);
  EXPECT_EQ(job.work.IWUSED, iw);
}

TEST(PredictStatements, BeforeTheModelAndTpredict) {
  TempFolder folder;
  StatementsRun r("TPREDICT A\n", "PREDICT A\n");
  EXPECT_TRUE(r.says("Error: PREDICT statements must be placed AFTER the model"));
  EXPECT_TRUE(r.says("Note: TPREDICT not yet implemented\nTPREDICT A\n"));
  EXPECT_EQ(r.run.job.pred.NPREDICT(), 0);
  EXPECT_TRUE(r.says("LogL Converged"));
}

TEST(PredictStatements, TwentyStatementsAtMost) {
  TempFolder folder;
  std::string many;
  for (int k = 1; k <= 21; ++k) many += "PREDICT A\n";
  StatementsRun r(many);
  EXPECT_EQ(r.run.job.pred.NPREDICT(), 20);
  EXPECT_TRUE(r.says("Warning: The limit to the number of PREDICT statements has been reached."));
  EXPECT_TRUE(r.says("Warning: Ignoring: PREDICT A"));
  // Statement 20 is written; the _VPV_ names cover 10 and beyond.
  EXPECT_NE(fileText("job.kpv").find(" ---- ---- ---- ---- 20 ---- ---- ---- ---- "), std::string::npos);
}

TEST(PredictStatements, FormsThatAreRecorded) {
  TempFolder folder;
  StatementsRun r("PREDICT A A !FOO\n"
        "PREDICT x 1 2 3 B 2\n"
        "PREDICT A !SED 1 3\n"
        "PREDICT A !AVE B ,\n 0.3 0.7\n"
        "PREDICT A !PLOT\n");
  auto& p = r.run.job.pred;
  ASSERT_EQ(p.NPREDICT(), 5);
  EXPECT_TRUE(r.says("Warning: A already present in PREDICT CLASSIFY list"));
  EXPECT_TRUE(r.says("Error: Ignoring unrecognised PREDICT qualifier !FOO"));
  EXPECT_TRUE(r.says("Warning: PREDICT qualifier !PLOT not yet implemented in Korvane."));
  EXPECT_EQ(p.stmt(1, korvane::predict::kNClassify), 1);
  // x takes three values, B the one level 2: three rows; the option between A and its
  // levels leaves them A's.
  EXPECT_EQ(p.stmt(2, korvane::predict::kLastRow) - p.stmt(2, korvane::predict::kRowsBefore), 4);
  EXPECT_EQ(p.stmt(3, korvane::predict::kLastRow) - p.stmt(3, korvane::predict::kRowsBefore), 3);
  std::int32_t b = 0;
  for (std::int32_t j = 1; j <= p.NPFAC(); ++j)
    if (p.slotWord(0, j, korvane::predict::kVariable) == korvane::model::FINDVAR(r.run.job, "B")) b = j;
  ASSERT_GT(b, 0);
  EXPECT_EQ(p.slotWord(4, b, kAverage), 2);
  EXPECT_DOUBLE_EQ(r.run.job.work.R(p.slotWord(4, b, kWeights) + 1), 0.7);
  EXPECT_NE(fileText("job.kpv").find("   B is averaged. \n   0.300   0.700\n"), std::string::npos) << fileText("job.kpv");
}

}  // namespace
