// Idle threads that sleep. OpenMP runtimes read their waiting policy once, when they are
// loaded, before main; by default idle threads spin between parallel regions. Between the
// short parallel loops of an iteration that spinning costs two to three times the processor
// time of a one-thread run for no gain in wall time, and takes cores from other work on a
// shared machine. So, unless the user has chosen a policy, the program runs itself again at
// once with OMP_WAIT_POLICY=passive (its own threads and the libraries' then sleep when idle).
// Should that fail, the run goes on with the runtime's default.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvane::driver {

inline constexpr const char* kWaitPolicyVariable = "OMP_WAIT_POLICY";

// Returns only when the policy was set already or the program could not run itself again.
inline bool RUNWITHPASSIVEWAITING(char** argv) {
  if (std::getenv(kWaitPolicyVariable) != nullptr) return true;
  if (setenv(kWaitPolicyVariable, "passive", 1) != 0) return false;
  execv("/proc/self/exe", argv);
  const int failure = errno;
  unsetenv(kWaitPolicyVariable);  // not running under the policy after all
  errno = failure;
  return false;
}

}  // namespace korvane::driver
