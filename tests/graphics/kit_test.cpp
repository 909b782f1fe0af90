// The drawing kit: marks land where the user coordinates put them in every file form, the
// colours of the HLS scale and the palette, texts that are not clean UTF-8, values that are
// not finite, and the window operations handed to a front end's backend.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "graphics/kit.h"
#include "graphics/pagefiles.h"
#include "graphjob.h"

using namespace korvane;
using namespace korvane::graphics;
using korvane_test::fileText;

namespace {

// A page in the plot frame with a filled red square around (20, 30), a line from (60, 10) to
// (90, 80), a circle at (50, 50) and a title.
void drawTestPage(KITSTATE& kit, std::int32_t driver, const std::string& file) {
  KitSelectHardcopyDriver(kit, 1, driver);
  IGrUnits(kit, -8, -6, 103, 107);
  IGrHardcopy(kit, file);
  KitColourModel(kit, 24);
  KitFillStyle(kit, 4);
  IGrColourN(kit, 0xFF0000);
  IGrRectangle(kit, 18, 28, 22, 32);
  IGrColourN(kit, 0);
  KitMoveTo(kit, 60, 10);
  KitLineTo(kit, 90, 80);
  KitMoveTo(kit, 50, 50);
  IGrCircleRel(kit, 1.0);
  KitTextOut(kit, 40, 104, "Title of the page");
}

}  // namespace

TEST(Kit, EveryFileFormIsWrittenAndReadable) {
  korvane_test::GraphJob t("kitfiles");
  for (const std::int32_t driver : {kDriverEps, kDriverPng, kDriverMetafile, kDriverHpgl}) {
    const std::string file = t.stem + std::string(DRIVEREXTENSION(driver));
    KITSTATE kit;
    drawTestPage(kit, driver, file);
    ASSERT_TRUE(IGrHardcopy(kit, "S")) << file;
    ASSERT_TRUE(std::filesystem::file_size(file) > 0) << file;
  }
  ASSERT_TRUE(korvane_test::haveTool("gs"));
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.stem + ".eps"));
  const std::string eps = fileText(t.stem + ".eps");
  EXPECT_EQ(eps.rfind("%!PS-Adobe-3.0 EPSF-3.0", 0), 0u);
  EXPECT_NE(eps.find("%%BoundingBox: 0 0 432 243"), std::string::npos);
  EXPECT_NE(fileText(t.stem + ".svg").find("<svg"), std::string::npos);
  ASSERT_TRUE(korvane_test::haveTool("xmllint"));
  EXPECT_EQ(korvane_test::shell("xmllint --noout '" + t.stem + ".svg'"), 0);

  // The PNG: 216 dots per inch of the 6 x 3.375 inch page; the red square and the line's
  // middle where the user coordinates put them, the background white.
  korvane_test::PngPage png(t.stem + ".png");
  ASSERT_TRUE(png.decoded());
  EXPECT_EQ(png.width(), 1296);
  EXPECT_EQ(png.height(), 729);
  EXPECT_EQ(png.at(20, 30), 0xFF0000u);
  EXPECT_TRUE(png.markedNear(75, 45));
  EXPECT_EQ(png.at(75, 60), 0xFFFFFFu);
  EXPECT_EQ(png.at(5, 90), 0xFFFFFFu);

  // HP-GL: plotter units of 1/40 mm from the lower left; the line runs between the user
  // points, the (filled) circle has its radius of 1 user unit across.
  const std::string pgl = fileText(t.stem + ".pgl");
  const double unitsPerX = 432 * 40 * 25.4 / 72 / 111, unitsPerY = 243 * 40 * 25.4 / 72 / 113;
  auto px = [&](double x) { return std::lround((x + 8) * unitsPerX); };
  auto py = [&](double y) { return std::lround((y + 6) * unitsPerY); };
  EXPECT_EQ(pgl.rfind("IN;", 0), 0u);
  EXPECT_NE(pgl.find("PU" + std::to_string(px(60)) + "," + std::to_string(py(10)) + ";PD" + std::to_string(px(90)) +
                     "," + std::to_string(py(80)) + ";"),
            std::string::npos)
      << pgl;
  EXPECT_NE(pgl.find("PU" + std::to_string(px(50)) + "," + std::to_string(py(50)) + ";WG" +
                     std::to_string(std::lround(unitsPerX)) + ",0,360;"),
            std::string::npos);
  EXPECT_NE(pgl.find("LBTitle of the page\x03;"), std::string::npos);
  EXPECT_NE(pgl.find("PC2,255,0,0;"), std::string::npos);  // the red pen
  EXPECT_NE(pgl.find("RA"), std::string::npos);            // the filled square
}

TEST(Kit, AFileThatCannotBeWrittenIsReported) {
  KITSTATE kit;
  drawTestPage(kit, kDriverEps, "/nonexistent-folder/x.eps");
  EXPECT_FALSE(IGrHardcopy(kit, "S"));
  drawTestPage(kit, kDriverPng, "/nonexistent-folder/x.png");
  EXPECT_FALSE(IGrHardcopy(kit, "S"));
}

