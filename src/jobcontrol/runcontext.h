// The narrow view of a run that the numerical core (kernels, variance structures, solver)
// takes instead of the job state: the thread setting of the fit, the listing unit and the
// trace option, the channels that its notes and traces are written to, the message queue,
// the job status that tells a failure, and the step timer. It is made from the job where the
// core is called (the conversion is implicit), so the core reaches nothing else of the job.
// A context of its own serves callers outside a run (tests, tools): one thread, no trace,
// every channel one string stream, the queued messages kept in order. A context is a few
// pointers: a routine that keeps one beyond the call holds it by value, since the context made
// from a job at the call is a temporary.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

class RunContext {
 public:
  RunContext(Job& job);  // NOLINT: implicit, so that the core is called with the job
  RunContext();          // a context of its own, outside any run

  std::int32_t threads() const { return *threads_; }    // the fit's thread setting (NTHREADS)
  std::int32_t listUnit() const { return *listUnit_; }  // kScreen, or kKsl when the run lists its work
  bool tracing() const { return (*traceFlag_ & 1) != 0; }  // option D: trace lines on the listing unit
  // The stream of a channel (opened as fort.N on first use when it is not open).
  std::ostream& out(int unit) const;
  void queue(std::string_view text, int severity) const;
  void stepTimer(std::string_view step) const;  // STEPTIMER of the run
  double elapsed() const;                       // seconds since the run's timer started

  // The job status: failed() when a phase has failed (an Abort queued, a failed allocation);
  // status() its value for trace lines; fail(code) adds a fault code to it and fails the job
  // in any phase (at least 1).
  bool failed() const { return *status_ > 0; }
  std::int32_t status() const { return *status_; }
  void fail(std::int32_t code) const;
  // The run's count of repeated numerical failures (the solver stops the run above 10).
  std::int32_t& errorCount() const { return *errors_; }
  // The continuation line of a workspace Abort for `missingNodes` more nodes of the equations'
  // pool than the run's workspaces hold: the workspace needed against the machine's memory.
  std::string poolNodesNeeded(std::int64_t missingNodes) const;

  // A context of its own: the messages queued (text, severity) and the lines written.
  const std::vector<std::pair<std::string, int>>& queued() const;
  std::string written() const;

 private:
  struct Own;
  Job* job_ = nullptr;
  std::shared_ptr<Own> own_;
  const std::int32_t* threads_ = nullptr;
  const std::int32_t* listUnit_ = nullptr;
  const std::int32_t* traceFlag_ = nullptr;
  std::int32_t* status_ = nullptr;
  std::int32_t* errors_ = nullptr;
};

}  // namespace korvane::jobcontrol
