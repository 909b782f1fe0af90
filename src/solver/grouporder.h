// The group orderings of the sparse equations (!EQN 9, and its twin !EQN 7): a minimum-count
// elimination on an explicit copy of the equations' pattern. The equations stay in EQPERM
// position order throughout, split into a bottom group (eliminated last, positions NDENSE+1 ..
// NEBOT-1), a middle group still to be ordered (NEBOT..NEMID), the members of twin-row groups
// waiting for their leader (NEMID+1..NETOP) and the rows already placed (above NETOP, the
// highest eliminated first). Every move is a swap of two positions, so EQPERM is a permutation
// at every step.
//
// The pattern lives in ADJLIST, linked (column, next) nodes over the integer pairs of the node
// pool above the equation store: row e starts at its head node e - NDENSE and lists its columns
// ascending, the full symmetric pattern. With runs (!EQN 9) a plain node followed by a node of
// negative column -d stands for the columns c..d. Eliminating a row merges its live neighbour
// list into each neighbour's row, so that row counts follow the fill. Both orderings use the
// store up to their first pass (set-up, twin groups) and then a quotient graph
// (quotientgraph.cpp): an eliminated row is kept as an element that its neighbours refer to, and
// counts are bounds (small ones exact for !EQN 9), so that the time grows about linearly
// with the equations.
//
// This header is the solver's own: FORMORDER reaches the orderings through GROUPORDER, and the
// tests call the operations below on small hand-made patterns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jobcontrol/runcontext.h"
#include "solver/solver.h"

namespace korvane::solver::group {

// Term and structure words as the orderings read them (FLATTENTERMS): per model term its
// number of equations and variance link, per structure record six words (dimension, parameter
// count, class, first parameter, order, variant).
struct FLATTERMS {
  std::vector<std::int32_t> SIZES, LINKS, STRUCWORDS;
};
inline constexpr int kWordsPerStruc = 6;
FLATTERMS FLATTENTERMS(const model::MODELSTATE& model);

// A per-equation table of two words, T(1, e) and T(2, e).
struct PairTable {
  std::vector<std::int32_t> w;
  void assign(std::int32_t n) { w.assign(2 * static_cast<std::size_t>(n) + 2, 0); }
  std::int32_t& operator()(int word, std::int64_t e) { return w[2 * e + word - 1]; }
};

// A fault of the ordering: the code added to JOBSTATUS and the site that found it. Internal
// inconsistencies of the pattern (VEAB, ExtraK, E641A_3000) carry code 0.
struct OrderingFault {
  std::int32_t code = 0;
  std::string site;
};

// An extended factor-analytic term at one end of a direct product: its equations' offset
// (negative when the factor-analytic dimension is the outer one), outer and inner dimensions
// and level count.
struct XFARECORD {
  std::int32_t offset = 0, outer = 0, inner = 0, levels = 0;
};

// Fault codes added to JOBSTATUS: the store is full, an elimination of a group leader or of a
// single row found no room, the bucket sort lost rows.
inline constexpr std::int32_t kFaultRoom = 13, kFaultLeader = 17, kFaultSingle = 19, kFaultBuckets = 21;

inline constexpr int kMaxXfaRecords = 40;
inline constexpr int kMaxShortList = 499;

class GroupOrdering {
 public:
  // runs: the !EQN 9 store (runs of consecutive columns); false for !EQN 7.
  GroupOrdering(const RunContext& ctx, EQUATIONS& eq, EQPERMVIEW perm, bool runs);

  // The whole ordering (set-up, passes, sweeps, finish). Returns false, with the fault in
  // `fault`, when it had to give up; EQPERM is a permutation either way.
  bool run(const FLATTERMS& terms);

  // --- set-up --------------------------------------------------------------------------
  void scanTerms(const FLATTERMS& terms);  // XFANEST records
  void placeEmptyRows();                   // empty rows to the top, the rest upwards
  bool reserveStore();                     // ADJLIST over the pool's free pairs
  void buildStore();                       // copy, transposed entries, runs, counts
  void absorbShortRows();
  void delayFactorAnalyticRows();

