// Sparse factorisation and solution of the mixed-model equations.
//
// The equations are eliminated one position at a time from the highest position down; each
// factor row k holds the columns below k (position order) of the reduced equation, unscaled,
// with the right-hand side as its first node and the pivot as its last. The dense block is
// eliminated last, from NDENSE down to 2; what is left of equation 1's diagonal is y'Py.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <vector>

#include <omp.h>

#include "jobcontrol/format.h"
#include "jobcontrol/records.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/stoprun.h"
#include "jobcontrol/timer.h"
#include "kernels/kernels.h"
#include "solver/solver.h"
#include "solver/densetail.h"
#include "solver/supernodes.h"

namespace korvane::solver {


namespace {

// A factorisation that cannot go on leaves no log-likelihood: the run stops with that status.
[[noreturn]] void stopRun(const std::string& text) {
  throw jobcontrol::RunStopped(text, jobcontrol::kStopExitCode, std::string(jobcontrol::kLogLFailed));
}

struct Solve {
  const RunContext run;  // held by value: a context made from the job at the call is a temporary
  EQUATIONS& eq;
  NODEPOOL& p;
  EQPERMVIEW perm;
  FACTORROWS& rows;
  SOLVEVECTORS& v;
  std::int32_t& NEDF;
  std::int32_t LASTPOS = 0;
  std::int64_t denseNodes = 0;  // supernodes of more than one position
  std::int64_t diagRuns = 0;

  std::int64_t& CROWPTR(std::int64_t k) { return rows.CROWPTR[k]; }
  std::int64_t first(std::int64_t k) { return rows.CROWPTR[k - 1] + 1; }
  std::int64_t last(std::int64_t k) { return rows.CROWPTR[k]; }
  double& DINV(std::int64_t k) { return v.DINV[k - 1]; }
  double& SOLN(std::int64_t e) { return v.SOLN[e - 1]; }
  double& D(std::int64_t i, std::int64_t j) { return eq.D(i, j); }
};

// ----- building the factor rows ---------------------------------------------------------------

bool headActive(EQUATIONS& eq, std::int32_t e) { return eq.pool.COL(eq.HEAD(e)) >= 1; }

// An equation with an exactly zero diagonal changes places with the first sparse equation of
// its row coupled to it, when that one would otherwise be eliminated after it.
void lagrangianSwaps(Solve& s) {
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  for (std::int64_t n = 1; n <= eq.LL; ++n) {
    const std::int32_t e = p.COL(n);
    if (p.NEXT(n) != 0 || p.A(n) != 0.0 || e <= eq.NDENSE || e > eq.NEXTEQN2) continue;
    if (!headActive(eq, e)) continue;
    for (std::int64_t m = eq.HEAD(e); m != 0; m = p.NEXT(m)) {
      const std::int32_t c = p.COL(m);
      if (c <= eq.NDENSE || std::abs(p.A(m)) <= 1e-8) continue;
      const std::int32_t pc = s.perm.POS(c), pe = s.perm.POS(e);
      if (pc < pe) {
        if (s.run.tracing())
          s.run.out(kKsl) << " Note: Lagrangian swap 20 " << c << " absorbed into " << e << ' ' << p.A(m)
                               << '\n';
        s.perm.POS(c) = pe;
        s.perm.POS(e) = pc;
        s.perm.EQN(pe) = c;
        s.perm.EQN(pc) = e;
      }
      break;
    }
  }
}

// The store's nodes regrouped by the position of the row they belong to (CSR above LL).
struct PositionRows {
  std::vector<std::int64_t> start;  // by position, NDENSE+1..NEXTEQN+1
  std::int64_t base = 0;            // first node of the CSR area
  std::int64_t end = 0;             // last node used
};

// Target row and column (positions) of node (e, c) of the row of the equation at position k.
// Nodes that would couple into an equation outside the solved system are dropped (column 0):
// that equation is never eliminated, so the value could not change any result.
inline void placeNode(Solve& s, std::int32_t k, std::int32_t c, bool rowActive,
                      std::int32_t& row, std::int32_t& col) {
  EQUATIONS& eq = s.eq;
  row = k;
  col = c;
  if (c <= eq.NDENSE) return;
  const std::int32_t pc = s.perm.POS(c);
  if (pc > k) {
    if (!rowActive || !headActive(eq, c)) {
      col = 0;
      return;
    }
    row = pc;
    col = k;
  } else {
    col = pc;
  }
}

bool regroupByPosition(Solve& s, PositionRows& pr) {
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  const std::int32_t nd = eq.NDENSE, ne = eq.NEXTEQN;
  pr.start.assign(ne + 2, 0);
  std::vector<std::int64_t>& cnt = pr.start;
  for (std::int32_t k = nd + 1; k <= ne; ++k) {
    const std::int32_t e = s.perm.EQN(k);
    if (e > eq.NEXTEQN2) {
      ++cnt[k];
      continue;
    }
    const bool active = headActive(eq, e);
    for (std::int64_t m = eq.HEAD(e); m != 0; m = p.NEXT(m)) {
      std::int32_t row, col;
      placeNode(s, k, p.COL(m), active, row, col);
      if (m == eq.HEAD(e) || col != 0) ++cnt[row];
    }
  }
  pr.base = eq.LL + 1;
  std::int64_t total = 0;
  for (std::int32_t k = nd + 1; k <= ne + 1; ++k) {
    const std::int64_t c = cnt[k];
    cnt[k] = total;
    total += c;
  }
  pr.end = pr.base + total - 1;
  if (pr.end + 2 >= p.TOPLIMIT) return false;
  std::vector<std::int64_t> fill(cnt.begin(), cnt.end());
  for (std::int32_t k = nd + 1; k <= ne; ++k) {
    const std::int32_t e = s.perm.EQN(k);
    if (e > eq.NEXTEQN2) {
      const std::int64_t n = pr.base + fill[k]++;
      p.COL(n) = p.COL(eq.HEAD(e));
      p.A(n) = p.A(eq.HEAD(e));
      s.DINV(k) = 0.0;
      continue;
    }
    const bool active = headActive(eq, e);
    double d0 = 0.0;
    for (std::int64_t m = eq.HEAD(e); m != 0; m = p.NEXT(m)) {
      std::int32_t row, col;
      placeNode(s, k, p.COL(m), active, row, col);
      if (m != eq.HEAD(e) && col == 0) continue;
      const std::int64_t n = pr.base + fill[row]++;
      p.COL(n) = col;
      p.A(n) = p.A(m);
      if (p.NEXT(m) == 0) d0 = p.A(m);
    }
    s.DINV(k) = 1e-6 * std::abs(d0) + 1e-10;
  }
  return true;
}

void outOfRoom(Solve& s, std::int32_t k, std::int64_t inUse, std::int64_t newStart) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%12d%12lld%12lld%12lld%12lld", k,
                static_cast<long long>(s.eq.LL), static_cast<long long>(inUse),
                static_cast<long long>(newStart), static_cast<long long>(s.p.TOPLIMIT));
  s.run.out(s.run.listUnit())
      << "Error: Out of workspace when fitting model.  Increase workspace." << buf << '\n';
  s.run.queue("Increase workspace or reset !EQNORDER. ", jobcontrol::kAbort);
}

