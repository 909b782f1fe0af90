// The main program: command line, job loop and cycle loop.
#pragma once

#include "driver/phases.h"
#include "jobcontrol/stoprun.h"

namespace korvane {
struct Job;
}

namespace korvane::driver {

// Runs the jobs and cycles of one command line, once COMMANDLINE has opened the command file:
// options and qualifiers cleared, then job after job of an R series, each cycle through the
// phases to its status line. False when the run must stop (an invalid first line).
bool RUNCOMMANDLINE(Job& job, const PHASES& phases = PHASES());

// Ends a run that library code stopped (RunStopped): the diagnostic on the error stream and
// as an Abort in the results file, the status line, every file flushed and closed. Returns
// the exit code of the stop.
int ENDSTOPPEDRUN(Job& job, const jobcontrol::RunStopped& stop);

// Runs the program on a command line; returns the process exit code.
int KORVANEMAIN(int argc, char** argv);

}  // namespace korvane::driver
