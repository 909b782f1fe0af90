// K times the level values of the environments without a specific variance in the block of a
// term built from a relationship matrix K and an extended factor-analytic (xfa) or
// reduced-rank (rr) structure. Only K^-1 is stored, so x = K b is found by solving K^-1 x = b
// for all such environments at once (b: n rows, one column per environment), by the storage
// kind of the inverse: a diagonal is a division; a dense packed inverse, or a sparse one with
// at least four stored elements per row and at most 40000 rows, is copied to a packed
// triangle and eliminated from the bottom; other sparse inverses are eliminated sparsely,
// in their own order up to 110 rows and, from 111 rows, in the order of their connections
// (most connected last eliminated) to limit fill-in.
//
// The sparse eliminations keep, per row, a column-sorted list of the updates it has received
// (their cells) and are bounded by the room the caller lends (GRMBETAROOM); the dense one by
// the reals it lends for the packed copy. Running out of either queues the workspace Abort,
// whatever the order, and leaves the block as it was.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/sorts.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

namespace {

constexpr std::int64_t kDenseLimit = 40000;    // sparse inverses above this order stay sparse
constexpr std::int64_t kDenseFill = 4;         // ... and so do those below this many elements per row
constexpr std::int64_t kNaturalOrderMax = 110;  // sparse inverses up to this order keep their order
constexpr double kDiagonalZero = 1e-8;         // diagonal and dense pivots below this are singular
constexpr double kFirstPivotZero = 1e-6;       // the last pivot (row 1) and natural-order pivots
constexpr double kOrderedPivotZero = 1e-10;    // pivots of the ordered elimination
constexpr double kNegligible = 1e-20;          // ordered elimination: elements below this are dropped
constexpr std::int64_t kParallelColumns = 64;  // row divisions fork a team from this many columns

using Row = std::vector<std::pair<std::int32_t, double>>;  // (column, value), columns ascending

// The right-hand sides: n rows, one column per environment taking part, column-major.
struct Rhs {
  std::int64_t n = 0, m = 0;
  std::vector<double> D;
  double& at(std::int64_t i, std::int64_t t) { return D[static_cast<std::size_t>(t * n + i - 1)]; }
  // D(a, .) -= f D(b, .)
  void subtract(std::int64_t a, double f, std::int64_t b) {
    for (std::int64_t t = 0; t < m; ++t) at(a, t) -= f * at(b, t);
  }
  void zero(std::int64_t i) {
    for (std::int64_t t = 0; t < m; ++t) at(i, t) = 0.0;
  }
  void divide(Job& job, std::int64_t i, double d) {
#pragma omp parallel for schedule(static) num_threads(std::max(1, job.NTHREADS)) if (m >= kParallelColumns)
    for (std::int64_t t = 0; t < m; ++t) at(i, t) /= d;
  }
};

void outOfRoom(Job& job) {
  jobcontrol::QUEUEMESSAGE(job, "Insufficient space for Working variable cross products", jobcontrol::kAbort);
  jobcontrol::QUEUEMESSAGE(job, std::string("The user cannot fix this: please send the job to ") + kSupportAddress,
                           jobcontrol::kAbort);
  job.JOBSTATUS = kGrmbetaRoomStatus;
}

// list := list + scale * add over the columns of add (both ascending); cells counts the cells
// that the merge inserts.
void mergeAdd(Row& list, const Row& add, std::size_t count, double scale, std::int64_t& cells) {
  Row out;
  out.reserve(list.size() + count);
  std::size_t a = 0;
  for (std::size_t b = 0; b < count; ++b) {
    const auto [c, v] = add[b];
    while (a < list.size() && list[a].first < c) out.push_back(list[a++]);
    if (a < list.size() && list[a].first == c) {
      out.emplace_back(c, list[a++].second + scale * v);
    } else if (v != 0.0) {
      out.emplace_back(c, scale * v);
      ++cells;
    }
  }
  out.insert(out.end(), list.begin() + static_cast<std::ptrdiff_t>(a), list.end());
  list.swap(out);
}

// Dense packed elimination from the bottom; false when the packed copy does not fit.
bool solveDense(Job& job, const INVERSEROWS& K, Rhs& d, const GRMBETAROOM& room) {
  const std::int64_t n = d.n;
  if (n * (n + 1) / 2 > room.reals) {
    outOfRoom(job);
    return false;
  }
  std::vector<double> A(static_cast<std::size_t>(n * (n + 1) / 2), 0.0);
  auto a = [&](std::int64_t i, std::int64_t j) -> double& { return A[static_cast<std::size_t>(i * (i - 1) / 2 + j - 1)]; };
  for (std::int64_t i = 1; i <= n; ++i) K.row(i, [&](std::int64_t j, double v) { a(i, j) = v; });
  std::int32_t singular = 0;
  for (std::int64_t r = n; r >= 2; --r) {
    const double piv = a(r, r);
    if (std::abs(piv) < kDiagonalZero) {
      ++singular;
      continue;
    }
    for (std::int64_t j = 1; j < r; ++j) {
      if (a(r, j) == 0.0) continue;
      const double f = a(r, j) / piv;
      for (std::int64_t c = 1; c <= j; ++c) a(j, c) -= f * a(r, c);
      d.subtract(j, f, r);
    }
  }
  if (singular > 0) jobcontrol::QUEUEMESSAGE(job, "Singularities in Dense GRM", jobcontrol::kError);
  if (std::abs(a(1, 1)) <= kFirstPivotZero) d.zero(1);
  else d.divide(job, 1, a(1, 1));
  for (std::int64_t r = 2; r <= n; ++r) {
    if (std::abs(a(r, r)) < kDiagonalZero) {
      d.zero(r);
      continue;
    }
    for (std::int64_t c = 1; c < r; ++c)
      if (a(r, c) != 0.0) d.subtract(r, a(r, c), c);
    d.divide(job, r, a(r, r));
  }
  return true;
}

// Sparse elimination in the inverse's own order (small orders). Before row r the cells in use
// (n heads, the merged rows and the update cells) and r more must fit in F/2 - n.
bool solveNatural(Job& job, const INVERSEROWS& K, Rhs& d, const GRMBETAROOM& room) {
  const std::int64_t n = d.n, limit = room.cells / 2 - n;
  std::vector<Row> updates(static_cast<std::size_t>(n) + 1), merged(static_cast<std::size_t>(n) + 1);
  std::vector<double> diag(static_cast<std::size_t>(n) + 1, 0.0);
  std::int64_t cells = n;
  for (std::int64_t r = n; r >= 2; --r) {
    if (r + cells > limit) {
      if (job.LISTUNIT > 0)
        jobcontrol::CHANNEL(job, job.LISTUNIT) << "E92RRoverflow" << jobcontrol::fmtI(r, 8) << jobcontrol::fmtI(n, 8)
                                               << jobcontrol::fmtI(cells, 8) << jobcontrol::fmtI(limit, 12) << '\n';
      outOfRoom(job);
      return false;
    }
    Row row;
    double piv = 0.0;
    K.row(r, [&](std::int64_t j, double v) {
      if (j < r) row.emplace_back(static_cast<std::int32_t>(j), v);
      else piv += v;
    });
    Row& own = updates[r];
    for (const auto& [c, v] : own)
      if (c == r) piv += v;
    std::erase_if(own, [r](const auto& e) { return e.first == r; });
    std::int64_t stored = 0;
    mergeAdd(row, own, own.size(), 1.0, stored);
    cells += static_cast<std::int64_t>(row.size()) + 1;
    diag[r] = piv;
    merged[r] = std::move(row);
    Row().swap(own);
    if (std::abs(piv) < kFirstPivotZero) {
      jobcontrol::QUEUEMESSAGE(job, "Failed to invert GRM for Zero PSI processing.", jobcontrol::kError);
      continue;
    }
    const Row& m = merged[r];
    for (std::size_t e = 0; e < m.size(); ++e) {
      const auto [c, v] = m[e];
      if (v == 0.0) continue;
      const double f = v / piv;
      d.subtract(c, f, r);
      mergeAdd(updates[c], m, e + 1, -f, cells);
    }
  }
  double first = 0.0;
  K.row(1, [&](std::int64_t, double v) { first += v; });
  for (const auto& [c, v] : updates[1]) first += v;
  if (std::abs(first) <= kFirstPivotZero) d.zero(1);
  else d.divide(job, 1, first);
  for (std::int64_t r = 2; r <= n; ++r) {
    if (std::abs(diag[r]) < kDiagonalZero) {
      d.zero(r);
      continue;
    }
    for (const auto& [c, v] : merged[r]) d.subtract(r, v, c);
    d.divide(job, r, diag[r]);
  }
  return true;
}

// Sparse elimination in the order of the rows' connections (large orders): position t holds
// row o(t), the rows with most connections first, so that those with fewest are eliminated
// first. The list cells and one gathered row must fit in F/2.
bool solveOrdered(Job& job, const INVERSEROWS& K, Rhs& d, const GRMBETAROOM& room) {
  const auto n = static_cast<std::int32_t>(d.n);
  std::vector<std::int32_t> key(n, -1), order(n), pos(static_cast<std::size_t>(n) + 1);
  for (std::int32_t i = 1; i <= n; ++i)
    K.row(i, [&](std::int64_t j, double) {
      if (j < i) --key[i - 1], --key[j - 1];
    });
  jobcontrol::INDEXSORTINT(n, key.data(), order.data());
  for (std::int32_t t = 1; t <= n; ++t) pos[order[t - 1]] = t;
  std::vector<Row> lists(static_cast<std::size_t>(n) + 1);
  std::vector<double> diag(static_cast<std::size_t>(n) + 1, 0.0);
  std::int64_t cells = n;
  for (std::int32_t i = 1; i <= n; ++i)
    K.row(i, [&](std::int64_t j, double v) {
      if (j == i) {
        diag[pos[i]] += v;
        return;
      }
      const std::int32_t a = pos[i], b = pos[j];
      lists[std::max(a, b)].emplace_back(std::min(a, b), v);
      ++cells;
    });
  for (Row& l : lists) std::sort(l.begin(), l.end());
  const std::int64_t limit = room.cells / 2;
  for (std::int32_t t = n; t >= 2; --t) {
    Row& g = lists[t];
    const double piv = diag[t];
    if (std::abs(piv) < kOrderedPivotZero) {
      jobcontrol::QUEUEMESSAGE(job, " CANNOT handle Lagrange equations in XFA x sparse Ainverse", jobcontrol::kAbort);
      continue;
    }
    for (std::size_t e = 0; e < g.size(); ++e) {
      auto& [s, v] = g[e];
      if (std::abs(v) < kNegligible) {
        v = 0.0;
        continue;
      }
      if (cells + static_cast<std::int64_t>(g.size()) > limit) {
        outOfRoom(job);
        return false;
      }
      d.subtract(order[s - 1], v / piv, order[t - 1]);
      // Row s gains -v v'/d at the columns s' <= s of this row (its diagonal at s' = s).
      const double f = -v / piv;
      diag[s] += f * v;
      mergeAdd(lists[s], g, e, f, cells);
    }
  }
  if (std::abs(diag[1]) > kOrderedPivotZero) d.divide(job, order[0], diag[1]);
  for (std::int32_t t = 2; t <= n; ++t) {
    for (const auto& [s, v] : lists[t])
      if (v != 0.0) d.subtract(order[t - 1], v, order[s - 1]);
    if (std::abs(diag[t]) > kOrderedPivotZero) d.divide(job, order[t - 1], diag[t]);
  }
  return true;
}

void traceEntry(Job& job, const RELMATENTRY& e, const INVERSEROWS& K) {
  std::ostream& o = jobcontrol::CHANNEL(job, job.LISTUNIT);
  for (std::size_t f = 0; f < e.size(); f += 8) {
    o << (f == 0 ? "E92_GRM" : "       ");
    for (std::size_t g = f; g < std::min(e.size(), f + 8); ++g) o << jobcontrol::fmtI(e[g], 8);
    o << '\n';
  }
  double first = 0.0;
  if (K.order() > 0) K.row(1, [&](std::int64_t, double v) { first = v; });
  o << ' ' << first << '\n';
}

}  // namespace

