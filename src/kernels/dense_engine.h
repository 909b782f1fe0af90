// The elimination engine behind the dense inverters (SMIDENSE, SMIDENSE17) and the absorption
// kernel (SYMABA) on packed symmetric matrices.
//
// Factorisation: equations n, n-1, ..., first are eliminated from the last upwards; each
// accepted pivot row k updates every row above it (rows below `first` included), leaving row k
// as its reduced row with the pivot on the diagonal and tol(k) = 1/pivot; a singular row is
// zeroed with tol(k) = 0. Inversion: the block first..n is replaced by its inverse by
// bordering in increasing row order; singular rows and columns come out zero.
//
// Paths (by the density count c of the last row for the factorisation, by the local row
// number of the inversion): serial rows; parallel single-row updates; panels of up to 80 rows
// with delayed updates and blocks of 8 rows of the inverse (the program's own parallel loops);
// serial and parallel-parts products in the inversion. In the BLAS style dense matrices are
// factorised and inverted on tiles of columns instead (dense_tiles.cpp: level-3 BLAS on
// blocks of 128 or 256 columns). All paths give the same results up to rounding.
//
// Memory: the panel and the parallel product's private columns use the caller's work array;
// the tiles are a copy of the triangle (plus a few hundred reals per row for the scaled
// columns and their products), freed on return. Where that memory cannot be had the BLAS style
// works on the packed rows like the loop style.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "jobcontrol/runcontext.h"
#include "kernels/scratch.h"

namespace korvane::kernels::detail {

using jobcontrol::RunContext;

// When a pivot d of an equation with tolerance t is singular.
enum class PivotRule {
  kStrict,  // the dense inverters: t > |d| (a zero pivot is always singular)
  kAbsorb,  // the absorption: t = 0 (marked in advance) or t >= |d|
};

// How the blocked steps are carried out.
enum class BlockStyle {
  kBlas,   // tiles and level-3 BLAS for dense matrices (SMIDENSE, SYMABA)
  kLoops,  // the program's own parallel loops on the packed rows (SMIDENSE17)
};

// The upper triangle of a packed matrix (its column j is packed row j) in tiles of columns:
// tile t holds columns start[t]..start[t+1]-1 over rows 1..start[t+1]-1, column-major with
// that many rows as leading dimension, so that every tile is one BLAS operand. Elements below
// the diagonal of a tile's diagonal block are scratch.
struct ColumnTiles {
  std::vector<std::int32_t> start;   // first column of each tile, then n + 1
  std::vector<std::int64_t> offset;  // position of each tile in data
  double* data = nullptr;  // the tiles: `owned`, or scratch kept by the caller
  ScratchArray owned;

  int count() const { return static_cast<int>(start.size()) - 1; }
  std::int32_t firstColumn(int t) const { return start[t]; }
  std::int32_t lastColumn(int t) const { return start[t + 1] - 1; }
  std::int32_t width(int t) const { return start[t + 1] - start[t]; }
  double* tile(int t) const { return data + offset[t]; }
  int tileOf(std::int32_t j) const;  // the tile holding column j
  // Column j of the tile t that holds it: rows 1..j at positions 0..j-1.
  double* column(int t, std::int32_t j) const {
    return tile(t) + std::int64_t(j - start[t]) * lastColumn(t);
  }
};

class PieceTeamMember;

struct DenseElimination {
  DenseElimination(const RunContext& run, double* A, std::int32_t n, std::int32_t first,
                   double* tol, double* work, double& logdet, std::int32_t& nsing,
                   std::int32_t& nneg)
      : run(run), A(A), n(n), first(first), tol(tol), work(work), logdet(logdet), nsing(nsing),
        nneg(nneg) {}

