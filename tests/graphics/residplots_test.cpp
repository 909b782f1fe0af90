// Residual graphs: residuals against fitted values with the normal-probability inset, one
// panel per section (paged beyond nine), one panel per column of a rows x columns section,
// the choice among them by the residual model, and residuals that cannot be plotted.
#include <gtest/gtest.h>

#include <cmath>

#include "graphjob.h"
#include "marks.h"
#include "model/records.h"
#include "report/probplot.h"
#include "solver/solver.h"

using namespace korvane;
using namespace korvane::graphics;
using korvane_test::circles;
using korvane_test::hasSegment;
using korvane_test::lines;
using korvane_test::PagePos;

namespace {

constexpr std::string_view kX = "Fitted Value", kY = "Residual    ", kTitle = "Plot of Residuals";

// Residual sections of the given sizes, each of one component (or two, rows x columns).
void sections(korvane_test::GraphJob& t, const std::vector<int>& sizes, int components = 1) {
  for (const int n : sizes) {
    model::TERMREC term;
    term.word(model::TermWord::kSize) = n;
    term.word(model::TermWord::kLink) =
        static_cast<std::int32_t>(t.job.model.STRUC.size()) + 1 + model::kLinkRecordRun * components;
    t.job.model.RESIDTERMS.push_back(term);
    for (int c = 0; c < components; ++c) t.job.model.STRUC.emplace_back();
  }
}

model::STRUCREC component(int dim, int classCode) {
  model::STRUCREC r;
  r.word(model::StrucWord::kDimension) = dim;
  r.word(model::StrucWord::kClass) = classCode;
  return r;
}

}  // namespace

TEST(PLOTRESIDFIT, RangesPointsAndTheProbabilityInset) {
  korvane_test::GraphJob t("residfit");
  // 40 records: fitted 1..40, residuals spread around 0.
  std::vector<double> f(40), r(40);
  for (int k = 0; k < 40; ++k) f[k] = k + 1, r[k] = std::sin(1.3 * k) * (1 + 0.05 * k);
  PLOTRESIDFIT(t.job, f, r, kX, kY, kTitle, false);
  const GRAPHSTATE& g = t.job.graph;
  const double rmin = *std::min_element(r.begin(), r.end()), rmax = *std::max_element(r.begin(), r.end());
  EXPECT_DOUBLE_EQ(g.XMIN, 1);
  EXPECT_DOUBLE_EQ(g.XMAX, 1.001 * 40);
  EXPECT_DOUBLE_EQ(g.YMIN, rmin);
  EXPECT_DOUBLE_EQ(g.YMAX, 1.001 * rmax);
  // Every record is a circle at its position through the one panel.
  const auto pts = circles(t.marks(), 0.25);
  ASSERT_EQ(pts.size(), 40u);
  const PagePos tenth{(10 - 1) * 100 / (40.04 - 1), (r[9] - rmin) * 100 / (1.001 * rmax - rmin)};
  EXPECT_TRUE(korvane_test::near(pts[9], tenth, 1e-5));
  // The inset: the points that the normal-probability plot gives, in its colour, the
  // reference line joining the first two, and the legend at 35 degrees.
  korvane_test::GraphJob u("residfitref");
  const auto ref = report::NORMPROBPLOT(u.job, f.data(), r.data(), 40);
  const auto inset = circles(t.marks(), 0.12);
  ASSERT_EQ(inset.size(), ref.size());
  for (std::size_t k = 0; k < ref.size(); ++k) EXPECT_TRUE(korvane_test::near(inset[k], {ref[k].x, ref[k].y}, 1e-9));
  EXPECT_TRUE(hasSegment(lines(t.marks()), inset[0], inset[1]));
  bool legend = false;
  for (const auto& m : t.marks())
    if (m.kind == PAGEMARK::kText && m.text == "Normal Prob Plot") {
      legend = true;
      EXPECT_EQ(m.angle, 35);
      EXPECT_EQ(m.rgb, PALETTERGB(kColourInset));
    }
  EXPECT_TRUE(legend);
  EXPECT_EQ(t.marks().back().rgb, PALETTERGB(kColourForeground));  // the data points after the inset
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.file("_RvE_1", ".eps")));
}

TEST(PLOTRESIDFIT, PositiveResponsesLeaveOutRecordsWithoutOne) {
  korvane_test::GraphJob t("residpos");
  // Records 3 and 5 have no response: fitted and residual both the missing code.
  std::vector<double> f = {2, 4, MISSINGVALUE8, 6, MISSINGVALUE8, 8};
  std::vector<double> r = {0.5, -1, MISSINGVALUE8, 1.5, MISSINGVALUE8, -0.5};
  PLOTRESIDFIT(t.job, f, r, kX, kY, kTitle, true);
  const GRAPHSTATE& g = t.job.graph;
  EXPECT_EQ(g.XMIN, 2);
  EXPECT_EQ(g.XMAX, 8);
  EXPECT_EQ(g.YMIN, -1);
  EXPECT_EQ(g.YMAX, 1.5);
  EXPECT_DOUBLE_EQ(g.XCROSS, 5);
  EXPECT_DOUBLE_EQ(g.YCROSS, 0.125);
  EXPECT_EQ(circles(t.marks(), 0.25).size(), 4u);
  // Without the flag every record is plotted, those without a response near 0.
  korvane_test::GraphJob u("residall");
  PLOTRESIDFIT(u.job, f, r, kX, kY, kTitle, false);
  EXPECT_EQ(circles(u.marks(), 0.25).size(), 6u);
  EXPECT_NEAR(u.job.graph.XMIN, 0, 1e-30);
}

