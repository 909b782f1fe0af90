// Trace parts of the scores of the parameters of a random term whose variance matrix is a
// direct product of structure components, G = M_1 x ... x M_k (last component fastest),
// from the term's block Czz of the selected inverse of the coefficient matrix.
#pragma once

#include <cstdint>
#include <vector>

#include "reml/reml.h"

namespace korvane::reml {

// Adds ½ tr(Czz D_θ) - ½ tr(G^-1 dG/dθ), D_θ = G^-1 (dG/dθ) G^-1, to the score of every
// parameter θ of the term with components STRUC(s) .. STRUC(s+k-1) over the equations
// K+1 .. K+q. A relationship matrix without parameters weighs by its stored inverse, and
// its genetic-group rows do not count among the levels that carry variance. Returns false,
// with nothing added, when a component is of a kind these routines do not weight (mrm,
// factor-analytic, a relationship matrix with its own parameter); an Abort may then be queued.
bool KRONSCOREG(Job& job, FITSTATE& fit, std::int32_t s, std::int32_t k, std::int32_t K,
                std::int32_t q);

// Partial trace of Czz for component c (0-based) of such a term, weighted by the inverses of
// the other components: S(a, b) = Σ Czz((a, x), (b, y)) W(x, y), x and y running over the
// levels of the other components and W the direct product of their inverses (1 on the
// diagonal for a parameter-free identity). Then tr(Czz (D x W)) = tr(D S) for any D.
// S is dense d x d row-major; false (the Abort queued) when the dimensions do not match q.
bool CZZPARTIAL(Job& job, FITSTATE& fit, std::int32_t s, std::int32_t k, std::int32_t K,
                std::int32_t q, std::int32_t c, std::vector<double>& S);

// Adds ½ tr(S M^-1 dM/dθ M^-1) - ½ m tr(M^-1 dM/dθ) to the score of every parameter θ of
// component `rec` (dimension d) from its weighted partial trace S; m is the product of the
// dimensions of the other components.
void SCORECOMPONENT(Job& job, FITSTATE& fit, const model::STRUCREC& rec,
                    const std::vector<double>& S, std::int64_t m);

// G = σ² A1(ρ1) x A2(ρ2), two ar1 correlation matrices and one variance carried by either
// component: the three scores from the closed forms of the ar1 inverse, in one backward
// pass over the band of each stored row of the term.
void SCOREAR1AR1(Job& job, FITSTATE& fit, std::int32_t s, std::int32_t k, std::int32_t K);

// Relationship-model component M = Σ θ_t K_t (record `rec`, order b) alone (d = 1) or after a
// parameter-free identity of d levels, over the equations K+1 .. K+d b: with Czz the sum of
// the d diagonal b x b blocks of the selected inverse and P = M^-1 Czz M^-1, adds
// ½ (tr(P K_t) - d tr(M^-1 K_t)) to the score of every θ_t. The product P is formed serially
// up to order kSerialProductOrder and by the parallel mixed-precision kernel above it. A
// component without dense rows (a diagonal matrix) queues the Abort "E92 MRM score error".
inline constexpr std::int32_t kSerialProductOrder = 200;
void MRMSCORE(Job& job, FITSTATE& fit, const model::STRUCREC& rec, std::int32_t d, std::int32_t K);

}  // namespace korvane::reml
