// Missing-value patterns of multivariate residual sections: each sampling unit of NTRAITS
// consecutive design rows is classified by the set of traits it observes.
#pragma once

#include <cstdint>
#include <vector>

#include "solver/solver.h"
#include "varstruct/varstruct.h"

namespace korvane {
struct Job;
}

namespace korvane::reml {

struct MVPATTERNLIST {
  // Per sampling unit, in record order, the number of its pattern (1-based over TABLE).
  std::vector<std::int32_t> UNITPATTERN;
  // Per pattern: mask (bit t, value 2^t, set when trait t is observed), the residual term's
  // trait record, and the number of units; each term's first entry is its complete pattern.
  std::vector<varstruct::RPATTERN> TABLE;
  // The masks as the accumulation reads them (bit t-1 for trait t), and the trait records.
  std::vector<std::int32_t> SOLVERMASK, RECORD;
  std::int32_t NMVPATTERNS = 0;  // entries plus 1; 0 when no table was made
};

// True when some design row's response is the missing-value code.
bool HASMISSINGRESPONSES(const model::DESIGNSTORE& design);

// Classifies the units of every residual term made of units x a diagonal or unstructured
// trait matrix of order NTRAITS. Any other residual term queues a Warning and leaves the
// list empty.
void MVPATTERNS(Job& job, const model::DESIGNSTORE& design, MVPATTERNLIST& mv);

// Hands the table to the accumulation of a pass.
void USEPATTERNS(const MVPATTERNLIST& mv, solver::PASSSTATE& pass);

// Before the structure set-up of a multi-trait fit: the pairwise-complete response covariance
// matrix in RWORK (VARYPTR), from which the trait matrices take their initial values.
void RESPONSECOVARIANCE(Job& job, const model::DESIGNSTORE& design);

}  // namespace korvane::reml
