// The drawing kit: user coordinates, drawing attributes and the marks of the current page;
// graph files through the page writers; window operations through the front end's backend.
#include "graphics/kit.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

#include "graphics/pagefiles.h"

namespace korvane::graphics {

namespace {

// Page fractions beyond this are pulled in: a mark far off the page stays off it without
// carrying huge numbers into a file.
constexpr double kFarOffPage = 1000.0;


// Palette: 0 is black; 208..223 a grey ramp from black; the other numbers run through 16
// hues in bands of rising lightness.
constexpr std::int32_t kGreyRampStart = 208, kGreyRampEnd = 223;
constexpr int kPaletteHues = 16;

// Clamping comes before scaling, so a channel slightly outside 0..1 cannot spill into its
// neighbour's byte. A channel of 0.5 scales to 127.5 and rounds to 128, which is 0x80.
std::uint32_t rgbOf(double r, double g, double b) {
  auto byte = [](double c) { return static_cast<std::uint32_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255.0)); };
  return byte(r) << 16 | byte(g) << 8 | byte(b);
}

// Standard HLS to RGB; hue in degrees (0 red, 120 green, 240 blue), l and s in 0..1.
std::uint32_t hlsToRgb(double hue, double l, double s) {
  // q is the highest channel value and p the lowest. Hue 240 with l 0.5 and s 1 gives q = 1 and p
  // = 0; red is read at 360 and green at 240, both p, and blue at 120, which is q, so the result
  // is 0x0000FF.
  const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  const double p = 2 * l - q;
  auto channel = [&](double h) {
    // fmod keeps the sign of its argument: red hue 0 asks for blue at -120, which the next line
    // lifts to 240.
    h = std::fmod(h, 360.0);
    if (h < 0) h += 360.0;
    if (h < 60) return p + (q - p) * h / 60;
    if (h < 180) return q;
    if (h < 240) return p + (q - p) * (240 - h) / 60;
    return p;
  };
  return rgbOf(channel(hue + 120), channel(hue), channel(hue - 120));
}

// Texts reach the files as UTF-8: a byte that does not start a valid sequence is taken as a
// Latin-1 character, and control characters become blanks.
std::string utf8Text(std::string_view text) {
  std::string out;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    const std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    // The length test comes first, so a sequence cut off by the end of the text fails before its
    // absent bytes are read.
    bool valid = len > 1 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) valid = (b[i + k] & 0xC0) == 0x80;
    // No overlong forms, surrogates or code points above U+10FFFF.
    if (valid && len > 2) {
      const unsigned char d = b[i + 1];
      valid = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d > 0x9F) && !(c == 0xF0 && d < 0x90) &&
              !(c == 0xF4 && d > 0x8F);
    }
    if (c < 0x80) {
      // Each control byte becomes one blank, so no zero byte can end the text early where it is
      // later passed to cairo as a C string.
      out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
      ++i;
    } else if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // The Latin-1 byte is spread over two: 0xE9 becomes 0xC3 0xA9. Only this one byte is
      // consumed, and the bytes after it are judged afresh.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return out;
}

bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// A linear map from the user limits to 0..1: with x limits -8 and 48, x = 20 gives 28 / 56 = 0.5.
// Reversed limits mirror the axis. Equal limits would divide by zero, which is why IGrUnits does
// not accept them.
PAGEPOINT toPage(const KITSTATE& kit, double x, double y) {
  const double u = (x - kit.UX1) / (kit.UX2 - kit.UX1);
  const double v = (y - kit.UY1) / (kit.UY2 - kit.UY1);
  return {std::clamp(u, -kFarOffPage, kFarOffPage), std::clamp(v, -kFarOffPage, kFarOffPage)};
}

// The colour number is interpreted here, when a mark is made, and not when it is set. Switching
// the colour model therefore changes the meaning of a number already stored, while marks already
// on the page keep their colour.
std::uint32_t currentRgb(const KITSTATE& kit) {
  return kit.RGBCOLOURS ? static_cast<std::uint32_t>(kit.COLOUR) & 0xFFFFFFu : PALETTERGB(kit.COLOUR);
}

// The reference points into the page's vector and holds only until another mark is added. The
// caller must fill in the points, because KitLineTo and the page writers read the first or last
// one without checking for an empty list.
PAGEMARK& newMark(KITSTATE& kit, PAGEMARK::Kind kind) {
  PAGEMARK& m = kit.page.marks.emplace_back();
  m.kind = kind;
  m.rgb = currentRgb(kit);
  m.filled = kit.SOLIDFILL;
  return m;
}

