#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "support/tempfolder.h"

using namespace korvane;
using namespace korvane::jobcontrol;

namespace {

// Reads every line of `text` as the command file; returns the delivered lines (trimmed) and
// what was written to the primary results file.
struct Reading {
  std::vector<std::string> lines;
  std::vector<int> lengths;
  std::string results;
};

Reading readAll(const std::string& text) {
  Job job;
  // One results file per test, as tests may run at the same time.
  const std::string path = uniqueTempPath(
      std::string("reader11_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  OPENCHANNEL(job, kKsr, path, false);
  ATTACHINPUT(job, kCommandFile, std::make_unique<std::istringstream>(text));
  Reading r;
  for (;;) {
    NEXTJOBLINE(job, kCommandFile);
    if (job.JOBSTATUS == -1) break;
    r.lines.emplace_back(trimRight(job.line.JOBLINE));
    r.lengths.push_back(job.line.JOBLINELEN);
  }
  CLOSECHANNEL(job, kKsr);
  std::ifstream in(path);
  r.results.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(LineReader, CommentsTabsSplitsAndCase) {
  const struct {
    std::string text;
    Lines expected;
  } cases[] = {
      {"  Yield ~ mu  # comment // not a split\n", {"Yield ~ mu"}},
      {"a // b // c\n", {"a", "b", "c"}},
      {"// only pending\n", {"only pending"}},
      {"\tx\ty\n\n   \n", {"x y"}},
      {"data.csv !skip 1 !csv\n", {"data.csv !SKIP 1 !CSV"}},
      {"Batch !a\n", {"Batch !A"}},
      {"x !maxit30 !r2x Name\n", {"x !MAXIT30 !R2x Name"}},  // up-casing stops at a digit
      {"title\r\nnext\n", {"title", "next"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.text).lines, c.expected) << c.text;
}

TEST(LineReader, ScanBoundFollowsCommentsAndSplits) {
  const Reading r = readAll("ab  # c\nabc\nxy // z\n");
  // The pending " z" keeps the bound of its text before the leading blank went.
  EXPECT_EQ(r.lengths, (std::vector<int>{5, 4, 3, 3}));
}

TEST(LineReader, EchoLinesGoToThePrimaryResults) {
  const Reading r = readAll("! A note for the results\n!SKIP 2\n");
  EXPECT_EQ(r.lines, Lines{"!SKIP 2"});
  EXPECT_EQ(r.results, "! A note for the results\n");
}

TEST(LineReader, LongRecordsAreCutWithAWarning) {
  std::string record;
  for (int k = 0; k < 200; ++k) record.push_back(static_cast<char>('a' + k % 26));
  const Reading r = readAll(record + "\n" + record + "xyz\n" + record.substr(0, 199) + "\n");
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], record.substr(0, 199));
  EXPECT_EQ(r.lines[1], record.substr(0, 199));
  EXPECT_EQ(r.lines[2], record.substr(0, 199));  // 199 characters: no warning
  EXPECT_EQ(r.lengths[0], 200);
  const std::string warning =
      " Warning:  Truncated line \"" + record.substr(0, 20) + " ... " + record.substr(179, 20) + "\"\n";
  EXPECT_EQ(r.results, warning + warning);
}

// Text that starts past the width after blanks is dropped too, so it is warned of; blanks or
// a comment past the width are not.
TEST(LineReader, TextPastTheWidthAfterBlanksIsWarnedOf) {
  const std::string head = "y ~ mu";
  const std::string blanks(250, ' ');
  const std::string warning = " Warning:  Truncated line \"" + (head + blanks).substr(0, 20) + " ... " +
                              std::string(20, ' ') + "\"\n";
  const struct {
    std::string record;
    std::string results;
    int length;  // the scan bound: the text's, or the comment's start
  } cases[] = {
      {head + blanks + "!r b", warning, 7},
      {head + blanks + "\t!r b  # c", warning, 7},
      {head + blanks, "", 7},
      {head + blanks + "# a comment", "", 7},
      {head + " # c" + blanks + "!r b", "", 8},
  };
  for (const auto& c : cases) {
    const Reading r = readAll(c.record + "\n");
    ASSERT_EQ(r.lines, Lines{head}) << c.record;
    EXPECT_EQ(r.lengths[0], c.length) << c.record;
    EXPECT_EQ(r.results, c.results) << c.record;
  }
}

// A command file saved with a UTF-8 byte-order mark: its first line (an options line here)
// is read whole; a file without one, or holding only part of one, is read as it stands.
TEST(LineReader, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
  const struct {
    std::string bytes;
    std::string firstLine;
  } cases[] = {
      {"\xEF\xBB\xBF!SLN\nTitle\n", "!SLN"},
      {"!SLN\nTitle\n", "!SLN"},
      {"\xEF\xBBx\n", "\xEF\xBBx"},
      {"\xEF\xBB\xBF", ""},
  };
  for (const auto& c : cases) {
    const std::string path = uniqueTempPath("bom.ks");
    std::ofstream(path, std::ios::binary) << c.bytes;
    Job job;
    ASSERT_TRUE(OPENINPUT(job, kCommandFile, path));
    std::string line;
    std::getline(*INPUT(job, kCommandFile), line);
    EXPECT_EQ(line, c.firstLine) << c.bytes;
  }
}

TEST(LineReader, SectionsOfOtherPartsAreSkipped) {
  Job job;
  ATTACHINPUT(job, kCommandFile, std::make_unique<std::istringstream>("a\nb\n"));
  job.line.PARTSELECTED = 2;  // a section for part 2 with no part chosen
  NEXTJOBLINE(job, kCommandFile);
  EXPECT_EQ(job.JOBSTATUS, -1);
}
