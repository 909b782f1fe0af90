// Graph files of a page. EPS, PNG and SVG go through cairo's PostScript, image and SVG
// surfaces with one drawing routine; HP-GL is a short text format written here.
#include "graphics/pagefiles.h"

#include <cairo-ps.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <numbers>

namespace korvane::graphics {

namespace {

constexpr const char* kFontFamily = "DejaVu Sans";
constexpr double kBitmapScale = kBitmapDotsPerInch / kPointsPerInch;
// About 14.11 plotter units per point, so a page 792 points wide spans 11176 units.
constexpr double kPlotterUnitsPerPoint = 40.0 * 25.4 / kPointsPerInch;  // HP-GL: 40 units a millimetre
constexpr double kCentimetresPerPoint = 2.54 / kPointsPerInch;
constexpr double kHpglCharWidthFactor = 0.6;  // character cell width over height

void setFont(cairo_t* cr) {
  cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kTextPoints);
}

void setColour(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
}

// Cairo's output goes through the result file, whose state tells cairo whether it was written.
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
  // A stream that has failed stays failed, so once one block is lost cairo gets an error for the
  // later ones too.
  auto& out = *static_cast<std::ostream*>(closure);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
  return out ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

bool writeCairo(const PAGE& page, std::int32_t driver, std::ostream& out, const PAGESTYLE& style) {
  const double w = page.WIDTHPT, h = page.HEIGHTPT;
  cairo_surface_t* surface = nullptr;
  if (driver == kDriverEps) {
    surface = cairo_ps_surface_create_for_stream(writeToFile, &out, w, h);
    cairo_ps_surface_set_eps(surface, style.ENCAPSULATED ? 1 : 0);
  } else if (driver == kDriverPng) {
    // An image is sized in whole pixels, three per point, so 792 points become 2376. The other
    // surfaces take their size in points directly.
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(std::lround(w * kBitmapScale)),
                                         static_cast<int>(std::lround(h * kBitmapScale)));
  } else {
    surface = cairo_svg_surface_create_for_stream(writeToFile, &out, w, h);
  }
  cairo_t* cr = cairo_create(surface);
  // A white page: bitmaps have no background otherwise, and PostScript's bounding box then
  // spans the whole page rather than the ink.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // With this scale DRAWPAGE can work in points for every format.
  if (driver == kDriverPng) cairo_scale(cr, kBitmapScale, kBitmapScale);
  DRAWPAGE(cr, page, style);
  // A cairo context keeps its first error and ignores later drawing, so one check here covers all
  // the calls before it. It has to come before the context is destroyed.
  bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (driver == kDriverPng) ok = ok && cairo_surface_write_to_png_stream(surface, writeToFile, &out) == CAIRO_STATUS_SUCCESS;
  // The PostScript and SVG surfaces may still write output while finishing, so a full disk can
  // show up only here. The status is therefore read after this call and before the surface is
  // destroyed.
  cairo_surface_finish(surface);
  ok = ok && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// HP-GL/2: one pen per colour of the page (set by PC), plotter units from the lower left.
class HpglWriter {
 public:
  HpglWriter(const PAGE& page, std::ostream& out) : page_(page), out_(out) {}

  void write() {
    // Pens can be numbered only once all colours are known, so the marks are gone through twice.
    // The map drops duplicates and sorts by RGB value: marks in red, black and red give black pen
    // 1 and red pen 2.
    for (const PAGEMARK& m : page_.marks) pens_.emplace(m.rgb, 0);
    int n = 0;
    for (auto& [rgb, pen] : pens_) pen = ++n;
    // The number of pens is announced before their colours are set, and is 2 even for a page with
    // one colour or no marks.
    out_ << "IN;NP" << std::max(n, 2) << ';';
    for (const auto& [rgb, pen] : pens_)
      out_ << "PC" << pen << ',' << (rgb >> 16 & 255) << ',' << (rgb >> 8 & 255) << ',' << (rgb & 255) << ';';
    // SI takes centimetres: 6 points are about 0.212 high, which makes the character 0.127 wide.
    const double height = kTextPoints * kCentimetresPerPoint;
    out_ << "SI" << kHpglCharWidthFactor * height << ',' << height << ";\n";
    for (const PAGEMARK& m : page_.marks) mark(m);
    out_ << "PU;SP0;\n";
  }

