// Working variables and score trace parts of random terms whose variance matrix is a direct
// product of structure components, G = M_1 x ... x M_k (last component fastest).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "reml/reml.h"

namespace korvane::reml {

// Adds the working variables of the parameters of the direct-product term with components
// STRUC(s) .. STRUC(s+k-1) over equations u+1 .. u+size: for parameter θ of M_c, at each
// record, the record's design entries times (I_a x dM_c/dθ M_c^-1 x I_b) û.
void KRONWV(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv,
            std::int32_t s, std::int32_t k, std::int32_t u, std::int32_t size);

// Dense d x d matrix (row-major) served by the descriptor `desc` over the value store V,
// read row by row; `sel` as for E61GetARow.
std::vector<double> COMPONENTMATRIX(Job& job, const double* V, const model::ROWDESC& desc,
                                    std::int32_t sel, std::int32_t d);

// The values that the derivative descriptors of a component's parameters point into: RWORK
// for a relationship-model component (its matrices stay in the relationship-matrix table),
// the structure value store otherwise.
const double* DERIVVALUES(Job& job, FITSTATE& fit, const model::STRUCREC& rec);

// The .mrm file of relationship-model effects (channel 21, opened by the structure set-up):
// MRMREWIND starts it afresh for a pass; MRMEFFECTS writes the header line with parameter
// position p and, for each of the `levels` levels, the level number and its `count`
// effects, value(level, i) for i = 0..count-1 (ten a line, continuation lines indented).
void MRMREWIND(Job& job);
void MRMEFFECTS(Job& job, const char* header, std::int32_t p, std::int32_t levels, std::int32_t count,
                const std::function<double(std::int32_t, std::int32_t)>& value);

// Derivative selector of the p-th (1-based) of a component's parameters.
std::int32_t DERIVSELECTOR(const model::STRUCREC& rec, std::int32_t p);

}  // namespace korvane::reml
