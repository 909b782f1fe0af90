#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "driver/jobstart.h"
#include "jobcontrol/argwords.h"
#include "jobcontrol/output.h"
#include "jobcontrol/qualifiers.h"
#include "support/tempfolder.h"

using namespace korvane;
using namespace korvane::jobcontrol;
using namespace korvane::driver;

namespace {

struct OptionCase {
  const char* token;     // option token of the command line
  const char* firstLine;
  const char* arglist;   // argument words of the command line
  const char* stem;      // expected output stem
  const char* options;   // expected options, as letter=value pairs
  const char* args;      // expected argument words, blank separated
};

std::string optionsOf(const Job& job) {
  std::string s;
  for (int k = 0; k < 26; ++k)
    if (job.run.RUNOPTIONS[k] != 0) {
      if (!s.empty()) s += ' ';
      s += static_cast<char>('A' + k);
      s += '=';
      s += std::to_string(job.run.RUNOPTIONS[k]);
    }
  return s;
}

std::string wordsOf(const Job& job) {
  std::string s;
  for (int k = 1; k <= job.args.NARGS; ++k) {
    if (k > 1) s += ' ';
    s += ARGWORD(job, k);
  }
  return s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void prepare(Job& job, const std::string& token, const std::string& firstLine, const std::string& args) {
  job.files.JOBFILE = "trial.ks";
  job.files.INSTEMLEN = 5;
  job.files.OPTIONTOKEN = token;
  job.files.ARGLIST = args;
  job.line.set(firstLine);
  job.line.JOBLINELEN = static_cast<int>(trimRight(firstLine).size()) + 1;
}

}  // namespace

TEST(JobOptions, TokensTopLinesAndStems) {
  const OptionCase cases[] = {
      {"", "!WORK 2 !RENAME !ARG a b", "", "triala", "A=1 R=1 W=2", "a b"},
      {"", "!WORK 2 !RENAME 2 !ARG a b", "c", "trialc", "A=1 R=2 W=2", "c"},  // !ARG only without words
      {"-w4", "!WORK 2", "", "trial", "W=4", ""},
      {"-w1", "!WORK 3 !MAXIT 30", "", "trial", "M=30 W=3", ""},
      {"", "!L x", "", "trial", "", ""},                       // non-numeric argument: option 0
      {"-lr2x", "Title", "3 4", "trial3_4", "L=1 R=2 X=1", "3 4"},
      {"-2", "Title", "", "trial", "W=2", ""},
      {"-r1", "Title", "../up b", "trial___up", "R=1", "../up b"},  // path parts kept out of the stem
      {"-c", "!CONTINUE old.ksv", "", "trial", "C=1", ""},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    Job job;
    prepare(job, c.token, c.firstLine, c.arglist);
    ASSERT_TRUE(JOBOPTIONS(job)) << c.firstLine;
    EXPECT_EQ(optionsOf(job), c.options) << c.token << " | " << c.firstLine;
    EXPECT_EQ(job.files.OUTSTEM, c.stem) << c.token << " | " << c.firstLine;
    EXPECT_EQ(wordsOf(job), c.args) << c.token << " | " << c.firstLine;
    EXPECT_EQ(job.channels.names[kKsr], std::string(c.stem) + ".ksr");
  }
}

// Letters of the option token that the program does not act on are named on the screen once
// each, in the first cycle only; the known letters pass quietly.
TEST(JobOptions, IgnoredOptionLettersAreNamedOnTheScreen) {
  const struct {
    const char* token;
    int cycle;           // the job's cycle number when the top line is read
    const char* screen;  // expected screen text
  } cases[] = {
      {"-zz", 0, " Option letter Z in -zz is not a run option; it is ignored.\n"},
      {"-lbm30k", 0,
       " Option letter B in -lbm30k is not a run option; it is ignored.\n"
       " Option letter M in -lbm30k is not a run option; it is ignored.\n"
       " Option letter K in -lbm30k is not a run option; it is ignored.\n"},
      {"-acdflqr1stvw2x", 0, ""},  // (O left out: it makes a folder)
      {"-zz", 1, ""},  // a later cycle reads the same token again
  };
  for (const auto& c : cases) {
    TempFolder folder;
    Job job;
    prepare(job, c.token, "Title", "a");
    job.run.CYCLENUMBER = c.cycle;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(JOBOPTIONS(job)) << c.token;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.screen) << c.token;
  }
}

TEST(JobOptions, ContinueFileAndTopLineFlags) {
  TempFolder folder;
  Job job;
  prepare(job, "", "!EPS !C old.ksv !EQN 2", "");
  ASSERT_TRUE(JOBOPTIONS(job));
  EXPECT_EQ(job.files.CONTINUEFILE, "old.ksv");
  EXPECT_EQ(GETQUALIFIER(job, "CON"), 1);
  EXPECT_EQ(GETQUALIFIER(job, "EPS"), 1);
  EXPECT_EQ(GETQUALIFIER(job, "EQN"), 2);
}

