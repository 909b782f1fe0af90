// The command language through the korvane program itself: cycles, series of jobs, the XML
// report, the R-language list file and the template command file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jobcontrol/records.h"
#include "support/files.h"
#include "support/tempfolder.h"

using korvane_test::exitedWith;
using korvane::jobcontrol::kExitJobFailed;
using korvane::jobcontrol::kExitNoRun;
using korvane::jobcontrol::kExitSuccess;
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

// What the cycles of a results file computed: the text between its status lines, without
// the run header's first line (it holds the time), the status lines and the per-cycle
// log-likelihood summary.
std::vector<std::string> cycleBlocks(const std::string& ksr) {
  std::vector<std::string> blocks(1);
  bool header = true;
  for (const auto& line : linesOf(ksr)) {
    if (line.rfind(" LogL: ", 0) == 0) continue;  // the cycle summary names its cycle
    if (line.rfind(" Finished: ", 0) == 0) {
      blocks.emplace_back();
      header = true;
      continue;
    }
    if (!header) blocks.back() += line + '\n';
    header = false;
  }
  blocks.pop_back();
  return blocks;
}

void copyExample(const std::string& name) {
  std::filesystem::copy_file(std::string(KORVANE_SOURCE_DIR) + "/examples/" + name, name);
}

}  // namespace

TEST(CommandLanguage, CycleListRunsOneCyclePerValue) {
  TempFolder folder;
  std::ofstream("job.ks") << "!CYCLE 1:3 7\nTrial cycle $I\n";
  ASSERT_TRUE(exitedWith(runKorvane("job"), kExitJobFailed));
  const auto status = statusLines("job.ksr");
  EXPECT_EQ(status.size(), 4u);
  // The run header of each cycle carries its own title.
  const std::string ksr = fileText("job.ksr");
  for (const char* title : {" Trial cycle 1\n", " Trial cycle 2\n", " Trial cycle 3\n", " Trial cycle 7\n"})
    EXPECT_NE(ksr.find(title), std::string::npos) << title;
}

// A second !CYCLE line is not used (it would take turns with the first without end), wherever
// it stands and whether the job reaches its data or fails before.
TEST(CommandLanguage, SecondCycleListIsNotUsed) {
  TempFolder folder;
  for (const char* job : {"!CYCLE 1 2\n!CYCLE A B C\nTrial cycle $I\n",
                          "!CYCLE 1 2\nTrial cycle $I\n!CYCLE A B C\n y !Z\n"}) {
    std::ofstream("job.ks") << job;
    ASSERT_TRUE(exitedWith(runKorvane("job"), kExitJobFailed)) << job;
    EXPECT_EQ(statusLines("job.ksr").size(), 2u) << job;
    const std::string ksr = fileText("job.ksr");
    for (const char* title : {" Trial cycle 1\n", " Trial cycle 2\n"}) EXPECT_NE(ksr.find(title), std::string::npos) << job;
    EXPECT_NE(ksr.find("A job has one !CYCLE list: the one in line "), std::string::npos) << ksr;
  }
}

// A job repeated unchanged, as the cycles of one run or as the jobs of a series, computes the
// same numbers every time: nothing read in one cycle or job is left over in the next.
TEST(CommandLanguage, IdenticalCyclesAndSeriesJobsGiveIdenticalResults) {
  TempFolder folder;
  copyExample("dyestuff.csv");
  copyExample("fieldtrial.csv");
  // Two traits with a missing value: unstructured random and residual matrices.
  std::ofstream("biv.csv") << "A,y1,y2\na0,12.06,7.14\na1,8.30,4.19\na2,11.17,4.85\na3,8.10,4.55\n"
                              "a4,10.82,4.13\na5,10.34,6.06\na0,10.46,5.62\na1,10.08,NA\na2,9.74,4.57\n"
                              "a3,8.73,4.07\na4,11.17,4.94\na5,9.12,5.41\na0,12.19,5.91\na1,8.37,5.26\n"
                              "a2,10.91,4.65\na3,8.46,3.80\na4,10.46,5.28\na5,10.59,5.37\na0,10.40,5.36\n"
                              "a1,9.94,6.35\na2,10.05,3.46\na3,8.36,4.45\na4,11.49,5.62\na5,8.94,4.07\n";
  const struct {
    const char* name;
    const char* job;  // after the title
    const char* analysis;
  } cases[] = {
      {"dye", " Batch !A\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\n", "Analysis of Yield \n"},
      {"spatial",
       " plot\n block !I 3\n row 6\n col 4\n variety !A 8\n yield\nfieldtrial.csv !SKIP 1\n"
       "yield ~ mu variety !r mv\nresidual ar1(row).ar1(col)\n",
       "Analysis of yield \n"},
      {"biv", " A !A\n y1\n y2\nbiv.csv !SKIP 1\ny1 y2 ~ Trait !r us(Trait).A\n", "Analysis of y1 y2 \n"},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    std::ofstream(name + "c.ks") << "Cycles\n!CYCLE 1 2 3\n" << c.job;
    EXPECT_TRUE(exitedWith(runKorvane(name + "c"), kExitSuccess)) << fileText("screen.txt");
    const auto cycles = cycleBlocks(name + "c.ksr");
    ASSERT_EQ(cycles.size(), 3u) << name;
    for (const auto& line : statusLines(name + "c.ksr")) EXPECT_NE(line.find(" LogL Converged "), std::string::npos) << line;
    // One analysis heading per cycle, naming each response once.
    const auto heading = cycles[0].find(c.analysis);
    ASSERT_NE(heading, std::string::npos) << cycles[0];
    EXPECT_EQ(cycles[0].find(c.analysis, heading + 1), std::string::npos) << cycles[0];
    EXPECT_EQ(cycles[1], cycles[0]) << name;
    EXPECT_EQ(cycles[2], cycles[0]) << name;

    std::ofstream(name + "s.ks") << "Cycles\n" << c.job;
    EXPECT_TRUE(exitedWith(runKorvane("-r1 " + name + "s a b"), kExitSuccess)) << fileText("screen.txt");
    const auto first = cycleBlocks(name + "sa.ksr"), second = cycleBlocks(name + "sb.ksr");
    ASSERT_EQ(first.size(), 1u) << name;
    ASSERT_EQ(second.size(), 1u) << name;
    EXPECT_EQ(first[0], cycles[0]) << name;
    EXPECT_EQ(second[0], cycles[0]) << name;
  }
}

