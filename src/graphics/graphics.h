// Graphics: data plots, residual plots, the variogram of spatial residuals and the heat map,
// each page written to a graph file (<stem>_SP_n, _RvE_n, _VG_n, _HeatMap) and shown in a
// window when a front end provides one. The plots share the page frame and panel layout of
// the graph state (graph.cpp) and draw through the kit (kit.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graphics/records.h"

namespace korvane {
struct Job;
}
namespace korvane::model {
struct STRUCREC;
struct DESIGNSTORE;
}

namespace korvane::graphics {

// --- Graph state, panels and graph files ---

// Start of a run: window and screen flags off, page constants, default driver and counter.
void GRAPHRESET(Job& job);
// Root window and graph-file driver; called when WINDOWOPEN is off.
void OPENGRAPHWIN(Job& job);
// Panel layout for REQPANELS from the current ranges (degenerate ranges widened).
void PANELLAYOUT(Job& job);
// Title, axis labels, the end values of the ranges and, with crossLines, the cross lines of
// every panel.
void PLOTLABELS(Job& job, std::string_view title, std::string_view xLabel, std::string_view yLabel,
                bool crossLines = true);
// The wait after a page on screen; sets REDRAW when the user asks for the page again.
void PAGEWAIT(Job& job);
// Starts the graph file OUTSTEM + tag + the driver's extension.
void HARDCOPYNAME(Job& job, std::string_view tag);
void GRAPHKITRESET(Job& job);

// An end value as the page corners show it: F20.4, kept from the blank before the number to
// column max(p + 7, 15) (at most 20), p being that blank's column.
std::string ENDVALUETEXT(double value);

// The page position of (x, y) through panel k (1-based) of the graph state.
double PANELX(const GRAPHSTATE& g, int k, double x);
double PANELY(const GRAPHSTATE& g, int k, double y);

// Point thinning of the scatter plots: a point in a crowded density cell is drawn only now
// and then.
class DENSITYCELLS {
 public:
  explicit DENSITYCELLS(std::size_t cells) : counts_(cells, 0) {}
  void clear() { std::fill(counts_.begin(), counts_.end(), 0); }
  // Counts a point in the cell of page position (px, py); true when it is drawn.
  bool take(double px, double py, double shift = 0.0);

 private:
  std::vector<std::int32_t> counts_;
};

// --- Plots ---

// The PLOT statement: variable `first` across, `second` upwards, one panel per level of the
// group variable (0 for none); join links points of rising x.
void PLOTDATA(Job& job, std::string_view title, std::int32_t first, std::int32_t second, std::int32_t group,
              std::string_view firstName, std::string_view secondName, std::string_view groupName,
              std::int32_t join);

// Residuals against fitted values with the normal-probability inset. With positiveResponse,
// records whose fitted value plus residual is within 1e-10 of 0 (no response) are left out.
void PLOTRESIDFIT(Job& job, std::span<const double> fitted, std::span<const double> resid,
                  std::string_view xLabel, std::string_view yLabel, std::string_view title,
                  bool positiveResponse);
// One panel per residual section (RESIDTERMS), four to a page beyond nine sections.
void PLOTRESIDLEVEL(Job& job, std::span<const double> fitted, std::span<const double> resid,
                    std::string_view xLabel, std::string_view yLabel, std::string_view title,
                    bool positiveResponse);
// Residuals against fitted values of a rows x columns section, one panel per column level.
void PLOTSPATIAL(Job& job, std::span<const double> resid, std::span<const double> fitted,
                 const model::STRUCREC& rows, const model::STRUCREC& cols, std::string_view name);

// Sample semivariogram of an nr x nc field of residuals (row index slowest): nr + 1 rows of
// nc + 1 values, lag (r, c) at r (nc + 1) + c, the mean over the pairs at that lag of half
// the squared difference; only non-negative lags in both directions.
std::vector<double> SEMIVARIOGRAM(std::span<const double> resid, std::int32_t nr, std::int32_t nc);
// The variogram page of a rows x columns section: residual map, residuals against fitted
// values and the semivariogram as a wire frame. `response` holds each cell's data value.
void WVGRAM(Job& job, std::span<const double> response, std::span<const double> resid,
            std::span<const double> fitted, const model::STRUCREC& rows, const model::STRUCREC& cols,
            std::string_view name);

// Hue of a value on the map scale: 360 at vmin down to 120 at vmax; 240 when the values do
// not spread. MAPCOLOUR is the full colour of that hue (RGB).
std::int32_t MAPHUE(double v, double vmin, double vmax);
std::int32_t MAPCOLOUR(double v, double vmin, double vmax);
// A matrix (nrows x ncols, column by column) as a field of coloured cells in <stem>_HeatMap.
void HEATMAP(Job& job, std::span<const float> values, std::int32_t ncols, std::int32_t nrows);

// The residual graphs after the residual file, chosen by the residual model: no residual
// terms, residuals against fitted values; one-dimensional sections, one panel each;
// rows x columns sections, the variogram (or the plot by column when the column structure
// has a class code of 8 or above).
void RESIDUALGRAPHS(Job& job, const model::DESIGNSTORE& design, const double* fitted, const double* resid,
                    bool positiveResponse);

// --- Front end ---

// The start-up window: opens it (root window with menu and toolbar, the seven help lines)
// and carries out the user's commands until Run hands a command file over in JOBFILE, or
// Exit or closing the window sets the quit word. Without a window backend in the kit, prints
// the usage line instead.
void STARTGUI(Job& job);
// One command of the menu or toolbar; Exit sets `quit`, Run sets `leave`.
void GUICOMMAND(Job& job, std::int32_t command, std::int32_t& quit, std::int32_t& leave);
// New: a template command file for a chosen data file, named in the new project dialog.
void NEWJOBGUI(Job& job);
// Help, UserGuide: the user guide in the document viewer, or a message where it is missing.
void SHOWUSERGUIDE(Job& job);
// The paths where the user guide is looked for, in order: on macOS hosts the application
// bundle, the user's ~/Korvane/doc, and beside the program's own file.
std::vector<std::string> USERGUIDEPATHS(std::int32_t osInfo, std::string_view home, std::string_view programPath);
// A text at x = 40 and height `position` of the start-up window; without a window, nothing.
void GUISTATUSTEXT(Job& job, std::int32_t position, std::string_view text);
// The fit's iteration line: its first kIterationStatusWidth characters go into part 1 of the
// root window's status bar.
void ITERATIONSTATUS(Job& job, std::string_view line);
// A message in the About dialog: the text, ": " and the end of the current command file.
void GUIFILEMESSAGE(Job& job, std::string_view text);
// The seven help lines of the start-up window.
void GUISTARTTEXT(Job& job);

}  // namespace korvane::graphics
