// Selected inverse of the coefficient matrix on the pattern of the factor.
//
// Positions are formed in the reverse order of elimination. Position j, eliminated with the
// reduced row b and d = 1/pivot, gets from the already formed inverse Ci of its pattern:
//   w = Ci b,  Ci(j,j) = d (b'w d + 1),  Ci(j,k) = -d w(k).
// The rule runs supernode by supernode in matrix form (BLAS-3), the dense block being one more
// supernode. The inverse overwrites the factor in place; the sparse part is then rearranged by
// equation.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/stoprun.h"
#include "jobcontrol/timer.h"
#include "solver/solver.h"
#include "solver/densetail.h"
#include "solver/supernodes.h"

namespace korvane::solver {


namespace {

struct Ci {
  const RunContext run;  // held by value: a context made from the job at the call is a temporary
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

// ----- the inverse of one supernode -------------------------------------------------------------
//
// A supernode with positions J (panel rows 0..K-1, the first eliminated first) and shared
// columns S (the response column left out) has the multipliers L(i, j) = X(i, j) DINV_j below a
// unit diagonal. With G = Ci(S, S) already formed:
//   Z = L_SJ L_JJ^-1,   Ci(S, J) = -G Z,   Ci(J, J) = L_JJ^-T D^-1 L_JJ^-1 - Z' Ci(S, J).
// This is the row rule  w = Ci b,  Ci(j,j) = d (b'w d + 1),  Ci(j,k) = -d w(k)  applied to the
// positions of the supernode one after another, in matrix form. A singular position (DINV 0) has
// a zero column of multipliers, so its row and column of the result come out zero.

// Scales the panel's columns by their inverse pivots below the diagonal: the multipliers.
void multipliers(PANELVIEW X, std::int64_t K, const double* dinv) {
  for (std::int64_t j = 0; j < K; ++j)
    for (std::int64_t i = j + 1; i < X.ld; ++i) X(i, j) *= dinv[j];
}

// Z = L_SJ L_JJ^-1 (s x K) from the multipliers L.
void sharedMultipliers(PANELVIEW L, int K, int s, double* Z, const PRODUCTSPLIT& blas) {
  const int ld = static_cast<int>(L.ld);
  const double one = 1.0;
  for (int j = 0; j < K; ++j)
    for (int t = 0; t < s; ++t) Z[t + static_cast<std::int64_t>(j) * s] = L(K + t, j);
  blas.SPLIT(double(s) * K * K / 2, s, [&](std::int64_t r0, std::int64_t r1) {  // rows of Z
    const int rows = static_cast<int>(r1 - r0);
    dtrsm_("R", "L", "N", "U", &rows, &K, &one, L.x, &ld, Z + r0, &s);
  });
}

// Ci(J, J) into CJJ (K x K, full) from the multipliers L (the panel, whose first K rows it
// overwrites with L_JJ^-1), the pivots, Z and CSJ.
void diagonalBlockOfInverse(PANELVIEW L, int K, int s, const double* dinv, const double* Z,
                            const double* CSJ, double* CJJ, const PRODUCTSPLIT& blas) {
  const int ld = static_cast<int>(L.ld);
  const double one = 1.0, minus = -1.0;
  const double k = K, m = s;
  int info = 0;
  if (K > 1) dtrtri_("L", "U", &K, L.x, &ld, &info);
  for (int j = 0; j < K; ++j) {
    double* col = CJJ + static_cast<std::int64_t>(j) * K;
    for (int i = 0; i < j; ++i) col[i] = 0.0;
    col[j] = dinv[j];
    for (int i = j + 1; i < K; ++i) col[i] = dinv[i] * L(i, j);
  }
  if (K > 1)
    blas.SPLIT(k * k * k / 2, K, [&](std::int64_t j0, std::int64_t j1) {  // columns of CJJ
      const int cols = static_cast<int>(j1 - j0);
      dtrmm_("L", "L", "T", "U", &K, &cols, &one, L.x, &ld, CJJ + j0 * K, &K);
    });
  if (s > 0)
    blas.SPLIT(k * k * m, K, [&](std::int64_t j0, std::int64_t j1) {  // columns of CJJ
      const int cols = static_cast<int>(j1 - j0);
      dgemm_("T", "N", &K, &cols, &s, &minus, Z, &s, CSJ + j0 * s, &s, &one, CJJ + j0 * K, &K);
    });
}

// Ci(S, J) into CSJ (s x K) and Ci(J, J) into CJJ (K x K, full) from the multipliers L (the
// panel, whose first K rows it overwrites with L_JJ^-1), the pivots and G (s x s, upper part).
// The large products are split by `blas` into independent blocks of rows or columns.
void invertSupernode(PANELVIEW L, int K, int s, const double* dinv, const double* G, double* Z,
                     double* CSJ, double* CJJ, const PRODUCTSPLIT& blas) {
  const double minus = -1.0, zero = 0.0;
  if (s > 0) {
    sharedMultipliers(L, K, s, Z, blas);
    blas.SPLIT(double(s) * s * K, K, [&](std::int64_t j0, std::int64_t j1) {  // columns of CSJ
      const int cols = static_cast<int>(j1 - j0);
      dsymm_("L", "U", &s, &cols, &minus, G, &s, Z + j0 * s, &s, &zero, CSJ + j0 * s, &s);
    });
  }
  diagonalBlockOfInverse(L, K, s, dinv, Z, CSJ, CJJ, blas);
}

// CSJ -= G(0..v1-1, v0..v1-1) Z over one panel of G's columns, given as Gp (upper part, ld v1):
// the panel's own columns' part above it, the transposed part for its rows, and its diagonal
// block.
void subtractPanelProduct(const double* Gp, int v0, int v1, int s, int K, const double* Z,
                          double* CSJ, const PRODUCTSPLIT& blas) {
  const double one = 1.0, minus = -1.0;
  const int w = v1 - v0;
  blas.SPLIT(double(v1) * (v0 + w) * K, K, [&](std::int64_t j0, std::int64_t j1) {  // columns of CSJ
    const int cols = static_cast<int>(j1 - j0);
    const double* Zj = Z + j0 * s;
    double* Cj = CSJ + j0 * s;
    if (v0 > 0) {
      dgemm_("N", "N", &v0, &cols, &w, &minus, Gp, &v1, Zj + v0, &s, &one, Cj, &s);
      dgemm_("T", "N", &w, &cols, &v0, &minus, Gp, &v1, Zj, &s, &one, Cj + v0, &s);
    }
    dsymm_("L", "U", &w, &cols, &minus, Gp + v0, &v1, Zj + v0, &s, &one, Cj + v0, &s);
  });
}

// The same for a supernode of one position with few shared columns, in plain loops:
// Ci(S, j) = -G l and Ci(j, j) = d - l'Ci(S, j), l the multipliers.
void invertSingle(PANELVIEW L, int s, double dinv, const double* G, double* CSJ, double* CJJ) {
  const double* l = &L(1, 0);
  for (int t = 0; t < s; ++t) CSJ[t] = 0.0;
  for (int t = 0; t < s; ++t) {
    const double* g = G + static_cast<std::int64_t>(t) * s;  // G(0..t, t)
    double sum = 0.0;
    for (int u = 0; u < t; ++u) {
      sum += g[u] * l[u];
      CSJ[u] -= g[u] * l[t];
    }
    CSJ[t] -= sum + g[t] * l[t];
  }
  double diag = dinv;
  for (int t = 0; t < s; ++t) diag -= l[t] * CSJ[t];
  CJJ[0] = diag;
}

constexpr int kSingleLoopMax = 64;  // shared columns up to which one position runs in loops

// First of the `count` columns from node f on (ascending) that is >= c; count when none.
std::int64_t lowerBound(NODEPOOL& p, std::int64_t f, std::int64_t from, std::int64_t count,
                        std::int32_t c) {
  std::int64_t lo = from, hi = count;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (p.COL(f + mid) < c) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// A column of G's upper part (rows 0..v) zero: the column of a singular column.
void zeroColumn(double* column, std::int64_t v) { std::fill(column, column + v + 1, 0.0); }

// A column that supernode t lists but the row of column `column` lacks: the factor pattern is
// inconsistent. Reported after all threads end; the run stops.
struct MissingColumn {
  std::int32_t t = -1, column = 0, listed = 0;
};

// Columns v0..v1-1 of G = Ci(S, S) over the shared columns S (ascending positions), upper part
// (rows 0..v of column v, at G + (v - v0) ld; the lower part is neither written nor read), from
// the formed rows: DENSETRI for dense columns; otherwise the formed row of the column's
// supernode, whose own shared columns come first and its positions after them, so that the
// columns of that supernode are placed by offset and only the earlier ones are looked up.
// Returns false, with the column in `missing`, when a row lacks a column.
bool gatherInverse(Ci& ci, const std::int32_t* S, std::int64_t v0, std::int64_t v1, double* G,
                   std::int64_t ld, std::vector<std::int32_t>& at, MissingColumn& missing) {
  NODEPOOL& p = ci.p;
  const SUPERNODES& sn = ci.rows.SN;
  at.resize(v1);  // offsets of S[0..g0) in the group's rows
  for (std::int64_t t = v0; t < v1;) {
    const std::int32_t c = S[t];
    if (c <= ci.eq.NDENSE) {
      double* column = G + (t - v0) * ld;  // G(u, t) = Ci(S[t], S[u]): the row of S[t], in order
      if (ci.DINV(c) != 0.0) {
        const double* row = ci.eq.DENSETRI + static_cast<std::int64_t>(c) * (c - 1) / 2 - 1;
        for (std::int64_t u = 0; u <= t; ++u) column[u] = row[S[u]];
      } else {
        zeroColumn(column, t);
      }
      ++t;
      continue;
    }
    const std::int32_t a = sn.OF[c];
    const std::int32_t loA = sn.LO[a], hiA = sn.HI[a];
    const std::int64_t sA = sn.BELOW[a], fA = ci.first(loA);
    std::int64_t g0 = t, g1 = t;  // the group of a's columns, which may start before v0
    while (g0 > 0 && S[g0 - 1] >= loA) --g0;
    while (g1 < v1 && S[g1] <= hiA) ++g1;
    const bool search = g0 * 16 < sA;
    for (std::int64_t u = 0, i = 0; u < g0; ++u) {
      if (search) i = lowerBound(p, fA, i, sA, S[u]);
      else
        while (i < sA && p.COL(fA + i) < S[u]) ++i;
      if (i == sA || p.COL(fA + i) != S[u]) {
        missing.column = c;
        missing.listed = S[u];
        return false;
      }
      at[u] = static_cast<std::int32_t>(i);
    }
    for (std::int64_t v = t; v < g1; ++v) {
      const std::int32_t cv = S[v];
      double* column = G + (v - v0) * ld;  // G(u, v) = Ci(S[v], S[u]): the row of S[v], in order
      if (ci.DINV(cv) == 0.0) {
        zeroColumn(column, v);
        continue;
      }
      const double* row = &p.A(ci.first(cv));
      for (std::int64_t u = 0; u < g0; ++u) column[u] = row[at[u]];
      for (std::int64_t u = g0; u < v; ++u) column[u] = row[sA + (S[u] - loA)];
      column[v] = p.A(ci.last(cv));
    }
    t = g1;
  }
  return true;
}

// Forms the rows of the dense tail t in place of its factor rows, by bordering the inverse over
// its shared columns (from the formed dense block; the response's row zero) with the tail's
// positions. As for any supernode, the response column and the rows of singular positions keep
// their factor values, and DINV becomes the inverse's diagonal.
void invertTail(Ci& ci, std::int32_t t) {
  NODEPOOL& p = ci.p;
  TAILTRIANGLE T(p, ci.rows, t);
  const std::int32_t s = T.SHARED(), K = T.POSITIONS();
  const std::int64_t f0 = ci.first(T.LO());
  for (std::int32_t u = 1; u < s; ++u) {
    const std::int32_t cu = p.COL(f0 + u);
    if (ci.DINV(cu) == 0.0) continue;
    for (std::int32_t v = 1; v <= u; ++v) T.ROW(u + 1)[v] = ci.D(cu, p.COL(f0 + v));
  }
  std::vector<double> response(K), tol(T.ORDER(), 1.0), singularRows;
  for (std::int32_t j = 0; j < K; ++j) {
    const double* row = T.POSITIONROW(T.LO() + j);
    response[j] = row[0];
    tol[s + j] = ci.DINV(T.LO() + j);
    if (tol[s + j] == 0.0) singularRows.insert(singularRows.end(), row, row + s + j + 1);
  }
  INVERTDENSETAIL(ci.run, T, tol, ci.rows.SN.TAILTILES);
  const double* kept = singularRows.data();
  for (std::int32_t j = 0; j < K; ++j) {
    double* row = T.POSITIONROW(T.LO() + j);
    if (tol[s + j] == 0.0 && ci.DINV(T.LO() + j) == 0.0) {
      std::copy(kept, kept + s + j + 1, row);
      kept += s + j + 1;
      continue;
    }
    row[0] = response[j];
    ci.DINV(T.LO() + j) = tol[s + j];
  }
}

// What invertSupernode gives, with G gathered by panels of INVERSEPANEL columns: a supernode
// sharing thousands of columns (in a crossed model, most of the dense tail) would take s^2
// reals for the whole of G.
bool invertByPanelsOfG(Ci& ci, const std::int32_t* S, PANELVIEW X, std::int64_t K, std::int64_t s,
                       const double* dinv, SUPERNODEWORK& w, double* CSJ, double* CJJ,
                       const PRODUCTSPLIT& blas, MissingColumn& missing) {
  const int k = static_cast<int>(K), m = static_cast<int>(s);
  double* Z = room(w.WORK2, s * K);
  sharedMultipliers(X, k, m, Z, blas);
  std::fill(CSJ, CSJ + s * K, 0.0);
  const std::int64_t width = ci.rows.SN.INVERSEPANEL;
  double* Gp = room(w.WORK1, s * width);
  for (std::int64_t v0 = 0; v0 < s; v0 += width) {
    const std::int64_t v1 = std::min(s, v0 + width);
    if (!gatherInverse(ci, S, v0, v1, Gp, v1, w.INDEX, missing)) return false;
    subtractPanelProduct(Gp, static_cast<int>(v0), static_cast<int>(v1), m, k, Z, CSJ, blas);
  }
  diagonalBlockOfInverse(X, k, m, dinv, Z, CSJ, CJJ, blas);
  return true;
}

// Forms the rows of sparse supernode t in place of its factor rows: Ci(p, S) over the shared
// columns and Ci(p, q) over its own positions; the response column keeps the factor's value.
// A singular position keeps its factor row and its DINV of 0. Runs with the scratch `w` of the
// thread; returns false (with `missing` set) when the pattern lacks a column.
bool sparseSupernode(Ci& ci, std::int32_t t, SUPERNODEWORK& w, const PRODUCTSPLIT& blas,
                     MissingColumn& missing) {
  SUPERNODES& sn = ci.rows.SN;
  NODEPOOL& p = ci.p;
  const std::int64_t lo = sn.LO[t], hi = sn.HI[t], K = hi - lo + 1;
  const std::int64_t below = sn.BELOW[t], s = below - 1;
  std::vector<std::int32_t>& S = w.COLS;
  S.resize(s);
  const std::int64_t f0 = ci.first(lo);
  for (std::int64_t u = 0; u < s; ++u) S[u] = p.COL(f0 + 1 + u);
  const bool wholeG = s <= sn.WHOLEINVERSEMAX;
  double* G = wholeG ? room(w.WORK1, s * s) : nullptr;
  if (wholeG && !gatherInverse(ci, S.data(), 0, s, G, s, w.INDEX, missing)) {
    missing.t = t;
    return false;
  }
  PANELVIEW X = GATHERPANEL(p, ci.rows, t, 1, w.PANEL);
  double* dinv = room(w.PIVOTS, K);
  for (std::int64_t j = 0; j < K; ++j) dinv[j] = ci.DINV(hi - j);
  multipliers(X, K, dinv);
  double* CSJ = room(w.WORK3, s * K);
  double* CJJ = room(w.WORK4, K * K);
  if (!wholeG) {
    if (!invertByPanelsOfG(ci, S.data(), X, K, s, dinv, w, CSJ, CJJ, blas, missing)) {
      missing.t = t;
      return false;
    }
  } else if (K == 1 && s <= kSingleLoopMax) {
    invertSingle(X, static_cast<int>(s), dinv[0], G, CSJ, CJJ);
  } else {
    double* Z = room(w.WORK2, s * K);
    invertSupernode(X, static_cast<int>(K), static_cast<int>(s), dinv, G, Z, CSJ, CJJ, blas);
  }
  for (std::int64_t j = 0; j < K; ++j) {
    const std::int64_t pos = hi - j;
    if (dinv[j] == 0.0) continue;
    const std::int64_t f = ci.first(pos);
    for (std::int64_t u = 0; u < s; ++u) p.A(f + 1 + u) = CSJ[u + j * s];
    for (std::int64_t u = 0; u < pos - lo; ++u) p.A(f + below + u) = CJJ[(K - 1 - u) + j * K];
    p.A(ci.last(pos)) = CJJ[j + j * K];
    ci.DINV(pos) = CJJ[j + j * K];
  }
  return true;
}

// The dense block 2..NDENSE is one supernode without shared columns: position NDENSE-j at
// panel column j. Its inverse replaces the factor in DENSETRI; a singular position's row
// (response element included) and column are zero.
void denseBlock(Ci& ci, const PRODUCTSPLIT& blas) {
  const std::int64_t nd = ci.eq.NDENSE;
  if (nd < 2) return;
  SUPERNODEWORK& w = ci.rows.SN.WORK[0];
  const std::int64_t K = nd - 1;
  PANELVIEW X{room(w.PANEL, K * K), K};
  double* dinv = room(w.PIVOTS, K);
  for (std::int64_t j = 0; j < K; ++j) {
    const std::int64_t r = nd - j;
    dinv[j] = ci.DINV(r);
    for (std::int64_t i = j; i < K; ++i) X(i, j) = ci.D(r, nd - i);
  }
  multipliers(X, K, dinv);
  double* CJJ = room(w.WORK4, K * K);
  invertSupernode(X, static_cast<int>(K), 0, dinv, nullptr, nullptr, nullptr, CJJ, blas);
  for (std::int64_t j = 0; j < K; ++j) {
    const std::int64_t r = nd - j;
    if (dinv[j] == 0.0) continue;
    for (std::int64_t i = j; i < K; ++i) ci.D(r, nd - i) = CJJ[i + j * K];
    ci.DINV(r) = CJJ[j + j * K];
  }
  for (std::int64_t j = 0; j < K; ++j)
    if (dinv[j] == 0.0) zeroDenseRowAndColumn(ci, nd - j);
}

// DINV of the sparse positions to equation order, through the first thread's scratch (free
// once the inverse is formed).
void diagonalByEquation(Ci& ci) {
  const std::int32_t nd = ci.eq.NDENSE, ne = ci.eq.NEXTEQN;
  double* byPos = room(ci.rows.SN.WORK[0].WORK1, ne - nd);
  std::copy(ci.dinv + nd, ci.dinv + ne, byPos);
  for (std::int32_t e = nd + 1; e <= ne; ++e) ci.DINV(e) = byPos[ci.perm.POS(e) - nd - 1];
}

// Row and column equations of one factor node: (max, min) of the two equations.
inline void nodeEquations(Ci& ci, std::int32_t e, std::int32_t cpos, std::int32_t& row,
                          std::int32_t& col) {
  const std::int32_t f = ci.perm.EQN(std::max(cpos, 1));
  row = std::max(e, f);
  col = std::min(e, f);
}

// Row and column equations of the factor node n of position k, whose equation is e.
inline void nodePlace(Ci& ci, std::int32_t k, std::int32_t e, std::int64_t n, std::int32_t& row,
                      std::int32_t& col) {
  row = e;
  col = 1;
  if (n != ci.first(k)) nodeEquations(ci, e, ci.p.COL(n), row, col);
}

// Calls fn(n, row, col) for every sparse factor node n with its row and column equations.
template <class F>
void forEachNodePlace(Ci& ci, F&& fn) {
  for (std::int32_t k = ci.eq.NDENSE + 1; k <= ci.eq.NEXTEQN; ++k) {
    const std::int32_t e = ci.perm.EQN(k);
    for (std::int64_t n = ci.first(k); n <= ci.last(k); ++n) {
      std::int32_t r, c;
      nodePlace(ci, k, e, n, r, c);
      fn(n, r, c);
    }
  }
}

// Scratch free once the inverse is formed and already touched, so that using it faults in no
// fresh memory: the dense tail's tile scratch (as large as the tail's rows) and the first
// thread's panel scratch.
kernels::ScratchBuffer* largestFreeScratch(Ci& ci) {
  SUPERNODES& sn = ci.rows.SN;
  kernels::ScratchBuffer& tiles = sn.TAILTILES.tiles;
  kernels::ScratchBuffer& panel = sn.WORK[0].PANEL;
  return tiles.size() > panel.size() ? &tiles : &panel;
}

// `count` integers of that scratch, or of `own` when it is too small (it is not grown).
std::int32_t* freeIntegers(Ci& ci, std::int64_t count, std::vector<std::int32_t>& own) {
  static_assert(sizeof(double) == 2 * sizeof(std::int32_t));
  kernels::ScratchBuffer* free = largestFreeScratch(ci);
  if (2 * free->size() >= static_cast<std::size_t>(count)) return reinterpret_cast<std::int32_t*>(free->data());
  own.resize(count);
  return own.data();
}

// For a new pattern: the rows of the Ci store (CIROWPTR) and the place of every factor node
// within its row, columns ascending (CIRANK). Counting passes instead of a sort per row: the
// nodes' rows are put in buckets by column; the buckets, read in ascending column order, give
// each node its rank in its row (a row holds each column once); a last pass over the nodes in
// the order they were bucketed takes each one's rank. The buckets live in free scratch when it
// holds them.
void placeByEquation(Ci& ci) {
  const std::int32_t nd = ci.eq.NDENSE, ne = ci.eq.NEXTEQN;
  std::vector<std::int64_t>& cip = ci.rows.CIROWPTR;
  const std::int64_t base = ci.rows.CROWPTR[nd];
  std::vector<std::int64_t> inRow(ne + 1, 0), bucket(ne + 2, 0);
  forEachNodePlace(ci, [&](std::int64_t, std::int32_t r, std::int32_t c) {
    ++inRow[r];
    ++bucket[c + 1];
  });
  cip[nd] = base;
  for (std::int32_t e = nd + 1; e <= ne; ++e) cip[e] = cip[e - 1] + inRow[e];
  for (std::int32_t c = 1; c <= ne; ++c) bucket[c + 1] += bucket[c];  // bucket starts
  const std::int64_t total = cip[ne] - base;
  std::vector<std::int32_t> own;
  std::int32_t* rankOf = freeIntegers(ci, total, own);
  const std::vector<std::int64_t> start(bucket);
  forEachNodePlace(ci, [&](std::int64_t, std::int32_t r, std::int32_t c) { rankOf[bucket[c]++] = r; });
  std::fill(inRow.begin(), inRow.end(), 0);  // now the nodes ranked in each row so far
  for (std::int64_t i = 0; i < total; ++i) rankOf[i] = static_cast<std::int32_t>(inRow[rankOf[i]]++);
  std::vector<std::int32_t>& rank = ci.rows.CIRANK;
  rank.resize(total);
  bucket = start;
  forEachNodePlace(ci, [&](std::int64_t n, std::int32_t, std::int32_t c) { rank[n - base - 1] = rankOf[bucket[c]++]; });
}

// Nodes from which the moves below are shared out over threads.
constexpr std::int64_t kParallelNodes = std::int64_t{1} << 21;

// The places 1..T the formed values pass through on their way into the Ci store: the last
// ones in free scratch (the dense tail's tiles hold as many values as its rows), the others in
// A(1..), below the rows (T never exceeds the room below them).
struct MoveScratch {
  double* below;       // places 1..split
  double* free;        // places split+1..T
  std::int64_t split;
  double& operator()(std::int64_t s) const { return s <= split ? below[s - 1] : free[s - split - 1]; }
};

MoveScratch moveScratch(Ci& ci, std::int64_t total) {
  kernels::ScratchBuffer* free = largestFreeScratch(ci);
  const std::int64_t inFree = std::min(total, static_cast<std::int64_t>(free->size()));
  return MoveScratch{ci.p.a, free->data(), total - inFree};
}

// Moves the formed rows into the Ci store by equation, columns ascending, each node straight to
// its place. The values pass through a scratch of T places, so every node moves once to a place
// of its own and the moves share out over threads.
void rearrange(Ci& ci) {
  NODEPOOL& p = ci.p;
  const std::int32_t nd = ci.eq.NDENSE, ne = ci.eq.NEXTEQN;
  const std::vector<std::int64_t>& cip = ci.rows.CIROWPTR;
  const std::int32_t* rank = ci.rows.CIRANK.data();
  const std::int64_t base = cip[nd], total = cip[ne] - base;
  const MoveScratch place = moveScratch(ci, total);
  const int threads = std::max(1, ci.run.threads());
  const bool shared = total >= kParallelNodes;
#pragma omp parallel for schedule(static) num_threads(threads) if (shared)
  for (std::int32_t k = nd + 1; k <= ne; ++k) {
    const std::int32_t e = ci.perm.EQN(k);
    for (std::int64_t n = ci.first(k); n <= ci.last(k); ++n) {
      std::int32_t r, c;
      nodePlace(ci, k, e, n, r, c);
      const std::int64_t s = cip[r - 1] - base + rank[n - base - 1] + 1;
      place(s) = p.A(n);
      p.NEXT(base + s) = c;
    }
  }
#pragma omp parallel for schedule(static) num_threads(threads) if (shared)
  for (std::int64_t n = 0; n < total; ++n) p.a[base + n] = place(n + 1);
}

// Supernodes of several positions count as blocks; with many of them the trace gives their
// number and the mean positions per block. A block whose first position's inverse pivot is
// not a number is reported on the listing file.
constexpr std::int32_t kListedBlocks = 19;

void listBlocks(Ci& ci) {
  const SUPERNODES& sn = ci.rows.SN;
  std::int64_t blocks = 0, positions = 0;
  for (std::int32_t t = 0; t < sn.COUNT(); ++t) {
    if (!sn.ELIMINATED[t] || sn.HI[t] == sn.LO[t]) continue;
    ++blocks;
    positions += sn.HI[t] - sn.LO[t];
    if (std::isnan(ci.DINV(sn.LO[t])))
      ci.run.out(kKsl) << jobcontrol::FreeLine().add("C70_152_nan").add(blocks + 2).add(sn.LO[t]).add(-sn.HI[t]).str()
                            << '\n';
  }
  if (ci.run.tracing() && blocks >= kListedBlocks)
    ci.run.out(ci.run.listUnit()) << jobcontrol::FreeLine()
                                            .add(blocks)
                                            .add(" >> Ci nodal blocks [")
                                            .add(static_cast<float>(positions) / static_cast<float>(blocks + 1))
                                            .str()
                                     << '\n';
}

// Continuation lines of the workspace Abort: the nodes the inverse lacks and the workspace
// that holds them.
void tellNeededWorkspace(const RunContext& run, std::int64_t missingNodes) {
  run.queue("the inverse needs " + std::to_string(missingNodes) + " more nodes", jobcontrol::kAbort);
  run.queue(run.poolNodesNeeded(missingNodes), jobcontrol::kAbort);
}

// The dense block, the supernodes above the independent subtrees from the last eliminated down
// (large products shared out), then the subtrees on separate threads: each supernode reads only
// the formed rows above it in the supernode tree. A column missing from the pattern stops the
// run, reported for the first supernode the order of formation meets it in.
void formSupernodes(Ci& ci) {
  SUPERNODES& sn = ci.rows.SN;
  BLASTHREADS blas(ci.run.threads(), sn.SHAREDPRODUCTWORK);
  PLANSUBTREES(sn, blas.THREADS());
  denseBlock(ci, blas);
  MissingColumn first;
  for (auto t = sn.TOP.rbegin(); t != sn.TOP.rend() && first.t < 0; ++t) {
    if (*t == sn.TAIL) invertTail(ci, *t);
    else sparseSupernode(ci, *t, sn.WORK[0], blas, first);
  }
  std::vector<MissingColumn> missing(sn.WORK.size());
  if (first.t < 0) {
    const PRODUCTSPLIT inSubtree(1);
    FORSUBTREES(sn, blas.THREADS(), true, [&](std::int32_t t, SUPERNODEWORK& w) {
      MissingColumn& m = missing[&w - sn.WORK.data()];
      MissingColumn here;
      if (sparseSupernode(ci, t, w, inSubtree, here)) return true;
      if (here.t > m.t) m = here;
      return false;
    });
  }
  for (const MissingColumn& m : missing)
    if (m.t > first.t) first = m;
  if (first.t < 0) return;
  ci.run.out(kScreen) << "E70_555_GETQR " << jobcontrol::fmtI(first.column, 9)
                           << jobcontrol::fmtI(first.listed, 9) << '\n';
  jobcontrol::STOPRUN("E70_555_GETQR");
}

}  // namespace

void FORMCI(const RunContext& run, EQUATIONS& eq, EQPERMVIEW perm, FACTORROWS& rows, double* DINV,
            std::int32_t& SNO) {
  Ci ci{run, eq, eq.pool, perm, rows, DINV};
  const std::int32_t nd = eq.NDENSE, ne = eq.NEXTEQN;
  if (SNO < 1 || SNO > 20) SNO = 20;
  const std::int64_t stored = rows.CROWPTR[ne] - rows.CROWPTR[nd];
  if (ne > nd && stored > rows.CROWPTR[nd]) {
    if (run.tracing()) run.out(kKsl) << rows.CROWPTR[nd] << " > " << stored << '\n';
    run.queue(jobcontrol::kWorkspaceAbort, jobcontrol::kAbort);
    tellNeededWorkspace(run, stored - rows.CROWPTR[nd]);
    return;
  }
  FINDSUPERNODES(eq.pool, rows, nd, ne, false);
  formSupernodes(ci);
  if (run.tracing()) run.stepTimer("Ci formed");
  listBlocks(ci);
  if (ne <= nd) return;
  diagonalByEquation(ci);
  if (rows.CIROWPTR[nd] != rows.CROWPTR[nd] ||
      static_cast<std::int64_t>(rows.CIRANK.size()) != stored)
    placeByEquation(ci);
  rearrange(ci);
}

}  // namespace korvane::solver
