// The main program: command line, job loop and cycle loop.
#pragma once

namespace korvane::jobcontrol {

// Runs the program on a command line; returns the process exit code.
int KORVANEMAIN(int argc, char** argv);

}  // namespace korvane::jobcontrol
