// The list of live temporary files: fixed slots of fixed size, each with an atomic state.
#include "jobcontrol/temporaries.h"

#include <climits>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace korvane::jobcontrol {

namespace {

// Result files open at one time: the channel table's and a few written outside it.
constexpr int kEntries = 256;
constexpr std::size_t kNameBytes = PATH_MAX;
// How long the handler waits for a file being created on another thread to be recorded (spins;
// the creation takes microseconds).
constexpr std::int64_t kCreationWaitSpins = std::int64_t{1} << 27;

enum EntryState : int {
  kFree,      // may be taken
  kFilling,   // its name is being written: the handler skips it
  kLive,      // names a temporary file that exists
  kRemoving,  // taken by the handler
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free states");

// Static storage, the states apart from the names so that a scan reads one page: pages of
// names are touched only as entries are used.
std::atomic<int> states[kEntries];
char names[kEntries][kNameBytes];

// Files being created and not yet recorded. A thread creating one holds asynchronous signals
// off, so a handler that waits for this count runs on another thread and cannot wait for itself.
std::atomic<int> creating{0};

// Set by REMOVETEMPORARIES before it reads the states; read by a thread after it records a file
// (both sequentially consistent), so that the one or the other removes every file.
std::atomic<bool> ending{false};

// Removes the file of entry k unless another has taken it.
void removeEntry(int k) {
  int expected = kLive;
  if (states[k].compare_exchange_strong(expected, kRemoving)) ::unlink(names[k]);
}

int record(const std::string& name) {
  if (name.size() >= kNameBytes) return -1;
  for (int k = 0; k < kEntries; ++k) {
    int expected = kFree;
    if (!states[k].compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(names[k], name.c_str(), name.size() + 1);
    states[k].store(kLive);
    if (ending.load()) removeEntry(k);
    return k;
  }
  return -1;
}

// Every signal that can arrive from outside; the ones a fault raises stay deliverable.
sigset_t asynchronousSignals() {
  sigset_t set;
  ::sigfillset(&set);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) ::sigdelset(&set, fault);
  return set;
}

}  // namespace

int CREATETEMPORARY(std::string& pattern, int& entry) {
  static const sigset_t held = asynchronousSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  ++creating;
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  const int error = errno;
  entry = fd >= 0 ? record(pattern) : -1;
  --creating;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = error;
  return fd;
}

void RELEASETEMPORARY(int entry) {
  if (entry < 0 || entry >= kEntries) return;
  // An entry the handler has taken stays taken: the process is ending.
  int expected = kLive;
  states[entry].compare_exchange_strong(expected, kFree);
}

void REMOVETEMPORARIES() noexcept {
  ending.store(true);
  for (std::int64_t spin = 0; creating.load() > 0 && spin < kCreationWaitSpins; ++spin) {
  }
  for (int k = 0; k < kEntries; ++k) removeEntry(k);
}

}  // namespace korvane::jobcontrol
