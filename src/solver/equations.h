// The mixed-model equations of one pass: a packed dense block for the first NDENSE equations
// and a pool of linked sparse rows for the others, plus the tables that the ordering, the
// factorisation and the selected inverse hand to each other.
//
// Everything is 1-based as the positions handed between routines are: node k of the pool has
// value A(k) and the pair IW(1,k) (column) / IW(2,k) (next node of the row, 0 ends the row).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/runcontext.h"
#include "kernels/kernels.h"
#include "kernels/scratch.h"

namespace korvane::solver {

using jobcontrol::RunContext;

// One pool of nodes over slices of RWORK and IWORK. The sparse rows of the equations use its
// bottom; the factor rows are packed at its top (node TOPLIMIT holds column 1 as a sentinel).
struct NODEPOOL {
  double* a = nullptr;          // a[k-1] = A(k)
  std::int32_t* iw = nullptr;   // iw[2k-2] = IW(1,k), iw[2k-1] = IW(2,k)
  std::int64_t TOPLIMIT = 0;    // highest node of the pool

  double& A(std::int64_t k) { return a[k - 1]; }
  std::int32_t& COL(std::int64_t k) { return iw[2 * k - 2]; }
  std::int32_t& NEXT(std::int64_t k) { return iw[2 * k - 1]; }
  double A(std::int64_t k) const { return a[k - 1]; }
  std::int32_t COL(std::int64_t k) const { return iw[2 * k - 2]; }
  std::int32_t NEXT(std::int64_t k) const { return iw[2 * k - 1]; }
};

// The equation store of one pass (dense block DENSETRI, linked rows SSPSTORE, LL).
struct EQUATIONS {
  double* DENSETRI = nullptr;   // packed lower triangle by rows, element (i,j) at i(i-1)/2+j
  std::int64_t DENSELEN = 0;
  NODEPOOL pool;
  std::int64_t LL = 0;          // nodes in use
  std::int64_t NODELIMIT = 0;   // last node the linked rows may take (below the structure values)
  std::int32_t NDENSE = 0;
  std::int32_t NEXTEQN2 = 0;
  std::int32_t NEXTEQN = 0;
  bool OVERFLOW = false;        // set when an insertion found the pool full; nothing was written
  // The minimum-degree refinement keeps a neighbour list as a bit set over the equations once
  // its room would reach this many integers; -1: the bit set's own size (never more room).
  std::int64_t ORDERSETFROM = -1;

