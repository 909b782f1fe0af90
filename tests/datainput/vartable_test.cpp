/*
 * Checks the reading of numeric literals and the lookup of variables by name. The lookup tests
 * fill the job's variable table with APPENDVARIABLE, and FINDVARIABLE returns a 1-based entry
 * number, or 0 when nothing fits. A lookup can itself queue a note or add a built-in entry, so the
 * order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include "datainput/vartable.h"
#include "testjob.h"

using namespace korvane;
using namespace korvane::datainput;
using korvane::testing::DataJob;

class VarTableTest : public DataJob {
 protected:
  void names(std::initializer_list<const char*> list) {
    for (const char* n : list) {
      VARREC v;
      v.word(VarWord::kLevels) = 1;
      v.NAME = n;
      APPENDVARIABLE(job, v);
    }
  }
};

TEST(ParseLiteral, Cases) {
  // Reading stops at a bracket, comma or blank, and the integer result drops the fraction. With
  // two points the last one counts: "1.2.3" reads as 12.3.
  struct { const char* text; std::int32_t integer; float real; } cases[] = {
      {"12.5)", 12, 12.5f}, {"-3", -3, -3.0f}, {"1.2.3", 12, 12.3f}, {"40,", 40, 40.0f}, {"7 8", 7, 7.0f}, {"", 0, 0.0f},
  };
  for (const auto& c : cases) {
    // Preset to a value no case expects, so the empty text must really store 0 in both results.
    std::int32_t i = -99;
    float r = -99;
    EXPECT_EQ(PARSELITERAL(c.text, i, r), c.integer) << c.text;
    EXPECT_EQ(i, c.integer) << c.text;
    EXPECT_FLOAT_EQ(r, c.real) << c.text;
  }
}

TEST_F(VarTableTest, ExactThenPrefixThenSuffix) {
  names({"yield", "yield2", "rep", "repl"});
  EXPECT_EQ(FINDVARIABLE(job, "yield"), 1);
  EXPECT_EQ(FINDVARIABLE(job, "yield2"), 2);
  EXPECT_EQ(job.messages.MSGCOUNT, 0);
  // Both yield and yield2 begin with yie; the first in the table wins and a note says so.
  EXPECT_EQ(FINDVARIABLE(job, "yie"), 1);
  EXPECT_TRUE(queued("yie taken as yield"));
  EXPECT_EQ(FINDVARIABLE(job, "rep_c"), 3);
  EXPECT_TRUE(queued("rep_c taken as rep"));
  EXPECT_EQ(FINDVARIABLE(job, "nothing"), 0);
  // A match must start at the beginning of a name, so a letter found only inside yield or rep is
  // not enough.
  EXPECT_EQ(FINDVARIABLE(job, "e"), 0);
  EXPECT_EQ(FINDVARIABLE(job, "ero"), 0);
  EXPECT_EQ(FINDVARIABLE(job, "spl(x)"), 0);
  // Failed lookups add no entries.
  EXPECT_EQ(job.data.NVARS, 4);
}

TEST_F(VarTableTest, SuffixRuleWithOneCandidateHasNoNote) {
  names({"site", "rep"});
  EXPECT_EQ(FINDVARIABLE(job, "rep_c"), 2);
  EXPECT_EQ(job.messages.MSGCOUNT, 0);
}

TEST_F(VarTableTest, LongNamesMatchOnTheirFirst32Characters) {
  names({"abcdefghijklmnopqrstuvwxyz0123456789ABCD"});
  // The names agree up to the 5, their 32nd character, and differ only after it.
  EXPECT_EQ(FINDVARIABLE(job, "abcdefghijklmnopqrstuvwxyz012345ZZZZZZZZZZ"), 1);
}

TEST_F(VarTableTest, BuiltinsAreCreatedOnceAndConstantsCarryTheirValue) {
  names({"mu2"});
  job.data.NRECORDS = 24;
  const std::int32_t mu = FINDVARIABLE(job, "mu");
  EXPECT_EQ(mu, 2);  // the prefix candidate mu2 is not returned
  EXPECT_EQ(VAR(job, mu).word(VarWord::kTable), -8);
  const std::int32_t units = FINDVARIABLE(job, "units");
  EXPECT_EQ(VAR(job, units).word(VarWord::kLevels), 24);
  EXPECT_EQ(VAR(job, units).word(VarWord::kTable), -9);
  // The level count is fixed when the entry is created, so the later lookup returns the same entry
  // still holding 24.
  job.data.NRECORDS = 30;
  EXPECT_EQ(FINDVARIABLE(job, "units"), units);
  EXPECT_EQ(VAR(job, units).word(VarWord::kLevels), 24);
  const std::int32_t mv = FINDVARIABLE(job, "mv");
  EXPECT_EQ(job.data.MVVARIABLE, mv);
  EXPECT_EQ(VAR(job, mv).word(VarWord::kLevels), -1);
  const std::int32_t half = FINDVARIABLE(job, "Half");
  EXPECT_FLOAT_EQ(VAR(job, half).real(VarWord::kMean), 0.5f);
  const std::int32_t v = FINDVARIABLE(job, "val(-0.5)");
  EXPECT_FLOAT_EQ(VAR(job, v).real(VarWord::kMean), -0.5f);
  const std::int32_t three = FINDVARIABLE(job, "val(3)");
  EXPECT_FLOAT_EQ(VAR(job, three).real(VarWord::kMean), 3.0f);
  EXPECT_EQ(FINDVARIABLE(job, "val(3)"), three);
  EXPECT_EQ(VAR(job, three).word(VarWord::kKind), kBuiltin);
}

TEST_F(VarTableTest, TableGrowsNinefoldKeepingEntries) {
  // Lowered so that the 101st append forces the table to grow, from 100 to 900.
  job.data.VARCAPACITY = 100;
  for (int k = 1; k <= 150; ++k) {
    VARREC v;
    v.word(VarWord::kColumn) = k;
    v.NAME = std::string("v").append(std::to_string(k));
    APPENDVARIABLE(job, v);
  }
  EXPECT_EQ(job.data.VARCAPACITY, 900);
  // Each entry holds its own number as column, so a lost or shifted entry shows up.
  for (int k = 1; k <= 150; ++k) EXPECT_EQ(VAR(job, k).word(VarWord::kColumn), k);
}
