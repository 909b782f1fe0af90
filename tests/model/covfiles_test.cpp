// Covariate files: key and value fields from the qualifiers, free-form rows, bad files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "datainput/records.h"
#include "model/covfiles.h"
#include "support/tempdir.h"

using korvane::datainput::VarWord;

namespace {

using namespace korvane::model;

// Writes the text under the test process's temporary directory and returns the full path. The
// stream is a temporary, so the file is flushed and closed before the path is returned and can be
// read at once. Reusing a name replaces the earlier contents.
std::string writeFile(const std::string& name, const std::string& text) {
  const auto path = korvane_test::processTempDir() / name;
  std::ofstream(path) << text;
  return path.string();
}

TEST(CovariateFile, FieldsFromQualifiers) {
  // In these cases key 0 and field 0 mean that the qualifier was not given, and so does rfield -1.
  // An expected key of 0 means the rows carry no key.
  struct Case {
    std::int32_t key;
    bool nokey;
    std::int32_t field, rfield;
    std::int32_t expectKey, expectFirst;
  };
  const Case cases[] = {
      {0, false, 0, -1, 1, 2},  // defaults: key in field 1, values after it
      {0, true, 0, -1, 0, 1},   // !NOKEY: values from field 1
      {3, false, 0, 1, 3, 4},   // !KEY 3 !RFIELD 1
      {2, false, 5, -1, 2, 5},  // !KEY 2 !FIELD 5
      {0, true, 3, -1, 0, 3},   // !NOKEY !FIELD 3
  };
  for (const Case& c : cases) {
    // The last two arguments are the number of value columns and the number of lines to skip. A
    // relative field counts from the key, so !KEY 3 !RFIELD 1 puts the first value in field 3 + 1
    // = 4, while !FIELD 5 is absolute and stays 5 whatever the key.
    const MBFLAYOUT l = MBFFIELDS(c.key, c.nokey, c.field, c.rfield, 2, 0);
    EXPECT_EQ(l.key, c.expectKey);
    EXPECT_EQ(l.first, c.expectFirst);
  }
}

TEST(CovariateFile, KeyThreeValuesFourAndFive) {
  // Key in field 3 and values in 4 and 5 mean that a row needs five fields. The 99 beyond the
  // fifth is passed over, the second row takes its fifth field from the next line, and the last
  // row shows commas working as separators.
  const std::string f = writeFile("korvane_mbf1.txt",
                                  "header line\n"
                                  "9 9 1 0.1 0.2 99\n"
                                  "9 9 2 0.3\n0.4\n"  // a row running over two lines
                                  "9,9,5,0.5,0.6\n");
  MBFROWS rows;
  std::string problem;
  ASSERT_TRUE(READMBFROWS(f, MBFFIELDS(3, false, 0, 1, 2, 1), rows, problem)) << problem;
  EXPECT_TRUE(problem.empty());
  EXPECT_EQ(rows.count, 3);
  // Rows lie end to end in one vector, each as its key followed by its values, so the stride here
  // is 1 + 2 = 3.
  EXPECT_EQ(rows.rows, (std::vector<double>{1, 0.1, 0.2, 2, 0.3, 0.4, 5, 0.5, 0.6}));
  // Keys 1, 2, 5 ascend with a gap; a gap does not count as unsorted.
  EXPECT_FALSE(rows.unsorted);
}

TEST(CovariateFile, NoKeyRowsAreNumbered) {
  const std::string f = writeFile("korvane_mbf2.txt", "0.1 0.2\n0.3 0.4\n");
  MBFROWS rows;
  std::string problem;
  ASSERT_TRUE(READMBFROWS(f, MBFFIELDS(0, true, 0, -1, 2, 0), rows, problem));
  // Without a key field the row number, from 1, takes the key's place, so the stored rows have the
  // same shape as keyed ones.
  EXPECT_EQ(rows.rows, (std::vector<double>{1, 0.1, 0.2, 2, 0.3, 0.4}));
}

TEST(CovariateFile, BadFiles) {
  // Both outputs are shared by all the calls below, so what an earlier call left in them must not
  // leak into a later result.
  MBFROWS rows;
  std::string problem;
  // Shorter than its skip count.
  EXPECT_FALSE(READMBFROWS(writeFile("korvane_mbf3.txt", "a\nb\n"), MBFFIELDS(0, false, 0, -1, 1, 3),
                           rows, problem));
  EXPECT_NE(problem.find("skipped"), std::string::npos);
  // A word, or a value that is no finite number, where a number is expected: file, line and
  // item named.
  for (const std::string item : {"x7", "nan", "-inf"}) {
    SCOPED_TRACE(item);
    EXPECT_FALSE(READMBFROWS(writeFile("korvane_mbf4.txt", "1 0.5\n2 " + item + "\n"),
                             MBFFIELDS(0, false, 0, -1, 1, 0), rows, problem));
    // The bad item stands in the second line, and the message must quote it as written in the
    // file.
    EXPECT_NE(problem.find("line 2"), std::string::npos);
    EXPECT_NE(problem.find("'" + item + "'"), std::string::npos);
  }
  // Missing file.
  EXPECT_FALSE(READMBFROWS("/nonexistent/korvane.txt", MBFFIELDS(0, false, 0, -1, 1, 0), rows, problem));
  // Keys out of order are kept and flagged; an empty file gives no rows.
  ASSERT_TRUE(READMBFROWS(writeFile("korvane_mbf5.txt", "2 0.5\n1 0.7\n2 0.1\n"),
                          MBFFIELDS(0, false, 0, -1, 1, 0), rows, problem));
  // The keys run 2, 1, 2. The read still succeeds with all three rows, which leaves it to the
  // caller to act on the flag.
  EXPECT_TRUE(rows.unsorted);
  EXPECT_EQ(rows.count, 3);
  ASSERT_TRUE(READMBFROWS(writeFile("korvane_mbf6.txt", ""), MBFFIELDS(0, false, 0, -1, 1, 0), rows,
                          problem));
  // The read before this one left a count of 3, so this also shows that the count starts afresh.
  EXPECT_EQ(rows.count, 0);
  // A last row cut short is dropped and reported.
  ASSERT_TRUE(READMBFROWS(writeFile("korvane_mbf7.txt", "1 0.5 0.6\n2 0.7\n"),
                          MBFFIELDS(0, false, 0, -1, 2, 0), rows, problem));
  EXPECT_EQ(rows.count, 1);
  // The second row has two of its three fields when the file ends. The call returns true all the
  // same, so a message in problem does not by itself mean failure.
  EXPECT_NE(problem.find("ignored"), std::string::npos);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The "!MBF" line.

#include <iterator>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"

namespace {

using korvane::Job;

// Gives each test a job with a small workspace, an open report file and one variable, x, which is
// number 1 and the argument of the mbf() terms. PHASECODE is set to a recognisable value because a
// failing line is expected to leave it in JOBSTATUS.
struct MbfJob : ::testing::Test {
  Job job;
  std::string ksr = (korvane_test::processTempDir() / "korvane_mbf.ksr").string();
  void SetUp() override {
    ASSERT_TRUE(korvane::jobcontrol::ALLOCATEWORKSPACE(job.work, 1000));
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsr, ksr, false);
    job.PHASECODE = 20000;
    APPENDVAR(job, 0, 1, 1, 0, 0.0f, "x");
  }
  // The line length is kept in a field of its own and is set here beside the text before READMBF
  // is called.
  void run(const std::string& line) {
    job.line.set(line);
    job.line.JOBLINELEN = static_cast<std::int32_t>(line.size());
    READMBF(job);
  }
  // Closes the channel first so that everything written is in the file when it is read. Call it
  // once, after the last run(), as later output would have no open channel.
  std::string report() {
    korvane::jobcontrol::CLOSECHANNEL(job, korvane::kKsr);
    std::ifstream in(ksr);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(MbfJob, KeyAndRelativeFieldQualifiers) {
  const std::string f = writeFile("korvane_mbf8.txt", "9 9 1 0.1 0.2\n9 9 2 0.3 0.4\n");
  run("!MBF mbf(x,2) " + f + " !KEY 3 !RFIELD 1");
  ASSERT_EQ(job.JOBSTATUS, 0);
  // The new term is the last variable in the list.
  const std::int32_t e = NVARS(job);
  EXPECT_EQ(VNAME(job, e), "mbf(x,2)");
  EXPECT_EQ(VKIND(job, e), 7);
  EXPECT_EQ(VLEVELS(job, e), 2);
  EXPECT_EQ(VWORD(job, e, VarWord::kColumn), 1);
  EXPECT_EQ(VWORD(job, e, VarWord::kMissing), 2);
  EXPECT_EQ(VREAL(job, e, VarWord::kMean), 2.0f);
  // This word holds the position in the real workspace where the rows start, and RPTR turns it
  // into a pointer.
  const double* rows = job.work.RPTR(VWORD(job, e, VarWord::kDate));
  EXPECT_EQ(std::vector<double>(rows, rows + 6), (std::vector<double>{1, 0.1, 0.2, 2, 0.3, 0.4}));
  // Two rows of key and two values take 6 elements. Positions count from 1, so a block starting at
  // s ends at s + 6 - 1, and nothing may be reserved after it.
  EXPECT_EQ(job.work.RWUSED, VWORD(job, e, VarWord::kDate) + 6 - 1);
  const std::string text = report();
  EXPECT_NE(text.find(" mbf(x,2) basis function values read from columns 4 to 5 of " + f),
            std::string::npos);
  EXPECT_NE(text.find("         2 rows"), std::string::npos);
}

TEST_F(MbfJob, ColumnsFromNczAndADuplicateTerm) {
  const std::string f = writeFile("korvane_mbf9.txt", "1 1 2 3 4\n2 5 6 7 8\n");
  // The term gives no column count, so !NCZ supplies it: four values after the key in field 1.
  run("!MBF mbf(x) " + f + " !NCZ 4");
  ASSERT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(VLEVELS(job, NVARS(job)), 4);
  // The same term name a second time must stop the job, with the line as typed in the first
  // message and the syntax in the report.
  run("!MBF mbf(x) " + f);
  EXPECT_EQ(job.JOBSTATUS, 20000);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Failed to parse !MBF mbf(x) " + f);
  EXPECT_NE(report().find(" MBF syntax: !MBF  mbf(v,n) f  [!KEY k !NOKEY !FIELD s !RFIELD r !SKIP k]"),
            std::string::npos);
}

TEST_F(MbfJob, BadLinesAndFiles) {
  const std::string shortFile = writeFile("korvane_mbf10.txt", "1 0.5\n");
  const std::string unsorted = writeFile("korvane_mbf11.txt", "2 0.5\n1 0.6\n");
  struct Case {
    std::string line;
    bool abort;
  };
  // In the !KEY 4 !FIELD 2 case one value is wanted from field 2, so reading ends there and a key
  // in field 4 is out of reach.
  const Case cases[] = {
      {"!MBF mbf(x,1) " + shortFile + " !SKIP 3", true},        // shorter than its skip
      {"!MBF mbf(z,1) " + shortFile, true},                      // unknown variable
      {"!MBF mbf(x,1) /nonexistent/korvane.txt", true},          // no file
      {"!MBF mbf(x,1) " + shortFile + " !KEY 4 !FIELD 2", true}, // key beyond the fields read
      {"!MBF mbf(x,1) " + unsorted, false},                      // kept, with the note
  };
  for (const Case& c : cases) {
    // The cases share one job, so status and messages are cleared to judge each line alone. The
    // variables are not cleared: the last case names mbf(x,1) again and must still be accepted
    // after the failed lines.
    job.JOBSTATUS = 0;
    job.messages = {};
    run(c.line);
    EXPECT_EQ(job.JOBSTATUS != 0, c.abort) << c.line;
  }
  // Read after the loop because report() closes the channel; the note comes from the unsorted
  // file, whose line did not stop the job.
  EXPECT_NE(report().find("MBF records need to be sorted!"), std::string::npos);
}

}  // namespace
