// The list of live temporary files: fixed slots of fixed size, each with an atomic state.
#include "jobcontrol/temporaries.h"

#include <climits>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace korvane::jobcontrol {

namespace {

// Result files open at one time: the channel table's and a few written outside it.
constexpr int kEntries = 256;
constexpr std::size_t kNameBytes = PATH_MAX;

enum EntryState : int {
  kFree,      // may be taken
  kFilling,   // its name is being written: the handler skips it
  kLive,      // names a temporary file that exists
  kRemoving,  // taken by the handler
};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free states");

// Static storage, the states apart from the names so that a scan reads one page: pages of
// names are touched only as entries are used.
std::atomic<int> states[kEntries];
char names[kEntries][kNameBytes];

}  // namespace

int REGISTERTEMPORARY(const std::string& name) {
  if (name.size() >= kNameBytes) return -1;
  for (int k = 0; k < kEntries; ++k) {
    int expected = kFree;
    if (!states[k].compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(names[k], name.c_str(), name.size() + 1);
    states[k].store(kLive, std::memory_order_release);
    return k;
  }
  return -1;
}

void RELEASETEMPORARY(int entry) {
  if (entry < 0 || entry >= kEntries) return;
  // An entry the handler has taken stays taken: the process is ending.
  int expected = kLive;
  states[entry].compare_exchange_strong(expected, kFree);
}

void REMOVETEMPORARIES() noexcept {
  for (int k = 0; k < kEntries; ++k) {
    int expected = kLive;
    if (states[k].compare_exchange_strong(expected, kRemoving, std::memory_order_acquire)) ::unlink(names[k]);
  }
}

}  // namespace korvane::jobcontrol
