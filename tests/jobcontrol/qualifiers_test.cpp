/*
 * Feeds job lines to the qualifier parser and checks the values stored, what stays in the line and
 * the messages raised. A line goes in through setLine, PARSEQUALIFIERS takes the qualifiers out of
 * it, and GETQUALIFIER reads a value back by code, giving 0 for a code that was not set. Variable
 * names, value lists and spline knots are handled through function hooks in the Job, which have to
 * be in place before the parse.
 */
#include <gtest/gtest.h>

#include "support/tempfolder.h"

#include <fstream>
#include <iterator>
#include <string>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"

using namespace korvane;
using namespace korvane::jobcontrol;

namespace {

void setLine(Job& job, const std::string& text) {
  job.line.set(text);
  job.line.JOBLINELEN = static_cast<int>(trimRight(text).size()) + 1;
}

}  // namespace

TEST(QualifierTable, EntriesAndLookup) {
  // Entries are numbered from 1 in table order and 0 means no match, so an entry put in the middle
  // would move the numbers after it.
  EXPECT_EQ(QUALTABLE.size(), 240u);
  EXPECT_EQ(QUALENTRY("AIS"), 1);
  EXPECT_EQ(QUALENTRY("ARL"), 2);
  EXPECT_EQ(QUALENTRY("LL"), 21);
  EXPECT_EQ(QUALENTRY("MP"), 23);
  EXPECT_EQ(QUALENTRY("PGL"), 31);
  EXPECT_EQ(QUALENTRY("SKIP"), 42);  // only three characters count
  EXPECT_EQ(QUALENTRY("YHT"), 55);
  EXPECT_EQ(QUALENTRY("L  "), 0);    // found inside "LL  ", not at an entry start
  EXPECT_EQ(QUALENTRY("ZZZ"), 0);
}

// A value below 1 is taken as a fraction, so 0.5 becomes 50, and 150 is held to 99. A value that
// is too small gives the default 75: 0.05, which is 5 percent, ends there just as a plain 5 does.
TEST(QualifierTable, ArlPercentRule) {
  const struct {
    const char* arg;
    int value;
  } cases[] = {{"0.5", 50}, {"5", 75}, {"50", 50}, {"150", 99}, {"0.05", 75}, {"", 75}};
  for (const auto& c : cases) {
    Job job;
    setLine(job, std::string("!ARL ") + c.arg);
    PARSEQUALIFIERS(job);
    EXPECT_EQ(GETQUALIFIER(job, "ARL"), c.value) << c.arg;
  }
}

TEST(QualifierTable, ParsesAndBlanksQualifiersOfALine) {
  Job job;
  setLine(job, "data.csv !MAXIT 40 !SLOW !SKIP 2 !CSV");
  PARSEQUALIFIERS(job);
  EXPECT_EQ(GETQUALIFIER(job, "MAX"), 40);
  EXPECT_EQ(GETQUALIFIER(job, "SLO"), 1);
  EXPECT_EQ(GETQUALIFIER(job, "SKI"), 2);
  EXPECT_EQ(GETQUALIFIER(job, "CSV"), 1);
  EXPECT_EQ(trimRight(job.line.JOBLINE), "data.csv");
  EXPECT_EQ(job.messages.MSGCOUNT, 0);

  Job star;
  setLine(star, "!SKIP *");
  PARSEQUALIFIERS(star);
  EXPECT_EQ(GETQUALIFIER(star, "SKI"), 0);
}

TEST(QualifierTable, UnknownCodeWarnsAndKeepsTheWord) {
  Job job;
  setLine(job, "x !QQQQ 3 !SKIP 1");
  PARSEQUALIFIERS(job);
  ASSERT_EQ(job.messages.MSGCOUNT, 1);
  EXPECT_EQ(job.messages.MSGSEVERITY[0], kWarning);
  // The "!" is blanked before the message is built, which is why two blanks follow the x. The
  // parse goes on past the unknown code and still takes !SKIP 1.
  EXPECT_EQ(job.messages.MSGTEXT[0].rfind("Unknown QUALIFIER QQQ ignored in line: x  QQQQ 3 !SKIP 1", 0), 0u);
  EXPECT_EQ(GETQUALIFIER(job, "SKI"), 1);
  EXPECT_EQ(trimRight(job.line.JOBLINE), "x  QQQQ 3");
}

