// Selected inverse of the coefficient matrix on the pattern of the factor.
//
// Positions are formed in the reverse order of elimination. Position j, eliminated with the
// reduced row b and d = 1/pivot, gets from the already formed inverse Ci of its pattern:
//   w = Ci b,  Ci(j,j) = d (b'w d + 1),  Ci(j,k) = -d w(k).
// The inverse overwrites the factor in place; the sparse part is then rearranged by equation.
#include <algorithm>
#include <numeric>
#include <ostream>
#include <vector>

#include "jobcontrol/job.h"
#include "solver/solver.h"

namespace korvane::solver {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;

namespace {

struct Ci {
  Job& job;
  EQUATIONS& eq;
  NODEPOOL& p;
  EQPERMVIEW perm;
  FACTORROWS& rows;
  double* dinv;

  double& DINV(std::int64_t k) { return dinv[k - 1]; }
  double& D(std::int64_t i, std::int64_t j) { return eq.D(i, j); }
  std::int64_t first(std::int64_t k) { return rows.CROWPTR[k - 1] + 1; }
  std::int64_t last(std::int64_t k) { return rows.CROWPTR[k]; }
};

void zeroDenseRowAndColumn(Ci& ci, std::int64_t j) {
  for (std::int64_t c = 1; c <= j; ++c) ci.D(j, c) = 0.0;
  for (std::int64_t i = j + 1; i <= ci.eq.NDENSE; ++i) ci.D(i, j) = 0.0;
}

// Row j of the dense block by the rule, with the formed rows 2..j-1 dealt to P partial sums.
void denseRow(Ci& ci, std::int64_t j, int P, std::vector<double>& w) {
  const std::int64_t n = ci.eq.NDENSE + 1;
  w.assign(static_cast<std::size_t>(P) * n, 0.0);
  const double* b = ci.eq.DENSETRI + j * (j - 1) / 2 - 1;  // b[k] = element (j,k)
  for (std::int64_t k = 2; k < j; ++k) {
    if (ci.DINV(k) == 0.0) continue;
    double* wv = w.data() + ((k - 2) % P) * n;
    const double* row = ci.eq.DENSETRI + k * (k - 1) / 2 - 1;
    double sum = 0.0;
    for (std::int64_t m = 2; m <= k; ++m) sum += row[m] * b[m];
    wv[k] += sum;
    for (std::int64_t m = 2; m < k; ++m) wv[m] += row[m] * b[k];
  }
  for (int v = 1; v < P; ++v)
    for (std::int64_t k = 2; k < j; ++k) w[k] += w[v * n + k];
  double s = 0.0;
  for (std::int64_t k = 2; k < j; ++k) s += b[k] * w[k];
  const double d = ci.DINV(j);
  const double diag = d * (s * d + 1.0);
  for (std::int64_t k = 2; k < j; ++k) ci.D(j, k) = -d * w[k];
  ci.D(j, j) = diag;
  ci.DINV(j) = diag;
}

void denseBlock(Ci& ci) {
  const std::int64_t nd = ci.eq.NDENSE;
  if (nd < 2) return;
  if (ci.DINV(2) != 0.0) {
    ci.D(2, 2) = ci.DINV(2);
  } else {
    ci.D(2, 1) = 0.0;
    zeroDenseRowAndColumn(ci, 2);
  }
  std::vector<double> w;
  const int partial = std::clamp(ci.job.NTHREADS, 1, 8);
  for (std::int64_t j = 3; j <= nd; ++j) {
    if (ci.DINV(j) == 0.0) {
      zeroDenseRowAndColumn(ci, j);
      continue;
    }
    denseRow(ci, j, j >= 50 ? partial : 1, w);
  }
}

// Row an of the sparse part by the rule; node t (1-based, off-diagonal) is dealt to partial
// vector (t-1) mod P.
void sparseRow(Ci& ci, std::int64_t an, std::vector<double>& w) {
  NODEPOOL& p = ci.p;
  const std::int64_t rs = ci.first(an), rt = ci.last(an);
  const std::int64_t L = rt - rs + 1;
  const std::int64_t m = L - 2;  // off-diagonal nodes rs+1..rt-1
  if (m <= 0) {
    p.A(rt) = ci.DINV(an);  // a row without columns: Ci(j,j) = d
    return;
  }
  const int P = static_cast<int>(std::max<std::int64_t>(
      1, std::min<std::int64_t>({ci.job.NTHREADS, 12, (L - 1) / 12})));
  w.assign(static_cast<std::size_t>(P) * (m + 1), 0.0);
  const std::int32_t nd = ci.eq.NDENSE;
  auto col = [&](std::int64_t t) { return p.COL(rs + t); };
  auto val = [&](std::int64_t t) { return p.A(rs + t); };
  for (std::int64_t t = 1; t <= m; ++t) {
    const std::int32_t c = col(t);
    if (ci.DINV(c) == 0.0) continue;
    double* wv = w.data() + ((t - 1) % P) * (m + 1);
    const double bt = val(t);
    if (c <= nd) {
      const double* row = ci.eq.DENSETRI + static_cast<std::int64_t>(c) * (c - 1) / 2 - 1;
      double sum = 0.0;
      for (std::int64_t u = 1; u <= t; ++u) sum += row[col(u)] * val(u);
      wv[t] += sum;
      for (std::int64_t u = 1; u < t; ++u) wv[u] += row[col(u)] * bt;
      continue;
    }
    double sum = ci.DINV(c) * bt;
    std::int64_t u = 1;
    for (std::int64_t n = ci.first(c) + 1; n < ci.last(c); ++n) {
      const std::int32_t cc = p.COL(n);
      while (u < t && col(u) < cc) ++u;
      if (u >= t) break;
      if (col(u) != cc) continue;
      sum += p.A(n) * val(u);
      wv[u] += p.A(n) * bt;
      ++u;
    }
    wv[t] += sum;
  }
  for (int v = 1; v < P; ++v)
    for (std::int64_t t = 1; t <= m; ++t) w[t] += w[v * (m + 1) + t];
  double s = 0.0;
  for (std::int64_t t = 1; t <= m; ++t) s += val(t) * w[t];
  const double d = ci.DINV(an);
  const double diag = d * (s * d + 1.0);
  for (std::int64_t t = 1; t <= m; ++t) p.A(rs + t) = -d * w[t];
  p.A(rt) = diag;
  ci.DINV(an) = diag;
}

// DINV of the sparse positions to equation order.
void diagonalByEquation(Ci& ci) {
  const std::int32_t nd = ci.eq.NDENSE, ne = ci.eq.NEXTEQN;
  std::vector<double> byPos(ci.dinv + nd, ci.dinv + ne);
  for (std::int32_t e = nd + 1; e <= ne; ++e) ci.DINV(e) = byPos[ci.perm.POS(e) - nd - 1];
}

// Row and column equations of one factor node: (max, min) of the two equations.
inline void nodeEquations(Ci& ci, std::int32_t e, std::int32_t cpos, std::int32_t& row,
                          std::int32_t& col) {
  const std::int32_t f = ci.perm.EQN(std::max(cpos, 1));
  row = std::max(e, f);
  col = std::min(e, f);
}

void rowBoundaries(Ci& ci) {
  const std::int32_t nd = ci.eq.NDENSE, ne = ci.eq.NEXTEQN;
  std::vector<std::int64_t>& cip = ci.rows.CIROWPTR;
  std::vector<std::int64_t> cnt(ne + 1, 0);
  for (std::int32_t k = nd + 1; k <= ne; ++k) {
    const std::int32_t e = ci.perm.EQN(k);
    for (std::int64_t n = ci.first(k); n <= ci.last(k); ++n) {
      std::int32_t r, c;
      nodeEquations(ci, e, n == ci.first(k) ? 1 : ci.p.COL(n), r, c);
      ++cnt[r];
    }
  }
  cip[nd] = ci.rows.CROWPTR[nd];
  for (std::int32_t e = nd + 1; e <= ne; ++e) cip[e] = cip[e - 1] + cnt[e];
}

// Moves the formed rows into the Ci store by equation, columns ascending. The values pass
// through A(1..T), below the rows.
void rearrange(Ci& ci) {
  NODEPOOL& p = ci.p;
  const std::int32_t nd = ci.eq.NDENSE, ne = ci.eq.NEXTEQN;
  const std::vector<std::int64_t>& cip = ci.rows.CIROWPTR;
  const std::int64_t base = cip[nd];
  std::vector<std::int64_t> slot(ne + 1, 0);
  for (std::int32_t e = nd + 1; e <= ne; ++e) slot[e] = cip[e - 1] - base;
  for (std::int32_t k = nd + 1; k <= ne; ++k) {
    const std::int32_t e = ci.perm.EQN(k);
    for (std::int64_t n = ci.first(k); n <= ci.last(k); ++n) {
      std::int32_t r = e, c = 1;
      if (n != ci.first(k)) nodeEquations(ci, e, p.COL(n), r, c);
      const std::int64_t s = ++slot[r];
      p.A(s) = p.A(n);
      p.NEXT(base + s) = c;
    }
  }
  std::vector<std::int64_t> idx;
  std::vector<std::int32_t> cols;
  for (std::int32_t e = nd + 1; e <= ne; ++e) {
    const std::int64_t lo = cip[e - 1] + 1, hi = cip[e];
    cols.clear();
    for (std::int64_t j = lo; j <= hi; ++j) cols.push_back(p.NEXT(j));
    idx.resize(cols.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](std::int64_t a, std::int64_t b) { return cols[a] < cols[b]; });
    for (std::size_t i = 0; i < idx.size(); ++i) {
      p.NEXT(lo + i) = cols[idx[i]];
      p.A(lo + i) = p.A(lo - base + idx[i]);
    }
  }
}

}  // namespace

void FORMCI(Job& job, EQUATIONS& eq, EQPERMVIEW perm, FACTORROWS& rows, double* DINV,
            std::int32_t& SNO) {
  Ci ci{job, eq, eq.pool, perm, rows, DINV};
  const std::int32_t nd = eq.NDENSE, ne = eq.NEXTEQN;
  if (SNO < 1 || SNO > 20) SNO = 20;
  const std::int64_t stored = rows.CROWPTR[ne] - rows.CROWPTR[nd];
  if (ne > nd && stored > rows.CROWPTR[nd]) {
    if (job.TRACEFLAG & 1) CHANNEL(job, 13) << rows.CROWPTR[nd] << " > " << stored << '\n';
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, jobcontrol::kAbort);
    return;
  }
  denseBlock(ci);
  std::vector<double> w;
  for (std::int64_t an = nd + 1; an <= eq.NEXTEQN2; ++an) {
    if (ci.DINV(an) == 0.0) continue;
    sparseRow(ci, an, w);
  }
  if (ne <= nd) return;
  diagonalByEquation(ci);
  if (rows.CIROWPTR[nd] != rows.CROWPTR[nd]) rowBoundaries(ci);
  rearrange(ci);
}

}  // namespace korvane::solver
