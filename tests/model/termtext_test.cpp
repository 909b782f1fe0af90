#include <gtest/gtest.h>

#include <vector>

#include "jobcontrol/job.h"
#include "model/termtext.h"

using namespace korvane;
using namespace korvane::model;

namespace {

std::string padded(std::string s) {
  s.resize(kLineWidth, ' ');
  return s;
}

// Runs the iterator to its end on the whole (trimmed) line and returns the pieces.
std::vector<std::string> expand(std::string text, int mode) {
  std::string line = padded(text);
  SUBTERMSTATE st;
  const int last = static_cast<int>(text.size());
  std::vector<std::string> pieces{NEXTSUBTERM(st, line, 1, last, mode)};
  while (st.COUNTER != 0) pieces.push_back(NEXTSUBTERM(st, line, 1, last, 2));
  return pieces;
}

}  // namespace

TEST(TermText, FactorialAndNestingExpansions) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand("A*B*C", 0), (V{"A", "B", "C", "A.B", "A.C", "B.C", "A.B.C"}));
  EXPECT_EQ(expand("A*B", 0), (V{"A", "B", "A.B"}));
  EXPECT_EQ(expand("A/B/C", 1), (V{"A", "A.B", "A.B.C"}));
  EXPECT_EQ(expand("A*B*C*D", 0),
            (V{"A", "B", "C", "D", "A.B", "A.C", "A.D", "B.C", "B.D", "C.D", "A.B.C.D"}));
  // A separator inside parentheses is not a factor boundary.
  EXPECT_EQ(expand("at(s,1)*x", 0), (V{"at(s,1)", "x", "at(s,1).x"}));
}

TEST(TermText, SeparatorsAreRewrittenInTheLine) {
  std::string line = padded("y ~ A*B*C mu");
  SUBTERMSTATE st;
  NEXTSUBTERM(st, line, 5, 9, 0);
  EXPECT_EQ(line.substr(0, 12), "y ~ A.B.C mu");
}

TEST(TermText, ParseSigned) {
  struct Case { const char* text; int i; double r; };
  for (const Case& c : {Case{"12", 12, 12.0}, Case{"-3)", -3, -3.0}, Case{"+2.75,", 2, 2.75},
                        Case{"-0.5", 0, -0.5}, Case{"x", 0, 0.0}}) {
    std::int32_t i = 99;
    double r = 99;
    PARSESIGNED(c.text, i, r);
    EXPECT_EQ(i, c.i) << c.text;
    EXPECT_DOUBLE_EQ(r, c.r) << c.text;
  }
}

TEST(TermText, NestingBracketsExpandInPlaceOrRebuildTheLine) {
  Job job;
  // Longer result than the column of ")": the line is rebuilt from the result.
  std::string line = padded("site.(x y z) b");
  int len = 15, pos = 1;
  ASSERT_TRUE(EXPANDNESTING(job, line, len, pos));
  EXPECT_EQ(TRIM(line), "site.x  site.y  site.z   b");
  EXPECT_EQ(pos, 1);

  // A dropped item and an initial value; the result ends in the column of ")".
  line = padded("y ~ mu A.(B -C 0.1)");
  len = 20;
  pos = 8;
  ASSERT_TRUE(EXPANDNESTING(job, line, len, pos));
  EXPECT_EQ(TRIM(line.substr(pos - 1)), "A.B  0.1");
  EXPECT_EQ(line.substr(0, 7), "y ~ mu ");

  line = padded("A.(B C");
  len = 7;
  pos = 1;
  job.PHASECODE = 7;
  EXPECT_FALSE(EXPANDNESTING(job, line, len, pos));
  EXPECT_EQ(job.JOBSTATUS, 7);
}
