// Result files of whole runs where they cannot be written: a full disk (a small file system of
// the test's own where the test runs as root, else the output layer's write limit), a
// read-only folder, links planted at their names. A run that cannot write a result ends with
// an Abort naming the file, the status words "Output file failure" and exit status 2, and
// leaves no cut or empty result: each result file is the complete new one or the old one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/mainprogram.h"
#include "driver/phases.h"
#include "graphics/kit.h"
#include "jobcontrol/job.h"
#include "jobcontrol/resultfile.h"
#include "support/files.h"
#include "support/smallfs.h"
#include "support/tempfolder.h"

namespace {

namespace fs = std::filesystem;
using korvane_test::fileText;

// A job that writes every kind of result: .ksr, .ksx, .kss, .ksy, .ksv, .kqo, .kpv, .kvp, the
// XML report (X), the R file (!RML) and a residual graph.
const std::string kJob =
    "!RML !X\nDyestuff\n Batch !A\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\nPREDICT Batch\n"
    "VPREDICT\nF tot 1 + 2\n";
const std::string kOldResults = "old results\n";

void writeJob(const fs::path& folder) {
  fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "examples" / "dyestuff.csv", folder / "dyestuff.csv");
  std::ofstream(folder / "d.ks") << kJob;
  std::ofstream(folder / "d.ksr") << kOldResults;
}

// The files a complete run writes, with their sizes (the .ksr aside, whose status words differ).
std::map<std::string, std::uintmax_t> completeResults() {
  static const std::map<std::string, std::uintmax_t> sizes = [] {
    const fs::path folder = korvane_test::processTempDir() / "complete_run";
    fs::create_directories(folder);
    writeJob(folder);
    const korvane_test::ShellRun run = korvane_test::runKorvane(folder, "d.ks");
    EXPECT_TRUE(korvane_test::exitedWith(run, 0));
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("d.", 0) == 0 || name.rfind("d_", 0) == 0) found[name] = entry.file_size();
    }
    return found;
  }();
  return sizes;
}

// No result file is cut: every file named in a "Failed to write" Abort on the screen is absent
// or the old one (for the .ksv, written before the fit and after every iteration, the one this
// run wrote last, whole), the .ksr is the old one or ends with the status line of the failure, the
// files written whole at one point of the run (the .ksr, .ksx, XML and R files grow as far as
// the run went) have the size of the complete run's, and no temporary file is left behind.
void expectNothingCut(const fs::path& folder, const std::string& screen) {
  const auto complete = completeResults();
  ASSERT_GE(complete.size(), 12u);
  const std::string ksr = fileText((folder / "d.ksr").string());
  if (ksr != kOldResults) {
    const std::size_t last = ksr.rfind("\n Finished: ");
    ASSERT_NE(last, std::string::npos) << ksr;
    EXPECT_NE(ksr.find("Output file failure d\n", last), std::string::npos) << ksr;
  }
  const std::string failed = " Abort: Failed to write ";
  for (std::size_t at = screen.find(failed); at != std::string::npos; at = screen.find(failed, at + 1)) {
    const std::size_t start = at + failed.size();
    const std::string name = fs::path(screen.substr(start, screen.find(' ', start) - start)).filename().string();
    if (name != "d.ksr" && name != "d.ksv") {
      EXPECT_FALSE(fs::exists(folder / name)) << name << " failed, yet is there";
    }
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    for (const char* whole : {"d.kss", "d.ksy", "d.ksv", "d.kqo", "d.kpv", "d.kvp", "d_RvE_1.eps"}) {
      if (name == whole) {
        EXPECT_EQ(entry.file_size(), complete.at(name)) << name << " is cut";
      }
    }
  }
}

// Runs d.ks in this process, with the phases given; the exit status and the screen's text.
std::pair<int, std::string> runHere(const korvane::driver::PHASES& phases = korvane::driver::PHASES()) {
  auto job = std::make_unique<korvane::Job>();
  korvane::driver::INSTALLROUTINES(*job);
  ::testing::internal::CaptureStdout();
  const int status = korvane::driver::RUNPROGRAM(*job, "korvane d.ks", phases);
  std::string screen = ::testing::internal::GetCapturedStdout();
  korvane::graphics::KitRelease();
  return {status, std::move(screen)};
}