// Packs the rows at the top of the pool, highest position highest, adding the fill-in of the
// elimination: every row passes its columns (but its parent and its diagonal) to its parent,
// the first column before its diagonal that belongs to an active row.
bool compactWithFill(Solve& s, PositionRows& pr) {
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  const std::int32_t nd = eq.NDENSE, ne = eq.NEXTEQN;
  std::vector<std::int32_t> childHead(ne + 2, 0), childNext(ne + 2, 0);
  std::vector<std::int32_t> mark(ne + 2, 0);
  std::vector<double> value(ne + 2, 0.0);
  std::vector<std::int32_t> cols;
  p.COL(p.TOPLIMIT) = 1;
  p.COL(p.TOPLIMIT - 1) = 1;
  std::int64_t top = p.TOPLIMIT - 1;  // last free node below the rows placed so far
  s.CROWPTR(ne) = top;
  bool faults = false;
  for (std::int32_t k = ne; k > nd; --k) {
    cols.clear();
    std::int32_t headCol = 1;
    double headVal = 0.0;
    bool hasHead = false;
    for (std::int64_t n = pr.base + pr.start[k]; n < pr.base + pr.start[k + 1]; ++n) {
      const std::int32_t c = p.COL(n);
      if (c <= 1) {
        headCol = c;
        headVal = p.A(n);
        hasHead = true;
        continue;
      }
      mark[c] = k;
      value[c] = p.A(n);
      cols.push_back(c);
    }
    if (hasHead && headCol >= 1) {
      for (std::int32_t j = childHead[k]; j != 0; j = childNext[j]) {
        for (std::int64_t n = s.first(j); n <= s.last(j) - 2; ++n) {
          const std::int32_t c = p.COL(n);
          if (c <= 1 || mark[c] == k) continue;
          mark[c] = k;
          value[c] = 0.0;
          cols.push_back(c);
        }
      }
    }
    std::sort(cols.begin(), cols.end());
    const std::int64_t len = static_cast<std::int64_t>(cols.size()) + 1;
    const std::int64_t start = top - len + 1;
    if (start <= pr.end + len) {
      outOfRoom(s, k, pr.end, start);
      return false;
    }
    p.COL(start) = hasHead ? headCol : 1;
    p.A(start) = hasHead ? headVal : 0.0;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      p.COL(start + 1 + i) = cols[i];
      p.A(start + 1 + i) = value[cols[i]];
    }
    s.CROWPTR(k - 1) = start - 1;
    top = start - 1;
    if (cols.empty() || cols.back() != k) {
      if (!faults) s.run.out(kKsl) << "E65_161 " << k << ' ' << len << '\n';
      faults = true;
      continue;
    }
    if (!hasHead || headCol < 1 || k > s.LASTPOS) continue;
    for (std::int64_t i = static_cast<std::int64_t>(cols.size()) - 2; i >= 0; --i) {
      const std::int32_t parent = cols[i];
      if (parent <= nd) break;
      const std::int32_t pe = s.perm.EQN(parent);
      if (pe <= eq.NEXTEQN2 && headActive(eq, pe)) {
        childNext[k] = childHead[parent];
        childHead[parent] = k;
        break;
      }
    }
  }
  return true;
}

void traceFill(Solve& s, std::int32_t method) {
  EQUATIONS& eq = s.eq;
  const std::int64_t nodes = s.CROWPTR(0);
  const std::int64_t n = eq.NEXTEQN2 - eq.NDENSE;
  std::int64_t longest = 0;
  double squares = 0.0;
  for (std::int64_t k = eq.NDENSE + 1; k <= eq.NEXTEQN2; ++k) {
    const std::int64_t len = s.last(k) - s.first(k) + 1;
    longest = std::max(longest, len);
    squares += static_cast<double>(len) * len;
  }
  const double g = static_cast<float>(nodes * 100.0 / std::max<std::int64_t>(eq.LL, 1) - 99.9);
  char buf[200];
  std::snprintf(buf, sizeof buf, " FILLIN %lld >> %lld%8.2f FOLD  Q%d DSAMF %d %lld %lld %lld %lld ",
                static_cast<long long>(eq.LL), static_cast<long long>(nodes - eq.LL), g * 0.01,
                method, eq.NDENSE, static_cast<long long>(n),
                static_cast<long long>((nodes - eq.LL) / (n + 1)), static_cast<long long>(longest),
                std::llround(0.5 * squares / (n + 1)));
  s.run.out(kScreen) << buf << '\n';
  if (s.run.listUnit() == kKsl) s.run.out(kKsl) << buf << '\n';
}

// A factor many times larger than the equations in a run that already takes a while suggests
// that another ordering would be faster.
void warnOnGrowth(Solve& s) {
  const double nodes = static_cast<double>(s.CROWPTR(0));
  const float g = static_cast<float>(nodes * 100.0 / std::max<std::int64_t>(s.eq.LL, 1) - 99.9);
  const double elapsed = s.run.elapsed();
  if (g > 1200.0f && elapsed > 60.0)
    s.run.queue("If job seems slow, see if !EQN 2 or !EQN 3 is faster.",
                 jobcontrol::kWarning);
}

// Merges supernodes through explicit zeros, within the room the pool leaves: the store of the
// next pass and the selected inverse's rearrangement (as many nodes as the rows) must still fit
// below the rows, and the solutions by position below the store.
void amalgamate(Solve& s) {
  const std::int64_t nodes = s.CROWPTR(0), room = s.p.TOPLIMIT - 1;
  const std::int64_t budget =
      std::min({static_cast<std::int64_t>(kAmalgamationShare * static_cast<double>(nodes)),
                room / 2 - nodes, room - s.eq.LL - s.eq.NEXTEQN - 2 - nodes});
  AMALGAMATE(s.p, s.rows, s.eq.NDENSE, s.eq.NEXTEQN, budget);
}

bool buildRows(Solve& s, std::int32_t method) {
  s.rows.CIROWPTR[s.eq.NDENSE] = 0;
  s.rows.CLEARLOADMAP();
  lagrangianSwaps(s);
  PositionRows pr;
  if (!regroupByPosition(s, pr)) {
    outOfRoom(s, s.eq.NEXTEQN, pr.end, s.p.TOPLIMIT);
    return false;
  }
  if (!compactWithFill(s, pr)) return false;
  s.CROWPTR(0) = s.CROWPTR(s.eq.NEXTEQN) - s.CROWPTR(s.eq.NDENSE);
  s.v.LOGDETC = 0.0;
  warnOnGrowth(s);
  if (s.run.tracing()) traceFill(s, method);
  amalgamate(s);
  return true;
}

// ----- reloading the values into a kept pattern -----------------------------------------------

