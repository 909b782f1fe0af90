// The dense tail of a factor. In crossed models the positions eliminated last fill in until
// they form one full triangle (thousands of positions sharing every column), which the panels
// of kSupernodeMax positions would cut into many supernodes, each gathering the inverse over
// all the positions after it. Such a tail is one supernode of any width, factorised and
// inverted by the dense elimination engine (level-3 BLAS on column tiles) in place.
//
// The tail's rows lo..hi lie one after another in the pool, row lo+m holding the s shared
// columns (the response first, then columns of the dense block), the positions lo..lo+m-1 and
// its diagonal: packed rows s+1+m of a symmetric matrix whose rows 1..s belong to the shared
// columns. Those s rows are lent by the nodes just below the tail's first row, which are kept
// aside meanwhile and put back.
#pragma once

#include <cstdint>
#include <vector>

#include "jobcontrol/runcontext.h"
#include "solver/equations.h"

namespace korvane::solver {

// True when a tail of K positions whose first row starts at node `firstNode` with `below`
// shared columns can be worked in place: the nodes below lend room for the shared rows and
// the engine's tiles fit in its share of memory.
bool DENSETAILFITS(std::int64_t firstNode, std::int64_t K, std::int64_t below);

// The packed triangle over the tail supernode t: rows 1..s the shared columns (lent nodes,
// zero on construction), rows s+1..s+K the factor rows of positions lo..hi. The lent nodes'
// values are restored on destruction.
class TAILTRIANGLE {
 public:
  TAILTRIANGLE(NODEPOOL& pool, const FACTORROWS& rows, std::int32_t t);
  ~TAILTRIANGLE();
  TAILTRIANGLE(const TAILTRIANGLE&) = delete;
  TAILTRIANGLE& operator=(const TAILTRIANGLE&) = delete;

  std::int32_t ORDER() const { return shared_ + positions_; }
  std::int32_t SHARED() const { return shared_; }
  std::int32_t LO() const { return lo_; }
  std::int32_t POSITIONS() const { return positions_; }
  double* PACKED() const { return packed_; }
  // Row i (1-based) of the triangle: element (i, j), j <= i, at ROW(i)[j - 1].
  double* ROW(std::int64_t i) const { return packed_ + i * (i - 1) / 2; }
  // The row of position pos.
  double* POSITIONROW(std::int64_t pos) const { return ROW(shared_ + 1 + (pos - lo_)); }

 private:
  double* packed_ = nullptr;
  std::int32_t shared_ = 0, positions_ = 0, lo_ = 0;
  std::vector<double> lent_;
};

// Factorises the tail's rows from the last up, each pivot d tested as |d| <= tol of its row
// (tol 0: exactly zero); the shared rows receive minus the tail's update of them. On return
// tol holds 1/d, or 0 for a singular row, which keeps its reduced elements and updates nothing.
// `tol` has ORDER() elements; those of the shared rows are not used. The engine's tiles are
// kept in `kept` for the next call.
void FACTORDENSETAIL(const jobcontrol::RunContext& run, TAILTRIANGLE& T, std::vector<double>& tol,
                     kernels::KeptTiles& kept);

// With the shared rows holding the inverse over the shared columns (zero rows for columns
// outside it) and tol holding 1/pivot (0 singular) of the tail rows, replaces the tail rows by
// the inverse: Ci over the shared columns and the tail positions. Rows and columns of singular
// rows come out zero; tol of the others becomes the inverse's diagonal.
void INVERTDENSETAIL(const jobcontrol::RunContext& run, TAILTRIANGLE& T, std::vector<double>& tol,
                     kernels::KeptTiles& kept);

}  // namespace korvane::solver