TEST(Kit, HlsColoursAndPalette) {
  struct Case {
    double hue;
    std::int32_t rgb;
  };
  for (const Case& c : {Case{0, 0xFF0000}, {360, 0xFF0000}, {120, 0x00FF00}, {240, 0x0000FF}, {60, 0xFFFF00},
                        {180, 0x00FFFF}, {300, 0xFF00FF}})
    EXPECT_EQ(KitRgbFromHls(c.hue, 50, 100), c.rgb) << c.hue;
  EXPECT_EQ(KitRgbFromHls(200, 0, 100), 0);
  EXPECT_EQ(KitRgbFromHls(200, 100, 100), 0xFFFFFF);
  // The plots' foreground is black; the inset colour stands out from it.
  EXPECT_EQ(PALETTERGB(kColourForeground), 0u);
  EXPECT_EQ(PALETTERGB(0), 0u);
  EXPECT_NE(PALETTERGB(kColourInset), 0u);
  EXPECT_NE(PALETTERGB(kColourInset), 0xFFFFFFu);
}

TEST(Kit, MarksOutsideTheNumbersAreDroppedAndTextsMadeClean) {
  korvane_test::GraphJob t("kitbad");
  KITSTATE kit;
  IGrUnits(kit, 0, 0, 100, 100);
  IGrUnits(kit, 5, 5, 5, 9);  // equal ends: the old units stay
  EXPECT_EQ(kit.UX2, 100);
  KitSelectHardcopyDriver(kit, 1, kDriverEps);
  IGrHardcopy(kit, t.stem + "_bad.eps");
  KitMoveTo(kit, NAN, 3);
  IGrCircleRel(kit, 1);
  KitLineTo(kit, 10, 10);             // from a point that is not a number
  KitLineTo(kit, INFINITY, 10);
  KitMoveTo(kit, 20, 20);
  KitLineTo(kit, 1e300, -1e300);      // far off the page: kept, pulled in
  IGrRectangle(kit, 0, 0, NAN, 1);
  KitTextOut(kit, 10, 90, "Yield \xE9t\xE9 \xF0\x9F\x8C\xBE \xED\xA0\x80 ok");
  ASSERT_EQ(kit.page.marks.size(), 2u);
  EXPECT_LE(std::abs(kit.page.marks[0].points[1].u), 1000.0);
  // Latin-1 bytes become their characters; a surrogate's bytes are taken one by one.
  EXPECT_EQ(kit.page.marks[1].text, "Yield \xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\xBE \xC3\xAD\xC2\xA0\xC2\x80 ok");
  ASSERT_TRUE(IGrHardcopy(kit, "S"));
  EXPECT_TRUE(korvane_test::ghostscriptRenders(t.stem + "_bad.eps"));
}

TEST(Kit, CharacterSizeFollowsTheTextDirection) {
  KITSTATE kit;
  IGrUnits(kit, -8, -6, 103, 107);
  const double across = KitGraphicsSetting(kit, kSettingCharacterSize);
  EXPECT_NEAR(across, kTextPoints / 432 * 111, 1e-12);
  KitTextJustify(kit, 90);
  EXPECT_NEAR(KitGraphicsSetting(kit, kSettingCharacterSize), kTextPoints / 243 * 113, 1e-12);
  // A text's width grows with its characters.
  EXPECT_GT(KitTextWidth(kit, "Fitted Value"), KitTextWidth(kit, "Fitted"));
  EXPECT_GT(KitTextWidth(kit, "W"), 0.5);
}

TEST(Kit, AWrittenPageReturnsTheAttributesToTheirDefaults) {
  KITSTATE kit;
  KitColourModel(kit, 24);
  KitFillStyle(kit, 4);
  IGrColourN(kit, 0x00FF00);
  KitTextJustify(kit, 35);
  IGrHardcopy(kit, "S");
  EXPECT_FALSE(kit.RGBCOLOURS);
  EXPECT_FALSE(kit.SOLIDFILL);
  EXPECT_EQ(kit.COLOUR, kColourForeground);
  EXPECT_EQ(kit.TEXTANGLE, 0);
}

namespace {

// A window backend that plays back events and records the calls it gets.
class ScriptedWindow : public WINDOWBACKEND {
 public:
  std::deque<KITEVENT> events;
  std::vector<std::string> calls;
  std::size_t marksShown = 0;

