// The phase routines of other subsystems as the main program reaches them (job.routines).
#pragma once

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Fills every phase routine that is not set with a stand-in: the field definitions, the
// statements and the fit queue an Abort naming what is not available, so that the cycle
// ends with the status words of that phase; the spatial layout and term set-up do nothing.
// As each subsystem lands, its routine is assigned here instead of the stand-in.
void installDefaultRoutines(Job& job);

}  // namespace korvane::jobcontrol
