// Runs the korvane program itself on small jobs in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempfolder.h"

using korvane_test::exitedWith;
#include "jobcontrol/records.h"
#include "support/tempfolder.h"

using namespace korvane::jobcontrol;

namespace {

// Runs the program in the current folder with `arguments` and standard input from
// /dev/null; the exit status (124 a time-out) with what the program said.
korvane_test::ShellRun runKorvane(const std::string& arguments) {
  return korvane_test::runKorvane(std::filesystem::current_path(), arguments, 30);
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(Program, ExampleJobRunsToTheEndOfTheFit) {
  TempFolder folder;
  const std::filesystem::path examples = std::filesystem::path(KORVANE_SOURCE_DIR) / "examples";
  std::filesystem::copy_file(examples / "dyestuff.ks", "dyestuff.ks");
  std::filesystem::copy_file(examples / "dyestuff.csv", "dyestuff.csv");

  ASSERT_TRUE(exitedWith(runKorvane("dyestuff"), kExitSuccess));
  const auto ksr = linesOf("dyestuff.ksr");
  ASSERT_GE(ksr.size(), 6u);
  EXPECT_EQ(ksr[0].rfind(" Korvane ", 0), 0u);
  EXPECT_NE(ksr[0].find(" Gbyte  at "), std::string::npos);
  EXPECT_EQ(ksr[1], " Dyestuff: yield of six batches of an intermediate product");
  EXPECT_EQ(ksr[2], " Folder: " + folder.path().string());
  EXPECT_EQ(ksr[3], "");
  EXPECT_NE(std::find(ksr.begin(), ksr.end(), " Summary of 30 data records"), ksr.end());
  // Yield ~ mu !r Batch: response, mu and six batches.
  EXPECT_NE(std::find(ksr.begin(), ksr.end(), " Note: Model is fitting 7 equations, DENSE portion has 1 equations."), ksr.end());
  const std::string& last = ksr.back();
  EXPECT_EQ(last.rfind(" Finished: ", 0), 0u);
  const std::string words = " LogL Converged dyestuff";
  EXPECT_EQ(last.size(), std::string(" Finished: ").size() + 24 + words.size());
  EXPECT_EQ(last.substr(last.size() - words.size()), words);
  EXPECT_EQ(linesOf("dyestuff.ksk"), std::vector<std::string>{"dyestuff.ksv"});
  EXPECT_EQ(linesOf("screen.txt").back(), last);
}

TEST(Program, SeriesOfJobsOverTheArgumentWords) {
  TempFolder folder;
  std::ofstream("s.ks") << "Series $1\n";
  ASSERT_TRUE(exitedWith(runKorvane("-r1 s a b c"), kExitJobFailed));
  for (const char* stem : {"sa", "sb", "sc"}) {
    const auto ksr = linesOf(std::string(stem) + ".ksr");
    ASSERT_FALSE(ksr.empty()) << stem;
    const std::string ending = std::string(" Data Input failure ") + stem;
    EXPECT_EQ(ksr.back().substr(ksr.back().size() - ending.size()), ending);
  }
}

TEST(Program, MissingCommandFileWithEndOfInputExits) {
  TempFolder folder;
  EXPECT_TRUE(exitedWith(runKorvane("absent"), kExitNoRun));
  const auto screen = linesOf("screen.txt");
  bool message = false, prompt = false;
  for (const auto& line : screen) {
    message |= line == " Error: Failed to find a command file absent";
    prompt |= line == " Expected [-options] <filename> [arguments] on command line";
  }
  EXPECT_TRUE(message);
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(exitedWith(runKorvane("-l absent"), kExitNoRun));  // with options too
}

TEST(Program, InvalidFirstLineStopsTheRun) {
  TempFolder folder;
  std::ofstream("bad.ks") << "Trial 1 !WORK 2\n";
  EXPECT_TRUE(exitedWith(runKorvane("bad"), kExitNoRun));
  EXPECT_NE(linesOf("screen.txt").size(), 0u);
}

// The exit status tells a script how the run went: the worst outcome of its cycles, with the
// status line written in every case.
TEST(Program, ExitStatusAndStatusLineOfEachOutcome) {
  TempFolder folder;
  std::filesystem::copy_file(std::filesystem::path(KORVANE_SOURCE_DIR) / "examples" / "dyestuff.csv", "dyestuff.csv");
  const std::string fields = "Title\n Batch !A\n Yield";
  const struct {
    std::string arguments;
    std::string job;  // job.ks
    int status;
    std::vector<std::string> endings;  // of the status lines of the results files, in order
  } cases[] = {
      {"job", fields + "\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\n", kExitSuccess,
       {" LogL Converged job"}},
      {"job", fields + "\nabsent.csv !SKIP 1\nYield ~ mu !r Batch\n", kExitJobFailed, {" Data Input failure job"}},
      {"job", fields + "\ndyestuff.csv !SKIP 1\nWeight ~ mu !r Batch\n", kExitJobFailed,
       {" Model Input failure job"}},
      // A response without variation: the log-likelihood cannot be computed.
      {"job", fields + " !* 0\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\n", kExitJobFailed,
       {" LogL calculation failed job"}},
      // A failed job early in a series is not hidden by the jobs after it.
      {"-r1 job absent dyestuff", fields + "\n$1.csv !SKIP 1\nYield ~ mu !r Batch\n", kExitJobFailed,
       {" Data Input failure jobabsent", " LogL Converged jobdyestuff"}},
  };
  for (const auto& c : cases) {
    std::ofstream("job.ks") << c.job;
    EXPECT_TRUE(exitedWith(runKorvane(c.arguments), c.status)) << c.job;
    std::vector<std::string> stems = {"job"};
    if (c.endings.size() > 1) stems = {"jobabsent", "jobdyestuff"};
    for (std::size_t k = 0; k < stems.size(); ++k) {
      const auto ksr = linesOf(stems[k] + ".ksr");
      ASSERT_FALSE(ksr.empty()) << c.job;
      EXPECT_EQ(ksr.back().rfind(" Finished: ", 0), 0u) << c.job;
      EXPECT_EQ(ksr.back().substr(ksr.back().size() - std::min(ksr.back().size(), c.endings[k].size())), c.endings[k]);
    }
  }
}
