// The main program: command line, job loop and cycle loop.
#pragma once

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Runs the jobs and cycles of one command line, once COMMANDLINE has opened the command file:
// options and qualifiers cleared, then job after job of an R series, each cycle through the
// phases to its status line. False when the run must stop (an invalid first line).
bool RUNCOMMANDLINE(Job& job);

// Runs the program on a command line; returns the process exit code.
int KORVANEMAIN(int argc, char** argv);

}  // namespace korvane::jobcontrol
