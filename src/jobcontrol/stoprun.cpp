// The one way library code stops the whole run: a RunStopped exception for the main program.
#include "jobcontrol/stoprun.h"

namespace korvane::jobcontrol {

void STOPRUN(std::string_view diagnostic) { throw RunStopped(std::string(diagnostic)); }

}  // namespace korvane::jobcontrol
