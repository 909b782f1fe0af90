#include <gtest/gtest.h>

#include <string>

#include "jobcontrol/format.h"

using namespace korvane::jobcontrol;

namespace {

struct RealCase {
  char kind;  // F, E, S (ES), G
  double value;
  int w, d;
  const char* expected;
};

std::string edit(const RealCase& c) {
  switch (c.kind) {
    case 'F': return fmtF(c.value, c.w, c.d);
    case 'E': return fmtE(c.value, c.w, c.d);
    case 'S': return fmtES(c.value, c.w, c.d);
    default: return fmtG(c.value, c.w, c.d);
  }
}

}  // namespace

TEST(Format, IntegerFields) {
  EXPECT_EQ(fmtI(42, 5), "   42");
  EXPECT_EQ(fmtI(-42, 3), "-42");
  EXPECT_EQ(fmtI(-123, 3), "***");   // sign does not fit
  EXPECT_EQ(fmtI(123456, 0), "123456");  // I0: as few columns as needed
  EXPECT_EQ(fmtI(5, 4, 3), " 005");  // Iw.m: at least m digits
  EXPECT_EQ(fmtI(0, 2), " 0");
}

// Expected texts are those of the standard edit descriptors (0.1 is not exact in binary, so
// rounding cases use values away from ties).
TEST(Format, RealFieldsFollowTheEditDescriptors) {
  const RealCase cases[] = {
      {'F', 3.14159, 8, 3, "   3.142"},
      {'F', 0.5, 4, 2, "0.50"},
      {'F', 0.5, 3, 2, ".50"},          // optional leading zero dropped to fit
      {'F', -0.5, 4, 2, "-.50"},
      {'F', 123.456, 5, 2, "*****"},    // overflow
      {'F', 2.7, 4, 0, "  3."},         // F w.0 keeps the point
      {'F', 1234.5, 0, 1, "1234.5"},    // F0.d: minimal width
      {'F', 86016000.0 / 96000000.0, 9, 1, "      0.9"},
      {'F', -0.001, 6, 2, " -0.00"},    // negative value rounding to zero keeps its sign
      {'E', 1234.5, 10, 3, " 0.123E+04"},
      {'E', 1234.5, 8, 3, ".123E+04"},
      {'E', -0.000123, 10, 2, " -0.12E-03"},
      {'E', 0.0, 9, 3, "0.000E+00"},
      {'E', 1e100, 10, 3, " 0.100+101"},  // three-digit exponent drops the letter
      {'E', 9.9996, 10, 3, " 0.100E+02"}, // rounding carries into the exponent
      {'E', 1234.5, 7, 3, "*******"},
      {'S', 1234.6, 10, 3, " 1.235E+03"},
      {'S', -0.00012, 10, 2, " -1.20E-04"},
      {'S', 0.0, 9, 2, " 0.00E+00"},
      {'G', 12.345, 10, 3, "  12.3    "},
      {'G', 0.5, 10, 3, " 0.500    "},
      {'G', 0.0, 10, 3, "  0.00    "},
      {'G', 1234.5, 10, 3, " 0.123E+04"},  // too large for 3 significant digits
      {'G', 999.6, 10, 3, " 0.100E+04"},   // rounds up out of the fixed range
      {'G', 0.01, 10, 3, " 0.100E-01"},    // below 0.1
      {'G', 123.4, 10, 3, "  123.    "},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(c), c.expected) << c.kind << ' ' << c.value << ' ' << c.w << '.' << c.d;
}

TEST(Format, TextAndBlanks) {
  EXPECT_EQ(fmtA("abc", 5), "  abc");  // output A w: short text right-aligned
  EXPECT_EQ(fmtA("abcdef", 3), "abc");
  EXPECT_EQ(fmtA("abc", 0), "abc");
  EXPECT_EQ(padText("abc", 5), "abc  ");
  EXPECT_EQ(padText("abcdef", 4), "abcd");
  EXPECT_EQ(fmtX(3), "   ");
  EXPECT_EQ(trimRight("ab  "), "ab");
}

TEST(Format, FreeFormLineBeginsWithABlank) {
  EXPECT_EQ(FreeLine().add("Note:").add(3).add(1.5).add(2.0).str(), " Note: 3 1.5 2.0");
  EXPECT_EQ(FreeLine().add(0.1f).str(), " 0.1");  // shortest text of the single-precision value
  EXPECT_EQ(FreeLine().add(-1e-37).str(), " -1e-37");
}