// Units, current position, page size, driver and marks are not attributes and survive this.
void resetAttributes(KITSTATE& kit) {
  kit.RGBCOLOURS = false;
  kit.COLOUR = kColourForeground;
  kit.SOLIDFILL = false;
  kit.TEXTANGLE = 0;
}

// The page size in points, upright when the portrait flag is set.
std::pair<double, double> pageSizePt(const KITSTATE& kit) {
  // For example, 1100 units at 100 per inch are 11 inches, or 792 points. The portrait flag swaps
  // the two results whatever their sizes, so WIDTH and HEIGHT have to describe the page lying on
  // its side.
  const double w = kit.WIDTH / kit.UNITSPERINCH * kPointsPerInch;
  const double h = kit.HEIGHT / kit.UNITSPERINCH * kPointsPerInch;
  return kit.PORTRAIT ? std::pair{h, w} : std::pair{w, h};
}

}  // namespace

std::uint32_t PALETTERGB(std::int32_t colour) {
  if (colour <= 0) return 0;
  if (colour >= kGreyRampStart && colour <= kGreyRampEnd) {
    // The ramp stops at 0.8: number 223 gives 204 in each channel, a light grey that still shows
    // on a white page.
    const double grey = 0.8 * (colour - kGreyRampStart) / (kGreyRampEnd - kGreyRampStart);
    return rgbOf(grey, grey, grey);
  }
  // Number 100 is band 6 and hue step 4, so hue 247.5 at lightness 0.46. Lightness runs from 0.25
  // to 0.775, and the bands start again at 256. Hues above 360 are brought back into range by
  // hlsToRgb.
  const int band = (colour / kPaletteHues) % 16;
  const double hue = 157.5 + 22.5 * (colour % kPaletteHues);
  return hlsToRgb(hue, 0.25 + 0.035 * band, 1.0);
}

void KitInitialise(KITSTATE& kit) {
  resetAttributes(kit);
  kit.page.marks.clear();
}

void KitRelease() { RELEASEFONTS(); }

std::int32_t KitOsInfo(KITSTATE& kit, std::int32_t code) { return kit.window ? kit.window->osInfo(code) : 0; }

// The flag is assigned either way, so a mode without P returns to landscape. The size of a page
// already started does not change; IGrHardcopy takes the flag into account when it starts the next
// one.
void KitResetGraphics(KITSTATE& kit, std::string_view mode) {
  resetAttributes(kit);
  kit.PORTRAIT = mode.find('P') != std::string_view::npos;
}

// The driver is read when the page is written, not when it is started. The extension in the file
// name is the caller's choice and does not follow a later change.
void KitSelectHardcopyDriver(KITSTATE& kit, std::int32_t, std::int32_t driver) { kit.DRIVER = driver; }

void KitHardcopyOption(KITSTATE& kit, std::int32_t code, std::int32_t value) {
  switch (code) {
    case kOptionWidth:
      // Sizes and units per inch that are not positive are ignored and the old value stays, which
      // keeps pageSizePt from dividing by zero or giving an empty page.
      if (value > 0) kit.WIDTH = value;
      break;
    case kOptionHeight:
      if (value > 0) kit.HEIGHT = value;
      break;
    case kOptionEncapsulated:
      kit.ENCAPSULATED = value != 0;
      break;
    case kOptionLineWidth:
      if (value > 0) kit.LINEWIDTHMM = 0.1 * value;
      break;
    case kOptionUnitsPerInch:
      if (value > 0) kit.UNITSPERINCH = value;
      break;
    default:  // the font option and others: one font, nothing to choose
      break;
  }
}

bool IGrHardcopy(KITSTATE& kit, std::string_view nameOrS) {
  if (nameOrS != "S") {
    kit.FILENAME = std::string(nameOrS);
    kit.page.marks.clear();
    // The page size is fixed here, so orientation, width, height and units per inch must be set
    // before the page is named.
    std::tie(kit.page.WIDTHPT, kit.page.HEIGHTPT) = pageSizePt(kit);
    return true;
  }
  bool written = true;
  kit.WRITEFAILURE.clear();
  // Without a file name nothing is written and the call still counts as a success, so a page meant
  // only for a window passes through here too.
  if (!kit.FILENAME.empty()) {
    PAGESTYLE style;
    style.LINEWIDTHPT = kit.LINEWIDTHMM / 25.4 * kPointsPerInch;
    style.ENCAPSULATED = kit.ENCAPSULATED;
    jobcontrol::ResultFile file(kit.FILENAME);
    written = WRITEPAGE(kit.page, kit.DRIVER, file, style);
    if (!written) kit.WRITEFAILURE = file.failed() ? file.failure() : "the page could not be drawn";
  }
  // The page is shown even when writing it failed. The root window is left out because its texts
  // were sent there one by one by KitTextOut.
  if (kit.window && kit.SELECTED != kNoWindow && kit.SELECTED != kRootWindow) kit.window->showPage(kit.page);
  // Only the attributes go back to their defaults. The marks and the file name stay until the next
  // page is named, so a second "S" would write the same page again.
  resetAttributes(kit);
  return written;
}