class FullDisk : public ::testing::TestWithParam<int> {};

// With 0 to 60 KB free, the run fails at one file or another; what it completed stays.
TEST_P(FullDisk, EndsWithTheFileNamedAndNothingCut) {
  TempFolder folder;
  korvane_test::SmallFileSystem disk(folder.path() / "disk", 256);
  if (!disk.mounted()) GTEST_SKIP() << "a small file system needs root; FailedWrites covers the case";
  writeJob(disk.path());
  disk.leaveFree(static_cast<std::uint64_t>(GetParam()) * 1024);
  // The screen's lines go to a file off the full disk.
  const korvane_test::ShellRun run = korvane_test::runShell(
      "cd '" + disk.path().string() + "' && timeout 60 '" + KORVANE_BINARY + "' d.ks < /dev/null",
      (folder.path() / "screen.txt").string());
  EXPECT_TRUE(korvane_test::exitedWith(run, 2));
  EXPECT_NE(run.output.find(" Abort: Failed to write "), std::string::npos) << run;
  EXPECT_NE(run.output.find("(No space left on device)"), std::string::npos) << run;
  EXPECT_NE(run.output.find(" Output file failure d\n"), std::string::npos) << run;
  expectNothingCut(disk.path(), run.output);
}

INSTANTIATE_TEST_SUITE_P(KilobytesFree, FullDisk, ::testing::Values(0, 8, 20, 40, 60));

// The same runs in the process, the output layer failing the writes after a number of bytes.
class FailedWrites : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(FailedWrites, EndTheRunWithExitStatusTwoAndNothingCut) {
  TempFolder folder;
  writeJob(folder.path());
  korvane::jobcontrol::LIMITRESULTWRITES(GetParam());
  const auto [status, screen] = runHere();
  korvane::jobcontrol::LIMITRESULTWRITES(-1);
  EXPECT_EQ(status, 2) << screen;
  EXPECT_NE(screen.find(" Abort: Failed to write "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" Output file failure d\n"), std::string::npos) << screen;
  expectNothingCut(folder.path(), screen);
}

INSTANTIATE_TEST_SUITE_P(BytesAllowed, FailedWrites, ::testing::Values(0, 500, 3000, 9000, 30000));

// Every result file is refused at its open: one Abort line each on the screen (no file takes
// them), the status words say why, and the folder is left as it was. The results' header,
// which falls back to the screen, does not show the title a second time.
TEST(ResultFiles, ReadOnlyFolderGivesEachAbortOnceAndTheReason) {
  TempFolder folder;
  korvane_test::SmallFileSystem disk(folder.path() / "disk", 256);
  const fs::path place = disk.mounted() ? disk.path() : folder.path() / "plain";
  fs::create_directories(place);
  writeJob(place);
  fs::remove(place / "d.ksr");
  if (disk.mounted()) {
    ASSERT_TRUE(disk.makeReadOnly());
  } else {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes to any folder it may not mount a read-only file system on";
    fs::permissions(place, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const korvane_test::ShellRun run = korvane_test::runShell(
      "cd '" + place.string() + "' && timeout 60 '" + KORVANE_BINARY + "' d.ks < /dev/null",
      (folder.path() / "screen.txt").string());
  if (!disk.mounted()) fs::permissions(place, fs::perms::owner_all);
  EXPECT_TRUE(korvane_test::exitedWith(run, 2));
  const std::string abort = " Abort: Failed to open d.ksr (";
  const std::size_t first = run.output.find(abort);
  ASSERT_NE(first, std::string::npos) << run;
  EXPECT_EQ(run.output.find(abort, first + 1), std::string::npos) << run;
  const std::string status = " Output file failure d\n";
  const std::size_t said = run.output.find(status);
  ASSERT_NE(said, std::string::npos) << run;
  EXPECT_EQ(run.output.find(status, said + 1), std::string::npos) << run;
  EXPECT_FALSE(fs::exists(place / "d.ksr"));
  EXPECT_FALSE(fs::exists(place / "d.ksv"));
  const std::string title = "\n Dyestuff\n";
  const std::size_t shown = run.output.find(title);
  ASSERT_NE(shown, std::string::npos) << run;
  EXPECT_EQ(run.output.find(title, shown + 1), std::string::npos) << run;
}

// The name of a temporary file of result `result` in the folder (of any result when
// `result` is empty); "" when there is none.
std::string temporaryIn(const fs::path& folder, const std::string& result = "") {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(result + ".tmp-", 0) == 0 || (result.empty() && name.find(".tmp-") != std::string::npos))
      return name;
  }
  return "";
}

