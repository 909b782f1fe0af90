// The fit driver: residual scale, structure records, work areas, the iteration loop with its
// convergence rules and control files, the log-likelihood summary and information criteria.
// The report that follows the fit is the caller's to run.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>

#include <omp.h>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/platform.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/rfile.h"
#include "jobcontrol/workspace.h"
#include "jobcontrol/xml.h"
#include "model/structures.h"
#include "reml/reml.h"
#include "reml/ksv.h"

namespace korvane::reml {

using datainput::VarWord;
using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;
using jobcontrol::GETQUALIFIER;
using jobcontrol::QUEUEMESSAGE;
using model::kClassFactorAnalytic;
using model::kFixed;
using model::ResponseWord;
using model::StrucWord;
using model::TermWord;

namespace {

// Iterations after convergence that !EXTRA may add: each repeats a converged update, so a
// larger count only keeps the fit running.
constexpr std::int32_t kMaxExtraIterations = 100;

// Without an explicit !DDF, the denominator DF are calculated only below this many dense
// equations.
constexpr std::int32_t kDdfDenseLimit = 500;
// The denominator DF are calculated for fits of fewer variance parameters than this.
constexpr std::int32_t kDdfMaxParameters = 20;

std::int32_t extraIterations(Job& job) {
  const std::int32_t asked = GETQUALIFIER(job, "EXT");
  if (asked <= kMaxExtraIterations) return asked;
  QUEUEMESSAGE(job, "!EXTRA " + std::to_string(asked) + " is more than " + std::to_string(kMaxExtraIterations) +
                        " iterations: " + std::to_string(kMaxExtraIterations) + " are run",
               jobcontrol::kWarning);
  return kMaxExtraIterations;
}

bool nameHas(const std::string& name, const char* text) { return name.find(text) != std::string::npos; }

void setThreads(Job& job) {
  const int maxThreads = omp_get_max_threads();
  const int t = GETQUALIFIER(job, "MP");
  if (GETQUALIFIER(job, "SIN") >= 1) {
    job.NTHREADS = 1;
    return;
  }
  if (t >= 1 && t < maxThreads) {
    job.NTHREADS = t;
    omp_set_num_threads(t);
  } else {
    job.NTHREADS = maxThreads;
  }
  if (job.NTHREADS >= 2)
    CHANNEL(job, kKsr) << " * This job may use " << job.NTHREADS << " processor threads. *\n";
}

// The residual scale: fixed or estimated, and its value before the first iteration.
void residualScale(Job& job, FITSTATE& fit) {
  auto& m = job.model;
  if (GETQUALIFIER(job, "SIG") >= 1) {
    m.SCALEFIXED = -1;
  } else if (m.SCALEFIXED == 0 && m.RESIDTERMS.size() >= 2) {
    m.SCALEFIXED = -1;
  } else if (m.SCALEFIXED == 0 && m.RESIDTERMS.size() == 1) {
    const std::int32_t v = std::abs(m.RESIDTERMS[0].word(TermWord::kVariable));
    const std::string name = v >= 1 && v <= static_cast<std::int32_t>(job.data.VARTABLE.size())
                                 ? job.data.VARTABLE[v - 1].NAME
                                 : std::string();
    // A residual whose components carry the variances has no separate scale: a trait
    // matrix after units, or a per-level variance matrix leading the product.
    if (nameHas(name, ".us(") || nameHas(name, ".diag(") || nameHas(name, "idv(") ||
        nameHas(name, "ar1v(") || name.starts_with("diag(") || name.starts_with("idh(") ||
        name.starts_with("us("))
      m.SCALEFIXED = -1;
  }
  fit.SCALEVALUE = 1.0;
  if (!m.RESPONSES.empty()) {
    const float dis = model::RESPREAL(m.RESPONSES.back(), ResponseWord::kDis);
    if (dis != 0.0f) {
      m.SCALEFIXED = -1;
      fit.SCALEVALUE = dis;
    }
  }
  // Binomial and Poisson responses have their scale fixed: at 1, or at the !DIS value.
  if (m.GLMFLAG != 0) m.SCALEFIXED = -1;
  fit.SCALEFIXED = m.SCALEFIXED != 0;
  fit.SIGMA2 = 1.0;
  if (fit.SCALEFIXED && m.GLMFLAG == 0 && !m.RESPONSES.empty()) {
    const std::int32_t v = m.RESPONSES[0].word(ResponseWord::kVariable);
    if (v >= 1 && v <= static_cast<std::int32_t>(job.data.VARTABLE.size())) {
      const datainput::VARREC& rec = job.data.VARTABLE[v - 1];
      const float sd = rec.real(VarWord::kStdDev), mean = rec.real(VarWord::kMean);
      float s2 = 0.33f * sd * sd;
      if (s2 < 1e-4f) s2 = 0.01f * mean * mean;
      fit.SIGMA2 = s2;
    }
  }
  m.SIGMA2 = fit.SIGMA2;
}

// Equation store and per-fit vectors; the pool takes what is free of the workspaces.
// The fixed-term table as the first factorisation expects it: sizes in row 1, each term's last
// equation (equation 1 being the response) in row NFIXED + 1, zeros between.
void fixedTermTable(Job& job, FITSTATE& fit) {
  const auto& m = job.model;
  const std::int32_t nf = m.NFIXED;
  fit.FIXTERMTABLE.assign(static_cast<std::size_t>(nf + 1) * nf, 0);
  std::int32_t last = 1;
  for (std::int32_t c = 1; c <= nf; ++c) {
    std::int32_t* column = fit.FIXTERMTABLE.data() + static_cast<std::size_t>(c - 1) * (nf + 1);
    column[0] = m.MODELTERMS[c - 1].word(TermWord::kSize);
    last += column[0];
    column[nf] = last;
  }
}

// Most nodes of the equations' pool: a node's successor is a 32-bit number.
constexpr std::int64_t kMaxPoolNodes = std::numeric_limits<std::int32_t>::max();

bool layout(Job& job, FITSTATE& fit) {
  auto& m = job.model;
  solver::EQUATIONS& eq = fit.eq;
  eq.NDENSE = std::max(m.NDENSE, 1);
  eq.NEXTEQN = m.NEXTEQN;
  eq.NEXTEQN2 = m.NEXTEQN2;
  eq.DENSELEN = static_cast<std::int64_t>(eq.NDENSE) * (eq.NDENSE + 1) / 2;
  eq.DENSETRI = job.work.RPTR(jobcontrol::TAKERWORK(job, eq.DENSELEN));
  if (job.JOBSTATUS > 0) return false;
  const std::int64_t freeR = (job.work.RWTOP > 0 ? job.work.RWTOP : job.work.WORKSIZE) - job.work.RWUSED;
  const std::int64_t freeI = ((job.work.IWTOP > 0 ? job.work.IWTOP : job.work.WORKSIZE) - job.work.IWUSED) / 2;
  // Half of the real space stays free for the cross-product rows of the AI matrix; the nodes
  // are linked by 32-bit numbers.
  const std::int64_t nodes = std::min({freeR / 2, freeI, kMaxPoolNodes}) - 16;
  const std::int64_t fewest = 2 * static_cast<std::int64_t>(m.NEXTEQN) + 100;
  if (nodes < fewest) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, jobcontrol::kAbort);
    const std::int64_t used = std::max(job.work.RWUSED, job.work.IWUSED);
    QUEUEMESSAGE(job, jobcontrol::NEEDEDWORKSPACE(used + 2 * (fewest + 16)), jobcontrol::kAbort);
    return false;
  }
  eq.pool.a = job.work.RPTR(jobcontrol::TAKERWORK(job, nodes));
  eq.pool.iw = job.work.IPTR(jobcontrol::TAKEIWORK(job, 2 * nodes));
  eq.pool.TOPLIMIT = nodes;
  eq.NODELIMIT = nodes / 3;
  fit.rows.RESIZE(m.NEXTEQN);
  if (job.NTHREADS >= 2 && jobcontrol::MACHINEBUSY()) fit.rows.SN.WAKEFORLARGEWORKONLY();
  fit.EQPERM.assign(2 * static_cast<std::size_t>(m.NEXTEQN) + 2, 0);
  fit.EQPERM[0] = -1;
  fit.SOLN.assign(m.NEXTEQN, 0.0);
  fit.DINV.assign(m.NEXTEQN, 0.0);
  fit.DENSESS.assign(eq.NDENSE + 1, 0.0);
  fixedTermTable(job, fit);
  std::int64_t dims = 0;
  std::int64_t mrmValues = 0;  // a relationship-model structure keeps its packed M^-1
  for (const auto& s : m.STRUC) {
    const std::int64_t d = std::max(s.word(StrucWord::kDimension), 1);
    dims += d;
    if (s.word(StrucWord::kClass) == model::kClassMRM) mrmValues += d * (d + 1) / 2;
  }
  fit.STRUCSTORE.assign(static_cast<std::size_t>(20 * dims + 10 * job.fit.params.NGAMMA + 10000 + mrmValues), 0.0);
  return true;
}

