// The BLAS style of the dense elimination engine: factorisation and inversion on a tiled copy
// of the triangle (see ColumnTiles in dense_engine.h), the work done by level-3 BLAS calls on
// pieces of whole tiles.
//
// Factorisation, tiles from the last upwards (a right-looking blocked form of the row-by-row
// elimination). The tile's diagonal block is eliminated from its last column, in halves down
// to sub-panels of 32 columns worked column by column (the halves' updates of each other by
// DTRSM and DGEMM), testing each pivot after all updates from the columns below it, exactly
// as the row-by-row elimination does: a singular pivot zeroes its column and updates nothing.
// With Z the block's unit factor (columns scaled by their reciprocal pivots, singular ones
// zero), the rows above take the block's updates by a triangular solve, F := F Z^-T, and the
// columns to the left the trailing update A(1..i, tile s) -= F(1..i, :) D^-1 F(tile s, :)' by
// DGEMM. No pivot of the block depends on the rows above, so a singular pivot anywhere in a
// panel needs no other path.
//
// Inversion by bordering in blocks of one tile, in increasing order: with G the inverted
// block first..c1-1 (1..c1-1 when bordersInverse: rows 1..first-1 came inverted), U the
// tile's columns over those rows scaled by their reciprocal pivots and V = G U (DGEMM and
// DSYMM on the tiles of G),
//   rows first..c1-1 of the tile's columns:  -V Z^-1
//   the tile's diagonal block:               Z^-T (U'V + D^-1) Z^-1.
// Rows and columns of singular equations are set to zero.
//
// Threads: each step is cut into pieces of fixed size (rows of kRowPiece, columns of
// kColumnPiece or kDiagonalPiece), each piece one single-threaded BLAS call, handed out to
// the threads of one OpenMP parallel region per call (PieceTeam). The cut does not depend on
// the number of threads, so neither do the results.
#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <thread>

#include "jobcontrol/lapack.h"
#include "kernels/dense_engine.h"

namespace korvane::kernels::detail {

namespace {

constexpr double kOne = 1.0, kMinus = -1.0, kZero = 0.0;
constexpr int kRowPiece = 128;     // rows of one piece of a product or a triangular solve
constexpr int kColumnPiece = 64;   // columns of one piece of the inversion's products
// Columns of one piece of an inverse's diagonal block (U'V and its triangular solve): the
// block is one tile wide, and narrower pieces let more threads share it (16 columns cost
// one thread 5 % at order 1280).
constexpr int kDiagonalPiece = 32;
constexpr int kSubPanel = 32;      // columns of a diagonal block eliminated column by column
// Tile widths: narrow tiles give small orders enough pieces for the threads, wide ones make
// the products of large orders more efficient.
constexpr std::int32_t kNarrowTile = 128;
constexpr std::int32_t kWideTile = 256;
constexpr std::int32_t kWideTileOrder = 3000;
constexpr double kMemoryShare = 4;  // the tiles take at most 1/kMemoryShare of the memory

int pieces(int length, int piece) { return (length + piece - 1) / piece; }

}  // namespace

// The threads of one parallel region working through the steps of a call. Each step's pieces
// are handed out one at a time; steps are separated by a barrier whose waiting threads yield
// their processor: on a busy machine a spinning wait keeps the threads that still work (and
// the other programs) from running, and a step's end then waits for a whole time slice.
class PieceTeam {
 public:
  void setSize(int threads) { threads_ = threads; }

 private:
  friend class PieceTeamMember;
  int threads_ = 1;
  std::atomic<int> arrived_{0}, generation_{0};
  std::atomic<int> next_[2] = {0, 0};  // the next piece of the current step, by step parity
};

// One thread's view of the team; every thread goes through the same steps.
class PieceTeamMember {
 public:
  explicit PieceTeamMember(PieceTeam& team) : team_(team), first_(omp_get_thread_num() == 0) {}
  // fn(p) for p = 0..count-1 over the team, then the barrier.
  template <class F>
  void forEach(int count, F&& fn) {
    std::atomic<int>& next = team_.next_[step_ & 1];
    for (int p = next.fetch_add(1); p < count; p = next.fetch_add(1)) fn(p);
    wait();
  }
  // fn() on the first thread, then the barrier.
  template <class F>
  void serial(F&& fn) {
    if (first_) fn();
    wait();
  }

