// The two major workspaces as bump arenas: allocation without touching the memory, and the
// checked slices that queue an Abort instead of writing past the end.
#include "jobcontrol/workspace.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"

namespace korvane::jobcontrol {

void adviseHugePages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

bool ALLOCATEWORKSPACE(Workspace& ws, std::int64_t elements) {
  // new[] of a trivial type leaves the memory untouched, so the pages are only
  // committed when a part writes into them.
  std::unique_ptr<double[]> r(new (std::nothrow) double[elements]);
  std::unique_ptr<std::int32_t[]> i(new (std::nothrow) std::int32_t[elements]);
  if (!r || !i) return false;
  adviseHugePages(r.get(), sizeof(double) * static_cast<std::size_t>(elements));
  adviseHugePages(i.get(), sizeof(std::int32_t) * static_cast<std::size_t>(elements));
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

static std::int64_t takeSlice(Job& job, std::int64_t& used, bool fits, std::int64_t count,
                              std::string_view abortText) {
  if (!fits) {
    QUEUEMESSAGE(job, abortText, kAbort);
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
  const std::int64_t words = w;
  return w < 99 ? (words * 1024 + 1024) * 84000 : words * 84000;
}

std::int32_t WORKSPACEOPTION(std::int64_t elements) {
  std::int32_t w = 1;
  while (w < 99 && WORKSPACEELEMENTS(w) < elements) ++w;
  if (w == 99) w = static_cast<std::int32_t>(std::max<std::int64_t>(99, (elements + 83999) / 84000));
  return w;
}

std::int32_t POOLNODESOPTION(const Workspace& ws, std::int64_t missingNodes) {
  return WORKSPACEOPTION(ws.WORKSIZE + 2 * (missingNodes + missingNodes / 10 + 1));
}

}  // namespace korvane::jobcontrol
