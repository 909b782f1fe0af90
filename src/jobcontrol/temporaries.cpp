// The list of live temporary files: fixed slots of fixed size, each with an atomic state.
#include "jobcontrol/temporaries.h"

#include <climits>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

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

struct Entry {
  std::atomic<int> state{kFree};
  char name[kNameBytes];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free states");

// Static storage: pages are touched only as entries are used.
Entry entries[kEntries];

std::string absoluteName(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.string();
}

}  // namespace

int REGISTERTEMPORARY(const std::string& path) {
  const std::string name = absoluteName(path);
  if (name.size() >= kNameBytes) return -1;
  for (int k = 0; k < kEntries; ++k) {
    int expected = kFree;
    if (!entries[k].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(entries[k].name, name.c_str(), name.size() + 1);
    entries[k].state.store(kLive, std::memory_order_release);
    return k;
  }
  return -1;
}

void RELEASETEMPORARY(int entry) {
  if (entry < 0 || entry >= kEntries) return;
  // An entry the handler has taken stays taken: the process is ending.
  int expected = kLive;
  entries[entry].state.compare_exchange_strong(expected, kFree);
}

void REMOVETEMPORARIES() noexcept {
  for (Entry& entry : entries) {
    int expected = kLive;
    if (entry.state.compare_exchange_strong(expected, kRemoving, std::memory_order_acquire)) ::unlink(entry.name);
  }
}

}  // namespace korvane::jobcontrol