  // --- the adjacency store (row operations) ----------------------------------------------
  std::int64_t HEAD(std::int32_t e) const { return e - NDENSE; }
  std::int32_t& COL(std::int64_t k) { return ADJLIST[2 * k - 2]; }
  std::int32_t& NXT(std::int64_t k) { return ADJLIST[2 * k - 1]; }
  std::int64_t NEWNODE();
  void FREENODE(std::int64_t k);
  void EORFREENODE(std::int64_t& current, std::int64_t previous);
  // Calls f(a, b) for each stored interval of columns a..b of row e, head included.
  template <typename F>
  void forEachRun(std::int32_t e, F&& f);
  // Calls f(c) for each column of row e after its right-hand-side column, runs expanded.
  template <typename F>
  void forEachColumn(std::int32_t e, F&& f);
  std::vector<std::int32_t> columnsOf(std::int32_t e);  // for tests and listings
  void EORVERIFYROW(std::int32_t e);
  std::int64_t rowCost(std::int32_t e);
  std::int32_t EORROWCOST();
  bool R7WEAB(std::int32_t pivotPos, std::int32_t weight);
  // Merges the ascending list into the row of `target`: directly (R7WEABDUMP, mergePlain) or,
  // for a long row, through its column index.
  void mergeList(const std::vector<std::int32_t>& list, std::int32_t target);
  void R7WEABDUMP(const std::vector<std::int32_t>& list, std::int32_t target);
  void mergePlain(const std::vector<std::int32_t>& list, std::int32_t target);
  void flushLongRow(std::int32_t e);
  // Lists the sparse neighbours of the pivot whose count does not exceed its own (to be placed
  // right after it) and lowers the counts of the pivot's list by their weight.
  void listShortRows(std::int32_t pivot, const std::vector<std::int32_t>& list, std::int64_t dense);

  // --- the quotient graph (quotientgraph.cpp) ------------------------------------------------
  void buildQuotient();
  // A column is live while it is dense or its row stands in the middle group.
  bool liveColumn(std::int32_t c) { return c <= NDENSE || (perm.POS(c) >= NEBOT && perm.POS(c) <= NEMID); }
  std::int32_t columnWeight(std::int32_t c) { return c <= NDENSE ? 1 : groupSize(c); }
  // Calls f(c) once for each live column of row e other than e (its own columns and those of
  // its elements), dropping dead columns and absorbed elements from the lists on the way.
  template <typename F>
  void forEachLive(std::int32_t e, F&& f);
  // Row e leaves the middle group other than by its elimination: its elements lose its weight.
  void leaveGraph(std::int32_t e, std::int32_t weight);
  std::int32_t exactCount(std::int32_t e);
  std::int32_t countFor(std::int32_t e, std::int32_t bound);
  void eliminateInQuotient(std::int32_t pivot, std::int32_t weight);

  // --- positions --------------------------------------------------------------------------
  void swapPositions(std::int32_t p, std::int32_t q);  // exchanges the rows at positions p, q
  void EORTAKEROW(std::int32_t e);
  void EORMOVEROW(std::int32_t p);
  void EORSWAP7(std::int32_t p);
  bool placed(std::int32_t c) { return ROWMARK(1, c) == -1; }

  // --- twin-row groups --------------------------------------------------------------------
  void EORSORTGROUPS();
  std::int32_t groupSize(std::int32_t e) { return ISZ(2, e) > 0 ? ISZ(2, e) + 1 : 1; }
  std::vector<std::int32_t> membersOf(std::int32_t leader);
  // Places the waiting members of a leader (those already placed are passed over, with a line
  // on the screen when `report` is set) and dissolves the group.
  void placeMembers(std::int32_t leader, bool report = false);
  void memberToBottom(std::int32_t m);
  void removeFromNeighbours(std::int32_t e);
  void insertBetween(std::int64_t prevStart, std::int64_t prevEnd, std::int64_t next,
                     std::int32_t x, std::int64_t& cur);
  // True when rows a and b hold the same columns, a without skipA and b without skipB.
  bool sameColumns(std::int32_t a, std::int32_t b, std::int32_t skipA, std::int32_t skipB);