 private:
  long x(const PAGEPOINT& p) const { return std::lround(p.u * page_.WIDTHPT * kPlotterUnitsPerPoint); }
  // HP-GL counts upwards from the lower left as the page fractions do, so v is not turned over
  // here as it is in DRAWPAGE.
  long y(const PAGEPOINT& p) const { return std::lround(p.v * page_.HEIGHTPT * kPlotterUnitsPerPoint); }
  void moveTo(const PAGEPOINT& p) { out_ << "PU" << x(p) << ',' << y(p) << ';'; }

  void mark(const PAGEMARK& m) {
    const int pen = pens_.at(m.rgb);
    // Pen numbers start at 1 and current_ at 0, so the first mark always selects its pen. Later
    // marks do so only when the colour changes.
    if (pen != current_) out_ << "SP" << pen << ';', current_ = pen;
    const PAGEPOINT& a = m.points.front();
    moveTo(a);
    switch (m.kind) {
      case PAGEMARK::kPolyline:
        out_ << "PD";
        // The pen already stands on the first point, so the list begins with the second. The pen
        // stays down afterwards until the next mark, or the end of the page, lifts it with PU.
        for (std::size_t k = 1; k < m.points.size(); ++k)
          out_ << (k > 1 ? "," : "") << x(m.points[k]) << ',' << y(m.points[k]);
        out_ << ';';
        break;
      case PAGEMARK::kCircle: {
        // A radius that rounds to nothing is raised to one plotter unit, so a tiny circle still
        // leaves a mark.
        const long r = std::max(1L, std::lround(m.radius * page_.WIDTHPT * kPlotterUnitsPerPoint));
        out_ << (m.filled ? "WG" : "CI") << r << (m.filled ? ",0,360;" : ";");
        break;
      }
      case PAGEMARK::kRectangle:
        // The rectangle spans from the pen position, set by moveTo to the first corner, to the
        // opposite corner given here in absolute units.
        out_ << (m.filled ? "RA" : "EA") << x(m.points[1]) << ',' << y(m.points[1]) << ';';
        break;
      case PAGEMARK::kText: {
        const double a = m.angle * std::numbers::pi / 180;
        std::string text = m.text;
        // This character ends a label in HP-GL. Left inside the text, it would cut the label short
        // and the rest would be read as plotter commands.
        std::erase(text, '\x03');
        out_ << "DI" << std::cos(a) << ',' << std::sin(a) << ";LB" << text << "\x03;";
        break;
      }
    }
    out_ << '\n';
  }

  const PAGE& page_;
  std::ostream& out_;
  std::map<std::uint32_t, int> pens_;
  int current_ = 0;
};

bool writeHpgl(const PAGE& page, std::ostream& out) {
  HpglWriter(page, out).write();
  return static_cast<bool>(out);
}

}  // namespace

std::string_view DRIVEREXTENSION(std::int32_t driver) {
  switch (driver) {
    case kDriverEps:
      return ".eps";
    case kDriverPng:
      return ".png";
    case kDriverHpgl:
      return ".pgl";
    default:
      return ".svg";
  }
}

bool WRITEPAGE(const PAGE& page, std::int32_t driver, jobcontrol::ResultFile& file, const PAGESTYLE& style) {
  const bool drawn = driver == kDriverHpgl ? writeHpgl(page, file) : writeCairo(page, driver, file, style);
  // A page that could not be drawn is discarded before the commit. The commit is called in both
  // cases, and the result is true only when drawing and commit both succeed.
  if (!drawn) file.discard();
  return file.commit() && drawn;
}

