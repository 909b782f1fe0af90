// The two major workspaces as bump arenas: reserved address space that is only touched where
// it is used, and the checked slices that queue an Abort instead of writing past the end.
#include "jobcontrol/workspace.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"

namespace korvane::jobcontrol {

void adviseHugePages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  // The start is rounded up and the end down to 2 MiB, so memory outside the range is not advised.
  // For 4 MiB starting at address 1 MiB, only 2 to 4 MiB is; a range with no whole huge page is
  // left alone.
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// munmap needs the length of the mapping, so the deleter carries it along with the pointer.
void Unmapper::operator()(void* p) const {
  if (p != nullptr) munmap(p, bytes);
}

namespace {

// Address space for `count` elements of T that no page of memory backs until it is written:
// the system does not count it against the memory in advance (MAP_NORESERVE), so a reservation
// as large as the machine's memory costs nothing but what a job uses.
template <class T>
std::unique_ptr<T[], Unmapper> reserveUntouched(std::int64_t count) {
  const std::size_t bytes = sizeof(T) * static_cast<std::size_t>(count);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure as MAP_FAILED, not null; it is turned into an empty pointer that the
  // caller can test.
  if (p == MAP_FAILED) return std::unique_ptr<T[], Unmapper>(nullptr, Unmapper{0});
  return std::unique_ptr<T[], Unmapper>(static_cast<T*>(p), Unmapper{bytes});
}

}  // namespace

bool ALLOCATEWORKSPACE(Workspace& ws, std::int64_t elements) {
  if (elements < 1) return false;
  auto r = reserveUntouched<double>(elements);
  auto i = reserveUntouched<std::int32_t>(elements);
  // `ws` has not been touched yet, so a failure leaves its old arenas in use; if one reservation
  // succeeded, its unique_ptr unmaps it here.
  if (!r || !i) return false;
  adviseHugePages(r.get(), sizeof(double) * static_cast<std::size_t>(elements));
  adviseHugePages(i.get(), sizeof(std::int32_t) * static_cast<std::size_t>(elements));
  // Assigning unmaps any earlier arenas, so pointers taken from RPTR or IPTR before this call are
  // no longer valid, and the used counts start again from 0.
  ws.rwork = std::move(r);
  ws.iwork = std::move(i);
  ws.WORKSIZE = elements;
  ws.RWUSED = 0;
  ws.IWUSED = 0;
  return true;
}

bool RWORKFITS(const Workspace& ws, std::int64_t count) {
  return count >= 0 && ws.RWUSED + count <= ws.WORKSIZE;
}

bool IWORKFITS(const Workspace& ws, std::int64_t count) {
  return count >= 0 && ws.IWUSED + count <= ws.WORKSIZE;
}

// `used` is the arena's own counter, advanced only on success. With 90 in use, a count of 10
// returns 91 and leaves 100. A count of 0 returns the position the next slice will also get.
static std::int64_t takeSlice(Job& job, std::int64_t& used, bool fits, std::int64_t count,
                              std::string_view abortText) {
  if (!fits) {
    QUEUEMESSAGE(job, abortText, kAbort);
    // A negative count also fails the fit test, but gives no size to report.
    if (count >= 0) QUEUEMESSAGE(job, NEEDEDWORKSPACE(used + count), kAbort);
    // Positions start at 1, so 0 cannot be mistaken for a slice.
    return 0;
  }
  const std::int64_t first = used + 1;
  used += count;
  return first;
}

std::int64_t TAKERWORK(Job& job, std::int64_t count, std::string_view abortText) {
  return takeSlice(job, job.work.RWUSED, RWORKFITS(job.work, count), count, abortText);
}

std::int64_t TAKEIWORK(Job& job, std::int64_t count, std::string_view abortText) {
  return takeSlice(job, job.work.IWUSED, IWORKFITS(job.work, count), count, abortText);
}

std::int64_t WORKSPACEELEMENTS(std::int32_t w) {
  // Widened before multiplying: from w = 24 on the product no longer fits in 32 bits.
  const std::int64_t words = w;
  // The unit changes at 99, so the size is not monotonic: 98 gives 8,515,584,000 elements, 99 only
  // 8,316,000.
  return w < 99 ? (words * 1024 + 1024) * 84000 : words * 84000;
}

std::int32_t WORKSPACEOPTION(std::int64_t elements) {
  std::int32_t w = 1;
  while (w < 99 && WORKSPACEELEMENTS(w) < elements) ++w;
  // Reaching 99 means that even option 98 is too small, so the option is counted in units of
  // 84000, rounded up: 8,515,584,001 elements give 101377.
  if (w == 99) w = static_cast<std::int32_t>(std::max<std::int64_t>(99, (elements + 83999) / 84000));
  return w;
}

std::int64_t MACHINEMEMORY() {
  return static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::int64_t>(sysconf(_SC_PAGE_SIZE));
}

std::int64_t WORKSPACEBYTES(std::int64_t elements) {
  return elements * static_cast<std::int64_t>(sizeof(double) + sizeof(std::int32_t));
}

std::int64_t JOBWORKSPACEELEMENTS(std::int32_t w, std::int64_t machineBytes) {
  // With 16 GiB of memory this gives 2,147,483,648 elements, so RWORK alone spans the whole memory
  // and IWORK half as much again; this relies on the pages being untouched until written.
  return std::max(WORKSPACEELEMENTS(w), machineBytes / static_cast<std::int64_t>(sizeof(double)));
}

std::string NEEDEDWORKSPACE(std::int64_t elements) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  char text[96];
  std::snprintf(text, sizeof text, "Workspace needed: %.1f GiB, machine memory: %.1f GiB; -w%d reserves it",
                static_cast<double>(WORKSPACEBYTES(elements)) / kGiB, static_cast<double>(MACHINEMEMORY()) / kGiB,
                WORKSPACEOPTION(elements));
  return text;
}

std::int64_t POOLNODESELEMENTS(const Workspace& ws, std::int64_t missingNodes) {
  // The 1 leaves a spare node when the tenth rounds to 0: 5 missing nodes add 12 elements, 100 add
  // 222.
  return ws.WORKSIZE + 2 * (missingNodes + missingNodes / 10 + 1);
}

}  // namespace korvane::jobcontrol
