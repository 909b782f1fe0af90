// The positive-definiteness safeguard of unstructured matrices in the parameter update:
// the step is shortened while a trial matrix is indefinite, and an EM update replaces the
// matrix when shortening does not help.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::reml {

struct FITSTATE;

// G := G0 + G0 S* G0 / EMfac with S* the scores S (lower triangle by rows, order m) with
// their diagonal doubled; S is replaced by S*. W: m reals of scratch. A result whose (1,1)
// element is negative is moved half-way back to G0 with a Warning.
void EMUPDATEUS(Job& job, double* G, const double* G0, double* S, double* W, std::int32_t m,
                std::int32_t EMfac);

// The update's state that the safeguard reads and changes.
struct USSAFEGUARD {
  const std::vector<double>& g0;  // parameter values at the start of the update (q at [q-1])
  double* x;                      // proposed steps, parameter q at x[q-1]
  double& STEPSIZE;
  double& VPen;
  std::int32_t& Nadj;
  bool detailed;  // detailed tracing of the early iterations
};

// Checks every unstructured record at the current step size before the step is applied.
// Records replaced by an EM update get code 71 and a zero step. Returns false when the job
// status ends the update without any step.
bool USSAFEGUARDSTAGE(Job& job, FITSTATE& fit, USSAFEGUARD& u);

}  // namespace korvane::reml