void DRAWPAGE(cairo_t* cr, const PAGE& page, const PAGESTYLE& style) {
  const double w = page.WIDTHPT, h = page.HEIGHTPT;
  cairo_save(cr);
  // Marks may lie far outside the page, up to the limit set in toPage; the clip keeps them from
  // showing beyond its edges.
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_clip(cr);
  cairo_set_line_width(cr, style.LINEWIDTHPT);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  setFont(cr);
  auto X = [&](const PAGEPOINT& p) { return p.u * w; };
  // Cairo counts y downwards from the top, so v = 1 lands on 0 and v = 0 on the full height.
  auto Y = [&](const PAGEPOINT& p) { return (1 - p.v) * h; };
  for (const PAGEMARK& m : page.marks) {
    setColour(cr, m.rgb);
    const PAGEPOINT& a = m.points.front();
    switch (m.kind) {
      case PAGEMARK::kPolyline:
        cairo_move_to(cr, X(a), Y(a));
        for (std::size_t k = 1; k < m.points.size(); ++k) cairo_line_to(cr, X(m.points[k]), Y(m.points[k]));
        cairo_stroke(cr);
        break;
      case PAGEMARK::kCircle:
        // Without a new sub-path, cairo would draw a line from any current point to the start of
        // the arc.
        cairo_new_sub_path(cr);
        cairo_arc(cr, X(a), Y(a), m.radius * w, 0, 2 * std::numbers::pi);
        m.filled ? cairo_fill(cr) : cairo_stroke(cr);
        break;
      case PAGEMARK::kRectangle: {
        const PAGEPOINT& b = m.points[1];
        // The corners come in any order and the y axis is turned over, so the upper left one is
        // worked out here. On a page 800 points high, v from 0.1 to 0.2 gives y 720 and 640, so
        // the top is 640 and the height 80.
        cairo_rectangle(cr, std::min(X(a), X(b)), std::min(Y(a), Y(b)), std::abs(X(b) - X(a)), std::abs(Y(b) - Y(a)));
        if (m.filled) {
          // Cells of a map meet without seams.
          cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
          cairo_fill(cr);
          cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
        } else {
          cairo_stroke(cr);
        }
        break;
      }
      case PAGEMARK::kText:
        cairo_save(cr);
        cairo_move_to(cr, X(a), Y(a));
        // Angles run anticlockwise on the page, but positive cairo rotation is clockwise with y
        // downwards, hence the minus. The start point is set before rotating; afterwards it would
        // swing around the page corner.
        cairo_rotate(cr, -m.angle * std::numbers::pi / 180);
        cairo_show_text(cr, m.text.c_str());
        // Showing text leaves a current point at its end, and restoring the context does not
        // remove it because the path is not part of the saved state.
        cairo_new_path(cr);
        cairo_restore(cr);
        break;
    }
  }
  cairo_restore(cr);
}

double TEXTADVANCE(std::string_view text) {
  // A tiny image surface carries the font for measuring.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(surface);
  setFont(cr);
  cairo_text_extents_t extents;
  const std::string s(text);
  cairo_text_extents(cr, s.c_str(), &extents);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  // Dividing by the font size gives a width in character sizes: an advance of 15 points is 2.5.
  return extents.x_advance / kTextPoints;
}

namespace {
bool fontsShared = false;
}

void SHAREFONTS() { fontsShared = true; }

void RELEASEFONTS() {
  // Cairo's font caches hold Fontconfig objects, so they must go before Fontconfig is shut down.
  // No cairo object may still be in use at this point. After SHAREFONTS, Fontconfig is left
  // running for the rest of the process.
  cairo_debug_reset_static_data();
  if (!fontsShared) FcFini();
}

}  // namespace korvane::graphics
