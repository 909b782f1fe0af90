// The predicted cells: their order, parallel factors, the sets that !PRESENT and !ASSOCIATE
// lists make, the data scan behind them, and the limits on sets.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "predictjob.h"

using namespace korvane_test;

namespace {

// A (3 levels), B (2 levels) and D (3 levels) crossed, two records a cell; F goes with A
// (level (A + 1) / 2) except in the last record, which gives A = 3 the level 1.
std::string data() {
  std::ostringstream csv;
  csv << "A,B,D,F,y\n";
  int n = 0;
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 2; ++b)
      for (int d = 1; d <= 3; ++d)
        for (int r = 0; r < 2; ++r) {
          ++n;
          const int f = (a == 3 && b == 2 && d == 3 && r == 1) ? 1 : (a + 1) / 2;
          csv << a << ',' << b << ',' << d << ',' << f << ',' << 5 + a + 0.5 * b - 0.2 * d + 0.13 * ((n * 7) % 5) << '\n';
        }
  return csv.str();
}

const std::string kHead = "Cells\n A !I 3\n B !I 2\n D !I 3\n F !I 2\n y\ndata.csv !SKIP 1\ny ~ mu A B D F\n";

// The labels of statement k's rows in the .kpv file, tab-separated fields joined by ",".
std::vector<std::string> labels(const std::vector<std::string>& kpv, int k) {
  std::vector<std::string> out;
  const std::string mark = " ---- ---- ---- ----  " + std::to_string(k) + " ";
  bool in = false;
  for (const auto& l : kpv) {
    if (l.find(" ---- ---- ---- ---- ") != std::string::npos) in = l.find(mark) != std::string::npos;
    const auto at = l.find("  E\t");
    if (!in || at == std::string::npos) continue;
    std::string text;
    std::stringstream ls(l.substr(at + 4));
    for (std::string f; std::getline(ls, f, '\t');) {
      f.erase(0, f.find_first_not_of(' '));
      text += (text.empty() ? "" : ",") + f;
    }
    out.push_back(text);
  }
  return out;
}

TEST(PredictCells, OrderParallelAndLists) {
  TempFolder folder;
  PredictRun run;
  run.run(kHead +
              "PREDICT A B\n"
              "PREDICT A D !PARALLEL\n"
              "PREDICT A !PRESENT A B\n"
              "PREDICT B !PRESENT A B\n"
              "PREDICT A !ASSOCIATE A B\n",
          "data.csv", data());
  ASSERT_NE(run.screen.find("LogL Converged"), std::string::npos) << run.screen;
  const auto kpv = linesOf("job.kpv");
  EXPECT_EQ(labels(kpv, 1), (std::vector<std::string>{"1,1", "1,2", "2,1", "2,2", "3,1", "3,2"}));
  EXPECT_EQ(labels(kpv, 2), (std::vector<std::string>{"1,1", "2,2", "3,3"}));
  // Two present lists of the same factors share a set; an associate list makes another.
  EXPECT_EQ(run.job.pred.lists.NLISTS, 2);
  EXPECT_EQ(labels(kpv, 3), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(labels(kpv, 4), (std::vector<std::string>{"1", "2"}));
}

TEST(PredictCells, AssociationsAndTheirConflicts) {
  TempFolder folder;
  PredictRun run;
  run.run(kHead + "PREDICT A !ASSOCIATE A F\nPREDICT F !ASSOCIATE A F\n", "data.csv", data());
  ASSERT_NE(run.screen.find("LogL Converged"), std::string::npos) << run.screen;
  const std::string ksr = fileText("job.ksr");
  // A = 3 met F = 2 and then, in the last record, F = 1: one mapping error, the later kept.
  EXPECT_NE(ksr.find(" Note:      0 missing values in PRESENT/ASSOCIATION mapping\n            1 mapping errors"),
            std::string::npos)
      << ksr;
  const auto& set = run.job.pred.lists.SETS[0];
  EXPECT_EQ(set.ASSOC[1], (std::vector<std::int32_t>{1, 1, 1}));
  // F = 2 now goes with no level of A: the statement that averages A within F is dropped.
  EXPECT_NE(ksr.find("Error: PREDICT !ASSOCIATE: no level of A goes with level 2 of F"), std::string::npos) << ksr;
  EXPECT_EQ(run.job.pred.stmt(2, korvane::predict::kLastRow), -1);
  EXPECT_EQ(labels(linesOf("job.kpv"), 1), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(PredictCells, NinthSetDropsOnlyItsOwnStatement) {
  TempFolder folder;
  PredictRun run;
  // Nine different lists: the ninth statement is dropped, the tenth (an existing set) kept.
  const char* lists[] = {"A", "B", "D", "F", "A B", "A D", "B D", "A F", "B F", "A"};
  std::string statements;
  for (const char* l : lists) statements += std::string("PREDICT A !PRESENT ") + l + "\n";
  run.run(kHead + statements, "data.csv", data());
  ASSERT_NE(run.screen.find("LogL Converged"), std::string::npos) << run.screen;
  EXPECT_EQ(run.job.pred.lists.NLISTS, 8);
  EXPECT_EQ(run.job.pred.stmt(9, korvane::predict::kLastRow), -1);
  EXPECT_GT(run.job.pred.stmt(10, korvane::predict::kLastRow), 0);
  EXPECT_NE(fileText("job.ksr").find(" Note: Too many PREDICT !ASSOC/!PRESENT lists."), std::string::npos);
}

}  // namespace