TEST(JobOptions, TextBeforeTheFirstBangIsAnInvalidFirstLine) {
  TempFolder folder;
  Job job;
  std::istringstream console("");  // at its end: no wait for Enter
  job.console = &console;
  prepare(job, "", "Trial 1 !WORK 2", "");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(JOBOPTIONS(job));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Invalid first line: Trial 1 !WORK 2..."), std::string::npos);
  EXPECT_NE(out.find("must appear on a line of their own above the TITLE line."), std::string::npos);
}

TEST(JobOptions, OutputFolderOption) {
  TempFolder folder;
  Job job;
  job.files.FOLDER = folder.path().string();
  prepare(job, "-o", "!OUT run2", "");
  ASSERT_TRUE(JOBOPTIONS(job));
  EXPECT_EQ(job.files.OUTSTEM, folder.path().string() + "/run2/trial");
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "run2"));
  EXPECT_EQ(job.channels.names[kKsr], folder.path().string() + "/run2/trial.ksr");
}

TEST(SplitArgs, WordsAndLimits) {
  Job job;
  job.files.ARGLIST = "  a bb   c";
  SPLITARGS(job);
  ASSERT_EQ(job.args.NARGS, 3);
  EXPECT_EQ(job.args.WORDS[1], (std::pair<std::int32_t, std::int32_t>{5, 6}));
  EXPECT_EQ(ARGWORD(job, 3), "c");

  job.files.ARGLIST = std::string(20, ' ') + "late";  // the first 20 columns blank: no words
  SPLITARGS(job);
  EXPECT_EQ(job.args.NARGS, 0);

  job.files.ARGLIST.clear();
  for (int k = 1; k <= 30; ++k) job.files.ARGLIST += std::to_string(k % 10) + " ";
  SPLITARGS(job);
  EXPECT_EQ(job.args.NARGS, 24);  // room for 24 words
  EXPECT_EQ(ARGWORD(job, 24), "4");
}

TEST(Workspace, SizesByOptionW) {
  EXPECT_EQ(WORKSPACEELEMENTS(0), 86016000);
  EXPECT_EQ(WORKSPACEELEMENTS(98), 8515584000);
  EXPECT_EQ(WORKSPACEELEMENTS(99), 8316000);
  EXPECT_EQ(WORKSPACEELEMENTS(0) / 4 * 3, 64512000);
}

// The option a message asks for: the smallest W from 1 whose workspaces hold the elements.
TEST(Workspace, OptionForANeededSize) {
  const struct {
    std::int64_t elements;
    std::int32_t w;
  } cases[] = {{1, 1},
               {2 * 1024 * 84000, 1},
               {2 * 1024 * 84000 + 1, 2},
               {7 * 1024 * 84000, 6},
               {99LL * 1024 * 84000, 98},
               {99LL * 1024 * 84000 + 1, 101377}};  // past -w98 in units of 84000
  for (const auto& c : cases) EXPECT_EQ(WORKSPACEOPTION(c.elements), c.w) << c.elements;
}

// A job's workspaces are as large as the machine's memory fills RWORK with, or as run option W
// asks when that is more.
TEST(Workspace, JobSizeFromTheMachineOrOptionW) {
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  const struct {
    std::int32_t w;
    std::int64_t machine, elements;
  } cases[] = {{0, 23 * GiB, 23 * GiB / 8},
               {0, GiB / 2, 86016000},          // a small machine keeps the -w0 size
               {98, 23 * GiB, 8515584000},      // -w asks for more than the memory
               {5, 64 * GiB, 8 * GiB}};
  for (const auto& c : cases) EXPECT_EQ(JOBWORKSPACEELEMENTS(c.w, c.machine), c.elements) << c.w;
}

// The reservation is address space: forming it touches no memory, so reserving the machine's
// whole memory for every job costs nothing until a part writes.
TEST(Workspace, ReservationTouchesNoMemory) {
  auto residentBytes = [] {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * 4096;
  };
  Workspace ws;
  const std::int64_t before = residentBytes();
  ASSERT_TRUE(ALLOCATEWORKSPACE(ws, JOBWORKSPACEELEMENTS(0, MACHINEMEMORY())));
  EXPECT_GE(ws.WORKSIZE * 8, MACHINEMEMORY() - 8);
  ws.R(ws.WORKSIZE) = 1.0;  // both ends are usable
  ws.I(ws.WORKSIZE) = 1;
  ws.R(1) = 2.0;
  EXPECT_LT(residentBytes() - before, std::int64_t{64} << 20);
}

