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

#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/stoprun.h"
#include "jobcontrol/timer.h"
#include "solver/solver.h"

namespace korvane::solver {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr int kNodeMax = 96;  // largest dense node

struct Solve {
  Job& job;
  EQUATIONS& eq;
  NODEPOOL& p;
  EQPERMVIEW perm;
  FACTORROWS& rows;
  SOLVEVECTORS& v;
  std::int32_t& NEDF;
  std::int32_t LASTPOS = 0;
  std::int64_t NODEBOUND = 0;
  std::int64_t denseNodes = 0;
  std::int64_t diagRuns = 0;
  // Work of the dense nodes, kept between calls.
  std::vector<std::int32_t> nodeList;
  std::vector<double> nodeBlock, nodeScaled;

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
        if (s.job.TRACEFLAG & 1)
          CHANNEL(s.job, 13) << " Note: Lagrangian swap 20 " << c << " absorbed into " << e << ' '
                             << p.A(m) << '\n';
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
  CHANNEL(s.job, s.job.LISTUNIT)
      << "Error: Out of workspace when fitting model.  Increase workspace." << buf << '\n';
  QUEUEMESSAGE(s.job, "Increase workspace or reset !EQNORDER. ", jobcontrol::kAbort);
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
      if (!faults) CHANNEL(s.job, 13) << "E65_161 " << k << ' ' << len << '\n';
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
  CHANNEL(s.job, 6) << buf << '\n';
  if (s.job.LISTUNIT == 13) CHANNEL(s.job, 13) << buf << '\n';
}

// A factor many times larger than the equations in a run that already takes a while suggests
// that another ordering would be faster.
void warnOnGrowth(Solve& s) {
  const double nodes = static_cast<double>(s.CROWPTR(0));
  const float g = static_cast<float>(nodes * 100.0 / std::max<std::int64_t>(s.eq.LL, 1) - 99.9);
  const jobcontrol::TIMERSTATE& t = s.job.timer;
  const double elapsed = t.START == 0 ? 0.0 : omp_get_wtime() - t.START;
  if (g > 1200.0f && elapsed > 60.0)
    QUEUEMESSAGE(s.job, "If job seems slow, see if !EQN 2 or !EQN 3 is faster.",
                 jobcontrol::kWarning);
}

bool buildRows(Solve& s, std::int32_t method) {
  s.rows.CIROWPTR[s.eq.NDENSE] = 0;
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
  if (s.job.TRACEFLAG & 1) traceFill(s, method);
  return true;
}

// ----- reloading the values into a kept pattern -----------------------------------------------

bool rowsReusable(Solve& s) {
  const std::int32_t nd = s.eq.NDENSE, ne = s.eq.NEXTEQN;
  if (s.CROWPTR(ne) != s.p.TOPLIMIT - 1) return false;
  if (s.CROWPTR(0) + s.CROWPTR(nd) != s.CROWPTR(ne)) return false;
  // A store that has grown into the rows has overwritten part of the pattern: build anew.
  if (s.eq.LL >= s.CROWPTR(nd)) return false;
  return s.p.COL(s.CROWPTR(nd) + 1) == 1;
}

// Stores one value into the node of column c of factor row k (bisection on the columns).
void LOADC(Solve& s, std::int64_t k, std::int32_t c, double value) {
  NODEPOOL& p = s.p;
  std::int64_t lo = s.first(k), hi = s.last(k);
  if (c <= 1) {
    if (p.COL(lo) <= 1) {
      if (c < 1) p.COL(lo) = c;
      p.A(lo) = value;
      return;
    }
    CHANNEL(s.job, 13) << "E65LoadC " << c << ' ' << p.COL(lo) << ' ' << p.COL((lo + hi) / 2)
                       << ' ' << p.COL(hi) << ' ' << hi - lo + 1 << '\n';
  }
  while (hi - lo >= 4) {
    const std::int64_t mid = (lo + hi) / 2;
    if (p.COL(mid) < c) lo = mid + 1;
    else hi = mid;
  }
  for (std::int64_t n = lo; n <= hi; ++n) {
    if (p.COL(n) == c) {
      p.A(n) = value;
      return;
    }
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "E65_LOADC_406 %7d%7d%7d%12.4g skipped", c, p.COL(lo), p.COL(hi),
                value);
  CHANNEL(s.job, 13) << buf << '\n';
  if (++s.job.ERRORCOUNT > 10) jobcontrol::STOPRUN(" Serious failure in SOLVERA/LOADC");
}

void reloadRows(Solve& s) {
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  for (std::int64_t n = s.CROWPTR(eq.NDENSE) + 1; n <= p.TOPLIMIT; ++n) p.A(n) = 0.0;
  for (std::int32_t k = eq.NDENSE + 1; k <= eq.NEXTEQN; ++k) s.DINV(k) = 0.0;
  for (std::int32_t e = eq.NDENSE + 1; e <= eq.NEXTEQN2; ++e) {
    const std::int32_t q = s.perm.POS(e);
    const bool active = headActive(eq, e);
    for (std::int64_t m = eq.HEAD(e); m != 0; m = p.NEXT(m)) {
      const std::int32_t c = p.COL(m);
      if (c <= eq.NDENSE) {
        LOADC(s, q, c, p.A(m));
        continue;
      }
      const std::int32_t pc = s.perm.POS(c);
      if (pc <= q) {
        LOADC(s, q, pc, p.A(m));
        if (pc == q) s.DINV(q) = 1e-8 * std::abs(p.A(m));
      } else if (active && headActive(eq, c)) {
        LOADC(s, pc, q, p.A(m));
      }
    }
  }
}

// ----- the sparse elimination ------------------------------------------------------------------

void insertionFailure(Solve& s, std::int64_t k, std::int32_t target, std::int32_t col, bool stepB,
                      int& failures) {
  if (stepB) {
    CHANNEL(s.job, 6) << "SolvA_110 " << k << ' ' << target << ' ' << col << '\n';
    jobcontrol::STOPRUN("E65 _ 410 Insertion failure");
  }
  CHANNEL(s.job, 13) << "E65_243 insertion failure " << k << ' ' << target << ' ' << col << '\n';
  if (++failures > 100) jobcontrol::STOPRUN("E65_380 Insertion failures");
}

// First node in n..end whose column is >= c (end+1 when none): a few steps, then a galloping
// search, since the columns sought can lie far apart in a long target row.
inline std::int64_t seekColumn(NODEPOOL& p, std::int64_t n, std::int64_t end, std::int32_t c) {
  for (int probe = 0; probe < 8; ++probe, ++n)
    if (n > end || p.COL(n) >= c) return n;
  std::int64_t lo = n - 1, step = 1, hi = n;  // invariant: COL(lo) < c
  while (hi <= end && p.COL(hi) < c) {
    lo = hi;
    step *= 2;
    hi = lo + step;
  }
  if (hi > end) hi = end + 1;
  while (hi - lo > 1) {  // COL(lo) < c, and hi is end+1 or COL(hi) >= c
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (p.COL(mid) < c) lo = mid;
    else hi = mid;
  }
  return hi;
}

// Subtracts f * (row k's nodes 1..i) from the row of position `target` (dense or sparse).
void updateTarget(Solve& s, std::int64_t k, std::int64_t rs, std::int64_t i, std::int32_t target,
                  double f, bool stepB, int& failures) {
  NODEPOOL& p = s.p;
  if (target <= s.eq.NDENSE) {
    double* row = s.eq.DENSETRI + static_cast<std::int64_t>(target) * (target - 1) / 2 - 1;
    for (std::int64_t j = 0; j < i; ++j) row[p.COL(rs + j)] -= p.A(rs + j) * f;
    return;
  }
  std::int64_t n = s.first(target);
  if (p.COL(n) < 1) return;
  const std::int64_t end = s.last(target);
  for (std::int64_t j = 0; j < i; ++j) {
    const std::int32_t c = p.COL(rs + j);
    n = seekColumn(p, n, end, c);
    if (n > end || p.COL(n) != c) {
      insertionFailure(s, k, target, c, stepB, failures);
      continue;
    }
    p.A(n) -= p.A(rs + j) * f;
  }
}

void scalarStep(Solve& s, std::int64_t k, bool stepB, int& failures) {
  NODEPOOL& p = s.p;
  const std::int64_t rs = s.first(k), rt = s.last(k);
  const double dinv = s.DINV(k);
  for (std::int64_t i = 1; i <= rt - rs; ++i) {
    const double a = p.A(rs + i - 1);
    if (a == 0.0) continue;
    updateTarget(s, k, rs, i, p.COL(rs + i - 1), a * dinv, stepB, failures);
  }
}

// The update of a node or run whose rows (positions k, k-1, ..., k-K+1) are gathered in
// s.nodeBlock (leading dimension ld) over the column list s.nodeList: every target t among the
// first T list entries loses sum_q a(q,t) DINV(q) a(q,c) at each listed column c <= t.
void applyNodeUpdate(Solve& s, std::int64_t k, int K, std::int64_t ld, std::int64_t T) {
  if (T <= 0) return;
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  const std::vector<std::int32_t>& list = s.nodeList;
  const std::vector<double>& B = s.nodeBlock;
  std::vector<double>& Y = s.nodeScaled;  // Y(q, c) = B(q, c) * DINV(k-q)
  Y.resize(static_cast<std::size_t>(K) * T);
  for (std::int64_t c = 0; c < T; ++c)
    for (int q = 0; q < K; ++q) Y[q + c * K] = B[q + c * ld] * s.DINV(k - q);
  constexpr std::int64_t kChunk = 64;
  const std::int64_t chunks = (T + kChunk - 1) / kChunk;
  // A parallel region pays only for a large update (some milliseconds of work).
  const bool parallel =
      s.job.NTHREADS != 1 && T > 2 * kChunk && static_cast<double>(K) * T * T > 2e7;
  // Each thread runs its own products (the BLAS is kept on one thread during the elimination).
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (std::int64_t ch = 0; ch < chunks; ++ch) {
    const std::int64_t t0 = ch * kChunk, t1 = std::min(T, t0 + kChunk);
    const int m = static_cast<int>(t1 - t0), n = static_cast<int>(t1);
    thread_local std::vector<double> U;
    U.resize(static_cast<std::size_t>(m) * n);
    const double one = 1.0, zero = 0.0;
    const int ldb = static_cast<int>(ld);
    // U(t - t0, c) = sum_q Y(q, t) B(q, c) for targets t in the chunk, columns c < t1.
    dgemm_("T", "N", &m, &n, &K, &one, Y.data() + t0 * K, &K, B.data(), &ldb, &zero, U.data(), &m);
    for (std::int64_t t = t0; t < t1; ++t) {
      const std::int32_t target = list[t];
      const double* u = U.data() + (t - t0);
      if (target <= eq.NDENSE) {
        double* row = eq.DENSETRI + static_cast<std::int64_t>(target) * (target - 1) / 2 - 1;
        for (std::int64_t c = 0; c <= t; ++c) row[list[c]] -= u[c * m];
        continue;
      }
      std::int64_t n2 = s.first(target);
      if (p.COL(n2) < 1) continue;
      const std::int64_t end = s.last(target);
      for (std::int64_t c = 0; c <= t; ++c) {
        while (n2 <= end && p.COL(n2) < list[c]) ++n2;
        if (n2 <= end && p.COL(n2) == list[c]) p.A(n2) -= u[c * m];
      }
    }
  }
}

// A dense node: positions low..k whose rows hold the columns k-1, k-2, ..., low just before
// their diagonals. The node is factored in a gathered block and its update applied to the rows
// of the columns below it with matrix products.
std::int64_t DENSENODE(Solve& s, std::int64_t k) {
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  // Extent: row k's nodes before the diagonal run k-1, k-2, ..., low.
  std::int64_t low = k;
  {
    std::int64_t n = s.last(k) - 1;
    while (low - 1 > eq.NDENSE && k - (low - 1) < kNodeMax && n >= s.first(k) &&
           p.COL(n) == low - 1 && p.COL(s.first(low - 1)) >= 1) {
      --low;
      --n;
    }
  }
  // Column list: row low's columns (ending with low), then low+1..k.
  std::vector<std::int32_t>& list = s.nodeList;
  list.clear();
  for (std::int64_t n = s.first(low); n <= s.last(low); ++n) list.push_back(p.COL(n));
  for (std::int64_t r = low + 1; r <= k; ++r) list.push_back(static_cast<std::int32_t>(r));
  const std::int64_t ncol = static_cast<std::int64_t>(list.size());
  const std::int64_t nrow = k - low + 1;
  // Block B(r, c): node row r (0 = position k) by list entry c, column-major, ld = nrow.
  std::vector<double>& B = s.nodeBlock;
  B.assign(nrow * ncol, 0.0);
  for (std::int64_t r = 0; r < nrow; ++r) {
    const std::int64_t pos = k - r;
    std::int64_t c = 0;
    for (std::int64_t n = s.first(pos); n <= s.last(pos); ++n) {
      while (c < ncol && list[c] < p.COL(n)) ++c;
      if (c == ncol || list[c] != p.COL(n)) {
        CHANNEL(s.job, 13) << "e65_b2B_MAPPING ERROR EQN " << pos << ' ' << p.COL(n) << '\n';
        if (++s.job.ERRORCOUNT >= 101) break;
        continue;
      }
      B[r + c * nrow] = p.A(n);
    }
  }
  // Factor the node from the top; list entry of position pos is ncol-1-(k-pos).
  auto entry = [&](std::int64_t pos) { return ncol - 1 - (k - pos); };
  std::int64_t done = 1;  // row k's pivot was accepted by the caller
  for (std::int64_t r = 1; r < nrow; ++r) {
    const std::int64_t pos = k - r;
    const std::int64_t er = entry(pos);
    // Reduce row r by the node rows above it, columns 0..er.
    for (std::int64_t q = 0; q < r; ++q) {
      const double h = B[q + er * nrow] * s.DINV(k - q);
      if (h == 0.0) continue;
      for (std::int64_t c = 0; c <= er; ++c) B[r + c * nrow] -= h * B[q + c * nrow];
    }
    const double d = B[r + er * nrow];
    if (std::abs(d) <= s.DINV(pos)) break;
    s.DINV(pos) = 1.0 / d;
    s.v.LOGDETC += std::log(std::abs(d));
    ++done;
  }
  const std::int64_t bottom = k - done + 1;
  // Write the reduced rows back.
  for (std::int64_t r = 1; r < done; ++r) {
    const std::int64_t pos = k - r;
    std::int64_t c = 0;
    for (std::int64_t n = s.first(pos); n <= s.last(pos); ++n) {
      while (c < ncol && list[c] < p.COL(n)) ++c;
      if (c < ncol && list[c] == p.COL(n)) p.A(n) = B[r + c * nrow];
    }
  }
  // Update of the targets: list entries 0..T-1 (columns below the node's lowest position).
  applyNodeUpdate(s, k, static_cast<int>(done), nrow, entry(bottom));
  return bottom;
}

// A diagonal run: positions low..k whose rows have the same length and the same last column c
// before their diagonals, so that none is coupled to another. Their pivots are accepted with
// |d| >= tolerance; the logarithms are summed pivot by pivot (a product of many pivots could
// leave the range of a double). The combined update goes to the rows of the union pattern.
std::int64_t DIAGNODE(Solve& s, std::int64_t k) {
  NODEPOOL& p = s.p;
  const std::int64_t len = s.last(k) - s.first(k);
  const std::int32_t c = p.COL(s.last(k) - 1);
  std::int64_t low = k - 1;
  s.DINV(low) = 1.0 / p.A(s.last(low));
  s.v.LOGDETC += std::log(std::abs(p.A(s.last(low))));
  for (std::int64_t r = k - 2; r > s.eq.NDENSE && k - r < kNodeMax; --r) {
    const std::int64_t rs = s.first(r), rt = s.last(r);
    if (rt - rs != len || p.COL(rt - 1) != c || p.COL(rs) <= 0 || p.COL(rt) != r) break;
    const double d = p.A(rt);
    if (!(std::abs(d) >= s.DINV(r))) break;
    s.DINV(r) = 1.0 / d;
    s.v.LOGDETC += std::log(std::abs(d));
    low = r;
  }
  // Union pattern of the run's columns (diagonals excluded), then the gathered block.
  std::vector<std::int32_t>& list = s.nodeList;
  list.clear();
  for (std::int64_t r = low; r <= k; ++r)
    for (std::int64_t n = s.first(r); n < s.last(r); ++n) list.push_back(p.COL(n));
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  const std::int64_t ncol = static_cast<std::int64_t>(list.size());
  const std::int64_t nrow = k - low + 1;
  std::vector<double>& B = s.nodeBlock;
  B.assign(nrow * ncol, 0.0);
  for (std::int64_t r = 0; r < nrow; ++r) {
    std::int64_t e = 0;
    for (std::int64_t n = s.first(k - r); n < s.last(k - r); ++n) {
      while (list[e] < p.COL(n)) ++e;
      B[r + e * nrow] = p.A(n);
    }
  }
  applyNodeUpdate(s, k, static_cast<int>(nrow), nrow, ncol);
  return low;
}

void eliminateSparse(Solve& s) {
  EQUATIONS& eq = s.eq;
  NODEPOOL& p = s.p;
  int failures = 0;
  const bool kernels = s.job.NTHREADS != 1 && eq.LL >= 100;
  s.NODEBOUND = eq.NEXTEQN + 1;
  for (std::int64_t k = eq.NEXTEQN; k > eq.NDENSE; --k) {
    if (k >= s.NODEBOUND) continue;
    const std::int64_t rs = s.first(k), rt = s.last(k);
    if (p.COL(rt) != k || p.COL(rs) <= 0) {
      s.DINV(k) = 0.0;
      s.SOLN(k) = 0.0;
      continue;
    }
    const double d = p.A(rt);
    if (std::abs(d) <= s.DINV(k)) {
      ++s.NEDF;
      s.DINV(k) = 0.0;
      s.SOLN(k) = 0.0;
      continue;
    }
    s.DINV(k) = 1.0 / d;
    s.v.LOGDETC += std::log(std::abs(d));
    if (std::isnan(s.v.LOGDETC)) jobcontrol::STOPRUN("SOLVA: log-determinant is NaN at position " +
                                         std::to_string(k));
    const std::int64_t L = rt - rs;
    bool stepB = false;
    if (kernels && k >= 100 && L >= 10) {
      stepB = true;
      if (k >= eq.NDENSE + 10 && p.COL(s.first(k - 1)) > 0) {
        const std::int32_t c = p.COL(rt - 1);
        const std::int64_t r1s = s.first(k - 1), r1t = s.last(k - 1);
        if (c == k - 1) {
          const double a = p.A(rt - 1);
          const double d2 = p.A(r1t) - a * a * s.DINV(k);
          if (std::abs(d2) > s.DINV(k - 1)) {
            s.NODEBOUND = DENSENODE(s, k);
            ++s.denseNodes;
            if (std::isnan(s.v.LOGDETC)) jobcontrol::STOPRUN("SOLVA: log-determinant is NaN after a node");
            continue;
          }
        } else if (c > eq.NDENSE && p.COL(r1t) == k - 1 && std::abs(p.A(r1t)) >= s.DINV(k - 1) &&
                   p.COL(r1t - 1) == c && r1t - r1s == rt - rs) {
          s.NODEBOUND = DIAGNODE(s, k);
          ++s.diagRuns;
          if (std::isnan(s.v.LOGDETC)) jobcontrol::STOPRUN("SOLVA: log-determinant is NaN after a run");
          continue;
        }
      }
    }
    scalarStep(s, k, stepB, failures);
  }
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
    auto W = [&](std::int64_t i, std::int64_t j) -> double& { return w[i * (i - 1) / 2 + j - 1]; };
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
  const bool serial = nd < 1500 || s.job.NTHREADS == 1;
  for (std::int32_t j = nd; j >= 2; --j) {
    s.v.YPYSTEPS[j - 1] = eq.DENSETRI[0];
    if (table && e >= 1 && j == tab(nf + 1, e)) {
      tab(nf + 1, e) = 0;
      ABSORBBLOCKS(s, e);
      e = std::max(e - 1, 1);
    }
    const double d = s.D(j, j);
    if (std::abs(d) < s.DINV(j)) {
      s.SOLN(j) = 0.0;
      ++s.NEDF;
      s.DINV(j) = 0.0;
      continue;
    }
    s.DINV(j) = 1.0 / d;
    s.v.LOGDETC += std::log(std::abs(d));
    if (std::abs(d) < static_cast<double>(1e-5f)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " E65_157%6d%12.5E%12.5E", j, d, 1.0 / d);
      CHANNEL(s.job, s.job.LISTUNIT) << buf << '\n';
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
  if (s.job.TRACEFLAG & 1) {
    std::ostream& out = CHANNEL(s.job, s.job.LISTUNIT);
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
      CHANNEL(s.job, 13) << buf << '\n';
    }
    const std::int32_t e = s.perm.EQN(k);
    if (e >= 1 && e <= eq.NEXTEQN && s.perm.POS(e) != k) {
      std::snprintf(buf, sizeof buf, "E65Solva_33%8d%8d%8d", -k, e, s.perm.POS(e));
      CHANNEL(s.job, 13) << buf << '\n';
    }
  }
}

}  // namespace