 private:
  void wait() {
    const int generation = team_.generation_.load(std::memory_order_acquire);
    if (team_.arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == team_.threads_) {
      team_.next_[step_ & 1].store(0, std::memory_order_relaxed);  // used again two steps on
      team_.arrived_.store(0, std::memory_order_relaxed);
      team_.generation_.fetch_add(1, std::memory_order_release);
    } else {
      while (team_.generation_.load(std::memory_order_acquire) == generation)
        std::this_thread::yield();
    }
    ++step_;
  }

  PieceTeam& team_;
  bool first_;
  int step_ = 0;
};

double* DenseElimination::tileBuffer(std::size_t count) {
  if (kept) return kept->panel.room(count);
  if (count > tileBufferSize_) {
    tileBuffer_ = allocateScratch(count);
    if (!tileBuffer_) throw std::bad_alloc();
    tileBufferSize_ = count;
  }
  return tileBuffer_.get();
}

int ColumnTiles::tileOf(std::int32_t j) const {
  return static_cast<int>(std::upper_bound(start.begin(), start.end(), j) - start.begin()) - 1;
}

// Tiles over the columns 1..first-1 and first..n, each range cut into tiles of tile_ columns
// from its start. False (and no tiles) when the copy would take more than a quarter of the
// machine's memory or cannot be had.
bool DenseElimination::makeTiles() {
  tile_ = tileWidth > 0 ? tileWidth : n - first + 1 < kWideTileOrder ? kNarrowTile : kWideTile;
  auto tiles = std::make_unique<ColumnTiles>();
  for (std::int32_t c = 1; c < first; c += tile_) tiles->start.push_back(c);
  for (std::int32_t c = first; c <= n; c += tile_) tiles->start.push_back(c);
  tiles->start.push_back(n + 1);
  std::int64_t total = 0;
  for (int t = 0; t < tiles->count(); ++t) {
    tiles->offset.push_back(total);
    total += std::int64_t(tiles->lastColumn(t)) * tiles->width(t);
  }
  const double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGE_SIZE));
  if (double(total) * sizeof(double) > memory / kMemoryShare) return false;
  if (!kept) {
    tiles->owned = allocateScratch(total);
    tiles->data = tiles->owned.get();
  } else {
    try {
      tiles->data = kept->tiles.room(total);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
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

int DenseElimination::borderTile() const { return tiles_->tileOf(borderBase()); }

bool DenseElimination::tiledStepsFork() const {
  return worthForking(std::int64_t(n - first + 1) * (n - first + 1) * tile_ / 64);
}

void DenseElimination::factoriseTiled() {
  jobcontrol::ONEBLASTHREAD blas;
  const ColumnTiles& T = *tiles_;
  const std::size_t b = tile_;
  double* Z = tileBuffer(b * b + std::size_t(n) * b);
  // The trailing-update pieces, tiles from the last: a panel at tile t updates the pieces of
  // the tiles s < t, those of tile t-1 first, and the thread that finishes tile t-1
  // eliminates its diagonal block while the others go on with the tiles further left.
  updatePieces_.clear();
  std::vector<std::atomic<int>> unfinished(T.count());
  for (int s = T.count() - 1; s >= 0; --s) {
    for (int r0 = 0; r0 < T.lastColumn(s); r0 += kRowPiece)
      updatePieces_.push_back({s, r0, std::min(kRowPiece, T.lastColumn(s) - r0)});
    unfinished[s] = pieces(T.lastColumn(s), kRowPiece);
  }
  PieceTeam team;
#pragma omp parallel if (tiledStepsFork())
  {
#pragma omp single
    team.setSize(omp_get_num_threads());
    PieceTeamMember me(team);
    me.serial([&] { eliminateDiagonalBlock(T.count() - 1, Z); });
    for (int t = T.count() - 1; t >= firstTile() && T.firstColumn(t) > 1; --t)
      applyPanel(t, Z, unfinished[t - 1], me);
  }
}

void DenseElimination::eliminateDiagonalBlock(int t, double* Z) {
  factoriseDiagonalBlock(t, Z);
}

// Tile t's diagonal block, eliminated from its last column in halves: the right half first
// (recursively), then its updates of the left half by BLAS (a triangular solve for the
// left half's rows of the right half's columns, a product for the left half's block), then the
// left half. Sub-panels of at most kSubPanel columns are eliminated column by column. Every
// pivot is tested after all updates from the columns to its right, as in the row-by-row
// elimination. Z receives the block's unit factor (see unitFactor) as it is completed.
void DenseElimination::factoriseDiagonalBlock(int t, double* Z) {
  eliminateColumns(t, 0, tiles_->width(t), Z);
}

// Local columns lo..hi-1 of tile t's diagonal block, whose columns to the right have been
// eliminated and applied; on return their rows lo.. are reduced and Z(lo..hi-1, lo..hi-1) set.
void DenseElimination::eliminateColumns(int t, int lo, int hi, double* Z) {
  const int sub = subPanelWidth > 0 ? subPanelWidth : kSubPanel;
  if (hi - lo <= sub) {
    eliminateSubPanel(t, lo, hi, Z);
    return;
  }
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t);
  const int b = T.width(t), ld = T.lastColumn(t);
  // The right half holds whole sub-panels.
  const int mid = hi - (hi - lo + sub) / (2 * sub) * sub;
  eliminateColumns(t, mid, hi, Z);
  // F: rows lo..mid-1 of the right half's columns. F := F Z^-T, then Z's rows = F D^-1.
  const int m = mid - lo, k = hi - mid;
  double* block = T.column(t, c1) + (c1 - 1);
  double* F = block + std::int64_t(mid) * ld + lo;
  double* ZF = Z + std::int64_t(mid) * b + lo;
  dtrsm_("R", "U", "T", "U", &m, &k, &kOne, Z + std::int64_t(mid) * b + mid, &b, F, &ld);
  for (int jc = 0; jc < k; ++jc) {
    const double s = tol[c1 + mid + jc - 1];
    double* f = F + std::int64_t(jc) * ld;
    double* z = ZF + std::int64_t(jc) * b;
    if (s == 0.0 && !keepSingularRows) std::fill(f, f + m, 0.0);
    for (int r = 0; r < m; ++r) z[r] = f[r] * s;
  }
  // The left half's block -= F D^-1 F' (its part below the diagonal is scratch).
  dgemm_("N", "T", &m, &m, &k, &kMinus, F, &ld, ZF, &b, &kOne, block + std::int64_t(lo) * ld + lo,
         &ld);
  eliminateColumns(t, lo, mid, Z);
}

// Local columns hi-1 down to lo, each updating the columns lo.. to its left over rows lo..;
// a singular pivot is counted and updates nothing.
void DenseElimination::eliminateSubPanel(int t, int lo, int hi, double* Z) {
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t), first = c1 + lo;
  const int b = T.width(t);
  for (std::int32_t c = c1 + hi - 1; c >= first; --c) {
    double* col = T.column(t, c);
    const double d = col[c - 1];
    if (singular(tol[c - 1], d)) {
      markSingular(c);
      if (!keepSingularRows) std::fill(col + (first - 1), col + c, 0.0);
      continue;
    }
    acceptPivot(c, d);
    const double rinv = tol[c - 1];
    for (std::int32_t j = first; j < c; ++j) {
      const double f = col[j - 1] * rinv;
      if (f == 0.0) continue;
      double* cj = T.column(t, j);
      for (std::int32_t l = first - 1; l < j; ++l) cj[l] -= f * col[l];
    }
  }
  for (std::int32_t c = first; c < c1 + hi; ++c) {
    const double* col = T.column(t, c);
    const double s = tol[c - 1];
    double* z = Z + std::int64_t(c - c1) * b;
    for (std::int32_t r = first; r < c; ++r) z[r - c1] = col[r - 1] * s;
    z[c - c1] = 1.0;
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

// The eliminated tile's updates of the rows and columns above it: F := F Z^-T and
// W := F D^-1 by pieces of rows, then each tile s to the left, rows 1..c2(s) in pieces,
// -= F W(tile s)'. The last piece of tile t-1 done, its diagonal block is eliminated (into Z)
// when it is to be absorbed.
void DenseElimination::applyPanel(int t, double* Z, std::atomic<int>& unfinishedLeft,
                                  PieceTeamMember& me) {
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t);
  const int above = c1 - 1, b = T.width(t), ld = T.lastColumn(t);
  double* F = T.tile(t);
  double* W = Z + std::size_t(tile_) * tile_;  // after Z in the panel buffer
  me.forEach(pieces(above, kRowPiece), [&](int p) {
    const int r0 = p * kRowPiece, rows = std::min(kRowPiece, above - r0);
    dtrsm_("R", "U", "T", "U", &rows, &b, &kOne, Z, &b, F + r0, &ld);
    for (int jc = 0; jc < b; ++jc) {
      const double s = tol[c1 + jc - 1];
      double* f = F + std::int64_t(jc) * ld + r0;
      double* w = W + std::int64_t(jc) * above + r0;
      if (s == 0.0 && !keepSingularRows) std::fill(f, f + rows, 0.0);
      for (int l = 0; l < rows; ++l) w[l] = f[l] * s;
    }
  });
  const int from = static_cast<int>(
      std::find_if(updatePieces_.begin(), updatePieces_.end(),
                   [&](const UpdatePiece& u) { return u.s < t; }) -
      updatePieces_.begin());
  me.forEach(static_cast<int>(updatePieces_.size()) - from, [&](int p) {
    const UpdatePiece& u = updatePieces_[from + p];
    const int m = T.lastColumn(u.s), ws = T.width(u.s);
    dgemm_("N", "T", &u.rows, &ws, &b, &kMinus, F + u.r0, &ld, W + (T.firstColumn(u.s) - 1),
           &above, &kOne, T.tile(u.s) + u.r0, &m);
    if (u.s == t - 1 && unfinishedLeft.fetch_sub(1) == 1 && t - 1 >= firstTile())
      eliminateDiagonalBlock(t - 1, Z);
  });
}

void DenseElimination::invertTiled() {
  jobcontrol::ONEBLASTHREAD blas;
  const ColumnTiles& T = *tiles_;
  const std::size_t bMax = tile_;
  // Z and U twice: the next block's are formed during the last step of a block.
  double* buffer = tileBuffer(3 * bMax * bMax + 3 * std::size_t(n) * bMax);
  double* Z[2] = {buffer, buffer + bMax * bMax};
  double* W = Z[1] + bMax * bMax;
  double* U[2] = {W + bMax * bMax, W + bMax * bMax + std::size_t(n) * bMax};
  double* V = U[1] + std::size_t(n) * bMax;
  PieceTeam team;
#pragma omp parallel if (tiledStepsFork())
  {
#pragma omp single
    team.setSize(omp_get_num_threads());
    PieceTeamMember me(team);
    me.serial([&] { prepareBlock(firstTile(), Z[0], U[0]); });
    for (int t = firstTile(); t < T.count(); ++t) {
      const int now = (t - firstTile()) & 1;
      inverseBlock(t, Z[now], U[now], V, W, me, [&] {
        if (t + 1 < T.count()) prepareBlock(t + 1, Z[1 - now], U[1 - now]);
      });
    }
  }
}

// Z, tile t's unit factor, and U, its columns over rows first..c1-1 scaled by their
// reciprocal pivots.
void DenseElimination::prepareBlock(int t, double* Z, double* U) const {
  unitFactor(t, Z);
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t);
  const int b = T.width(t), K = c1 - borderBase();
  for (int jc = 0; jc < b; ++jc) {
    const double* col = T.column(t, c1 + jc) + (borderBase() - 1);
    const double s = tol[c1 + jc - 1];
    double* u = U + std::int64_t(jc) * K;
    for (int l = 0; l < K; ++l) u[l] = col[l] * s;
  }
}