  // Shared state (the Part's names).
  const RunContext ctx;  // held by value: a context made from the job at the call is a temporary
  EQUATIONS& eq;
  EQPERMVIEW perm;
  const bool runs;
  std::int32_t NDENSE = 0, NEXTEQN = 0;
  std::int32_t* ADJLIST = nullptr;
  std::int64_t WORKLEN = 0;  // nodes ADJLIST can hold
  std::int64_t LL = 0;       // nodes of ADJLIST in use
  std::int64_t ADJFREE = 0;  // free chain (0: empty)
  PairTable ROWCOUNT, ISZ, ROWMARK;
  std::vector<std::int32_t> ORDLIST, SHORTLIST, COLLECTED;
  std::vector<XFARECORD> XFANEST;
  std::int32_t NEBOT = 0, NEMID = 0, NETOP = 0, GRPD = 0, LMVC = 0, CNTBOUND = 1, IN = 0;
  std::int32_t M0 = 0, M1 = 0;
  std::int64_t BESTCOST = 1;       // best known row cost
  std::int32_t COSTCURSOR = 0;     // search cursor of the row cost
  std::int32_t NONADJGROUPS = 0;   // non-adjacent groups found
  OrderingFault fault;

 private:
  enum class Next { kSweep, kNewPass, kFinish, kSortAgain };
  bool listing() const { return ctx.listUnit() >= kKsl; }
  bool tracing() const { return ctx.tracing() != 0; }
  void rebuildPositions();
  void zeroRhsGroups();
  bool zeroRhsGroupTaken(std::int32_t e);
  void eliminateGroupAtOnce(std::int32_t leader);
  void releaseDelays();
  void bottomByCount();
  Next bucketSort();
  bool bottomGroup();
  Next window(bool trimOnly);
  Next sweeps();
  void moveHugeRowsToBottom(bool& finish);
  std::int32_t betterAt(std::int32_t scanPos);
  void eliminate(std::int32_t pos);
  Next statistics();
  void finish();
  void listAtEnd();
  [[noreturn]] void faultPath(std::int32_t code, std::int32_t row);
  [[noreturn]] void inconsistent(const char* site);

  struct Stop {};  // thrown by faultPath and inconsistent, caught by run()

  // Long rows (count kLongRow or more) take merged columns through a sorted copy of their
  // columns and a sorted list of the columns not yet written into the row, which is written
  // in one pass when the row is read or the list has grown to an eighth of the row. Merging a
  // few columns into a long row then costs a binary search instead of a walk of the row; the
  // rows and counts are those of the direct merge.
  struct LongRow {
    std::vector<std::int32_t> cols, pending;
  };
  LongRow& longRow(std::int32_t e);
  void dropLongRow(std::int32_t e);
  std::vector<std::int32_t> longIndex_;  // per equation: 1 + its entry in longRows_, 0 none
  std::vector<LongRow> longRows_;
  std::vector<std::int32_t> freeLongRows_;
  void intervalsOf(std::int32_t e, std::int32_t skip,
                   std::vector<std::pair<std::int32_t, std::int32_t>>& out);
  void setUp();
  void passes();
  void workOffShortList();
  std::vector<std::int64_t> lastNode_;
  std::vector<std::pair<std::int32_t, std::int32_t>> runsA_, runsB_;
  const FLATTERMS* terms_ = nullptr;
  bool finished_ = false;
  bool zeroMode_ = false, zeroPending_ = false;
  std::int32_t B0_ = 0, unmarked_ = 0;
  std::int32_t rejects_ = 0, sweepLimit_ = 12, minRejected_ = 0;
  std::int64_t sumRejected_ = 0;
  std::int32_t scan_ = 0;
  std::vector<std::int32_t> scratch_;
  std::int32_t counters_[5] = {0, 0, 0, 0, 0};

