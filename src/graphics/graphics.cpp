// Graphics state and the stand-ins of a build without a window: plots are noted in the
// results, the start-up window is replaced by the usage line.
#include "graphics/graphics.h"

#include <iostream>
#include <string>

#include "jobcontrol/job.h"

namespace korvane::graphics {

void GRAPHRESET(Job& job) {
  job.graph = GRAPHSTATE{};
  job.graph.HARDCOPYDRIVER = job.platform.ISWINDOWS ? 11 : 2;
}

void GUISTATUSTEXT(Job&, std::int32_t, std::string_view) {}

void STARTGUI(Job& job) {
  job.run.GUIMODE = 0;
  std::cout << " Usage: korvane [-options] job.ks [arguments]" << std::endl;
}

void PLOTDATA(Job& job, std::string_view title, std::int32_t, std::int32_t, std::int32_t,
              std::string_view, std::string_view, std::string_view, std::int32_t) {
  std::string text = "Plot not drawn (no graphics in this build): ";
  text += title;
  jobcontrol::QUEUEMESSAGE(job, text, jobcontrol::kNote);
}

void DRAWPROBPLOT(Job& job, std::string_view title, const std::vector<PLOTPOINT>&) {
  std::string text = "Plot not drawn (no graphics in this build): ";
  text += title;
  jobcontrol::QUEUEMESSAGE(job, text, jobcontrol::kNote);
}

}  // namespace korvane::graphics
