// The supernode partition of a factor pattern, shared by the factorisation and the selected
// inverse, and the small dense helpers both use on a supernode's panel.
//
// A supernode is a run of consecutive positions hi, hi-1, ..., lo (eliminated in that order)
// whose factor rows share the columns below lo: row r holds those columns, then lo..r-1, then
// its diagonal. Its panel is the column-major matrix X with one column per position (column j
// for position hi-j) and one row per column of the supernode: rows 0..K-1 are the positions
// hi, hi-1, ..., lo themselves, rows K.. the shared columns in ascending order. X(i, j), i >= j,
// is the element of row hi-j at that column; the strict upper part of the first K rows is unused.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>

#include <omp.h>

#include "jobcontrol/lapack.h"
#include "solver/equations.h"

namespace korvane::solver {

// Largest number of positions in one supernode: bounds the panels (K x (K + below) doubles).
constexpr std::int32_t kSupernodeMax = 1024;
// Columns per block of the blocked factorisation of a panel.
constexpr std::int64_t kSupernodePanelBlock = 64;
// Panel columns per share of the updates of a supernode of more positions: each share takes
// the part of every update that falls in its columns, so that the shares can run side by side.
constexpr std::int64_t kUpdateShare = 64;

// Relaxed amalgamation of a newly built factor pattern: a supernode joins the supernode just
// below it that holds its parent when the merge costs fewer multiply-adds than it saves; the
// rows of the merged run are given common columns, the missing ones as explicit zero nodes, and
// all rows are packed anew at the top of `pool` (CROWPTR rewritten). At most `budget` nodes are
// added. Returns the nodes added.
std::int64_t AMALGAMATE(NODEPOOL& pool, FACTORROWS& rows, std::int32_t ndense,
                        std::int32_t nexteqn, std::int64_t budget);

// Share of the factor's nodes that the explicit zeros of the amalgamation may add.
constexpr double kAmalgamationShare = 0.5;

// Finds the supernodes and the left-looking update lists of the factor rows `rows.CROWPTR` over
// the columns of `pool`, unless `rows.SN` already describes this pattern. `force` rebuilds.
void FINDSUPERNODES(NODEPOOL& pool, FACTORROWS& rows, std::int32_t ndense, std::int32_t nexteqn,
                    bool force);

// Splits large products into blocks of columns run on `threads` OpenMP threads, each block one
// single-threaded BLAS call. Blocks start at multiples of kSplitMinColumns: the BLAS kernels
// work on groups of a few columns and give a lone last column of a block other rounding, so
// blocks cut anywhere else would make the results depend on the number of threads; cut there,
// every element gets the same arithmetic however many blocks there are. Inside work already
// shared out over threads it is given one thread, so that no parallel region is nested in
// another.
class PRODUCTSPLIT {
 public:
  // A shared product gives each thread at least `sharedWork` multiply-adds (SHAREDPRODUCTWORK;
  // 0 shares every product that has columns enough).
  explicit PRODUCTSPLIT(std::int32_t threads, double sharedWork = 0.0)
      : threads_(std::max(1, threads)), sharedWork_(sharedWork) {}

  // Runs fn(j0, j1) over blocks [j0, j1) covering the columns 0..n-1 of a product of `work`
  // multiply-adds whose column blocks are independent: in parallel on as many threads as the
  // product gives each a block's worth of work, otherwise as one block.
  template <class F>
  void SPLIT(double work, std::int64_t n, F&& fn) const {
    const double byWork = sharedWork_ > 0.0 ? work / sharedWork_ : static_cast<double>(threads_);
    const std::int64_t blocks = std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min(byWork, static_cast<double>(threads_))), n / kSplitMinColumns);
    if (blocks <= 1) {
      fn(std::int64_t{0}, n);
      return;
    }
    auto start = [&](std::int64_t b) {
      return b == blocks ? n : n * b / blocks / kSplitMinColumns * kSplitMinColumns;
    };
#pragma omp parallel for schedule(static, 1) num_threads(static_cast<int>(blocks))
    for (std::int64_t b = 0; b < blocks; ++b) fn(start(b), start(b + 1));
  }
  // Runs fn(i) for the independent pieces i = 0..count-1 of a product of `work` multiply-adds,
  // the first pieces first: side by side on as many threads as the work gives each a block's
  // worth (pieces taken by the next free thread), otherwise in order on this one. The pieces
  // are fixed by the caller, so the results do not depend on the threads.
  template <class F>
  void EACH(double work, std::int64_t count, F&& fn) const {
    const double byWork = sharedWork_ > 0.0 ? work / sharedWork_ : static_cast<double>(threads_);
    const std::int64_t threads = std::min<std::int64_t>(
        static_cast<std::int64_t>(std::min(byWork, static_cast<double>(threads_))), count);
    if (threads <= 1) {
      for (std::int64_t i = 0; i < count; ++i) fn(i);
      return;
    }
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(threads))
    for (std::int64_t i = 0; i < count; ++i) fn(i);
  }
  std::int32_t THREADS() const { return threads_; }

 private:
  // Fewest columns of one block, so that each call still runs at BLAS-3 speed; blocks start
  // at its multiples.
  static constexpr std::int64_t kSplitMinColumns = 32;
  std::int32_t threads_;
  double sharedWork_;
};

