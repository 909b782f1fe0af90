// The dense tail: the packed triangle over the factor rows in place, and its factorisation and
// inversion by the dense elimination engine.
#include "solver/densetail.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "kernels/dense_engine.h"
#include "solver/supernodes.h"

namespace korvane::solver {

namespace {

// The engine's tiles take at most this part of the machine's memory (as it requires itself).
constexpr double kTileMemoryShare = 4.0;
// Widest tile of the engine, for the bound on its scratch.
constexpr double kWidestTile = 256.0;

// Builds the engine that factorising and inverting share, so both run with the same settings. It
// gets raw pointers into `tol` and `work`, so neither vector may be resized while the engine is in
// use.
kernels::detail::DenseElimination engineFor(const jobcontrol::RunContext& run, TAILTRIANGLE& T,
                                            std::vector<double>& tol, std::vector<double>& work,
                                            double& logdet, std::int32_t& nsing, std::int32_t& nneg,
                                            kernels::KeptTiles& kept) {
  // Sized before `work.data()` is taken below, since assign may reallocate.
  work.assign(T.ORDER(), 0.0);
  kernels::detail::DenseElimination e(run, T.PACKED(), T.ORDER(), T.SHARED() + 1, tol.data(),
                                      work.data(), logdet, nsing, nneg);
  e.rule = kernels::detail::PivotRule::kAbsorb;
  e.style = kernels::detail::BlockStyle::kBlas;
  e.tiledFromDensity = 0;
  e.tiledFromOrder = 0;
  e.tilesOnly = true;
  e.keepSingularRows = true;
  e.kept = &kept;
  return e;
}

}  // namespace

bool DENSETAILFITS(std::int64_t firstNode, std::int64_t K, std::int64_t below) {
  const double n = double(K) + double(below);
  // Computed in double, so large orders cannot overflow. For n = 10000 the tiles count 50,005,000
  // + 2,560,000 doubles, about 421 MB, so the machine needs about 1.68 GB.
  const double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGE_SIZE));
  const double tiles = sizeof(double) * (n * (n + 1) / 2 + n * kWidestTile);
  // The first test makes sure the lent triangle does not reach below node 1; the last keeps
  // ORDER() within 32 bits.
  return firstNode - 1 >= below * (below + 1) / 2 && tiles <= memory / kTileMemoryShare &&
         n < double(std::numeric_limits<std::int32_t>::max());
}

TAILTRIANGLE::TAILTRIANGLE(NODEPOOL& pool, const FACTORROWS& rows, std::int32_t t)
    : shared_(rows.SN.BELOW[t]), positions_(rows.SN.HI[t] - rows.SN.LO[t] + 1), lo_(rows.SN.LO[t]) {
  const std::int64_t firstNode = rows.CROWPTR[lo_ - 1] + 1;
  const std::int64_t lent = std::int64_t(shared_) * (shared_ + 1) / 2;
  // Steps back so that row s+1 of the triangle starts exactly at firstNode. With s = 3, 6 nodes
  // are lent and ROW(4) is packed_ + 4*3/2 = packed_ + 6.
  packed_ = &pool.A(firstNode) - lent;
  lent_.assign(packed_, packed_ + lent);
  std::fill(packed_, packed_ + lent, 0.0);
}

// Overwrites whatever the shared rows hold by then, so their results must be read while the object
// lives. The pool's storage must also stay in place until here.
TAILTRIANGLE::~TAILTRIANGLE() { std::copy(lent_.begin(), lent_.end(), packed_); }

void FACTORDENSETAIL(const jobcontrol::RunContext& run, TAILTRIANGLE& T, std::vector<double>& tol,
                     kernels::KeptTiles& kept) {
  std::vector<double> work;
  double logdet = 0.0;
  std::int32_t nsing = 0, nneg = 0;
  for (std::int32_t i = T.SHARED(); i < T.ORDER(); ++i)
    if (tol[i] == 0.0) tol[i] = std::numeric_limits<double>::denorm_min();  // only 0 is singular
  kernels::detail::DenseElimination e = engineFor(run, T, tol, work, logdet, nsing, nneg, kept);
  e.factorise(0);
}

void INVERTDENSETAIL(const jobcontrol::RunContext& run, TAILTRIANGLE& T, std::vector<double>& tol,
                     kernels::KeptTiles& kept) {
  std::vector<double> work;
  double logdet = 0.0;
  std::int32_t nsing = 0, nneg = 0;
  // `tol` goes in as the factorisation left it: a 0 here marks a singular row and must not be
  // replaced as it is before factorising.
  kernels::detail::DenseElimination e = engineFor(run, T, tol, work, logdet, nsing, nneg, kept);
  e.bordersInverse = true;
  e.invert();
}

}  // namespace korvane::solver
