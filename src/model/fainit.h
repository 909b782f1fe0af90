// Default starting values of factor-analytic and reduced-rank structure components.
#pragma once

#include "model/paramset.h"
#include "model/records.h"

namespace korvane::model {

// Writes the default values, types and constraints of the parameters count()+1 ..
// count()+P of the component `rec` (P its parameter count, word 5 its variant, word 6 its
// number of factors k), growing the set when it is nearly full (false when it could not
// grow). The count is left to the caller. fa and xfa: one specific variance per level (0.04, type V) first;
// then the loadings (0.2, type L), with some loadings of factors 2..k at -0.3 so that the
// starting loading columns differ.
bool FAINITVALUES(ParameterSet& params, const STRUCREC& rec);

}  // namespace korvane::model