// Threads of the products while the supernodes are worked through. OpenBLAS stays at one
// thread: its pool, once woken, spins for a while after each product and would compete with
// the rest of the fit (on a busy machine it took most of the processor time). Independent
// subtrees and large products are shared out over the fit's OpenMP threads instead. Restores
// the BLAS setting at the end.
class BLASTHREADS : public PRODUCTSPLIT {
 public:
  BLASTHREADS(std::int32_t fitThreads, double sharedWork) : PRODUCTSPLIT(fitThreads, sharedWork) {}

 private:
  jobcontrol::ONEBLASTHREAD oneBlasThread_;
};

// Plans the independent subtrees of the supernodes for `threads` threads (SUBTREEPTR,
// SUBTREENODES, TOP, PARALLELSUBTREES) and sizes the scratch, unless the supernodes already
// hold a plan for that many threads. A subtree is split (its root moving to TOP) while it holds
// more than a share of the work that keeps every thread busy; with one thread all supernodes
// are in TOP.
void PLANSUBTREES(SUPERNODES& sn, std::int32_t threads);

// Runs fn(t, work) over the supernodes of every subtree, the subtrees on `threads` OpenMP
// threads when the plan runs them side by side (largest first, each taken by the next free
// thread; otherwise all on the first thread's scratch), the supernodes of one subtree
// in ascending order, or descending when `descending`. `work` is the scratch of the thread.
// fn returns false to leave the rest of its subtree. An exception thrown inside is passed on
// after all threads have ended.
template <class F>
void FORSUBTREES(SUPERNODES& sn, std::int32_t threads, bool descending, F&& fn) {
  const std::int32_t count = static_cast<std::int32_t>(sn.SUBTREEPTR.size()) - 1;
  std::exception_ptr failure;
  auto runOne = [&](std::int32_t i, SUPERNODEWORK& work) {
    const std::int32_t b = sn.SUBTREEPTR[i], e = sn.SUBTREEPTR[i + 1];
    for (std::int32_t a = 0; a < e - b; ++a)
      if (!fn(sn.SUBTREENODES[descending ? e - 1 - a : b + a], work)) return;
  };
  if (threads <= 1 || !sn.PARALLELSUBTREES) {
    for (std::int32_t i = 0; i < count; ++i) runOne(i, sn.WORK[0]);
    return;
  }
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (std::int32_t i = 0; i < count; ++i) {
    try {
      runOne(i, sn.WORK[omp_get_thread_num()]);
    } catch (...) {
#pragma omp critical(korvane_subtree_failure)
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Column-major view of a panel with its leading dimension.
struct PANELVIEW {
  double* x = nullptr;
  std::int64_t ld = 0;
  double& operator()(std::int64_t i, std::int64_t j) const { return x[i + j * ld]; }
};

// The first n doubles of scratch `buffer`, grown when short (the contents are not kept).
inline double* room(kernels::ScratchBuffer& buffer, std::int64_t n) {
  return buffer.room(static_cast<std::size_t>(n));
}

// Copies the factor rows of supernode t into its panel (rows 0..K-1 and the shared columns from
// `firstShared` on; 1 skips the response column). Returns the panel over `buffer`.
PANELVIEW GATHERPANEL(NODEPOOL& pool, const FACTORROWS& rows, std::int32_t t,
                      std::int32_t firstShared, kernels::ScratchBuffer& buffer);

}  // namespace korvane::solver
