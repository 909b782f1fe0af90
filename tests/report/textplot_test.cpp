#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "report/textplot.h"
#include "support/tempdir.h"

using namespace korvane;
using namespace korvane::report;

namespace {

// Runs TEXTPLOT with channel 12 on a scratch file and returns the lines written.
std::vector<std::string> plot(const std::vector<double>& x, const std::vector<double>& y, int option = 0,
                              std::int64_t n = -1) {
  const auto path = korvane_test::processTempDir() /
                    ("korvane_textplot_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ksx");
  Job job;
  EXPECT_TRUE(jobcontrol::OPENCHANNEL(job, kKsx, path.string(), false));
  TEXTPLOT(job, x, y, n < 0 ? static_cast<std::int64_t>(x.size()) : n, "Fitted Value", "Residual    ",
           "Plot of Residuals", option);
  jobcontrol::CLOSECHANNEL(job, kKsx);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(path);
  return lines;
}

// Canvas row r (0 = bottom) of a plot with R rows: output line 2 + (R - 1 - r).
const std::string& row(const std::vector<std::string>& lines, int R, int r) { return lines.at(2 + (R - 1 - r)); }

char cell(const std::vector<std::string>& lines, int R, int r, int column) {
  const std::string& s = row(lines, R, r);
  return column <= static_cast<int>(s.size()) ? s[column - 1] : ' ';
}

// Symbols in the plotting area (columns 8 on) of every canvas row. A number label placed at
// column 1 or 3 may reach into the area; it ends at the first blank or axis dash after it.
std::string plottedSymbols(const std::vector<std::string>& lines, int R) {
  std::string symbols;
  for (int r = 0; r < R; ++r) {
    const std::string& s = row(lines, R, r);
    std::size_t start = 7;
    const std::size_t labelEnd = s.find_first_of(" -", 2);
    if (labelEnd != std::string::npos) start = std::max(start, labelEnd + 1);
    for (std::size_t c = start; c < s.size(); ++c)
      if (std::isalnum(static_cast<unsigned char>(s[c])) || s[c] == '+' || s[c] == '*') symbols += s[c];
  }
  return symbols;
}

std::string spaces(int n) { return std::string(n, ' '); }

template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

}  // namespace

// Three points (-1,-1), (0,0), (1,1): 31 rows of 60 characters, m = 51. The stretched maxima
// are 1.001, so sx = 50/2.001 and sy = 30/2.001: the points fall at offsets 0, 25, 50 and
// rows 0, 15, 30; both axes pass through zero (row 15, column 33).
TEST(TextPlot, HandWorkedThreePoints) {
  const auto lines = plot({-1, 0, 1}, {-1, 0, 1});
  const int R = 31;
  ASSERT_EQ(lines.size(), 2u + R + 2);
  EXPECT_EQ(lines[0], " ");
  EXPECT_EQ(lines[1], cat(spaces(8), "Plot of Residuals"));

  EXPECT_EQ(row(lines, R, 30), cat("1.0010", spaces(26), "|", spaces(24), "3"));
  EXPECT_EQ(row(lines, R, 15), cat("d 0.0", spaces(2), std::string(25, '-'), "2", std::string(27, '-')));
  // The label of ymin ("-1.0000" and its trailing blank) is placed after the points and covers
  // the point at offset 0 of the bottom row.
  EXPECT_EQ(row(lines, R, 0), cat("-1.0000", spaces(25), "|"));
  EXPECT_EQ(row(lines, R, 19), cat("R", spaces(31), "|"));  // the y label reads down from row 19
  EXPECT_EQ(row(lines, R, 12), cat("l", spaces(31), "|"));
  EXPECT_EQ(row(lines, R, 7), cat(spaces(32), "|"));

  // Axis-value line: 60 characters kept, "0.0" under the vertical axis, xmin from column 5,
  // xmax from column m + 3 = 54.
  EXPECT_EQ(lines[2 + R], cat(spaces(4), "-1.0000", spaces(20), "0.0", spaces(19), "1.0010", " "));
  EXPECT_EQ(lines[2 + R + 1], cat(spaces(19), "Fitted Value"));
}

TEST(TextPlot, SixtyPointsShowTheirOwnSymbols) {
  std::vector<double> x, y;
  for (int j = 0; j < 60; ++j) {
    x.push_back(j % 10);
    y.push_back(j / 10 + 1);
  }
  const auto lines = plot(x, y);
  std::string symbols = plottedSymbols(lines, 31);
  std::sort(symbols.begin(), symbols.end());
  std::string expected = "123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(symbols, expected);
}

