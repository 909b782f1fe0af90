/*
 * Checks how text fields become numbers: dates to day numbers, reals with their missing-value
 * spellings, and factor labels or codes to level numbers. Date results are compared with a
 * calendar count computed here, so an error in PARSEDATE cannot hide in its own arithmetic. The
 * factor test first builds variables and level tables in the job, lays them out, then converts
 * items one by one, since each level number depends on the items before it. Failures are checked
 * through the returned value and the messages written or queued.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "datainput/convert.h"
#include "datainput/levels.h"
#include "datainput/vartable.h"
#include "jobcontrol/constants.h"
#include "testjob.h"

using namespace korvane;
using namespace korvane::datainput;
using korvane::testing::DataJob;

namespace {

// Independent day count: days since 30 December 1899 (so 1 January 1901 is 367),
// by the civil-calendar formula for days from 1 March of year 0.
long civilDays(int y, int m, int d) {
  // January and February count with the previous year, which puts the leap day at the end of the
  // counting year. The truncating division below needs y non-negative after this step.
  y -= m <= 2;
  const long era = y / 400;
  const long yoe = y - era * 400;
  // Day of a year starting 1 March, from 0: 15 March gives 2/5 + 14 = 14, and 1 February gives
  // (153*11 + 2)/5 = 337.
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}
long dayFrom1900(int y, int m, int d) { return civilDays(y, m, d) - civilDays(1899, 12, 30); }

struct DateCase {
  const char* text;
  // The digits give field order: 1 day, 2 month number, 3 month name, 4 year. So 124 is
  // day/month/year and 431 is year, month name, day.
  int formBefore;  // 999 = not yet known
  // Day numbers of this size are exact in float, so plain equality is enough.
  float expected;  // 0 = failure
  int formAfter;
};

}  // namespace

class ConvertTest : public DataJob {};

TEST_F(ConvertTest, DatesGiveDayNumbersAndDecideTheirForm) {
  const DateCase cases[] = {
      {"15/03/2020", 999, 43905, 124},
      {"2020-03-15", 999, 43905, 421},
      {"15032020", 999, 43905, 124},
      {"01/01/1901", 999, 367, 124},
      {"31/12/1900", 999, 0, 124},
      {"29/02/2000", 124, float(dayFrom1900(2000, 2, 29)), 124},
      {"29/02/2001", 124, 0, 124},
      {"01/03/00", 124, float(dayFrom1900(2000, 3, 1)), 124},
      {"03/04/05", 999, float(dayFrom1900(2005, 4, 3)), 124},
      {"Mar-15-2020", 999, 43905, 314},
      {"15-Mar-2020", 999, 43905, 134},
      {"2020-Mar-15", 999, 43905, 431},
      {"15-March-2020", 999, 43905, 134},
      {"15-March-2020", 134, 0, 134},
      {"12/25/1999", 214, float(dayFrom1900(1999, 12, 25)), 214},
  };
  for (const DateCase& c : cases) {
    // PARSEDATE updates the form in place, so each case starts from its own copy.
    std::int32_t form = c.formBefore;
    EXPECT_EQ(PARSEDATE(job, c.text, form), c.expected) << c.text;
    EXPECT_EQ(form, c.formAfter) << c.text;
  }
  // The day numbers agree with an independent calendar count.
  EXPECT_EQ(43905, dayFrom1900(2020, 3, 15));
  EXPECT_EQ(367, dayFrom1900(1901, 1, 1));
  const std::string out = results();
  EXPECT_NE(out.find(" Note: Date field 15/03/2020 as interpreted as dd/mm/[cc]yy"), std::string::npos);
  EXPECT_NE(out.find("as interpreted as ddmm[cc]yy"), std::string::npos);
  EXPECT_NE(out.find(" Data Error: Failed to parse 29/02/2001 as a date"), std::string::npos);
}

TEST_F(ConvertTest, EveryDayOfSeveralYearsMatchesAnIndependentCount) {
  for (int year : {1950, 1999, 2000, 2024, 2049}) {
    std::int32_t form = 124;
    for (int m = 1; m <= 12; ++m) {
      // Month length is the distance between two month starts; December needs 1 January of the
      // next year.
      const long length = (m == 12 ? civilDays(year + 1, 1, 1) : civilDays(year, m + 1, 1)) - civilDays(year, m, 1);
      // Running to 32 gives every month at least one invalid day, which must return 0.
      for (int d = 1; d <= 32; ++d) {
        char text[40];  // room for any three ints, so the compiler sees no truncation
        std::snprintf(text, sizeof text, "%02d/%02d/%04d", d, m, year);
        const float expected = d <= length ? float(dayFrom1900(year, m, d)) : 0.0f;
        EXPECT_EQ(PARSEDATE(job, text, form), expected) << text;
      }
    }
  }
}

TEST_F(ConvertTest, NumbersMissingValuesAndFailures) {
  VARREC y;
  y.NAME = "yield";
  APPENDVARIABLE(job, y);
  struct { const char* item; float value; bool fails; } cases[] = {
      {"12.5", 12.5f, false}, {"12 3", 12.0f, false}, {"1.5D2", 150.0f, false}, {"-2e1", -20.0f, false},
      {"NA", MISSINGVALUE, false}, {"*", MISSINGVALUE, false}, {".", MISSINGVALUE, false},
      {"", MISSINGVALUE, false}, {"12abc", MISSINGVALUE, true},
  };
  for (const auto& c : cases) {
    // Reset per case, so the count checked below is 0 or 1 for this item alone.
    job.ERRORCOUNT = 0;
    float value = 0;
    std::int32_t level = 0;
    CONVERTITEM(job, 1, c.item, value, level, 4, "line text");
    EXPECT_EQ(value, c.value) << c.item;
    EXPECT_EQ(job.ERRORCOUNT, c.fails ? 1 : 0) << c.item;
  }
  EXPECT_TRUE(queued("Failed to interpret REAL  data item:12abc"));
  EXPECT_NE(results().find("\"12abc\" is not a valid value for variable yield in record 4"), std::string::npos);
}

TEST_F(ConvertTest, FactorsAreCodedByFirstAppearance) {
  VARREC a, i;
  a.word(VarWord::kKind) = kAlphaFactor;
  a.word(VarWord::kLevels) = 2;
  a.word(VarWord::kColumn) = 1;
  a.NAME = "variety";
  i.word(VarWord::kKind) = kIntFactor;
  i.word(VarWord::kLevels) = 2;
  i.word(VarWord::kColumn) = 2;
  i.NAME = "block";
  APPENDVARIABLE(job, a);
  APPENDVARIABLE(job, i);
  // Tables are attached once both variables are in the job, and before LAYOUTLEVELTABLES.
  VAR(job, 1).word(VarWord::kTable) = NEWLEVELTABLE(job, kAlphaFactor, 1, 1, 12);
  VAR(job, 2).word(VarWord::kTable) = NEWLEVELTABLE(job, kIntFactor, 2, 1, 12);
  job.data.NFIELDS = 2;
  job.data.DATACAPACITY = 100;
  ASSERT_TRUE(LAYOUTLEVELTABLES(job));

  const char* labels[] = {"Tasman", "Arrow", "Tasman", "zeta", "Arrow", "Banks"};
  const float labelLevels[] = {1, 2, 1, 3, 2, 4};
  const char* codes[] = {"30", "10", "20", "10", "30", "-5"};
  // Levels follow first appearance, not numeric order: 30 is 1, 10 is 2, 20 is 3, -5 is 4. Both
  // factors pass their declared 2 levels.
  const float codeLevels[] = {1, 2, 3, 2, 1, 4};
  for (int r = 0; r < 6; ++r) {
    float value = 0;
    std::int32_t level = 0;
    CONVERTITEM(job, 1, labels[r], value, level, r + 1, "");
    EXPECT_EQ(value, labelLevels[r]) << labels[r];
    CONVERTITEM(job, 2, codes[r], value, level, r + 1, "");
    EXPECT_EQ(value, codeLevels[r]) << codes[r];
  }
  EXPECT_EQ(LEVELLABEL(job, 1, 4), "Banks");
  EXPECT_EQ(LEVELLABEL(job, 2, 4), "-5");
  EXPECT_EQ(LEVELLABEL(job, 2, 0), "NA");
  // Beyond the 4 levels found, the label counts the excess: 6 - 4 = 2.
  EXPECT_EQ(LEVELLABEL(job, 2, 6), "Extra_0002");

  // A non-integer code is a failure named INTGR; look-up only does not add a label.
  float value = 0;
  std::int32_t level = 0;
  CONVERTITEM(job, 2, "2.5", value, level, 7, "");
  EXPECT_TRUE(queued("Failed to interpret INTGR data item:2.5"));
  // Record number -1 asks for the look-up only.
  CONVERTITEM(job, 1, "Nobody", value, level, -1, "");
  EXPECT_EQ(level, 0);
  EXPECT_TRUE(queued("Failed to find factor level Nobody"));
  EXPECT_EQ(job.data.CLMAP[0].word(ClmapWord::kCount), 4);
}
