// The main program: command line, job loop and cycle loop.
#pragma once

#include <string>

#include "driver/phases.h"
#include "jobcontrol/stoprun.h"

namespace korvane {
struct Job;
}

namespace korvane::driver {

// Runs the jobs and cycles of one command line, once COMMANDLINE has opened the command file:
// options and qualifiers cleared, then job after job of an R series, each cycle through the
// phases to its status line. Returns the exit status of the process: the worst outcome of
// any cycle (kExitSuccess, kExitJobFailed), or kExitNoRun after an invalid first line.
int RUNCOMMANDLINE(Job& job, const PHASES& phases = PHASES());

// Ends a run that library code stopped (RunStopped): the diagnostic on the error stream and
// as an Abort in the results file, the qualifiers and the status line (with the stop's status
// words, when it has them), the results files of the job, the XML report and the R file put
// in place; the files that parts were writing when the run stopped are left unfinished (their
// old versions stay). Returns the exit code of the stop.
int ENDSTOPPEDRUN(Job& job, const jobcontrol::RunStopped& stop);

// The program's outer loop over one job state whose routines are installed: the banner, the
// graph state reset, the command line (`commandText` begins with the program's name) and
// its run or template; repeated while the windowed front end is active, which comes back
// after every run. Returns the process exit code: the worst outcome of the runs, or
// kExitNoRun when nothing was run.
int RUNPROGRAM(Job& job, const std::string& commandText, const PHASES& phases = PHASES());

// Runs the program on a command line; returns the process exit code.
int KORVANEMAIN(int argc, char** argv);

}  // namespace korvane::driver
