// Working variables and score trace parts of random terms whose variance matrix is a direct
// product of structure components, G = M_1 x ... x M_k (last component fastest).
#pragma once

#include <cstdint>

#include "reml/reml.h"

namespace korvane::reml {

// Adds the working variables of the parameters of the direct-product term with components
// STRUC(s) .. STRUC(s+k-1) over equations u+1 .. u+size: for parameter θ of M_c, at each
// record, the record's design entries times (I_a x dM_c/dθ M_c^-1 x I_b) û.
void KRONWV(Job& job, FITSTATE& fit, const solver::DESIGNSTORE& design, WVBLOCK& wv,
            std::int32_t s, std::int32_t k, std::int32_t u, std::int32_t size);

// Trace parts of the scores of the parameters of such a term when every component but the
// one with parameters is an identity: -1/2 ab tr(M^-1 dM) + 1/2 tr(P M^-1 dM M^-1), P the
// partial trace of the selected inverse's block of the term over the identity levels.
// Returns false when the term is of another form or the selected inverse lacks an element
// (the Abort queued).
bool KRONSCOREG(Job& job, FITSTATE& fit, std::int32_t s, std::int32_t k, std::int32_t K,
                std::int32_t size);

}  // namespace korvane::reml
