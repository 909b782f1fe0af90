// The variogram: semivariances against sums over every pair of cells, and the page with its
// residual map, scatter and wire frame.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "graphjob.h"
#include "marks.h"
#include "model/records.h"

using namespace korvane;
using namespace korvane::graphics;

namespace {

model::STRUCREC component(int dim) {
  model::STRUCREC r;
  r.word(model::StrucWord::kDimension) = dim;
  r.word(model::StrucWord::kClass) = model::kClassAR;
  return r;
}

// Semivariance at lag (r, c) by visiting every pair of cells of an nr x nc field.
double bruteForce(const std::vector<double>& e, int nr, int nc, int r, int c) {
  double sum = 0;
  int pairs = 0;
  for (int i1 = 0; i1 < nr; ++i1)
    for (int j1 = 0; j1 < nc; ++j1)
      for (int i2 = 0; i2 < nr; ++i2)
        for (int j2 = 0; j2 < nc; ++j2)
          if (i2 - i1 == r && j2 - j1 == c) {
            const double d = e[i1 * nc + j1] - e[i2 * nc + j2];
            sum += 0.5 * d * d;
            ++pairs;
          }
  return sum / pairs;
}

}  // namespace

TEST(SEMIVARIOGRAM, TwoByTwoField) {
  const auto sv = SEMIVARIOGRAM(std::vector<double>{1, 2, 3, 5}, 2, 2);
  ASSERT_EQ(sv.size(), 9u);
  EXPECT_DOUBLE_EQ(sv[0 * 3 + 0], 0);
  EXPECT_DOUBLE_EQ(sv[0 * 3 + 1], 1.25);
  EXPECT_DOUBLE_EQ(sv[1 * 3 + 0], 3.25);
  EXPECT_DOUBLE_EQ(sv[1 * 3 + 1], 8);
}

TEST(SEMIVARIOGRAM, SixByFiveFieldAgainstEveryPair) {
  std::mt19937 gen(7);
  std::normal_distribution<double> normal(0, 1.5);
  const int nr = 6, nc = 5;
  std::vector<double> e(nr * nc);
  for (auto& v : e) v = normal(gen);
  const auto sv = SEMIVARIOGRAM(e, nr, nc);
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nc; ++c) EXPECT_NEAR(sv[r * (nc + 1) + c], bruteForce(e, nr, nc, r, c), 1e-12) << r << "," << c;
  // The row and column beyond the last lag stay 0.
  for (int c = 0; c <= nc; ++c) EXPECT_EQ(sv[nr * (nc + 1) + c], 0);
  for (int r = 0; r <= nr; ++r) EXPECT_EQ(sv[r * (nc + 1) + nc], 0);
}

TEST(WVGRAM, ThePageOfAWideField) {
  korvane_test::GraphJob t("vgram");
  t.driver("PNG");
  // 2 rows x 5 columns, more columns than rows: columns run upwards, rows across; cells 22.5
  // wide and 20 high. Cell (2, 4) has no response and is left off the map.
  const int nr = 2, nc = 5;
  std::vector<double> resid = {0.5, -1, 0.25, 2, -0.5, 1, -2, 0, 0.75, 1.5};
  std::vector<double> fitted = {3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5};
  std::vector<double> y(10);
  for (int k = 0; k < 10; ++k) y[k] = fitted[k] + resid[k];
  y[8] = MISSINGVALUE8, fitted[8] = MISSINGVALUE8, resid[8] = MISSINGVALUE8;
  WVGRAM(t.job, y, resid, fitted, component(nr), component(nc), "row");
  EXPECT_EQ(t.job.graph.PLOTCOUNTER, 1);
  std::vector<const PAGEMARK*> cells;
  for (const auto& m : t.marks())
    if (m.kind == PAGEMARK::kRectangle) cells.push_back(&m);
  ASSERT_EQ(cells.size(), 9u);
  // Cell (i, j) = (1, 2) is the second rectangle: x 0..22.5, y 20..40. Residuals run from -2
  // (cell (2, 2): hue 360, red) to 2 (cell (1, 4): hue 120, green).
  auto corner = [](const PAGEMARK* m, int k) { return korvane_test::pagePos(m->points[k]); };
  EXPECT_TRUE(korvane_test::near(corner(cells[1], 0), {0, 20}));
  EXPECT_TRUE(korvane_test::near(corner(cells[1], 1), {22.5, 40}));
  EXPECT_TRUE(korvane_test::near(corner(cells[6], 0), {22.5, 20}));  // cell (2, 2)
  EXPECT_EQ(cells[6]->rgb, 0xFF0000u);                                  // residual -2: hue 360
  EXPECT_EQ(cells[3]->rgb, 0x00FF00u);                                  // residual 2: hue 120
  EXPECT_EQ(cells[0]->rgb, static_cast<std::uint32_t>(KitRgbFromHls(360 - std::lround(240 * 2.5 / 4), 50, 100)));

  // Wire frame: the base through the lags' projections in the panel at (50, 55).
  const double xmin = -0.71414286 * nr, xmax = 0.8660254 * nc, ymax = 2 * (0.5 * nc + 0.7 * nr);
  auto base = [&](int r, int c) {
    return korvane_test::PagePos{50 + (0.8660254 * c - 0.71414286 * r - xmin) * 45 / (xmax - xmin),
                                 55 + (0.5 * c + 0.7 * r) * 45 / ymax};
  };
  const auto ls = korvane_test::lines(t.marks());
  EXPECT_TRUE(korvane_test::hasSegment(ls, base(0, 0), base(0, nc - 1)));
  EXPECT_TRUE(korvane_test::hasSegment(ls, base(nr - 1, 0), base(0, 0)));
  // Every mark lies on the page.
  for (const auto& l : ls)
    for (const auto& p : l) EXPECT_TRUE(p.first >= -8 && p.first <= 103 && p.second >= -6 && p.second <= 107);

  korvane_test::PngPage png(t.file("_VG_1", ".png"));
  ASSERT_TRUE(png.decoded());
  EXPECT_EQ(png.at(33.75, 30), 0xFF0000u);  // the middle of cell (2, 2)
  EXPECT_EQ(png.at(33.75, 70), 0xFFFFFFu);  // cell (2, 4) without a response
}