void SOLVA(Job& job, EQUATIONS& eq, EQPERMVIEW perm, FACTORROWS& rows, SOLVEVECTORS& v,
           std::int32_t& NEDF, std::int32_t method) {
  Solve s{job, eq, eq.pool, perm, rows, v, NEDF, 0, 0, 0, 0, {}, {}, {}};
  if (job.TRACEFLAG & 1) jobcontrol::STEPTIMER(job, "StartAbs");
  job.ERRORCOUNT = 0;
  for (std::int64_t k = 1; k <= eq.NDENSE; ++k)
    s.DINV(k) = std::max(1e-6 * std::abs(eq.D(k, k)), 1e-10);
  checkOrder(s);
  s.LASTPOS = eq.NEXTEQN2;
  while (s.LASTPOS > eq.NDENSE && eq.pool.COL(eq.HEAD(perm.EQN(s.LASTPOS))) == 0) --s.LASTPOS;
  if (eq.NEXTEQN > eq.NDENSE) {
    if (rowsReusable(s)) {
      reloadRows(s);
    } else if (!buildRows(s, method)) {
      return;
    }
    if (job.TRACEFLAG & 1) jobcontrol::STEPTIMER(job, "Reorder C");
    if (eq.NEXTEQN2 > eq.NDENSE) {
      // The node kernels run their small products on every thread at once: the BLAS is kept
      // on one thread meanwhile.
      const int blasThreads = openblas_get_num_threads();
      openblas_set_num_threads(1);
      eliminateSparse(s);
      openblas_set_num_threads(blasThreads);
    }
    if ((job.TRACEFLAG & 1) && eq.NDENSE > 1500) jobcontrol::STEPTIMER(job, "Sparse done");
    if ((job.TRACEFLAG & 1) && s.denseNodes + s.diagRuns > 0)
      CHANNEL(job, 13) << s.denseNodes << " dense node calls >>, " << s.diagRuns
                       << " diag node calls\n";
  }
  v.NODECALLS = s.denseNodes + s.diagRuns;
  eliminateDense(s);
  backSubstitute(s);
}

}  // namespace korvane::solver
