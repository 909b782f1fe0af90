// Records of the graphics: the program-wide graph state that the plot routines share (window
// and screen flags, the panel layout of the page being drawn, the graph-file driver and
// counter), the codes of drivers and palette colours they use, and the state of the drawing
// kit with the marks of the page being drawn.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::graphics {

// Graph-file drivers (HCDRIVER); any other code writes the vector file form.
inline constexpr std::int32_t kDriverEps = 2;
inline constexpr std::int32_t kDriverPng = 6;
inline constexpr std::int32_t kDriverMetafile = 11;
inline constexpr std::int32_t kDriverHpgl = 12;

// Palette colours of the plots: the foreground every page is drawn in, and the colour of the
// normal-probability inset.
inline constexpr std::int32_t kColourForeground = 208;
inline constexpr std::int32_t kColourInset = 84;

// Style words of the root and child windows.
inline constexpr std::int32_t kStyleHidden = 128;   // no window shown; front-end child windows
inline constexpr std::int32_t kStyleGraphs = 11;    // the window that shows graphs

// Window handles: the root window, no window selected, and the front end's editor window
// (above the nine page windows).
inline constexpr std::int32_t kRootWindow = 0;
inline constexpr std::int32_t kNoWindow = -1;
inline constexpr std::int32_t kEditorWindow = 10;

// Resources of the front end: its menu and toolbar, the commands they send, its dialogs
// and their fields.
inline constexpr std::int32_t kMenuResource = 30001, kToolbarBitmap = 30101;
enum GuiCommand : std::int32_t {
  kCommandOpen = 40014, kCommandToolbarOpen = 40002, kCommandToolbarSave = 40003,
  kCommandNew = 40005, kCommandNewDialog = 103, kCommandRun = 40010, kCommandView = 40009,
  kCommandExit = 40015, kCommandUserGuide = 40004, kCommandAbout = 40008
};
inline constexpr std::int32_t kDialogAbout = 101, kDialogNewProject = 103;
enum GuiField : std::int32_t {
  kFieldOk = 1, kFieldAboutText = 1001, kFieldProjectName = 1002, kFieldTitleLine = 1007,
  kFieldDataFile = 1008, kFieldNamesFromData = 1009
};
// The host word of KitOsInfo that marks a macOS host.
inline constexpr std::int32_t kOsInfoMac = 15;

// The part of the root window's status bar that shows the fit's iteration line, and the
// characters of the line shown there.
inline constexpr std::int32_t kIterationStatusPart = 1;
inline constexpr std::size_t kIterationStatusWidth = 40;

// The front end's mode and quit words: the mode word is set (-1) from the first start-up
// window on and keeps the main program coming back to the window after each run; the quit
// word is set when the user ends the program from the window.
struct GUIFLAGS {
  std::int32_t GUIMODE = 0;
  std::int32_t QUIT = 0;
};

// The front end's file names: the file-selection buffer, the window's current command file
// (kept across runs) and the user-guide path being tried.
struct GUIFILES {
  std::string GUIFILENAME;
  std::string GUIJOBFILE;
  std::string GUIDEPATH;
};

inline constexpr int kMaxPanels = 9;

// One panel of a page: a data point (x, y) lies at page position
// (XORIGIN + (x - XMIN) XSCALE, YORIGIN + (y - YMIN) YSCALE).
struct PANEL {
  double XORIGIN = 0, YORIGIN = 0, XSCALE = 1, YSCALE = 1;
};

struct GRAPHSTATE {
  std::int32_t OSINFO = 0;                     // host word kept for the front end
  std::array<std::int32_t, kMaxPanels> CHILDSLOTS{};  // 0 free, slot k holds k when taken
  std::int32_t CHILDSTYLE = 0;                 // style of plot child windows
  double REQPANELS = 1;                        // panels the current plot asks for
  double YMAX = 0, YMIN = 0, XMIN = 0, XMAX = 0;  // axis ranges shared by the panels
  std::int32_t NPANELS = 1;                    // 1, 2, 4, 6 or 9
  double XCROSS = 0;                           // x of each panel's vertical cross line
  std::array<PANEL, kMaxPanels> PANELS{};
  double YCROSS = 0;                           // y of each panel's horizontal cross line
  bool REDRAW = false;                         // a mouse button was pressed on a shown page
  bool WINDOWOPEN = false;
  bool SCREENPLOTS = false;                    // pages are shown as well as written
  double PAGEX1 = -8, PAGEX2 = 103, PAGEY1 = -6, PAGEY2 = 107;
  double TITLEY = 104, XLABELY = -3, YLABELX = -3;
  std::int32_t HCDRIVER = kDriverEps;
  std::int32_t HCWIDTH = 432, HCHEIGHT = 243;
  std::int32_t PLOTCOUNTER = 0;                // numbered graph files of this run
};

// A mark of a page. Positions are fractions of the page: u across from the left edge, v up
// from the bottom edge.
struct PAGEPOINT {
  double u = 0, v = 0;
};

struct PAGEMARK {
  enum Kind : std::uint8_t { kPolyline, kCircle, kRectangle, kText } kind = kPolyline;
  std::vector<PAGEPOINT> points;  // polyline: its points; circle and text: the centre or start;
                                  // rectangle: two opposite corners
  double radius = 0;              // circle: fraction of the page width
  double angle = 0;               // text: degrees anticlockwise
  bool filled = false;            // circle and rectangle
  std::uint32_t rgb = 0;          // 0xRRGGBB
  std::string text;
};

struct PAGE {
  double WIDTHPT = 432, HEIGHTPT = 243;  // size in points
  std::vector<PAGEMARK> marks;
};

class WINDOWBACKEND;  // the screen side of the kit (kit.h)

// The state of the drawing kit (kit.h).
struct KITSTATE {
  // User coordinates of the page.
  double UX1 = 0, UY1 = 0, UX2 = 1, UY2 = 1;
  double CURX = 0, CURY = 0;  // current point

  // Drawing attributes; a written page returns them to these defaults.
  bool RGBCOLOURS = false;    // colours are RGB values (else palette numbers)
  std::int32_t COLOUR = kColourForeground;
  bool SOLIDFILL = false;
  double TEXTANGLE = 0;

  // Graph file of the page being drawn and how it is written.
  std::int32_t DRIVER = kDriverEps;
  double WIDTH = 432, HEIGHT = 243, UNITSPERINCH = 72;
  bool ENCAPSULATED = true;
  double LINEWIDTHMM = 0.2;
  bool PORTRAIT = false;      // the next page stands upright (width and height swapped)
  std::string FILENAME;       // empty: no graph file started
  std::string WRITEFAILURE;   // why the last graph file could not be written; empty when it was
  PAGE page;

  std::shared_ptr<WINDOWBACKEND> window;  // null: no window
  std::int32_t SELECTED = kNoWindow;  // window that drawing goes to
};

}  // namespace korvane::graphics
