// The job state: every program-wide record of a run, passed by reference to the routines
// that read or change it. Each subsystem keeps its records in its own header; this struct
// gathers them so that a test can build a small job and call one routine.
#pragma once

#include <cstdint>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"

namespace korvane {

struct Job {
  // Job status: 0 running, > 0 failed in the phase with that code, -1 end of job reached.
  std::int32_t JOBSTATUS = 0;
  std::int32_t PHASECODE = 0;
  std::string STATUSTEXT;  // status words of the final line, written whole

  jobcontrol::MSGQUEUE messages;
  jobcontrol::CHANNELTABLE channels;
  jobcontrol::Workspace work;
};

}  // namespace korvane
