// Steps that every plot page shares, for the plot routines of this folder: the child window,
// the numbered graph file, and the end of the page with the wait for the user.
#pragma once

#include <cstdint>
#include <string_view>

#include "graphics/kit.h"

namespace korvane {
struct Job;
}

namespace korvane::graphics {

// Widens a range narrower than 1e-5 (any range with `always`) around its lower end to 0.9
// and 1.1 times it (less and plus 1e-5); for a negative value the ends are swapped so that
// the axis keeps its direction.
void WIDENRANGE(double& lo, double& hi, bool always = false);

// Writes `text` (trailing blanks dropped) centred on `centre` along the current text
// direction: across at height y, or upwards at x = y when the text stands at 90 degrees.
void CENTREDTEXT(KITSTATE& kit, double centre, double y, std::string_view text);

// The lowest free child-window slot, marked taken; when all are taken they are handed out
// again from the first.
std::int32_t TAKECHILDSLOT(Job& job);

// Opens the page's child window when pages are shown, raises PLOTCOUNTER and starts the
// graph file OUTSTEM + tag + counter.
void STARTPAGE(Job& job, std::string_view tag, std::int32_t handle);

// Ends the page: writes its graph file (a Warning when it cannot be written) and, when pages
// are shown, waits for the user. True when the user asked for the page to be drawn again.
bool FINISHPAGE(Job& job);

}  // namespace korvane::graphics