std::int32_t defaultIterations(Job& job) {
  const auto& m = job.model;
  if (job.fit.params.NGAMMA <= 25) return static_cast<std::int32_t>(10.0f * std::sqrt(static_cast<float>(m.NTRAITS + 8)));
  return static_cast<std::int32_t>(1.5f * std::sqrt(static_cast<float>(job.fit.params.NGAMMA + 1)) + 13.0f);
}

// The passes of one iteration: one for a normal model; for a GLM a working-variate pass
// before each solve (four in iteration 1, two later), of which only the last is full.
void passes(Job& job, FITSTATE& fit, model::DESIGNSTORE& design) {
  std::int32_t& state = fit.ctl.PASSSTATE();
  if (!fit.glm.active()) {
    if (!fit.FINALFLAG) fit.FINALFLAG = fit.ITERNO >= fit.MAXITER;
    fit.ctl.PASS() = 3;
    REMLITERATION(job, fit, design);
    return;
  }
  if (state == 3) state = 1;
  do {
    GLMWORKVAR(job, fit, design);
    // The pass starts with a clear job status; an Abort of the working variates still ends
    // the fit after this iteration.
    const std::int32_t status = job.JOBSTATUS;
    fit.ctl.PASS() = state;
    if (!fit.FINALFLAG) fit.FINALFLAG = fit.ITERNO >= fit.MAXITER && state == 3;
    REMLITERATION(job, fit, design);
    if (job.JOBSTATUS > 0 || std::isnan(fit.LOGLSUM)) return;
    job.JOBSTATUS = std::max(job.JOBSTATUS, status);
  } while (state < 3);
}

