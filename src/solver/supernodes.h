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

#include "solver/equations.h"

namespace korvane::solver {

// Largest number of positions in one supernode: bounds the panels (K x (K + below) doubles).
constexpr std::int32_t kSupernodeMax = 1024;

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

// Threads of the products while the supernodes are worked through. OpenBLAS stays at one
// thread: its pool, once woken, spins for a while after each product and would compete with
// the rest of the fit (on a busy machine it took most of the processor time). A product large
// enough to share is instead split into blocks of columns run on the fit's OpenMP threads, each
// block one single-threaded BLAS call; the arithmetic of every element is unchanged. Restores
// the BLAS setting at the end.
class BLASTHREADS {
 public:
  explicit BLASTHREADS(std::int32_t fitThreads);
  ~BLASTHREADS();
  BLASTHREADS(const BLASTHREADS&) = delete;
  BLASTHREADS& operator=(const BLASTHREADS&) = delete;

  // Runs fn(j0, j1) over blocks [j0, j1) covering the columns 0..n-1 of a product of `work`
  // multiply-adds whose column blocks are independent: in parallel when the product is large
  // enough to share, otherwise as one block.
  template <class F>
  void SPLIT(double work, std::int64_t n, F&& fn) const {
    const std::int64_t blocks =
        work >= kSharedBlasWork ? std::min<std::int64_t>(threads_, n / kSplitMinColumns) : 1;
    if (blocks <= 1) {
      fn(std::int64_t{0}, n);
      return;
    }
#pragma omp parallel for schedule(static, 1) num_threads(static_cast<int>(blocks))
    for (std::int64_t b = 0; b < blocks; ++b) fn(n * b / blocks, n * (b + 1) / blocks);
  }

 private:
  // Multiply-adds from which a product is shared out: tens of milliseconds of work, so that
  // the idle threads' spinning between the few shared products costs little beside them.
  static constexpr double kSharedBlasWork = 2e8;
  // Fewest columns of one block, so that each call still runs at BLAS-3 speed.
  static constexpr std::int64_t kSplitMinColumns = 32;
  int saved_, threads_;
};

// Column-major view of a panel with its leading dimension.
struct PANELVIEW {
  double* x = nullptr;
  std::int64_t ld = 0;
  double& operator()(std::int64_t i, std::int64_t j) const { return x[i + j * ld]; }
};

// Copies the factor rows of supernode t into its panel (rows 0..K-1 and the shared columns from
// `firstShared` on; 1 skips the response column). Returns the panel over `buffer`.
PANELVIEW GATHERPANEL(NODEPOOL& pool, const FACTORROWS& rows, std::int32_t t,
                      std::int32_t firstShared, std::vector<double>& buffer);

}  // namespace korvane::solver
