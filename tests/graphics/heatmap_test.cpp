// The heat map: the cell layout with the longer dimension upwards, the colour scale, an
// unnumbered file, and matrices whose values do not spread.
#include <gtest/gtest.h>

#include <cmath>

#include "graphjob.h"

using namespace korvane;
using namespace korvane::graphics;

namespace {

std::vector<const PAGEMARK*> rectangles(const std::vector<PAGEMARK>& marks) {
  std::vector<const PAGEMARK*> out;
  for (const auto& m : marks)
    if (m.kind == PAGEMARK::kRectangle) out.push_back(&m);
  return out;
}

// Corner of a rectangle in the heat map's user units (x from -8 to 48, y from -3 to 103).
std::pair<double, double> corner(const PAGEMARK* m, int k) {
  return {m->points[k].u * 56 - 8, m->points[k].v * 106 - 3};
}

}  // namespace

TEST(HEATMAP, TenColumnsRunUpwardsOnTheColourScale) {
  korvane_test::GraphJob t("heat");
  OPENGRAPHWIN(t.job);
  t.job.graph.PLOTCOUNTER = 4;
  // 3 rows x 10 columns, column by column; element (i, j) = i + 3 j, smallest (0) at (1, 1)
  // and largest (29) at (3, 10).
  const int nrows = 3, ncols = 10;
  std::vector<float> v(nrows * ncols);
  for (int j = 0; j < ncols; ++j)
    for (int i = 0; i < nrows; ++i) v[j * nrows + i] = static_cast<float>(i + 3 * j);
  HEATMAP(t.job, v, ncols, nrows);
  EXPECT_EQ(t.job.graph.PLOTCOUNTER, 4);
  ASSERT_TRUE(std::filesystem::exists(t.stem + "_HeatMap.eps"));
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.stem + "_HeatMap.eps"));
  const auto cells = rectangles(t.marks());
  ASSERT_EQ(cells.size(), 30u);
  // Element (2, 4) (the 11th drawn): across from 15 to 30, upwards from 30 to 40.
  const auto a = corner(cells[10], 0), b = corner(cells[10], 1);
  EXPECT_NEAR(a.first, 15, 1e-9);
  EXPECT_NEAR(a.second, 30, 1e-9);
  EXPECT_NEAR(b.first, 30, 1e-9);
  EXPECT_NEAR(b.second, 40, 1e-9);
  EXPECT_EQ(cells.front()->rgb, 0xFF0000u);  // hue 360
  EXPECT_EQ(cells.back()->rgb, 0x00FF00u);   // hue 120
  EXPECT_EQ(cells[10]->rgb, static_cast<std::uint32_t>(KitRgbFromHls(360 - std::lround(240.0 * 10 / 29), 50, 100)));
  // The page stands upright; the plots' page frame is back afterwards.
  EXPECT_EQ(t.job.kit.page.WIDTHPT, 243);
  EXPECT_EQ(t.job.kit.page.HEIGHTPT, 432);
  EXPECT_EQ(t.job.kit.UX1, -8);
  EXPECT_EQ(t.job.kit.UX2, 103);
  EXPECT_FALSE(t.job.kit.PORTRAIT);
}

TEST(HEATMAP, ValuesThatDoNotSpreadAndEmptyMatrices) {
  korvane_test::GraphJob t("heatflat");
  t.driver("PNG");
  OPENGRAPHWIN(t.job);
  // More rows than columns: rows run upwards. All equal: one colour.
  std::vector<float> v(8, 2.5f);
  v[5] = NAN;  // left blank
  HEATMAP(t.job, v, 2, 4);
  const auto cells = rectangles(t.marks());
  ASSERT_EQ(cells.size(), 7u);
  for (const auto* c : cells) EXPECT_EQ(c->rgb, static_cast<std::uint32_t>(KitRgbFromHls(240, 50, 100)));
  korvane_test::PngPage png(t.stem + "_HeatMap.png");
  ASSERT_TRUE(png.decoded());
  EXPECT_EQ(png.width(), 729);  // upright
  EXPECT_EQ(MAPHUE(1, 1, 1), 240);
  EXPECT_EQ(MAPHUE(1, 0, INFINITY), 240);

  korvane_test::GraphJob e("heatempty");
  HEATMAP(e.job, {}, 0, 3);
  EXPECT_TRUE(e.hasMessage("Heat map not drawn: the matrix is empty."));
  EXPECT_FALSE(std::filesystem::exists(e.stem + "_HeatMap.eps"));
}
