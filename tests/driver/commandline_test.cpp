/*
 * Checks how a command line becomes an open command file, one stage at a time. The text is split
 * into option token, file and arguments, the file name is matched to a file on disk, and
 * COMMANDLINE joins both steps and asks on the console when no file is found. A TempFolder comes
 * first in the tests that touch files, since names are relative and opening a file may change the
 * process's current folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "driver/commandline.h"
#include "jobcontrol/job.h"
#include "support/tempfolder.h"

using namespace korvane;
using namespace korvane::jobcontrol;
using namespace korvane::driver;

namespace {

void touch(const std::filesystem::path& p) { std::ofstream(p) << "title\n"; }

}  // namespace

TEST(CommandLine, Tokens) {
  const struct {
    std::string text;
    // True when the first word is the program's own name, which is then dropped even if quoted.
    // False suits a bare reply such as "-r1 job a", whose first word already counts.
    bool programName;
    const char *option, *file, *args;
  } cases[] = {
      {"korvane job", true, "", "job", ""},
      {"korvane -w2 d:/trial/run1.ks 3 4", true, "-w2", "d:/trial/run1.ks", "3 4"},
      {"korvane \"my job.ks\" a b", true, "", "my job.ks", "a b"},
      {"\"/opt/k v/korvane\" -l job", true, "-l", "job", ""},
      {"korvane -a -b job x", true, "-b", "job", "x"},  // a later option token replaces
      {"korvane" + std::string(11, ' ') + "job", true, "", "", ""},  // too many blanks: no file
      {"korvane" + std::string(10, ' ') + "job", true, "", "job", ""},
      {"korvane job\nrest", true, "", "job", ""},
      {"-r1 job a", false, "-r1", "job", "a"},
      {"q1", false, "", "q1", ""},
  };
  for (const auto& c : cases) {
    const COMMANDTOKENS t = SPLITCOMMANDLINE(c.text, c.programName);
    EXPECT_EQ(t.OPTIONTOKEN, c.option) << c.text;
    EXPECT_EQ(t.FILE, c.file) << c.text;
    EXPECT_EQ(t.ARGLIST, c.args) << c.text;
  }
  char a0[] = "korvane", a1[] = "my job", a2[] = "x";
  char* argv[] = {a0, a1, a2};
  // The argument with a blank comes back in quotes, the form the "my job.ks" row above shows
  // SPLITCOMMANDLINE reading as one file name.
  EXPECT_EQ(JOINARGUMENTS(3, argv), "korvane \"my job\" x");
}

TEST(CommandLine, FileKindsAndStems) {
  TempFolder folder;
  for (const char* name : {"job.ks", "data.ksd", "both.KS", "both.ks", "plain.csv"}) touch(name);
  const struct {
    const char* name;
    const char* file;
    int kind, stemLength;
  } cases[] = {
      {"job", "job.ks", 1, 3},
      {"job.ks", "job.ks", 1, 3},
      {"data.ksd", "data.ksd", -3, 5},  // a four-character extension leaves its dot on the stem
      {"both", "both.KS", 1, 4},        // upper-case extensions are tried first
      {"plain", "plain.csv", -4, 5},
  };
  for (const auto& c : cases) {
    Job job;
    ASSERT_TRUE(OPENJOBFILE(job, c.name)) << c.name;
    EXPECT_EQ(job.files.JOBFILE, c.file);
    EXPECT_EQ(job.files.FILEKIND, c.kind) << c.name;
    EXPECT_EQ(job.files.INSTEMLEN, c.stemLength) << c.name;
    // Success also means the command file is left open on its channel, ready to be read.
    EXPECT_NE(INPUT(job, kCommandFile), nullptr);
  }
  Job none;
  EXPECT_FALSE(OPENJOBFILE(none, "absent"));
}

TEST(CommandLine, FolderOfTheFileBecomesCurrent) {
  TempFolder folder;
  std::filesystem::create_directory("trial");
  touch("trial/run1.ks");
  Job job;
  ASSERT_TRUE(COMMANDLINE(job, "korvane -w2 trial/run1.ks 3 4"));
  // The folder part moves from the file name to the process: JOBFILE keeps only "run1.ks", so it
  // is found only while "trial" stays current.
  EXPECT_EQ(std::filesystem::current_path(), folder.path() / "trial");
  EXPECT_EQ(job.files.FOLDER, (folder.path() / "trial").string());
  EXPECT_EQ(job.files.JOBFILE, "run1.ks");
  EXPECT_EQ(job.files.OPTIONTOKEN, "-w2");
  EXPECT_EQ(job.files.ARGLIST, "3 4");
}

TEST(CommandLine, ConsolePromptReplies) {
  TempFolder folder;
  std::filesystem::create_directory("sub");
  touch("sub/job.ks");
  const struct {
    std::string replies;
    bool opened;
    std::string said = "";  // a further line of the output
  } cases[] = {
      {"q\n", false},
      {"\n", false},
      {"1abc\n", false},          // begins below "A": ends the run
      {"", false},                // end of the console input
      {"q1\n", false},            // a file name, not found; then the input ends
      {"cd sub\njob\n", true},
      {"CD sub\n-l job a b\n", true},
      {"cd nowhere\nq\n", false, " Error: Cannot change to folder nowhere ("},
  };
  for (const auto& c : cases) {
    // A "cd sub" reply moves the whole process, so each row starts again from the top folder.
    // Otherwise the "CD sub" row would look for sub inside sub.
    std::filesystem::current_path(folder.path());
    Job job;
    std::istringstream console(c.replies);
    job.console = &console;
    testing::internal::CaptureStdout();
    // No file called "missing" exists, so every row gets the error and the prompt before its
    // replies are read.
    const bool opened = COMMANDLINE(job, "korvane -x missing");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(opened, c.opened) << c.replies;
    EXPECT_NE(out.find(" Error: Failed to find a command file missing"), std::string::npos);
    EXPECT_NE(out.find("Expected [-options] <filename> [arguments] on command line"), std::string::npos);
    // An empty text is found at position 0, so this bears only on rows that set one.
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    if (c.opened) {
      EXPECT_EQ(job.files.JOBFILE, "job.ks");
      EXPECT_NE(out.find(" job.ks\n"), std::string::npos);  // the listing of the sub folder
    }
  }
}
