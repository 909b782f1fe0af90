// The graph state: the reset and window set-up with the choice of driver, the panel
// layouts and the widening of degenerate ranges, the end values at the page corners, point
// thinning, child-window slots and graph-file names.
#include <gtest/gtest.h>

#include "graphics/graph.h"
#include "graphics/pagefiles.h"
#include "graphjob.h"

using namespace korvane;
using namespace korvane::graphics;

TEST(OPENGRAPHWIN, DriverFromTheQualifiersLastOneWins) {
  struct Case {
    std::vector<const char*> qualifiers;
    std::int32_t driver;
    const char* extension;
  };
  const std::vector<Case> cases = {
      {{}, kDriverEps, ".eps"},          {{"PNG"}, kDriverPng, ".png"},         {{"JPG"}, kDriverPng, ".png"},
      {{"PGL"}, kDriverHpgl, ".pgl"},    {{"PNG", "EPS"}, kDriverPng, ".png"},  {{"PGL", "EPS"}, kDriverEps, ".eps"},
  };
  for (const Case& c : cases) {
    korvane_test::GraphJob t("driver");
    for (const char* q : c.qualifiers) t.driver(q);
    OPENGRAPHWIN(t.job);
    EXPECT_EQ(t.job.graph.HCDRIVER, c.driver);
    EXPECT_EQ(t.job.kit.DRIVER, c.driver);
    EXPECT_TRUE(t.job.graph.WINDOWOPEN);
    EXPECT_FALSE(t.job.graph.SCREENPLOTS);
    EXPECT_EQ(DRIVEREXTENSION(c.driver), c.extension);
    // The page frame of every plot.
    EXPECT_EQ(t.job.kit.UX1, -8);
    EXPECT_EQ(t.job.kit.UY2, 107);
  }
  // The metafile driver of Windows hosts writes the vector form as SVG.
  korvane_test::GraphJob w("windows");
  w.job.platform.ISWINDOWS = true;
  GRAPHRESET(w.job);
  EXPECT_EQ(w.job.graph.HCDRIVER, kDriverMetafile);
  EXPECT_EQ(DRIVEREXTENSION(kDriverMetafile), ".svg");
}

TEST(OPENGRAPHWIN, AFileIsWrittenInTheFormItsNameSays) {
  // The window was set up for PNG; a later PLOT !EPS switches HCDRIVER only.
  korvane_test::GraphJob t("switch");
  t.driver("PNG");
  OPENGRAPHWIN(t.job);
  t.job.graph.HCDRIVER = kDriverEps;
  STARTPAGE(t.job, "_SP_", 1);
  KitMoveTo(t.job.kit, 0, 0);
  KitLineTo(t.job.kit, 100, 100);
  FINISHPAGE(t.job);
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.file("_SP_1", ".eps")));
  EXPECT_EQ(korvane_test::fileText(t.file("_SP_1", ".eps")).rfind("%!PS-Adobe", 0), 0u);
}

TEST(OPENGRAPHWIN, RunOptionVShowsPages) {
  korvane_test::GraphJob t("optionv");
  t.job.run.option('V') = 1;
  OPENGRAPHWIN(t.job);
  EXPECT_TRUE(t.job.graph.SCREENPLOTS);
}

TEST(PANELLAYOUT, PanelsByRequest) {
  struct Case {
    double requested;
    std::int32_t panels;
    double width, height;     // page units the ranges span
    int last;                 // the last panel's origin
    double lastX, lastY;
  };
  const std::vector<Case> cases = {
      {1, 1, 100, 100, 1, 0, 0},  {2, 2, 45, 100, 2, 50, 0},  {3, 4, 45, 45, 4, 50, 50},
      {0, 4, 45, 45, 4, 50, 50},  {4, 4, 45, 45, 3, 0, 50},   {5, 6, 30, 45, 6, 70, 50},
      {6, 6, 30, 45, 3, 70, 0},   {7, 9, 30, 30, 9, 70, 70},  {40, 9, 30, 30, 4, 0, 35},
  };
  for (const Case& c : cases) {
    korvane_test::GraphJob t("layout");
    GRAPHSTATE& g = t.job.graph;
    g.XMIN = 2, g.XMAX = 12, g.YMIN = -1, g.YMAX = 4;
    g.REQPANELS = c.requested;
    PANELLAYOUT(t.job);
    EXPECT_EQ(g.NPANELS, c.panels) << c.requested;
    const PANEL& p = g.PANELS[c.last - 1];
    EXPECT_EQ(p.XORIGIN, c.lastX) << c.requested;
    EXPECT_EQ(p.YORIGIN, c.lastY) << c.requested;
    EXPECT_DOUBLE_EQ(p.XSCALE, c.width / 10) << c.requested;
    EXPECT_DOUBLE_EQ(p.YSCALE, c.height / 5) << c.requested;
    // A data point at the top right corner of the range lands at the panel's far corner.
    EXPECT_DOUBLE_EQ(PANELX(g, c.last, 12), c.lastX + c.width);
    EXPECT_DOUBLE_EQ(PANELY(g, c.last, 4), c.lastY + c.height);
  }
}

