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
#include "jobcontrol/lapack.h"
#include "jobcontrol/timer.h"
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

// Ci among the columns `list` (positions, ascending) gathered from the formed rows into a full
// symmetric matrix G (ld = n); a singular column gives a zero row and column.
void gatherInverse(Ci& ci, const std::vector<std::int32_t>& list, std::vector<double>& G) {
  NODEPOOL& p = ci.p;
  const std::int64_t n = static_cast<std::int64_t>(list.size());
  G.assign(n * n, 0.0);
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int32_t c = list[t];
    if (ci.DINV(c) == 0.0) continue;
    if (c <= ci.eq.NDENSE) {
      const double* row = ci.eq.DENSETRI + static_cast<std::int64_t>(c) * (c - 1) / 2 - 1;
      for (std::int64_t u = 0; u <= t; ++u) G[t + u * n] = G[u + t * n] = row[list[u]];
      continue;
    }
    std::int64_t u = 0;
    for (std::int64_t nd = ci.first(c) + 1; nd <= ci.last(c) && u <= t; ++nd) {
      while (u <= t && list[u] < p.COL(nd)) ++u;
      if (u <= t && list[u] == p.COL(nd)) {
        G[t + u * n] = G[u + t * n] = p.A(nd);
        ++u;
      }
    }
  }
}

// Rows an, an+1, ... that share the off-diagonal columns of row an (each further row also holds
// the block rows before it) are formed together: w = Ci b over the shared columns is one
// symmetric matrix product for all rows; the couplings among the block rows are folded in row
// by row. Returns the last position of the block.
std::int64_t CIBLOCKQR(Ci& ci, std::int64_t an, std::int32_t SNO, std::vector<double>& G) {
  NODEPOOL& p = ci.p;
  const std::int64_t rs = ci.first(an), L = ci.last(an) - rs + 1;
  const std::int64_t N1 = L - 2;  // shared off-diagonal columns
  std::vector<std::int32_t> list(N1);
  for (std::int64_t t = 0; t < N1; ++t) list[t] = p.COL(rs + 1 + t);
  // Membership: row an+k holds the shared columns, then an..an+k-1, then its diagonal.
  std::int64_t K = 1;
  while (K < SNO && an + K <= ci.eq.NEXTEQN2 && ci.DINV(an + K) != 0.0) {
    const std::int64_t r = an + K, f = ci.first(r);
    if (ci.last(r) - f + 1 != L + K || p.COL(f) < 1) break;
    bool same = true;
    for (std::int64_t t = 0; t < N1 && same; ++t) same = p.COL(f + 1 + t) == list[t];
    for (std::int64_t j = 0; j < K && same; ++j) same = p.COL(f + 1 + N1 + j) == an + j;
    if (!same) break;
    ++K;
  }
  gatherInverse(ci, list, G);
  // B(t, i): value of block row i at shared column t; W = G B.
  const int n = static_cast<int>(N1), k = static_cast<int>(K);
  std::vector<double> B(N1 * K), W(N1 * K), X(N1 * K, 0.0), Z(K * K, 0.0);
  for (std::int64_t i = 0; i < K; ++i)
    for (std::int64_t t = 0; t < N1; ++t) B[t + i * N1] = p.A(ci.first(an + i) + 1 + t);
  const double one = 1.0, zero = 0.0;
  dsymm_("L", "L", &n, &k, &one, G.data(), &n, B.data(), &n, &zero, W.data(), &n);
  std::vector<double> wp(K);
  for (std::int64_t i = 0; i < K; ++i) {
    const std::int64_t f = ci.first(an + i);
    const double* b = B.data() + i * N1;
    double* w = W.data() + i * N1;
    auto bp = [&](std::int64_t j) { return p.A(f + 1 + N1 + j); };  // coupling to block row j
    for (std::int64_t j = 0; j < i; ++j) {
      double sum = 0.0;
      for (std::int64_t t = 0; t < N1; ++t) {
        w[t] += X[t + j * N1] * bp(j);
        sum += X[t + j * N1] * b[t];
      }
      for (std::int64_t j2 = 0; j2 < i; ++j2) sum += Z[j + j2 * K] * bp(j2);
      wp[j] = sum;
    }
    double sq = 0.0;
    for (std::int64_t t = 0; t < N1; ++t) sq += b[t] * w[t];
    for (std::int64_t j = 0; j < i; ++j) sq += bp(j) * wp[j];
    const double d = ci.DINV(an + i);
    const double diag = d * (sq * d + 1.0);
    for (std::int64_t t = 0; t < N1; ++t) X[t + i * N1] = -d * w[t];
    for (std::int64_t j = 0; j < i; ++j) Z[i + j * K] = Z[j + i * K] = -d * wp[j];
    Z[i + i * K] = diag;
  }
  for (std::int64_t i = 0; i < K; ++i) {
    const std::int64_t f = ci.first(an + i);
    for (std::int64_t t = 0; t < N1; ++t) p.A(f + 1 + t) = X[t + i * N1];
    for (std::int64_t j = 0; j < i; ++j) p.A(f + 1 + N1 + j) = Z[i + j * K];
    p.A(ci.last(an + i)) = Z[i + i * K];
    ci.DINV(an + i) = Z[i + i * K];
  }
  return an + K - 1;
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
  std::vector<double> w, G;
  const bool blocks = SNO > 1;
  // The block products are small: the BLAS runs them on this thread (its idle workers would
  // only compete with the row loop).
  const int blasThreads = openblas_get_num_threads();
  openblas_set_num_threads(1);
  for (std::int64_t an = nd + 1; an <= eq.NEXTEQN2; ++an) {
    if (ci.DINV(an) == 0.0) continue;
    const std::int64_t L = ci.last(an) - ci.first(an) + 1;
    const std::int64_t P = std::min<std::int64_t>({job.NTHREADS, 12, (L - 1) / 12});
    // A supernode block when the next row extends this one by exactly its own position.
    if (blocks && P >= 2 && an <= eq.NEXTEQN2 - 20 && L <= 3001 && ci.DINV(an + 1) != 0.0 &&
        ci.last(an + 1) - ci.first(an + 1) == L && eq.pool.COL(ci.last(an + 1) - 1) == an) {
      if (ne < 2000) SNO = 5;
      an = CIBLOCKQR(ci, an, SNO, G);
      continue;
    }
    sparseRow(ci, an, w);
  }
  openblas_set_num_threads(blasThreads);
  if (job.TRACEFLAG & 1) jobcontrol::STEPTIMER(job, "Ci formed");
  if (ne <= nd) return;
  diagonalByEquation(ci);
  if (rows.CIROWPTR[nd] != rows.CROWPTR[nd]) rowBoundaries(ci);
  rearrange(ci);
}

}  // namespace korvane::solver
