// Working variates of binomial and Poisson responses: the data check and the starting values,
// the inverse links with their clamps, the working variate and iterative weight of every
// record before each solve, u'G^-1 u of the random terms, and the adjusted log-likelihood.
//
// Means near 0 or 1 are formed with 1 - mu kept apart and in double precision, so that a
// record whose predictor sits at a clamp keeps a finite, positive weight and a finite
// working variate (separated data end at the clamp instead of in a division by zero).
#include "reml/glm.h"

#include <algorithm>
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
#include "relmat/relmat.h"
#include "varstruct/varstruct.h"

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
  bool besideTotal = false;  // it is read as a proportion although its trait has a total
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
      if ((y < 0.0 || y > 1.0) && badProportion.count == 0) {
        countsGiven = g.COUNTS[t] != 0;
        besideTotal = !countsGiven && job.model.RESPONSES[t].word(model::ResponseWord::kWeight) > 0;
      }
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
  if (besideTotal)
    QUEUEMESSAGE(job, "responses are read as counts out of the total only when their mean exceeds 1", kAbort);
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

// Design row r's entries after its response: positions b..e-1 (0-based) of the store.
struct RowSpan {
  std::int64_t b, e;
};
RowSpan modelEntries(const model::DESIGNSTORE& d, std::int64_t r) { return {d.DESIGNPTR[r - 1], d.DESIGNPTR[r] - 1}; }

// Marginal fits: the random design entries (equations above the dense block) of row r as their
// values at set-up divided by the row's marginal factor.
void scaleRandomEntries(Job& job, GLMSTATE& g, model::DESIGNSTORE& design, std::int64_t r, double m) {
  g.MARGINAL[r - 1] = m;
  const RowSpan row = modelEntries(design, r);
  for (std::int64_t k = row.b; k < row.e; ++k)
    if (design.DESIGNCOL[k] > job.model.NDENSE) design.DESIGNVAL[k] = g.DESIGN0[k] / m;
}