TEST(PLOTRESIDFIT, ResidualsThatCannotBePlottedGiveANoteAndNoFile) {
  struct Case {
    std::vector<double> f, r;
    bool positive;
    const char* note;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, "Residual plot not drawn: no records with a response."},
      {{MISSINGVALUE8}, {MISSINGVALUE8}, true, "Residual plot not drawn: no records with a response."},
      {{1, NAN, 3}, {0.1, 0.2, 0.3}, true, "Residual plot not drawn: values that are not finite."},
      {{1, 2, 3}, {0.1, INFINITY, 0.3}, false, "Residual plot not drawn: values that are not finite."},
  };
  for (const Case& c : cases) {
    korvane_test::GraphJob t("residbad");
    PLOTRESIDFIT(t.job, c.f, c.r, kX, kY, kTitle, c.positive);
    EXPECT_TRUE(t.hasMessage(c.note)) << c.note;
    EXPECT_EQ(t.job.graph.PLOTCOUNTER, 0);
    EXPECT_FALSE(std::filesystem::exists(t.file("_RvE_1", ".eps")));
  }
}

TEST(PLOTRESIDLEVEL, SectionsArePagedAndSeparated) {
  struct Case {
    int sections;
    int pages;
    std::vector<double> rowsAt, colsAt;
  };
  const std::vector<Case> cases = {
      {10, 3, {50}, {50}},           // four panels a page: 4, 4, 2
      {9, 1, {33.3, 66.7}, {34, 69}},
      {2, 1, {}, {50}},
      {1, 1, {}, {}},
  };
  for (const Case& c : cases) {
    korvane_test::GraphJob t("level");
    sections(t, std::vector<int>(static_cast<std::size_t>(c.sections), 6));
    std::vector<double> f, r;
    for (int s = 0; s < c.sections; ++s)
      for (int k = 0; k < 6; ++k) f.push_back(10 * s + k + 1), r.push_back((k % 3) - 1.0 + 0.1 * s);
    // A previous plot's cross lines must not show on the level pages.
    t.job.graph.NPANELS = 4;
    t.job.graph.XCROSS = t.job.graph.YCROSS = 1e6;
    PLOTRESIDLEVEL(t.job, f, r, kX, kY, kTitle, false);
    EXPECT_EQ(t.job.graph.PLOTCOUNTER, c.pages) << c.sections;
    for (int p = 1; p <= c.pages; ++p)
      EXPECT_TRUE(korvane_test::ghostscriptRenders(t.file("_RvE_" + std::to_string(p), ".eps"))) << c.sections;
    // The last page: its separators, and every line inside the data area (page 0..100, with
    // half a unit of margin).
    const auto ls = lines(t.marks());
    for (const double y : c.rowsAt) EXPECT_TRUE(hasSegment(ls, {0.1, y}, {99.9, y})) << c.sections;
    for (const double x : c.colsAt) EXPECT_TRUE(hasSegment(ls, {x, 0}, {x, 100})) << c.sections;
    for (const auto& l : ls)
      for (const auto& p : l) EXPECT_TRUE(p.first >= 0 && p.first <= 100.5 && p.second >= 0 && p.second <= 100.5);
    // Points stay within their section's panel.
    const auto pts = circles(t.marks(), 0.25);
    const int onLast = c.sections - (c.pages - 1) * (c.sections > 9 ? 4 : c.sections);
    EXPECT_EQ(pts.size(), static_cast<std::size_t>(6 * onLast)) << c.sections;
  }
}

TEST(PLOTRESIDLEVEL, AConstantSectionGetsAFiniteScale) {
  korvane_test::GraphJob t("levelconst");
  sections(t, {4, 4});
  // Section 1 constant (fitted 5, residual 0); section 2 without any response (flag set).
  std::vector<double> f = {5, 5, 5, 5, MISSINGVALUE8, MISSINGVALUE8, MISSINGVALUE8, MISSINGVALUE8};
  std::vector<double> r = {0, 0, 0, 0, MISSINGVALUE8, MISSINGVALUE8, MISSINGVALUE8, MISSINGVALUE8};
  PLOTRESIDLEVEL(t.job, f, r, kX, kY, kTitle, true);
  const auto pts = circles(t.marks(), 0.25);
  ASSERT_EQ(pts.size(), 4u);
  for (const auto& p : pts) {
    EXPECT_TRUE(std::isfinite(p.first) && std::isfinite(p.second));
    EXPECT_GE(p.first, 0.5);
    EXPECT_LE(p.first, 50.5);
  }
  // Both section numbers are shown.
  int numbers = 0;
  for (const auto& [text, at] : korvane_test::texts(t.marks())) numbers += text == "1" || text == "2";
  EXPECT_EQ(numbers, 2);
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.file("_RvE_1", ".eps")));
}