// The program started on `job` in the current folder as from a terminal (the ending signals at
// their default action), its screen going to `screen`.
pid_t startKorvane(const char* job, int screen) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
  const int none = ::open("/dev/null", O_RDONLY);
  ::dup2(none, 0);
  ::dup2(screen, 1);
  ::dup2(screen, 2);
  ::execl(KORVANE_BINARY, KORVANE_BINARY, job, static_cast<char*>(nullptr));
  ::_exit(127);
}

// A run interrupted while it writes its results. Its screen is a pipe of one page that no one
// reads, and its twenty cycles say far more than that: the run stops at a screen line while
// its .ksr, open for all cycles, is in its temporary file. It ends by the signal it was sent,
// leaves no temporary file, and the old .ksr stays as it was.
class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, EndsByTheSignalAndLeavesNoTemporaryFile) {
  TempFolder folder;
  writeJob(folder.path());
  std::ofstream("c.ks") << "Dyestuff\n Batch !A\n Yield\ndyestuff.csv !SKIP 1\n!CYCLE 1:20\nYield ~ mu !r Batch\n";
  std::ofstream("c.ksr") << kOldResults;
  int screen[2];
  ASSERT_EQ(::pipe2(screen, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(screen[1], F_SETPIPE_SZ, 4096), 0);
  const pid_t child = startKorvane("c.ks", screen[1]);
  ASSERT_GT(child, 0);
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string temporary;
  while ((temporary = temporaryIn(folder.path(), "c.ksr")).empty() && !ended &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ended = ::waitpid(child, &status, WNOHANG) == child;
  }
  if (!ended) {
    ::kill(child, temporary.empty() ? SIGKILL : GetParam());
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ::close(screen[1]);
  ::fcntl(screen[0], F_SETFL, O_NONBLOCK);
  char said[4096];
  const ssize_t got = ::read(screen[0], said, sizeof said);
  ::close(screen[0]);
  const std::string screenText(said, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  ASSERT_NE(temporary, "") << "the run never began its .ksr; it said:\n" << screenText;
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << "; it said:\n" << screenText;
  EXPECT_EQ(WTERMSIG(status), GetParam());
  EXPECT_EQ(temporaryIn(folder.path()), "");
  EXPECT_EQ(fileText("c.ksr"), kOldResults);
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// A job that changes its working folder after its results were opened: the .ksr is put in
// place where it was opened, whole, and no temporary file is left in either folder.
TEST(ResultFiles, ChangedFolderKeepsTheResultsWhereTheyWereOpened) {
  TempFolder folder;
  fs::create_directory("sub");
  writeJob(folder.path() / "sub");
  std::ofstream("f.ks") << "Dyestuff\n!FOLDER sub\n Batch !A\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\n";
  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "f.ks");
  EXPECT_TRUE(korvane_test::exitedWith(run, 0));
  EXPECT_EQ(run.output.find("Failed to write"), std::string::npos) << run;
  const std::string ksr = fileText("f.ksr");
  EXPECT_EQ(ksr.rfind(" Korvane ", 0), 0u) << ksr;
  EXPECT_NE(ksr.find(" LogL Converged f\n"), std::string::npos) << ksr;
  EXPECT_EQ(temporaryIn(folder.path()), "");
  EXPECT_EQ(temporaryIn(folder.path() / "sub"), "");
}

// A link planted at a result's name is replaced by the result; the file it pointed to keeps
// its text.
TEST(ResultFiles, LinksPlantedAtTheirNamesAreReplacedNotFollowed) {
  TempFolder folder;
  writeJob(folder.path());
  fs::remove("d.ksr");
  for (const char* name : {"d.ksr", "d.kss", "d.ksv", "d_k.R", "d_RvE_1.eps"}) {
    const std::string target = (folder.path() / (std::string("victim") + name)).string();
    std::ofstream(target) << "not a result\n";
    fs::create_symlink(target, name);
  }
  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "d.ks");
  EXPECT_TRUE(korvane_test::exitedWith(run, 0));
  for (const char* name : {"d.ksr", "d.kss", "d.ksv", "d_k.R", "d_RvE_1.eps"}) {
    EXPECT_EQ(fileText(std::string("victim") + name), "not a result\n") << name;
    EXPECT_FALSE(fs::is_symlink(name)) << name;
    EXPECT_GT(fs::file_size(name), 20u) << name;
  }
}

// The restart file is written when the fit starts, never before: when the fit phase begins
// (the latest moment a job killed before its first iteration can stop) nothing of the .ksv
// exists, not even its temporary file; a job that fails before the fit leaves no empty .ksv,
// and an earlier one as it was.
TEST(ResultFiles, RestartFileIsWrittenOnlyWithParameters) {
  TempFolder folder;
  writeJob(folder.path());
  korvane::driver::PHASES phases;
  std::vector<std::string> atFitStart;
  phases.FIT = [&atFitStart, fit = phases.FIT](korvane::Job& job) {
    for (const auto& entry : fs::directory_iterator("."))
      if (entry.path().filename().string().rfind("d.ksv", 0) == 0) atFitStart.push_back(entry.path().string());
    fit(job);
  };
  const auto [status, screen] = runHere(phases);
  EXPECT_EQ(status, 0) << screen;
  EXPECT_TRUE(atFitStart.empty()) << atFitStart.front();
  EXPECT_NE(fileText("d.ksv").find("\"Batch\", 1, V, P,"), std::string::npos) << fileText("d.ksv");

  std::ofstream("bad.ks") << "Dyestuff\n Batch !A\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batchh\n";
  EXPECT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(folder.path(), "bad.ks"), 2));
  EXPECT_FALSE(fs::exists("bad.ksv"));
  const std::string earlier = "# an earlier run's parameters\n\"Batch\", 1, V, P, 0.5\n";
  std::ofstream("bad.ksv") << earlier;
  EXPECT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(folder.path(), "bad.ks"), 2));
  EXPECT_EQ(fileText("bad.ksv"), earlier);
}

