// Graphics and the start-up window. This build has no window: the routines keep the graphics
// state, and the start-up window is replaced by the usage line.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "graphics/records.h"

namespace korvane {
struct Job;
}

namespace korvane::graphics {

// Resets the graphics state at the start of every command line.
void GRAPHRESET(Job& job);

// Would write `text` into the start-up window; there is no window, so nothing is shown.
void GUISTATUSTEXT(Job& job, std::int32_t position, std::string_view text);

// Without a start-up window: prints the usage line; the caller then ends the run.
void STARTGUI(Job& job);

// Scatter plots are not drawn in this build: queues a Note naming the plot.
void PLOTDATA(Job& job, std::string_view title, std::int32_t y, std::int32_t x, std::int32_t group,
              std::string_view yName, std::string_view xName, std::string_view groupName,
              std::int32_t join);

// A point of a plot in the user coordinates of the drawing area.
struct PLOTPOINT {
  float x = 0, y = 0;
};

// Would draw the circles of a probability plot at `points`, in that order, with the reference
// line from the first point to the second. Not drawn in this build: queues a Note naming the
// plot.
void DRAWPROBPLOT(Job& job, std::string_view title, const std::vector<PLOTPOINT>& points);

}  // namespace korvane::graphics