// A word after a qualifier is read as a variable's number; one that names no variable reads
// as 0 and is warned of, naming the qualifier and the word as written.
TEST(QualifierTable, AnArgumentNamingNoVariableIsWarnedOf) {
  const struct {
    const char* line;
    const char* code;
    std::int32_t value;
    const char* warning;  // empty: no message
  } cases[] = {
      {"d.csv !MAXIT abc !SLN", "MAX", 0, "Invalid qualifier argument: !MAXIT abc (no such variable; read as 0)"},
      {"d.csv !FILTER  Nope", "FIL", 0, "Invalid qualifier argument: !FILTER  Nope (no such variable; read as 0)"},
      {"d.csv !FILTER Batch", "FIL", 2, ""},
      {"d.csv !ARL xyz", "ARL", 75, "Invalid qualifier argument: !ARL xyz (no such variable; read as 0)"},
      {"d.csv !MAXIT 0 !SLN", "MAX", 0, ""},
      {"d.csv !SLN !MAXIT 5", "SLN", 1, ""},
      {"d.csv !SKIP *", "SKI", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Job job;
    // Batch is the one name known here, as variable 2. Other names give 0, the same value as a
    // typed 0, so just the warning tells "!MAXIT abc" from "!MAXIT 0".
    job.routines.FINDVARIABLE = [](Job&, std::string_view name) { return name == "Batch" ? 2 : 0; };
    setLine(job, c.line);
    PARSEQUALIFIERS(job);
    EXPECT_EQ(GETQUALIFIER(job, c.code), c.value);
    if (*c.warning == '\0') {
      EXPECT_EQ(job.messages.MSGCOUNT, 0);
    } else {
      ASSERT_EQ(job.messages.MSGCOUNT, 1);
      EXPECT_EQ(job.messages.MSGSEVERITY[0], kWarning);
      EXPECT_EQ(job.messages.MSGTEXT[0], c.warning);
    }
  }
}

TEST(QualifierTable, SplineKnotsEndTheLine) {
  Job job;
  int knotsAt = 0;
  // The stub notes the position and reads nothing. Parsing still ends there, so !MAX 9 is not
  // taken and MAX stays 0.
  job.routines.READSPLINEKNOTS = [&](Job&, int& pos) { knotsAt = pos; };
  setLine(job, "!SPL x 3 !MAX 9");
  PARSEQUALIFIERS(job);
  EXPECT_EQ(knotsAt, 2);
  EXPECT_EQ(GETQUALIFIER(job, "SPL"), 1);
  EXPECT_EQ(GETQUALIFIER(job, "MAX"), 0);
}

TEST(QualifierTable, ValueListAttachesToAVariable) {
  Job job;
  ALLOCATEWORKSPACE(job.work, 100);
  std::int32_t word7 = 0;
  job.routines.VALUELISTTARGET = [&](Job&, std::string_view name) -> std::int32_t* {
    return name == "Yield" ? &word7 : nullptr;
  };
  setLine(job, "!PVA Yield 1 2 3");
  PARSEQUALIFIERS(job);
  // word7 receives the place in the workspace where the list starts. R(1) holds the count 3 and
  // R(2) to R(4) the values, which makes four words used.
  ASSERT_EQ(word7, 1);
  EXPECT_EQ(job.work.R(1), 3.0);
  EXPECT_EQ(job.work.R(4), 3.0);
  EXPECT_EQ(job.work.RWUSED, 4);

  setLine(job, "!PVA A.B 1 2");  // not a variate or factor
  PARSEQUALIFIERS(job);
  EXPECT_EQ(job.messages.MSGCOUNT, 1);
  EXPECT_EQ(job.work.RWUSED, 4);
}

TEST(QualifierTable, SetGetClearAndList) {
  Job job;
  SETQUALIFIER(job, "CON", 1);
  SETQUALIFIER(job, "DEBUG", 3);
  SETQUALIFIER(job, "NOP", 5);  // not a code: ignored
  EXPECT_EQ(GETQUALIFIER(job, "CON"), 1);
  EXPECT_EQ(GETQUALIFIER(job, "DEB"), 3);
  EXPECT_EQ(GETQUALIFIER(job, "NOP"), 0);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Internal Error: Undefined QUALIFIER CODE NOP");

  const std::string path = uniqueTempPath("quals.txt");
  ASSERT_TRUE(OPENCHANNEL(job, kKsr, path, false));
  LISTQUALIFIERS(job, kKsr);
  // A blank code clears the stored values, so the second listing adds no line to the file.
  SETQUALIFIER(job, "   ", 0);
  LISTQUALIFIERS(job, kKsr);  // nothing after clearing
  CLOSECHANNEL(job, kKsr);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "Qualifier !CON      1\nQualifier !DEB      3\n");
}