TEST(CommandLanguage, SeriesOfJobsEachWithItsCycles) {
  TempFolder folder;
  std::ofstream("job.ks") << "!CYCLE A B\nRun $1 $I\n";
  ASSERT_TRUE(exitedWith(runKorvane("-r1 job a b c"), kExitJobFailed));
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
  ASSERT_TRUE(exitedWith(runKorvane("-r1 job a b"), kExitJobFailed));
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
  ASSERT_TRUE(exitedWith(runKorvane("-x job"), kExitJobFailed));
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
  ASSERT_TRUE(exitedWith(runKorvane("job"), kExitJobFailed));
  std::ofstream("check.R") << "source('job_k.R')\n"
                              "stopifnot(identical(job$Title, 'Say \"hi\" \\\\ back 2'))\n"
                              "stopifnot(grepl('Data Input failure$', job$FinishAt), job$jobname == 'job')\n";
  EXPECT_EQ(shell("Rscript check.R > r.out 2>&1"), 0) << fileText("r.out") << fileText("job_k.R");
}

TEST(CommandLanguage, TemplateFromADataFileIsNeverOverwritten) {
  TempFolder folder;
  std::ofstream("field.csv") << "Plot,Variety!A,Yield,2019,Dry.Wt,Note\n1,Alpha,3.2,5,0.4,NA\n";
  ASSERT_TRUE(exitedWith(runKorvane("field.csv"), kExitSuccess));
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
  ASSERT_TRUE(exitedWith(runKorvane("field.csv"), kExitNoRun));
  EXPECT_EQ(fileText("field.ks"), edited);
  EXPECT_NE(fileText("screen.txt").find("Failed to create template: field.ks already exists"), std::string::npos);
}

// The template made from a data file runs as written: its fields read the data (a value such
// as 0.0cwt makes a factor) and its title line's "!DOPART $1" chooses no part without a
// word; only its skeleton model line, naming no field, is left for the user to edit.
TEST(CommandLanguage, TemplateRunsAsWritten) {
  TempFolder folder;
  std::ofstream("oats.csv") << "Block,Variety,Nitrogen,Yield\nI,Victory,0.0cwt,111\nI,Victory,0.2cwt,130\n"
                               "I,Marvellous,0.0cwt,140\nI,Marvellous,0.2cwt,152\nII,Victory,0.0cwt,74\n";
  ASSERT_TRUE(exitedWith(runKorvane("oats.csv"), kExitSuccess));
  const auto ks = linesOf("oats.ks");
  EXPECT_NE(std::find(ks.begin(), ks.end(), "Nitrogen   !A   # 0.0cwt"), ks.end()) << fileText("oats.ks");
  EXPECT_TRUE(exitedWith(runKorvane("oats"), kExitJobFailed));
  const std::string screen = fileText("screen.txt");
  EXPECT_EQ(screen.find("Substitution string"), std::string::npos) << screen;
  const std::string ksr = fileText("oats.ksr");
  EXPECT_EQ(ksr.find("Failed to interpret"), std::string::npos) << ksr;
  EXPECT_NE(ksr.find(" Summary of 5 data records"), std::string::npos) << ksr;
  const auto status = statusLines("oats.ksr");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0].find(" Model Input failure oats"), std::string::npos) << status[0];
}