// Tile t's block of the inverse: V (rows first..c1-1) and W (the diagonal block), each
// piece of rows stored into the tile as soon as it is complete; one more piece of that last
// step is prepareNext().
void DenseElimination::inverseBlock(int t, const double* Z, const double* U, double* V,
                                    double* W, PieceTeamMember& me,
                                    const std::function<void()>& prepareNext) {
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t);
  const int b = T.width(t), K = c1 - borderBase();
  const int columnPieces = pieces(b, kColumnPiece);
  me.forEach((t - borderTile()) * columnPieces, [&](int p) {
    productWithInverse(t, borderTile() + p / columnPieces, (p % columnPieces) * kColumnPiece, U, V);
  });
  // W := U'V + D^-1, then Z^-T W, by narrow pieces of columns.
  me.forEach(pieces(b, kDiagonalPiece), [&](int p) {
    const int j0 = p * kDiagonalPiece, cols = std::min(kDiagonalPiece, b - j0);
    double* w = W + std::int64_t(j0) * b;
    if (K > 0)
      dgemm_("T", "N", &b, &cols, &K, &kOne, U, &K, V + std::int64_t(j0) * K, &K, &kZero, w, &b);
    else
      std::fill(w, w + std::int64_t(cols) * b, 0.0);
    for (int jc = 0; jc < cols; ++jc) w[j0 + jc + std::int64_t(jc) * b] += tol[c1 + j0 + jc - 1];
    dtrsm_("L", "U", "T", "U", &b, &cols, &kOne, Z, &b, w, &b);
  });
  // W := W Z^-1 and V := -V Z^-1, by pieces of rows.
  const int wPieces = pieces(b, kRowPiece);
  const int rowPieces = wPieces + pieces(K, kRowPiece);
  me.forEach(rowPieces + 1, [&](int p) {
    if (p == rowPieces) {
      prepareNext();
      return;
    }
    const bool inW = p < wPieces;
    const int r0 = (inW ? p : p - wPieces) * kRowPiece;
    const int rows = std::min(kRowPiece, (inW ? b : K) - r0);
    if (inW)
      dtrsm_("R", "U", "N", "U", &rows, &b, &kOne, Z, &b, W + r0, &b);
    else
      dtrsm_("R", "U", "N", "U", &rows, &b, &kMinus, Z, &b, V + r0, &K);
    storeInverseRows(t, inW ? W : V, inW ? b : K, inW ? c1 : borderBase(), r0, rows);
  });
}