// A number of the R file in fixed form, or by name when it is not finite.
std::string rFixed(double value, int w, int d) {
  return std::isfinite(value) ? fmtF(value, w, d) : jobcontrol::RNUMBER(value);
}

// The iteration history in the R file and the XML report: the frame "Iterations" and the
// element "Convergence", opened here after the element "Traits" that names the responses.
void openHistory(Job& job) {
  using namespace jobcontrol;
  if (job.run.XMLON) {
    XMLELEMENT(job, "Traits", "open");
    for (const auto& r : job.model.RESPONSES) XMLELEMENT(job, "Trait", job.data.VARTABLE.at(r[0] - 1).NAME);
    XMLELEMENT(job, "Traits", "close");
    XMLELEMENT(job, "Convergence", "open");
  }
  if (job.run.RFILEOPEN != 0) RFRAMEOPEN(job, "Iterations");
}

void historyRow(Job& job, FITSTATE& fit) {
  using namespace jobcontrol;
  if (job.run.RFILEOPEN != 0) {
    if (fit.SCALEFIXED)
      RFRAMEROW(job, std::to_string(fit.ITERNO) + ", " + rFixed(fit.LOGLSUM, 10, 3) + ", " + std::to_string(fit.NEDF));
    else
      RFRAMEROW(job, std::to_string(fit.ITERNO) + ", " + rFixed(fit.LOGLSUM, 0, 3) + ", " +
                         rFixed(fit.SIGMA2, 0, 3) + ", " + std::to_string(fit.NEDF));
  }
  if (job.run.XMLON) {
    XMLELEMENT(job, "Iteration", "open");
    XMLINTEGER(job, "ItrtnNumber", fit.ITERNO);
    XMLREAL(job, "REML_LogL", fit.LOGLSUM, true);
    XMLINTEGER(job, "NEDF", fit.NEDF);
    XMLELEMENT(job, "Iteration", "close");
  }
}

