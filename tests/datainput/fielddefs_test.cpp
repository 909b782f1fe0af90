/*
 * Feeds field definition lines to FIELDDEFS as an in-memory command file and checks what it leaves
 * in the job: variable records, level tables, class labels, transformations and messages. A test
 * calls define and then reads the shared job state, often several times over, so a later call must
 * not depend on the results of an earlier one. The definitions end at the data file line, which
 * stays the current line for the reading step. One test goes further and applies the parsed
 * transformations to a record.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "datainput/fielddefs.h"
#include "datainput/levels.h"
#include "datainput/transforms.h"
#include "datainput/vartable.h"
#include "jobcontrol/format.h"
#include "jobcontrol/argwords.h"
#include "jobcontrol/qualifiers.h"
#include "testjob.h"

using namespace korvane;
using namespace korvane::datainput;
using korvane::testing::DataJob;

// Fixture that runs the definition step alone; no data file is opened, so names such as d.txt need
// not exist.
class FieldDefsTest : public DataJob {
 protected:
  // Runs the definitions over `text` (the lines after the title).
  void define(const std::string& text) {
    // A fresh stream is attached on each call, so one test can define several jobs in turn.
    jobcontrol::ATTACHINPUT(job, kCommandFile, std::make_unique<std::istringstream>(text));
    // An abort in this step copies the phase code into JOBSTATUS, which is why failing cases below
    // expect exactly 24001.
    job.PHASECODE = 24001;
    // Cleared so that an abort from an earlier define does not pass for a result of this one.
    job.JOBSTATUS = 0;
    FIELDDEFS(job);
  }
  std::string line() const { return std::string(jobcontrol::trimRight(job.line.JOBLINE)); }
};

// Seven variables cover nine fields because y !G 3 takes columns 5 to 7, which puts x at 8 and z
// at 9. The two skipped columns are noted on z itself and do not move its column number.
TEST_F(FieldDefsTest, KindsColumnsGroupsAndSkips) {
  define(
      "plot\n"
      "variety !A 5\n"
      "block !I 4   date !DMY\n"
      "y !G 3 x\n"
      "!CSKIP 2 z 7\n"
      "trial.csv !SKIP 1\n"
      "yield ~ mu variety\n");
  ASSERT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(line(), "trial.csv !SKIP 1");
  DATASTATE& d = job.data;
  ASSERT_EQ(d.NVARS, 7);
  EXPECT_EQ(d.NFIELDS, 9);
  // In the order kind, levels, column, date, skip. A bare number, as in "z 7", sets the levels but
  // leaves the kind at 0, while !DMY shows up as 999 in the date word.
  struct { const char* name; int kind, levels, column, date, skip; } expected[] = {
      {"plot", 0, 1, 1, 0, 0},    {"variety", 3, 5, 2, 0, 0}, {"block", 2, 4, 3, 0, 0},
      {"date", 0, 1, 4, 999, 0},  {"y", 1, 3, 5, 0, 0},       {"x", 0, 1, 8, 0, 0},
      {"z", 0, 7, 9, 0, 2},
  };
  // Variables are numbered from 1, the expected rows from 0.
  for (int k = 1; k <= 7; ++k) {
    const VARREC& v = VAR(job, k);
    const auto& e = expected[k - 1];
    EXPECT_EQ(v.NAME, e.name);
    EXPECT_EQ(v.word(VarWord::kKind), e.kind) << e.name;
    EXPECT_EQ(v.word(VarWord::kLevels), e.levels) << e.name;
    EXPECT_EQ(v.word(VarWord::kColumn), e.column) << e.name;
    EXPECT_EQ(v.word(VarWord::kDate), e.date) << e.name;
    EXPECT_EQ(v.word(VarWord::kSkip), e.skip) << e.name;
  }
  // Just the two factors, variety and block, own a level table. The table word counts from 1, so
  // table 1 of variety is CLMAP[0].
  EXPECT_EQ(d.CLMAPUSED, 2);
  EXPECT_EQ(VAR(job, 2).word(VarWord::kTable), 1);
  EXPECT_EQ(d.CLMAP[0].word(ClmapWord::kCoding), kAlphaFactor);
  EXPECT_EQ(d.CLMAP[1].word(ClmapWord::kCoding), kIntFactor);
}

// A name given to a second field is warned of once per repeat; other fields pass quietly.
TEST_F(FieldDefsTest, ARepeatedFieldNameIsWarnedOf) {
  define("plot block !I 3\nblock !I 3 yield\nplot\ntrial.csv\n");
  ASSERT_EQ(job.JOBSTATUS, 0);
  // A repeated name still makes a variable of its own: plot, block, block, yield, plot.
  EXPECT_EQ(job.data.NVARS, 5);
  ASSERT_EQ(job.messages.MSGCOUNT, 2);
  EXPECT_EQ(job.messages.MSGSEVERITY[0], jobcontrol::kWarning);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Field name block is defined again; the name finds the first block");
  EXPECT_EQ(job.messages.MSGTEXT[1], "Field name plot is defined again; the name finds the first plot");
}

// The dot decides, even though the word starts with the name of a field already defined.
TEST_F(FieldDefsTest, DottedFirstWordIsTheDataFileLine) {
  define("yield\nyield.adj\n");
  EXPECT_EQ(job.data.NVARS, 1);
  EXPECT_EQ(line(), "yield.adj");
}

TEST_F(FieldDefsTest, ModelLineOrGtdaEndTheDefinitions) {
  define("yield\nyield ~ mu\n");
  // A model line before the data line aborts, so the status is the phase code set in define.
  EXPECT_EQ(job.JOBSTATUS, 24001);
  EXPECT_NE(results().find(" Abort: Model line found before Data line! yield ~ mu"), std::string::npos);
  define("MAKE data.txt\nyield\n");
  EXPECT_GT(job.JOBSTATUS, 0);
  EXPECT_TRUE(queued("GTDA (genomic data transformation) is not available in this build"));
}

// A table gets its declared levels plus ten spare slots: 5 + 10 gives slots 1 to 15, and 3 + 10
// gives 16 to 28. The integer factor has 6 + 10 = 16 in its own numbering.
TEST_F(FieldDefsTest, AlphaFactorsOwnRunsOfLabelSlots) {
  define("a !A 5\nb !A 3\nc !I 6\nd.txt\n");
  const DATASTATE& d = job.data;
  EXPECT_EQ(d.CLMAP[0].word(ClmapWord::kFirst), 1);
  EXPECT_EQ(d.CLMAP[0].word(ClmapWord::kLast), 15);
  EXPECT_EQ(d.CLMAP[1].word(ClmapWord::kFirst), 16);
  EXPECT_EQ(d.CLMAP[1].word(ClmapWord::kLast), 28);
  EXPECT_EQ(d.CLMAP[2].word(ClmapWord::kFirst), 1);  // integer slots are counted apart
  EXPECT_EQ(d.CLMAP[2].word(ClmapWord::kLast), 16);
}

// The comma at the end of the first line carries the label list on to the next one.
TEST_F(FieldDefsTest, InlineLabelListsAndContinuation) {
  define("site !A !L north, south,\n east west !PRUNE\nd.txt\n");
  ASSERT_EQ(job.JOBSTATUS, 0);
  const DATASTATE& d = job.data;
  ASSERT_EQ(d.NVARS, 1);
  EXPECT_EQ(d.CLMAP[0].word(ClmapWord::kCount), 4);
  // !A has no number here, so the level count comes from the four labels listed.
  EXPECT_EQ(VAR(job, 1).word(VarWord::kLevels), 4);
  EXPECT_EQ(VAR(job, 1).word(VarWord::kPrune), 1);  // the "!" word after the list qualifies the field
  EXPECT_EQ(LEVELLABEL(job, 1, 1), "north");
  EXPECT_EQ(LEVELLABEL(job, 1, 4), "west");

  // A label repeated straight after itself is accepted, but one that comes back after another
  // label aborts the step.
  define("f !A !L a, b, b\nd.txt\n");
  EXPECT_EQ(job.JOBSTATUS, 0);
  define("f !A !L a, b, a\nd.txt\n");
  EXPECT_EQ(job.JOBSTATUS, 24001);
  EXPECT_NE(results().find("1 class labels were indistinquishable when truncated to 16 characters."),
            std::string::npos);
}

// Lengths are kept as multiples of 4 and do not go below 16: 18 becomes 20, 30 becomes 32, and 10
// leaves 16. The 26 letters are therefore cut to 20.
TEST_F(FieldDefsTest, LabelLengthRules) {
  define("f !LL 18 !A !L abcdefghijklmnopqrstuvwxyz\nd.txt\n");
  EXPECT_EQ(job.data.LABELLEN, 20);  // rounded up when the store is made
  EXPECT_TRUE(queued("Use !LL to reset class label length"));
  EXPECT_NE(results().find(" Warning: Class Labels were truncated from 26 to 20"), std::string::npos);
  define("f !LL 10 !A !L ab\nd.txt\n");
  EXPECT_EQ(job.data.LABELLEN, 16);  // a shorter length changes nothing

  job.data.DATAARRAY.assign(10, 0.0f);  // data kept from an earlier cycle
  define("f !LL 30 !A !L ab\nd.txt\n");
  EXPECT_EQ(job.data.LABELLEN, 32);
  // The first !A !L already fixes the label length, so !LL on a later factor is refused with
  // advice to move it. The 32 of the previous definitions is not carried over either.
  define("f !A !L a b\ng !A !LL 30\nd.txt\n");
  EXPECT_TRUE(queued("Move !LL qualifier to first instance of !A !L"));
  EXPECT_EQ(job.data.LABELLEN, 16);
}

TEST_F(FieldDefsTest, LabelFilesWithSkipAndUnderscoreRetry) {
  // The name on disk has a blank where the definition has an underscore, so the first attempt
  // fails and the retry finds it. After the skipped header the labels end at a tab, a comma or a
  // blank, the empty line is passed over and the second Alpha adds nothing, which leaves four.
  write("site names.txt", "header\nAlpha\tx\nBeta,y\n\nGamma z\n\"Delta Downs\" q\nAlpha\n");
  // An empty label file is not an error; it gives a factor with no names yet.
  write("empty.txt", "");
  define("site !A !L " + path("site_names.txt") + " !LSKIP 1\nother !A !L " + path("empty.txt") + "\nd.txt\n");
  ASSERT_EQ(job.JOBSTATUS, 0);
  EXPECT_TRUE(queued("No file " + path("site_names.txt") + " found"));
  EXPECT_EQ(job.data.CLMAP[0].word(ClmapWord::kCount), 4);
  EXPECT_EQ(LEVELLABEL(job, 1, 4), "Delta_Downs");
  EXPECT_NE(results().find(" 4 class names for site initialized from "), std::string::npos);
  EXPECT_NE(results().find(" 0 class names for other initialized from "), std::string::npos);

  // A label file saved with a byte-order mark: its first label is read as written.
  write("marked.txt", "\xEF\xBB\xBF" "Alpha\nBeta\n");
  // If the mark were kept, the first label would not match Alpha in the data.
  define("site !A !L " + path("marked.txt") + "\nd.txt\n");
  ASSERT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(LEVELLABEL(job, 1, 1), "Alpha");

  define("site !A !L " + path("missing_file.txt") + "\nd.txt\n");
  EXPECT_TRUE(queued("Confused parsing factor definition line containing"));
  EXPECT_GT(job.JOBSTATUS, 0);
}

TEST_F(FieldDefsTest, TransformationsAndAssignedTrailingFields) {
  define("yield\nlogy !=yield !LN\nd.txt\n");
  ASSERT_EQ(job.JOBSTATUS, 0);
  ASSERT_EQ(job.data.NTRANSFORMS, 2);
  const TRANSFORM& a = job.data.TRANSFORMLIST[0];
  // The v marks VALUE as a column number, not a constant: yield is column 1 and the result goes to
  // column 2.
  EXPECT_EQ(std::string(a.OP.data(), 4), "=  v");
  EXPECT_EQ(a.TARGET, 2);
  EXPECT_EQ(a.VALUE, 1.0f);
  EXPECT_EQ(std::string(job.data.TRANSFORMLIST[1].OP.data(), 2), "LN");
  // Counts the fields filled by assignment, here logy, which the data file does not supply.
  EXPECT_EQ(COUNTASSIGNS(job), 1);

  // y fills columns 1 to 4, so w is column 5. !V1 moves the target to column 1 for what follows,
  // !SKIP is stored as a job qualifier, and !BOGUS is reported without adding a transformation,
  // which leaves six.
  define("y !G 4 !DO 1 !+ 10 !END\nw !*2 !V1 !-3 !SET 5 7 9 !SKIP 3 !BOGUS\nd.txt\n");
  const auto& t = job.data.TRANSFORMLIST;
  ASSERT_EQ(job.data.NTRANSFORMS, 6);
  EXPECT_EQ(std::string(t[0].OP.data(), 2), "DO");
  EXPECT_EQ(t[1].VALUE, 10.0f);
  EXPECT_EQ(std::string(t[3].OP.data(), 1), "*");
  EXPECT_EQ(t[3].TARGET, 5);
  EXPECT_EQ(std::string(t[4].OP.data(), 1), "-");
  EXPECT_EQ(t[4].TARGET, 1);
  EXPECT_EQ(t[4].VALUE, 3.0f);
  EXPECT_EQ(std::string(t[5].OP.data(), 3), "SET");
  // The work array holds the length of the !SET list first and then its values, so 5, 7 and 9 sit
  // at offsets 1 to 3.
  EXPECT_EQ(job.work.R(t[5].WORD), 3.0);
  EXPECT_EQ(job.work.R(t[5].WORD + 3), 9.0);
  EXPECT_EQ(jobcontrol::GETQUALIFIER(job, "SKI"), 3);
  EXPECT_TRUE(queued("Unrecognised transformation: ...!BOGUS"));

  // Applied to a record: the group gains 10..13, w is doubled, column 1 loses 3.
  std::vector<float> rec = {1, 1, 1, 1, 4};
  std::int32_t drop = 0;
  // Drops the !SET step so that the arithmetic below rests on the first five alone.
  job.data.TRANSFORMLIST.resize(5);
  job.data.NTRANSFORMS = 5;
  APPLYTRANSFORMS(job, rec.data(), 5, 1, drop);
  // Column 1 is 1 + 10 - 3 = 8 and w is 4 * 2 = 8.
  EXPECT_EQ(rec, (std::vector<float>{8, 12, 13, 14, 8}));
}

TEST_F(FieldDefsTest, AsCopiesShareTheLevelTable) {
  define("sire !A 10\ndam !AS sire\nd.txt\n");
  ASSERT_EQ(job.data.NVARS, 2);
  EXPECT_EQ(VAR(job, 2).word(VarWord::kKind), kAlphaFactor);
  // One shared table means that the same animal gets the same level number as sire and as dam.
  EXPECT_EQ(VAR(job, 2).word(VarWord::kTable), VAR(job, 1).word(VarWord::kTable));
  EXPECT_EQ(VAR(job, 2).word(VarWord::kColumn), 2);
  // A plain variate has no level table to share, so !AS is refused.
  define("sire\ndam !AS sire\nd.txt\n");
  EXPECT_TRUE(queued("sire needs to be declared !A for"));
}

// A "$" reference replaced by a shorter or longer value: the value is read whole wherever it
// stands, the last item of the line included.
TEST_F(FieldDefsTest, SubstitutedValuesAreReadWholeInEveryPosition) {
  const struct {
    const char* line;  // definition line of the second field (the first is x)
    int transform;     // its transformation that carries the value
  } lines[] = {
      {"y !* $1", 0},      {"y !+ $1", 0},      {"y !/ $1", 0},     {"y !* $1 !+ 3", 0},
      {"y !- 3 !* $1", 1}, {"y !=x !* $1", 1}, {"y !* $I", 0},
  };
  // The reference takes two characters, so these values are shorter than it, just as long, and
  // longer.
  for (const char* value : {"2", "7", "25", "2.5", "125.75"}) {
    for (const auto& c : lines) {
      job.files.ARGLIST = value;
      jobcontrol::SPLITARGS(job);
      job.line.CYCLEPARTS[0] = value;
      define(std::string("x\n") + c.line + "\nd.txt\n");
      ASSERT_EQ(job.JOBSTATUS, 0) << c.line << " with " << value;
      ASSERT_GT(job.data.NTRANSFORMS, c.transform) << c.line << " with " << value;
      EXPECT_FLOAT_EQ(job.data.TRANSFORMLIST[c.transform].VALUE, std::stof(value))
          << c.line << " with " << value;
    }
  }
}
