// The elimination engine of the dense inverters and the absorption kernel: serial and
// shared-out elimination of packed symmetric matrices with pivot tolerances (see
// dense_engine.h for the method).
#include "kernels/dense_engine.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <new>
#include <ostream>

#include "jobcontrol/channels.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/format.h"

namespace korvane::kernels::detail {

using jobcontrol::fmtF;
using jobcontrol::fmtI;

namespace {

constexpr int kNodePanel = DenseElimination::kNodePanel;
constexpr int kLoopBlock = 8;       // rows of the inverse produced by one loop node
constexpr std::int32_t kSerialDensity = 100;
constexpr std::int32_t kLoopPanelDensity = 500;   // panels from this density
constexpr std::int32_t kSerialInverseRows = 100;
constexpr std::int32_t kBlockInverseRows = 500;
constexpr std::int32_t kParallelNodeRow = 12000;  // loop nodes: second product loop parallel

}  // namespace

std::int64_t densityCount(const double* A, std::int32_t n) {
  if (n < 3) return 0;
  const double* last = A + std::int64_t(n) * (n - 1) / 2;
  std::int64_t c = 0;
  for (std::int32_t l = 2; l <= n - 1; ++l) c += last[l - 1] != 0.0;
  return c;
}

bool DenseElimination::singular(double t, double d) const {
  return rule == PivotRule::kStrict ? t > std::abs(d) : (t == 0.0 || t >= std::abs(d));
}

// Counts equation k as singular (with its trace line) and sets tol(k) = 0.
void DenseElimination::markSingular(std::int32_t k) {
  const bool marked = tol[k - 1] == 0.0;
  ++nsing;
  if (traceSingular && !marked)
    run.out(kKsl) << "SMISOLVE singularity" << fmtI(nsing, 5) << fmtI(k, 5) << '\n';
  tol[k - 1] = 0.0;
}

void DenseElimination::rejectPivot(std::int32_t k) {
  markSingular(k);
  std::fill(row(k), row(k) + k, 0.0);
}

void DenseElimination::acceptPivot(std::int32_t k, double d) {
  tol[k - 1] = 1.0 / d;
  logdet += std::log(std::abs(d));
  if (1.0 / d < 0) ++nneg;
}

// Rows j < k := row j - (A(k, j) / pivot) * row k, skipping zero multipliers. With
// `shareOut` the rows above are shared out over the thread team; each j writes row j.
void DenseElimination::eliminate(std::int32_t k, bool shareOut) {
  const double* rk = row(k);
  const double rinv = tol[k - 1];
#pragma omp parallel for schedule(static, 16) if (shareOut && worthForking(std::int64_t(k) * k / 2))
  for (std::int32_t j = 1; j < k; ++j) {
    if (rk[j - 1] == 0.0) continue;
    const double f = rk[j - 1] * rinv;
    double* rj = row(j);
    for (std::int32_t l = 0; l < j; ++l) rj[l] -= f * rk[l];
  }
}

void DenseElimination::factorise(std::int64_t density) {
  if (style == BlockStyle::kBlas && n >= first && density >= tiledFromDensity && makeTiles()) {
    factoriseTiled();
    packedStale_ = invertsNext;
    if (!packedStale_) packTiles();  // kept as tiles too, for an inversion that follows
    return;
  }
  if (tilesOnly) throw std::bad_alloc();
  std::int64_t c = density;
  std::int32_t nextMark = (n / 1000) * 1000;
  std::int32_t k = n;
  while (k >= first) {
    if (progressLines && n > 15000) {
      for (; nextMark >= k && nextMark >= 1000; nextMark -= 1000)
        std::cout << " E78_SD_abs@" << fmtI(nextMark, 8) << fmtI(k, 8) << fmtI(nneg, 8)
                  << fmtI(nsing, 8) << fmtF(logdet, 16, 4) << '\n';
    }
    const double d = row(k)[k - 1];
    if (singular(tol[k - 1], d)) {
      rejectPivot(k);
      --k;
      continue;
    }
    acceptPivot(k, d);
    if (k == 1) break;
    if (c < kSerialDensity) {
      eliminate(k, /*shareOut=*/false);
      --k;
      continue;
    }
    // The pivot that row k-1 will have after this step; a panel needs it to be acceptable.
    bool nextSingular = k - 1 < first;
    if (!nextSingular) {
      const double a = row(k)[k - 2];
      nextSingular = singular(tol[k - 2], row(k - 1)[k - 2] - a * a * tol[k - 1]);
    }
    if (c < kLoopPanelDensity || nextSingular) {
      eliminate(k, /*shareOut=*/true);
      --k;
      continue;
    }
    k = panelStep(k);
    c = k;
  }
}

// Eliminates up to 80 rows k, k-1, ... together: each panel row is reduced by the panel rows
// below it (kept in Y with their reciprocal pivots D), and the updates of all panel rows are
// applied to rows 1..m at once. Row k's pivot has been accepted by the caller.
std::int32_t DenseElimination::panelStep(std::int32_t k) {
  const int width = kNodePanel;
  const std::int64_t ld = k;
  double* Y = work;  // k x width, column c holds the reduced row k - width + 1 + c (0-based c)
  std::array<double, kNodePanel> D{}, W{};
  std::copy(row(k), row(k) + (k - 1), Y + std::int64_t(width - 1) * ld);
  D[width - 1] = tol[k - 1];
  std::int32_t m = k - width;
  int q = 0;  // first panel column in use
  for (int c = width - 2; c >= 0; --c) {
    const std::int32_t r = k - (width - 1) + c;
    double d = r >= first ? row(r)[r - 1] : 0.0;
    for (int p = c + 1; r >= first && p < width; ++p) {
      W[p] = Y[(r - 1) + p * ld] * D[p];
      d -= Y[(r - 1) + p * ld] * W[p];
    }
    if (r < first || singular(tol[r - 1], d)) {
      m = r;
      q = c + 1;
      break;
    }
    row(r)[r - 1] = d;
    acceptPivot(r, d);
    D[c] = 1.0 / d;
    // Reduced row r: A(r, 1..r-1) -= Y(1..r-1, c+1..) * W(c+1..).
    const std::int32_t rows = r - 1;
    if (rows > 0) {
      double* rr = row(r);
      for (int p = c + 1; p < width; ++p) {
        const double* yp = Y + p * ld;
        const double wp = W[p];
        for (std::int32_t l = 0; l < rows; ++l) rr[l] -= yp[l] * wp;
      }
      std::copy(rr, rr + rows, Y + c * ld);
    }
  }
  if (m >= 1) trailingUpdate(Y, ld, D.data(), q, 1, m);
  return m;
}

// A(i, l) -= sum over panel columns p = q.. of Y(i, p) D(p) Y(l, p), l <= i, for the rows
// i = rowFrom..rowTo: one parallel loop over the rows, each row i formed from Y's columns.
void DenseElimination::trailingUpdate(const double* Y, std::int64_t ld, const double* D, int q,
                                      std::int32_t rowFrom, std::int32_t rowTo) {
#pragma omp parallel for schedule(static, 8) if (worthForking(std::int64_t(rowTo) * rowTo / 2))
  for (std::int32_t i = rowFrom; i <= rowTo; ++i) {
    double* ri = row(i);
    for (int p = q; p < kNodePanel; ++p) {
      const double* yp = Y + p * ld;
      const double x = yp[i - 1] * D[p];
      if (x == 0.0) continue;
      for (std::int32_t l = 0; l < i; ++l) ri[l] -= yp[l] * x;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Inversion by bordering. With G the inverted block first..k-1 and c the reduced row k,
// v = G c gives row k of the inverse: A(k, k) = (c'v / d + 1) / d, A(k, l) = -v(l) / d.

// v(first..k-1) := G c, row by row over the packed rows of G.
void DenseElimination::productSerial(std::int32_t k, double* v) const {
  const double* c = row(k);
  for (std::int32_t i = first; i < k; ++i) {
    if (singularRow_[i - 1]) {
      v[i - 1] = 0.0;  // later rows add only zeros into it (their column i is zero)
      continue;
    }
    const double* ri = row(i);
    const double ci = c[i - 1];
    double s = 0.0;
    for (std::int32_t l = first - 1; l < i - 1; ++l) {
      s += ri[l] * c[l];
      v[l] += ri[l] * ci;
    }
    v[i - 1] = s + ri[i - 1] * ci;
  }
}

// The same product split into `parts` private columns of work (rows p, p+P, ...), summed
// into column 1 afterwards.
void DenseElimination::productParts(std::int32_t k, double* v) {
  const double* c = row(k);
  const std::int32_t P = parts;
#pragma omp parallel for schedule(static) if (worthForking(std::int64_t(k) * k / 2))
  for (std::int32_t p = 0; p < P; ++p) {
    double* col = work + std::int64_t(p) * n;
    std::fill(col + first - 1, col + k - 1, 0.0);
    for (std::int32_t i = first + p; i < k; i += P) {
      if (singularRow_[i - 1]) continue;
      const double* ri = row(i);
      const double ci = c[i - 1];
      double s = 0.0;
      for (std::int32_t l = first - 1; l < i - 1; ++l) {
        s += ri[l] * c[l];
        col[l] += ri[l] * ci;
      }
      col[i - 1] = s + ri[i - 1] * ci;
    }
  }
  if (P >= 2) {
#pragma omp parallel for schedule(static) if (worthForking(std::int64_t(k) * P))
    for (std::int32_t l = first - 1; l < k - 1; ++l) {
      double s = v[l];
      for (std::int32_t p = 1; p < P; ++p) s += work[std::int64_t(p) * n + l];
      v[l] = s;
    }
  }
}

void DenseElimination::completeRow(std::int32_t k, const double* v) {
  double* rk = row(k);
  const double t = tol[k - 1];
  double s = 0.0;
  for (std::int32_t l = first - 1; l < k - 1; ++l) s += v[l] * rk[l];
  rk[k - 1] = (s * t + 1.0) * t;
  for (std::int32_t l = first - 1; l < k - 1; ++l) rk[l] = -t * v[l];
  if (tolBecomesDiagonal) tol[k - 1] = rk[k - 1];
}

// Last row of a block starting at k: at most maxRows rows, cut before the first singular row.
std::int32_t DenseElimination::blockEnd(std::int32_t k, std::int32_t maxRows) const {
  const std::int32_t e = std::min(n, k + maxRows - 1);
  for (std::int32_t r = k + 1; r <= e; ++r)
    if (tol[r - 1] == 0.0) return r - 1;
  return e;
}

void DenseElimination::invert() {
  if (n < first) return;
  // Singularity is decided by the factorisation: once inverted, a row's tol may hold a zero
  // inverse diagonal, which must not make the row count as singular for the later rows.
  singularRow_.assign(n, 0);
  singularRows_.clear();
  for (std::int32_t i = first; i <= n; ++i) {
    singularRow_[i - 1] = tol[i - 1] == 0.0;
    if (singularRow_[i - 1]) singularRows_.push_back(i);
  }
  if (style == BlockStyle::kBlas && n - first + 1 >= tiledFromOrder && (tiles_ || makeTiles())) {
    invertTiled();
    packTiles();
    tiles_.reset();
    tileBuffer_.reset();
    tileBufferSize_ = 0;
    std::fill(work, work + n, 0.0);
    return;
  }
  if (tilesOnly) throw std::bad_alloc();
  if (packedStale_) packTiles();
  packedStale_ = false;
  tiles_.reset();
  double& a11 = row(first)[first - 1];
  if (a11 != 0.0) a11 = 1.0 / a11;
  if (tolBecomesDiagonal) tol[first - 1] = a11;
  std::fill(work, work + n, 0.0);
  if (n <= first) return;
  std::int32_t done = first;
  for (std::int32_t k = first + 1; k <= n; ++k) {
    if (k <= done || singularRow_[k - 1]) continue;
    const std::int32_t local = k - first + 1;
    if (local < kSerialInverseRows) {
      productSerial(k, work);
    } else if (local >= kBlockInverseRows && k != n && !singularRow_[k]) {
      const std::int32_t e = blockEnd(k, kLoopBlock);
      blockStep(k, e);
      done = e;
      continue;
    } else {
      productParts(k, work);
    }
    completeRow(k, work);
  }
}

// Rows k..e of the inverse together: with U the rows scaled by their reciprocal pivots,
// V = G U by two loops over the rows of G, the first one
// row-wise (row i of V from row i of G), the second column-wise (row l of V from column l of
// G below the diagonal), each iteration writing only its own row of V.
void DenseElimination::blockStep(std::int32_t k, std::int32_t e) {
  const std::int32_t b = e - k + 1;
  const std::int64_t ld = k - first + kLoopBlock;  // columns of k + 7 reals when first = 1
  double* U = work;
  double* V = U + ld * kLoopBlock;
  const std::int32_t K = k - first;
  for (std::int32_t j = 0; j < b; ++j) {
    const std::int32_t r = k + j;
    const double* rr = row(r) + (first - 1);
    double* uj = U + j * ld;
    const std::int32_t len = j == 0 ? K : r - first + 1;
    for (std::int32_t l = 0; l < len; ++l) uj[l] = tol[r - 1] * rr[l];
  }
#pragma omp parallel for schedule(static, 16) if (worthForking(std::int64_t(K) * K / 2))
  for (std::int32_t li = 0; li < K; ++li) {
    const std::int32_t i = first + li;
    for (std::int32_t j = 0; j < b; ++j) {
      double s = 0.0;
      if (!singularRow_[i - 1]) {
        const double* ri = row(i) + (first - 1);
        const double* uj = U + j * ld;
        for (std::int32_t l = 0; l <= li; ++l) s += ri[l] * uj[l];
      }
      V[li + j * ld] = s;
    }
  }
  auto below = [&](std::int32_t ll) {
    const std::int32_t l = first + ll;
    if (singularRow_[l - 1]) return;
    for (std::int32_t i = l + 1; i < k; ++i) {
      if (singularRow_[i - 1]) continue;
      const double g = row(i)[l - 1];
      const std::int32_t li = i - first;
      for (std::int32_t j = 0; j < b; ++j) V[ll + j * ld] += g * U[li + j * ld];
    }
  };
  if (e >= kParallelNodeRow) {
#pragma omp parallel for schedule(static, 16)
    for (std::int32_t ll = 0; ll < K; ++ll) below(ll);
  } else {
    for (std::int32_t ll = 0; ll < K; ++ll) below(ll);
  }
  finishBlockRows(k, e, U, V, ld);
}

// Completes rows k..e in order from V = G U: row r takes its column j of V; its products
// with the later columns are then added, so that when row r' is reached its column of V is
// the inverse of the block first..r'-1 times U's column.
void DenseElimination::finishBlockRows(std::int32_t k, std::int32_t e, const double* U, double* V,
                                       std::int64_t ld) {
  const std::int32_t b = e - k + 1;
  for (std::int32_t j = 0; j < b; ++j) {
    const std::int32_t r = k + j;
    const std::int32_t lr = r - first;  // local index of row r
    double* rr = row(r) + (first - 1);
    const double* uj = U + j * ld;
    const double* vj = V + j * ld;
    double s = 0.0;
    for (std::int32_t l = 0; l < lr; ++l) {
      s += uj[l] * vj[l];
      rr[l] = -vj[l];
    }
    rr[lr] = tol[r - 1] + s;
    if (tolBecomesDiagonal) tol[r - 1] = rr[lr];
    for (std::int32_t jj = j + 1; jj < b; ++jj) {
      const double* u = U + jj * ld;
      double* v = V + jj * ld;
      double dot = 0.0;
      for (std::int32_t l = 0; l <= lr; ++l) dot += rr[l] * u[l];
      const double ur = u[lr];
      for (std::int32_t l = 0; l < lr; ++l) v[l] += rr[l] * ur;
      v[lr] = dot;
    }
  }
}

}  // namespace korvane::kernels::detail