void closeHistory(Job& job, FITSTATE& fit) {
  using namespace jobcontrol;
  if (job.run.RFILEOPEN != 0) {
    if (fit.SCALEFIXED)
      RFRAMECLOSE(job, {"Iteration", "LogL", "NEDF"});
    else
      RFRAMECLOSE(job, {"Iteration", "LogL", "Sigma2", "NEDF"});
  }
  XMLELEMENT(job, "Convergence", "close");
}

void iterationLine(Job& job, FITSTATE& fit) {
  historyRow(job, fit);
  std::string line = fmtI(fit.ITERNO, 5) + " LogL= " + fmtF(fit.LOGLSUM, 0, 2);
  if (!fit.SCALEFIXED) line += fmtG(fit.SIGMA2, 12, 4);
  line += fmtI(fit.NEDF, 10) + " DF";
  if (job.run.GUIMODE != 0 && job.routines.ITERATIONSTATUS)
    job.routines.ITERATIONSTATUS(job, line);
  else
    CHANNEL(job, kScreen) << line << '\n';
  // Flushed at once, so that a run killed later still shows how far the fit went.
  CHANNEL(job, kKsr) << line << std::endl;
}

// Control files in the working folder; returns 1 for ABORT.NOW, 2 for FINAL.NOW, else 0.
int controlFile(Job& job) {
  std::error_code ec;
  if (std::filesystem::exists("ABORT.NOW", ec)) {
    CHANNEL(job, kKsr) << " Stopping: ABORT.NOW file found and deleted.\n";
    std::filesystem::remove("ABORT.NOW", ec);
    return 1;
  }
  if (std::filesystem::exists("FINAL.NOW", ec)) {
    CHANNEL(job, kKsr) << " One final iteration: FINAL.NOW file found and deleted.\n";
    std::filesystem::remove("FINAL.NOW", ec);
    return 2;
  }
  return 0;
}

void summary(Job& job, FITSTATE& fit) {
  const auto& m = job.model;
  if (fit.glm.active())
    CHANNEL(job, kKsr) << " Adjusted LogLikelihood suitable for comparing GLMM models: "
                     << fmtF(fit.glm.ADJLOGL, 0, 3) << '\n';
  std::int32_t k = job.fit.params.NGAMMA;
  for (std::int32_t q = 0; q < job.fit.params.NGAMMA; ++q)
    if (job.fit.params.GAMMAS[q] == 0.0) --k;
  if (!fit.SCALEFIXED) ++k;
  for (const auto& s : m.STRUC)
    if (s.word(StrucWord::kClass) == kClassFactorAnalytic)
      k -= s.word(StrucWord::kOrder) * (s.word(StrucWord::kOrder) - 1) / 2;
  const double aic = 2.0 * (k - fit.LOGLSUM);
  const double bic = static_cast<float>(k * std::log(static_cast<float>(fit.NEDF))) - 2.0 * fit.LOGLSUM;
  CHANNEL(job, kKsr) << "\n Akaike Information Criterion   " << fmtF(aic, 0, 2) << " (assuming " << k
                     << " parameters).\n Bayesian Information Criterion " << fmtF(bic, 0, 2) << '\n';

  using namespace jobcontrol;
  if (job.run.RFILEOPEN != 0) {
    RINTITEM(job, "Record.Count", m.NDESIGNROWS);
    RREALITEM(job, "LogLikelihood", fit.LOGLSUM);
    if (!fit.SCALEFIXED) RREALITEM(job, "Variance", fit.SIGMA2);
    RINTITEM(job, "Residual.DF", fit.NEDF);
    RINTITEM(job, "ICparameter.Count", k);
    RREALITEM(job, "AkaikeIC", aic);
    RREALITEM(job, "BayesianIC", bic);
  }
  if (job.run.XMLON) {
    XMLELEMENT(job, "InformationCriteria", "open");
    XMLREAL(job, "Akaike", aic, true);
    XMLREAL(job, "Bayesian", bic, true);
    XMLINTEGER(job, "ParameterCount", k);
    XMLELEMENT(job, "InformationCriteria", "close");
    XMLELEMENT(job, "Conclusion", job.STATUSTEXT);
  }
}

