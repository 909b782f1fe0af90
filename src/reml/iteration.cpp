// One pass of the average-information REML algorithm: structures, equations, order,
// factorisation, log-likelihood with wind-back, working variables, AI matrix, selected
// inverse, scores and the parameter update.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/listing.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/timer.h"
#include "kernels/kernels.h"
#include "reml/reml.h"

namespace korvane::reml {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;
using jobcontrol::QUEUEMESSAGE;
using model::TermWord;

namespace {

// Rows of the AI matrix in its trace listings.
constexpr std::int64_t kTracedAIRows = 6;
// After the second iteration the step timer reports an iteration only once the run has taken
// this long.
constexpr double kTimedAfterSeconds = 120.0;

// Structures of the pass: the value store is rebuilt from its top every pass.
void formStructures(Job& job, FITSTATE& fit) {
  varstruct::FORMGIARGS& gi = fit.gi;
  gi.STRUCVALUES = fit.STRUCSTORE.data();
  gi.STRUCTOP = static_cast<std::int64_t>(fit.STRUCSTORE.size());
  gi.ITERNO = std::max(fit.ITERNO, 1);
  gi.HOLDOFF = fit.ctl.HOLDOFF();
  gi.MAXITER = fit.MAXITER;
  gi.ARLIMIT = fit.ctl.ARL();
  gi.NEDF = fit.NEDF;
  gi.REORDERFLAG = 0;
  varstruct::FORMGI(job, job.model.STRUC, job.fit.params, RELMATOF(job), gi);
  fit.ctl.ARL() = gi.ARLIMIT;
  fit.NEDF = gi.NEDF;
}

// The equation-order file is named from the command file's stem.
std::string orderFile(Job& job) {
  const std::string& f = job.files.JOBFILE;
  if (f.empty() || job.files.INSTEMLEN <= 0) return job.files.OUTSTEM + ".kqo";
  return f.substr(0, std::min<std::size_t>(job.files.INSTEMLEN, f.size())) + ".kqo";
}

// With tracing, the length of the linked sparse rows and the log-determinant sum so far.
void traceLength(Job& job, std::string_view label, std::int64_t length, double logDetSum) {
  if (job.TRACEFLAG & 1) CHANNEL(job, job.LISTUNIT) << ' ' << label << ' ' << length << fmtG(logDetSum, 16, 8) << '\n';
}

// With tracing, the leading rows of the AI matrix under `label`; given a name `what`, and with
// more than five parameters, also its diagonal and its first column.
void traceAI(Job& job, const FITSTATE& fit, std::string_view label, std::string_view what) {
  if (!(job.TRACEFLAG & 1)) return;
  const std::int32_t order = job.parameters().count() + 1;
  std::ostream& out = CHANNEL(job, job.LISTUNIT);
  jobcontrol::LISTTRIANGLE(out, label, fit.AIM.data(), order, kTracedAIRows);
  if (what.empty() || order <= kTracedAIRows) return;
  jobcontrol::LISTVECTOR(out, "Diagonal of " + std::string(what), jobcontrol::PACKEDDIAGONAL(fit.AIM.data(), order));
  jobcontrol::LISTVECTOR(out, "First column of " + std::string(what),
                         jobcontrol::PACKEDFIRSTCOLUMN(fit.AIM.data(), order));
}

// Equations, their order and their factorisation; false when the job status ended the pass.
bool solveEquations(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design) {
  solver::PASSSTATE pass;
  pass.LOGLSUM = fit.LOGLSUM;
  pass.NEDF = fit.NEDF;
  pass.SCALEVALUE = fit.SCALEVALUE;
  pass.SCALEFIXED = fit.SCALEFIXED;
  pass.STRUCVALUES = fit.STRUCSTORE.data();
  pass.STRUCLOGDET = fit.gi.STRUCLOGDET.data();
  pass.ZEROPSICOUNT = fit.gi.ZEROPSICOUNT;
  // A variance the structures fixed at zero in this pass changes the pattern of the equations
  // (inactive levels, factor-analytic levels leaving the elimination): the order is formed again.
  pass.REORDERFLAG = fit.gi.REORDERFLAG;
  pass.ROWWEIGHT = fit.glm.GLMWEIGHTS;
  if (!fit.glm.ROOTWEIGHTS.empty()) pass.SQRTWEIGHT = fit.glm.ROOTWEIGHTS.data();
  USEPATTERNS(fit.mv, pass);
  job.PHASECODE = 6200;
  const solver::MODELINPUT input = MODELOF(job);
  solver::FORMSSP(job, input, fit.eq, design, pass, &fit.dataPart);
  if (job.JOBSTATUS > 0) return false;
  traceLength(job, "Sparse SSP has length (LL)", fit.eq.LL, pass.LOGLSUM);
  job.PHASECODE = 6300;
  solver::ADDGINVERSE(job, input, fit.eq, pass);
  for (const std::int32_t p : pass.ZEROED) {
    job.fit.params.GAMMAS[p - 1] = 0.0;
    job.fit.params.GAMMASTR[p - 1] = model::kFixed;
  }
  if (job.JOBSTATUS > 0) return false;
  traceLength(job, "Sparse Cmat has length (LL)", fit.eq.LL, pass.LOGLSUM);
  fit.LOGLSUM = pass.LOGLSUM;
  fit.NEDF = pass.NEDF;

  job.PHASECODE = 6400;
  if (pass.REORDERFLAG != 0 && fit.EQPERM[0] != -1) fit.EQPERM[2 * fit.eq.NDENSE - 2] = -2;
  std::int32_t& method = fit.ctl.EQN();
  solver::FORMORDER(job, input, fit.eq, fit.perm(), fit.rows, method, job.run.EQNFALLBACK, orderFile(job));
  if (job.JOBSTATUS > 0) return false;

  job.PHASECODE = 6500;
  solver::SOLVEVECTORS v;
  v.SOLN = fit.SOLN.data();
  v.DINV = fit.DINV.data();
  v.YPYSTEPS = fit.DENSESS.data();
  if (!fit.FIXTERMTABLE.empty()) {
    v.FIXTERMTAB = fit.FIXTERMTABLE.data();
    v.NFIXED = job.model.NFIXED;
  }
  solver::SOLVA(job, fit.eq, fit.perm(), fit.rows, v, fit.NEDF, method);
  fit.LOGDETC = v.LOGDETC;
  fit.LOGDETX = v.LOGDETX;
  fit.YPY = fit.eq.DENSETRI[0];
  if (fit.gi.ZEROPSICOUNT > 0) FAZEROSOLUTIONS(job, fit);
  return job.JOBSTATUS <= 0;
}

double logLikelihood(Job& job, FITSTATE& fit) {
  double L;
  if (fit.SCALEFIXED) {
    fit.SIGMA2 = 1.0;
    L = -0.5 * (fit.YPY + fit.LOGLSUM + fit.LOGDETC);
  } else {
    fit.SIGMA2 = fit.YPY / fit.NEDF;
    L = -0.5 * (fit.NEDF * std::log(std::abs(fit.SIGMA2)) + fit.LOGLSUM + fit.NEDF + fit.LOGDETC);
  }
  if (job.LISTUNIT == kKsl)
    CHANNEL(job, kKsl) << "\nIter, LogLik, NEDF, Sigma2, Det, yPy" << fmtI(fit.ITERNO, 5) << fmtG(L, 14, 6)
                       << fmtI(fit.NEDF, 8) << fmtG(fit.SIGMA2, 14, 6) << fmtG(fit.LOGDETC, 14, 6)
                       << fmtG(fit.YPY, 14, 6) << '\n';
  return L;
}

// Winds the parameters back towards their previous values after a sharp fall of the
// log-likelihood; returns true when the pass is to be formed again.
bool windBack(Job& job, FITSTATE& fit, double L, bool& forbidden) {
  std::int32_t& SLO = fit.ctl.SLO();
  if (SLO > 0) {
    if (fit.WINDBACKS > 5)
      QUEUEMESSAGE(job, " LogL appears erratic. Review the model and parameter values.",
                   jobcontrol::kAbort);
  } else {
    SLO = static_cast<std::int32_t>(0.3f * std::sqrt(static_cast<float>(fit.PREVLOGL - L)));
    QUEUEMESSAGE(job, " LogL appears erratic. !SLOW mode invoked.", jobcontrol::kWarning);
  }
  if (forbidden) return false;
  CHANNEL(job, job.LISTUNIT) << " Note: LogL (" << fmtI(fit.ITERNO, 0) << ' ' << fmtF(L, 0, 1)
                             << '<' << fmtF(fit.PREVLOGL, 0, 1)
                             << " dropped so try again with updates reduced 50%\n";
  double sum = 0.0;
  std::int32_t count = 0;
  for (std::int32_t i = 0; i < job.fit.params.NGAMMA; ++i)
    if (std::abs(job.fit.params.PRVGAMMAS[i]) > 1e-10) {
      sum += std::abs((job.fit.params.GAMMAS[i] - job.fit.params.PRVGAMMAS[i]) / job.fit.params.PRVGAMMAS[i]);
      ++count;
    }
  const double f = count > 0 ? 0.1 * sum / count : 0.0;
  for (std::int32_t i = 0; i < job.fit.params.NGAMMA; ++i)
    job.fit.params.GAMMAS[i] = job.fit.params.PRVGAMMAS[i] + (job.fit.params.GAMMAS[i] - job.fit.params.PRVGAMMAS[i]) * f;
  CHANNEL(job, job.LISTUNIT) << "Revert " << fmtI(fit.ITERNO, 0)
                             << " updates: Gamma=PrevGam + (Gamma-PrevGam)*" << fmtF(f, 0, 5)
                             << '\n';
  CHANNEL(job, kScreen) << " >>> Parameter updates were wound back because the LogL dropped "
                        << static_cast<float>(fit.PREVLOGL - L) << '\n';
  ++fit.WINDBACKS;
  SLO += 10;
  forbidden = true;
  return true;
}

// Term statistics of the solve: the non-singular equations of every term and the
// incremental sum of squares of every fixed term.
void termStatistics(Job& job, FITSTATE& fit) {
  auto& m = job.model;
  solver::EQPERMVIEW perm = fit.perm();
  std::int32_t e = 1;  // last equation before the term
  for (std::size_t i = 0; i < m.MODELTERMS.size(); ++i) {
    model::TERMREC& t = m.MODELTERMS[i];
    const std::int32_t L = t.word(TermWord::kLink), size = t.word(TermWord::kSize);
    if (L == -3 || L == model::kLinkAnd) continue;
    std::int32_t nonsingular = 0;
    for (std::int32_t q = e + 1; q <= e + size && q <= m.NEXTEQN; ++q) {
      const std::int32_t pos = q <= fit.eq.NDENSE ? q : perm.POS(q);
      if (pos >= 1 && pos <= m.NEXTEQN && fit.DINV[pos - 1] != 0.0) ++nonsingular;
    }
    t.word(TermWord::kConstraint) = nonsingular;
    if (static_cast<std::int32_t>(i) < m.NFIXED) {
      const double before = e == 1 ? fit.YPY : fit.DENSESS[e - 1];
      const double after = e + size <= fit.eq.NDENSE ? fit.DENSESS[e + size - 1] : before;
      t.setReal(TermWord::kResult2, static_cast<float>(after - before));
    }
    e += size;
  }
}

// AI scaling by the residual scale (the working variables were formed on the ratio scale).
void scaleAI(FITSTATE& fit, std::int32_t n) {
  double* A = fit.AIM.data();
  if (fit.SCALEFIXED) {
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(n + 1) * (n + 2) / 2; ++k) A[k] *= 0.5;
    return;
  }
  const double s = fit.SIGMA2;
  for (std::int64_t i = 1; i <= n + 1; ++i)
    for (std::int64_t j = 1; j <= i; ++j) {
      double& a = A[kernels::PACKPOS(i, j) - 1];
      if (i == 1)
        a *= 0.5 / (s * s * s);
      else if (j == 1)
        a *= 0.5 / (s * s);
      else
        a *= 0.5 / s;
    }
}

// Working variables, cross products and the absorbed AI matrix of a full pass. The
// cross-product rows take a slice of RWORK for the pass (the workspace Abort when short).
bool formAI(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv) {
  const std::int32_t n = job.fit.params.NGAMMA;
  FORMWVR(job, fit, wv);
  if (fit.ctl.WVR() > 0 && job.JOBSTATUS == 0) {
    fit.ctl.WVR() = 0;
    WRITEKWV(job, wv, job.model.NDESIGNROWS);
  }
  const std::int64_t need = static_cast<std::int64_t>(fit.eq.NEXTEQN) * (n + 1);
  const std::int64_t saved = job.work.RWUSED;
  const std::int64_t pos = jobcontrol::TAKERWORK(job, need);
  if (job.JOBSTATUS > 0) {
    QUEUEMESSAGE(job, "This job may need more workspace for working variables!",
                 jobcontrol::kWarning);
    const std::int64_t room = (job.work.RWTOP > 0 ? job.work.RWTOP : job.work.WORKSIZE) - saved;
    CHANNEL(job, job.LISTUNIT) << "E60 LCPB NGAMMA NEQ LEX" << fmtI(static_cast<std::int64_t>(wv.V.size()), 6) << fmtI(n, 6) << fmtI(fit.eq.NEXTEQN, 6)
                               << fmtI(room, 12) << fmtI(need, 12) << '\n';
    return false;
  }
  double* cprows = job.work.RPTR(pos);
  FORMWVCP(job, fit, design, wv, cprows);
  traceAI(job, fit, "AImatrix", "AImatrix");
  if (fit.gi.ZEROPSICOUNT > 0) FAAITERMS(job, cprows);
  job.PHASECODE = 6800;
  AIABSORB(job, fit, cprows);
  traceAI(job, fit, "AImatrix_A", "");
  job.work.RWUSED = saved;
  scaleAI(fit, n);
  traceAI(job, fit, "Average Information", "AI matrix");
  return job.JOBSTATUS <= 0;
}

// The predictions of the final iteration, absorbed through this pass's factored equations at
// the parameter values they were formed with, before the selected inverse replaces the factor.
void formPredictions(Job& job, FITSTATE& fit) {
  if (job.pred.NPREDICT() < 1 || !job.routines.ABSORBPREDICTIONS) return;
  job.routines.ABSORBPREDICTIONS(job, fit.eq, fit.perm(), fit.rows, fit.DINV.data());
}

}  // namespace

