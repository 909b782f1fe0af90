/*
 * Checks how PARSEFORMAT turns a FORMAT list of field widths into column ranges for the data
 * fields. A test passes the text and field count to parse, then reads the resulting table through
 * field.
 */
#include <gtest/gtest.h>

#include "datainput/formatparser.h"
#include "testjob.h"

using namespace korvane;
using namespace korvane::datainput;
using korvane::testing::DataJob;

class FormatTest : public DataJob {
 protected:
  // True when parsing left the status at 0; a warning does not count as failure.
  bool parse(std::string text, std::int32_t fields) {
    job.data.NFIELDS = fields;
    job.JOBSTATUS = 0;
    job.messages.MSGCOUNT = 0;
    job.PHASECODE = 24021;
    line = text;
    // Positions count from 1, hence the + 1 on the result of find.
    std::int32_t pos = static_cast<std::int32_t>(text.find("FOR")) + 1;
    PARSEFORMAT(job, line, static_cast<std::int32_t>(text.size()) + 1, pos);
    return job.JOBSTATUS == 0;
  }
  // First column, last column and implied decimals, both columns counted from 1.
  std::array<std::int32_t, 3> field(int k) const { return job.data.FORMATTABLE[k - 1]; }
  std::string line;
};

TEST_F(FormatTest, DescriptorCases) {
  ASSERT_TRUE(parse(" FORMAT(F4,4X,3F6.2) !SKIP 1", 4));
  EXPECT_EQ(field(1), (std::array<std::int32_t, 3>{1, 4, 0}));
  // F4 ends at column 4 and 4X passes 5 to 8.
  EXPECT_EQ(field(2), (std::array<std::int32_t, 3>{9, 14, 2}));
  EXPECT_EQ(field(3), (std::array<std::int32_t, 3>{15, 20, 2}));
  EXPECT_EQ(field(4), (std::array<std::int32_t, 3>{21, 26, 2}));
  EXPECT_EQ(line.substr(0, 21), std::string(21, ' '));  // the qualifier is blanked
  EXPECT_NE(line.find("!SKIP 1"), std::string::npos);

  EXPECT_FALSE(parse(" FORMAT(2F5)", 3));
  EXPECT_TRUE(queued("Failed to parse !FORMAT() statement"));
  EXPECT_NE(results().find("An example of a FORMAT statement is !FORMAT(F4,4X,3F6.2)"), std::string::npos);

  ASSERT_TRUE(parse(" FORMAT(F3,2X)", 2));
  EXPECT_TRUE(queued(" !FORMAT() statement appears to short"));
  EXPECT_EQ(field(1), (std::array<std::int32_t, 3>{1, 3, 0}));
  // Zeros mark a field the list does not reach.
  EXPECT_EQ(field(2), (std::array<std::int32_t, 3>{0, 0, 0}));

  EXPECT_FALSE(parse(" FORMAT(F3, F4)", 2));
  EXPECT_FALSE(parse(" FORMAT F3", 1));

  // The same text parsed again (as in a second cycle) gives the same table.
  ASSERT_TRUE(parse(" FORMAT(i2,a3,1x,f5.1)", 3));
  ASSERT_TRUE(parse(" FORMAT(i2,a3,1x,f5.1)", 3));
  // i2, a3 and 1x use up columns 1 to 6.
  EXPECT_EQ(field(3), (std::array<std::int32_t, 3>{7, 11, 1}));
}
