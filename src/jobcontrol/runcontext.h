// The narrow view of a run that the numerical kernels take instead of the job state: the
// thread setting of the fit, the listing unit, the channels that their notes and traces are
// written to, the message queue and the step timer. It is made from the job where a kernel is
// called (the conversion is implicit), so a kernel reaches nothing else of the job.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

class RunContext {
 public:
  RunContext(Job& job);  // NOLINT: implicit, so that kernels are called with the job

  std::int32_t threads() const;   // the fit's thread setting (NTHREADS)
  std::int32_t listUnit() const;  // kScreen, or kKsl when the run lists its work
  bool tracing() const;           // bit 0 of the trace flag: trace lines are written
  // The stream of a channel (opened as fort.N on first use when it is not open).
  std::ostream& out(int unit) const;
  void queue(std::string_view text, int severity) const;
  void stepTimer(std::string_view step) const;  // STEPTIMER of the run

 private:
  Job& job_;
};

}  // namespace korvane::jobcontrol
