// The two major workspaces: RWORK (doubles) and IWORK (32-bit integers).
// Each is a bump arena: a part takes a slice by advancing the used count and keeps the
// 1-based position of the slice in its own records. Memory is reserved, not touched, so
// an unused workspace costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

struct Workspace {
  std::unique_ptr<double[]> rwork;
  std::unique_ptr<std::int32_t[]> iwork;
  std::int64_t WORKSIZE = 0;  // elements in each workspace
  std::int64_t RWUSED = 0;    // elements of RWORK in use (slices 1..RWUSED)
  std::int64_t IWUSED = 0;    // elements of IWORK in use
  std::int64_t WORKLIMIT = 0;
  std::int64_t RWTOP = 0;     // top of the usable part of RWORK
  std::int64_t IWTOP = 0;     // top of the usable part of IWORK

  // 1-based element access, as positions are handed between parts.
  double& R(std::int64_t pos) { return rwork[pos - 1]; }
  std::int32_t& I(std::int64_t pos) { return iwork[pos - 1]; }
  double* RPTR(std::int64_t pos) { return rwork.get() + (pos - 1); }
  std::int32_t* IPTR(std::int64_t pos) { return iwork.get() + (pos - 1); }
  double R(std::int64_t pos) const { return rwork[pos - 1]; }
  std::int32_t I(std::int64_t pos) const { return iwork[pos - 1]; }
  const double* RPTR(std::int64_t pos) const { return rwork.get() + (pos - 1); }
  const std::int32_t* IPTR(std::int64_t pos) const { return iwork.get() + (pos - 1); }
  bool allocated() const { return WORKSIZE > 0; }
};

inline constexpr std::string_view kWorkspaceAbort = "Major workspace is not large enough!";

// Elements in each major workspace for run option W.
std::int64_t WORKSPACEELEMENTS(std::int32_t w);

// The smallest run option W from 1 on whose workspaces hold `elements` each: the -w a message
// asks for when a job needs more room.
std::int32_t WORKSPACEOPTION(std::int64_t elements);

// The run option whose workspaces hold `missingNodes` more nodes of the equations' pool than
// `ws` has now: every node takes two elements of each workspace, and a tenth is added to spare.
std::int32_t POOLNODESOPTION(const Workspace& ws, std::int64_t missingNodes);

// Asks for transparent huge pages over the whole 2 MiB pages inside [p, p + bytes): memory that
// a run fills (the workspaces, the data) would otherwise cost a page fault per 4 KiB on first
// touch, which on a virtual machine takes longer than writing the page.
void adviseHugePages(void* p, std::size_t bytes);

// Allocates both workspaces with `elements` each; returns false when the memory is not there.
bool ALLOCATEWORKSPACE(Workspace& ws, std::int64_t elements);

// Takes `count` elements of RWORK (IWORK) above the used count and returns the 1-based
// position of the first. When the slice does not fit, queues `abortText` as an Abort and
// returns 0; nothing is written past the end.
std::int64_t TAKERWORK(Job& job, std::int64_t count, std::string_view abortText = kWorkspaceAbort);
std::int64_t TAKEIWORK(Job& job, std::int64_t count, std::string_view abortText = kWorkspaceAbort);

// True when `count` more elements fit above the used count (no Abort is queued).
bool RWORKFITS(const Workspace& ws, std::int64_t count);
bool IWORKFITS(const Workspace& ws, std::int64_t count);

}  // namespace korvane::jobcontrol