  std::int32_t osInfo(std::int32_t) override { return 7; }
  void openRoot(std::int32_t style, std::int32_t, std::int32_t, std::string_view) override {
    calls.push_back("root " + std::to_string(style));
  }
  void openChild(std::int32_t& handle, std::int32_t, std::string_view) override {
    calls.push_back("child " + std::to_string(handle));
  }
  std::int32_t rootInfo(std::int32_t what) override { return what == 1 ? 800 : 600; }
  void sizeChild(std::int32_t w, std::int32_t h) override {
    calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  void select(std::int32_t handle) override { calls.push_back("select " + std::to_string(handle)); }
  KITEVENT nextEvent() override {
    KITEVENT e = events.front();
    events.pop_front();
    return e;
  }
  void closeChild(std::int32_t handle) override { calls.push_back("close " + std::to_string(handle)); }
  void closeRoot() override { calls.push_back("close root"); }
  void clearArea() override { calls.push_back("clear"); }
  void showPage(const PAGE& page) override { marksShown = page.marks.size(); }
  void messageBox(std::string_view text, std::string_view title) override {
    calls.push_back("box " + std::string(title) + ": " + std::string(text));
  }
  void dialogLoad(std::int32_t) override {}
  void dialogShow() override {}
  void dialogUnload() override {}
  void dialogPutString(std::int32_t, std::string_view) override {}
  std::string dialogGetString(std::int32_t) override { return "text"; }
  std::int32_t dialogGetCheckBox(std::int32_t) override { return 1; }
  std::string selectFile(std::string_view, std::int32_t, std::string_view, std::string_view) override {
    return "job.ks";
  }
  void editFile(std::string_view) override {}
  void helpFile(std::string_view) override {}
  void statusBar(std::int32_t part, std::string_view text) override {
    calls.push_back("status " + std::to_string(part) + ": " + std::string(text));
  }
};

}  // namespace

TEST(Kit, WithoutAWindowTheWindowOperationsDoNothing) {
  KITSTATE kit;
  std::int32_t handle = 3;
  WindowOpen(kit, kStyleGraphs, 0, 0, "caption");
  WindowOpenChild(kit, handle, 0);
  EXPECT_EQ(handle, 3);
  EXPECT_EQ(KitWindowInfo(kit, 1), 432);
  EXPECT_EQ(KitWindowInfo(kit, 2), 243);
  // The root window counts as closed, so a wait for the user ends at once.
  const KITEVENT e = KitNextEvent(kit);
  EXPECT_EQ(e.TYPE, kEventClose);
  EXPECT_EQ(e.WIN, 0);
  EXPECT_EQ(WDialogGetString(kit, 1), "");
  EXPECT_EQ(WSelectFile(kit, "*.ks", 0, "", "Open"), "");
}

TEST(Kit, AWindowBackendGetsTheWindowOperationsAndTheFinishedPage) {
  korvane_test::GraphJob t("kitwindow");
  KITSTATE kit;
  auto window = std::make_shared<ScriptedWindow>();
  kit.window = window;
  EXPECT_EQ(KitOsInfo(kit, 19), 7);
  std::int32_t handle = 2;
  WindowOpenChild(kit, handle, 0);
  KitWindowSize(kit, KitWindowInfo(kit, 1), KitWindowInfo(kit, 2));
  IGrSelect(kit, 1, handle);
  drawTestPage(kit, kDriverEps, t.stem + "_w.eps");
  IGrHardcopy(kit, "S");
  EXPECT_EQ(window->marksShown, kit.page.marks.size());
  EXPECT_EQ(window->calls, (std::vector<std::string>{"child 2", "size 800x600", "select 2"}));
  EXPECT_EQ(WDialogGetString(kit, 4), "text");
  EXPECT_EQ(WSelectFile(kit, "*.ks", 0, "", "Open"), "job.ks");
}

// The window backend is also what the page wait of the plots talks to.
TEST(PAGEWAIT, KeysMouseAndCloseRequests) {
  struct Case {
    KITEVENT event;
    bool screenAfter, redraw;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{kEventKey, 3, 13}, true, false, {"close 3", "clear"}},               // Enter
      {{kEventKey, 3, 27}, true, false, {"close 3", "clear"}},               // Escape
      {{kEventKey, 3, 32}, true, false, {"close 3", "clear"}},               // blank
      {{kEventKey, 3, 'Q'}, false, false, {"close 3", "clear"}},             // Q stops the showing
      {{kEventKey, 3, 'h'}, false, false, {"close 3", "clear"}},             // h too (104 mod 32 = 8)
      {{kEventMouseDown, 3, 0}, true, true, {"clear"}},                      // the page again
      {{kEventClose, 0, 0}, false, false, {"close root", "clear"}},
      {{kEventClose, 4, 0}, true, false, {"close 4", "clear"}},
      {{kEventKey, 3, 'x'},
       true,
       false,
       {"box Allowed responses: Press <Enter> to display next screen, <Q> or <H> produce Hardcopy only"}},
  };
  for (const Case& c : cases) {
    korvane_test::GraphJob t("pagewait");
    auto window = std::make_shared<ScriptedWindow>();
    window->events = {{kEventMenu, 0, 5}, c.event};  // the menu event is passed over
    t.job.kit.window = window;
    t.job.graph.SCREENPLOTS = true;
    t.job.graph.CHILDSLOTS[2] = 3;
    graphics::PAGEWAIT(t.job);
    EXPECT_EQ(t.job.graph.SCREENPLOTS, c.screenAfter) << c.event.VALUE;
    EXPECT_EQ(t.job.graph.REDRAW, c.redraw) << c.event.VALUE;
    EXPECT_EQ(window->calls, c.calls) << c.event.VALUE;
    EXPECT_TRUE(window->events.empty());
  }
}