void firstPass(Job& job, GLMSTATE& g, model::DESIGNSTORE& design) {
  const bool listing = job.LISTUNIT == kKsl;
  for (std::int64_t r = 1; r <= job.model.NDESIGNROWS; ++r) {
    const std::int32_t t = traitOf(job, r), code = g.CODE[t];
    if (response(design, r) == MISSINGVALUE8) continue;
    if (g.UNKNOWN[t]) QUEUEMESSAGE(job, "Requested GLM distribution/link not implemented.", jobcontrol::kError);
    if (code == kGlmNormal) continue;
    const double y = g.GLMOBS[2 * (r - 1)], n = g.GLMOBS[2 * (r - 1) + 1];
    const GLMSTART s = GLMSTARTVALUE(code, y, n);
    response(design, r) = s.eta;
    g.GLMWEIGHTS[r - 1] = s.w;
    if (g.marginal) scaleRandomEntries(job, g, design, r, GLMMARGINALFACTOR(code, GLMINVLINK(code, s.eta)));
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
    double eta = g.marginal ? GLMMARGINALPREDICTOR(job, design, fit.SOLN.data(), r) : z - fit.RESID[r - 1];
    if (code == kGlmSqrt && eta <= 0.0) {
      QUEUEMESSAGE(job, "Poisson SQRT produced negative prediction!", jobcontrol::kAbort);
      eta = kSqrtFloor;
    }
    const GLMMEAN m = GLMINVLINK(code, eta);
    if (m.clamped) ++(dist == model::kBinomial ? g.CLAMPED : g.TINYMEANS);
    const GLMWORKING wk = GLMWORKINGVALUE(code, m, y, n);
    if (dist == model::kBinomial || dist == model::kPoisson) g.GLMWEIGHTS[r - 1] = wk.w;
    if (g.marginal) scaleRandomEntries(job, g, design, r, GLMMARGINALFACTOR(code, m));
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

namespace {

// Weights of normal responses: a single response's are read as they are. With several traits
// each design row has one (1 for a trait without a weight variable); a record whose response
// is missing, or whose weight is missing, takes weight 0, and the root weights of the
// correlated residual are kept beside them.
void normalWeights(Job& job, GLMSTATE& g, const model::DESIGNSTORE& design) {
  const auto& m = job.model;
  if (m.GLMTRAITS <= 0) return;
  g.GLMWEIGHTS = job.work.RPTR(m.GLMWORKPTR + 1);
  if (m.NTRAITS == 1) return;
  for (std::int64_t r = 1; r <= m.NDESIGNROWS; ++r)
    if (response(design, r) == MISSINGVALUE8 || g.GLMWEIGHTS[r - 1] == MISSINGVALUE8) g.GLMWEIGHTS[r - 1] = 0.0;
  g.ROOTWEIGHTS.assign(m.NDESIGNROWS, 0.0);
}

}  // namespace

void GLMSETUP(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design) {
  auto& m = job.model;
  GLMSTATE& g = fit.glm;
  g = GLMSTATE{};
  if (m.GLMFLAG == 0) return normalWeights(job, g, design);
  if (m.RESPONSES.empty()) return;
  if (m.GLMTRAITS <= 0) {
    QUEUEMESSAGE(job, "The GLM weights have not been formed.", jobcontrol::kAbort);
    return;
  }
  // A distribution and link outside the table is an Error for each of its records (queued by
  // the first pass); its records keep their response and weight, as for a normal trait.
  for (const model::RESPONSEREC& resp : m.RESPONSES) {
    const std::int32_t code = GLMCODE(resp);
    g.UNKNOWN.push_back(knownCode(code) ? 0 : 1);
    g.CODE.push_back(knownCode(code) ? code : kGlmNormal);
    // Binomial responses with a total are counts out of it when their mean exceeds 1.
    const std::int32_t v = resp.word(model::ResponseWord::kVariable);
    const bool countsOutOfTotal = resp.word(model::ResponseWord::kWeight) > 0 && v >= 1 &&
                                  v <= static_cast<std::int32_t>(job.data.VARTABLE.size()) &&
                                  job.data.VARTABLE[v - 1].real(datainput::VarWord::kMean) > 1.0f;
    g.COUNTS.push_back(countsOutOfTotal ? 1 : 0);
  }
  g.GLMWEIGHTS = job.work.RPTR(m.GLMWORKPTR + 1);
  // A record whose response is missing takes no part: no working variate and no weight.
  for (std::int64_t r = 1; r <= m.NDESIGNROWS; ++r)
    if (response(design, r) == MISSINGVALUE8) g.GLMWEIGHTS[r - 1] = 0.0;
  if (m.GLMTRAITS >= 2) g.ROOTWEIGHTS.assign(m.NDESIGNROWS, 0.0);
  if (m.MARGINALFLAG == 1) {
    g.marginal = true;
    g.MARGINAL.assign(m.NDESIGNROWS, 1.0);
    g.DESIGN0 = design.DESIGNVAL;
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

void GLMROOTWEIGHTS(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design) {
  GLMSTATE& g = fit.glm;
  if (g.ROOTWEIGHTS.empty()) return;
  bool nonPositive = false;
  for (std::int64_t r = 1; r <= job.model.NDESIGNROWS; ++r) {
    const double w = g.GLMWEIGHTS[r - 1];
    g.ROOTWEIGHTS[r - 1] = w > 0.0 ? std::sqrt(w) : 0.0;
    nonPositive |= !(w > 0.0) && response(design, r) != MISSINGVALUE8;
  }
  if (nonPositive && fit.ITERNO == 1)
    QUEUEMESSAGE(job, "Negative weights are treated as zeros; not supported", jobcontrol::kWarning);
}

double GLMMARGINALPREDICTOR(const Job& job, const model::DESIGNSTORE& design, const double* soln, std::int64_t r) {
  const RowSpan row = modelEntries(design, r);
  double eta = 0.0;
  for (std::int64_t k = row.b; k < row.e; ++k)
    if (design.DESIGNCOL[k] <= job.model.NDENSE) eta += design.DESIGNVAL[k] * soln[design.DESIGNCOL[k] - 1];
  return eta;
}

double GLMMARGINALFACTOR(std::int32_t code, const GLMMEAN& m) {
  switch (GLMDISTRIBUTION(code)) {
    case model::kBinomial: return m.delta / std::sqrt(m.mu * m.q);
    case model::kPoisson: return m.delta / std::sqrt(m.mu);
    default: return 1.0;
  }
}

namespace {

// x := (I_a x M^-1 x I_b) x for the structure component `rec` of dimension d, through y: a
// relationship matrix from its stored lower rows (over its own variance when it has one),
// any other component from the rows of its inverse.
void applyComponentInverse(Job& job, const FITSTATE& fit, const model::STRUCREC& rec, std::int64_t a,
                           std::int64_t b, std::vector<double>& x, std::vector<double>& y) {
  using model::StrucWord;
  const std::int32_t d = rec.word(StrucWord::kDimension), cls = rec.word(StrucWord::kClass);
  std::fill(y.begin(), y.end(), 0.0);
  auto add = [&](std::int64_t i, std::int64_t j, double v) {  // M^-1(i, j), 1-based
    for (std::int64_t o = 0; o < a; ++o) {
      double* yi = y.data() + (o * d + i - 1) * b;
      const double* xj = x.data() + (o * d + j - 1) * b;
      for (std::int64_t t = 0; t < b; ++t) yi[t] += v * xj[t];
    }
  };
  if (cls < 0) {
    const relmat::INVERSEROWS A(job, -cls);
    const std::int32_t p = rec.word(StrucWord::kFirstParameter);
    const double f = rec.word(StrucWord::kNParameters) >= 1 && p >= 1 ? 1.0 / job.fit.params.GAMMAS[p - 1] : 1.0;
    for (std::int64_t i = 1; i <= std::min<std::int64_t>(A.order(), d); ++i)
      A.row(i, [&](std::int64_t j, double v) {
        if (v == 0.0 || j > d) return;
        add(i, j, f * v);
        if (j != i) add(j, i, f * v);
      });
  } else {
    std::vector<double> rv(d);
    std::vector<std::int32_t> rc(d);
    for (std::int32_t i = 1; i <= d; ++i) {
      std::int32_t count = 0;
      varstruct::E61GetARow(job, fit.STRUCSTORE.data(), i, d, rv.data(), rc.data(), count, rec.B, 0);
      for (std::int32_t k = 0; k < count; ++k) add(i, rc[k], rv[k]);
    }
  }
  x.swap(y);
}

// u'G^-1 u of a term whose G is the direct product of the `count` structure records from
// `first`, with its solutions u; false when the records do not span the term.
bool structuredUGU(Job& job, const FITSTATE& fit, std::int32_t first, std::int32_t count, const double* u,
                   std::int32_t size, double& ugu) {
  const model::STRUCREC* rec = job.model.STRUC.data() + (first - 1);
  std::int64_t span = 1;
  for (std::int32_t c = 0; c < count; ++c) span *= rec[c].word(model::StrucWord::kDimension);
  if (span != size) return false;
  std::vector<double> x(u, u + size), y(size);
  std::int64_t a = 1;
  for (std::int32_t c = 0; c < count; ++c) {
    const std::int64_t d = rec[c].word(model::StrucWord::kDimension);
    applyComponentInverse(job, fit, rec[c], a, size / (a * d), x, y);
    a *= d;
  }
  ugu = 0.0;
  for (std::int32_t e = 0; e < size; ++e) ugu += u[e] * x[e];
  return true;
}

}  // namespace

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
    const bool random = static_cast<std::int32_t>(i) >= m.NFIXED && k >= 1 && c + size <= m.NEXTEQN;
    std::int32_t p = 0;  // the term's single variance parameter
    if (k >= 1 && k <= job.fit.params.NGAMMA) {
      p = k;
    } else if (model::LINKRECORDCOUNT(k) == 1) {
      const model::STRUCREC& rec = m.STRUC[model::LINKFIRSTRECORD(k) - 1];
      if (rec.word(StrucWord::kClass) == model::kClassIdentity && rec.word(StrucWord::kNParameters) == 1)
        p = rec.word(StrucWord::kFirstParameter);
    }
    double ugu = 0.0;
    if (random && p >= 1) {
      if (job.fit.params.GAMMAS[p - 1] != 0.0) {
        for (std::int32_t e = c + 1; e <= c + size; ++e) ugu += fit.SOLN[e - 1] * fit.SOLN[e - 1];
        g.GLMUGU += ugu / job.fit.params.GAMMAS[p - 1];
      }
    } else if (random && k >= model::kLinkRecordRun &&
               structuredUGU(job, fit, model::LINKFIRSTRECORD(k), model::LINKRECORDCOUNT(k), fit.SOLN.data() + c,
                             size, ugu)) {
      g.GLMUGU += ugu;
    } else if (random && !g.ugGapNoted) {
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
