// The temporary files that result files are being written to, kept where a signal handler can
// read them. A run interrupted by a signal removes them before it ends, so that nothing
// half-written is left beside the results; the results already put in place stay whole.
// The list is fixed storage: entries are filled before they are published and taken by the
// handler with an atomic exchange, so the handler never sees a half-written name and never
// allocates.
#pragma once

#include <string>

namespace korvane::jobcontrol {

// Creates a temporary file from `pattern`, a name from the root (so that a later change of the
// working folder does not lose it) ending in "XXXXXX", which is filled in as by mkostemp, and
// records it. Asynchronous signals are held off in this thread from the creation until the file
// is recorded. Returns the open descriptor, or -1 with errno set; `entry` receives the file's
// entry, -1 when the name is too long or the list is full (such a file is not removed by an
// interrupted run).
int CREATETEMPORARY(std::string& pattern, int& entry);

// Forgets entry `entry` (from CREATETEMPORARY) once its file has been renamed or removed;
// -1 is ignored.
void RELEASETEMPORARY(int entry);

// Removes every recorded temporary file, and from then on each one as soon as it is recorded.
// Async-signal-safe: only atomic operations and unlink; meant for a handler of a signal that
// ends the run.
void REMOVETEMPORARIES() noexcept;

}  // namespace korvane::jobcontrol
