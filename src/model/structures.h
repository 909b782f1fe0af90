// Structure records and initial variance parameters: every random model term and every
// residual term is expanded into its variance-structure components (STRUC) with their
// parameters (GAMMAS, GAMMATYPE, GAMMASTR) at their starting values.
#pragma once

#include <cstdint>

#include "model/records.h"

namespace korvane {
struct Job;
}

namespace korvane::model {

// Grows GAMMAS, PRVGAMMAS, GAMMATYPE and GAMMASTR together to `newSize` entries (nothing
// when MAXGAMMA is already that large); new type and constraint codes are 1.
void GROWGAMMAROOM(Job& job, std::int32_t newSize);

// Pairwise-complete covariance matrix of the T traits (packed lower triangle by rows in
// varY, T(T+1)/2 values). Design rows come in sampling units of T rows, trait 1 first; the
// response of row r (0-based) is designValues[rowStart[r] - 1]. Off-diagonal elements hold
// half the covariance; an element with fewer than two complete pairs is 1 on the diagonal
// and 0 off it.
void RESPCOVAR(double* varY, const std::int64_t* rowStart, const double* designValues,
               std::int64_t ndesignRows, std::int32_t T, double missing);

}  // namespace korvane::model
