// Working variates of binomial and Poisson responses: the data check and the starting values,
// the inverse links with their clamps, the working variate and iterative weight of every
// record before each solve, u'G^-1 u of the random terms, and the adjusted log-likelihood.
//
// Means near 0 or 1 are formed with 1 - mu kept apart and in double precision, so that a
// record whose predictor sits at a clamp keeps a finite, positive weight and a finite
// working variate (separated data end at the clamp instead of in a division by zero).
#include "reml/glm.h"

#include <cmath>
#include <numbers>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "reml/reml.h"

namespace korvane::reml {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtI;
using jobcontrol::QUEUEMESSAGE;

namespace {

// Clamps of the linear predictor: |eta| beyond these is used as the bound.
constexpr double kLogitBound = 10.0;
constexpr double kProbitBound = 6.0;
constexpr double kCloglogBound = 4.0;
// A log-link predictor below this (a mean below 2e-9) is used as the bound, so that a level
// whose counts are all zero settles there instead of drifting one unit lower every pass.
constexpr double kLogLowerBound = -20.0;
// A square-root predictor of 0 or less (an Abort) is computed at this value so that the pass
// stays finite until the fit stops.
constexpr double kSqrtFloor = 1e-8;
// Proportions at or below this start at the low entry of the start table (single precision).
const double kLowProportion = static_cast<double>(0.01f);
constexpr std::int64_t kListedRecords = 10;

double response(const model::DESIGNSTORE& d, std::int64_t r) { return d.DESIGNVAL[d.DESIGNPTR[r - 1] - 1]; }
double& response(model::DESIGNSTORE& d, std::int64_t r) { return d.DESIGNVAL[d.DESIGNPTR[r - 1] - 1]; }

std::int32_t traitOf(const Job& job, std::int64_t r) {
  return static_cast<std::int32_t>((r - 1) % job.model.NTRAITS);
}

std::string number(double v) { return jobcontrol::shortestNumber(v); }

// One kind of bad record: the first one met and how many there are.
struct BadRecords {
  std::int64_t count = 0;
  std::int32_t first = 0;
  double value = 0.0;
  void add(std::int32_t record, double v) {
    if (count++ == 0) {
      first = record;
      value = v;
    }
  }
  std::string where() const {
    return " at record " + std::to_string(first) +
           (count > 1 ? " (" + std::to_string(count) + " records)" : std::string());
  }
};

bool knownCode(std::int32_t code) {
  switch (code) {
    case kGlmNormal: case kGlmLogit: case kGlmProbit: case kGlmCloglog: case kGlmLog: case kGlmSqrt:
      return true;
    default:
      return false;
  }
}

// GLMOBS of every row and the checks of the observed values and weights.
void observe(Job& job, GLMSTATE& g, const model::DESIGNSTORE& design) {
  const std::int64_t rows = job.model.NDESIGNROWS;
  g.GLMOBS.assign(2 * static_cast<std::size_t>(rows), 0.0);
  BadRecords missingTotal, badTotal, badProportion, negativeCount, badWeight;
  bool countsGiven = false;  // the first bad binomial response is a count
  std::vector<std::int64_t> zeros(g.CODE.size(), 0), ones(g.CODE.size(), 0), used(g.CODE.size(), 0);
  for (std::int64_t r = 1; r <= rows; ++r) {
    const std::int32_t t = traitOf(job, r), code = g.CODE[t], dist = GLMDISTRIBUTION(code);
    const std::int32_t rec = design.RECORD(r);
    double y = response(design, r);
    const double n = g.GLMWEIGHTS[r - 1];
    if (y == MISSINGVALUE8) continue;
    if (dist == model::kBinomial) {
      if (n == MISSINGVALUE8) {
        missingTotal.add(rec, n);
        continue;
      }
      if (n <= 0.0) {
        badTotal.add(rec, n);
        continue;
      }
      if (g.COUNTS[t]) y /= n;
      if ((y < 0.0 || y > 1.0) && badProportion.count == 0) countsGiven = g.COUNTS[t] != 0;
      if (y < 0.0 || y > 1.0) badProportion.add(rec, response(design, r));
      ++used[t];
      if (y == 0.0) ++zeros[t];
      if (y == 1.0) ++ones[t];
    } else if (dist == model::kPoisson) {
      if (n == MISSINGVALUE8 || n < 0.0) badWeight.add(rec, n);
      if (y < 0.0) negativeCount.add(rec, y);
      ++used[t];
      if (y == 0.0) ++zeros[t];
    }
    g.GLMOBS[2 * (r - 1)] = y;
    g.GLMOBS[2 * (r - 1) + 1] = n;
  }
  using jobcontrol::kAbort;
  if (missingTotal.count > 0) QUEUEMESSAGE(job, "Binomial total is missing" + missingTotal.where(), kAbort);
  if (badTotal.count > 0)
    QUEUEMESSAGE(job, "Binomial total " + number(badTotal.value) + " is not positive" + badTotal.where(), kAbort);
  if (badProportion.count > 0)
    QUEUEMESSAGE(job, (countsGiven ? "Binomial count " + number(badProportion.value) + " is outside 0..total"
                                   : "Binomial proportion " + number(badProportion.value) + " is outside 0..1") +
                          badProportion.where(), kAbort);
  if (negativeCount.count > 0) {
    QUEUEMESSAGE(job, "Poisson GL(M)M not permitted on negative data", kAbort);
    QUEUEMESSAGE(job, "Poisson count " + number(negativeCount.value) + " is negative" + negativeCount.where(), kAbort);
  }
  if (badWeight.count > 0)
    QUEUEMESSAGE(job, "Poisson weight " + number(badWeight.value) + " is missing or negative" + badWeight.where(), kAbort);
  for (std::size_t t = 0; t < g.CODE.size(); ++t) {
    if (used[t] == 0) continue;
    const bool binomial = GLMDISTRIBUTION(g.CODE[t]) == model::kBinomial;
    if (zeros[t] == used[t])
      QUEUEMESSAGE(job, binomial ? "All binomial responses are 0: the fit ends at the bound of the link."
                                 : "All Poisson counts are 0: the fit ends at the bound of the log link.",
                   jobcontrol::kWarning);
    else if (binomial && ones[t] == used[t])
      QUEUEMESSAGE(job, "All binomial responses are 1: the fit ends at the bound of the link.",
                   jobcontrol::kWarning);
  }
}

void listRecord(Job& job, std::int64_t r, double eta, double mu, double y, double n, double z,
                double w, double dev) {
  CHANNEL(job, kKsl) << fmtI(r, 4) << fmtF(eta, 8, 4) << fmtF(mu, 8, 4) << fmtF(y, 8, 4)
                   << fmtF(n, 8, 1) << fmtF(z, 8, 4) << fmtF(w, 8, 4) << fmtF(dev, 8, 3) << '\n';
}

void firstPass(Job& job, GLMSTATE& g, model::DESIGNSTORE& design) {
  const bool listing = job.LISTUNIT == kKsl;
  for (std::int64_t r = 1; r <= job.model.NDESIGNROWS; ++r) {
    const std::int32_t code = g.CODE[traitOf(job, r)];
    if (code == kGlmNormal || response(design, r) == MISSINGVALUE8) continue;
    const double y = g.GLMOBS[2 * (r - 1)], n = g.GLMOBS[2 * (r - 1) + 1];
    const GLMSTART s = GLMSTARTVALUE(code, y, n);
    response(design, r) = s.eta;
    g.GLMWEIGHTS[r - 1] = s.w;
    if (listing && r <= kListedRecords) listRecord(job, r, s.eta, y, y, n, s.eta, s.w, 0.0);
  }
  g.GLMDEV = 0.0;
}

void laterPass(Job& job, FITSTATE& fit, model::DESIGNSTORE& design) {
  GLMSTATE& g = fit.glm;
  const bool listing = job.LISTUNIT == kKsl;
  if (listing) CHANNEL(job, kKsl) << " Rec      PV      MU    Yobs   Count  Wstar      Wt     Dev\n";
  double deviance = 0.0;
  g.ZEROWEIGHTS = g.CLAMPED = g.TINYMEANS = 0;
  for (std::int64_t r = 1; r <= job.model.NDESIGNROWS; ++r) {
    double& z = response(design, r);
    if (z == MISSINGVALUE8) continue;
    const std::int32_t code = g.CODE[traitOf(job, r)], dist = GLMDISTRIBUTION(code);
    const double y = g.GLMOBS[2 * (r - 1)], n = g.GLMOBS[2 * (r - 1) + 1];
    double eta = z - fit.RESID[r - 1];
    if (code == kGlmSqrt && eta <= 0.0) {
      QUEUEMESSAGE(job, "Poisson SQRT produced negative prediction!", jobcontrol::kAbort);
      eta = kSqrtFloor;
    }
    const GLMMEAN m = GLMINVLINK(code, eta);
    if (m.clamped) ++(dist == model::kBinomial ? g.CLAMPED : g.TINYMEANS);
    const GLMWORKING wk = GLMWORKINGVALUE(code, m, y, n);
    if (dist == model::kBinomial || dist == model::kPoisson) g.GLMWEIGHTS[r - 1] = wk.w;
    deviance += wk.deviance;
    const double w = g.GLMWEIGHTS[r - 1];
    if (w > 0.0)
      g.GLMSUMLOGW += std::log(w);
    else
      ++g.ZEROWEIGHTS;
    z = wk.z;
    if (listing && r <= kListedRecords) listRecord(job, r, m.eta, m.mu, y, n, z, w, deviance);
  }
  g.GLMDEV = deviance;
}

}  // namespace

GLMMEAN GLMINVLINK(std::int32_t code, double eta) {
  GLMMEAN m;
  auto clamp = [&](double bound) {
    if (eta * eta > bound * bound) {
      eta = eta > 0 ? bound : -bound;
      m.clamped = true;
    }
  };
  switch (code) {
    case kGlmLogit:
      clamp(kLogitBound);
      m.mu = 1.0 / (1.0 + std::exp(-eta));
      m.q = 1.0 / (1.0 + std::exp(eta));
      m.delta = m.mu * m.q;
      break;
    case kGlmProbit:
      clamp(kProbitBound);
      m.mu = 0.5 * std::erfc(-eta / std::numbers::sqrt2);
      m.q = 0.5 * std::erfc(eta / std::numbers::sqrt2);
      m.delta = 0.5 * std::numbers::inv_sqrtpi * std::numbers::sqrt2 * std::exp(-0.5 * eta * eta);
      break;
    case kGlmCloglog:
      clamp(kCloglogBound);
      m.q = std::exp(-std::exp(eta));
      m.mu = -std::expm1(-std::exp(eta));
      m.delta = std::exp(eta) * m.q;
      break;
    case kGlmLog:
      if (eta < kLogLowerBound) {
        eta = kLogLowerBound;
        m.clamped = true;
      }
      m.mu = std::exp(eta);
      m.q = 1.0 - m.mu;
      m.delta = m.mu;
      break;
    case kGlmSqrt:
      m.mu = eta * eta;
      m.q = 1.0 - m.mu;
      m.delta = 2.0 * eta;
      break;
    default:
      m.mu = eta;
      m.q = 1.0 - eta;
      m.delta = 1.0;
      break;
  }
  m.eta = eta;
  return m;
}

GLMSTART GLMSTARTVALUE(std::int32_t code, double y, double n) {
  const double p = y;
  const double logit = std::log(p / (1.0 - p));
  switch (code) {
    case kGlmLogit:
      if (p <= kLowProportion) return {-0.7, 100.0};
      if (p > 0.99) return {0.7, 100.0};
      return {logit, p * n * (1.0 - p)};
    case kGlmProbit:
      if (p <= kLowProportion) return {-1.0, 100.0};
      if (p > 0.9999) return {1.0, 100.0};
      return {logit / static_cast<double>(3.3f), n * p * (1.0 - p)};
    case kGlmCloglog:
      if (p <= kLowProportion) return {-1.0, 100.0};
      if (p > 0.99) return {1.0, 100.0};
      return {0.5 * logit, n * p * (1.0 - p)};
    case kGlmLog:
      if (y <= 0.0001) return {-1.0, 10.0};
      return {std::log(y), n * std::sqrt(y)};
    case kGlmSqrt:
      if (y < 0.0) return {-5.0, 100.0};
      return {std::sqrt(y), std::sqrt(y) + n};
    default:
      return {y, n};
  }
}

GLMWORKING GLMWORKINGVALUE(std::int32_t code, const GLMMEAN& m, double y, double n) {
  GLMWORKING wk;
  const std::int32_t dist = GLMDISTRIBUTION(code);
  double b = m.mu - y;
  if (dist == model::kBinomial) {
    b = (1.0 - y) - m.q;  // mu - y without forming mu near 1
    wk.w = m.delta * m.delta * n / (m.mu * m.q);
    if (y > 0.0) wk.deviance += n * y * std::log(y / m.mu);
    if (y < 1.0) wk.deviance += n * (1.0 - y) * std::log((1.0 - y) / m.q);
  } else if (dist == model::kPoisson) {
    wk.w = m.delta * m.delta * n / m.mu;
    wk.deviance = b;
    if (y > 0.0) wk.deviance += y * std::log(y / m.mu);
  } else {
    wk.w = n;
    wk.deviance = b * b;
  }
  wk.z = m.eta - b / m.delta;
  return wk;
}

void GLMSETUP(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design) {
  auto& m = job.model;
  GLMSTATE& g = fit.glm;
  g = GLMSTATE{};
  // Weights of a single normal response are read as they are.
  if (m.GLMFLAG == 0) {
    if (m.GLMTRAITS > 0 && m.NTRAITS == 1) g.GLMWEIGHTS = job.work.RPTR(m.GLMWORKPTR + 1);
    return;
  }
  if (m.RESPONSES.empty()) return;
  if (m.NTRAITS >= 2) {
    QUEUEMESSAGE(job, "GLMMs of two or more traits are not yet available.", jobcontrol::kAbort);
    return;
  }
  if (m.MARGINALFLAG == 1) {
    QUEUEMESSAGE(job, "Marginal (!MAR) GLMMs are not yet available.", jobcontrol::kAbort);
    return;
  }
  if (m.GLMTRAITS <= 0) {
    QUEUEMESSAGE(job, "The GLM weights have not been formed.", jobcontrol::kAbort);
    return;
  }
  for (const model::RESPONSEREC& resp : m.RESPONSES) {
    const std::int32_t code = GLMCODE(resp);
    if (!knownCode(code)) {
      QUEUEMESSAGE(job, "Requested GLM distribution/link not implemented.", jobcontrol::kAbort);
      return;
    }
    g.CODE.push_back(code);
    g.COUNTS.push_back(0);
  }
  g.GLMWEIGHTS = job.work.RPTR(m.GLMWORKPTR + 1);
  // Binomial responses with a total are counts out of it when any exceeds 1, else proportions.
  for (std::int64_t r = 1; r <= m.NDESIGNROWS; ++r) {
    const std::int32_t t = traitOf(job, r);
    if (m.RESPONSES[t].word(model::ResponseWord::kWeight) > 0 && response(design, r) != MISSINGVALUE8 &&
        response(design, r) > 1.0)
      g.COUNTS[t] = 1;
  }
  observe(job, g, design);
}

void GLMWORKVAR(Job& job, FITSTATE& fit, model::DESIGNSTORE& design) {
  GLMSTATE& g = fit.glm;
  std::int32_t& pass = fit.ctl.PASSSTATE();
  g.GLMSUMLOGW = 0.0;
  if (pass < 0)
    firstPass(job, g, design);
  else
    laterPass(job, fit, design);
  ++pass;
}

void GLMMUGIU(Job& job, FITSTATE& fit) {
  auto& m = job.model;
  GLMSTATE& g = fit.glm;
  g.GLMUGU = 0.0;
  std::int32_t c = 1;  // last equation before the term
  for (std::size_t i = 0; i < m.MODELTERMS.size(); ++i) {
    const model::TERMREC& t = m.MODELTERMS[i];
    using model::TermWord;
    using model::StrucWord;
    const std::int32_t size = t.word(TermWord::kSize), k = t.word(TermWord::kLink);
    if (k < model::kLinkCovered) continue;
    std::int32_t p = 0;  // the term's single variance parameter
    if (k >= 1 && k <= job.fit.params.NGAMMA) {
      p = k;
    } else if (k / model::kLinkRecordRun == 1) {
      const model::STRUCREC& rec = m.STRUC[k % model::kLinkRecordRun - 1];
      if (rec.word(StrucWord::kClass) == model::kClassIdentity && rec.word(StrucWord::kNParameters) == 1)
        p = rec.word(StrucWord::kFirstParameter);
    }
    const bool random = static_cast<std::int32_t>(i) >= m.NFIXED;
    if (random && p >= 1 && job.fit.params.GAMMAS[p - 1] != 0.0) {
      double s = 0.0;
      for (std::int32_t e = c + 1; e <= c + size && e <= m.NEXTEQN; ++e) s += fit.SOLN[e - 1] * fit.SOLN[e - 1];
      g.GLMUGU += s / job.fit.params.GAMMAS[p - 1];
    } else if (random && p == 0 && k > job.fit.params.NGAMMA && !g.ugGapNoted) {
      QUEUEMESSAGE(job, "GLMM u' Gi u component of adjusted likelihood missing", jobcontrol::kError);
      g.ugGapNoted = true;
    }
    c += size;
  }
}

double GLMADJUSTEDLOGL(Job& job, const FITSTATE& fit) {
  const GLMSTATE& g = fit.glm;
  const float pi = static_cast<float>(job.model.NDESIGNROWS - fit.NEDF) * 1.837877f;
  const double a = fit.LOGLSUM - g.GLMDEV +
                   0.5 * (pi + fit.SIGMA2 * fit.NEDF - g.GLMSUMLOGW - g.GLMUGU);
  if (job.LISTUNIT == kKsl) {
    CHANNEL(job, kKsl) << "        _a= " << fmtF(static_cast<float>(a), 0, 3)
                   << " [pi wts dev uuG rss]/2 "
                   << fmtF(static_cast<float>(job.model.NDESIGNROWS - fit.NEDF) * 0.9189385f, 0, 3)
                   << " + " << fmtF(-0.5 * g.GLMSUMLOGW, 0, 3) << " - " << fmtF(g.GLMDEV, 0, 3)
                   << " - " << fmtF(0.5 * g.GLMUGU, 0, 3) << " + "
                   << fmtF(0.5 * fit.SIGMA2 * fit.NEDF, 0, 3) << '\n';
  }
  return static_cast<float>(a);
}

void GLMFITNOTES(Job& job, const FITSTATE& fit) {
  const GLMSTATE& g = fit.glm;
  if (!g.active()) return;
  if (g.ZEROWEIGHTS > 0)
    QUEUEMESSAGE(job, std::to_string(g.ZEROWEIGHTS) + " record(s) of zero weight left out of the sum of log weights.",
                 jobcontrol::kNote);
  if (g.CLAMPED > 0)
    QUEUEMESSAGE(job, std::to_string(g.CLAMPED) + " binomial records fitted at a bound: only 0s or only 1s in a level?",
                 jobcontrol::kWarning);
  if (g.TINYMEANS > 0)
    QUEUEMESSAGE(job, std::to_string(g.TINYMEANS) + " Poisson means fitted at the bound: only zero counts in a level?",
                 jobcontrol::kWarning);
}

}  // namespace korvane::reml