void IGrUnits(KITSTATE& kit, double x1, double y1, double x2, double y2) {
  if (!(finite(x1, y1) && finite(x2, y2)) || x1 == x2 || y1 == y2) return;  // keeps the old units
  kit.UX1 = x1, kit.UY1 = y1, kit.UX2 = x2, kit.UY2 = y2;
}

void KitMoveTo(KITSTATE& kit, double x, double y) { kit.CURX = x, kit.CURY = y; }

void KitLineTo(KITSTATE& kit, double x, double y) {
  const double x0 = kit.CURX, y0 = kit.CURY;
  // The position moves even when the line is dropped, so a value that is not finite leaves a gap:
  // of the points A, NaN, B, C only the line from B to C is drawn.
  kit.CURX = x, kit.CURY = y;
  if (!finite(x0, y0) || !finite(x, y)) return;
  const PAGEPOINT from = toPage(kit, x0, y0), to = toPage(kit, x, y);
  const std::uint32_t rgb = currentRgb(kit);
  // A line that goes on from the end of the previous one extends it.
  if (!kit.page.marks.empty()) {
    PAGEMARK& last = kit.page.marks.back();
    // Exact comparison works because toPage gives the same fractions for the same position and
    // units. Three lines in a row become one mark of four points, so the writers can join its
    // corners. A change of colour or another mark in between starts a new polyline.
    if (last.kind == PAGEMARK::kPolyline && last.rgb == rgb && last.points.back().u == from.u &&
        last.points.back().v == from.v) {
      last.points.push_back(to);
      return;
    }
  }
  newMark(kit, PAGEMARK::kPolyline).points = {from, to};
}

void IGrCircleRel(KITSTATE& kit, double radius) {
  if (!finite(kit.CURX, kit.CURY) || !std::isfinite(radius)) return;
  PAGEMARK& m = newMark(kit, PAGEMARK::kCircle);
  m.points = {toPage(kit, kit.CURX, kit.CURY)};
  // The radius is a fraction of the page width alone, and the writers multiply it by the width in
  // both directions, so the circle stays round when the x and y units differ. The absolute value
  // covers reversed limits.
  m.radius = std::abs(radius / (kit.UX2 - kit.UX1));
}

void KitTextOut(KITSTATE& kit, double x, double y, std::string_view text) {
  if (!finite(x, y) || text.empty()) return;
  PAGEMARK mark;
  mark.kind = PAGEMARK::kText;
  mark.rgb = currentRgb(kit);
  mark.points = {toPage(kit, x, y)};
  mark.angle = kit.TEXTANGLE;
  mark.text = utf8Text(text);
  // The root window keeps no pages: a text written there is shown at once.
  if (kit.window && kit.SELECTED == kRootWindow) {
    // The text travels as a page of its own with the current page's size, and the marks collected
    // for the file are left untouched.
    PAGE shown{kit.page.WIDTHPT, kit.page.HEIGHTPT, {std::move(mark)}};
    kit.window->showPage(shown);
    return;
  }
  kit.page.marks.push_back(std::move(mark));
}

void KitTextJustify(KITSTATE& kit, double angle) { kit.TEXTANGLE = angle; }

double KitTextWidth(KITSTATE&, std::string_view text) { return TEXTADVANCE(utf8Text(text)); }

double KitGraphicsSetting(KITSTATE& kit, std::int32_t code) {
  if (code != kSettingCharacterSize) return 0;
  const auto [wPt, hPt] = pageSizePt(kit);
  const double a = kit.TEXTANGLE * std::numbers::pi / 180;
  // One character size is laid along the text direction and converted to user units on each axis.
  // On a page 600 points wide with 100 units across, level text gives 6 / 600 * 100 = 1 unit;
  // upright text depends on the height instead.
  const double dx = std::cos(a) * kTextPoints / wPt * (kit.UX2 - kit.UX1);
  const double dy = std::sin(a) * kTextPoints / hPt * (kit.UY2 - kit.UY1);
  return std::hypot(dx, dy);
}

void KitColourModel(KITSTATE& kit, std::int32_t model) { kit.RGBCOLOURS = model == kColourModelRgb; }

