#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "driver/mainprogram.h"
#include "jobcontrol/output.h"
#include "driver/phases.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/stoprun.h"
#include "support/tempfolder.h"

using namespace korvane;
using namespace korvane::jobcontrol;
using namespace korvane::driver;

namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A job over the command file trial.ks with the given text, its routines installed, and the
// program's phases without field definitions or data (each test sets the phases it watches).
PHASES prepare(Job& job, const std::string& commandFile) {
  std::ofstream("trial.ks") << commandFile;
  job.files.JOBFILE = "trial.ks";
  job.files.INSTEMLEN = 5;
  EXPECT_TRUE(OPENINPUT(job, kCommandFile, "trial.ks"));
  INSTALLROUTINES(job);
  PHASES phases;
  phases.FIELDDEFS = phases.READDATA = [](Job&) {};
  return phases;
}

void modelWithOneTerm(Job& job) {
  job.model.NTRAITS = 1;
  job.model.MODELTERMS.resize(1);
}

}  // namespace

TEST(MainLoop, NoModelLineEndsWithModelInputFailureAndTheQualifiers) {
  TempFolder folder;
  Job job;
  PHASES phases = prepare(job, "!EPS\nTitle\n");
  phases.READSTATEMENTS = [](Job&) {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(RUNCOMMANDLINE(job, phases), kExitJobFailed);
  testing::internal::GetCapturedStdout();
  const auto ksr = linesOf("trial.ksr");
  ASSERT_GE(ksr.size(), 3u);
  EXPECT_EQ(ksr[ksr.size() - 3], " Abort: Failed to find a valid model line");
  EXPECT_EQ(ksr[ksr.size() - 2], "Qualifier !EPS      1");
  EXPECT_NE(ksr.back().find(" Model Input failure trial"), std::string::npos);
}

// A design that could not be formed (memory ran out) fails the cycle before the fit.
TEST(MainLoop, DesignOverflowSkipsTheFit) {
  TempFolder folder;
  Job job;
  PHASES phases = prepare(job, "Title\n");
  phases.READSTATEMENTS = modelWithOneTerm;
  phases.FORMDESIGN = [](Job& j) { QUEUEMESSAGE(j, "Design matrix overflow: Increase workspace", kAbort); };
  bool fitted = false;
  phases.FIT = [&](Job&) { fitted = true; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(RUNCOMMANDLINE(job, phases), kExitJobFailed);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fitted);
  const auto ksr = linesOf("trial.ksr");
  EXPECT_EQ(ksr[ksr.size() - 2], " Abort: Design matrix overflow: Increase workspace");
  EXPECT_NE(ksr.back().find(" Failed to build design matrix trial"), std::string::npos);
}

TEST(MainLoop, SeriesWithoutWordsRunsOneJob) {
  TempFolder folder;
  Job job;
  PHASES phases = prepare(job, "Title\n");
  job.files.OPTIONTOKEN = "-r1";
  int jobs = 0;
  phases.READSTATEMENTS = [&](Job&) { ++jobs; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(RUNCOMMANDLINE(job, phases), kExitJobFailed);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(jobs, 1);
  EXPECT_TRUE(std::filesystem::exists("trial.ksr"));
}

TEST(MainLoop, CycleThatDoesNotReachTheCycleLineEndsTheCycles) {
  TempFolder folder;
  Job job;
  PHASES phases = prepare(job, "Title\n!CYCLE 1 2 3\nrest\n");
  int cycles = 0;
  // The first cycle reads the whole file; later ones fail before the "!CYCLE" line.
  phases.READSTATEMENTS = [&](Job& j) {
    if (++cycles == 1)
      while (j.JOBSTATUS == 0) NEXTJOBLINE(j, kCommandFile);
    QUEUEMESSAGE(j, "stop", kAbort);
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(RUNCOMMANDLINE(job, phases), kExitJobFailed);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(cycles, 2);
  const auto ksr = linesOf("trial.ksr");
  EXPECT_EQ(ksr.back(),
            " Error: !CYCLE line not reached in this cycle: values from 2 on are not used");
}

TEST(MainLoop, SeriesJobsStartWithoutTheCyclesOfTheJobBefore) {
  TempFolder folder;
  Job job;
  PHASES phases = prepare(job, "Title $1\n!CYCLE 1 2\n");
  job.files.OPTIONTOKEN = "-r1";
  job.files.ARGLIST = "a b";
  std::vector<std::string> seen;
  phases.READSTATEMENTS = [&](Job& j) {
    while (j.JOBSTATUS == 0) NEXTJOBLINE(j, kCommandFile);
    seen.push_back(j.files.OUTSTEM + ":" + std::to_string(j.run.CYCLENUMBER));
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(RUNCOMMANDLINE(job, phases), kExitJobFailed);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen, (std::vector<std::string>{"triala:1", "triala:2", "trialb:1", "trialb:2"}));
}

TEST(MainLoop, LaterCyclesAppendToTheirOutputFiles) {
  TempFolder folder;
  std::ofstream("trial.kss") << "from an earlier run\n";
  Job job;
  PHASES phases = prepare(job, "!CYCLE 1 2\nTitle\n");
  // A file that a phase opens and closes in every cycle, as the solutions file is.
  phases.READSTATEMENTS = [](Job& j) {
    OPENOUTPUT(j, kKss);
    CHANNEL(j, kKss) << "cycle " << j.run.CYCLENUMBER << '\n';
    CLOSECHANNEL(j, kKss);
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(RUNCOMMANDLINE(job, phases), kExitJobFailed);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(linesOf("trial.kss"), (std::vector<std::string>{"cycle 1", "cycle 2"}));
}

// A stop thrown inside a phase reaches the main program, which ends the run in order: the
// diagnostic in the results file, the status line, every file closed, the stop's exit code.
TEST(MainLoop, StoppedRunClosesItsFilesWithTheStatusLine) {
  TempFolder folder;
  Job job;
  PHASES phases = prepare(job, "Title\n");
  phases.READSTATEMENTS = [](Job& j) {
    CHANNEL(j, kKsx) << "written before the stop\n";
    STOPRUN("Factor-level search tree is damaged");
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = 0;
  try {
    RUNCOMMANDLINE(job, phases);
    ADD_FAILURE() << "the stop did not reach the caller";
  } catch (const RunStopped& stop) {
    code = ENDSTOPPEDRUN(job, stop);
  }
  testing::internal::GetCapturedStdout();
  const std::string diagnostic = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, kStopExitCode);
  EXPECT_NE(diagnostic.find("Factor-level search tree is damaged"), std::string::npos);
  for (const int unit : {kKsr, kKsx, kKsv}) EXPECT_FALSE(CHANNELOPEN(job, unit)) << unit;
  EXPECT_EQ(INPUT(job, kCommandFile), nullptr);
  const auto ksr = linesOf("trial.ksr");
  ASSERT_GE(ksr.size(), 2u);
  EXPECT_EQ(ksr[ksr.size() - 2], " Abort: Factor-level search tree is damaged");
  EXPECT_EQ(ksr.back().rfind(" Finished: ", 0), 0u);
  EXPECT_EQ(linesOf("trial.ksx"), std::vector<std::string>{"written before the stop"});
}

// A stop of the run inside the fit ends the whole run: the status line carries the stop's
// status words, the XML report and the R file are closed, and no further job of the series
// runs.
TEST(MainLoop, StoppedFitEndsTheSeriesWithItsStatusWords) {
  TempFolder folder;
  Job job;
  PHASES phases = prepare(job, "!RML\nTitle $1\n");
  job.files.OPTIONTOKEN = "-xr1";
  job.files.ARGLIST = "a b";
  phases.READSTATEMENTS = modelWithOneTerm;
  phases.FORMDESIGN = [](Job& j) {
    j.model.DESIGN.DESIGNPTR = {1, 2};
    j.model.DESIGN.DESIGNCOL = {1};
    j.model.DESIGN.DESIGNVAL = {1.0};
    j.model.NDESIGNROWS = 1;
  };
  int fits = 0;
  phases.FIT = [&](Job& j) {
    ++fits;
    j.STATUSTEXT = "LogL NOT Converged";
    throw RunStopped("Pivot is not a number", kStopExitCode, std::string(kLogLFailed));
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = 0;
  try {
    RUNCOMMANDLINE(job, phases);
  } catch (const RunStopped& stop) {
    code = ENDSTOPPEDRUN(job, stop);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " Korvane stopped: Pivot is not a number\n");
  EXPECT_EQ(code, kStopExitCode);
  EXPECT_EQ(fits, 1);
  EXPECT_FALSE(std::filesystem::exists("trialb.ksr"));
  const auto ksr = linesOf("triala.ksr");
  ASSERT_GE(ksr.size(), 3u);
  EXPECT_EQ(ksr[ksr.size() - 3], " Abort: Pivot is not a number");
  EXPECT_EQ(ksr[ksr.size() - 2], "Qualifier !RML      1");  // listed as after any failure
  EXPECT_NE(ksr.back().find(" LogL calculation failed triala"), std::string::npos) << ksr.back();
  EXPECT_EQ(linesOf("triala.xml").back(), " </OMReport>");
  EXPECT_EQ(linesOf("triala_k.R").back().rfind(" FinishAt = ", 0), 0u);
}