bool rowsReusable(Solve& s) {
  const std::int32_t nd = s.eq.NDENSE, ne = s.eq.NEXTEQN;
  if (s.CROWPTR(ne) != s.p.TOPLIMIT - 1) return false;
  if (s.CROWPTR(0) + s.CROWPTR(nd) != s.CROWPTR(ne)) return false;
  // A store that has grown into the rows has overwritten part of the pattern: build anew.
  if (s.eq.LL >= s.CROWPTR(nd)) return false;
  if (s.p.COL(s.CROWPTR(nd) + 1) != 1) return false;
  // An equation that became inactive (its variance parameter reached zero) or active again
  // since the rows were built changes the pattern: its row was built without, or with, the
  // couplings of an active row and starts with column 1 only when it was active.
  for (std::int32_t k = nd + 1; k <= ne; ++k) {
    const std::int32_t e = s.perm.EQN(k);
    if (e > s.eq.NEXTEQN2) continue;
    if (headActive(s.eq, e) != (s.p.COL(s.first(k)) >= 1)) return false;
  }
  return true;
}

// The node of column c (> 1) of factor row k (bisection on the columns), 0 when the row has none.
std::int64_t findNode(Solve& s, std::int64_t k, std::int32_t c) {
  NODEPOOL& p = s.p;
  std::int64_t lo = s.first(k), hi = s.last(k);
  while (hi - lo >= 4) {
    const std::int64_t mid = (lo + hi) / 2;
    if (p.COL(mid) < c) lo = mid + 1;
    else hi = mid;
  }
  for (std::int64_t n = lo; n <= hi; ++n)
    if (p.COL(n) == c) return n;
  return 0;
}

void missingNode(Solve& s, std::int64_t k, std::int32_t c, double value) {
  NODEPOOL& p = s.p;
  char buf[96];
  std::snprintf(buf, sizeof buf, "E65_LOADC_406 %7d%7d%7d%12.4g skipped", c, p.COL(s.first(k)),
                p.COL(s.last(k)), value);
  s.run.out(kKsl) << buf << '\n';
  if (++s.run.errorCount() > 10) stopRun(" Serious failure in SOLVERA/LOADC");
}

// Stores one value into the node of column c of factor row k.
void LOADC(Solve& s, std::int64_t k, std::int32_t c, double value) {
  NODEPOOL& p = s.p;
  const std::int64_t lo = s.first(k), hi = s.last(k);
  if (c <= 1) {
    if (p.COL(lo) <= 1) {
      if (c < 1) p.COL(lo) = c;
      p.A(lo) = value;
      return;
    }
    s.run.out(kKsl) << "E65LoadC " << c << ' ' << p.COL(lo) << ' ' << p.COL((lo + hi) / 2) << ' '
                         << p.COL(hi) << ' ' << hi - lo + 1 << '\n';
  }
  const std::int64_t n = findNode(s, k, c);
  if (n == 0) return missingNode(s, k, c, value);
  p.A(n) = value;
}

// Stores the store entry i (equation e, column c) at column col of factor row k through the
// load map, searching for its node only when the map does not hold this entry yet.
void loadMapped(Solve& s, std::size_t i, std::int32_t e, std::int32_t c, std::int64_t k,
                std::int32_t col, double value) {
  FACTORROWS& r = s.rows;
  if (i >= r.LOADNODE.size()) {
    r.LOADEQN.resize(i + 1);
    r.LOADCOL.resize(i + 1);
    r.LOADNODE.resize(i + 1);
  } else if (r.LOADEQN[i] == e && r.LOADCOL[i] == c && r.LOADNODE[i] != 0) {
    s.p.A(r.LOADNODE[i]) = value;
    return;
  }
  const std::int64_t n = findNode(s, k, col);
  r.LOADEQN[i] = e;
  r.LOADCOL[i] = c;
  r.LOADNODE[i] = n;
  if (n == 0) return missingNode(s, k, col, value);
  s.p.A(n) = value;
}

// Nodes from which a pass over the factor's values is shared out over threads.
constexpr std::int64_t kParallelNodes = std::int64_t{1} << 22;

void reloadRows(Solve& s) {
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  const std::int64_t from = s.CROWPTR(eq.NDENSE) + 1;
  const bool shared = p.TOPLIMIT - from >= kParallelNodes;
#pragma omp parallel for schedule(static) num_threads(std::max(1, s.run.threads())) if (shared)
  for (std::int64_t n = from; n <= p.TOPLIMIT; ++n) p.A(n) = 0.0;
  for (std::int32_t k = eq.NDENSE + 1; k <= eq.NEXTEQN; ++k) s.DINV(k) = 0.0;
  FACTORROWS& r = s.rows;
  if (r.LOADNODE.empty()) {  // the map takes at most one entry per node of the store
    r.LOADEQN.reserve(eq.LL);
    r.LOADCOL.reserve(eq.LL);
    r.LOADNODE.reserve(eq.LL);
  }
  std::size_t entry = 0;
  for (std::int32_t e = eq.NDENSE + 1; e <= eq.NEXTEQN2; ++e) {
    const std::int32_t q = s.perm.POS(e);
    const bool active = headActive(eq, e);
    for (std::int64_t m = eq.HEAD(e); m != 0; m = p.NEXT(m)) {
      const std::int32_t c = p.COL(m);
      std::int64_t row = q;
      std::int32_t col = c;
      if (c > eq.NDENSE) {
        const std::int32_t pc = s.perm.POS(c);
        if (pc == q) s.DINV(q) = 1e-8 * std::abs(p.A(m));
        if (pc <= q) {
          col = pc;
        } else if (active && headActive(eq, c)) {
          row = pc;
          col = q;
        } else {
          continue;
        }
      }
      if (col <= 1) {
        LOADC(s, row, col, p.A(m));
        continue;
      }
      loadMapped(s, entry++, e, c, row, col, p.A(m));
    }
  }
}

// ----- the sparse elimination ------------------------------------------------------------------
//
// Supernode by supernode in the order of elimination (left-looking): the panel of a supernode is
// gathered from its factor rows, receives the update of every earlier supernode whose rows reach
// its positions (one product each, in the fixed order of its update list, placed through a
// column map), is factored as a dense block with the tolerance of each position, and is written
// back. The arithmetic is that of eliminating the positions one at a time and applying each
// pivot row to the rows below; only the order of the sums differs.
//
// A supernode reads only the rows of the supernodes below it in the supernode tree, so
// independent subtrees are factored on separate threads (BLAS on one thread each), then the
// supernodes above them with the large products shared out. What crosses subtrees is gathered
// afterwards in the order of elimination, whatever the threads: log|C| and the singular count
// from the pivots, the insertion failures, and the updates of the dense block. The results are
// the same bit for bit on any number of threads.

constexpr std::int64_t kBlasMinWork = 4096;  // multiply-adds below which plain loops are faster
constexpr std::int64_t kPanelBlock = kSupernodePanelBlock;
constexpr std::int64_t kTrailWidth = 256;    // columns per product of the trailing update

// An update column with no place in the target panel, reported after the factorisation: the
// run stops after the 100th.
void insertionFailure(Solve& s, const INSERTIONFAILURE& f, int& failures) {
  s.run.out(kKsl) << "E65_243 insertion failure " << f.POSITION << ' ' << f.TARGET << ' '
                       << f.COLUMN << '\n';
  if (++failures > 100) stopRun("E65_380 Insertion failures");
}