  // The quotient graph: per equation its own remaining columns (for an eliminated pivot, its
  // element's columns) and the elements it belongs to; per element the weight of its live
  // columns and, during an elimination, the weight outside the pivot's list.
  void verifyQuotientRow(std::int32_t e);
  void absorbElement(std::int32_t el);
  void formElement(std::int32_t pivot, const std::vector<std::int32_t>& list);
  std::int64_t recountOutside(std::int32_t el, std::int32_t inList);
  void updateNeighbours(std::int32_t pivot, const std::vector<std::int32_t>& list, std::size_t dense);
  std::int32_t nextVarStamp();
  std::int32_t nextElemStamp();
  bool quotient_ = false;
  std::vector<std::vector<std::int32_t>> qvars_, qelems_;
  std::vector<std::int64_t> elemWeight_, outside_;
  std::vector<char> absorbed_;
  std::vector<std::int32_t> varMark_, elemMark_, hubs_;
  std::vector<std::size_t> recountAt_;  // per hub: element count of its next exact recount
  std::vector<std::int32_t> exactCount_;  // per row: its count when last counted exactly
  // Per row: its leading elements whose columns its own list already holds (written there by
  // the last exact count), so that a reader passes over them.
  std::vector<std::size_t> qflat_;
  std::vector<std::int32_t> unionScratch_;
  std::int32_t varStamp_ = 0, elemStamp_ = 0;
};

template <typename F>
void GroupOrdering::forEachLive(std::int32_t e, F&& f) {
  const std::int32_t seen = nextVarStamp();
  varMark_[e] = seen;
  auto visitList = [&](std::vector<std::int32_t>& cols) {
    std::size_t kept = 0;
    for (std::int32_t c : cols) {
      if (!liveColumn(c)) continue;
      cols[kept++] = c;
      if (varMark_[c] == seen) continue;
      varMark_[c] = seen;
      f(c);
    }
    cols.resize(kept);
  };
  visitList(qvars_[e]);
  std::vector<std::int32_t>& elems = qelems_[e];
  const std::size_t flat = qflat_[e];
  std::size_t kept = 0, keptFlat = 0;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const std::int32_t el = elems[i];
    if (absorbed_[el]) continue;
    elems[kept++] = el;
    if (i < flat) ++keptFlat;
    else visitList(qvars_[el]);
  }
  elems.resize(kept);
  qflat_[e] = keptFlat;
}

template <typename F>
void GroupOrdering::forEachRun(std::int32_t e, F&& f) {
  if (longIndex_[e] > 0) flushLongRow(e);
  std::int64_t n = HEAD(e);
  while (n != 0) {
    const std::int32_t a = COL(n);
    const std::int64_t m = NXT(n);
    if (runs && m != 0 && COL(m) < 0) {
      f(a, -COL(m));
      n = NXT(m);
    } else {
      f(a, a);
      n = m;
    }
  }
}

template <typename F>
void GroupOrdering::forEachColumn(std::int32_t e, F&& f) {
  forEachRun(e, [&](std::int32_t a, std::int32_t b) {
    for (std::int32_t c = std::max(a, 2); c <= b; ++c) f(c);
  });
}

// The ordering step for !EQN 7 and 9: flattens the terms, runs the ordering, completes EQPERM
// and checks that it is a permutation with the dense block in place. A fault ends the job
// with an Abort naming the method and records the method in EQNFALLBACK, so that the later
// jobs of the run use !EQN 8.
void GROUPORDER(const RunContext& ctx, const model::MODELSTATE& model, EQUATIONS& eq, EQPERMVIEW perm,
                std::int32_t method, std::int32_t& EQNFALLBACK);

// After a group ordering failed in this run (EQNFALLBACK not 0), !EQN 7 and 9 become 8 (with a
// Note).
void GROUPORDERFALLBACK(const RunContext& ctx, std::int32_t& method, std::int32_t EQNFALLBACK);

}  // namespace korvane::solver::group
