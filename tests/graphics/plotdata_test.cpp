// The PLOT statement's data plot: points where the ranges put them, panels by group, joined
// points, thinning, the running mean, and data that cannot be plotted.
#include <gtest/gtest.h>

#include <algorithm>

#include "datainput/vartable.h"
#include "graphjob.h"
#include "marks.h"

using namespace korvane;
using korvane::graphics::PLOTDATA;
using korvane_test::circles;
using korvane_test::hasSegment;
using korvane_test::lines;
using korvane_test::PagePos;

namespace {

constexpr float NA = MISSINGVALUE;

void plot(korvane_test::GraphJob& t, std::int32_t x, std::int32_t y, std::int32_t group = 0, std::int32_t join = 0) {
  PLOTDATA(t.job, "Title line", x, y, group, datainput::VAR(t.job, x).NAME, datainput::VAR(t.job, y).NAME,
           group > 0 ? datainput::VAR(t.job, group).NAME : "", join);
}

}  // namespace

TEST(PLOTDATA, PointsLandWhereTheirValuesPutThem) {
  korvane_test::GraphJob t("plotpng");
  t.driver("PNG");
  // x from 2 to 12 and y from 10 to 60: one panel, 100 page units over each range.
  const auto x = t.column("Day", {2, 7, 12, NA, 4.5});
  const auto y = t.column("Height", {10, 35, 60, 20, NA});
  plot(t, x, y);
  EXPECT_EQ(t.job.graph.PLOTCOUNTER, 1);
  const auto pts = circles(t.marks(), 0.25);
  ASSERT_EQ(pts.size(), 3u);  // records with a missing value are not drawn
  EXPECT_TRUE(korvane_test::near(pts[1], PagePos{50, 50}));
  EXPECT_TRUE(korvane_test::near(pts[2], PagePos{100, 100}));
  // Cross lines through the means of the present values: x 6.375, y 31.25.
  const auto ls = lines(t.marks());
  EXPECT_TRUE(hasSegment(ls, {43.75, 0}, {43.75, 100}));
  EXPECT_TRUE(hasSegment(ls, {0, 42.5}, {100, 42.5}));
  // Labels: the title, the first name across and the second upwards; the corner values.
  std::vector<std::string> words;
  for (const auto& [text, at] : korvane_test::texts(t.marks())) words.push_back(text);
  for (const char* w : {"Title line", "Day", "Height", " 60.0000", " 10.0000", " 2.0000", " 12.0000"})
    EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w;

  korvane_test::PngPage png(t.file("_SP_1", ".png"));
  ASSERT_TRUE(png.decoded());
  EXPECT_TRUE(png.markedNear(50, 50));
  EXPECT_TRUE(png.markedNear(0, 0));
  EXPECT_EQ(png.at(70, 20), 0xFFFFFFu);
}

TEST(PLOTDATA, GroupsGiveOnePanelEachOnSharedRanges) {
  korvane_test::GraphJob t("plotgroups");
  // Three levels: four panels of 45 x 45, the fourth empty but for its cross lines; records
  // of level 0 or with no level are left out.
  const auto x = t.column("x", {0, 10, 0, 10, 5, 5, 5});
  const auto y = t.column("y", {0, 10, 10, 0, 5, 5, 5});
  const auto g = t.column("site", {1, 1, 2, 3, 0, NA, 3});
  plot(t, x, y, g);
  EXPECT_EQ(t.job.graph.NPANELS, 4);
  const auto pts = circles(t.marks(), 0.25);
  // Panel 2 is right of panel 1, panel 3 above it; panel 4 (origin 50, 50) gets no points.
  const std::vector<PagePos> wanted = {{0, 0}, {45, 45}, {50, 45}, {45, 50}, {22.5, 72.5}};
  ASSERT_EQ(pts.size(), wanted.size());
  for (std::size_t k = 0; k < pts.size(); ++k) EXPECT_TRUE(korvane_test::near(pts[k], wanted[k])) << k;
  const auto ls = lines(t.marks());
  EXPECT_TRUE(hasSegment(ls, {72.5, 50}, {72.5, 95}));  // panel 4's vertical cross line
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.file("_SP_1", ".eps")));
}