void REMLITERATION(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design) {
  auto& m = job.model;
  const std::int32_t n = job.fit.params.NGAMMA;
  job.JOBSTATUS = 0;
  GLMROOTWEIGHTS(job, fit, design);
  if (fit.ITERNO == 1) fit.WINDBACKS = 0;
  bool forbidden = fit.ITERNO == 1 || m.GLMFLAG != 0 || fit.ctl.SLO() > 0;
  double L = 0.0;
  for (;;) {
    fit.NEDF = m.NDESIGNROWS - m.NEXTEQN2 + 1;
    job.PHASECODE = 6100;
    fit.LOGLSUM = 0.0;
    formStructures(job, fit);
    if (job.JOBSTATUS > 0) return;
    if (fit.ITERNO == 1 || fit.EQPERM[0] == -1) fit.rows.CROWPTR[m.NEXTEQN] = -1;
    if (!solveEquations(job, fit, design)) return;
    if (fit.ctl.PASS() == kPassSolveOnly) return;
    if (fit.ctl.PASS() > kPassFull && fit.DENSECOPY != nullptr)
      std::copy(fit.eq.DENSETRI, fit.eq.DENSETRI + fit.eq.DENSELEN, fit.DENSECOPY);
    termStatistics(job, fit);
    if (fit.glm.active()) GLMMUGIU(job, fit);
    L = logLikelihood(job, fit);
    fit.LOGLSUM = L;
    // Working variables, scores and an update formed from a log-likelihood that is not a
    // number would only carry it into the parameters.
    if (std::isnan(L)) return;
    if (m.GLMFLAG == 0 && fit.ITERNO >= 2 && L < fit.PREVLOGL - 10) {
      if (windBack(job, fit, L, forbidden)) continue;
    }
    break;
  }

  job.PHASECODE = 6700;
  WVBLOCK& wv = fit.wv;
  fit.RESID.assign(m.NDESIGNROWS, 0.0);
  CALCRESID(fit.RESID.data(), design, fit.SOLN.data());
  FORMWVG(job, fit, design, wv);
  if (fit.gi.ZEROPSICOUNT > 0) FAZEROWV(job, fit, design, wv);
  if (job.JOBSTATUS > 0 || fit.ctl.PASS() < kPassFull) return;

  fit.AIM.assign(static_cast<std::size_t>(n + 1) * (n + 3) / 2 + 1, 0.0);
  if (!formAI(job, fit, design, wv)) return;
  if (fit.FINALFLAG) formPredictions(job, fit);

  job.PHASECODE = 7000;
  std::int32_t& sno = fit.ctl.SNO();
  solver::FORMCI(job, fit.eq, fit.perm(), fit.rows, fit.DINV.data(), sno);
  if (job.JOBSTATUS > 0) return;
  fit.SCORE.assign(n + 1, 0.0);
  job.PHASECODE = 7100;
  FORMSCOREG(job, fit);
  if (fit.gi.ZEROPSICOUNT > 0) {
    FAZEROSCORES(job, fit, design);
    FASCORES(job, fit);
  }
  if (job.JOBSTATUS > 0) return;
  job.PHASECODE = 7200;
  FORMSCORER(job, fit, design);
  if (job.JOBSTATUS > 0) return;

  job.PHASECODE = 7300;
  fit.AII.assign(fit.AIM.size(), 0.0);
  const std::vector<double> saved(job.fit.params.GAMMAS.begin(), job.fit.params.GAMMAS.begin() + n);
  UPDATEVP(job, fit);
  std::copy(saved.begin(), saved.end(), job.fit.params.PRVGAMMAS.begin());
  fit.ctl.SLO() = (2 * fit.ctl.SLO() + 1) / 3;
  if (fit.ITERNO <= 2 || job.timer.ELAPSED > kTimedAfterSeconds)
    jobcontrol::STEPTIMER(job, "Completed_" + std::to_string(fit.ITERNO));
}

}  // namespace korvane::reml
