// The command language through the korvane program itself: cycles, series of jobs, the XML
// report, the R-language list file and the template command file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempfolder.h"

using korvane_test::exitedWith;
using korvane_test::fileText;
using korvane_test::haveTool;
using korvane_test::linesOf;
using korvane_test::shell;

namespace {

// Runs the program in the current folder with standard input from /dev/null.
korvane_test::ShellRun runKorvane(const std::string& arguments) {
  return korvane_test::runKorvane(std::filesystem::current_path(), arguments, 30);
}

std::vector<std::string> statusLines(const std::string& ksr) {
  std::vector<std::string> out;
  for (const auto& line : linesOf(ksr))
    if (line.rfind(" Finished: ", 0) == 0) out.push_back(line);
  return out;
}

}  // namespace

TEST(CommandLanguage, CycleListRunsOneCyclePerValue) {
  TempFolder folder;
  std::ofstream("job.ks") << "!CYCLE 1:3 7\nTrial cycle $I\n";
  ASSERT_TRUE(exitedWith(runKorvane("job"), 0));
  const auto status = statusLines("job.ksr");
  EXPECT_EQ(status.size(), 4u);
  // The run header of each cycle carries its own title.
  const std::string ksr = fileText("job.ksr");
  for (const char* title : {" Trial cycle 1\n", " Trial cycle 2\n", " Trial cycle 3\n", " Trial cycle 7\n"})
    EXPECT_NE(ksr.find(title), std::string::npos) << title;
}

TEST(CommandLanguage, SeriesOfJobsEachWithItsCycles) {
  TempFolder folder;
  std::ofstream("job.ks") << "!CYCLE A B\nRun $1 $I\n";
  ASSERT_TRUE(exitedWith(runKorvane("-r1 job a b c"), 0));
  for (const char* stem : {"joba", "jobb", "jobc"}) {
    const auto status = statusLines(std::string(stem) + ".ksr");
    ASSERT_EQ(status.size(), 2u) << stem;
    const std::string ending = std::string(" Data Input failure ") + stem;
    for (const auto& line : status) EXPECT_EQ(line.substr(line.size() - ending.size()), ending);
  }
  // Each job reads its own words: the second job starts at b.
  EXPECT_NE(fileText("jobb.ksr").find(" Run b A\n"), std::string::npos);
}

TEST(CommandLanguage, FailedPartLineDoesNotStopTheSeries) {
  TempFolder folder;
  std::ofstream("job.ks") << "!PART x\nRun $1\n";
  ASSERT_TRUE(exitedWith(runKorvane("-r1 job a b"), 0));
  for (const char* stem : {"joba", "jobb"}) {
    EXPECT_EQ(statusLines(std::string(stem) + ".ksr").size(), 1u) << stem;
    EXPECT_NE(fileText(std::string(stem) + ".ksr").find("Error: Faulty !PART statement in line 1 of job.ks: !PART x"),
              std::string::npos) << stem;
  }
}

TEST(CommandLanguage, XmlReportIsWellFormed) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("xmllint")) << "xmllint (Debian libxml2-utils, installed by tools/setup.sh) is required";
  std::ofstream("job.ks") << "!CYCLE 1 2\nYield & <weight> of \"plot\" $I\n";
  ASSERT_TRUE(exitedWith(runKorvane("-x job"), 0));
  ASSERT_EQ(shell("xmllint --noout job.xml 2> lint.txt"), 0) << fileText("lint.txt") << fileText("job.xml");
  ASSERT_EQ(shell("xmllint --xpath 'count(/OMReport/Cycle)' job.xml > n.txt"), 0);
  EXPECT_EQ(fileText("n.txt"), "2\n");
  ASSERT_EQ(shell("xmllint --xpath 'string(/OMReport/Cycle[2]/Title)' job.xml > t.txt"), 0);
  EXPECT_EQ(fileText("t.txt"), "Yield & <weight> of \"plot\" 2\n");
  ASSERT_EQ(shell("xmllint --xpath 'string(/OMReport/Cycle[1]/CycleString)' job.xml > c.txt"), 0);
  EXPECT_EQ(fileText("c.txt"), "1\n");
}

TEST(CommandLanguage, RFileHoldsTheLastCycleAndSourcesInR) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("Rscript")) << "Rscript (Debian r-base-core, installed by tools/setup.sh) is required";
  std::ofstream("job.ks") << "!RML\n!CYCLE 1 2\nSay \"hi\" \\ back $I\n";
  ASSERT_TRUE(exitedWith(runKorvane("job"), 0));
  std::ofstream("check.R") << "source('job_k.R')\n"
                              "stopifnot(identical(job$Title, 'Say \"hi\" \\\\ back 2'))\n"
                              "stopifnot(grepl('Data Input failure$', job$FinishAt), job$jobname == 'job')\n";
  EXPECT_EQ(shell("Rscript check.R > r.out 2>&1"), 0) << fileText("r.out") << fileText("job_k.R");
}

TEST(CommandLanguage, TemplateFromADataFileIsNeverOverwritten) {
  TempFolder folder;
  std::ofstream("field.csv") << "Plot,Variety!A,Yield,2019,Dry.Wt,Note\n1,Alpha,3.2,5,0.4,NA\n";
  ASSERT_TRUE(exitedWith(runKorvane("field.csv"), 0));
  EXPECT_EQ(linesOf("field.ks"), (std::vector<std::string>{
                                     "#!WORK 2  !REN  !ARG  ",
                                     "TITLE: field  !DOPART $1",
                                     " # Plot,Variety!A,Yield,2019,Dry.Wt,Note ...",
                                     " # 1,Alpha,3.2,5,0.4,NA ...",
                                     "Plot        # 1",
                                     "Variety   !A   # Alpha",
                                     "Yield        # 3.2",
                                     "V2019     # 5",
                                     "Dry_Wt        # 0.4",
                                     "Note        # *",
                                     "# Verify data fields are correctly classified as factors (!A !I !P *) or variates",
                                     "field.csv !SKIP 1",
                                     "Y ~ mu Fixed !r  Random !f Fixed   # Model Line",
                                     "residual units",
                                 }));
  std::ofstream("field.ks", std::ios::app) << "# my edits\n";
  const std::string edited = fileText("field.ks");
  ASSERT_TRUE(exitedWith(runKorvane("field.csv"), 0));
  EXPECT_EQ(fileText("field.ks"), edited);
  EXPECT_NE(fileText("screen.txt").find("Failed to create template: field.ks already exists"), std::string::npos);
}