TEST(PANELLAYOUT, DegenerateRangesAreWidenedKeepingTheirDirection) {
  struct Case {
    double value, lo, hi;
  };
  for (const Case& c : {Case{10, 8.99999, 11.00001}, {0, -1e-5, 1e-5}, {-10, -10.99999, -9.00001}}) {
    korvane_test::GraphJob t("widen");
    GRAPHSTATE& g = t.job.graph;
    g.XMIN = g.XMAX = c.value;
    g.YMIN = 1, g.YMAX = 1 + 5e-6;  // nearer than 1e-5: widened around the lower end
    g.REQPANELS = 1;
    PANELLAYOUT(t.job);
    EXPECT_NEAR(g.XMIN, c.lo, 1e-12) << c.value;
    EXPECT_NEAR(g.XMAX, c.hi, 1e-12) << c.value;
    EXPECT_GT(g.PANELS[0].XSCALE, 0) << c.value;  // the axis runs left to right
    EXPECT_NEAR(g.YMIN, 0.89999, 1e-12);
    EXPECT_NEAR(g.YMAX, 1.10001, 1e-12);
  }
}

TEST(ENDVALUETEXT, FieldKeptFromTheBlankBeforeTheNumber) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{12.5, " 12.5000"}, {123456.789, " 123456."}, {1234567890.25, " 1234567890"},
                        {-3.25, " -3.2500"}, {0.5, " 0.5000"}, {-0.00004, " -0.0000"}, {1e25, "***************"}})
    EXPECT_EQ(ENDVALUETEXT(c.value), c.text) << c.value;
}

TEST(DENSITYCELLS, PointsOfACrowdedCellAreThinned) {
  DENSITYCELLS cells(3300);
  std::vector<int> drawn;
  for (int k = 1; k <= 150; ++k)
    if (cells.take(40, 60)) drawn.push_back(k);
  std::vector<int> expected;
  for (int k = 1; k <= 10; ++k) expected.push_back(k);
  for (int k = 12; k <= 99; k += 3) expected.push_back(k);
  for (int k = 110; k <= 150; k += 10) expected.push_back(k);
  EXPECT_EQ(drawn, expected);
  // The cell is INT(0.32 (32 px + py)): (40, 60) and (40.05, 58.6) share cell 428; (40, 62) is in 429.
  EXPECT_FALSE(cells.take(40.05, 58.6));  // count 151
  EXPECT_TRUE(cells.take(40, 62));
  // Positions off the table fall in its end cells rather than outside it.
  DENSITYCELLS few(4);
  for (int k = 0; k < 10; ++k) few.take(1e9, -5), few.take(-1e9, NAN);
  EXPECT_FALSE(few.take(1e9, 0));  // the eleventh point of the last cell
}

TEST(Graph, ChildSlotsAndFileNames) {
  korvane_test::GraphJob t("slots");
  OPENGRAPHWIN(t.job);
  // Nine pages take slots 1..9; the tenth starts again at 1 rather than the root window.
  std::vector<std::int32_t> handles;
  for (int k = 0; k < 10; ++k) handles.push_back(TAKECHILDSLOT(t.job));
  EXPECT_EQ(handles, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 1}));

  for (int k = 0; k < 3; ++k) {
    STARTPAGE(t.job, "_RvE_", 1);
    EXPECT_FALSE(FINISHPAGE(t.job));
  }
  EXPECT_EQ(t.job.graph.PLOTCOUNTER, 3);
  EXPECT_TRUE(std::filesystem::exists(t.file("_RvE_3", ".eps")));
  // A tag that names folders keeps to the stem's folder.
  HARDCOPYNAME(t.job, "_x/../y");
  EXPECT_EQ(t.job.kit.FILENAME, t.stem + "_x____y.eps");
}

TEST(Graph, AGraphFileThatCannotBeWrittenEndsTheJob) {
  korvane_test::GraphJob t("nowrite");
  t.job.files.OUTSTEM = (t.dir / "missing-folder" / "job").string();
  t.job.PHASECODE = 70000;
  OPENGRAPHWIN(t.job);
  STARTPAGE(t.job, "_SP_", 1);
  FINISHPAGE(t.job);
  // The Abort names the file and the reason (as far as the queue's 80 characters reach).
  const std::string text = "Failed to write " + t.job.files.OUTSTEM + "_SP_1.eps (No such file or directory)";
  EXPECT_TRUE(t.hasMessage(text.substr(0, 80)));
  EXPECT_EQ(t.job.JOBSTATUS, 70000);
}
