// The core's view of a run, read from the job state or kept by a context of its own.
#include "jobcontrol/runcontext.h"

#include <algorithm>
#include <sstream>

#include <omp.h>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/timer.h"
#include "jobcontrol/workspace.h"

namespace korvane::jobcontrol {

// Held through a shared_ptr, so copies of a context share one Own: a message queued through a copy
// shows in queued() of the original.
struct RunContext::Own {
  std::int32_t threads = 1, listUnit = kScreen, traceFlag = 0, status = 0, errors = 0;
  std::vector<std::pair<std::string, int>> messages;
  std::ostringstream lines;
};

// Stores addresses, not values, so later changes in the job are seen and the job must outlive the
// context.
RunContext::RunContext(Job& job)
    : job_(&job),
      threads_(&job.NTHREADS),
      listUnit_(&job.LISTUNIT),
      traceFlag_(&job.TRACEFLAG),
      status_(&job.JOBSTATUS),
      errors_(&job.ERRORCOUNT) {}

RunContext::RunContext() : own_(std::make_shared<Own>()) {
  threads_ = &own_->threads;
  listUnit_ = &own_->listUnit;
  traceFlag_ = &own_->traceFlag;
  status_ = &own_->status;
  errors_ = &own_->errors;
}

std::ostream& RunContext::out(int unit) const { return job_ ? CHANNEL(*job_, unit) : own_->lines; }

// Outside a job, an Abort raises the status to at least 1, which makes failed() true; lower
// severities are just recorded.
void RunContext::queue(std::string_view text, int severity) const {
  if (job_) return QUEUEMESSAGE(*job_, text, severity);
  own_->messages.emplace_back(std::string(text), severity);
  if (severity >= kAbort) own_->status = std::max(own_->status, 1);
}

void RunContext::stepTimer(std::string_view step) const {
  if (job_) STEPTIMER(*job_, step);
}

// A START of 0 counts as a timer not started and gives 0.
double RunContext::elapsed() const {
  return job_ && job_->timer.START != 0 ? omp_get_wtime() - job_->timer.START : 0.0;
}

// The floor of 1 makes failed() true even from a negative status: -2 with code 1 gives 1, while 0
// with code 5 gives 5.
void RunContext::fail(std::int32_t code) const { *status_ = std::max(*status_ + code, 1); }

std::string RunContext::poolNodesNeeded(std::int64_t missingNodes) const {
  if (job_) return NEEDEDWORKSPACE(POOLNODESELEMENTS(job_->work, missingNodes));
  return NEEDEDWORKSPACE(POOLNODESELEMENTS(Workspace{}, missingNodes));
}

// The static empty list gives contexts made from a job something lasting to refer to.
const std::vector<std::pair<std::string, int>>& RunContext::queued() const {
  static const std::vector<std::pair<std::string, int>> none;
  return own_ ? own_->messages : none;
}

std::string RunContext::written() const { return own_ ? own_->lines.str() : std::string(); }

}  // namespace korvane::jobcontrol
