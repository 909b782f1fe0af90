// The linked sparse rows of the equations (SSPSTORE): set-up, insertion of entries in column
// order, and the listing of the equations.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

#include "jobcontrol/workspace.h"
#include "jobcontrol/format.h"
#include "jobcontrol/listing.h"
#include "jobcontrol/runcontext.h"
#include "kernels/kernels.h"
#include "solver/equations.h"

namespace korvane::solver {


namespace {

constexpr std::int64_t kPairsPerRecord = 6;  // (column, value) pairs per PRR line

// Takes a new node above LL, or reports the pool full (nothing is then written).
bool takeNode(EQUATIONS& eq, std::int64_t& n) {
  // LL is the highest node in use and NODELIMIT the last one allowed, so a pool with LL equal to
  // NODELIMIT is full.
  if (eq.LL >= eq.NODELIMIT) {
    eq.OVERFLOW = true;
    return false;
  }
  n = ++eq.LL;
  return true;
}

}  // namespace

bool SSPSETUP(const RunContext& run, EQUATIONS& eq) {
  const std::int64_t heads = eq.NEXTEQN - eq.NDENSE;
  eq.OVERFLOW = false;
  // This failure is told by the return value and the queued abort; OVERFLOW stays false, and
  // neither the pool nor DENSETRI has been touched.
  if (heads > eq.NODELIMIT) {
    run.queue(jobcontrol::kWorkspaceAbort, jobcontrol::kAbort);
    return false;
  }
  for (std::int32_t e = eq.NDENSE + 1; e <= eq.NEXTEQN; ++e) {
    const std::int64_t k = eq.HEAD(e);
    // Rows after NEXTEQN2 get the marker column -1, which sorts before any real column and makes
    // PRINTEQUATIONS skip the row.
    eq.pool.COL(k) = e <= eq.NEXTEQN2 ? 1 : -1;
    eq.pool.NEXT(k) = 0;
    eq.pool.A(k) = 0.0;
  }
  // Inserted nodes are numbered after the heads: with NDENSE 10 and NEXTEQN 110 there are 100
  // heads, and the first node taken is 101.
  eq.LL = heads;
  std::fill(eq.DENSETRI, eq.DENSETRI + eq.DENSELEN, 0.0);
  return true;
}

// Searches forward from cursor only, so every node before it in the row must have a column below
// c; callers adding ascending columns walk the row once. Inserting 6 into columns 1, 4, 9 stops at
// 9, moves it to a new node and reuses its old node for 6. A node number saved earlier for 9 then
// refers to 6. On a full pool the row and cursor stay unchanged.
bool SSPINSERT(EQUATIONS& eq, std::int64_t& cursor, std::int32_t c, double v) {
  NODEPOOL& p = eq.pool;
  std::int64_t b = cursor;
  for (;;) {
    if (p.COL(b) == c) {
      p.A(b) += v;
      cursor = b;
      return true;
    }
    if (p.COL(b) > c) {
      // Copy node b to the free end and put the new column into b, so heads never move.
      std::int64_t n;
      if (!takeNode(eq, n)) return false;
      p.COL(n) = p.COL(b);
      p.NEXT(n) = p.NEXT(b);
      p.A(n) = p.A(b);
      p.COL(b) = c;
      p.A(b) = v;
      p.NEXT(b) = static_cast<std::int32_t>(n);
      cursor = b;
      return true;
    }
    if (p.NEXT(b) == 0) break;
    b = p.NEXT(b);
  }
  std::int64_t n;
  if (!takeNode(eq, n)) return false;
  p.COL(n) = c;
  p.NEXT(n) = 0;
  p.A(n) = v;
  p.NEXT(b) = static_cast<std::int32_t>(n);
  cursor = n;
  return true;
}

// Positions first..last count from 1, and first > last adds nothing. A full pool ends the loop
// with the earlier entries already added; only OVERFLOW tells the caller.
void SSPADDRANGE(EQUATIONS& eq, std::int64_t& cursor, const std::int32_t* col, const double* x,
                 std::int64_t first, std::int64_t last, double f) {
  for (std::int64_t i = first; i <= last; ++i)
    if (!SSPINSERT(eq, cursor, col[i - 1], f * x[i - 1])) return;
}

void SSPADDROW(EQUATIONS& eq, std::int64_t& cursor, const std::int32_t* col, const double* x,
               std::int64_t n, double f) {
  SSPADDRANGE(eq, cursor, col, x, 1, n, f);
}

void SSPADDNONZERO(EQUATIONS& eq, std::int64_t& cursor, const std::int32_t* col,
                   const double* x, std::int64_t n, double f) {
  for (std::int64_t i = 1; i <= n; ++i) {
    // Tests x before scaling, so a zero f still creates nodes; SSPADDRANGENZ tests the product
    // instead.
    if (x[i - 1] == 0.0) continue;
    if (!SSPINSERT(eq, cursor, col[i - 1], f * x[i - 1])) return;
  }
}

void SSPADDRANGENZ(EQUATIONS& eq, std::int64_t& cursor, const std::int32_t* col,
                   const double* x, std::int64_t first, std::int64_t last, double f) {
  for (std::int64_t i = first; i <= last; ++i) {
    const double v = f * x[i - 1];
    if (v == 0.0) continue;
    if (!SSPINSERT(eq, cursor, col[i - 1], v)) return;
  }
}

// Node b must end its row, since its link is overwritten and any nodes after it would be cut off.
// The new node is number LL, with value zero.
bool SPARSEAPPEND(EQUATIONS& eq, std::int64_t b, std::int32_t c) {
  std::int64_t n;
  if (!takeNode(eq, n)) return false;
  eq.pool.COL(n) = c;
  eq.pool.NEXT(n) = 0;
  eq.pool.A(n) = 0.0;
  eq.pool.NEXT(b) = static_cast<std::int32_t>(n);
  return true;
}

// Turns an overflow noted during earlier insertions into a queued abort. The flag stays set until
// SSPSETUP clears it.
bool SSPCHECKROOM(const RunContext& run, EQUATIONS& eq) {
  if (!eq.OVERFLOW) return true;
  run.queue(jobcontrol::kWorkspaceAbort, jobcontrol::kAbort);
  return false;
}

void PRINTEQUATIONS(const RunContext& run, const std::string& label, EQUATIONS& eq, std::int32_t last) {
  std::ostream& out = run.out(run.listUnit());
  out << '\n';
  kernels::PRINTPACKED(out, label, eq.DENSETRI, eq.NDENSE);
  NODEPOOL& p = eq.pool;
  for (std::int32_t e = eq.NDENSE + 1; e <= std::min(eq.NDENSE + 70, last); ++e) {
    std::int64_t k = eq.HEAD(e);
    if (p.COL(k) == -1) continue;
    std::vector<std::int64_t> nodes;
    for (std::int64_t n = k; n != 0; n = p.NEXT(n)) nodes.push_back(n);
    // A long row keeps its first 52 nodes and its last: of 60 nodes, 53 to 59 are left out.
    if (nodes.size() > 53) {
      const std::int64_t lastNode = nodes.back();
      nodes.resize(52);
      nodes.push_back(lastNode);
    }
    // The row's last value sets the decimals for the whole row: 250.0 gives one, 80.0 gives three.
    const int dec = p.A(nodes.back()) > 100 ? 1 : 3;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%3d", p.COL(nodes[i]));
      out << buf << jobcontrol::fmtF(p.A(nodes[i]), i % 8 == 0 ? 9 : 7, dec);
      if (i % 8 == 7 || i + 1 == nodes.size()) out << '\n';
    }
  }
}

void PRINTSPARSEROWS(const jobcontrol::RunContext& run, const EQUATIONS& eq, std::int32_t first, std::int32_t last) {
  if (!run.tracing()) return;
  std::ostream& out = run.out(run.listUnit());
  const NODEPOOL& p = eq.pool;
  // Starts past the dense equations, which have no linked row to follow.
  for (std::int32_t e = std::max(first, eq.NDENSE + 1); e <= last; ++e) {
    std::vector<std::int64_t> nodes;
    for (std::int64_t n = eq.HEAD(e); n != 0; n = p.NEXT(n)) nodes.push_back(n);
    jobcontrol::LISTLINES(out, "PRR" + jobcontrol::fmtI(e, 5), static_cast<std::int64_t>(nodes.size()), kPairsPerRecord,
                          [&](std::int64_t k) {
                            const std::int64_t n = nodes[static_cast<std::size_t>(k - 1)];
                            return jobcontrol::fmtI(p.COL(n), 4) + jobcontrol::fmtF(p.A(n), 10, 5);
                          });
  }
}

}  // namespace korvane::solver