// Where the updates of a supernode land, by the position of the target row: a column of its
// panel, or a row of the dense tail's packed triangle. The column map gives each column's
// place within it.
struct UPDATETARGET {
  double* x = nullptr;
  std::int64_t ld = 0;  // the panel's leading dimension; 0 for the packed triangle
  std::int64_t hi = 0, lo = 0, shared = 0;
  double* at(std::int64_t pos) const {
    if (ld > 0) return x + (hi - pos) * ld;
    const std::int64_t i = shared + 1 + (pos - lo);
    return x + i * (i - 1) / 2 - 1;
  }
};

// Places of supernode t's columns: in its panel position hi-i at row i, shared column u at
// row K+u; in the dense tail's triangle (1-based) shared column u at u+1, position pos after
// them at BELOW+1+pos-lo.
void mapColumns(Solve& s, std::int32_t t, std::vector<std::int32_t>& map, bool set) {
  SUPERNODES& sn = s.rows.SN;
  const std::int32_t lo = sn.LO[t], hi = sn.HI[t], K = hi - lo + 1, below = sn.BELOW[t];
  const std::int64_t f = s.first(lo);
  const bool packed = t == sn.TAIL;
  for (std::int32_t i = 0; i < K; ++i) map[hi - i] = !set ? -1 : packed ? below + K - i : i;
  for (std::int32_t u = 0; u < below; ++u) map[s.p.COL(f + u)] = !set ? -1 : packed ? u + 1 : K + u;
}

// The scalar form of the update for small products: the target element of row S(r) at column
// S(c), c <= r, loses a(q, S(r)) DINV(q) a(q, S(c)) for each of d's positions q; `row` holds
// the places of the columns. With every column placed (kAllPlaced) no element is tested: the
// usual case, since a missing column stops the run.
template <bool kAllPlaced>
void subtractRows(Solve& s, const UPDATETARGET& X, std::int64_t fl, std::int64_t hid,
                  std::int64_t lod, std::int64_t b, std::int64_t e, const std::int32_t* row) {
  NODEPOOL& p = s.p;
  for (std::int64_t q = hid; q >= lod; --q) {
    const double dq = s.DINV(q);
    if (dq == 0.0) continue;
    const double* a = &p.A(s.first(q));
    for (std::int64_t r = b; r < e; ++r) {
      const double y = a[r] * dq;
      if (y == 0.0) continue;
      double* col = X.at(p.COL(fl + r));
      for (std::int64_t c = 0; c <= r; ++c)
        if (kAllPlaced || row[c] >= 0) col[row[c]] -= y * a[c];
    }
  }
}

// Subtracts the product U (column r-b for row S(r), r = b..e-1, its element c at column S(c);
// ld e) from the target elements: each target column reads one column of U in order.
template <bool kAllPlaced>
void subtractProduct(Solve& s, const UPDATETARGET& X, std::int64_t fl, std::int64_t b,
                     std::int64_t e, const double* U, const std::int32_t* row) {
  for (std::int64_t r = b; r < e; ++r) {
    double* col = X.at(s.p.COL(fl + r));
    const double* u = U + (r - b) * e;
    for (std::int64_t c = 0; c <= r; ++c)
      if (kAllPlaced || row[c] >= 0) col[row[c]] -= u[c];
  }
}

// Subtracts from the panel X of supernode t the update of the earlier supernode d through d's
// below-columns b..e-1, which are positions of t: the element of row S(r) at column S(c),
// c <= r, loses the sum over d's positions q of a(q, S(r)) DINV(q) a(q, S(c)), S being d's
// below-columns. `map` gives the panel row of each column; columns it lacks are recorded as
// failures of update `update` when that is not -1.
void applyUpdate(Solve& s, std::int32_t t, const UPDATETARGET& X, std::int32_t d, std::int32_t b,
                 std::int32_t e, const std::vector<std::int32_t>& map, std::int64_t update,
                 SUPERNODEWORK& w, const PRODUCTSPLIT& blas) {
  SUPERNODES& sn = s.rows.SN;
  NODEPOOL& p = s.p;
  const std::int64_t hi = sn.HI[t], lod = sn.LO[d], hid = sn.HI[d];
  const std::int64_t fl = s.first(lod);
  std::vector<std::int32_t>& row = w.INDEX;  // panel row of d's below-column c
  row.resize(e);
  const std::int32_t* column = &p.COL(fl);
  std::int32_t lowest = 0;
  for (std::int32_t c = 0; c < e; ++c) {
    row[c] = map[column[2 * c]];
    lowest = std::min(lowest, row[c]);
  }
  if (lowest < 0 && update >= 0)
    for (std::int32_t c = 0; c < e; ++c)
      if (row[c] < 0)
        w.FAILURES.push_back({t, update, static_cast<std::int32_t>(lod), static_cast<std::int32_t>(hi),
                              p.COL(fl + c)});
  const bool allPlaced = lowest >= 0;
  const std::int64_t Kd = hid - lod + 1, m = e - b;
  if (Kd * m * e < kBlasMinWork) {
    if (allPlaced) subtractRows<true>(s, X, fl, hid, lod, b, e, row.data());
    else subtractRows<false>(s, X, fl, hid, lod, b, e, row.data());
    return;
  }
  double* W = room(w.WORK1, e * Kd);  // the rows' first e values, one column per position
  double* Y = room(w.WORK2, m * Kd);  // their values at b..e-1 times DINV
  double* U = room(w.WORK3, m * e);  // U(c, r - b): the update of row S(r) at column S(c)
  for (std::int64_t j = 0; j < Kd; ++j) {
    const std::int64_t q = hid - j;
    const double* a = &p.A(s.first(q));
    const double dq = s.DINV(q);
    std::copy(a, a + e, W + j * e);
    for (std::int64_t r = b; r < e; ++r) Y[(r - b) + j * m] = a[r] * dq;
  }
  const int mm = static_cast<int>(m), ee = static_cast<int>(e), kk = static_cast<int>(Kd);
  const double one = 1.0, zero = 0.0;
  blas.SPLIT(static_cast<double>(Kd) * m * e, m, [&](std::int64_t r0, std::int64_t r1) {
    const int cols = static_cast<int>(r1 - r0);
    dgemm_("N", "T", &ee, &cols, &kk, &one, W, &ee, Y + r0, &mm, &zero, U + r0 * e, &ee);
  });
  if (allPlaced) subtractProduct<true>(s, X, fl, b, e, U, row.data());
  else subtractProduct<false>(s, X, fl, b, e, U, row.data());
}

