// The kernels' view of a run, read from the job state.
#include "jobcontrol/runcontext.h"

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/timer.h"

namespace korvane::jobcontrol {

RunContext::RunContext(Job& job) : job_(job) {}

std::int32_t RunContext::threads() const { return job_.NTHREADS; }
std::int32_t RunContext::listUnit() const { return job_.LISTUNIT; }
bool RunContext::tracing() const { return (job_.TRACEFLAG & 1) != 0; }
std::ostream& RunContext::out(int unit) const { return CHANNEL(job_, unit); }
void RunContext::queue(std::string_view text, int severity) const {
  QUEUEMESSAGE(job_, text, severity);
}
void RunContext::stepTimer(std::string_view step) const { STEPTIMER(job_, step); }

}  // namespace korvane::jobcontrol
