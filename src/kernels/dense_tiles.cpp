// The BLAS style of the dense elimination engine: factorisation and inversion on a tiled copy
// of the triangle (see ColumnTiles in dense_engine.h), every step a level-3 BLAS call on
// whole tiles.
//
// Factorisation, tiles from the last upwards (a right-looking blocked form of the row-by-row
// elimination). The tile's diagonal block is eliminated column by column from its last,
// testing each pivot after all updates from the columns below it, exactly as the row-by-row
// elimination does: a singular pivot zeroes its column and updates nothing. With Z the
// block's unit factor (columns scaled by their reciprocal pivots, singular ones zero), the
// rows above take the block's updates by one triangular solve, F := F Z^-T, and the columns to
// the left the trailing update A(1..i, tile s) -= F(1..i, :) D^-1 F(tile s, :)' by one DGEMM
// per tile s. No pivot of the block depends on the rows above, so a singular pivot anywhere
// in a panel needs no other path.
//
// Inversion by bordering in blocks of one tile, in increasing order: with G the inverted
// block first..c1-1, U the tile's columns over those rows scaled by their reciprocal pivots
// and V = G U (DGEMM and DSYMM on the tiles of G),
//   rows first..c1-1 of the tile's columns:  -V Z^-1
//   the tile's diagonal block:               Z^-T (U'V + D^-1) Z^-1.
// Rows and columns of singular equations are set to zero.
#include <omp.h>

#include <algorithm>
#include <new>

#include "jobcontrol/lapack.h"
#include "kernels/dense_engine.h"

namespace korvane::kernels::detail {

namespace {
constexpr double kOne = 1.0, kMinus = -1.0, kZero = 0.0;
}  // namespace

int ColumnTiles::tileOf(std::int32_t j) const {
  return static_cast<int>(std::upper_bound(start.begin(), start.end(), j) - start.begin()) - 1;
}

// Tiles over the columns 1..first-1 and first..n, each range cut into tileWidth columns from
// its start. False (and no tiles) when the memory cannot be had.
bool DenseElimination::makeTiles() {
  auto tiles = std::make_unique<ColumnTiles>();
  for (std::int32_t c = 1; c < first; c += tileWidth) tiles->start.push_back(c);
  for (std::int32_t c = first; c <= n; c += tileWidth) tiles->start.push_back(c);
  tiles->start.push_back(n + 1);
  std::int64_t total = 0;
  for (int t = 0; t < tiles->count(); ++t) {
    tiles->offset.push_back(total);
    total += std::int64_t(tiles->lastColumn(t)) * tiles->width(t);
  }
  tiles->data.reset(new (std::nothrow) double[total]);
  if (!tiles->data) return false;
  const ColumnTiles& T = *tiles;
#pragma omp parallel for schedule(dynamic, 32) if (worthForking(total))
  for (std::int32_t j = 1; j <= n; ++j) {
    const int t = T.tileOf(j);
    double* col = T.column(t, j);
    std::copy(row(j), row(j) + j, col);
    std::fill(col + j, col + T.lastColumn(t), 0.0);
  }
  tiles_ = std::move(tiles);
  return true;
}

void DenseElimination::packTiles() {
  const ColumnTiles& T = *tiles_;
#pragma omp parallel for schedule(dynamic, 32) if (worthForking(std::int64_t(n) * n / 2))
  for (std::int32_t j = 1; j <= n; ++j) {
    const double* col = T.column(T.tileOf(j), j);
    std::copy(col, col + j, row(j));
  }
}

int DenseElimination::firstTile() const { return tiles_->tileOf(first); }

void DenseElimination::factoriseTiled() {
  const ColumnTiles& T = *tiles_;
  const std::size_t b = tileWidth;
  tileBuffer_.resize(b * b + std::size_t(n) * b);
  double* Z = tileBuffer_.data();
  for (int t = T.count() - 1; t >= firstTile(); --t) {
    factoriseDiagonalBlock(t);
    if (T.firstColumn(t) == 1) continue;
    unitFactor(t, Z);
    applyPanel(t, Z);
  }
}

// Columns c2 down to c1 of tile t, each updating the block's columns to its left.
void DenseElimination::factoriseDiagonalBlock(int t) {
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t), c2 = T.lastColumn(t);
  for (std::int32_t c = c2; c >= c1; --c) {
    double* col = T.column(t, c);
    const double d = col[c - 1];
    if (singular(tol[c - 1], d)) {
      markSingular(c);
      std::fill(col, col + c, 0.0);
      continue;
    }
    acceptPivot(c, d);
    const double rinv = tol[c - 1];
    for (std::int32_t j = c1; j < c; ++j) {
      const double f = col[j - 1] * rinv;
      if (f == 0.0) continue;
      double* cj = T.column(t, j);
      for (std::int32_t l = c1 - 1; l < j; ++l) cj[l] -= f * col[l];
    }
  }
}

// Z (width x width, column-major): the diagonal block's unit upper factor, column c scaled
// by tol(c); a singular column is the unit vector.
void DenseElimination::unitFactor(int t, double* Z) const {
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t), b = T.width(t);
  for (std::int32_t jc = 0; jc < b; ++jc) {
    const double* col = T.column(t, c1 + jc) + (c1 - 1);
    const double s = tol[c1 + jc - 1];
    double* z = Z + std::int64_t(jc) * b;
    for (std::int32_t r = 0; r < jc; ++r) z[r] = col[r] * s;
    z[jc] = 1.0;
  }
}