// A job cycled over the values of a cycle directive: one line per cycle in the primary
// results (the heading before the first), so that the cycles' fits can be compared.
void cycleSummary(Job& job, const FITSTATE& fit) {
  if (job.run.CYCLENUMBER < 1) return;
  std::ostream& ksr = CHANNEL(job, kKsr);
  if (job.run.CYCLENUMBER == 1) ksr << " LogL:    LogL    Residual    NEDF   NIT Cycle \n";
  ksr << " LogL: " << fmtF(fit.LOGLSUM, 12, 2) << fmtG(fit.SIGMA2, 12, 5) << fmtI(fit.NEDF, 8)
      << fmtI(fit.ITERNO, 6) << fmtI(job.run.CYCLENUMBER, 6) << "  " << jobcontrol::trimRight(job.line.CYCLEVALUE)
      << "  " << jobcontrol::trimRight(job.STATUSTEXT) << '\n';
}

// The prediction rows of the PREDICT statements, made once from the design of this fit and
// kept below the equations' share of the workspaces. False when they did not fit.
bool setUpPredictions(Job& job) {
  if (job.pred.NPREDICT() < 1 || !job.routines.SETUPPREDICTIONS) return true;
  job.routines.SETUPPREDICTIONS(job);
  return job.JOBSTATUS <= 0;
}

// Says why the fit ends with "LogL calculation failed", which would otherwise stand alone
// above the status line.
void reportLogLFailure(Job& job, const FITSTATE& fit) {
  const char* what = std::isnan(fit.LOGLSUM) ? "not a number" : "infinite";
  QUEUEMESSAGE(job, "The log-likelihood is " + std::string(what) + " in iteration " + std::to_string(fit.ITERNO),
               jobcontrol::kError);
  if (fit.NEDF <= 0)
    QUEUEMESSAGE(job, "No residual degrees of freedom are left: fewer records than fixed effects?",
                 jobcontrol::kError);
  else if (fit.SIGMA2 == 0.0)
    QUEUEMESSAGE(job, "The residual variance is zero: does the response vary about the fixed effects?",
                 jobcontrol::kError);
}

// The iteration loop; returns when the fit has ended.
void iterate(Job& job, FITSTATE& fit, model::DESIGNSTORE& design) {
  const bool glm = fit.glm.active();
  for (;;) {
    ++fit.ITERNO;
    fit.PREVLOGL = fit.LOGLSUM;
    passes(job, fit, design);
    if (glm) fit.glm.ADJLOGL = GLMADJUSTEDLOGL(job, fit);
    WRITEKSV(job);
    iterationLine(job, fit);
    jobcontrol::CHECKOUTPUT(job);  // a result file that could not be written ends the fit
    // An infinite log-likelihood (a response without variation, say) cannot be improved on
    // either: the fit ends as when it is not a number.
    if (!std::isfinite(fit.LOGLSUM)) {
      job.STATUSTEXT = jobcontrol::kLogLFailed;
      reportLogLFailure(job, fit);
      return;
    }
    if (job.JOBSTATUS > 0) return;
    if (job.JOBSTATUS < 0) {
      CHANNEL(job, job.LISTUNIT) << " Fault code " << job.JOBSTATUS << ' ' << job.PHASECODE << '\n';
      job.JOBSTATUS = 0;
    }
    const int control = controlFile(job);
    if (control == 1) return;
    bool converged = control == 2;
    if (!converged) {
      const double d = fit.LOGLSUM - fit.PREVLOGL;
      const double t = static_cast<float>(0.001f * static_cast<float>(fit.ITERNO));
      if (job.fit.params.NGAMMA == 0 && !glm) {
        converged = true;
      } else if (fit.ITERNO == fit.MAXITER) {
        if (!(std::abs(d) < t)) return;
        converged = true;
      } else if (fit.ITERNO > 1) {
        if (d < 1.0) fit.ctl.HOLDOFF() /= 2;
        converged = !(std::abs(d) > t || fit.ctl.HOLDOFF() != 0);
      }
    }
    if (!converged) continue;
    if (fit.EXTRAITER > 0) {
      --fit.EXTRAITER;
      continue;
    }
    // The predictions are formed in one more iteration, the last the limit allows: its own
    // convergence test decides the status.
    if (job.pred.NPREDICT() >= 1 && !fit.FINALFLAG) {
      fit.MAXITER = fit.ITERNO + 1;
      continue;
    }
    job.STATUSTEXT = "LogL Converged";
    return;
  }
}

}  // namespace