// Where the workspace truly runs out, the Abort's continuation line says what the job needed
// against the machine's memory, and the -w that reserves it.
TEST(Workspace, ShortageSaysWhatWasNeededAndWhatTheMachineHas) {
  Job job;
  job.PHASECODE = 6000;
  ASSERT_TRUE(ALLOCATEWORKSPACE(job.work, 1000));
  EXPECT_EQ(TAKERWORK(job, 600), 1);
  EXPECT_EQ(TAKERWORK(job, 2 * 1024 * 84000), 0);
  ASSERT_EQ(job.messages.MSGCOUNT, 2);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Major workspace is not large enough!");
  char expected[120];
  std::snprintf(expected, sizeof expected, "Workspace needed: %.1f GiB, machine memory: %.1f GiB; -w2 reserves it",
                12.0 * (600 + 2 * 1024 * 84000) / (1 << 30), static_cast<double>(MACHINEMEMORY()) / (1 << 30));
  EXPECT_EQ(job.messages.MSGTEXT[1], expected);
  EXPECT_EQ(job.work.RWUSED, 600);
}

TEST(OutputFiles, ParameterFileFollowsThePointerFile) {
  TempFolder folder;
  {
    Job run1;
    prepare(run1, "", "Title", "");
    run1.files.OUTSTEMOPT = "run1";
    run1.files.JOBFILE = "job.ks";
    run1.files.INSTEMLEN = 3;
    run1.files.OUTSTEM = "run1";
    run1.files.OUTSTEMLEN = 4;
    OPENOUTPUT(run1, kKsv);
    CHANNEL(run1, kKsv) << "parameters of run1\n";
  }
  EXPECT_EQ(slurp("job.ksk"), "run1.ksv\n");

  Job run2;
  run2.files.JOBFILE = "job.ks";
  run2.files.INSTEMLEN = 3;
  run2.files.OUTSTEM = "run2";
  run2.files.OUTSTEMLEN = 4;
  testing::internal::CaptureStdout();
  OPENOUTPUT(run2, kKsv);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "cp run1.ksv run2.ksv\n");
  EXPECT_EQ(slurp("run2.ksv"), "parameters of run1\n");  // kept until the channel is written
  EXPECT_EQ(slurp("job.ksk"), "run2.ksv\n");
  OPENOUTPUT(run2, kKsv);  // already open: nothing changes
  CHANNEL(run2, kKsv) << "new\n";
  CLOSECHANNEL(run2, kKsv);
  EXPECT_EQ(slurp("run2.ksv"), "new\n");

  Job same;  // a stem as long as the command-file stem: no copy
  same.files.JOBFILE = "job.ks";
  same.files.INSTEMLEN = 3;
  same.files.OUTSTEM = "abc";
  same.files.OUTSTEMLEN = 3;
  OPENOUTPUT(same, kKsv);
  CLOSECHANNEL(same, kKsv);
  EXPECT_EQ(slurp("abc.ksv"), "");
}

TEST(OutputFiles, LaterCyclesAppendExceptTheParameterFile) {
  TempFolder folder;
  Job job;
  job.files.OUTSTEM = "t";
  job.files.OUTSTEMLEN = 1;
  for (int cycle = 1; cycle <= 2; ++cycle) {
    job.run.CYCLENUMBER = cycle;
    OPENOUTPUT(job, kKss);
    OPENOUTPUT(job, kKsv);
    CHANNEL(job, kKss) << "cycle " << cycle << '\n';
    CHANNEL(job, kKsv) << "cycle " << cycle << '\n';
    CLOSECHANNEL(job, kKss);
    CLOSECHANNEL(job, kKsv);
  }
  EXPECT_EQ(slurp("t.kss"), "cycle 1\ncycle 2\n");
  EXPECT_EQ(slurp("t.ksv"), "cycle 2\n");
}

TEST(OutputFiles, UnwritableFileAborts) {
  TempFolder folder;
  Job job;
  job.PHASECODE = 20000;
  job.files.OUTSTEM = "missing/sub/t";
  job.files.OUTSTEMLEN = static_cast<int>(job.files.OUTSTEM.size());
  testing::internal::CaptureStdout();
  OPENOUTPUT(job, kKsr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(job.messages.MSGTEXT[0], "Failed to open missing/sub/t.ksr (No such file or directory)");
  EXPECT_EQ(job.JOBSTATUS, 20000);
  EXPECT_NE(out.find("You do not have the necessary file permissions to open missing/sub/t.ksr"), std::string::npos);
}

TEST(OutputFiles, RunHeader) {
  TempFolder folder;
  Job job;
  job.files.OUTSTEM = "h";
  job.files.OUTSTEMLEN = 1;
  job.files.TITLE = "A title";
  job.files.FOLDER = "/some/where";
  job.platform.VERSIONTEXT = "V 1";
  job.run.STARTTIME = "Wed Dec 16 21:31:11 2026";
  job.work.WORKSIZE = 86016000;
  OPENOUTPUT(job, kKsr);
  testing::internal::CaptureStdout();
  RUNHEADER(job);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "   0.9 Gbyte, h\n");
  CLOSECHANNEL(job, kKsr);
  EXPECT_EQ(slurp("h.ksr"),
            " Korvane V 1      0.9 Gbyte  at Wed Dec 16 21:31:11 2026\n A title\n Folder: /some/where\n\n");
}
