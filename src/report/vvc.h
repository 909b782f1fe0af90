// Variance matrix of the variance components: the approximate variance matrix of the
// residual scale and the parameters carried over to the variance-component scale.
#pragma once

#include <cstdint>

namespace korvane {
struct Job;
}

namespace korvane::report {

// V (packed lower triangle of order n + 1: row 1 the residual scale s, row p + 1 parameter p)
// is replaced by J V J' where J is the Jacobian of (s, psi_1..psi_n) with respect to
// (s, gamma_1..gamma_n): psi = s gamma for type codes 1 and 2, sqrt(s) gamma for loadings
// (type code 6), gamma itself otherwise. `types` and `gammas` hold n values; `work` at least
// (n + 1)(n + 2)/2 + n + 2 reals. Trace lines " VVC" go to the listing unit when tracing.
void PRINTVVC(Job& job, const std::int32_t* types, double* V, double s, const double* gammas,
              std::int32_t n, double* work);

}  // namespace korvane::report