  double& D(std::int64_t i, std::int64_t j) { return DENSETRI[kernels::PACKPOS(i, j) - 1]; }
  std::int64_t HEAD(std::int32_t e) const { return e - NDENSE; }
};

// The elimination order: POS(e) = EQPERM(1,e), the position of equation e; EQN(k) =
// EQPERM(2,k), the equation at position k. A view of 2*NEXTEQN integers of IWORK.
struct EQPERMVIEW {
  std::int32_t* p = nullptr;
  std::int32_t& POS(std::int64_t e) const { return p[2 * e - 2]; }
  std::int32_t& EQN(std::int64_t k) const { return p[2 * k - 1]; }
};

// The supernodes of a factor pattern: runs of consecutive positions hi, hi-1, ..., lo whose
// rows share the columns below lo (row r holds those, then lo..r-1, then its diagonal), found
// once per pattern and kept with it. Each supernode is factored and inverted as one dense panel.
// Supernodes are numbered in the order of elimination (the highest positions first).
// An update column that found no place in its target supernode's panel: the supernode, the
// entry of its update list, and the reported position, target and column.
struct INSERTIONFAILURE {
  std::int32_t SUPERNODE = 0;
  std::int64_t UPDATE = 0;
  std::int32_t POSITION = 0, TARGET = 0, COLUMN = 0;
};

// Scratch of the panel kernels of one thread (only overwritten: never zero-filled). MAP (by
// position, -1 outside the supernode being factored) places the updates in the panel; FAILURES
// lists the insertion failures met, reported after the factorisation in the order of the
// supernodes and their updates.
struct SUPERNODEWORK {
  kernels::ScratchBuffer PANEL, WORK1, WORK2, WORK3, WORK4, PIVOTS;
  std::vector<std::int32_t> MAP, INDEX, COLS;
  std::vector<INSERTIONFAILURE> FAILURES;
};

// Positions from which the last ones, forming one triangle, are a dense tail: wider than
// the panels of a supernode (kSupernodeMax).
constexpr std::int32_t kDenseTailMin = 1025;

// Shared columns up to which a supernode's selected inverse gathers Ci over them whole (32 MiB),
// and the columns of a panel beyond that.
constexpr std::int64_t kWholeInverseMax = 2048;
constexpr std::int64_t kInversePanel = 256;

struct SUPERNODES {
  // The pattern they were found from: NDENSE, NEXTEQN, CROWPTR(NDENSE), CROWPTR(0).
  std::int64_t KEY[4] = {-1, -1, -1, -1};
  std::vector<std::int32_t> LO, HI;      // positions of supernode t: LO[t]..HI[t]
  std::vector<std::int32_t> BELOW;       // columns below LO[t] (the response column included)
  std::vector<std::int32_t> DENSECOLS;   // of those, the columns of the dense block
  std::vector<std::uint8_t> ELIMINATED;  // 0: a row that is not eliminated (one position)
  std::vector<std::int32_t> OF;          // supernode of each position (index = position)
  // Left-looking update lists: supernode t is updated by the entries UPDPTR[t]..UPDPTR[t+1]-1,
  // each an earlier supernode UPDFROM whose below-columns UPDBEGIN..UPDEND-1 (0-based) fall
  // within t's positions.
  std::vector<std::int64_t> UPDPTR;
  std::vector<std::int32_t> UPDFROM, UPDBEGIN, UPDEND;
  // The same updates of the supernodes of many positions cut by shares of their panel columns:
  // share k of supernode t (SHAREFIRST[t] >= 0) takes the entries SHAREPTR[SHAREFIRST[t] + k]
  // .. SHAREPTR[SHAREFIRST[t] + k + 1] - 1, each update SHAREUPD through the below-columns
  // SHAREBEGIN..SHAREEND-1, in the order of the update list.
  std::vector<std::int64_t> SHAREFIRST, SHAREPTR, SHAREUPD;
  std::vector<std::int32_t> SHAREBEGIN, SHAREEND;
  std::vector<double> SHAREWORK;  // multiply-adds of those updates, by supernode
  // Independent subtrees of the supernode tree (each supernode's parent is the first supernode
  // it updates), planned for SCHEDTHREADS threads: subtree i holds the supernodes
  // SUBTREENODES[SUBTREEPTR[i]..SUBTREEPTR[i+1]-1] (ascending), the largest subtrees first; TOP
  // holds the eliminated supernodes above them (ascending). The factorisation runs the subtrees
  // on separate threads, then TOP; the selected inverse runs TOP, then the subtrees.
  std::int32_t SCHEDTHREADS = 0;
  std::vector<std::int32_t> SUBTREEPTR, SUBTREENODES, TOP;
  double SUBTREEWORK = 0.0;  // estimated work of all subtrees
  // Whether the plan runs the subtrees side by side (several threads and subtrees, and work
  // enough): only then do the threads beyond the first get scratch for whole supernodes.
  bool PARALLELSUBTREES = false;
  // Work (multiply-adds, as estimated) from which the subtrees, or the shares of one
  // supernode's updates, run side by side: less is done faster on one thread than by waking the
  // others, each of which spins for about 10 ms once the work is done. The results are the same
  // either way.
  double PARALLELWORK = 1e8;
  // The dense tail (solver/densetail.h): the supernode of the last positions when they form
  // one full triangle at least DENSETAILMIN wide, or -1. Its rows are factorised and inverted
  // in place by the dense tile kernels; TAILSCHUR holds its update of the dense block (packed
  // rows over its shared columns) until that is added in the order of elimination.
  std::int32_t TAIL = -1;
  std::int32_t DENSETAILMIN = kDenseTailMin;
  // The selected inverse of a supernode reads Ci over its shared columns S: gathered whole when
  // there are at most WHOLEINVERSEMAX of them, else by panels of INVERSEPANEL columns (the rows
  // of a crossed model's tail share thousands, and s^2 reals for each would take gigabytes).
  std::int64_t WHOLEINVERSEMAX = kWholeInverseMax;
  std::int64_t INVERSEPANEL = kInversePanel;
  std::vector<double> TAILSCHUR;
  kernels::KeptTiles TAILTILES;  // the tile kernels' scratch for the tail, kept between calls
  // Fewest multiply-adds of one block of a product shared out in column blocks (PRODUCTSPLIT):
  // a few milliseconds at BLAS-3 speed on one core. On an idle 8-core machine these two bounds
  // (from 5e8 per block and 1e9) took InstEval's whole run from 1.23 s to 1.02 s of wall time on
  // 8 threads, for 2.5 s of processor time instead of 1.1 s: the woken threads spin for about
  // 10 ms after each step (the OpenMP runtime's wait before it sleeps). On a busy machine fewer
  // threads are faster.
  double SHAREDPRODUCTWORK = 2e7;
  // On a machine that other work already keeps busy, the spinning threads take processors from
  // the threads that work: there threads are woken only from these bounds (InstEval on 8 threads
  // at a load of 19 on 8 cores: 1.8 s against 2.7 s with the bounds above).
  static constexpr double kBusySharedProductWork = 5e8, kBusyParallelWork = 1e9;
  void WAKEFORLARGEWORKONLY() {
    SHAREDPRODUCTWORK = kBusySharedProductWork;
    PARALLELWORK = kBusyParallelWork;
  }
  // Pivot of each position as the factorisation found it (0 when singular), by position:
  // log|C| is summed from them in the order of elimination whichever thread found them.
  std::vector<double> PIVOTVALUE;
  // Scratch of the panel kernels, one set per thread, sized with the schedule so that later
  // iterations allocate nothing: the first set for every supernode, the others for those of
  // the subtrees when the subtrees run side by side (a thread that only takes shares of a
  // large supernode's updates grows its set on first use).
  std::vector<SUPERNODEWORK> WORK;
  std::int32_t COUNT() const { return static_cast<std::int32_t>(LO.size()); }
};

// Row pointers of the factor rows and of the Ci store (indices 0..NEXTEQN+1), kept by the
// fit for as long as the order stands, with the supernodes of the factor pattern.
struct FACTORROWS {
  std::vector<std::int64_t> CROWPTR;
  std::vector<std::int64_t> CIROWPTR;
  // Place of each factor node (from CROWPTR[NDENSE] + 1 on) within its row of the Ci store,
  // columns ascending: found with CIROWPTR when the pattern is new, so that later iterations
  // move the formed inverse into place without sorting.
  std::vector<std::int32_t> CIRANK;
  // Where the entries of the equation store go in the factor rows, in the order the reload
  // visits them: the entry's equation and column and its factor node. Found on the first reload
  // of a pattern; an entry whose equation or column differs from the one recorded is searched
  // for again, so a store that changes its shape still loads correctly.
  std::vector<std::int32_t> LOADEQN, LOADCOL;
  std::vector<std::int64_t> LOADNODE;
  SUPERNODES SN;
  void CLEARLOADMAP() {
    LOADEQN.clear();
    LOADCOL.clear();
    LOADNODE.clear();
  }
  void RESIZE(std::int32_t nexteqn) {
    CROWPTR.assign(nexteqn + 2, 0);
    CIROWPTR.assign(nexteqn + 2, 0);
    CIRANK.clear();
    CLEARLOADMAP();
    SN = SUPERNODES{};
  }
};

// ---------------------------------------------------------------------------------------------
// The store: set-up and the insertion rule.

// Sets up the heads of every sparse equation (inactive above NEXTEQN2), LL and a zero
// DENSETRI. Returns false (with the workspace Abort queued) when the heads do not fit.
bool SSPSETUP(const RunContext& run, EQUATIONS& eq);

// Adds v at column c of the row whose cursor node is `cursor` (moved forward), with the
// insertion rule that keeps the head nodes in place. Returns false when the pool is full.
bool SSPINSERT(EQUATIONS& eq, std::int64_t& cursor, std::int32_t c, double v);

// The four insertion procedures of the accumulation: f*x(i) at column col(i) for the list
// entries [first, last] (1-based, inclusive) of the current row.
void SSPADDRANGE(EQUATIONS& eq, std::int64_t& cursor, const std::int32_t* col, const double* x,
                 std::int64_t first, std::int64_t last, double f);
void SSPADDROW(EQUATIONS& eq, std::int64_t& cursor, const std::int32_t* col, const double* x,
               std::int64_t n, double f);
void SSPADDNONZERO(EQUATIONS& eq, std::int64_t& cursor, const std::int32_t* col,
                   const double* x, std::int64_t n, double f);
void SSPADDRANGENZ(EQUATIONS& eq, std::int64_t& cursor, const std::int32_t* col,
                   const double* x, std::int64_t first, std::int64_t last, double f);

// Appends a node (c, value 0) after node b, which ends its row.
bool SPARSEAPPEND(EQUATIONS& eq, std::int64_t b, std::int32_t c);

// Queues the workspace Abort when an insertion ran out of room; true when all went in.
bool SSPCHECKROOM(const RunContext& run, EQUATIONS& eq);

// Listing of the equations on the listing unit.
void PRINTEQUATIONS(const RunContext& run, const std::string& label, EQUATIONS& eq, std::int32_t last);

// With tracing, the sparse rows of equations first..last on the listing unit, six (column,
// value) pairs to a line headed "PRR" and the equation.
void PRINTSPARSEROWS(const jobcontrol::RunContext& run, const EQUATIONS& eq, std::int32_t first, std::int32_t last);

// The entries of row `row` whose column is above `minColumn`, five (column, value) pairs to a
// line headed "E63" and the row (nothing for a dense or absent row).
void SPARSEROWDUMP(std::ostream& out, const EQUATIONS& eq, std::int32_t row, std::int32_t minColumn);

}  // namespace korvane::solver