TEST(PLOTDATA, JoinedPointsBreakWhereXDoesNotRise) {
  korvane_test::GraphJob t("plotjoin");
  const auto x = t.column("x", {1, 2, 3, 2.5, 4});
  const auto y = t.column("y", {1, 3, 2, 4, 1});
  plot(t, x, y, 0, -1);
  auto at = [](double xv, double yv) { return PagePos{(xv - 1) * 100 / 3, (yv - 1) * 100 / 3}; };
  const auto ls = lines(t.marks());
  EXPECT_TRUE(hasSegment(ls, at(1, 1), at(2, 3)));
  EXPECT_TRUE(hasSegment(ls, at(2, 3), at(3, 2)));
  EXPECT_FALSE(hasSegment(ls, at(3, 2), at(2.5, 4)));
  EXPECT_TRUE(hasSegment(ls, at(2.5, 4), at(4, 1)));
}

TEST(PLOTDATA, CrowdedPointsAreThinnedAndBinsOfFiveMakeTheRunningMean) {
  {
    // 150 records on one spot: points 1-10, 12, 15, ..., 99 and 110, 120, ..., 150 drawn.
    korvane_test::GraphJob t("plotthin");
    std::vector<float> xs(150, 3.0f), ys(150, 7.0f);
    xs.push_back(0), ys.push_back(0);
    xs.push_back(10), ys.push_back(10);
    plot(t, t.column("x", xs), t.column("y", ys));
    EXPECT_EQ(circles(t.marks(), 0.25).size(), 10u + 30u + 5u + 2u);
  }
  {
    // x from 0 to 20: bin = NINT(x). Four points at x = 5 (passed over), five at 6 and five
    // at 10 give the line; bin 0 and the ends never do.
    korvane_test::GraphJob t("plotmean");
    std::vector<float> xs = {0, 20, 5, 5, 5, 5, 6, 6, 6, 6, 6, 10, 10, 10, 10, 10};
    std::vector<float> ys = {0, 100, 50, 50, 50, 50, 10, 20, 30, 40, 50, 60, 60, 70, 70, 90};
    plot(t, t.column("x", xs), t.column("y", ys));
    const auto ls = lines(t.marks());
    // Page y of a point is its y (range 0..100); the line runs from bin 6 to bin 10 at
    // x = 6 and 10 times 100/20.
    EXPECT_TRUE(hasSegment(ls, {30, 30}, {50, 70}));
    for (const auto& l : ls)
      for (const auto& p : l) EXPECT_FALSE(korvane_test::near(p, {25, 50})) << "bin 5 has only four points";
  }
}

TEST(PLOTDATA, AConstantXFallsInOneBinOfAWidenedRange) {
  korvane_test::GraphJob t("plotconst");
  std::vector<float> xs(6, 10.0f), ys = {1, 2, 3, 4, 5, 6};
  plot(t, t.column("x", xs), t.column("y", ys));
  EXPECT_NEAR(t.job.graph.XMIN, 8.99999, 1e-9);
  EXPECT_NEAR(t.job.graph.XMAX, 11.00001, 1e-9);
  // All six in bin 10: the running mean is one point, so no line of its own; the points sit
  // in the middle of the panel.
  for (const auto& p : circles(t.marks(), 0.25)) EXPECT_NEAR(p.first, 50, 1e-6);
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.file("_SP_1", ".eps")));
}

TEST(PLOTDATA, NothingToPlotGivesAMessageAndNoFile) {
  struct Case {
    std::vector<float> x, y;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{NA, NA}, {1, 2}, "No data in Xvar to plot."},
      {{1, 2}, {NA, NA}, "No data in Yvar to plot."},
      {{}, {}, "No data in Xvar to plot."},
      {{INFINITY, NAN}, {1, 2}, "No data in Xvar to plot."},
  };
  for (const Case& c : cases) {
    korvane_test::GraphJob t("plotnone");
    plot(t, t.column("Xvar", c.x), t.column("Yvar", c.y));
    EXPECT_TRUE(t.hasMessage(c.message)) << c.message;
    EXPECT_EQ(t.job.messages.MSGSEVERITY[t.job.messages.MSGCOUNT - 1], jobcontrol::kWarning);
    EXPECT_EQ(t.job.graph.PLOTCOUNTER, 0);
    EXPECT_FALSE(std::filesystem::exists(t.file("_SP_1", ".eps")));
  }
}

TEST(PLOTDATA, ValuesThatAreNotFiniteAreLeftOutWithANote) {
  korvane_test::GraphJob t("plotinf");
  plot(t, t.column("x", {1, INFINITY, 3, 4}), t.column("y", {1, 2, -INFINITY, 4}));
  EXPECT_TRUE(t.hasMessage("Values of x that are not finite are not plotted."));
  EXPECT_TRUE(t.hasMessage("Values of y that are not finite are not plotted."));
  EXPECT_EQ(circles(t.marks(), 0.25).size(), 2u);
  EXPECT_EQ(t.job.graph.XMAX, 4);
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.file("_SP_1", ".eps")));
}
