// Result files: written beside the result and put in place whole by a rename, never through a
// link planted at the result's name; an old result stays whole until then, and after any
// failure of the writing (a full disk, a folder that cannot be written).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "jobcontrol/resultfile.h"
#include "support/files.h"
#include "support/smallfs.h"
#include "support/tempfolder.h"

namespace {

namespace fs = std::filesystem;
using korvane::jobcontrol::LIMITRESULTWRITES;
using korvane::jobcontrol::ResultFile;
using korvane::jobcontrol::ResultMode;
using korvane_test::fileText;

bool temporariesLeftIn(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
  return false;
}

// The test hook's write limit, lifted again whatever the test does.
struct WriteLimit {
  explicit WriteLimit(std::int64_t bytes) { LIMITRESULTWRITES(bytes); }
  ~WriteLimit() { LIMITRESULTWRITES(-1); }
};

TEST(ResultFile, OldResultStaysWholeUntilTheNewOneIsComplete) {
  TempFolder folder;
  std::ofstream("job.ksr") << "old\n";
  {
    ResultFile out("job.ksr");
    out << "new text\n";
    out.flush();
    EXPECT_EQ(fileText("job.ksr"), "old\n");
    ASSERT_TRUE(out.commit()) << out.failure();
  }
  EXPECT_EQ(fileText("job.ksr"), "new text\n");
  // A file never completed (a run stopped half-way) leaves the last result.
  {
    ResultFile out("job.ksr");
    out << std::string(200000, 'x');
    out.flush();
  }
  EXPECT_EQ(fileText("job.ksr"), "new text\n");
  EXPECT_FALSE(temporariesLeftIn("."));
  // A new file gets the permissions an ordinary open would give it, not the temporary's.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat("job.ksr", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

struct ModeCase {
  const char* name;
  ResultMode mode;
  const char* old;      // the file before, nullptr: none
  const char* written;  // what the writer writes
  const char* after;    // the file after the commit, nullptr: none
};

class Modes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Modes, GiveTheFileTheirTextWhenCommitted) {
  const ModeCase& c = GetParam();
  TempFolder folder;
  if (c.old != nullptr) std::ofstream("r.txt") << c.old;
  ResultFile out("r.txt", c.mode);
  ASSERT_TRUE(out.opened()) << out.failure();
  out << c.written;
  ASSERT_TRUE(out.commit()) << out.failure();
  EXPECT_EQ(fs::exists("r.txt"), c.after != nullptr);
  if (c.after != nullptr) {
    EXPECT_EQ(fileText("r.txt"), c.after);
  }
  EXPECT_FALSE(temporariesLeftIn("."));
}

const ModeCase kModes[] = {
    {"ReplaceWritesTheNewText", ResultMode::kReplace, "old\n", "new\n", "new\n"},
    {"ReplaceWithNothingWrittenLeavesAnEmptyFile", ResultMode::kReplace, "old\n", "", ""},
    {"ReplaceIfWrittenKeepsTheOldFileWhenNothingIsWritten", ResultMode::kReplaceIfWritten, "old\n", "", "old\n"},
    {"ReplaceIfWrittenMakesNoFileWhenNothingIsWritten", ResultMode::kReplaceIfWritten, nullptr, "", nullptr},
    {"AppendKeepsTheOldTextInFront", ResultMode::kAppend, "old\n", "new\n", "old\nnew\n"},
    {"AppendToNoFile", ResultMode::kAppend, nullptr, "new\n", "new\n"},
    {"CreateNewMakesTheFile", ResultMode::kCreateNew, nullptr, "new\n", "new\n"},
};

INSTANTIATE_TEST_SUITE_P(ResultFile, Modes, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultFile, CreateNewNeverReplacesAFile) {
  TempFolder folder;
  std::ofstream("t.ks") << "mine\n";
  ResultFile out("t.ks", ResultMode::kCreateNew);
  EXPECT_FALSE(out.opened());
  out << "template\n";
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(fileText("t.ks"), "mine\n");
}

// A link planted at the result's name is replaced by the result; the file it points to is
// neither written nor copied from.
TEST(ResultFile, PlantedLinkIsReplacedNotFollowed) {
  for (const ResultMode mode : {ResultMode::kReplace, ResultMode::kAppend, ResultMode::kReplaceIfWritten}) {
    TempFolder folder;
    std::ofstream("elsewhere.txt") << "not yours\n";
    fs::create_symlink(fs::absolute("elsewhere.txt"), "job.ksr");
    ResultFile out("job.ksr", mode);
    out << "results\n";
    ASSERT_TRUE(out.commit()) << out.failure();
    EXPECT_EQ(fileText("elsewhere.txt"), "not yours\n");
    EXPECT_FALSE(fs::is_symlink("job.ksr"));
    EXPECT_EQ(fileText("job.ksr"), "results\n");
  }
}

// A missing folder, or a folder or a pipe at the result's name: nothing is written or replaced.
TEST(ResultFile, PlaceThatCannotHoldTheResultIsRefusedAtTheOpen) {
  TempFolder folder;
  fs::create_directory("job.ksr");
  ASSERT_EQ(::mkfifo("job.ksy", 0600), 0);
  for (const char* name : {"missing/job.ksr", "job.ksr", "job.ksy"}) {
    ResultFile out(name);
    EXPECT_FALSE(out.opened()) << name;
    EXPECT_FALSE(out.failure().empty()) << name;
    out << "text\n";
    EXPECT_FALSE(out.commit()) << name;
  }
  EXPECT_TRUE(fs::is_directory("job.ksr"));
  EXPECT_TRUE(fs::is_fifo("job.ksy"));
  EXPECT_FALSE(temporariesLeftIn("."));
}

// The writing fails after `limit` bytes, before the buffer is first emptied or after it: the
// file is not put in place, the old result stays, and no temporary file is left.
TEST(ResultFile, FailedWriteKeepsTheOldResult) {
  for (const std::int64_t limit : {0, 10, 100000}) {
    TempFolder folder;
    std::ofstream("job.kss") << "old\n";
    {
      WriteLimit full(limit);
      ResultFile out("job.kss");
      out << std::string(300000, 'y');
      EXPECT_FALSE(out.commit()) << limit;
      EXPECT_EQ(out.failure(), "No space left on device");
    }
    EXPECT_EQ(fileText("job.kss"), "old\n") << limit;
    EXPECT_FALSE(temporariesLeftIn(".")) << limit;
  }
}

TEST(ResultFile, FullDiskKeepsTheOldResult) {
  TempFolder folder;
  korvane_test::SmallFileSystem disk(folder.path() / "disk", 64);
  if (!disk.mounted()) GTEST_SKIP() << "a small file system needs root";
  const fs::path result = disk.path() / "job.ksy";
  std::ofstream(result) << "old\n";
  ResultFile out(result.string());
  out << std::string(200000, 'z');
  EXPECT_FALSE(out.commit());
  EXPECT_EQ(out.failure(), "No space left on device");
  EXPECT_EQ(fileText(result.string()), "old\n");
  EXPECT_FALSE(temporariesLeftIn(disk.path()));
}

}  // namespace