// Points sharing a cell: up to 60 points the first shows its symbol, then "+", "*", "+";
// above 60 points "+", "*", "+".
TEST(TextPlot, SharedCellsAlternate) {
  for (int copies = 1; copies <= 4; ++copies) {
    std::vector<double> x(copies, 2.0), y(copies, 2.0);
    x.push_back(10);
    y.push_back(10);
    const auto lines = plot(x, y);
    const char expected[] = {'1', '+', '*', '+'};
    EXPECT_EQ(cell(lines, 31, 0, 8), expected[copies - 1]) << copies;  // (2, 2): offset 0, row 0
    EXPECT_EQ(plottedSymbols(lines, 31).size(), 2u) << copies;
  }
  for (int copies = 1; copies <= 3; ++copies) {
    std::vector<double> x, y;
    for (int j = 0; j < 61 - copies; ++j) {  // distinct cells
      x.push_back(j % 10);
      y.push_back(j / 10 + 1);
    }
    for (int k = 0; k < copies; ++k) {
      x.push_back(20);
      y.push_back(20);
    }
    const auto lines = plot(x, y);
    ASSERT_EQ(lines.size(), 2u + 41 + 2);  // 61 points: 41 rows
    const std::string symbols = plottedSymbols(lines, 41);
    const char expected[] = {'+', '*', '+'};
    EXPECT_EQ(std::count(symbols.begin(), symbols.end(), '*'), expected[copies - 1] == '*' ? 1 : 0) << copies;
    EXPECT_EQ(symbols.find_first_not_of("+*"), std::string::npos);
  }
}

TEST(TextPlot, CanvasGrowsWithThePoints) {
  for (const auto& [n, R, W] : std::vector<std::tuple<int, int, int>>{{60, 31, 60}, {200, 41, 74}, {201, 51, 90}}) {
    std::vector<double> x(n), y(n);
    for (int j = 0; j < n; ++j) {
      x[j] = j;
      y[j] = std::sin(j);
    }
    const auto lines = plot(x, y);
    ASSERT_EQ(static_cast<int>(lines.size()), 2 + R + 2) << n;
    EXPECT_EQ(static_cast<int>(lines[2 + R].size()), W) << n;  // the axis-value line is untrimmed
    for (int r = 0; r < R; ++r) EXPECT_LE(static_cast<int>(row(lines, R, r).size()), W);
  }
}

// All x equal: the range is stretched (and widened when narrower than 0.0001), the origin
// stays at the common value and every point falls on offset 0 (column 8). All y equal put
// every point on the bottom row.
TEST(TextPlot, DegenerateRanges) {
  {
    const auto lines = plot({5, 5, 5}, {-1, 0.5, 2});
    const int R = 31;
    EXPECT_EQ(cell(lines, R, 0, 8), ' ');  // under the ymin label's trailing blank
    int onFirstColumn = 0;
    for (int r = 1; r < R; ++r) onFirstColumn += std::isdigit(static_cast<unsigned char>(cell(lines, R, r, 8))) != 0;
    EXPECT_EQ(onFirstColumn, 2);
  }
  {
    const auto lines = plot({0, 0}, {1, 2});  // zero range: widened to +-0.0001
    EXPECT_EQ(plottedSymbols(lines, 31), "12");
    EXPECT_EQ(cell(lines, 31, 30, 8), '2');
  }
  {
    const auto lines = plot({1, 2, 3}, {3, 3, 3});
    const std::string& bottom = row(lines, 31, 0);
    EXPECT_EQ(std::count_if(bottom.begin(), bottom.end(), [](char c) { return c >= '1' && c <= '3'; }), 3);
  }
}

// Positive fitted values whose smallest lies below a tenth of the largest are measured from 0,
// and the range starts at 0 too: the largest stays on the canvas and the left label is 0.
TEST(TextPlot, OriginAtZeroKeepsEveryPoint) {
  const auto lines = plot({0.5, 5, 10}, {-1, 1, 2});
  EXPECT_EQ(plottedSymbols(lines, 31).size(), 3u);
  EXPECT_EQ(cell(lines, 31, 0, 10), '1');  // offset NINT(0.5 * 50 / 10.01) = 2
  const std::string& values = lines[2 + 31];
  EXPECT_EQ(values.substr(4, 10), "0.0000000 ");
  EXPECT_EQ(values.substr(53, 6), "10.01 ");
  // The largest x: offset NINT(10 * 50 / 10.01) = 50, column 58, row NINT(3 * 30 / 3.002).
  EXPECT_EQ(cell(lines, 31, 30, 58), '3');
}

// Option bit 0: ranges only from points off x + y = 0, without the stretch; such a point
// outside the range is not drawn.
TEST(TextPlot, OptionBitZeroSkipsPointsOnTheAntiDiagonal) {
  const auto lines = plot({1, 2, 3, -5}, {1, 2, 3, 5}, 1);
  const std::string& values = lines[2 + 31];
  EXPECT_EQ(values.substr(4, 7), "1.0000 ");
  EXPECT_EQ(values.substr(53, 7), "3.0000 ");
  std::string symbols = plottedSymbols(lines, 31);
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, "123");
  EXPECT_EQ(cell(lines, 31, 0, 8), '1');  // the smallest x at offset 0 (column 8) is drawn
}

TEST(TextPlot, NothingWrittenWithoutPointsOrScale) {
  EXPECT_TRUE(plot({}, {}).empty());
  EXPECT_TRUE(plot({1, 2}, {1, 2}, 0, 0).empty());
  EXPECT_TRUE(plot({NAN, 2}, {1, 2}).empty());
}
