// The report driver: everything written after the iteration history of a fit.
#include "report/fitreport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/rfile.h"
#include "jobcontrol/xml.h"
#include "model/deps.h"
#include "predict/predict.h"
#include "reml/reml.h"
#include "report/critical.h"
#include "report/probability.h"
#include "report/residuals.h"
#include "report/solutions.h"
#include "report/vcomp.h"
#include "report/wald.h"

namespace korvane::report {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtI;
using jobcontrol::GETQUALIFIER;
using jobcontrol::padText;
using model::kFixed;
using model::ResponseWord;
using model::TermWord;
using model::VNAME;

namespace {

std::string trimmed(const std::string& s) { return std::string(jobcontrol::trimRight(s)); }

std::string distributionText(const model::RESPONSEREC& r) {
  const std::int32_t dist = r.word(ResponseWord::kDistribution), link = r.word(ResponseWord::kLink);
  if (dist == model::kNormal) return "Normal";
  if (dist == model::kBinomial && link >= 1 && link <= 3)
    return link == 1 ? "Binomial with Logit link" : link == 2 ? "Binomial with Probit link"
                                                             : "Binomial with Complementary LogLog link";
  if (dist == model::kPoisson && link == 1) return "Poisson with Log link";
  if (dist == model::kPoisson && link == 2) return "Poisson with SQRT link";
  return "Undefined LINK";
}

// Writes the heading and returns the collected response names (empty for a GLM heading).
std::string heading(Job& job) {
  auto& m = job.model;
  std::int32_t dsum = 0;
  for (const auto& r : m.RESPONSES) dsum += r.word(ResponseWord::kDistribution);
  m.GLMFLAG = dsum > 0 ? -1 : 0;
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << '\n';
  std::string names, weights;
  for (const auto& r : m.RESPONSES) {
    if (m.GLMFLAG != 0) {
      std::string text = distributionText(r);
      if (m.MARGINALFLAG == 1) text += "  with !MARGINAL set.";
      ksr << "Analysis of " << trimmed(VNAME(job, r.word(ResponseWord::kVariable))) << " as " << text
          << '\n';
    } else {
      names += trimmed(VNAME(job, r.word(ResponseWord::kVariable))) + ' ';
      if (r.word(ResponseWord::kWeight) != 0)
        weights += ' ' + trimmed(VNAME(job, r.word(ResponseWord::kWeight)));
    }
  }
  if (!names.empty()) {
    ksr << std::string(10, ' ') << "Analysis of " << names << '\n';
    CHANNEL(job, kScreen) << std::string(10, ' ') << "Analysis of " << names << '\n';
    if (!weights.empty()) ksr << std::string(10, ' ') << "using weights in" << weights << '\n';
  }
  return names;
}

// The fixed-term table of the fit, with the ranks the factorisation wrote. When the fixed terms
// did not fill the dense block (no ranks written: term 1's last equation still stands in the
// boundary row), the table is made from the terms: row 1 the sizes and, on the diagonal, each
// entry's non-singular equations as the last solve counted them (its incremental df).
std::vector<std::int32_t> fixTermTable(Job& job, const reml::FITSTATE& fit) {
  const std::int32_t nf = job.model.NFIXED;
  const std::size_t cells = static_cast<std::size_t>(nf + 1) * nf;
  if (nf >= 1 && fit.FIXTERMTABLE.size() == cells && fit.FIXTERMTABLE[nf] != 1 + fit.FIXTERMTABLE[0])
    return fit.FIXTERMTABLE;
  std::vector<std::int32_t> t(cells, 0);
  FIXTERMVIEW v{t.data(), nf};
  for (std::int32_t c = 1; c <= nf; ++c) {
    v.at(1, c) = job.model.MODELTERMS[c - 1].word(TermWord::kSize);
    v.at(c + 1, c) = job.model.MODELTERMS[c - 1].word(TermWord::kConstraint);
  }
  return t;
}

// Whether the denominator-df calculation is made (!DDF -1 suppresses it).
bool ddfWanted(Job& job, reml::FITSTATE& fit) {
  // A failed fit is reported as it stands: the re-solves would start from a broken state.
  if (job.JOBSTATUS > 0 || !std::isfinite(fit.LOGLSUM)) return false;
  return reml::DDFCALCULATED(job, fit);
}

// The tail probability of F-con on q and d degrees of freedom; NaN when F-con is not above 0.
double pValue(double Fcon, std::int32_t q, double d) {
  return Fcon > 0 ? FPROBUPPER(Fcon, q, d) : std::numeric_limits<double>::quiet_NaN();
}

std::string pText(double P) {
  if (std::isnan(P)) return "    NA";
  if (P < static_cast<double>(0.001f)) return " <.001";
  return fmtF(P, 6, 3);
}

// One element "Term" of the XML Wald table; the denominator df and the P value when the
// conditional tests gave them.
void XMLWALDTERM(Job& job, const std::string& name, std::int32_t q, const WALDTABLE& w, std::int32_t i) {
  jobcontrol::XMLELEMENT(job, "Term", "open");
  jobcontrol::XMLELEMENT(job, "ModelTerm", name);
  jobcontrol::XMLINTEGER(job, "NumeratorDF", q);
  jobcontrol::XMLREAL(job, "F-inc", w.Finc[i], false);
  if (w.conditional) {
    jobcontrol::XMLREAL(job, "F-con", w.Fcon[i], false);
    if (w.DenDF[i] > 0) jobcontrol::XMLREAL(job, "DenominatorDF", w.DenDF[i], false);
    if (!std::isnan(w.Pcon[i])) jobcontrol::XMLREAL(job, "Pvalue", w.Pcon[i], false);
  }
  jobcontrol::XMLELEMENT(job, "Term", "close");
}

// A value of the R frame "Wald": NA where the table has none.
std::string rValue(double v, bool present) { return present && !std::isnan(v) ? jobcontrol::RNUMBER(v) : "NA"; }

// The Wald table as numbers: the R frame "Wald", one row per tested term.
void waldFrame(Job& job, const WALDTABLE& w) {
  if (job.run.RFILEOPEN == 0) return;
  auto& m = job.model;
  jobcontrol::RFRAMEOPEN(job, "Wald");
  for (std::int32_t i = m.NFIXED; i >= 1; --i) {
    const auto& t = m.MODELTERMS[i - 1];
    const std::int32_t q = t.word(TermWord::kConstraint);
    if (t.word(TermWord::kLink) > 0 || q == 0) continue;
    const std::string term = jobcontrol::RQUOTE(trimmed(VNAME(job, t.word(TermWord::kVariable))));
    jobcontrol::RFRAMEROW(job, term + ", " + std::to_string(q) + ", " + rValue(w.DenDF[i], w.DenDF[i] > 0) + ", " +
                                   rValue(w.Finc[i], true) + ", " + rValue(w.Fcon[i], w.conditional) + ", " +
                                   rValue(w.Pcon[i], w.conditional));
  }
  jobcontrol::RFRAMECLOSE(job, {"Term", "NumDF", "DenDF", "F.inc", "F.con", "P.value"});
}

// Opens the Wald table of the XML report and of the R file; the R file keeps the table as a
// character vector of the printed lines.
void openWaldOutputs(Job& job, const std::string& traits) {
  jobcontrol::XMLELEMENT(job, "WaldFtable", "open");
  if (job.run.RFILEOPEN == 0) return;
  jobcontrol::RTEXTITEM(job, "Traits", traits);
  CHANNEL(job, jobcontrol::kRUnit)
      << "Wald.F.table=c("
      << jobcontrol::RQUOTE("Source of Variation           NumDF     DenDF     F-inc     F-con    P-inc ")
      << " \n";
}

void closeWaldOutputs(Job& job) {
  if (job.run.RFILEOPEN != 0) CHANNEL(job, jobcontrol::kRUnit) << "), \n";
  jobcontrol::XMLELEMENT(job, "WaldFtable", "close");
}

void waldTable(Job& job, reml::FITSTATE& fit, WALDTABLE& w) {
  auto& m = job.model;
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << "\n" << std::string(25, ' ') << "Wald F statistics\n"
      << (w.conditional ? "Source of Variation           NumDF     DenDF     F-inc     F-con    P-inc \n"
                        : "Source of Variation           NumDF     DenDF     F-inc              P-inc \n");
  const std::int32_t nf = m.NFIXED;
  w.Finc.assign(nf + 1, 0.0);
  w.Fcon.assign(nf + 1, 0.0);
  w.DenDF.assign(nf + 1, 0.0);
  w.Pcon.assign(nf + 1, std::numeric_limits<double>::quiet_NaN());
  for (std::int32_t i = nf; i >= 1; --i) {
    auto& t = m.MODELTERMS[i - 1];
    if (t.word(TermWord::kLink) > 0) continue;
    const std::string name = padText(VNAME(job, t.word(TermWord::kVariable)), 29);
    const std::int32_t q = t.word(TermWord::kConstraint);
    if (q == 0) {
      // A term without a non-singular equation gets its line in the results file only.
      ksr << ' ' << name << fmtI(0, 5) << std::string(10, ' ') << fmtF(0, 10, 2) << fmtF(0, 10, 2) << fmtF(0, 10, 2)
          << '\n';
      continue;
    }
    const double Finc = static_cast<double>(t.real(TermWord::kResult2) / static_cast<float>(q)) / fit.SIGMA2;
    w.Finc[i] = Finc;
    std::string line;
    if (!w.conditional) {
      line = ' ' + name + fmtI(q, 5) + std::string(10, ' ') + fmtF(Finc, 10, 2);
    } else {
      const double Fcon = w.FTEST[i - 1] == MISSINGVALUE8 ? 0.0 : w.FTEST[i - 1] / q / fit.SIGMA2;
      double d = job.parameters().count() == 0 ? fit.NEDF : w.ddfArea ? w.FTEST[nf + i - 1] : 0.0;
      d = d < 0.5 ? 0.0 : std::min(d, static_cast<double>(fit.NEDF));
      t.setReal(TermWord::kResult1, static_cast<float>(d));
      w.Fcon[i] = Fcon;
      w.DenDF[i] = d;
      if (d > 0) w.Pcon[i] = pValue(Fcon, q, d);
      if (d > 0)
        line = ' ' + name + fmtI(q, 5) + fmtF(d, 10, 1) + fmtF(Finc, 10, 2) + fmtF(Fcon, 10, 2) + "   " +
               pText(w.Pcon[i]).substr(0, 6);
      else
        line = ' ' + name + fmtI(q, 5) + std::string(10, ' ') + fmtF(Finc, 10, 2) + fmtF(Fcon, 10, 2);
    }
    ksr << line << '\n';
    if (nf < 5) CHANNEL(job, kScreen) << line << '\n';
    if (job.run.RFILEOPEN != 0) CHANNEL(job, jobcontrol::kRUnit) << ", " << jobcontrol::RQUOTE(trimmed(line)) << '\n';
    XMLWALDTERM(job, VNAME(job, t.word(TermWord::kVariable)), q, w, i);
  }
}

}  // namespace

void TAUNOTE(Job& job, const double* soln) {
  const std::int32_t t = GETQUALIFIER(job, "TAU");
  if (t < 1) return;
  std::int64_t e = 1;  // first equation of the term
  for (const auto& term : job.model.MODELTERMS) {
    if (term.word(TermWord::kVariable) == t) {
      const double v = soln[e - 1];
      job.line.TAUTEXT = std::abs(v) < 10 ? fmtF(v, 10, 6) : fmtF(v, 14, 3);
      CHANNEL(job, kKsr) << "\n Note: TAU coefficient for " << trimmed(VNAME(job, t)) << " set to "
                         << trimmed(job.line.TAUTEXT) << '\n';
      return;
    }
    if (term.word(TermWord::kLink) != model::kLinkAnd && term.word(TermWord::kLink) != model::kLinkOverlay)
      e += term.word(TermWord::kSize);
  }
  CHANNEL(job, kKsr) << "\n Note: TAU coefficient for " << trimmed(VNAME(job, t))
                     << " not found in model; left at " << trimmed(job.line.TAUTEXT) << '\n';
}

namespace {

void effectsLines(Job& job, reml::FITSTATE& fit) {
  auto& m = job.model;
  std::ostream& ksr = CHANNEL(job, kKsr);
  if (fit.eq.NDENSE < fit.eq.NEXTEQN) ksr << '\n';
  std::int32_t k = fit.eq.NDENSE;
  for (std::size_t j = m.NFIXED; j < m.MODELTERMS.size(); ++j) {
    const auto& t = m.MODELTERMS[j];
    if (t.word(TermWord::kLink) == model::kLinkAnd || t.word(TermWord::kLink) == -3) continue;
    const std::int32_t s = t.word(TermWord::kSize);
    std::int32_t c1 = 0, c2 = 0;
    for (std::int32_t e = k + 1; e <= k + s && e <= fit.eq.NEXTEQN; ++e) {
      if (fit.DINV[e - 1] == 0.0) ++c1;
      if (std::abs(fit.SOLN[e - 1]) < 1e-10) ++c2;
    }
    const std::string head = "  " + padText(VNAME(job, t.word(TermWord::kVariable)), 32) + fmtI(s, 10);
    if (c1 > 0)
      ksr << head << " effects fitted, " << c1 << " singular.\n";
    else if (c2 > 0)
      ksr << head << " effects fitted, " << c2 << " were zero.\n";
    else
      ksr << head << " effects fitted.\n";
    k += s;
  }
}

RESIDINPUT residInput(reml::FITSTATE& fit, const model::DESIGNSTORE& design,
                      std::vector<std::int32_t>& records) {
  const std::int64_t rows = design.ROWS();
  records.resize(rows);
  for (std::int64_t r = 1; r <= rows; ++r)
    records[r - 1] = design.RECORD(r);
  RESIDINPUT in;
  in.design = &design;
  in.records = records.data();
  in.NDENSE = fit.eq.NDENSE;
  in.NEXTEQN = fit.eq.NEXTEQN;
  in.dense = fit.eq.DENSETRI;
  in.vdiag = fit.DINV.data();
  in.soln = fit.SOLN.data();
  in.CIROWPTR = fit.rows.CIROWPTR.data();
  in.ciValue = fit.eq.pool.a;
  in.ciIW = fit.eq.pool.iw;
  in.SIGMA2 = fit.SIGMA2;
  in.LOGDETX = fit.LOGDETX;
  in.glm = &fit.glm;
  return in;
}

// The predictions the fit's final iteration formed, written to the .kpv file. A fit that
// stopped before that iteration (ABORT.NOW, a log-likelihood that is not finite) formed none.
void predictions(Job& job, const reml::FITSTATE& fit) {
  if (job.pred.NPREDICT() < 1 || job.pred.work.ROWPTR == 0) return;
  if (!job.pred.work.FORMED) {
    jobcontrol::QUEUEMESSAGE(job, "Predictions not formed: the fit stopped before its final iteration.",
                             jobcontrol::kWarning);
    return;
  }
  predict::MULTIPLECOMPARISONS mc;
  mc.TUKEYCRIT = &TUKEYCRIT;
  mc.BONFCRIT = &BONFCRIT;
  predict::WRITEPREDICT(job, fit.SIGMA2, mc);
}

}  // namespace

WALDTABLE FITREPORT(Job& job, reml::FITSTATE& fit, const model::DESIGNSTORE& design) {
  auto& m = job.model;
  WALDTABLE w;
  job.reportwords.RESSTRATDF = 0.0;
  const std::int32_t nf = m.NFIXED;
  w.conditional = nf >= 2 && nf <= 32 && m.NTRAITS <= 1;
  const std::string traits = heading(job);
  w.FTEST.assign(4 * static_cast<std::size_t>(std::max(nf, 1)), MISSINGVALUE8);
  w.FIXTERMTABLE = fixTermTable(job, fit);
  FIXTERMVIEW tab{w.FIXTERMTABLE.data(), nf};
  // The re-solves end with a full pass whose state the whole report shows; the conditional
  // sums of squares are taken from that pass too, so that F-con and F-inc rest on the same
  // parameter values.
  std::vector<double> area;
  w.ddfArea = w.conditional && ddfWanted(job, fit) && reml::DDFSOLVES(job, fit, design, area);
  openWaldOutputs(job, traits);
  if (w.conditional) WALDFTESTS(job, w.FTEST.data(), tab, fit.SOLN.data(), fit.eq.DENSETRI);
  if (w.ddfArea) {
    DDFAREA a{fit.eq.DENSELEN, fit.eq.NDENSE, area.data()};
    WALDDENDF(job, a, fit.AII.data(), w.FTEST.data(), tab, fit.eq.DENSETRI, fit.SIGMA2, fit.NEDF, 0.0001);
  }
  waldTable(job, fit, w);
  closeWaldOutputs(job);
  waldFrame(job, w);
  VCOMPREPORT(job, fit);
  TAUNOTE(job, fit.SOLN.data());
  effectsLines(job, fit);

  std::vector<std::int32_t> records;
  const RESIDINPUT in = residInput(fit, design, records);
  if (job.JOBSTATUS > 0) return w;
  if (GETQUALIFIER(job, "VRB") >= 1) WRITEKVB(job, in);
  if (GETQUALIFIER(job, "SLN") >= 1 || fit.NEDF < 1000 || job.run.option('S') >= 1)
    WRITEKSS(job, fit.SOLN.data(), fit.DINV.data(), fit.SIGMA2);
  std::vector<double> fitted(design.ROWS(), 0.0), hat(design.ROWS(), 0.0);
  const bool oneNormalTrait = m.NTRAITS == 1 && !m.RESPONSES.empty() &&
                              m.RESPONSES[0].word(ResponseWord::kDistribution) == model::kNormal;
  if (oneNormalTrait && m.RESIDTERMS.size() <= 1 && job.run.CYCLENUMBER <= 1 &&
      static_cast<std::int64_t>(fit.RESID.size()) == design.ROWS())
    RESIDDIAG(job, in, fit.NEDF, fit.RESID.data(), fitted.data());
  // A pass that ended before its residuals (a log-likelihood that is not a number) leaves
  // nothing to write.
  const bool haveResiduals = static_cast<std::int64_t>(fit.RESID.size()) == design.ROWS();
  if (haveResiduals && (GETQUALIFIER(job, "YHT") >= 1 || fit.NEDF < 1000 || job.run.option('V') >= 1)) {
    HATVALUES(in, fit.RESID.data(), hat.data());
    WRITERESID(job, in, fit.RESID.data(), hat.data(), fitted.data(), GETQUALIFIER(job, "RES"));
  }
  predictions(job, fit);
  return w;
}

}  // namespace korvane::report
