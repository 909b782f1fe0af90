/*
 * Runs field definitions and data files through FIELDDEFS and READDATA and checks the data array,
 * variable statistics, printed summary, file copies and messages. Most tests write small files to
 * the test folder and call run, which resets the job, reads the definitions and then the data; at
 * and array look into the result. Two tests attach a data file themselves and call INCLUDEDATA in
 * a loop to see the lines it delivers before they are split into fields. CSVNUMBER, which forms
 * number texts for the CSV copy, is tested directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "datainput/datalines.h"
#include "datainput/fielddefs.h"
#include "datainput/readdata.h"
#include "driver/phases.h"
#include "datainput/summary.h"
#include "datainput/vartable.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/qualifiers.h"
#include "testjob.h"

using namespace korvane;
using namespace korvane::datainput;
using korvane::testing::DataJob;

// Fixture around one job that a test may run several times, each time with new definitions and a
// new data file.
class ReadDataTest : public DataJob {
 protected:
  // Field definitions and the data part of a command file (the lines after the title).
  void run(const std::string& commands) {
    driver::INSTALLROUTINES(job);
    // The output stem names the copies, so !SAVE and !PRINT write job_SAVE.bin and job_PRNT.csv in
    // the test folder, and a later run with the same qualifiers uses the same names.
    job.files.OUTSTEM = path("job");
    jobcontrol::SETQUALIFIER(job, "   ", 0);
    // Tests call run repeatedly on one job, so the message count and status left by the run before
    // are cleared first.
    job.messages.MSGCOUNT = 0;
    job.JOBSTATUS = 0;
    job.PHASECODE = 20000;
    // A model line ends the data part, as in a real command file.
    jobcontrol::ATTACHINPUT(job, kCommandFile, std::make_unique<std::istringstream>(commands + "y ~ mu\n"));
    FIELDDEFS(job);
    // A failed ASSERT leaves run but not the test that called it; READDATA is then skipped and the
    // checks of the test still go ahead.
    ASSERT_LE(job.JOBSTATUS, 0);
    READDATA(job);
  }
  // Field and record count from 1 and records lie one after another. With four values to a record,
  // field 2 of record 3 is element 2 * 4 + 2 - 1 = 9. The cast comes before the product so that it
  // is formed in the wider type.
  float at(std::int32_t field, std::int32_t record) const {
    return job.data.DATAARRAY[static_cast<std::size_t>(record - 1) * job.data.DATAROWS + field - 1];
  }
  // The array may have room beyond the last record, so the copy stops at records times values per
  // record.
  std::vector<float> array() const {
    return std::vector<float>(job.data.DATAARRAY.begin(),
                              job.data.DATAARRAY.begin() + job.data.NRECORDS * job.data.DATAROWS);
  }
};

constexpr float M = MISSINGVALUE;

// Whole numbers have no decimal point, missing values become a star, and sizes below 0.1 take the
// exponent form. A float near ten million has no fraction left: 12345678.9f is stored as 12345679
// and 9999999.5f as 10000000.
TEST(CsvCopy, NumberTexts) {
  const float values[] = {1, 0, M, 12.5f, 0.05f, 12345678.9f, 2, 0.25f, 1.0f / 3, 1e-11f, -0.05f, -7.5f, 9999999.5f};
  const char* texts[] = {"1", "0", "*", "12.5", "0.5000000E-01", "12345679", "2", "0.25", "0.3333333",
                         "0.1000000E-10", "-0.5000000E-01", "-7.5", "0.1000000E+08"};
  for (std::size_t k = 0; k < std::size(values); ++k) EXPECT_EQ(CSVNUMBER(values[k]), texts[k]) << k;
}

TEST_F(ReadDataTest, CsvFactorsMissingCodesAndSummary) {
  // Missing values are written in four ways here: NA, an empty field, a dot and a star.
  write("t.csv",
        "variety,block,yield,date\n"
        "Arrow,3,4.5,15/03/2020\n"
        "Banks,3,NA,16/03/2020\n"
        "Arrow,1,5.5,\n"
        "Cobb,1,.,17/03/2020\n"
        "Banks,2,6.5,18/03/2020\n"
        "Cobb,2,*,19/03/2020\n"
        "Arrow,2,3.0,20/03/2020\n");
  run("variety !A\nblock !I\nyield\ndate !DMY\n" + path("t.csv") + " !SKIP 1\n");
  // A text file read to its end leaves -1, which is a normal finish; a positive status is a
  // failure.
  ASSERT_EQ(job.JOBSTATUS, -1);
  // READDATA has moved past the data file line, so the next step finds the model line waiting.
  EXPECT_EQ(std::string(jobcontrol::trimRight(job.line.JOBLINE)), "y ~ mu");
  ASSERT_EQ(job.data.NRECORDS, 7);
  const float variety[] = {1, 2, 1, 3, 2, 3, 1};
  // Levels follow first appearance, not size: block 3 comes first and is level 1, then 1 is level
  // 2 and 2 is level 3.
  const float block[] = {1, 1, 2, 2, 3, 3, 3};
  const float yield[] = {4.5f, M, 5.5f, M, 6.5f, M, 3.0f};
  for (int r = 1; r <= 7; ++r) {
    EXPECT_EQ(at(1, r), variety[r - 1]);
    EXPECT_EQ(at(2, r), block[r - 1]);
    EXPECT_EQ(at(3, r), yield[r - 1]);
  }
  // Dates become day numbers: 15 March 2020 is 43905 days after 30 December 1899.
  EXPECT_EQ(at(4, 1), 43905);
  EXPECT_EQ(at(4, 3), M);
  EXPECT_EQ(VAR(job, 1).word(VarWord::kLevels), 3);   // label levels counted
  EXPECT_EQ(VAR(job, 3).word(VarWord::kMissing), 3);  // missing values of yield
  // The missing yields are left out of the mean: (4.5 + 5.5 + 6.5 + 3.0) / 4 = 4.875, printed as
  // 4.88.
  EXPECT_FLOAT_EQ(VAR(job, 3).real(VarWord::kMean), 4.875f);
  EXPECT_FLOAT_EQ(VAR(job, 3).real(VarWord::kMinimum), 3.0f);
  EXPECT_FLOAT_EQ(VAR(job, 3).real(VarWord::kMaximum), 6.5f);
  const std::string out = results();
  EXPECT_NE(out.find(" Summary of 7 data records"), std::string::npos);
  EXPECT_NE(out.find(" Variable   Levels Miss Zero      Min      Max    Distribution or Mn SD Sk Kt "), std::string::npos);
  // The last numbers count the records in each level: Arrow 3, Banks 2, Cobb 2.
  EXPECT_NE(out.find(" variety         3    0    0        1        3   3 2 2\n"), std::string::npos);
  EXPECT_NE(out.find(" yield           1    3    0     3.00     6.50     4.88\n"), std::string::npos);
  // Levels are packed into IWORK after reading: three labels and three codes.
  EXPECT_EQ(job.work.IWUSED, 2 * 3 + 3 * 3);
}

// Recomputes the statistics from their definitions, so that the running sums or other shortcuts of
// the reader are checked against an independent result.
TEST_F(ReadDataTest, VariateMomentsAgreeWithADirectComputation) {
  const double x[] = {12.1, 15.3, 9.8, 20.4, 17.7, 11.0, 14.2, 30.5};
  std::ostringstream data;
  for (double v : x) data << v << '\n';
  write("m.txt", data.str());
  run("x\n" + path("m.txt") + "\n");
  const double n = 8;
  double mean = 0;
  for (double v : x) mean += v / n;
  // Central moments with divisor n; the variance below rescales the second one to divisor n - 1.
  double m2 = 0, m3 = 0, m4 = 0;
  for (double v : x) {
    m2 += (v - mean) * (v - mean) / n;
    m3 += std::pow(v - mean, 3) / n;
    m4 += std::pow(v - mean, 4) / n;
  }
  const double variance = m2 * n / (n - 1);
  const double sd = std::sqrt(variance);
  // Skewness carries the small-sample factor, which for n = 8 is sqrt(56) / 6, about 1.25. It
  // needs n above 2.
  const double skew = m3 / (sd * sd * sd) * std::sqrt(n * (n - 1)) / (n - 2);
  // Kurtosis divides by the square of the n - 1 variance and takes off 3, so values from a normal
  // distribution come out near 0.
  const double kurt = m4 / (variance * variance) - 3;
  EXPECT_NEAR(VAR(job, 1).real(VarWord::kMean), mean, 1e-5);
  EXPECT_NEAR(VAR(job, 1).real(VarWord::kStdDev), sd, 1e-5);
  char row[200];
  // The row is matched character by character, so column widths and rounding to two decimals are
  // part of the check.
  std::snprintf(row, sizeof row, " x               1    0    0%9.2f%9.2f%9.2f%9.2f%7.2f%7.2f\n", 9.8, 30.5, mean, sd,
                skew, kurt);
  EXPECT_NE(results().find(row), std::string::npos) << results() << row;
}

TEST_F(ReadDataTest, FreeTextGivesTheSameArrayAsCsvAndCopiesReadBack) {
  // The two files hold the same records: an empty field against NA, and double quotes against
  // single quotes around a label with a blank.
  write("a.csv", "plot,variety,yield\n1,Arrow,4.5\n2,Banks,\n3,\"New Arrow\",5.25\n4,Arrow,0\n");
  write("a.txt", "1 Arrow 4.5\n2 Banks NA\n3 'New Arrow' 5.25\n4 Arrow 0\n");
  run("plot\nvariety !A\nyield\n" + path("a.csv") + " !SKIP 1 !SAVE !PRINT\n");
  ASSERT_EQ(job.JOBSTATUS, -1);
  const std::vector<float> fromCsv = array();
  EXPECT_EQ(fromCsv, (std::vector<float>{1, 1, 4.5f, 2, 2, M, 3, 3, 5.25f, 4, 1, 0}));
  EXPECT_TRUE(queued("Embedded blanks in data changed to UnderScore"));
  std::ifstream csv(path("job_PRNT.csv"));
  std::stringstream copy;
  copy << csv.rdbuf();
  // The copy holds level numbers in place of labels, a star for the missing yield and a blank at
  // the end of each line.
  EXPECT_EQ(copy.str(), "1,1,4.5 \n2,2,* \n3,3,5.25 \n4,1,0 \n");

  run("plot\nvariety !A\nyield\n" + path("a.txt") + "\n");
  EXPECT_EQ(array(), fromCsv);

  // The binary copy read back as a binary data file gives the same array.
  std::filesystem::rename(path("job_SAVE.bin"), path("copy.bin"));
  run("plot\nvariety !A\nyield\n" + path("copy.bin") + "\n");
  // A binary file finishes with 0, where the text files above finish with -1.
  EXPECT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(array(), fromCsv);
  EXPECT_EQ(VAR(job, 2).word(VarWord::kKind), kVariate);  // level numbers are used as they stand
}

TEST_F(ReadDataTest, ShortOrCorruptBinaryFilesAreRefused) {
  // Builds one framed record: a four-byte length, the values, and the length again. The length is
  // passed separately so that a frame can disagree with its contents.
  auto record = [](std::initializer_list<float> values, std::int32_t length) {
    std::string bytes(reinterpret_cast<const char*>(&length), 4);
    for (float v : values) bytes.append(reinterpret_cast<const char*>(&v), 4);
    bytes.append(reinterpret_cast<const char*>(&length), 4);
    return bytes;
  };
  // Two fields of four bytes each make a correct length of 8.
  const std::string good = record({1, 2}, 8) + record({3, 4}, 8);
  // In turn: the closing length of the last record is cut, a record holds one value where two
  // fields are defined, a frame announces 800 bytes but 8 follow, and two stray bytes remain, too
  // few for a length.
  struct { const char* name; std::string bytes; } cases[] = {
      {"cut.bin", good.substr(0, good.size() - 3)},
      {"short.bin", good + record({5}, 4)},
      {"frame.bin", good + record({5, 6}, 800)},
      {"stub.bin", good + "ab"},
  };
  for (const auto& c : cases) {
    write(c.name, c.bytes);
    run("a\nb\n" + path(c.name) + "\n");
    EXPECT_GT(job.JOBSTATUS, 0) << c.name;
    EXPECT_TRUE(queued("Short or corrupt binary data file: " + path(c.name))) << c.name;
  }
  // Records longer than the definitions need are accepted, and the extra third value is ignored.
  write("extra.bin", record({1, 2, 99}, 12) + record({3, 4, 99}, 12));
  run("a\nb\n" + path("extra.bin") + "\n");
  EXPECT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(array(), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(ReadDataTest, SemicolonFilesUseDecimalCommas) {
  // With the .dsv ending the semicolon separates and the comma is the decimal sign, so 1,5;2 is
  // 1.5 and 2.
  write("d.dsv", "1,5;2\n3;4,25\n");
  run("a\nb\n" + path("d.dsv") + "\n");
  EXPECT_EQ(array(), (std::vector<float>{1.5f, 2, 3, 4.25f}));
  EXPECT_NE(results().find("Note: !DSV filetype uses ; as field delimiter, COMMA as decimal place."), std::string::npos);
  write("d.txt", "1,5;2\n3;4,25\n");
  run("a\nb\n" + path("d.txt") + "\n");  // detected on the first line: a comma too, so only a note
  EXPECT_NE(results().find("Set filetype to !DSV if this file is not COMMA delimited"), std::string::npos);
  // The first line has a semicolon and no comma, which is enough to switch to decimal commas; the
  // 4,5 on the second line then reads as 4.5.
  write("e.txt", "7;2\n3;4,5\n");
  run("a\nb\n" + path("e.txt") + "\n");
  EXPECT_EQ(array(), (std::vector<float>{7, 2, 3, 4.5f}));
  // There is no comma in this .csv file, so comma mode is given up and blanks separate the fields.
  write("n.csv", "1 2\n3 4\n");
  run("a\nb\n" + path("n.csv") + "\n");
  EXPECT_EQ(array(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_NE(results().find("CSV input mode cancelled!"), std::string::npos);
}

// A UTF-8 byte-order mark before the first record is not part of its first item: the label
// "A" stays one level, a number stays a number, and an included text file is read the same way.
TEST_F(ReadDataTest, AByteOrderMarkBeforeTheFirstRecordIsSkipped) {
  const std::string mark = "\xEF\xBB\xBF";
  write("bom.csv", mark + "A,1\nB,2\nA,3\n");
  run("g !A\ny\n" + path("bom.csv") + "\n");
  ASSERT_LE(job.JOBSTATUS, 0) << results();
  // With the mark left on, the first A would be a label of its own and the third record would get
  // level 3.
  EXPECT_EQ(array(), (std::vector<float>{1, 1, 2, 2, 1, 3}));
  write("num.csv", mark + "5,1\n6,2\n");
  run("a\nb\n" + path("num.csv") + "\n");
  ASSERT_LE(job.JOBSTATUS, 0) << results();
  EXPECT_EQ(array(), (std::vector<float>{5, 1, 6, 2}));
  write("inc.csv", mark + "7,8\n");
  // The mark stands at the start of the included file, in the middle of the data as a whole, and
  // still has to go.
  write("main.csv", "5,1\n!INCLUDE " + path("inc.csv") + "\n");
  run("a\nb\n" + path("main.csv") + "\n");
  ASSERT_LE(job.JOBSTATUS, 0) << results();
  EXPECT_EQ(array(), (std::vector<float>{5, 1, 7, 8}));
}

TEST_F(ReadDataTest, SkippedColumnsMultipleLinesAndEmptyFields) {
  write("s.txt", "1 x y 2\n3 x y 4\n");
  // The two skipped columns hold text, which would fail as numbers if they were read.
  run("a\n!CSKIP 2 b\n" + path("s.txt") + "\n");
  EXPECT_EQ(array(), (std::vector<float>{1, 2, 3, 4}));
  write("m.txt", "1 2      \n3\n4 5 6\n");  // a line of one character is read too
  // With !MULTIPLE a record that runs out of values goes on to the next line, so 1 2 and 3 form
  // one record. The qualifier works from a line of its own after the data file line.
  run("a\nb\nc\n" + path("m.txt") + " \n!MULTIPLE\n");
  EXPECT_EQ(array(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_NE(results().find(" Note: 1 records read from multiple lines."), std::string::npos);
  // Without !MULTIPLE the short line is a complete record: c is set to missing and nothing is
  // taken from the next line.
  write("e.txt", "1 2                  \n4 5 6\n");
  run("a\nb\nc\n" + path("e.txt") + "\n");
  EXPECT_EQ(array(), (std::vector<float>{1, 2, M, 4, 5, 6}));
  EXPECT_NE(results().find(" Note: 1 empty data fields. "), std::string::npos);
}

TEST_F(ReadDataTest, PruneKeepsOnlyTheLevelsPresent) {
  std::string data;
  // k % 12 + 1 gives the codes 1 to 12, each twice. The factor is declared with 20 levels, so 8
  // stay unused unless !PRUNE removes them.
  for (int k = 1; k <= 24; ++k) data += std::to_string(k % 12 + 1) + " " + std::to_string(k) + "\n";
  write("p.txt", data);
  run("f !I 20\ny\n" + path("p.txt") + "\n");
  EXPECT_EQ(VAR(job, 1).word(VarWord::kLevels), 20);
  run("f !I 20 !PRUNE\ny\n" + path("p.txt") + "\n");
  EXPECT_EQ(VAR(job, 1).word(VarWord::kLevels), 12);
}

TEST_F(ReadDataTest, FixedColumnsWithImpliedDecimals) {
  write("f.txt", "  12    1234 5.5\n   7    0042   3\n");
  // a is in columns 1 to 4, 5 to 8 are passed over, b is in 9 to 12 and c in 13 to 16.
  run("a\nb\nc\n" + path("f.txt") + " !FORMAT(F4,4X,F4.2,F4.1)\n");
  ASSERT_LE(job.JOBSTATUS, 0);
  const auto got = array();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], 12);
  // Digits without a point take the implied decimals: 1234 under F4.2 is 12.34, and 3 under F4.1
  // is 0.3. A written point wins, so 5.5 stays 5.5.
  EXPECT_FLOAT_EQ(got[1], 12.34f);
  EXPECT_FLOAT_EQ(got[2], 5.5f);
  EXPECT_EQ(got[3], 7);
  EXPECT_FLOAT_EQ(got[4], 0.42f);
  EXPECT_FLOAT_EQ(got[5], 0.3f);
}

TEST_F(ReadDataTest, IncludedFilesAndComments) {
  write("inc.txt", "header line\n3 30\n4 40\n");
  // The include word is accepted in mixed case, and its own !SKIP 1 drops the header of the
  // included file. The text from # on is not read as data.
  write("main.txt",
        "1 10 # a note\n"
        "!Include " + path("inc.txt") + " !SKIP 1\n"
        "!INCLUSION 9\n"
        "5 50\n");
  run("a\nb\n" + path("main.txt") + "\n");
  EXPECT_TRUE(queued("Data line beginning \"!INCLUSI\" not taken as !INCLUDE statement."));
  // The near-miss include line is data and fails as a number.
  EXPECT_TRUE(queued("Failed to interpret REAL  data item:!INCLUSION"));
  write("main2.txt", "1 10 # a note\n!Include " + path("inc.txt") + " !SKIP 1\n5 50\n");
  run("a\nb\n" + path("main2.txt") + "\n");
  EXPECT_EQ(job.JOBSTATUS, -1);
  // Included records take the place of the include line, between the records around it.
  EXPECT_EQ(array(), (std::vector<float>{1, 10, 3, 30, 4, 40, 5, 50}));
  EXPECT_NE(results().find(" Including data from " + path("inc.txt") + " after skipping 1 line(s)."), std::string::npos);
}

TEST_F(ReadDataTest, LongRecordsAreDeliveredWithoutSplittingFields) {
  std::string record;
  // 2000 numbers of six digits and 1999 commas make 13999 characters, more than one delivery
  // holds.
  for (int k = 1; k <= 2000; ++k) {
    if (k > 1) record += ',';
    record += std::to_string(100000 + k);
  }
  ASSERT_GT(record.size(), 12000u);
  write("long.txt", record + "\n");
  // Attached directly, with no field definitions, because this test looks at the delivered lines
  // and not at values.
  jobcontrol::ATTACHINPUT(job, kDataFile, std::make_unique<std::ifstream>(path("long.txt")));
  std::int32_t channel = 8;
  std::string joined;
  int pieces = 0;
  for (;;) {
    INCLUDEDATA(job, channel, 0);
    // The end of the file shows up as a nonzero status, which ends the loop.
    if (job.JOBSTATUS != 0) break;
    ++pieces;
    std::string piece(jobcontrol::trimRight(job.data.DATALINE));
    if (piece.back() == ',') piece.pop_back();  // a piece may end at a separator
    if (!joined.empty()) joined += ',';
    joined += piece;
  }
  EXPECT_EQ(pieces, 3);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of almost 14000
  // characters.
  EXPECT_TRUE(joined == record);  // every field whole, none lost
}

TEST_F(ReadDataTest, BadInputEndsTheDataPhase) {
  write("bad.txt", "1 2\n3 x4\n5 6\n");
  run("a\nb\n" + path("bad.txt") + "\n");
  // A failure while reading data has its own code, unlike the 24001 of the definition step.
  EXPECT_EQ(job.JOBSTATUS, 24150);
  EXPECT_TRUE(queued("Failed to interpret REAL  data item:x4"));
  EXPECT_TRUE(queued("Failed to read data line: 3 x4"));
  EXPECT_TRUE(queued("in line 2 of " + path("bad.txt")));
  // The bad item is traced to its text, its field and its record, besides the file line named in
  // the messages.
  EXPECT_NE(results().find("\"x4\" is not a valid value for variable b in record 2"), std::string::npos);

  run("a\nb\n" + path("nothere.txt") + "\n");
  EXPECT_GT(job.JOBSTATUS, 0);
  EXPECT_TRUE(queued("Failed to find data file: " + path("nothere.txt")));

  write("one.txt", "1 2\n");
  run("a\nb\n" + path("one.txt") + "\n");
  EXPECT_TRUE(queued("Only one data record was read; a fit needs two or more"));

  // A line that holds just a comment makes no record.
  write("none.txt", "# nothing but a comment\n");
  run("a\nb\n" + path("none.txt") + "\n");
  EXPECT_TRUE(queued("Failed to read any data records"));

  write("inc.txt", "1 2\n!INCLUDE " + path("gone.txt") + "\n3 4\n");
  run("a\nb\n" + path("inc.txt") + "\n");
  EXPECT_GT(job.JOBSTATUS, 0);
  EXPECT_TRUE(queued("Failed to open included data file " + path("gone.txt")));

  // Set up by hand because run would add a model line, and the definitions would then stop at that
  // instead of at the end of the command file.
  jobcontrol::ATTACHINPUT(job, kCommandFile, std::make_unique<std::istringstream>("a\nb\n"));
  FIELDDEFS(job);
  READDATA(job);
  EXPECT_TRUE(queued("The command file ends before the data file line"));
  EXPECT_GT(job.JOBSTATUS, 0);

  // A pedigree line whose file is not there ends the data phase.
  run("a\nb !P\nped.txt\n");
  EXPECT_TRUE(queued("Failed to find pedigree file: ped.txt"));
  run("a\nb\nmatrix.giv\n" + path("one.txt") + "\n");
  EXPECT_TRUE(queued("Failed to open matrix.giv"));  // a relationship-file line whose file is missing
}

TEST_F(ReadDataTest, LongLabelsAreCutAndMustStayDistinct) {
  // The label has 25 characters and is cut to the 16 of Wheatbelt_North_. Both records carry the
  // same full name, so sharing a level is right and a note is enough.
  write("l.txt", "Wheatbelt_North_Paddock_A 1\nWheatbelt_North_Paddock_A 2\nShort 3\n");
  run("site !A\ny\n" + path("l.txt") + "\n");
  EXPECT_EQ(job.JOBSTATUS, -1);
  EXPECT_EQ(array(), (std::vector<float>{1, 1, 1, 2, 2, 3}));
  EXPECT_NE(results().find(" Note: Class labels have been truncated to 16 characters\n       Set !LL 25 to retain the full name."),
            std::string::npos);

  // These names differ in their last character alone, so both are cut to the same 16 characters.
  // Reading stops instead of merging two sites into one level.
  write("m.txt", "Wheatbelt_North_Paddock_A 1\nWheatbelt_North_Paddock_B 2\nShort 3\n");
  run("site !A\ny\n" + path("m.txt") + "\n");
  EXPECT_EQ(job.JOBSTATUS, 24150);
  EXPECT_TRUE(queued("Class labels Wheatbelt_North_Paddock_A and Wheatbelt_North_Paddock_B coincide"));
  EXPECT_TRUE(queued("in line 2 of " + path("m.txt")));
  // A length of 28 holds all 25 characters, which keeps the two sites apart and gives three levels
  // with Short.
  run("site !LL 28 !A\ny\n" + path("m.txt") + "\n");
  EXPECT_EQ(job.JOBSTATUS, -1);
  EXPECT_EQ(VAR(job, 1).word(VarWord::kLevels), 3);
}

TEST_F(ReadDataTest, TransformationsDropRecordsAndFillTrailingFields) {
  write("t.txt", "1 4\n2 0\n3 9\n");
  // !D 0 drops the second record, whose b is 0. r has no column in the file and is worked out as
  // 2a + b: 2 + 4 = 6 and 6 + 9 = 15.
  run("a\nb !D 0\nr != a !* 2 !+ b\n" + path("t.txt") + " !PRINT\n");
  ASSERT_EQ(job.data.NRECORDS, 2);
  EXPECT_EQ(array(), (std::vector<float>{1, 4, 6, 3, 9, 15}));
  std::ifstream csv(path("job_PRNT.csv"));
  std::stringstream copy;
  copy << csv.rdbuf();
  // The copy is written after the transformations, so it has r and lacks the dropped record.
  EXPECT_EQ(copy.str(), "1,4,6 \n3,9,15 \n");
}

TEST_F(ReadDataTest, EnvironmentQualifiersAndPlotLine) {
  write("q.txt", "head\n1 2\n3 4\n");
  ::setenv("Korvane_qual", "!SKIP 1", 1);
  run("a\nb\n" + path("q.txt") + "\n!X a b\n");
  ::unsetenv("Korvane_qual");
  // The heading line is gone although the data file line has no !SKIP, so the qualifier came from
  // the environment variable.
  EXPECT_EQ(array(), (std::vector<float>{1, 2, 3, 4}));
  // The plot line after the data is rewritten with PL in place of !X before it is handed on.
  EXPECT_EQ(std::string(jobcontrol::trimRight(job.line.JOBLINE)), "PL a b");
}

TEST_F(ReadDataTest, DataLineDeliveryRules) {
  write("in2.txt", "x2\n");
  write("in1.txt", "x1a\n!INCLUDE " + path("in2.txt") + "\nx1b\n");
  // Covers an empty first field, which is delivered as a star, a trailing note, a blank line that
  // is passed over, and an include that leads to a second include.
  write("main.txt", ",5\n1,2 # note\n\n!include " + path("in1.txt") + "\nlast\n");
  // Collects the lines delivered for one setting of the third argument: 0 cuts notes and follows
  // includes, 1 keeps notes and follows includes, -1 keeps notes and returns the include line as
  // it stands. The file is attached anew each time so that reading starts at the top.
  auto lines = [&](std::int32_t special) {
    jobcontrol::ATTACHINPUT(job, kDataFile, std::make_unique<std::ifstream>(path("main.txt")));
    job.JOBSTATUS = 0;
    std::int32_t channel = 8;
    std::vector<std::string> out;
    for (;;) {
      INCLUDEDATA(job, channel, special);
      if (job.JOBSTATUS != 0) break;
      out.emplace_back(jobcontrol::trimRight(job.data.DATALINE));
    }
    return out;
  };
  // The first included file is left at its own include line; reading returns to the data file.
  EXPECT_EQ(lines(0), (std::vector<std::string>{"*,5", "1,2", "x1a", "x2", "last"}));
  EXPECT_EQ(lines(1), (std::vector<std::string>{"*,5", "1,2 # note", "x1a", "x2", "last"}));
  EXPECT_EQ(lines(-1), (std::vector<std::string>{"*,5", "1,2 # note", "!include " + path("in1.txt"), "last"}));
}

TEST_F(ReadDataTest, SummaryOfFewAndMissingValuesAndTheWideLayout) {
  write("few.txt", "1 * 3\n2 * 5\n3 * 4\n4 * 8\n");
  run("a\nb\nc\n" + path("few.txt") + "\n");
  const std::string out = results();
  // With four values the row stops after the mean, 10 / 4 = 2.50; spread and shape are left out.
  EXPECT_NE(out.find(" a               1    0    0     1.00     4.00     2.50\n"), std::string::npos) << out;
  // A field with no values at all prints zeros for minimum, maximum and mean, so the missing count
  // of 4 is what tells it from real zeros.
  EXPECT_NE(out.find(" b               1    4    0     0.00     0.00     0.00\n"), std::string::npos) << out;
  EXPECT_EQ(VAR(job, 1).real(VarWord::kStdDev), 0.0f);  // four values: no standard deviation

  std::string data;
  // 10000 records are enough to bring in the wider count columns.
  for (int k = 1; k <= 10000; ++k) data += std::to_string(k % 3 + 1) + " " + std::to_string(k) + "\n";
  write("wide.txt", data);
  run("f !I 3\nx\n" + path("wide.txt") + "\n");
  const std::string wide = results();
  EXPECT_NE(wide.find(" Variable     Levels   NMiss   NZero      Min      Max    Distribution or Mn SD Sk Kt \n"),
            std::string::npos);
  // Code 2 comes first and is level 1. It occurs when k % 3 is 1, which happens 3334 times up to
  // 10000; the other two codes occur 3333 times each.
  EXPECT_NE(wide.find(" f                 3       0       0        1        3     3334   3333 3333\n"), std::string::npos)
      << wide;
}

// !SEQ on a field line numbers the runs of equal values: the number rises by one wherever
// the value differs from the record before (record by record, not by distinct value).
TEST_F(ReadDataTest, SeqNumbersRunsOfEqualValues) {
  // In the first case the values 3 3 4 4 3 form three runs: the return to 3 raises the number
  // again, although 3 was seen before.
  struct Case {
    const char* data;
    std::vector<float> rises;  // from record 2 on
  } cases[] = {
      {"1 3\n2 3\n3 4\n4 4\n5 3\n", {0, 1, 0, 1}},
      {"1 7\n2 8\n3 9\n4 7\n", {1, 1, 1}},
      {"1 2\n2 2\n3 2\n", {0, 0}},
  };
  for (const Case& c : cases) {
    write("seq.txt", c.data);
    run("a\nplot !SEQ\n" + path("seq.txt") + "\n");
    // Stops here on a wrong record count, since the loop below indexes rises by record. Just the
    // steps between records are compared, so the number given to the first run is left open.
    ASSERT_EQ(job.data.NRECORDS, static_cast<std::int32_t>(c.rises.size()) + 1) << c.data;
    for (std::int32_t r = 2; r <= job.data.NRECORDS; ++r)
      EXPECT_EQ(at(2, r) - at(2, r - 1), c.rises[r - 2]) << c.data << " record " << r;
  }
}