TEST(WVGRAM, SmallFittedValuesStartTheRangeAtZero) {
  korvane_test::GraphJob t("vgramzero");
  std::vector<double> fitted = {0.3, 0.5, 0.7, 0.9}, resid = {0.1, -0.1, 0.05, -0.05}, y(4);
  for (int k = 0; k < 4; ++k) y[k] = fitted[k] + resid[k];
  WVGRAM(t.job, y, resid, fitted, component(2), component(2), "row");
  // fmax 0.9 is below 1 and fmin 0.3 below 0.9 / 4? No: 0.3 > 0.225, so the range stays.
  korvane_test::GraphJob u("vgramzero2");
  fitted = {0.1, 0.5, 0.7, 0.9};
  for (int k = 0; k < 4; ++k) y[k] = fitted[k] + resid[k];
  WVGRAM(u.job, y, resid, fitted, component(2), component(2), "row");
  // The scatter's panel at (50, 0) runs from 0: the point of fitted 0.1 sits at 50 + 0.1 x 45 / 0.9.
  const auto pts = korvane_test::circles(u.marks(), 0.25);
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_NEAR(pts[0].first, 50 + 0.1 * 45 / 0.9, 1e-9);
  const auto first = korvane_test::circles(t.marks(), 0.25);
  EXPECT_NEAR(first[0].first, 50, 1e-9);
}

TEST(WVGRAM, EqualResidualsGiveAFlatSurfaceAndOneColour) {
  korvane_test::GraphJob t("vgramflat");
  std::vector<double> fitted = {2, 3, 4, 5, 6, 7}, resid(6, 0.5), y(6);
  for (int k = 0; k < 6; ++k) y[k] = fitted[k] + resid[k];
  WVGRAM(t.job, y, resid, fitted, component(3), component(2), "row");
  std::uint32_t colour = 1;
  for (const auto& m : t.marks()) {
    for (const auto& p : m.points) EXPECT_TRUE(std::isfinite(p.u) && std::isfinite(p.v));
    if (m.kind != PAGEMARK::kRectangle) continue;
    if (colour == 1) colour = m.rgb;
    EXPECT_EQ(m.rgb, colour);
  }
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.file("_VG_1", ".eps")));

  // A single cell and residuals that are not numbers.
  korvane_test::GraphJob one("vgramone");
  std::vector<double> f1 = {4}, r1 = {0.5}, y1 = {4.5};
  WVGRAM(one.job, y1, r1, f1, component(1), component(1), "row");
  EXPECT_TRUE(korvane_test::ghostscriptRenders(one.file("_VG_1", ".eps")));
  korvane_test::GraphJob nan("vgramnan");
  std::vector<double> rn = {0.5, NAN, 1, 2}, fn = {1, 2, 3, 4}, yn = {1.5, 2, 4, 6};
  WVGRAM(nan.job, yn, rn, fn, component(2), component(2), "row");
  EXPECT_TRUE(nan.hasMessage("Variogram of row not drawn: residuals that are not finite."));
  EXPECT_EQ(nan.job.graph.PLOTCOUNTER, 0);
}
