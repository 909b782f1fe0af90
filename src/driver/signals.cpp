// The handler of the signals that end a run: remove the live temporary files, then end by the
// same signal with its default action, so that the exit status still says which signal it was.
#include "driver/signals.h"

#include <signal.h>

#include "jobcontrol/temporaries.h"

namespace korvane::driver {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only async-signal-safe calls. The disposition was reset to the default on entry
// (SA_RESETHAND), so the signal raised again ends the process once the handler returns.
void endOnSignal(int signal) {
  jobcontrol::REMOVETEMPORARIES();
  ::raise(signal);
}

}  // namespace

void INSTALLINTERRUPTHANDLERS() {
  struct sigaction action {};
  action.sa_handler = endOnSignal;
  action.sa_flags = SA_RESETHAND;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : kEndingSignals) ::sigaddset(&action.sa_mask, signal);  // one cleanup at a time
  for (const int signal : kEndingSignals) {
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace korvane::driver
