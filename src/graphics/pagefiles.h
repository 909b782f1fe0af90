// Graph files of a finished page: EPS, PNG and SVG drawn through cairo, HP-GL written as
// text. The cairo drawing of a page is offered to window front ends as well, so that a page
// looks the same on screen as in its file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graphics/kit.h"
#include "jobcontrol/resultfile.h"

typedef struct _cairo cairo_t;

namespace korvane::graphics {

struct PAGESTYLE {
  double LINEWIDTHPT = 0.2 / 25.4 * kPointsPerInch;
  bool ENCAPSULATED = true;  // PostScript with a bounding box
};

// The extension of a driver's graph files: ".eps", ".png", ".pgl", else ".svg".
std::string_view DRIVEREXTENSION(std::int32_t driver);

// Writes the page to `file` in the driver's format and puts the file in place; false (the
// file's failure says why when it is not the drawing) when it could not be written whole.
bool WRITEPAGE(const PAGE& page, std::int32_t driver, jobcontrol::ResultFile& file, const PAGESTYLE& style);

// Draws the page onto a cairo context whose units are points, origin at the top left.
void DRAWPAGE(cairo_t* cr, const PAGE& page, const PAGESTYLE& style);

// Width of a text in character sizes (the advance of its glyphs divided by the font size).
double TEXTADVANCE(std::string_view text);

// Releases the font caches that drawing texts builds up; called once, when the run ends.
// Once SHAREFONTS was called (a window toolkit draws its texts through the same font
// library) the library's own caches stay: the toolkit holds them to the end of the process.
void RELEASEFONTS();
void SHAREFONTS();

}  // namespace korvane::graphics