// The updates of supernode t, in the order of its update list. A supernode of more than
// kUpdateShare positions takes them by the shares of its panel columns, side by side when
// `blas` has threads to give; each element gets the same arithmetic whichever thread runs its
// share, and the share holding an update's last column records its failures.
void applyUpdates(Solve& s, std::int32_t t, const UPDATETARGET& X, SUPERNODEWORK& w,
                  const PRODUCTSPLIT& blas) {
  SUPERNODES& sn = s.rows.SN;
  const std::int64_t K = sn.HI[t] - sn.LO[t] + 1;
  if (sn.SHAREFIRST[t] < 0) {
    for (std::int64_t u = sn.UPDPTR[t]; u < sn.UPDPTR[t + 1]; ++u)
      applyUpdate(s, t, X, sn.UPDFROM[u], sn.UPDBEGIN[u], sn.UPDEND[u], w.MAP, u, w, blas);
    return;
  }
  const PRODUCTSPLIT single(1);
  const std::int64_t* ptr = sn.SHAREPTR.data() + sn.SHAREFIRST[t];
  auto share = [&](std::int64_t k, SUPERNODEWORK& own) {
    for (std::int64_t a = ptr[k]; a < ptr[k + 1]; ++a) {
      const std::int64_t u = sn.SHAREUPD[a];
      const std::int32_t e = sn.SHAREEND[a];
      applyUpdate(s, t, X, sn.UPDFROM[u], sn.SHAREBEGIN[a], e, w.MAP, e == sn.UPDEND[u] ? u : -1,
                  own, single);
    }
  };
  const std::int64_t shares = (K + kUpdateShare - 1) / kUpdateShare;
  if (blas.THREADS() <= 1 || sn.SHAREWORK[t] < sn.PARALLELWORK) {
    for (std::int64_t k = 0; k < shares; ++k) share(k, w);
    return;
  }
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(std::min<std::int64_t>(blas.THREADS(), shares)))
  for (std::int64_t k = 0; k < shares; ++k) share(k, sn.WORK[omp_get_thread_num()]);
}

// The pivot of panel column j (position hi-j): singular when |d| <= its tolerance (DINV, the
// solution and the kept pivot 0, nothing propagated), otherwise DINV 1/d and the pivot kept
// for log|C|.
void acceptPivot(Solve& s, std::int64_t pos, double d, double& dinv) {
  if (std::abs(d) <= s.DINV(pos)) {
    s.DINV(pos) = 0.0;
    s.SOLN(pos) = 0.0;
    s.rows.SN.PIVOTVALUE[pos] = 0.0;
    dinv = 0.0;
    return;
  }
  dinv = 1.0 / d;
  s.DINV(pos) = dinv;
  s.rows.SN.PIVOTVALUE[pos] = d;
}

// Column j loses the contributions of the block's earlier columns jb..j-1 (rows j..m-1).
void reduceColumn(PANELVIEW X, std::int64_t jb, std::int64_t j, const double* dinv, double* h) {
  const std::int64_t n = j - jb, rows = X.ld - j;
  if (n == 0) return;
  for (std::int64_t q = jb; q < j; ++q) h[q - jb] = X(j, q) * dinv[q];
  if (rows * n < kBlasMinWork) {
    for (std::int64_t q = jb; q < j; ++q) {
      const double f = h[q - jb];
      if (f == 0.0) continue;
      const double* src = &X(0, q);
      double* dst = &X(0, j);
      for (std::int64_t i = j; i < X.ld; ++i) dst[i] -= src[i] * f;
    }
    return;
  }
  const int r = static_cast<int>(rows), nn = static_cast<int>(n), ld = static_cast<int>(X.ld);
  const double one = 1.0, minus = -1.0;
  const int inc = 1;
  dgemv_("N", &r, &nn, &minus, &X(j, jb), &ld, h, &inc, &one, &X(j, j), &inc);
}

// Columns c0..c1-1 (rows from the column down) lose the contributions of columns jb..je-1,
// Y holding those columns' rows je..K-1 times their DINV (ld nt).
void trailingColumns(PANELVIEW X, std::int64_t jb, std::int64_t je, const double* Y,
                     std::int64_t nt, std::int64_t c0, std::int64_t c1) {
  const std::int64_t nb = je - jb, rows = X.ld - c0;
  if (rows * (c1 - c0) * nb < kBlasMinWork) {
    for (std::int64_t c = c0; c < c1; ++c)
      for (std::int64_t q = jb; q < je; ++q) {
        const double f = Y[(c - je) + (q - jb) * nt];
        if (f == 0.0) continue;
        const double* src = &X(0, q);
        double* dst = &X(0, c);
        for (std::int64_t i = c; i < X.ld; ++i) dst[i] -= src[i] * f;
      }
    return;
  }
  const int r = static_cast<int>(rows), n = static_cast<int>(c1 - c0), k = static_cast<int>(nb);
  const int ld = static_cast<int>(X.ld), ldy = static_cast<int>(nt);
  const double one = 1.0, minus = -1.0;
  dgemm_("N", "T", &r, &n, &k, &minus, &X(c0, jb), &ld, Y + (c0 - je), &ldy, &one, &X(c0, c0), &ld);
}

// Columns je..K-1 (rows from the column down) lose the contributions of columns jb..je-1, in
// products of at most kTrailWidth columns; the columns are shared out by `blas`.
void trailingUpdate(PANELVIEW X, std::int64_t K, std::int64_t jb, std::int64_t je,
                    const double* dinv, kernels::ScratchBuffer& buffer, const PRODUCTSPLIT& blas) {
  const std::int64_t nb = je - jb, nt = K - je;
  double* Y = room(buffer, nt * nb);  // Y(r - je, q - jb) = X(r, q) DINV(q)
  for (std::int64_t q = jb; q < je; ++q)
    for (std::int64_t r = je; r < K; ++r) Y[(r - je) + (q - jb) * nt] = X(r, q) * dinv[q];
  const double work = static_cast<double>(nb) * nt * (X.ld - je);
  blas.SPLIT(work, nt, [&](std::int64_t a, std::int64_t b) {
    for (std::int64_t c0 = je + a; c0 < je + b; c0 += kTrailWidth)
      trailingColumns(X, jb, je, Y, nt, c0, std::min(je + b, c0 + kTrailWidth));
  });
}

// LDL' of the panel of supernode t in the order of elimination, blocked: each block of columns
// is reduced column by column, then applied to the later columns with matrix products.
// Leaves 1/pivot (0 when singular) of panel column j in dinv[j].
void factorPanel(Solve& s, std::int32_t t, PANELVIEW X, double* dinv, kernels::ScratchBuffer& buffer,
                 const PRODUCTSPLIT& blas) {
  SUPERNODES& sn = s.rows.SN;
  const std::int64_t hi = sn.HI[t], K = hi - sn.LO[t] + 1;
  double h[kPanelBlock];
  for (std::int64_t jb = 0; jb < K; jb += kPanelBlock) {
    const std::int64_t je = std::min(K, jb + kPanelBlock);
    for (std::int64_t j = jb; j < je; ++j) {
      reduceColumn(X, jb, j, dinv, h);
      acceptPivot(s, hi - j, X(j, j), dinv[j]);
    }
    if (je < K) trailingUpdate(X, K, jb, je, dinv, buffer, blas);
  }
}