// Rows of V in tile s (of G) and columns j0.. of U: V(s, :) = sum over the tiles q of G of
// G(s, q) U(q, :), in increasing q: G(s, q) is tile s's part above its diagonal transposed
// (q < s), tile s's diagonal block (DSYMM) or part of tile q (q > s).
void DenseElimination::productWithInverse(int t, int s, int j0, const double* U, double* V) const {
  const ColumnTiles& T = *tiles_;
  const std::int32_t base = borderBase();
  const int K = T.firstColumn(t) - base, cols = std::min(kColumnPiece, T.width(t) - j0);
  const std::int32_t s1 = T.firstColumn(s);
  const int ws = T.width(s), lds = T.lastColumn(s);
  const double* Uj = U + std::int64_t(j0) * K;
  double* Vs = V + std::int64_t(j0) * K + (s1 - base);
  for (int l = 0; l < cols; ++l) std::fill(Vs + std::int64_t(l) * K, Vs + std::int64_t(l) * K + ws, 0.0);
  for (int q = borderTile(); q < t; ++q) {
    const std::int32_t q1 = T.firstColumn(q);
    const int wq = T.width(q), ldq = T.lastColumn(q);
    const double* Uq = Uj + (q1 - base);
    if (q < s) {
      dgemm_("T", "N", &ws, &cols, &wq, &kOne, T.tile(s) + (q1 - 1), &lds, Uq, &K, &kOne, Vs, &K);
    } else if (q == s) {
      dsymm_("L", "U", &ws, &cols, &kOne, T.tile(s) + (s1 - 1), &lds, Uq, &K, &kOne, Vs, &K);
    } else {
      dgemm_("N", "N", &ws, &cols, &wq, &kOne, T.tile(q) + (s1 - 1), &ldq, Uq, &K, &kOne, Vs, &K);
    }
  }
}