  const RunContext run;  // held by value: a context made from the job at the call is a temporary
  double* A;           // packed symmetric matrix of order n
  std::int32_t n;
  std::int32_t first;  // first equation to absorb / first row of the block to invert
  double* tol;         // n: tolerances, then 1/pivot (0 singular), then the inverse's diagonal
  double* work;        // scratch: max(160, parts) * n reals when any parallel/blocked path runs
  double& logdet;
  std::int32_t& nsing;
  std::int32_t& nneg;
  PivotRule rule = PivotRule::kStrict;
  BlockStyle style = BlockStyle::kBlas;
  std::int32_t parts = 1;             // private columns of the parallel inversion product
  bool traceSingular = false;         // "SMISOLVE singularity" lines on unit 13
  bool tolBecomesDiagonal = true;     // after inverting row k, tol(k) := inverse's diagonal
  bool progressLines = false;         // " E78_SD_abs@" lines for very large orders
  // A loop that touches fewer elements than this runs on the calling thread. A parallel region
  // costs a fork and a barrier, and its threads spin for a while afterwards, competing with
  // the BLAS library's own threads in the calls that follow; so only large loops fork. The
  // results are the same either way.
  std::int64_t parallelMinElements = std::int64_t(1) << 21;
  // The BLAS style works on column tiles (copies of the triangle, see ColumnTiles) when the
  // density count reaches tiledFromDensity (factorisation) or the inverted block has at least
  // tiledFromOrder rows (inversion), and memory for the copy can be had; otherwise on the
  // packed rows. Tiles of tileWidth columns (0: chosen by the order) are the factorisation's
  // panels and the inversion's blocks.
  std::int64_t tiledFromDensity = 401;
  std::int32_t tiledFromOrder = 500;
  std::int32_t tileWidth = 0;
  std::int32_t subPanelWidth = 0;  // columns of a diagonal block eliminated one by one (0: 32)
  // The sparse solver's dense tail (solver/densetail.h) asks three things more of the tiled
  // style. tilesOnly: no fallback to the packed rows (std::bad_alloc when the tiles cannot be
  // had). keepSingularRows: a singular row keeps its reduced elements instead of zeros (it
  // still updates nothing). bordersInverse: rows 1..first-1 already hold the inverse of their
  // block, and the inversion borders it with first..n, giving also rows 1..first-1 of the
  // columns first..n. kept: the tiles and the panel buffer are taken from the caller's
  // scratch, which keeps them for the next call.
  bool tilesOnly = false;
  bool keepSingularRows = false;
  bool bordersInverse = false;
  KeptTiles* kept = nullptr;
  // An inversion follows the factorisation on this engine: a tiled factor stays in the tiles
  // only (the packed rows are written once the inverse is), saving a pass over the matrix.
  bool invertsNext = false;

  // Rows eliminated together by a panel step on the packed rows.
  static constexpr int kNodePanel = 80;

  // Factorises rows n..first; `density` chooses the path (see above).
  void factorise(std::int64_t density);
  // Replaces the factorised block first..n by its inverse.
  void invert();

 private:
  double* row(std::int64_t i) const { return A + i * (i - 1) / 2; }  // A(i, 1) of row i
  bool worthForking(std::int64_t elements) const { return elements >= parallelMinElements; }
  bool singular(double t, double d) const;
  void markSingular(std::int32_t k);
  void rejectPivot(std::int32_t k);
  void acceptPivot(std::int32_t k, double d);
  void eliminate(std::int32_t k, bool shareOut);
  std::int32_t panelStep(std::int32_t k);  // returns m, the last row still to absorb
  // Rows rowFrom..rowTo receive the updates of panel columns q..
  void trailingUpdate(const double* Y, std::int64_t ld, const double* D, int q,
                      std::int32_t rowFrom, std::int32_t rowTo);

  void productSerial(std::int32_t k, double* v) const;
  void productParts(std::int32_t k, double* v);
  void completeRow(std::int32_t k, const double* v);
  std::int32_t blockEnd(std::int32_t k, std::int32_t maxRows) const;
  void blockStep(std::int32_t k, std::int32_t e);
  void finishBlockRows(std::int32_t k, std::int32_t e, const double* U, double* V,
                       std::int64_t ld);

  bool makeTiles();
  std::int32_t borderBase() const { return bordersInverse ? 1 : first; }  // first row of G
  int borderTile() const;                                                 // its tile
  void packTiles();
  int firstTile() const;
  void factoriseTiled();
  void factoriseDiagonalBlock(int t, double* Z);
  void eliminateColumns(int t, int lo, int hi, double* Z);
  void eliminateSubPanel(int t, int lo, int hi, double* Z);
  void unitFactor(int t, double* Z) const;
  bool tiledStepsFork() const;
  void eliminateDiagonalBlock(int t, double* Z);
  void applyPanel(int t, double* Z, std::atomic<int>& unfinishedLeft, PieceTeamMember& me);
  void invertTiled();
  void prepareBlock(int t, double* Z, double* U) const;
  void inverseBlock(int t, const double* Z, const double* U, double* V, double* W,
                    PieceTeamMember& me, const std::function<void()>& prepareNext);
  void productWithInverse(int t, int s, int j0, const double* U, double* V) const;
  void storeInverseRows(int t, const double* S, int ld, std::int32_t top, int r0, int rows);

  struct UpdatePiece {
    int s, r0, rows;  // rows r0+1..r0+rows of tile s
  };
  std::vector<UpdatePiece> updatePieces_;   // the factorisation's trailing-update pieces

  std::int32_t tile_ = 0;                   // the tiles' width
  std::unique_ptr<ColumnTiles> tiles_;      // the tiled copy while the BLAS style works on it
  bool packedStale_ = false;                // the tiles hold a factor the packed rows lack
  double* tileBuffer(std::size_t count);    // tileBuffer_, at least count reals
  ScratchArray tileBuffer_;                 // scaled panel or block columns and their products
  std::size_t tileBufferSize_ = 0;
  std::vector<unsigned char> singularRow_;  // rows singular at the start of the inversion
  std::vector<std::int32_t> singularRows_;  // the same rows, in increasing order
};

// Number of non-zero elements among A(n, 2..n-1) of the packed matrix (0 when n < 3).
std::int64_t densityCount(const double* A, std::int32_t n);

}  // namespace korvane::kernels::detail