void GRMBETA(Job& job, std::int32_t entry, double* block, const double* psi, std::int32_t p, bool reduced,
             std::int32_t n, std::int32_t pk, bool relationshipFirst, const GRMBETAROOM& room) {
  if (p < 1 || n < 1) return;
  std::vector<std::int32_t> envs;
  for (std::int32_t j = 0; j < p; ++j)
    if (reduced || psi[j] == 0.0) envs.push_back(j);
  if (envs.empty()) return;
  auto at = [&](std::int32_t j, std::int64_t i) -> double& {  // environment j, level i (0-based)
    return relationshipFirst ? block[i * pk + j] : block[static_cast<std::int64_t>(j) * n + i];
  };
  const RELMATENTRY& e = job.relmat.entry(entry);
  if (field(e, kOrder) != n) {
    jobcontrol::QUEUEMESSAGE(job, "GRM size mismatch in E92_RR", jobcontrol::kAbort);
    jobcontrol::QUEUEMESSAGE(job, "Expected " + std::to_string(n) + " but found " + std::to_string(field(e, kOrder)),
                             jobcontrol::kAbort);
    return;
  }
  const INVERSEROWS K(job, entry);
  if (job.TRACEFLAG & 1) traceEntry(job, e, K);
  Rhs d;
  d.n = n;
  d.m = static_cast<std::int64_t>(envs.size());
  d.D.resize(static_cast<std::size_t>(d.n * d.m));
  for (std::int64_t t = 0; t < d.m; ++t)
    for (std::int64_t i = 0; i < n; ++i) d.at(i + 1, t) = at(envs[t], i);

  bool solved = true;
  const std::int64_t kind = field(e, kInvKind);
  const bool denseSparse = kind == kSparseRows && n <= kDenseLimit &&
                           job.work.I(field(e, kInvKey) + n - 1) >= kDenseFill * static_cast<std::int64_t>(n);
  if (kind == kDiagonal) {
    for (std::int64_t i = 1; i <= n; ++i) {
      const double v = K.value(i, i);
      if (std::abs(v) < kDiagonalZero) d.zero(i);
      else d.divide(job, i, v);
    }
  } else if (kind == kDensePacked || denseSparse) {
    solved = solveDense(job, K, d, room);
  } else if (kind == kSparseRows && n <= kNaturalOrderMax) {
    solved = solveNatural(job, K, d, room);
  } else if (kind == kSparseRows) {
    solved = solveOrdered(job, K, d, room);
  }
  if (!solved) return;
  for (std::int64_t t = 0; t < d.m; ++t)
    for (std::int64_t i = 0; i < n; ++i) at(envs[t], i) = d.at(i + 1, t);
}

}  // namespace korvane::relmat
