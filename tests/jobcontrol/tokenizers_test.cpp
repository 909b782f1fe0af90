/*
 * Checks three readers that take a line apart piece by piece: NEXTFIELD for data fields, NEXTITEM
 * for option words with arguments, and NEXTTOKEN for plain tokens. Each call starts at a 1-based
 * position and moves it on, so the tests call repeatedly with the same line and position. The line
 * itself may be changed on the way, as blanks inside a field become underscores.
 */
#include <gtest/gtest.h>

#include "support/tempfolder.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jobcontrol/tokenizers.h"
#include "jobcontrol/job.h"

using namespace korvane;
using namespace korvane::jobcontrol;

namespace {

// All fields of a line until a blank field (the end of the line) or `limit` calls.
std::vector<std::string> fields(Job& job, std::string line, char delimiter, int options = 0, int limit = 10) {
  std::vector<std::string> out;
  std::string field;
  int pos = 1;
  // The padding gives the line the full width passed to the call and a blank tail that marks its
  // end.
  line.resize(200, ' ');
  const int width = 200;
  for (int k = 0; k < limit; ++k) {
    NEXTFIELD(job, line, pos, field, delimiter, options, width);
    // A lone "," reports a trailing comma and sets the position back to 1, so another call would
    // read the same line again.
    if (field.empty() || field == ",") break;
    out.push_back(field);
  }
  return out;
}

using Fields = std::vector<std::string>;

}  // namespace

TEST(NextField, MissingFormsAndDelimiters) {
  // Missing values come back as "*" whichever form they take: nothing between two commas or TABs,
  // NA, or a single dot.
  const struct {
    std::string line;
    char delimiter;
    Fields expected;
  } cases[] = {
      {"1,,3", ',', {"1", "*", "3"}},
      {"a NA . b", ',', {"a", "*", "*", "b"}},
      {"1\t\t3", ',', {"1", "*", "3"}},       // empty field between two TABs
      {"1\t" + std::string(11, ' ') + "3", ',', {"1", "*", "3"}},  // a TAB and a long blank run
      {"2,5;7", ';', {"2.5", "7"}},           // decimal comma
      {"x 'New South Wales' y", ',', {"x", "New_South_Wales", "y"}},
  };
  for (const auto& c : cases) {
    Job job;
    EXPECT_EQ(fields(job, c.line, c.delimiter), c.expected) << c.line;
  }
}

TEST(NextField, QuoteCountersAndLongWords) {
  Job job;
  EXPECT_EQ(fields(job, "\"New South Wales\"", ','), Fields{"New_South_Wales"});
  // One count for each of the two blanks inside the quotes.
  EXPECT_EQ(job.BLANKSFIXED, 2);
  fields(job, "'unclosed text", ',');
  EXPECT_EQ(job.QUOTEERRORS, 1);

  const std::string path = uniqueTempPath("tokens11.txt");
  ASSERT_TRUE(jobcontrol::OPENCHANNEL(job, kKsr, path, false));
  const std::string word(70, 'w');
  EXPECT_EQ(fields(job, word, ','), Fields{std::string(64, 'w')});
  // Closing comes before reading, because text still buffered in the channel could be absent from
  // the file.
  jobcontrol::CLOSECHANNEL(job, kKsr);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "Truncated data field: " + word + "\n");
}

TEST(NextField, EndOfLineRules) {
  Job job;
  // A trailing comma: the call after the last word returns "," and resets the position.
  std::string line = "a b,";
  line.resize(200, ' ');
  std::string field;
  int pos = 1;
  NEXTFIELD(job, line, pos, field, ',', 0, 200);
  NEXTFIELD(job, line, pos, field, ',', 0, 200);
  EXPECT_EQ(field, "b");
  NEXTFIELD(job, line, pos, field, ',', 0, 200);
  EXPECT_EQ(field, ",");
  EXPECT_EQ(pos, 1);

  // The line ends where the 41 columns after the blank that ends a field are blank.
  EXPECT_EQ(fields(job, "a" + std::string(42, ' ') + "b", ','), Fields{"a"});
  // The blank in column 2 ends the field, and columns 3 to 43 are then examined. After 42 blanks
  // "b" stands in column 44 and is not seen; after 41 it stands in column 43 and is.
  EXPECT_EQ(fields(job, "a" + std::string(41, ' ') + "b", ','), (Fields{"a", "b"}));
}

TEST(NextField, DelimitedModeKeepsBlanksAsUnderscores) {
  Job job;
  std::string line = "New South,Wales  ,x";
  std::string field;
  int pos = 1;
  NEXTFIELD(job, line, pos, field, ',', kDelimitedFields, 30);
  EXPECT_EQ(field, "New_South");
  // The underscore is written into the line as well as the returned field.
  EXPECT_EQ(line.substr(0, 9), "New_South");
  NEXTFIELD(job, line, pos, field, ',', kDelimitedFields, 30);
  // Blanks before the delimiter are dropped, not turned into underscores.
  EXPECT_EQ(field, "Wales");
  NEXTFIELD(job, line, pos, field, ',', kDelimitedFields, 30);
  EXPECT_EQ(field, "x");
}

TEST(NextItem, OptionWordsAndTheirArguments) {
  Job job;
  std::string line = "!W 4 !R 2 !ARG a b";
  line.resize(200, ' ');
  std::string item, arg;
  int pos = 1;
  const std::pair<std::string, std::string> expected[] = {{"!W", "4"}, {"!R", "2"}, {"!ARG", "a b"}};
  for (const auto& [i, a] : expected) {
    NEXTITEM(job, line, pos, item, arg, 200);
    EXPECT_EQ(item, i);
    EXPECT_EQ(arg, a);
  }
  NEXTITEM(job, line, pos, item, arg, 200);
  EXPECT_EQ(item, "");

  line = "!RENAME !ARG x";
  line.resize(200, ' ');
  // A new line needs the position set back by the caller.
  pos = 1;
  NEXTITEM(job, line, pos, item, arg, 200);
  EXPECT_EQ(item, "!RENAME");
  EXPECT_EQ(arg, "");  // a "!" follows: no argument
}

TEST(NextToken, QuotesCommasAndTabs) {
  std::string line = "a,b 'x y' ,,c";
  std::string token;
  int pos = 1;
  NEXTTOKEN(line, pos, token, 1);
  EXPECT_EQ(token, "a");
  NEXTTOKEN(line, pos, token, 1);
  EXPECT_EQ(token, "b");
  NEXTTOKEN(line, pos, token, 1);
  // Unlike NEXTFIELD, this reader keeps the quotes around the token.
  EXPECT_EQ(token, "'x_y'");
  EXPECT_EQ(line.substr(4, 5), "'x_y'");
  NEXTTOKEN(line, pos, token, 1);
  // The blank and first comma after the quoted token act as one separator, so only the second
  // comma yields a missing value.
  EXPECT_EQ(token, "*");
  NEXTTOKEN(line, pos, token, 1);
  EXPECT_EQ(token, "c");
  NEXTTOKEN(line, pos, token, 1);
  EXPECT_EQ(token, "");

  std::string noflag = "a,b";
  pos = 1;
  // With a last argument of 0 the comma is an ordinary character and does not split the token.
  NEXTTOKEN(noflag, pos, token, 0);
  EXPECT_EQ(token, "a,b");
}