TEST(PLOTSPATIAL, OnePanelPerColumnUpToNine) {
  korvane_test::GraphJob t("spatial");
  t.driver("PNG");
  // 3 rows x 12 columns: nine panels 35 x 35; cells of columns 10 to 12 are not drawn.
  const int NR = 3, NC = 12;
  std::vector<double> f, r;
  for (int i = 0; i < NR; ++i)
    for (int j = 0; j < NC; ++j) f.push_back(10 + i + 0.5 * j), r.push_back(i - 1.0 + 0.01 * j);
  PLOTSPATIAL(t.job, r, f, component(NR, model::kClassAR), component(NC, model::kClassAR), "ar1(row)");
  const auto pts = circles(t.marks(), 0.25);
  EXPECT_EQ(pts.size(), static_cast<std::size_t>(NR * 9));
  // Column 1: fitted 10..12, residuals -1..1 over 30 page units from origin (0, 0); the
  // third column of panels ends at 100.
  EXPECT_TRUE(korvane_test::near(pts[0], {0, 0}));
  EXPECT_TRUE(korvane_test::near(pts[NR * 9 - 1], {100, 100}));
  const auto ls = lines(t.marks());
  EXPECT_TRUE(hasSegment(ls, {34.5, 0}, {34.5, 100}));
  EXPECT_TRUE(hasSegment(ls, {69.5, 0}, {69.5, 100}));
  EXPECT_TRUE(hasSegment(ls, {0, 15}, {30, 15}));  // column 1's zero line
  korvane_test::PngPage png(t.file("_RvE_1", ".png"));
  ASSERT_TRUE(png.decoded());
  EXPECT_TRUE(png.markedNear(0, 0));
  EXPECT_TRUE(png.markedNear(100, 100));
}

TEST(RESIDUALGRAPHS, TheResidualModelChoosesTheGraph) {
  // Two records per design row: response entry, then one model entry.
  auto design = [](const std::vector<double>& y) {
    model::DESIGNSTORE d;
    for (std::size_t k = 0; k < y.size(); ++k) {
      d.DESIGNPTR.push_back(static_cast<std::int64_t>(2 * k + 1));
      d.DESIGNVAL.push_back(y[k]);
      d.DESIGNVAL.push_back(1);
      d.DESIGNCOL.push_back(1);
      d.DESIGNCOL.push_back(2);
    }
    d.DESIGNPTR.push_back(static_cast<std::int64_t>(2 * y.size() + 1));
    return d;
  };
  std::vector<double> y, f, r;
  for (int k = 0; k < 12; ++k) {
    r.push_back(0.1 * ((k * 7) % 5) - 0.2);
    f.push_back(5 + 0.1 * k);
    y.push_back(f[k] + r[k]);
  }
  const model::DESIGNSTORE d = design(y);

  korvane_test::GraphJob none("choosefit");
  RESIDUALGRAPHS(none.job, d, f.data(), r.data(), true);
  EXPECT_TRUE(std::filesystem::exists(none.file("_RvE_1", ".eps")));

  korvane_test::GraphJob level("chooselevel");
  sections(level, {5, 7});
  RESIDUALGRAPHS(level.job, d, f.data(), r.data(), true);
  EXPECT_TRUE(std::filesystem::exists(level.file("_RvE_1", ".eps")));

  // Two 2 x 3 sections: ar1 columns get the variogram, a diagonal column structure the plot
  // by column.
  korvane_test::GraphJob field("choosefield");
  sections(field, {6, 6}, 2);
  auto& st = field.job.model.STRUC;
  st[0] = component(2, model::kClassAR), st[1] = component(3, model::kClassAR);
  st[2] = component(2, model::kClassAR), st[3] = component(3, model::kClassDiagonal);
  RESIDUALGRAPHS(field.job, d, f.data(), r.data(), true);
  EXPECT_TRUE(std::filesystem::exists(field.file("_VG_1", ".eps")));
  EXPECT_TRUE(std::filesystem::exists(field.file("_RvE_2", ".eps")));
  EXPECT_TRUE(korvane_test::ghostscriptRenders(field.file("_VG_1", ".eps")));

  // A section that does not fill its grid is not drawn.
  korvane_test::GraphJob bad("choosebad");
  sections(bad, {12}, 2);
  bad.job.model.STRUC[0] = component(5, model::kClassAR), bad.job.model.STRUC[1] = component(3, model::kClassAR);
  RESIDUALGRAPHS(bad.job, d, f.data(), r.data(), true);
  EXPECT_EQ(bad.job.graph.PLOTCOUNTER, 0);
  EXPECT_TRUE(bad.hasMessage("not drawn: the section does not fill its rows x columns grid."));
}
