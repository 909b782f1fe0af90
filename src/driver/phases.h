// The phases of a cycle as the main program runs them, and the routines of the subsystems
// that it hands to the runtime at start-up.
#pragma once

#include <cstdint>
#include <functional>

namespace korvane {
struct Job;
}

namespace korvane::driver {

// The phase routines of a cycle, each the subsystem's own routine unless replaced: the main
// program calls them in this order, testing the job status after each. A test of the job
// and cycle loops replaces the ones it does not want to run.
struct PHASES {
  std::function<void(Job&)> FIELDDEFS;       // field definitions (and their listing, option L)
  std::function<void(Job&)> READDATA;        // the data file
  std::function<void(Job&)> READSTATEMENTS;  // model line and statements
  std::function<void(Job&)> GRIDRECORDS;     // spatial record layout
  std::function<void(Job&)> SETUPTERMS;      // default residual model
  std::function<void(Job&)> FORMDESIGN;      // the design rows (job.model.DESIGN)
  std::function<void(Job&)> FIT;             // the fit and, when it ran, its report

  PHASES();
};

// Hands the runtime the routines of later subsystems it reaches while reading the command
// file (variable lookup, !FORMAT, !SPL, PVA lists, !CON, !SUB and !MBF lines) and the
// report reaches after the residual file (the residual graphs); routines already set are kept.
void INSTALLROUTINES(Job& job);

}  // namespace korvane::driver
