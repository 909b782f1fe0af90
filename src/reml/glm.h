// Generalised linear mixed models by working variates: before each solve every record's
// response in the design is replaced by its working variate z = eta + (y - mu)/delta and its
// weight by the iterative weight delta^2 n / V(mu), from the linear predictor eta of the
// previous solve. The deviance, the sum of log weights and u'G^-1 u of the random terms give
// the adjusted log-likelihood that compares GLMMs.
#pragma once

#include <cstdint>
#include <vector>

#include "reml/records.h"

namespace korvane {
struct Job;
}

namespace korvane::reml {

struct FITSTATE;

// The GLM state of one fit. GLMOBS holds per design row (observed y, prior weight n), y a
// proportion for binomial records; GLMWEIGHTS points at the per-row weights of the model's
// GLM area (prior weights before the first pass, iterative weights after it).
struct GLMSTATE {
  std::vector<std::int32_t> CODE;  // GlmCode per trait; empty when the fit is not a GLM
  std::vector<char> COUNTS;        // per trait: responses are counts out of the weight
  std::vector<double> GLMOBS;      // 2 per design row
  double* GLMWEIGHTS = nullptr;    // per design row, element r - 1
  double GLMDEV = 0.0;             // deviance of the last pass (half the usual scale)
  double GLMSUMLOGW = 0.0;         // sum of ln(weight) over the records of positive weight
  double GLMUGU = 0.0;             // u'G^-1 u of the random terms
  double ADJLOGL = 0.0;            // adjusted log-likelihood of the last iteration
  std::int64_t ZEROWEIGHTS = 0;    // records of zero weight left out of GLMSUMLOGW
  std::int64_t CLAMPED = 0;        // binomial records whose predictor was at a bound
  std::int64_t TINYMEANS = 0;      // Poisson records whose log predictor was at its bound
  bool ugGapNoted = false;         // the u'G^-1 u Error has been queued in this fit
  bool active() const { return !CODE.empty(); }
};

// Inverse link at eta: the mean mu, 1 - mu (kept apart, so that it does not round to 0 near
// mu = 1), the derivative delta = dmu/deta, and whether eta was clamped.
struct GLMMEAN {
  double eta = 0.0, mu = 0.0, q = 0.0, delta = 0.0;
  bool clamped = false;
};
GLMMEAN GLMINVLINK(std::int32_t code, double eta);

// Starting linear predictor and weight of a record with observed value y (a proportion for a
// binomial record) and prior weight n.
struct GLMSTART {
  double eta = 0.0, w = 0.0;
};
GLMSTART GLMSTARTVALUE(std::int32_t code, double y, double n);

// Working variate and iterative weight of a record at the mean m, with its deviance term.
struct GLMWORKING {
  double z = 0.0, w = 0.0, deviance = 0.0;
};
GLMWORKING GLMWORKINGVALUE(std::int32_t code, const GLMMEAN& m, double y, double n);

// Sets the GLM state of a fit (codes, weights, observed values) and checks the data: bad
// proportions, totals and counts are Aborts naming the record. For a single normal response
// with a weight variable only the weights are set.
void GLMSETUP(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design);

// One working-variate pass; advances PASSSTATE by one.
void GLMWORKVAR(Job& job, FITSTATE& fit, model::DESIGNSTORE& design);

// u'G^-1 u of the random terms from the solutions.
void GLMMUGIU(Job& job, FITSTATE& fit);

// The adjusted log-likelihood of the current iteration (single precision, as reported).
double GLMADJUSTEDLOGL(Job& job, const FITSTATE& fit);

// Writes the GLM notes of the fit's end: zero weights, bounded predictors, tiny means.
void GLMFITNOTES(Job& job, const FITSTATE& fit);

}  // namespace korvane::reml
