// What the program does when it is interrupted (Ctrl-C, a kill, the terminal closing): the
// temporary files of the results it was writing are removed, and it ends by the signal, as it
// would have without a handler. The results already in place were renamed complete, so they
// stay whole; a signal that cannot be caught (SIGKILL) leaves the temporary files behind.
#pragma once

namespace korvane::driver {

// Installs the handler for SIGINT, SIGTERM and SIGHUP, once, at the start of the program.
// A signal that the program was started ignoring (under nohup, or SIGINT of a background
// job) stays ignored.
void INSTALLINTERRUPTHANDLERS();

}  // namespace korvane::driver