void KitFillStyle(KITSTATE& kit, std::int32_t style) { kit.SOLIDFILL = style == kFillSolid; }

std::int32_t KitRgbFromHls(double hue, double lightness, double saturation) {
  return static_cast<std::int32_t>(hlsToRgb(hue, lightness / 100, saturation / 100));
}

void IGrColourN(KITSTATE& kit, std::int32_t colour) { kit.COLOUR = colour; }

void IGrRectangle(KITSTATE& kit, double x1, double y1, double x2, double y2) {
  if (!finite(x1, y1) || !finite(x2, y2)) return;
  // The corners are kept in the order given; the page writers accept them in any order.
  newMark(kit, PAGEMARK::kRectangle).points = {toPage(kit, x1, y1), toPage(kit, x2, y2)};
}

void WindowOpen(KITSTATE& kit, std::int32_t style, std::int32_t menu, std::int32_t bitmap, std::string_view caption) {
  if (kit.window) kit.window->openRoot(style, menu, bitmap, caption);
}

void WindowOpenChild(KITSTATE& kit, std::int32_t& handle, std::int32_t style, std::string_view file) {
  if (kit.window) kit.window->openChild(handle, style, file);
}

std::int32_t KitWindowInfo(KITSTATE& kit, std::int32_t what) {
  if (kit.window) return kit.window->rootInfo(what);
  const auto [wPt, hPt] = pageSizePt(kit);
  // Code 1 gives the width and every other code the height, in whole points with the fraction cut
  // off.
  return static_cast<std::int32_t>(what == 1 ? wPt : hPt);
}

void KitWindowSize(KITSTATE& kit, std::int32_t width, std::int32_t height) {
  if (kit.window) kit.window->sizeChild(width, height);
}

void IGrSelect(KITSTATE& kit, std::int32_t, std::int32_t handle) {
  // The handle is remembered even without a backend, since KitTextOut and IGrHardcopy decide by it
  // where their output goes.
  kit.SELECTED = handle;
  if (kit.window) kit.window->select(handle);
}

KITEVENT KitNextEvent(KITSTATE& kit) { return kit.window ? kit.window->nextEvent() : KITEVENT{}; }

void WindowCloseChild(KITSTATE& kit, std::int32_t handle) {
  if (kit.window) kit.window->closeChild(handle);
  // Forgetting the closed window keeps the next finished page from being sent to it. Closing a
  // different window leaves the selection alone.
  if (kit.SELECTED == handle) kit.SELECTED = kNoWindow;
}

void WindowOutStatusBar(KITSTATE& kit, std::int32_t part, std::string_view text) {
  if (kit.window) kit.window->statusBar(part, text);
}

void KitCloseRoot(KITSTATE& kit) {
  if (kit.window) kit.window->closeRoot();
  kit.SELECTED = kNoWindow;
}

void KitClearArea(KITSTATE& kit) {
  // The marks go even when there is no window, so clearing between the start of a page and "S"
  // also empties the graph file.
  kit.page.marks.clear();
  if (kit.window) kit.window->clearArea();
}

void WMessageBox(KITSTATE& kit, std::string_view text, std::string_view title) {
  if (kit.window) kit.window->messageBox(text, title);
}

void WDialogLoad(KITSTATE& kit, std::int32_t id) {
  if (kit.window) kit.window->dialogLoad(id);
}

void WDialogShow(KITSTATE& kit) {
  if (kit.window) kit.window->dialogShow();
}

void WDialogUnload(KITSTATE& kit) {
  if (kit.window) kit.window->dialogUnload();
}

void WDialogPutString(KITSTATE& kit, std::int32_t field, std::string_view text) {
  if (kit.window) kit.window->dialogPutString(field, text);
}

std::string WDialogGetString(KITSTATE& kit, std::int32_t field) {
  // The empty result without a front end looks the same to the caller as a field left empty.
  return kit.window ? kit.window->dialogGetString(field) : std::string();
}

std::int32_t WDialogGetCheckBox(KITSTATE& kit, std::int32_t field) {
  return kit.window ? kit.window->dialogGetCheckBox(field) : 0;
}

std::string WSelectFile(KITSTATE& kit, std::string_view filters, std::int32_t flags, std::string_view preset,
                        std::string_view title) {
  return kit.window ? kit.window->selectFile(filters, flags, preset, title) : std::string();
}

void WEditFile(KITSTATE& kit, std::string_view file) {
  if (kit.window) kit.window->editFile(file);
}

void WHelpFile(KITSTATE& kit, std::string_view document) {
  if (kit.window) kit.window->helpFile(document);
}

}  // namespace korvane::graphics
