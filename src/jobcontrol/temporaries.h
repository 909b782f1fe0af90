// The temporary files that result files are being written to, kept where a signal handler can
// read them. A run interrupted by a signal removes them before it ends, so that nothing
// half-written is left beside the results; the results already put in place stay whole.
// The list is fixed storage: entries are filled before they are published and taken by the
// handler with an atomic exchange, so the handler never sees a half-written name and never
// allocates.
#pragma once

#include <string>

namespace korvane::jobcontrol {

// Records the temporary file `name`, given from the root so that a later change of the working
// folder does not lose it. Returns the entry's number, or -1 when the name is too long or the
// list is full: such a file is not removed by an interrupted run.
int REGISTERTEMPORARY(const std::string& name);

// Forgets entry `entry` (from REGISTERTEMPORARY) once its file has been renamed or removed;
// -1 is ignored.
void RELEASETEMPORARY(int entry);

// Removes every recorded temporary file. Async-signal-safe: only atomic operations and
// unlink; meant for a handler of a signal that ends the run.
void REMOVETEMPORARIES() noexcept;

}  // namespace korvane::jobcontrol
