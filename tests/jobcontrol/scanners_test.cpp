/*
 * Checks the readers that take numbers, value lists and flags out of the text of a job line. The
 * number and list readers start at a position, counted from 1, that the caller keeps and passes by
 * reference, so repeated calls can walk along the line. Blanking what was read leaves the other
 * columns in place, and faults go to the messages of the Job.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/scanners.h"

using namespace korvane;
using namespace korvane::jobcontrol;

namespace {

void setLine(Job& job, const std::string& text) {
  job.line.set(text);
  job.line.JOBLINELEN = static_cast<int>(trimRight(text).size()) + 1;
}

std::vector<double> list(Job& job, const std::string& text, int maxCount = 1000) {
  setLine(job, text);
  int pos = 1;
  std::vector<double> values;
  READVALUELIST(job, pos, values, maxCount);
  return values;
}

}  // namespace

TEST(NextNumber, NumbersNamesAndDefaults) {
  const struct {
    std::string text;
    int deflt;
    // The integer is the number cut toward zero, 12.5 to 12 and -0.5 to 0, and is held at
    // 2147483647 while the real keeps the full size.
    int value;
    float real;
  } cases[] = {
      {"12.5", 0, 12, 12.5f},
      {"-0.5", 0, 0, -0.5f},
      {"!DOPART 3", 0, 3, 3.0f},
      {"!MAXIT", 7, 7, -99.0f},     // keyword and end of line: the default, real unchanged
      {"!MAXIT" + std::string(5, ' ') + "!", 7, 7, -99.0f},
      {"1.2.3", 0, 12, 12.3f},      // a second point starts the decimals again
      {"1e-3", 0, 1, 1.0f},         // no exponent form
      {"  +4", 0, 4, 4.0f},
      {"99999999999", 0, 2147483647, 99999999999.0f},  // integer result bounded
  };
  for (const auto& c : cases) {
    Job job;
    setLine(job, c.text);
    int pos = 1;
    // The -99 shows whether the call left the real untouched, as it does when it falls back on the
    // default.
    float real = -99.0f;
    EXPECT_EQ(NEXTNUMBER(job, pos, real, c.deflt, 0), c.value) << c.text;
    EXPECT_FLOAT_EQ(real, c.real) << c.text;
  }
}

TEST(NextNumber, BlankingAndEndPositions) {
  Job job;
  setLine(job, "!DOPART 3 rest");
  int pos = 1;
  float real = 0;
  EXPECT_EQ(NEXTNUMBER(job, pos, real, 0, 1), 3);
  EXPECT_EQ(trimRight(job.line.JOBLINE), "          rest");

  // An explicit "*" is not the same as a missing argument: the integer is 0 rather than the
  // default 5, and the real holds the missing value.
  setLine(job, "*");  // missing value, the "*" left in the line
  pos = 1;
  EXPECT_EQ(NEXTNUMBER(job, pos, real, 5, 1), 0);
  EXPECT_EQ(real, static_cast<float>(MISSINGVALUE8));
  EXPECT_EQ(trimRight(job.line.JOBLINE), "*");

  setLine(job, "!SKIP !CSV");  // the next "!" is left for the caller
  pos = 1;
  real = 0;
  EXPECT_EQ(NEXTNUMBER(job, pos, real, 1, 1), 1);
  EXPECT_EQ(trimRight(job.line.JOBLINE), "      !CSV");

  setLine(job, "2:5");  // ":" is not consumed
  pos = 1;
  EXPECT_EQ(NEXTNUMBER(job, pos, real, 0, 0), 2);
  EXPECT_EQ(pos, 1);
}

TEST(NextNumber, SignAfterDigitsWarnsAndNextCallReadsOn) {
  Job job;
  setLine(job, "3-5");
  int pos = 1;
  float real = 0;
  EXPECT_EQ(NEXTNUMBER(job, pos, real, 0, 0), 3);
  ASSERT_EQ(job.messages.MSGCOUNT, 1);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Invalid qualifier argument: 3-");
  // The sign ended the first number but belongs to the second: the position left by the first call
  // lets this one read -5.
  EXPECT_EQ(NEXTNUMBER(job, pos, real, 0, 0), -5);
}

TEST(NextNumber, NameStandsForItsVariableNumber) {
  Job job;
  job.routines.FINDVARIABLE = [](Job&, std::string_view name) { return name == "Yield" ? 4 : 0; };
  setLine(job, "!DDF Yield");
  int pos = 1;
  float real = 0;
  EXPECT_EQ(NEXTNUMBER(job, pos, real, 1, 0), 4);
  setLine(job, "!DDF Nothing");
  pos = 1;
  EXPECT_EQ(NEXTNUMBER(job, pos, real, 1, 0), 0);
}

TEST(FindQualValue, FindsReadsAndBlanks) {
  Job job;
  setLine(job, "data.csv !SKIP 2 !CSV");
  float real = 0;
  EXPECT_EQ(FINDQUALVALUE(job, "!SKI", real), 2);
  EXPECT_EQ(trimRight(job.line.JOBLINE), "data.csv         !CSV");
  EXPECT_EQ(FINDQUALVALUE(job, "!EQN", real), 0);
  EXPECT_EQ(real, 0.0f);
}

// A "*" after a plain number repeats what follows that many times, but after a closing brace it
// scales the group, so {3 4}*10 gives 30 and 40. A range takes its step from the two values before
// the colon, 3 - 1 = 2 in "1 3:9", or 1 when there is just one. It ends on its limit even when
// that is not a whole step away, as in 1, 2, 2.5.
TEST(ValueList, Grammar) {
  const struct {
    const char* text;
    std::vector<double> values;
  } cases[] = {
      {"1 2 {3 4}*10 5", {1, 2, 30, 40, 5}},
      {"2*7", {7, 7}},
      {"1 3:9", {1, 3, 5, 7, 9}},
      {"1:2.5", {1, 2, 2.5}},
      {"{2 4}/2 1", {1, 2, 1}},
      {"1,2, 3 !SKIP 4", {1, 2, 3}},  // "!" ends the list
      {"0*5 6", {6}},                 // a count below 1 repeats nothing
      {"4 5 x 6", {4, 5}},            // a letter ends the list
  };
  for (const auto& c : cases) {
    Job job;
    EXPECT_EQ(list(job, c.text), c.values) << c.text;
    EXPECT_EQ(job.messages.MSGCOUNT, 0) << c.text;
  }
}

TEST(ValueList, FaultsGiveAnEmptyList) {
  Job job;
  EXPECT_TRUE(list(job, "5 1:3").empty());  // step -4 never reaches 3
  ASSERT_EQ(job.messages.MSGCOUNT, 2);
  EXPECT_EQ(job.messages.MSGSEVERITY[0], kError);
  EXPECT_EQ(job.messages.MSGTEXT[0].rfind("Failed to parse line: 5 1:3...", 0), 0u);
  EXPECT_EQ(job.messages.MSGTEXT[1], "Too many values in the list.");
  EXPECT_EQ(job.messages.MSGSEVERITY[1], kAbort);

  Job small;
  EXPECT_TRUE(list(small, "1:5", 3).empty());
  EXPECT_EQ(small.messages.MSGCOUNT, 2);

  Job brace;
  EXPECT_TRUE(list(brace, "1 2 } 3").empty());
  EXPECT_EQ(brace.messages.MSGCOUNT, 1);
  EXPECT_EQ(brace.messages.MSGSEVERITY[0], kError);

  // Single values past the maximum are left out without a message, whereas the range 1:5 above is
  // a fault when it does not fit into 3.
  Job full;
  EXPECT_EQ(list(full, "1 2 3 4 5", 3), (std::vector<double>{1, 2, 3}));  // stops at the maximum
  EXPECT_EQ(full.messages.MSGCOUNT, 0);
}

TEST(ValueList, TrailingCommaContinuesOnTheNextLine) {
  Job job;
  ATTACHINPUT(job, kCommandFile, std::make_unique<std::istringstream>("  4 5\n"));
  EXPECT_EQ(list(job, "1 2 3,"), (std::vector<double>{1, 2, 3, 4, 5}));

  Job eof;  // the command file ends: the list keeps what was read
  ATTACHINPUT(eof, kCommandFile, std::make_unique<std::istringstream>(""));
  EXPECT_EQ(list(eof, "1 2,"), (std::vector<double>{1, 2}));
}

TEST(Scanners, LeadingDigitsAndLineFlags) {
  EXPECT_EQ(PARSEDIGITS("123abc"), 123);
  EXPECT_EQ(PARSEDIGITS("x1"), 0);
  EXPECT_EQ(PARSEDIGITS(""), 0);
  Job job;
  // The flag is matched by its leading characters but the whole word goes, so "!RMLX" is blanked
  // with its X.
  setLine(job, "title !EPS !RMLX more");
  EXPECT_EQ(TAKELINEFLAG(job, "!RML"), 1);
  EXPECT_EQ(TAKELINEFLAG(job, "!PGL"), 0);
  EXPECT_EQ(trimRight(job.line.JOBLINE), "title !EPS       more");
}