// Rows r0..r0+rows-1 of the block S (leading dimension ld; V, whose row 0 is equation
// `top` = first, or W, whose row 0 is `top` = c1) into tile t's columns, on and above their
// diagonal; the rows and columns of singular equations exactly zero; tol(c) := the
// inverse's diagonal when it is among them.
void DenseElimination::storeInverseRows(int t, const double* S, int ld, std::int32_t top,
                                        int r0, int rows) {
  const ColumnTiles& T = *tiles_;
  const std::int32_t c1 = T.firstColumn(t), lo = top + r0;  // equations lo..lo+rows-1
  const int b = T.width(t);
  const auto singularFrom = std::lower_bound(singularRows_.begin(), singularRows_.end(), lo);
  for (int jc = 0; jc < b; ++jc) {
    const std::int32_t c = c1 + jc;
    const int count = std::min(rows, c - lo + 1);  // rows up to the diagonal
    if (count <= 0) continue;
    double* dst = T.column(t, c) + (lo - 1);
    if (singularRow_[c - 1]) {
      std::fill(dst, dst + count, 0.0);
      continue;
    }
    const double* src = S + std::int64_t(jc) * ld + r0;
    std::copy(src, src + count, dst);
    for (auto r = singularFrom; r != singularRows_.end() && *r < lo + count; ++r) dst[*r - lo] = 0.0;
    if (tolBecomesDiagonal && c < lo + count) tol[c - 1] = dst[c - lo];
  }
}

}  // namespace korvane::kernels::detail
