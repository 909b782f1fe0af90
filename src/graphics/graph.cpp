// The graph state shared by the plots: reset at the start of a run, the window and driver
// set-up, the panel layouts of a page, the page labels, graph-file names, point thinning and
// the steps every page goes through (window, file, wait for the user).
#include "graphics/graph.h"

#include <cmath>
#include <string>

#include "graphics/graphics.h"
#include "graphics/pagefiles.h"
#include "graphics/screen.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/output.h"
#include "jobcontrol/qualifiers.h"

namespace korvane::graphics {

using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr std::int32_t kOsInfoCode = 19;

// A range narrower than this is widened before it is scaled.
constexpr double kDegenerateRange = 1e-5;

// Keys of the page wait, compared modulo 32.
constexpr int kKeyBlank = 0, kKeyH = 8, kKeyEnter = 13, kKeyQ = 17, kKeyEscape = 27;

struct Layout {
  int count;
  std::array<std::pair<double, double>, kMaxPanels> origins;
  double width, height;  // page units the range spans in each panel
};

Layout layoutFor(double requested) {
  if (requested == 1) return {1, {{{0, 0}}}, 100, 100};
  if (requested == 2) return {2, {{{0, 0}, {50, 0}}}, 45, 100};
  if (requested <= 4) return {4, {{{0, 0}, {50, 0}, {0, 50}, {50, 50}}}, 45, 45};
  if (requested <= 6) return {6, {{{0, 0}, {35, 0}, {70, 0}, {0, 50}, {35, 50}, {70, 50}}}, 30, 45};
  return {9, {{{0, 0}, {35, 0}, {70, 0}, {0, 35}, {35, 35}, {70, 35}, {0, 70}, {35, 70}, {70, 70}}}, 30, 30};
}

// The child window of a page on screen.
void openChild(Job& job, std::int32_t handle) {
  KITSTATE& kit = job.kit;
  WindowOpenChild(kit, handle, job.graph.CHILDSTYLE);
  const std::int32_t w = KitWindowInfo(kit, 1), h = KitWindowInfo(kit, 2);
  KitWindowSize(kit, w, h);
  IGrSelect(kit, 1, handle);
}

void closeChild(Job& job, std::int32_t handle) {
  WindowCloseChild(job.kit, handle);
  if (handle >= 1 && handle <= kMaxPanels) job.graph.CHILDSLOTS[handle - 1] = 0;
}

}  // namespace

void WIDENRANGE(double& lo, double& hi, bool always) {
  if (!always && lo + kDegenerateRange < hi) return;
  const double a = 0.9 * lo - kDegenerateRange, b = 1.1 * lo + kDegenerateRange;
  lo = std::min(a, b);
  hi = std::max(a, b);
}

void CENTREDTEXT(KITSTATE& kit, double centre, double y, std::string_view text) {
  const std::string_view t = jobcontrol::trimRight(text);
  const double half = 0.5 * KitTextWidth(kit, t) * KitGraphicsSetting(kit, kSettingCharacterSize);
  if (kit.TEXTANGLE == 90)
    KitTextOut(kit, y, centre - half, t);
  else
    KitTextOut(kit, centre - half, y, t);
}

void GRAPHRESET(Job& job) {
  GRAPHSTATE& g = job.graph;
  g.WINDOWOPEN = false;
  g.SCREENPLOTS = false;
  g.PAGEX1 = -8, g.PAGEX2 = 103, g.PAGEY1 = -6, g.PAGEY2 = 107;
  g.TITLEY = 104, g.XLABELY = -3, g.YLABELX = -3;
  g.HCDRIVER = job.platform.ISWINDOWS ? kDriverMetafile : kDriverEps;
  g.HCWIDTH = 432, g.HCHEIGHT = 243;
  g.PLOTCOUNTER = 0;
}