bool REMLSETUP(Job& job, FITSTATE& fit, model::DESIGNSTORE& design, bool setupStructures) {
  auto& m = job.model;
  if (setupStructures) job.fit.params.NGAMMA = 0;
  fit.ctl.PASSSTATE() = m.GLMFLAG != 0 ? -1 : 3;
  job.PHASECODE = 50000;
  fit.FINALFLAG = false;
  setThreads(job);
  fit.ctl.EQN() = GETQUALIFIER(job, "EQN");
  fit.ctl.SLO() = GETQUALIFIER(job, "SLO");
  fit.ctl.WVR() = GETQUALIFIER(job, "WVR");
  fit.ctl.ARL() = GETQUALIFIER(job, "ARL");
  fit.ctl.SNO() = GETQUALIFIER(job, "SNO");
  fit.ctl.AIS() = GETQUALIFIER(job, "AIS");
  fit.EXTRAITER = extraIterations(job);
  if (job.run.option('Q') >= 1) fit.ctl.EQN() = job.run.option('Q');
  residualScale(job, fit);
  job.TRACEFLAG = job.run.option('D') >= 1 ? -1 : 0;

  if (setupStructures) {
    RESPONSECOVARIANCE(job, design);
    model::SETUPSTRUCTURES(job);
    if (job.JOBSTATUS > 0) {
      CHANNEL(job, job.LISTUNIT) << " Fault code " << job.JOBSTATUS << ' ' << job.PHASECODE << '\n';
      return false;
    }
  }
  if (job.fit.params.PRVGAMMAS.size() < job.fit.params.GAMMAS.size()) job.fit.params.PRVGAMMAS.resize(job.fit.params.GAMMAS.size(), 0.0);
  if (job.line.JOBLINE.rfind("VCC", 0) == 0 || job.line.JOBLINE.rfind("vcc", 0) == 0)
    VCCLINES(job, fit);
  job.JOBSTATUS = std::max(job.JOBSTATUS, 0);
  GLMSETUP(job, fit, design);
  if (job.JOBSTATUS > 0) return false;
  // A marginal fit marks every term with a variance of its own as estimated by REML.
  if (m.MARGINALFLAG == 1)
    for (model::TERMREC& t : m.MODELTERMS)
      if (t.word(TermWord::kLink) > 0) t.word(TermWord::kRemlFlag) = 1;
  fit.dataPart = solver::DATAPART{};  // the set-up may have changed the design

  job.PHASECODE = 60000;
  fit.ITERNO = 0;
  if (!setUpPredictions(job)) return false;
  if (!layout(job, fit)) return false;
  if (DDFCALCULATED(job, fit) && GETQUALIFIER(job, "DDF") == 0)
    QUEUEMESSAGE(job, "Denominator DF calculation may be expensive. Use !DDF -1 to suppress.", jobcontrol::kNote);
  if (m.NTRAITS > 1 && HASMISSINGRESPONSES(design)) {
    MVPATTERNS(job, design, fit.mv);
    fit.gi.RPATTERNTAB = fit.mv.TABLE;
  }

  // The data reader sets MAX to 13 at every job start, so 13 is the default; !MAX 0 only
  // writes the starting values.
  fit.MAXITER = GETQUALIFIER(job, "MAX");
  if (job.run.option('F') + GETQUALIFIER(job, "CON") > 0) {
    READKSV(job, fit.ctl.HOLDOFF());
  } else {
    WRITEKSV(job);
    if (fit.MAXITER <= 0) {
      // The status words still name the design phase: say that stopping here was asked for.
      QUEUEMESSAGE(job, "!MAXIT " + std::to_string(fit.MAXITER) + ": no iterations; the starting values are in the .ksv file",
                   jobcontrol::kNote);
      return false;
    }
  }
  if (const std::int32_t h = GETQUALIFIER(job, "HOL"); h >= 1) {
    const std::int32_t last = h == 1 ? job.fit.params.NGAMMA : std::min(h, job.fit.params.NGAMMA);
    for (std::int32_t q = 0; q < last; ++q) job.fit.params.GAMMASTR[q] = std::max<std::int32_t>(job.fit.params.GAMMASTR[q], kFixed);
  }
  return true;
}