// Writes the reduced rows of supernode t back into its factor rows.
void scatterPanel(Solve& s, std::int32_t t, PANELVIEW X) {
  SUPERNODES& sn = s.rows.SN;
  NODEPOOL& p = s.p;
  const std::int64_t lo = sn.LO[t], hi = sn.HI[t], K = hi - lo + 1, below = sn.BELOW[t];
  for (std::int64_t j = 0; j < K; ++j) {
    const std::int64_t pos = hi - j, f = s.first(pos);
    const double* col = &X(0, j);
    for (std::int64_t c = 0; c < below; ++c) p.A(f + c) = col[K + c];
    for (std::int64_t u = 0; u < pos - lo; ++u) p.A(f + below + u) = col[K - 1 - u];
    p.A(s.last(pos)) = col[j];
  }
}

// The update of supernode t on the dense block (its below-columns up to NDENSE, the response
// column included), from its factored rows: element (S(r), S(c)) of DENSETRI loses
// sum_j a(j, S(r)) DINV_j a(j, S(c)) over its positions j, S being its below-columns.
void updateDenseBlock(Solve& s, std::int32_t t, SUPERNODEWORK& w, const PRODUCTSPLIT& blas) {
  SUPERNODES& sn = s.rows.SN;
  const std::int64_t dd = sn.DENSECOLS[t];
  if (dd == 0) return;
  const std::int64_t hi = sn.HI[t], K = hi - sn.LO[t] + 1, f = s.first(sn.LO[t]);
  auto denseRow = [&](std::int64_t r) {
    const std::int64_t c = s.p.COL(f + r);
    return s.eq.DENSETRI + c * (c - 1) / 2 - 1;
  };
  if (t == sn.TAIL) {  // the factorisation left minus the update in the shared rows
    for (std::int64_t r = 0; r < dd; ++r) {
      double* row = denseRow(r);
      const double* update = sn.TAILSCHUR.data() + r * (r + 1) / 2;
      for (std::int64_t c = 0; c <= r; ++c) row[s.p.COL(f + c)] += update[c];
    }
    return;
  }
  if (K * dd * dd < kBlasMinWork) {
    for (std::int64_t j = 0; j < K; ++j) {
      const double dj = s.DINV(hi - j);
      if (dj == 0.0) continue;
      const double* col = &s.p.A(s.first(hi - j));
      for (std::int64_t r = 0; r < dd; ++r) {
        const double y = col[r] * dj;
        if (y == 0.0) continue;
        double* row = denseRow(r);
        for (std::int64_t c = 0; c <= r; ++c) row[s.p.COL(f + c)] -= y * col[c];
      }
    }
    return;
  }
  double* A = room(w.WORK1, dd * K);  // the rows' dense columns, one column per position
  double* Y = room(w.WORK2, dd * K);  // the same times DINV
  double* U = room(w.WORK3, dd * dd);
  for (std::int64_t j = 0; j < K; ++j) {
    const double* col = &s.p.A(s.first(hi - j));
    const double dj = s.DINV(hi - j);
    for (std::int64_t r = 0; r < dd; ++r) {
      A[r + j * dd] = col[r];
      Y[r + j * dd] = col[r] * dj;
    }
  }
  const int n = static_cast<int>(dd), k = static_cast<int>(K);
  const double one = 1.0, zero = 0.0;
  blas.SPLIT(static_cast<double>(K) * dd * dd, dd, [&](std::int64_t c0, std::int64_t c1) {
    const int cols = static_cast<int>(c1 - c0);
    dgemm_("N", "T", &n, &cols, &k, &one, Y, &n, A + c0, &n, &zero, U + c0 * dd, &n);
  });
  for (std::int64_t r = 0; r < dd; ++r) {
    double* row = denseRow(r);
    for (std::int64_t c = 0; c <= r; ++c) row[s.p.COL(f + c)] -= U[r + c * dd];
  }
}

// Factors the dense tail t in place: its rows take their updates, the dense tile kernels
// factorise them with each position's tolerance, and the shared rows' update of the dense
// block is kept for its turn in the order of elimination.
void factorTail(Solve& s, std::int32_t t, SUPERNODEWORK& w, const PRODUCTSPLIT& blas) {
  SUPERNODES& sn = s.rows.SN;
  TAILTRIANGLE T(s.p, s.rows, t);
  mapColumns(s, t, w.MAP, true);
  applyUpdates(s, t, UPDATETARGET{T.PACKED(), 0, sn.HI[t], sn.LO[t], T.SHARED()}, w, blas);
  mapColumns(s, t, w.MAP, false);
  std::vector<double> tol(T.ORDER(), 1.0);
  for (std::int32_t j = 0; j < T.POSITIONS(); ++j) tol[T.SHARED() + j] = s.DINV(T.LO() + j);
  FACTORDENSETAIL(s.run, T, tol, sn.TAILTILES);
  for (std::int32_t j = 0; j < T.POSITIONS(); ++j) {
    const std::int64_t pos = T.LO() + j;
    const double dinv = tol[T.SHARED() + j];
    s.DINV(pos) = dinv;
    sn.PIVOTVALUE[pos] = dinv == 0.0 ? 0.0 : T.POSITIONROW(pos)[T.SHARED() + j];
    if (dinv == 0.0) s.SOLN(pos) = 0.0;
  }
  sn.TAILSCHUR.assign(T.PACKED(), T.ROW(T.SHARED() + 1));
}

// Factors supernode t with the scratch of the thread that runs it.
bool factorSupernode(Solve& s, std::int32_t t, SUPERNODEWORK& w, const PRODUCTSPLIT& blas) {
  SUPERNODES& sn = s.rows.SN;
  if (t == sn.TAIL) {
    factorTail(s, t, w, blas);
    return true;
  }
  const std::int64_t K = sn.HI[t] - sn.LO[t] + 1;
  PANELVIEW X = GATHERPANEL(s.p, s.rows, t, 0, w.PANEL);
  mapColumns(s, t, w.MAP, true);
  applyUpdates(s, t, UPDATETARGET{X.x, X.ld, sn.HI[t], sn.LO[t], 0}, w, blas);
  mapColumns(s, t, w.MAP, false);
  double* dinv = room(w.PIVOTS, K);
  factorPanel(s, t, X, dinv, w.WORK1, blas);
  scatterPanel(s, t, X);
  return true;
}

// The insertion failures of all threads in the order of the supernodes and their updates (each
// update's failures are recorded by one thread, in order).
std::vector<INSERTIONFAILURE> collectFailures(SUPERNODES& sn) {
  std::vector<INSERTIONFAILURE> all;
  for (SUPERNODEWORK& w : sn.WORK) {
    all.insert(all.end(), w.FAILURES.begin(), w.FAILURES.end());
    w.FAILURES.clear();
  }
  std::stable_sort(all.begin(), all.end(), [](const INSERTIONFAILURE& a, const INSERTIONFAILURE& b) {
    return a.SUPERNODE < b.SUPERNODE || (a.SUPERNODE == b.SUPERNODE && a.UPDATE < b.UPDATE);
  });
  return all;
}

