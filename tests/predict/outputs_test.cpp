// The predictions in the XML report and the R list file of a program run: both are read by
// their own tools (xmllint, R), which CI installs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/tempfolder.h"
#include "support/files.h"

using namespace korvane_test;

TEST(PredictOutputs, XmlAndRItemsOfTheSplitPlotExample) {
  TempFolder folder;
  const std::string source = std::string(KORVANE_SOURCE_DIR) + "/examples/";
  ASSERT_EQ(shell("cp " + source + "predict_splitplot.csv " + source + "predict_splitplot.ks ."), 0);
  ASSERT_EQ(shell("(echo '!RML'; cat predict_splitplot.ks) > job.ks"), 0);
  ASSERT_EQ(shell("timeout 60 " + std::string(KORVANE_BINARY) + " -x job.ks < /dev/null > screen.txt 2>&1"), 0)
      << fileText("screen.txt");
  ASSERT_TRUE(haveTool("xmllint") && haveTool("Rscript"));
  ASSERT_EQ(shell("xmllint --noout job.xml"), 0) << fileText("job.xml");
  ASSERT_EQ(shell("xmllint --xpath 'count(//Cycle/Predict)' job.xml > n.txt"), 0);
  EXPECT_EQ(std::stoi(fileText("n.txt")), 3);
  ASSERT_EQ(shell("xmllint --xpath 'count(//Predict[Statement=3]/Row)' job.xml > rows.txt"), 0);
  EXPECT_EQ(std::stoi(fileText("rows.txt")), 12);
  std::ofstream("check.R") << "source('job_k.R')\n"
                              "p <- job$Predict3\n"
                              "stopifnot(nrow(p) == 12, all(p$NotEstimable == 0), !is.null(job$AveSED1))\n"
                              "stopifnot(identical(names(p), c('variety', 'nitrogen', 'Prediction', 'Stnd_Error', 'NotEstimable')))\n";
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