void REMLFIT(Job& job, FITSTATE& fit, model::DESIGNSTORE& design) {
  auto& m = job.model;
  if (fit.MAXITER == 13) fit.MAXITER = defaultIterations(job);
  if (job.run.option('F') >= 1) fit.MAXITER = 1;
  fit.STEPSIZE = static_cast<double>(0.316f);
  fit.LOGLSUM = 0.0;
  job.STATUSTEXT = "LogL NOT Converged";
  std::copy(job.fit.params.GAMMAS.begin(), job.fit.params.GAMMAS.begin() + job.fit.params.NGAMMA, job.fit.params.PRVGAMMAS.begin());
  if (job.fit.params.NGAMMA == 0 && m.GLMFLAG == 0) fit.MAXITER = 1;
  openHistory(job);

  iterate(job, fit, design);
  GLMFITNOTES(job, fit);

  job.TRACEFLAG = job.run.option('D') >= 1 ? -1 : 0;
  cycleSummary(job, fit);
  closeHistory(job, fit);
  summary(job, fit);
}

bool DDFCALCULATED(Job& job, const FITSTATE& fit) {
  const auto& m = job.model;
  const std::int32_t d = GETQUALIFIER(job, "DDF");
  const std::int32_t n = job.parameters().count();
  return d >= 0 && m.NFIXED >= 2 && n >= 1 && n < kDdfMaxParameters && m.NTRAITS <= 1 &&
         (d > 0 || fit.eq.NDENSE < kDdfDenseLimit);
}

void FULLPASS(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design) {
  fit.ctl.PASS() = kPassFull;
  REMLITERATION(job, fit, design);
}

// The denominator-df solves: the equations solved again at each free parameter raised by
// 1.0001, then one full pass at the estimates that keeps its dense block too. False, with a
// Warning, when the area does not fit the workspace.
bool DDFSOLVES(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, std::vector<double>& area) {
  model::ParameterSet& ps = job.fit.params;
  const std::int64_t len = fit.eq.DENSELEN;
  const std::int64_t free = (job.work.RWTOP > 0 ? job.work.RWTOP : job.work.WORKSIZE) - job.work.RWUSED;
  if (free < (ps.NGAMMA + 3) * len) {
    QUEUEMESSAGE(job, "Workspace too small for the denominator DF; DenDF not calculated.", jobcontrol::kWarning);
    return false;
  }
  area.assign(static_cast<std::size_t>(ps.NGAMMA + 1) * len, 0.0);
  for (std::int32_t i = 1; i <= ps.NGAMMA + 1; ++i) {
    double* slot = area.data() + (i - 1) * len;
    const bool estimates = i == ps.NGAMMA + 1;
    if (!estimates && ps.GAMMASTR[i - 1] >= model::kFixed) continue;
    const double g = estimates ? fit.SIGMA2 : ps.GAMMAS[i - 1];
    if (estimates) {
      fit.ctl.PASS() = kPassFullCopyDense;
      fit.DENSECOPY = slot;
      REMLITERATION(job, fit, design);
      fit.DENSECOPY = nullptr;
    } else {
      ps.GAMMAS[i - 1] = g * 1.0001;
      fit.ctl.PASS() = kPassSolveOnly;
      REMLITERATION(job, fit, design);
      std::copy(fit.eq.DENSETRI, fit.eq.DENSETRI + len, slot);
      ps.GAMMAS[i - 1] = g;
    }
    if (job.LISTUNIT == kKsl) {
      CHANNEL(job, kKsl) << "E85_dPhi" << jobcontrol::fmtF(g, 9, 4);
      for (std::int64_t k = 2; k <= 5 && k < len; ++k) CHANNEL(job, kKsl) << jobcontrol::fmtF(slot[k], 9, 4);
      CHANNEL(job, kKsl) << jobcontrol::fmtF(slot[len - 1], 9, 4) << '\n';
    }
  }
  return true;
}

varstruct::RELMATINPUT RELMATOF(Job& job) {
  return {job.relmat.RELMATTAB, job.relmat.NRELMAT, job.work};
}

solver::MODELINPUT MODELOF(Job& job) { return {job.model, job.parameters(), RELMATOF(job)}; }

}  // namespace korvane::reml
