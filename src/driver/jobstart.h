// Job start: the first lines of the command file, the run options, the output stem, the
// argument words, the output files and the two major workspaces.
#pragma once

#include <cstdint>
#include <string>

#include "jobcontrol/workspace.h"

namespace korvane {
struct Job;
}

namespace korvane::driver {

struct PHASES;

// Elements in each major workspace for run option W (kept with the workspaces).
using jobcontrol::WORKSPACEELEMENTS;

// Begins a cycle: first line and options, title, workspaces, run header, field definitions
// and data. False when the run must stop (an invalid first line: text before its first "!").
bool STARTJOB(Job& job, const PHASES& phases);

// Turns the option token and the options line in JOBLINE (the first line) into RUNOPTIONS,
// builds the output stem, splits the argument words and opens the job's output files.
// False for an invalid first line (its message is written to the screen).
bool JOBOPTIONS(Job& job);

}  // namespace korvane::driver