void OPENGRAPHWIN(Job& job) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  g.OSINFO = KitOsInfo(kit, kOsInfoCode);
  g.CHILDSLOTS.fill(0);
  KitInitialise(kit);
  if (job.run.option('V') > 0) g.SCREENPLOTS = true;
  // Pages asked for on screen (run option V, a PLOT !V) outside the front end get the
  // desktop window when a display is there; without one they are written to files only.
  if (g.SCREENPLOTS && !kit.window) kit.window = OPENSCREENWINDOW();
  if (!g.WINDOWOPEN) {
    if (job.gui.GUIMODE != 0) {
      g.CHILDSTYLE = kStyleHidden;
      WindowOpen(kit, 0, kMenuResource, kToolbarBitmap, "Korvane User Interface");
    } else if (g.SCREENPLOTS) {
      WindowOpen(kit, kStyleGraphs, 0, 0,
                 "Display Graphs:   <Esc> or <Enter> to close the window, <Q> to stop viewing");
    } else {
      WindowOpen(kit, kStyleHidden, 0, 0, "");
    }
    g.WINDOWOPEN = true;
  }
  if (!g.SCREENPLOTS) KitResetGraphics(kit, "H");
  // The last qualifier that is set wins.
  for (const auto& [code, driver] : {std::pair{"PGL", kDriverHpgl}, {"EPS", kDriverEps}, {"PNG", kDriverPng},
                                     {"JPG", kDriverPng}})
    if (jobcontrol::GETQUALIFIER(job, code) != 0) g.HCDRIVER = driver;
  KitSelectHardcopyDriver(kit, 1, g.HCDRIVER);
  if (g.HCDRIVER == kDriverEps) KitHardcopyOption(kit, kOptionEncapsulated, 1);
  KitHardcopyOption(kit, kOptionWidth, g.HCWIDTH);
  KitHardcopyOption(kit, kOptionHeight, g.HCHEIGHT);
  KitHardcopyOption(kit, kOptionLineWidth, 2);
  KitHardcopyOption(kit, kOptionFont, 1);
  KitHardcopyOption(kit, kOptionUnitsPerInch, 72);
  IGrUnits(kit, g.PAGEX1, g.PAGEY1, g.PAGEX2, g.PAGEY2);
}

void PANELLAYOUT(Job& job) {
  GRAPHSTATE& g = job.graph;
  WIDENRANGE(g.XMIN, g.XMAX);
  WIDENRANGE(g.YMIN, g.YMAX);
  const double dx = g.XMAX - g.XMIN, dy = g.YMAX - g.YMIN;
  const Layout L = layoutFor(g.REQPANELS);
  g.NPANELS = L.count;
  for (int k = 0; k < L.count; ++k)
    g.PANELS[k] = PANEL{L.origins[k].first, L.origins[k].second, L.width / dx, L.height / dy};
}

double PANELX(const GRAPHSTATE& g, int k, double x) {
  const PANEL& p = g.PANELS[k - 1];
  return p.XORIGIN + (x - g.XMIN) * p.XSCALE;
}

double PANELY(const GRAPHSTATE& g, int k, double y) {
  const PANEL& p = g.PANELS[k - 1];
  return p.YORIGIN + (y - g.YMIN) * p.YSCALE;
}

std::string ENDVALUETEXT(double value) {
  const std::string f = jobcontrol::fmtF(value, 20, 4);
  const std::size_t first = f.find_first_not_of(' ');
  // p: 1-based column of the blank before the number (0 when the number fills the field).
  const int p = first == std::string::npos ? 20 : static_cast<int>(first);
  const int last = std::min(std::max(p + 7, 15), 20);
  const int from = std::max(p, 1);
  return f.substr(static_cast<std::size_t>(from - 1), static_cast<std::size_t>(last - from + 1));
}

void PLOTLABELS(Job& job, std::string_view title, std::string_view xLabel, std::string_view yLabel, bool crossLines) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  CENTREDTEXT(kit, 50, g.TITLEY, title);
  CENTREDTEXT(kit, 50, g.XLABELY, xLabel);
  // Upright text is centred with the character size along its own direction.
  KitTextJustify(kit, 90);
  CENTREDTEXT(kit, 50, g.YLABELX, yLabel);
  KitTextJustify(kit, 0);
  KitTextOut(kit, -3, 100, ENDVALUETEXT(g.YMAX));
  KitTextOut(kit, -3, 0, ENDVALUETEXT(g.YMIN));
  KitTextOut(kit, -3, -3, ENDVALUETEXT(g.XMIN));
  KitTextOut(kit, 95, -3, ENDVALUETEXT(g.XMAX));
  if (!crossLines) return;
  for (int k = 1; k <= std::min(g.NPANELS, kMaxPanels); ++k) {
    KitMoveTo(kit, PANELX(g, k, g.XCROSS), PANELY(g, k, g.YMIN));
    KitLineTo(kit, PANELX(g, k, g.XCROSS), PANELY(g, k, g.YMAX));
    KitMoveTo(kit, PANELX(g, k, g.XMIN), PANELY(g, k, g.YCROSS));
    KitLineTo(kit, PANELX(g, k, g.XMAX), PANELY(g, k, g.YCROSS));
  }
}

