// The two major workspaces: RWORK (doubles) and IWORK (32-bit integers).
// Each is a bump arena: a part takes a slice by advancing the used count and keeps the
// 1-based position of the slice in its own records. The arenas are address space reserved
// without touching it: a page costs memory only once a part writes into it, so a job's
// workspaces are reserved as large as the machine's memory (or the -w option, when larger)
// and no job that fits in memory runs out of workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::jobcontrol {

// Returns reserved address space to the system.
struct Unmapper {
  std::size_t bytes = 0;
  void operator()(void* p) const;
};

struct Workspace {
  std::unique_ptr<double[], Unmapper> rwork;
  std::unique_ptr<std::int32_t[], Unmapper> iwork;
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

// The smallest run option W from 1 on whose workspaces hold `elements` each: the -w that
// reserves a workspace of that size.
std::int32_t WORKSPACEOPTION(std::int64_t elements);

// Bytes of memory of the machine.
std::int64_t MACHINEMEMORY();

// Bytes that workspaces of `elements` elements each take when full (a double and an integer
// an element).
std::int64_t WORKSPACEBYTES(std::int64_t elements);

// Elements in each workspace of a job: those of run option W, or as many as fill RWORK with
// `machineBytes`, whichever is more. Only the pages a job writes are taken from the machine.
std::int64_t JOBWORKSPACEELEMENTS(std::int32_t w, std::int64_t machineBytes);

// The continuation line of a workspace Abort: the workspace a job needs (`elements` in each)
// against the machine's memory, with the -w that reserves it.
std::string NEEDEDWORKSPACE(std::int64_t elements);

// The elements in each workspace that give `missingNodes` more nodes of the equations' pool
// than `ws` has now: every node takes two elements of each workspace, a tenth added to spare.
std::int64_t POOLNODESELEMENTS(const Workspace& ws, std::int64_t missingNodes);

// Asks for transparent huge pages over the whole 2 MiB pages inside [p, p + bytes): memory that
// a run fills (the workspaces, the data) would otherwise cost a page fault per 4 KiB on first
// touch, which on a virtual machine takes longer than writing the page.
void adviseHugePages(void* p, std::size_t bytes);

// Reserves both workspaces with `elements` each, untouched; returns false when the address
// space is not there.
bool ALLOCATEWORKSPACE(Workspace& ws, std::int64_t elements);

// Takes `count` elements of RWORK (IWORK) above the used count and returns the 1-based
// position of the first. When the slice does not fit, queues `abortText` as an Abort with the
// NEEDEDWORKSPACE line and returns 0; nothing is written past the end.
std::int64_t TAKERWORK(Job& job, std::int64_t count, std::string_view abortText = kWorkspaceAbort);
std::int64_t TAKEIWORK(Job& job, std::int64_t count, std::string_view abortText = kWorkspaceAbort);

// True when `count` more elements fit above the used count (no Abort is queued).
bool RWORKFITS(const Workspace& ws, std::int64_t count);
bool IWORKFITS(const Workspace& ws, std::int64_t count);

}  // namespace korvane::jobcontrol
