// Code tables of the fit that other subsystems read, and the fit's records kept in the job
// state: the variance-parameter set, which the fit owns.
#pragma once

#include <cstdint>

#include "model/paramset.h"
#include "model/records.h"

namespace korvane::reml {

// Model code of a response in a generalised linear mixed model: 10 x distribution + link
// (distribution 0 normal, 1 binomial, 2 Poisson; link 1 logit or log, 2 probit or square
// root, 3 complementary log-log).
enum GlmCode : std::int32_t {
  kGlmNormal = 0,
  kGlmLogit = 11,
  kGlmProbit = 12,
  kGlmCloglog = 13,
  kGlmLog = 21,
  kGlmSqrt = 22,
};

// The distribution (model::Distribution) and the code of a response.
constexpr std::int32_t GLMDISTRIBUTION(std::int32_t code) { return code / 10; }
inline std::int32_t GLMCODE(const model::RESPONSEREC& r) {
  return 10 * r.word(model::ResponseWord::kDistribution) + r.word(model::ResponseWord::kLink);
}

// What the fit keeps in the job state for the report, the predictions and the next fit of the
// job: the variance parameters. The model set-up creates the set, only the fit changes it, and
// every other routine reads it through a const reference.
struct FITRECORD {
  model::ParameterSet params;
};

}  // namespace korvane::reml