// In the order of elimination: each supernode's insertion failures, then its pivots (singular
// ones counted, ln|d| of the others into log|C|), and the count of supernodes of several
// positions.
void gatherPivots(Solve& s) {
  SUPERNODES& sn = s.rows.SN;
  const std::vector<INSERTIONFAILURE> failures = collectFailures(sn);
  std::size_t next = 0;
  int reported = 0;
  for (std::int32_t t = 0; t < sn.COUNT(); ++t) {
    if (!sn.ELIMINATED[t]) continue;
    for (; next < failures.size() && failures[next].SUPERNODE == t; ++next)
      insertionFailure(s, failures[next], reported);
    for (std::int64_t pos = sn.HI[t]; pos >= sn.LO[t]; --pos) {
      const double d = sn.PIVOTVALUE[pos];
      if (d == 0.0) {
        ++s.NEDF;
        continue;
      }
      s.v.LOGDETC += std::log(std::abs(d));
      if (std::isnan(s.v.LOGDETC))
        stopRun("SOLVA: log-determinant is NaN at position " + std::to_string(pos));
    }
    if (sn.HI[t] > sn.LO[t]) ++s.denseNodes;
  }
}

void eliminateSparse(Solve& s) {
  SUPERNODES& sn = s.rows.SN;
  BLASTHREADS blas(s.run.threads(), sn.SHAREDPRODUCTWORK);
  PLANSUBTREES(sn, blas.THREADS());
  for (std::int32_t t = 0; t < sn.COUNT(); ++t) {
    if (sn.ELIMINATED[t]) continue;
    for (std::int64_t k = sn.LO[t]; k <= sn.HI[t]; ++k) {
      s.DINV(k) = 0.0;
      s.SOLN(k) = 0.0;
    }
  }
  const PRODUCTSPLIT inSubtree(1);
  FORSUBTREES(sn, blas.THREADS(), false, [&](std::int32_t t, SUPERNODEWORK& w) {
    return factorSupernode(s, t, w, inSubtree);
  });
  for (const std::int32_t t : sn.TOP) factorSupernode(s, t, sn.WORK[0], blas);
  gatherPivots(s);
  for (std::int32_t t = 0; t < sn.COUNT(); ++t)
    if (sn.ELIMINATED[t]) updateDenseBlock(s, t, sn.WORK[0], blas);
}

// ----- the dense block --------------------------------------------------------------------------

// Ranks of the blocks of fixed terms 1..e in the current DENSETRI (on a packed copy).
void ABSORBBLOCKS(Solve& s, std::int32_t e) {
  const std::int32_t nf = s.v.NFIXED;
  auto tab = [&](std::int32_t r, std::int32_t c) -> std::int32_t& {
    return s.v.FIXTERMTAB[static_cast<std::int64_t>(c - 1) * (nf + 1) + (r - 1)];
  };
  std::int32_t first = 2;
  for (std::int32_t n = 1; n <= e; ++n) {
    const std::int32_t size = tab(1, n);
    if (size <= 0) continue;
    std::vector<double> w(static_cast<std::size_t>(size) * (size + 1) / 2);
    auto W = [&](std::int64_t i, std::int64_t j) -> double& { return w[kernels::PACKPOS(i, j) - 1]; };
    for (std::int32_t i = 1; i <= size; ++i)
      for (std::int32_t j = 1; j <= i; ++j) W(i, j) = s.D(first + i - 1, first + j - 1);
    for (std::int32_t t = size; t >= 1; --t) {
      const double piv = W(t, t);
      if (std::abs(piv) <= 1e-5) continue;
      tab(n + 1, e) += 1;
      for (std::int32_t l = 1; l < t; ++l) {
        const double f = W(t, l) / piv;
        if (f == 0.0) continue;
        for (std::int32_t c = 1; c <= l; ++c) W(l, c) -= f * W(t, c);
      }
    }
    first += size;
  }
}

void SOLVADENSELOOP(Solve& s, std::int64_t j, double dinv) {
  double* rowj = s.eq.DENSETRI + j * (j - 1) / 2;
#pragma omp parallel for schedule(static)
  for (std::int64_t i = 1; i < j; ++i) {
    const double f = rowj[i - 1] * dinv;
    if (f == 0.0) continue;
    double* rowi = s.eq.DENSETRI + i * (i - 1) / 2;
    for (std::int64_t c = 0; c < i; ++c) rowi[c] -= rowj[c] * f;
  }
}

// The dense block's pivots are eliminated one at a time, which gives the same reduced rows as
// eliminating them in blocks. The blocks are still tracked, because their pivots are reported
// apart: with more than one thread, an accepted pivot from position kBlockFrom up whose
// successor is not about to fail starts a block of up to kBlockPivots pivots, which the next
// pivot below its tolerance (signed, so a negative one too) ends. A pivot of a block after its
// first that is below kSmallBlockPivot is noted on the AI-absorption channel, which nothing
// opens (so it lands in fort.19 of the working folder), and such a pivot gets no E65_157 line.
constexpr std::int32_t kBlockFrom = 500, kBlockPivots = 80;
constexpr double kSmallBlockPivot = static_cast<double>(0.01f);

class DenseBlocks {
 public:
  // Position j with pivot d comes up (DINV(j) still holds its tolerance): true when the open
  // block takes it.
  bool take(Solve& s, std::int32_t j, double d) {
    if (left_ == 0) return false;
    if (d < kSmallBlockPivot)
      s.run.out(kAiTrace) << jobcontrol::FreeLine()
                                 .add("AISMI_1367")
                                 .add(j)
                                 .add(static_cast<float>(d))
                                 .add(static_cast<float>(s.DINV(j)))
                                 .str()
                          << '\n';
    if (d < s.DINV(j)) {
      left_ = 0;
      return false;
    }
    --left_;
    return true;
  }
  // Position j was accepted outside a block: it opens one unless the next pivot would fail.
  void accepted(Solve& s, std::int32_t j, bool serial) {
    if (serial || j < kBlockFrom) return;
    const double a = s.D(j, j - 1);
    if (std::abs(s.D(j - 1, j - 1) - a * a * s.DINV(j)) >= s.DINV(j - 1)) left_ = kBlockPivots - 1;
  }

 private:
  std::int32_t left_ = 0;  // further pivots the open block can take
};

