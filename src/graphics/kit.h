// The drawing kit: the one interface through which the plots draw, write graph files and
// talk to a window.
//
// Drawing operations work in user coordinates (y upwards) set by IGrUnits and record marks
// on the current page: lines, circles, filled rectangles and texts, kept as fractions of the
// page so that one page can be written to any file format and shown in a window alike.
// IGrHardcopy(name) starts a page for a graph file; IGrHardcopy("S") writes the page to that
// file with the selected driver (EPS, PNG, the vector metafile form as SVG, or HP-GL), shows
// it in the selected window when there is one, and returns the drawing attributes to their
// defaults.
//
// Window, event and dialog operations go to a WINDOWBACKEND that a front end installs in
// KITSTATE::window. Without one there is no window: those operations do nothing, the window
// size is the page size, and KitNextEvent reports the root window closed, so that a routine
// waiting for the user goes on at once. With the root window selected (IGrSelect with
// kRootWindow), a text is shown there at once instead of joining the page: the root window
// holds the front end's lines, the child windows the pages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graphics/records.h"

namespace korvane::graphics {

// Event types of KitNextEvent.
enum KitEventType : std::int32_t {
  kEventKey = 1, kEventMenu = 2, kEventDialogClosed = 3, kEventMouseDown = 7, kEventMouseUp = 8,
  kEventClose = 9
};

struct KITEVENT {
  std::int32_t TYPE = kEventClose;
  std::int32_t WIN = 0;    // window handle, 0 the root window
  std::int32_t VALUE = 0;  // key code or menu command
};

// Hardcopy options of KitHardcopyOption.
enum KitOption : std::int32_t {
  kOptionWidth = 1,         // page width in units of option kOptionUnitsPerInch
  kOptionHeight = 2,        // page height
  kOptionEncapsulated = 22, // PostScript files carry a bounding box (EPS)
  kOptionLineWidth = 27,    // line width in tenths of a millimetre
  kOptionFont = 30,         // text font: 1 sans-serif
  kOptionUnitsPerInch = 32  // units per inch of the page width and height
};

// Codes of KitColourModel, KitFillStyle and KitGraphicsSetting.
inline constexpr std::int32_t kColourModelRgb = 24;     // colours are RGB values
inline constexpr std::int32_t kFillSolid = 4;
inline constexpr std::int32_t kSettingCharacterSize = 3;  // user units per character size

inline constexpr double kPointsPerInch = 72.0;
inline constexpr double kBitmapDotsPerInch = 216.0;  // PNG files: three pixels per point
inline constexpr double kTextPoints = 6.0;           // character size of every text

// The screen side of the kit, supplied by a front end. Handles: 0 the root window, 1..9 the
// child windows of pages, kEditorWindow the editor. showPage shows a finished page in the
// selected child window, or, with the root window selected, adds its texts to the root
// window (a text replaces one that starts at the same place).
class WINDOWBACKEND {
 public:
  virtual ~WINDOWBACKEND() = default;
  virtual std::int32_t osInfo(std::int32_t code) = 0;
  virtual void openRoot(std::int32_t style, std::int32_t menu, std::int32_t bitmap, std::string_view caption) = 0;
  virtual void openChild(std::int32_t& handle, std::int32_t style, std::string_view file) = 0;
  virtual std::int32_t rootInfo(std::int32_t what) = 0;  // 1 client width, 2 client height
  virtual void sizeChild(std::int32_t width, std::int32_t height) = 0;
  virtual void select(std::int32_t handle) = 0;
  virtual KITEVENT nextEvent() = 0;  // blocks
  virtual void closeChild(std::int32_t handle) = 0;
  virtual void closeRoot() = 0;
  virtual void clearArea() = 0;
  virtual void showPage(const PAGE& page) = 0;  // the finished page in the selected window
  virtual void messageBox(std::string_view text, std::string_view title) = 0;
  virtual void dialogLoad(std::int32_t id) = 0;
  virtual void dialogShow() = 0;
  virtual void dialogUnload() = 0;
  virtual void dialogPutString(std::int32_t field, std::string_view text) = 0;
  virtual std::string dialogGetString(std::int32_t field) = 0;
  virtual std::int32_t dialogGetCheckBox(std::int32_t field) = 0;
  // The file chosen ("" when none); `preset` is the name offered first.
  virtual std::string selectFile(std::string_view filters, std::int32_t flags, std::string_view preset,
                                 std::string_view title) = 0;
  virtual void editFile(std::string_view file) = 0;
  virtual void helpFile(std::string_view document) = 0;
  // Writes a text into a numbered part of the root window's status bar.
  virtual void statusBar(std::int32_t part, std::string_view text) = 0;
};

// Kit set-up and state; KitRelease frees what the kit keeps for the whole process (the font
// caches) at the end of a run.
void KitInitialise(KITSTATE& kit);
void KitRelease();
std::int32_t KitOsInfo(KITSTATE& kit, std::int32_t code);
// "H" hardcopy only, "P" portrait for the next page; every reset restores the drawing
// attributes.
void KitResetGraphics(KITSTATE& kit, std::string_view mode);
void KitSelectHardcopyDriver(KITSTATE& kit, std::int32_t unit, std::int32_t driver);
void KitHardcopyOption(KITSTATE& kit, std::int32_t code, std::int32_t value);
// A file name starts a page for that file; "S" ends it: the page is written (false when the
// file could not be written) and shown in the selected window.
bool IGrHardcopy(KITSTATE& kit, std::string_view nameOrS);
void IGrUnits(KITSTATE& kit, double x1, double y1, double x2, double y2);

// Drawing.
void KitMoveTo(KITSTATE& kit, double x, double y);
void KitLineTo(KITSTATE& kit, double x, double y);
void IGrCircleRel(KITSTATE& kit, double radius);  // radius in user x units
void KitTextOut(KITSTATE& kit, double x, double y, std::string_view text);
void KitTextJustify(KITSTATE& kit, double angle);
double KitTextWidth(KITSTATE& kit, std::string_view text);  // in character sizes
// kSettingCharacterSize: user units per character size along the current text direction.
double KitGraphicsSetting(KITSTATE& kit, std::int32_t code);
void KitColourModel(KITSTATE& kit, std::int32_t model);
void KitFillStyle(KITSTATE& kit, std::int32_t style);
std::int32_t KitRgbFromHls(double hue, double lightness, double saturation);
void IGrColourN(KITSTATE& kit, std::int32_t colour);
void IGrRectangle(KITSTATE& kit, double x1, double y1, double x2, double y2);

// Windows and events (nothing happens without a window backend).
void WindowOpen(KITSTATE& kit, std::int32_t style, std::int32_t menu, std::int32_t bitmap, std::string_view caption);
void WindowOpenChild(KITSTATE& kit, std::int32_t& handle, std::int32_t style, std::string_view file = {});
std::int32_t KitWindowInfo(KITSTATE& kit, std::int32_t what);
void KitWindowSize(KITSTATE& kit, std::int32_t width, std::int32_t height);
void IGrSelect(KITSTATE& kit, std::int32_t kind, std::int32_t handle);
KITEVENT KitNextEvent(KITSTATE& kit);
void WindowCloseChild(KITSTATE& kit, std::int32_t handle);
void KitCloseRoot(KITSTATE& kit);
void KitClearArea(KITSTATE& kit);
void WMessageBox(KITSTATE& kit, std::string_view text, std::string_view title);
void WindowOutStatusBar(KITSTATE& kit, std::int32_t part, std::string_view text);

// Dialogs, files and documents of the front end.
void WDialogLoad(KITSTATE& kit, std::int32_t id);
void WDialogShow(KITSTATE& kit);
void WDialogUnload(KITSTATE& kit);
void WDialogPutString(KITSTATE& kit, std::int32_t field, std::string_view text);
std::string WDialogGetString(KITSTATE& kit, std::int32_t field);
std::int32_t WDialogGetCheckBox(KITSTATE& kit, std::int32_t field);
std::string WSelectFile(KITSTATE& kit, std::string_view filters, std::int32_t flags, std::string_view preset,
                        std::string_view title);
void WEditFile(KITSTATE& kit, std::string_view file);
void WHelpFile(KITSTATE& kit, std::string_view document);

// The colour of a palette number as 0xRRGGBB.
std::uint32_t PALETTERGB(std::int32_t colour);

}  // namespace korvane::graphics
