// The predictions and the variance components in the XML report and the R list file of program
// runs, read back by their own tools (xmllint, R), which CI installs: every label whole and
// unpadded, every frame column of numbers numeric, the term names of the components unique.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/tempfolder.h"
#include "support/files.h"

using namespace korvane_test;

namespace {

// R code that checks every data frame of the list `x`: a text column holds no padded text and
// is not all numbers (those columns are numeric).
const std::string kFramesAreClean =
    "for (f in names(Filter(is.data.frame, x))) for (col in names(x[[f]])) {\n"
    "  v <- x[[f]][[col]]\n"
    "  if (is.character(v)) stopifnot(all(v == trimws(v)), any(is.na(suppressWarnings(as.numeric(v[v != ''])))))\n"
    "  else stopifnot(is.numeric(v))\n"
    "}\n";

// Runs examples/<name>.ks (with its data file) as job.ks with the XML report and the R file,
// in the current folder; the report must parse.
void runWithReports(const std::string& name, const std::string& data) {
  const std::string source = std::string(KORVANE_SOURCE_DIR) + "/examples/";
  ASSERT_EQ(shell("cp " + source + data + " " + source + name + ".ks ."), 0);
  ASSERT_EQ(shell("(echo '!RML'; cat " + name + ".ks) > job.ks"), 0);
  ASSERT_EQ(shell("timeout 120 " + std::string(KORVANE_BINARY) + " -x job.ks < /dev/null > screen.txt 2>&1"), 0)
      << fileText("screen.txt");
  ASSERT_TRUE(haveTool("xmllint") && haveTool("Rscript"));
  ASSERT_EQ(shell("xmllint --noout job.xml"), 0) << fileText("job.xml");
}

}  // namespace

TEST(PredictOutputs, XmlAndRItemsOfTheSplitPlotExample) {
  TempFolder folder;
  ASSERT_NO_FATAL_FAILURE(runWithReports("predict_splitplot", "predict_splitplot.csv"));
  ASSERT_EQ(shell("xmllint --xpath 'count(//Cycle/Predict)' job.xml > n.txt"), 0);
  EXPECT_EQ(std::stoi(fileText("n.txt")), 3);
  ASSERT_EQ(shell("xmllint --xpath 'count(//Predict[Statement=3]/Row)' job.xml > rows.txt"), 0);
  EXPECT_EQ(std::stoi(fileText("rows.txt")), 12);
  // The labels of a row, whole, one blank between two factors' labels.
  ASSERT_EQ(shell("xmllint --xpath 'string(//Predict[Statement=3]/Row[1]/Levels)' job.xml > first.txt"), 0);
  EXPECT_EQ(fileText("first.txt"), "Golden 0\n");
  ASSERT_EQ(shell("xmllint --xpath 'string(//Predict[Statement=1]/Row[3]/Levels)' job.xml > third.txt"), 0);
  EXPECT_EQ(fileText("third.txt"), "Victory\n");
  std::ofstream("check.R") << "source('job_k.R')\n"
                              "p <- job$Predict3\n"
                              "stopifnot(nrow(p) == 12, all(p$NotEstimable == 0), !is.null(job$AveSED1))\n"
                              "stopifnot(identical(names(p), c('variety', 'nitrogen', 'Prediction', 'Stnd_Error', 'NotEstimable')))\n"
                              "stopifnot(identical(p$variety, rep(c('Golden', 'Marvel', 'Victory'), each = 4)))\n"
                              "stopifnot(identical(p$nitrogen, rep(c(0, 40, 80, 120), 3)))\n"
                              "x <- job\n" << kFramesAreClean;
  EXPECT_EQ(shell("Rscript check.R > r.out 2>&1"), 0) << fileText("r.out");
}

TEST(PredictOutputs, SecondCycleWritesTheSamePredictionsAgain) {
  TempFolder folder;
  const std::string source = std::string(KORVANE_SOURCE_DIR) + "/examples/";
  ASSERT_EQ(shell("cp " + source + "predict_splitplot.csv " + source + "predict_splitplot.ks ."), 0);
  ASSERT_EQ(shell("(cat predict_splitplot.ks; echo '!CYCLE 1 2') > job.ks"), 0);
  ASSERT_EQ(shell("timeout 60 " + std::string(KORVANE_BINARY) + " job.ks < /dev/null > screen.txt 2>&1"), 0)
      << fileText("screen.txt");
  const std::string kpv = fileText("job.kpv");
  // Each cycle writes its own file head (the title first) and the same blocks.
  const auto second = kpv.find(kpv.substr(0, kpv.find('\n') + 1), 1);
  ASSERT_NE(second, std::string::npos) << kpv;
  EXPECT_EQ(kpv.substr(0, second), kpv.substr(second));
  EXPECT_NE(kpv.find("   Predicted values of  yield\n"), std::string::npos);
}

// A factor-analytic job: the rows of the loadings and specific variances have names of their
// own (the label with its block and level) and the dimension as a numeric order.
TEST(ComponentOutputs, FactorAnalyticRowsInTheRFile) {
  TempFolder folder;
  ASSERT_NO_FATAL_FAILURE(runWithReports("fa_met", "fa_met.csv"));
  std::ofstream("check.R") << "source('job_k.R')\n"
                              "cm <- job$Components\n"
                              "stopifnot(nrow(cm) == 22, anyDuplicated(cm$Model.Term) == 0, is.numeric(cm$Order))\n"
                              "stopifnot(cm$Model.Term[1] == 'fa2(Site)_V_0_1', cm$Model.Term[21] == 'fa2(Site)_L_2_7')\n"
                              "stopifnot(all(cm$Order[1:21] == 7), cm$Order[22] == 645, cm$Glink[1] == 'P')\n"
                              "x <- job\n" << kFramesAreClean;
  EXPECT_EQ(shell("Rscript check.R > r.out 2>&1"), 0) << fileText("r.out") << fileText("job_k.R");
}
