// The start-up window of a run without arguments. This build has no window toolkit: the
// status text has nowhere to go, and the start-up window is replaced by the usage line.
#include <iostream>

#include "graphics/graphics.h"
#include "jobcontrol/job.h"

namespace korvane::graphics {

void GUISTATUSTEXT(Job&, std::int32_t, std::string_view) {}

void STARTGUI(Job& job) {
  job.run.GUIMODE = 0;
  std::cout << " Usage: korvane [-options] job.ks [arguments]" << std::endl;
}

}  // namespace korvane::graphics
