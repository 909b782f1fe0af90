// Generalised linear mixed models by working variates: before each solve every record's
// response in the design is replaced by its working variate z = eta + (y - mu)/delta and its
// weight by the iterative weight delta^2 n / V(mu), from the linear predictor eta of the
// previous solve. The deviance, the sum of log weights and u'G^-1 u of the random terms give
// the adjusted log-likelihood that compares GLMMs.
#pragma once

#include <cmath>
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
// GLM area (prior weights before the first pass, iterative weights after it; 0 for a record
// whose response is missing).
//
// Weights with a residual matrix R0 that correlates records (several traits, a correlated
// residual): R = W^-1/2 R0 W^-1/2, so the equations, working variables, cross products and
// scores take the root weights √w (ROOTWEIGHTS, per design row, 0 for a weight of 0 or less,
// formed before each pass of a fit of two or more traits with weights or GLM traits).
//
// Marginal fits (!MARGINAL): the linear predictor is that of the dense (fixed) equations,
// η = Xβ, and the working variates follow z = Xβ + D^-1 Z u + e with D = diag(m),
// m = (dμ/dη)/√V(μ) per record (MARGINAL): Var(y) = V^1/2 Z G Z' V^1/2 + V/n on the data
// scale. The random design entries of record r are held as their values at set-up (DESIGN0)
// divided by m_r, rewritten by every working-variate pass, so that the equations, the working
// variables, the cross products and the scores all see the same model.
struct GLMSTATE {
  std::vector<std::int32_t> CODE;  // GlmCode per trait used in the passes; empty when not a GLM
  std::vector<char> UNKNOWN;       // per trait: its distribution/link is not built (fitted as normal)
  std::vector<char> COUNTS;        // per trait: responses are counts out of the weight
  std::vector<double> GLMOBS;      // 2 per design row
  double* GLMWEIGHTS = nullptr;    // per design row, element r - 1
  std::vector<double> ROOTWEIGHTS; // per design row with weights on two or more traits, else empty
  bool marginal = false;
  std::vector<double> MARGINAL;    // per design row: m of a marginal fit
  std::vector<double> DESIGN0;     // the design values at set-up (marginal fits)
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

// √w of design row r: 0 for a weight of 0 or less (or missing), 1 without weights.
inline double ROOTWEIGHT(const GLMSTATE& g, std::int64_t r) {
  if (!g.ROOTWEIGHTS.empty()) return g.ROOTWEIGHTS[r - 1];
  if (g.GLMWEIGHTS == nullptr) return 1.0;
  const double w = g.GLMWEIGHTS[r - 1];
  return w > 0.0 ? std::sqrt(w) : 0.0;
}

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
// proportions, totals and counts are Aborts naming the record. For normal responses with
// weights only the weights are set (with several traits also the root weights' room).
void GLMSETUP(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design);

// One working-variate pass; advances PASSSTATE by one.
void GLMWORKVAR(Job& job, FITSTATE& fit, model::DESIGNSTORE& design);

// The root weights of a fit with root weights (two or more traits with weights or GLM traits)
// from the current weights; nothing for other fits. In iteration
// 1 a record with an observed response and a weight of 0 or less queues the Warning that such
// weights are treated as zeros.
void GLMROOTWEIGHTS(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design);

// The linear predictor of a marginal fit for design row r: its dense (fixed) equations times
// their solutions `soln` (equation e at [e - 1]).
double GLMMARGINALPREDICTOR(const Job& job, const model::DESIGNSTORE& design, const double* soln, std::int64_t r);

// The marginal factor m = (dμ/dη)/√V(μ) of a record with the mean m (1 for a normal record).
double GLMMARGINALFACTOR(std::int32_t code, const GLMMEAN& m);

// u'G^-1 u of the random terms from the solutions: a term with its own variance directly,
// a term whose variance is a direct product of structure components through the inverse of
// each component in turn (relationship matrices from their stored inverses).
void GLMMUGIU(Job& job, FITSTATE& fit);

// The adjusted log-likelihood of the current iteration (single precision, as reported).
double GLMADJUSTEDLOGL(Job& job, const FITSTATE& fit);

// Writes the GLM notes of the fit's end: zero weights, bounded predictors, tiny means.
void GLMFITNOTES(Job& job, const FITSTATE& fit);

}  // namespace korvane::reml
