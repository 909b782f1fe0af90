// Covariate files: key and value fields from the qualifiers, free-form rows, bad files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "model/covfiles.h"

namespace {

using namespace korvane::model;

std::string writeFile(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / name;
  std::ofstream(path) << text;
  return path.string();
}

TEST(CovariateFile, FieldsFromQualifiers) {
  struct Case {
    std::int32_t key;
    bool nokey;
    std::int32_t field, rfield;
    std::int32_t expectKey, expectFirst;
  };
  const Case cases[] = {
      {0, false, 0, -1, 1, 2},  // defaults: key in field 1, values after it
      {0, true, 0, -1, 0, 1},   // !NOKEY: values from field 1
      {3, false, 0, 1, 3, 4},   // !KEY 3 !RFIELD 1
      {2, false, 5, -1, 2, 5},  // !KEY 2 !FIELD 5
      {0, true, 3, -1, 0, 3},   // !NOKEY !FIELD 3
  };
  for (const Case& c : cases) {
    const MBFLAYOUT l = MBFFIELDS(c.key, c.nokey, c.field, c.rfield, 2, 0);
    EXPECT_EQ(l.key, c.expectKey);
    EXPECT_EQ(l.first, c.expectFirst);
  }
}

TEST(CovariateFile, KeyThreeValuesFourAndFive) {
  const std::string f = writeFile("korvane_mbf1.txt",
                                  "header line\n"
                                  "9 9 1 0.1 0.2 99\n"
                                  "9 9 2 0.3\n0.4\n"  // a row running over two lines
                                  "9,9,5,0.5,0.6\n");
  MBFROWS rows;
  std::string problem;
  ASSERT_TRUE(READMBFROWS(f, MBFFIELDS(3, false, 0, 1, 2, 1), rows, problem)) << problem;
  EXPECT_TRUE(problem.empty());
  EXPECT_EQ(rows.count, 3);
  EXPECT_EQ(rows.rows, (std::vector<double>{1, 0.1, 0.2, 2, 0.3, 0.4, 5, 0.5, 0.6}));
  EXPECT_FALSE(rows.unsorted);
}

TEST(CovariateFile, NoKeyRowsAreNumbered) {
  const std::string f = writeFile("korvane_mbf2.txt", "0.1 0.2\n0.3 0.4\n");
  MBFROWS rows;
  std::string problem;
  ASSERT_TRUE(READMBFROWS(f, MBFFIELDS(0, true, 0, -1, 2, 0), rows, problem));
  EXPECT_EQ(rows.rows, (std::vector<double>{1, 0.1, 0.2, 2, 0.3, 0.4}));
}

TEST(CovariateFile, BadFiles) {
  MBFROWS rows;
  std::string problem;
  // Shorter than its skip count.
  EXPECT_FALSE(READMBFROWS(writeFile("korvane_mbf3.txt", "a\nb\n"), MBFFIELDS(0, false, 0, -1, 1, 3),
                           rows, problem));
  EXPECT_NE(problem.find("skipped"), std::string::npos);
  // A word where a number is expected: file, line and item named.
  EXPECT_FALSE(READMBFROWS(writeFile("korvane_mbf4.txt", "1 0.5\n2 x7\n"),
                           MBFFIELDS(0, false, 0, -1, 1, 0), rows, problem));
  EXPECT_NE(problem.find("line 2"), std::string::npos);
  EXPECT_NE(problem.find("'x7'"), std::string::npos);
  // Missing file.
  EXPECT_FALSE(READMBFROWS("/nonexistent/korvane.txt", MBFFIELDS(0, false, 0, -1, 1, 0), rows, problem));
  // Keys out of order are kept and flagged; an empty file gives no rows.
  ASSERT_TRUE(READMBFROWS(writeFile("korvane_mbf5.txt", "2 0.5\n1 0.7\n2 0.1\n"),
                          MBFFIELDS(0, false, 0, -1, 1, 0), rows, problem));
  EXPECT_TRUE(rows.unsorted);
  EXPECT_EQ(rows.count, 3);
  ASSERT_TRUE(READMBFROWS(writeFile("korvane_mbf6.txt", ""), MBFFIELDS(0, false, 0, -1, 1, 0), rows,
                          problem));
  EXPECT_EQ(rows.count, 0);
  // A last row cut short is dropped and reported.
  ASSERT_TRUE(READMBFROWS(writeFile("korvane_mbf7.txt", "1 0.5 0.6\n2 0.7\n"),
                          MBFFIELDS(0, false, 0, -1, 2, 0), rows, problem));
  EXPECT_EQ(rows.count, 1);
  EXPECT_NE(problem.find("ignored"), std::string::npos);
}

}  // namespace