void PAGEWAIT(Job& job) {
  GRAPHSTATE& g = job.graph;
  KITSTATE& kit = job.kit;
  for (;;) {
    const KITEVENT e = KitNextEvent(kit);
    if (e.TYPE == kEventMouseDown || e.TYPE == kEventMouseUp) {
      g.REDRAW = true;
    } else if (e.TYPE == kEventClose) {
      if (e.WIN == 0) {
        KitCloseRoot(kit);
        g.SCREENPLOTS = false;
      } else {
        closeChild(job, e.WIN);
      }
    } else if (e.TYPE == kEventKey) {
      const int key = e.VALUE % 32;
      if (key == kKeyH || key == kKeyQ) {
        g.SCREENPLOTS = false;
        closeChild(job, e.WIN);
      } else if (key == kKeyBlank || key == kKeyEnter || key == kKeyEscape) {
        closeChild(job, e.WIN);
      } else {
        WMessageBox(kit, "Press <Enter> to display next screen, <Q> or <H> produce Hardcopy only",
                    "Allowed responses");
        return;
      }
    } else {
      continue;
    }
    KitClearArea(kit);
    return;
  }
}

void HARDCOPYNAME(Job& job, std::string_view tag) {
  // The driver follows HCDRIVER at every file, so that a file's form always matches its
  // extension; the tag keeps to the working folder.
  KitSelectHardcopyDriver(job.kit, 1, job.graph.HCDRIVER);
  const std::string name = std::string(jobcontrol::trimRight(job.files.OUTSTEM)) +
                           jobcontrol::FILENAMEPART(std::string(tag)) +
                           std::string(DRIVEREXTENSION(job.graph.HCDRIVER));
  IGrHardcopy(job.kit, name);
}

void GRAPHKITRESET(Job& job) { KitResetGraphics(job.kit, " "); }

bool DENSITYCELLS::take(double px, double py, double shift) {
  const double cell = 0.32 * (32 * px + py) + shift;
  const double top = static_cast<double>(counts_.size() - 1);
  const auto k = static_cast<std::size_t>(std::isfinite(cell) ? std::clamp(std::trunc(cell), 0.0, top) : 0.0);
  const std::int32_t n = ++counts_[k];
  if (n <= 10) return true;
  if (n <= 100) return n % 3 == 0;
  return n % 10 == 0;
}

std::int32_t TAKECHILDSLOT(Job& job) {
  auto& slots = job.graph.CHILDSLOTS;
  for (int k = 1; k <= kMaxPanels; ++k)
    if (slots[k - 1] == 0) return slots[k - 1] = k;
  // Every slot taken: the slots are handed out again from the first, so that a page always
  // gets a child window of its own rather than the root window.
  slots.fill(0);
  return slots[0] = 1;
}

void STARTPAGE(Job& job, std::string_view tag, std::int32_t handle) {
  GRAPHSTATE& g = job.graph;
  if (g.SCREENPLOTS) openChild(job, handle);
  ++g.PLOTCOUNTER;
  HARDCOPYNAME(job, std::string(tag) + std::to_string(g.PLOTCOUNTER));
}

bool FINISHPAGE(Job& job) {
  GRAPHSTATE& g = job.graph;
  const std::string file = job.kit.FILENAME;
  if (!IGrHardcopy(job.kit, "S")) jobcontrol::QUEUEOUTPUTFAILURE(job, file, job.kit.WRITEFAILURE);
  if (!g.SCREENPLOTS) return false;
  g.REDRAW = false;
  PAGEWAIT(job);
  return g.REDRAW;
}

}  // namespace korvane::graphics