// The pointer file names only a .ksv that was written. In a series whose first job stops
// before its fit (part 1's model names no column), the next job finds no pointer to a missing
// file. A job under the command file's own stem that stops the same way leaves the pointer at
// the last .ksv written, from which the next job under a new stem starts.
TEST(ResultFiles, PointerFileNamesOnlyAWrittenParameterFile) {
  TempFolder folder;
  writeJob(folder.path());
  std::ofstream("s.ks") << "Dyestuff !DOPART $1\n Batch !A\n Yield\ndyestuff.csv !SKIP 1\n"
                           "!PART 1\nYield ~ mu !r Batchh\n!PART 2:3\nYield ~ mu !r Batch\n";
  const std::string missing = "appears to have been moved or deleted";

  const korvane_test::ShellRun first = korvane_test::runKorvane(folder.path(), "-r1 s 1 2");
  EXPECT_TRUE(korvane_test::exitedWith(first, 2));
  EXPECT_EQ(first.output.find(missing), std::string::npos) << first;
  EXPECT_NE(first.output.find("LogL Converged s2"), std::string::npos) << first;
  EXPECT_FALSE(fs::exists("s1.ksv"));
  EXPECT_EQ(fileText("s.ksk"), "s2.ksv\n");

  EXPECT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(folder.path(), "s"), 2));
  EXPECT_FALSE(fs::exists("s.ksv"));
  EXPECT_EQ(fileText("s.ksk"), "s2.ksv\n");
  const korvane_test::ShellRun third = korvane_test::runKorvane(folder.path(), "-r1 s 3");
  EXPECT_TRUE(korvane_test::exitedWith(third, 0));
  EXPECT_EQ(third.output.find(missing), std::string::npos) << third;
  EXPECT_NE(third.output.find("cp s2.ksv s3.ksv"), std::string::npos) << third;
  EXPECT_EQ(fileText("s.ksk"), "s3.ksv\n");
}

}  // namespace