// The eliminated tile's updates of the rows and columns above it.
void DenseElimination::applyPanel(int t, const double* Z) {
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t);
  const int above = c1 - 1, b = T.width(t), ld = T.lastColumn(t);
  double* F = T.tile(t);
  dtrsm_("R", "U", "T", "U", &above, &b, &kOne, Z, &b, F, &ld);
  // W = F D^-1 (above x b); singular columns zero in both.
  double* W = tileBuffer_.data() + std::size_t(tileWidth) * tileWidth;
#pragma omp parallel for schedule(static) if (worthForking(std::int64_t(above) * b))
  for (int jc = 0; jc < b; ++jc) {
    const double s = tol[c1 + jc - 1];
    double* f = F + std::int64_t(jc) * ld;
    double* w = W + std::int64_t(jc) * above;
    if (s == 0.0) std::fill(f, f + above, 0.0);
    for (int l = 0; l < above; ++l) w[l] = f[l] * s;
  }
  for (int s = 0; s < t; ++s) {
    const int m = T.lastColumn(s), ws = T.width(s);
    dgemm_("N", "T", &m, &ws, &b, &kMinus, F, &ld, W + (T.firstColumn(s) - 1), &above, &kOne,
           T.tile(s), &m);
  }
}

void DenseElimination::invertTiled() {
  const ColumnTiles& T = *tiles_;
  const std::size_t bMax = tileWidth;
  tileBuffer_.resize(2 * bMax * bMax + 2 * std::size_t(n) * bMax);
  double* Z = tileBuffer_.data();
  double* W = Z + bMax * bMax;
  double* U = W + bMax * bMax;
  double* V = U + std::size_t(n) * bMax;
  for (int t = firstTile(); t < T.count(); ++t) {
    const std::int32_t c1 = T.firstColumn(t);
    const int b = T.width(t), K = c1 - first;
    unitFactor(t, Z);
    std::fill(W, W + std::int64_t(b) * b, 0.0);
    if (K > 0) {
      for (int jc = 0; jc < b; ++jc) {
        const double* col = T.column(t, c1 + jc) + (first - 1);
        const double s = tol[c1 + jc - 1];
        double* u = U + std::int64_t(jc) * K;
        for (int l = 0; l < K; ++l) u[l] = col[l] * s;
      }
      productWithInverse(t, U, V);
      dgemm_("T", "N", &b, &b, &K, &kOne, U, &K, V, &K, &kZero, W, &b);
    }
    for (int jc = 0; jc < b; ++jc) W[jc + std::int64_t(jc) * b] += tol[c1 + jc - 1];
    dtrsm_("L", "U", "T", "U", &b, &b, &kOne, Z, &b, W, &b);
    dtrsm_("R", "U", "N", "U", &b, &b, &kOne, Z, &b, W, &b);
    if (K > 0) dtrsm_("R", "U", "N", "U", &K, &b, &kMinus, Z, &b, V, &K);
    storeInverseBlock(t, V, W);
  }
}

// V := G U, G the inverted block first..c1-1 held in the tiles before t (upper triangles):
// for each such tile s, the part of G above its diagonal block enters twice (as stored and
// transposed) and the diagonal block once, by DSYMM.
void DenseElimination::productWithInverse(int t, const double* U, double* V) const {
  const ColumnTiles& T = *tiles_;
  const int K = T.firstColumn(t) - first, b = T.width(t);
  std::fill(V, V + std::int64_t(K) * b, 0.0);
  for (int s = firstTile(); s < t; ++s) {
    const std::int32_t s1 = T.firstColumn(s);
    const int ws = T.width(s), ld = T.lastColumn(s), above = s1 - first;
    const double* Gabove = T.tile(s) + (first - 1);
    const double* Gdiag = T.tile(s) + (s1 - 1);
    const double* Us = U + above;
    double* Vs = V + above;
    if (above > 0) {
      dgemm_("N", "N", &above, &b, &ws, &kOne, Gabove, &ld, Us, &K, &kOne, V, &K);
      dgemm_("T", "N", &ws, &b, &above, &kOne, Gabove, &ld, U, &K, &kOne, Vs, &K);
    }
    dsymm_("L", "U", &ws, &b, &kOne, Gdiag, &ld, Us, &K, &kOne, Vs, &K);
  }
}

// Tile t's columns over rows first..c2 := (V above, W on the diagonal block), with the rows
// and columns of singular equations exactly zero; tol(c) := the inverse's diagonal.
void DenseElimination::storeInverseBlock(int t, const double* V, const double* W) {
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t);
  const int b = T.width(t), K = c1 - first;
  for (int jc = 0; jc < b; ++jc) {
    const std::int32_t c = c1 + jc;
    double* col = T.column(t, c);
    if (singularRow_[c - 1]) {
      std::fill(col + (first - 1), col + c, 0.0);
      continue;
    }
    std::copy(V + std::int64_t(jc) * K, V + std::int64_t(jc + 1) * K, col + (first - 1));
    std::copy(W + std::int64_t(jc) * b, W + std::int64_t(jc) * b + jc + 1, col + (c1 - 1));
    for (std::int32_t r : singularRows_) {
      if (r >= c) break;
      col[r - 1] = 0.0;
    }
    if (tolBecomesDiagonal) tol[c - 1] = col[c - 1];
  }
}

}  // namespace korvane::kernels::detail