void eliminateDense(Solve& s) {
  EQUATIONS& eq = s.eq;
  const std::int32_t nd = eq.NDENSE, nf = s.v.NFIXED;
  s.v.LOGDETX = s.v.LOGDETC;
  std::int32_t e = 0;
  const bool table = s.v.FIXTERMTAB != nullptr && nf >= 1 &&
                     s.v.FIXTERMTAB[static_cast<std::int64_t>(nf - 1) * (nf + 1) + nf] == nd;
  auto tab = [&](std::int32_t r, std::int32_t c) -> std::int32_t& {
    return s.v.FIXTERMTAB[static_cast<std::int64_t>(c - 1) * (nf + 1) + (r - 1)];
  };
  if (table) {
    e = nf;
    if (nd > 999) {
      for (std::int32_t r = 2; r <= nf + 1; ++r) tab(r, nf) = tab(1, r - 1);
      e = nf - 1;
    }
  }
  if (nd < 2) {
    s.v.LOGDETX = 0.0;
    return;
  }
  const bool serial = nd < 1500 || s.run.threads() == 1;
  DenseBlocks blocks;
  for (std::int32_t j = nd; j >= 2; --j) {
    s.v.YPYSTEPS[j - 1] = eq.DENSETRI[0];
    if (table && e >= 1 && j == tab(nf + 1, e)) {
      tab(nf + 1, e) = 0;
      ABSORBBLOCKS(s, e);
      e = std::max(e - 1, 1);
    }
    const double d = s.D(j, j);
    const bool blocked = blocks.take(s, j, d);
    if (std::abs(d) < s.DINV(j)) {
      s.SOLN(j) = 0.0;
      ++s.NEDF;
      s.DINV(j) = 0.0;
      continue;
    }
    s.DINV(j) = 1.0 / d;
    if (!blocked) blocks.accepted(s, j, serial);
    s.v.LOGDETC += std::log(std::abs(d));
    if (!blocked && std::abs(d) < static_cast<double>(1e-5f)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " E65_157%6d%12.5E%12.5E", j, d, 1.0 / d);
      s.run.out(s.run.listUnit()) << buf << '\n';
    }
    if (serial || j < 100) {
      const double* rowj = eq.DENSETRI + static_cast<std::int64_t>(j) * (j - 1) / 2;
      for (std::int64_t i = 1; i < j; ++i) {
        const double f = rowj[i - 1] * s.DINV(j);
        if (f == 0.0) continue;
        double* rowi = eq.DENSETRI + i * (i - 1) / 2;
        for (std::int64_t c = 0; c < i; ++c) rowi[c] -= rowj[c] * f;
      }
    } else {
      SOLVADENSELOOP(s, j, s.DINV(j));
    }
  }
  s.v.LOGDETX = s.v.LOGDETC - s.v.LOGDETX;
}

// ----- back substitution ---------------------------------------------------------------------

void backSubstitute(Solve& s) {
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  const std::int32_t nd = eq.NDENSE;
  for (std::int64_t j = 2; j <= nd; ++j) {
    if (s.DINV(j) == 0.0) {
      s.SOLN(j) = 0.0;
      continue;
    }
    double sum = s.D(j, 1);
    for (std::int64_t i = 2; i < j; ++i) sum -= s.SOLN(i) * s.D(j, i);
    s.SOLN(j) = s.DINV(j) * sum;
  }
  for (std::int64_t j = 1; j <= nd; ++j) p.A(j) = s.SOLN(j);
  if (s.LASTPOS < nd + 1) return;
  for (std::int64_t k = nd + 1; k <= eq.NEXTEQN; ++k) {
    double x = 0.0;
    if (s.DINV(k) != 0.0) {
      const std::int64_t rs = s.first(k), rt = s.last(k);
      double sum = p.A(rs);
      for (std::int64_t n = rs + 1; n < rt; ++n) sum -= p.A(p.COL(n)) * p.A(n);
      x = s.DINV(k) * sum;
    }
    p.A(k) = x;
    s.SOLN(s.perm.EQN(k)) = x;
  }
  if (s.run.tracing()) {
    std::ostream& out = s.run.out(s.run.listUnit());
    out << " SOLN ";
    for (std::int32_t e = 2; e <= std::min(eq.NEXTEQN, 40); ++e) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%12.3f", s.SOLN(e));
      out << buf;
      if ((e - 1) % 6 == 0) out << '\n';
    }
    out << '\n';
  }
  for (std::int64_t k = nd + 1; k <= eq.NEXTEQN2; ++k) {
    const std::int64_t rs = s.first(k), rt = s.last(k);
    const std::int32_t e = s.perm.EQN(k);
    if (p.COL(rs) < 0) {
      s.SOLN(e) = 0.0;
    } else if (p.COL(rs) == 0) {
      double sum = p.A(rs);
      for (std::int64_t n = rs + 1; n <= rt && p.COL(n) <= s.LASTPOS; ++n)
        sum -= s.SOLN(s.perm.EQN(p.COL(n))) * p.A(n);
      s.SOLN(e) = sum;
    }
  }
}

void checkOrder(Solve& s) {
  EQUATIONS& eq = s.eq;
  for (std::int32_t k = eq.NDENSE + 1; k <= eq.NEXTEQN2; ++k) {
    char buf[64];
    if (s.perm.POS(k) <= eq.NDENSE || s.perm.EQN(k) <= eq.NDENSE) {
      std::snprintf(buf, sizeof buf, "E65Solva_33%8d%8d%8d", k, s.perm.POS(k), s.perm.EQN(k));
      s.run.out(kKsl) << buf << '\n';
    }
    const std::int32_t e = s.perm.EQN(k);
    if (e >= 1 && e <= eq.NEXTEQN && s.perm.POS(e) != k) {
      std::snprintf(buf, sizeof buf, "E65Solva_33%8d%8d%8d", -k, e, s.perm.POS(e));
      s.run.out(kKsl) << buf << '\n';
    }
  }
}

}  // namespace

void SOLVA(const RunContext& run, EQUATIONS& eq, EQPERMVIEW perm, FACTORROWS& rows, SOLVEVECTORS& v,
           std::int32_t& NEDF, std::int32_t method) {
  Solve s{run, eq, eq.pool, perm, rows, v, NEDF, 0, 0, 0};
  if (run.tracing()) run.stepTimer("StartAbs");
  run.errorCount() = 0;
  for (std::int64_t k = 1; k <= eq.NDENSE; ++k)
    s.DINV(k) = std::max(1e-6 * std::abs(eq.D(k, k)), 1e-10);
  checkOrder(s);
  s.LASTPOS = eq.NEXTEQN2;
  while (s.LASTPOS > eq.NDENSE && eq.pool.COL(eq.HEAD(perm.EQN(s.LASTPOS))) == 0) --s.LASTPOS;
  if (eq.NEXTEQN > eq.NDENSE) {
    const bool reuse = rowsReusable(s);
    if (reuse) {
      reloadRows(s);
    } else if (!buildRows(s, method)) {
      return;
    }
    FINDSUPERNODES(eq.pool, rows, eq.NDENSE, eq.NEXTEQN, !reuse);
    if (run.tracing()) run.stepTimer("Reorder C");
    if (eq.NEXTEQN2 > eq.NDENSE) eliminateSparse(s);
    if (run.tracing() && eq.NDENSE > 1500) run.stepTimer("Sparse done");
    if (run.tracing() && s.denseNodes + s.diagRuns > 0)
      run.out(kKsl) << s.denseNodes << " dense node calls >>, " << s.diagRuns << " diag node calls\n";
  }
  v.NODECALLS = s.denseNodes + s.diagRuns;
  eliminateDense(s);
  backSubstitute(s);
}

}  // namespace korvane::solver

namespace korvane::solver {

FACTORROWVIEW FACTORROW(EQUATIONS& eq, const FACTORROWS& rows, std::int64_t k) {
  FACTORROWVIEW v;
  v.pool = &eq.pool;
  v.first = rows.CROWPTR[k - 1] + 1;
  v.last = rows.CROWPTR[k];
  v.inUse = k > eq.NDENSE && k <= eq.NEXTEQN && v.last >= v.first && eq.pool.COL(v.last) == k &&
            eq.pool.COL(v.first) > 0;
  return v;
}

}  // namespace korvane::solver
