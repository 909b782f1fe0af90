// Extended factor-analytic terms in the minimum-degree refinement of the equation order. In a
// term whose direct product has an xfa structure at one end, each block of equations (one level
// of the other factors) holds the structure's levels and, last, its k factors; eliminating a
// factor before the other levels of its block would join all of them, so the refinement starts
// each such factor with a degree above the largest of its block's other levels.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "jobcontrol/runcontext.h"
#include "solver/solver.h"

namespace korvane::solver {

// One such term: its equations follow equation m; the structure has |D| levels, the last k of
// them factors, and is the first factor of the product (D > 0: level l of block c is equation
// m + c + 1 + (l - 1) blocks) or the last (D < 0: |D| consecutive equations per block).
struct XFATERM {
  std::int32_t m, D, k, blocks;
};

// The terms of the model in fitted order (listed as "E64_XFA" lines when tracing).
std::vector<XFATERM> XFALIST(const RunContext& run, const MODELINPUT& in, const EQUATIONS& eq);

// In every block, with P the largest degree among the levels 1..|D| - k whose position is at
// most o, each factor equation of degree below P gets raise(e, P) (degree P + 1). Only the
// sparse equations NDENSE+1..NEXTEQN are looked at.
void XFADEGREES(const std::vector<XFATERM>& list, std::int32_t ndense, std::int32_t nexteqn, std::int32_t o,
                const std::function<std::int32_t(std::int32_t)>& position,
                const std::function<std::int32_t(std::int32_t)>& degree,
                const std::function<void(std::int32_t, std::int32_t)>& raise);

}  // namespace korvane::solver
