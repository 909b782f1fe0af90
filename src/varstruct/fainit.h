// Default starting values of factor-analytic and reduced-rank structure components.
#pragma once

#include "model/records.h"

namespace korvane {
struct Job;
}

namespace korvane::varstruct {

// Writes the default values, types and constraints of the parameters NGAMMA+1 ..
// NGAMMA+P of the component `rec` (P its parameter count, word 5 its variant, word 6 its
// number of factors k), growing the parameter arrays when they are nearly full. NGAMMA is
// left to the caller. fa and xfa: one specific variance per level (0.04, type V) first;
// then the loadings (0.2, type L), with some loadings of factors 2..k at -0.3 so that the
// starting loading columns differ.
void FAINITVALUES(Job& job, const model::STRUCREC& rec);

}  // namespace korvane::varstruct
