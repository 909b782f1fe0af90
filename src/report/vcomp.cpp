// The variance-component table: every variance parameter with its estimate on the fitted
// scale, its value as a variance component, its z ratio, its last change and its constraint.
#include "report/vcomp.h"

#include <cmath>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/rfile.h"
#include "jobcontrol/xml.h"
#include "model/deps.h"
#include "predict/vpredict.h"
#include "reml/reml.h"
#include "reml/ksv.h"
#include "report/pcomp.h"
#include "report/vvc.h"

namespace korvane::report {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;
using jobcontrol::padText;
using model::kClassDiagonal;
using model::kClassFactorAnalytic;
using model::kClassUnstructured;
using model::kCorrelation;
using model::PTYPELETTERS;
using model::StrucWord;
using model::TermWord;
using model::VNAME;

namespace {

struct Table {
  Job& job;
  reml::FITSTATE& fit;
  std::vector<double> V;  // inverse AI on the component scale, packed, order n + 1
  std::set<std::string> rNames;  // term names given to rows of the R frame so far

  double w(std::int32_t p) const { return V[static_cast<std::size_t>(p + 1) * (p + 2) / 2 - 1]; }
};

// The inverse AI matrix carried over from (s, γ) to the variance-component scale; with a
// fixed residual scale it is used as it stands.
std::vector<double> componentScale(Job& job, reml::FITSTATE& fit) {
  const std::int32_t n = job.parameters().count();
  const std::size_t len = static_cast<std::size_t>(n + 1) * (n + 2) / 2;
  std::vector<double> V(fit.AII.begin(), fit.AII.begin() + static_cast<std::ptrdiff_t>(len));
  if (fit.SCALEFIXED) return V;
  std::vector<double> work(len + static_cast<std::size_t>(n) + 2);
  PRINTVVC(job, job.parameters().types(), V.data(), fit.SIGMA2, job.parameters().values(), n, work.data());
  return V;
}

// Percentage change of the last iteration: rule A (records of two or more model-term
// parameters) and rule B (elsewhere).
std::int32_t percentChange(double G, double Gp, bool ruleA, std::int32_t code) {
  if (ruleA) {
    if (code == 4 || std::abs(G) + std::abs(Gp) <= 0) return 0;
    return static_cast<std::int32_t>(200.0 * (G - Gp) / (std::abs(G) + std::abs(Gp)));
  }
  if (G == 0.0) return 0;
  return static_cast<std::int32_t>(100.0 * (G - Gp) / (std::abs(G) + std::abs(Gp)));
}

// The constraint letter (capped at the letter of code 8 when asked) and the link field.
std::string tag(Job& job, reml::FITSTATE& fit, std::int32_t p, bool capped) {
  std::int32_t k = job.parameters().constraint(p);
  if (capped && k > 8) k = 8;
  std::string t(1, k >= 1 && k <= 10 ? PTYPELETTERS[10 + k - 1] : '?');
  if (fit.vcc.read() && fit.vcc.VCCLINK[p] >= 1)
    t += fmtI(fit.vcc.VCCLINK[p], 4);
  else
    t += "    ";
  return t;
}

// Names of the parameter types (type codes 1, 2, ...) in the XML report.
constexpr const char* kTypeNames[] = {"Variance", "Gamma", "Correln", "CoVarnce", "Pcorreln", "Loading",
                                      "Unknown",  "Range", "Phi",     "Nu",       "Delta",    "Alpha"};

// One row of the table. `label` and `counts` are the label and count fields as laid out (the
// general, diag or paired layout); `name` is the label for the R file and the XML report
// (trimmed, or with its whole type-letter field), `rcounts` the count field for the R file,
// `levels` the dimension or term size; `section` is 0 for model terms, else the residual
// term's number. `zNum` is the numerator of the z ratio; codes 4 and above (except 5 when
// `keepC`) take the variance as 0.
struct RowSpec {
  std::string label, counts, name, rcounts;
  std::int32_t p = 0, levels = 0, section = 0;
  double sigma = 0.0, zNum = 0.0;
  bool ruleA = false, keepC = false, capped = false;
};

std::string trimmedText(const std::string& s) { return std::string(jobcontrol::trimRight(s)); }

// A number field without its blanks: the minimal-width form of a fixed-width field.
std::string compact(const std::string& field) {
  const auto first = field.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : trimmedText(field.substr(first));
}

// The term name and order of a row of the R frame "Components". The table's count field of a
// diag or paired row (index and dimension, or block or row, level or column, and dimension)
// is split: the leading counts join the name, so that every row of a structure has a name of
// its own, and the dimension is the order, a number. A name met before gets "_2", "_3", ...
std::pair<std::string, std::string> rNameAndOrder(Table& t, const std::string& name, const std::string& counts) {
  std::istringstream fields(counts);
  std::vector<std::string> numbers;
  for (std::string f; fields >> f;) numbers.push_back(f);
  std::string term = compact(name), order = numbers.empty() ? std::string() : numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) term += "_" + numbers[k];
  const std::string base = term;
  for (int copy = 2; !t.rNames.insert(term).second; ++copy) term = base + "_" + std::to_string(copy);
  return {term, order};
}

// One row of the R data frame "Components": the term name, then the numbers as the table
// shows them and the constraint tag, each quoted (the frame makes the number columns numeric).
void rRow(Table& t, const std::string& name, const std::string& counts, double gamma, double sigma, double z,
          std::int32_t pc, const std::string& tag) {
  if (t.job.run.RFILEOPEN == 0) return;
  using jobcontrol::RQUOTE;
  const auto general = [](double v) { return compact(fmtG(v, 14, 6)); };
  const auto [term, order] = rNameAndOrder(t, name, counts);
  jobcontrol::RFRAMEROW(t.job, RQUOTE(term) + ", " + RQUOTE(order) + ", " + RQUOTE(general(gamma)) + ", " +
                                   RQUOTE(general(sigma)) + ", " + RQUOTE(fmtF(z, 0, 2)) + ", " +
                                   RQUOTE(std::to_string(pc)) + ", " + RQUOTE(compact(tag)));
}

// One element "VParameter" of the XML report.
void XMLVPARAMETER(Job& job, std::int32_t section, std::int32_t p, const std::string& source, std::int32_t levels,
                   double gamma, double component, double z, std::int32_t pc, const std::string& tag) {
  using namespace jobcontrol;
  if (!job.run.XMLON) return;
  XMLELEMENT(job, "VParameter", "open");
  if (section > 0) XMLINTEGER(job, "RSection", section);
  XMLINTEGER(job, "ParameterIndex", p);
  XMLELEMENT(job, "SourceModel", trimmedText(source));
  const std::int32_t type = p > 0 ? job.parameters().type(p) : 0;
  if (type >= 1 && type <= static_cast<std::int32_t>(std::size(kTypeNames)))
    XMLELEMENT(job, "ParameterType", kTypeNames[type - 1]);
  XMLINTEGER(job, "Levels", levels);
  XMLREAL(job, "Gamma", gamma, false);
  XMLREAL(job, "VComponent", component, false);
  XMLREAL(job, "ZRatio", z, false);
  XMLINTEGER(job, "PCchange", pc);
  XMLELEMENT(job, "ConstraintCode", trimmedText(tag));
  XMLELEMENT(job, "VParameter", "close");
}

void row(Table& t, const RowSpec& r) {
  Job& job = t.job;
  const double G = job.parameters().value(r.p);
  const std::int32_t k = job.parameters().constraint(r.p);
  const double wp = k >= 4 && !(r.keepC && k == 5) ? 0.0 : t.w(r.p);
  const double z = wp > 0 ? r.zNum / std::sqrt(wp) : wp;
  const std::int32_t pc = percentChange(G, job.parameters().previous(r.p), r.ruleA, k);
  const std::string tagText = tag(job, t.fit, r.p, r.capped);
  std::string line(1, ' ');
  line.append(r.label).append(r.counts).append(fmtG(G, 14, 6));
  line.append(fmtG(r.sigma, 14, 6)).append(fmtF(z, 8, 2));
  line.append(fmtI(pc, 4)).append(1, ' ');
  line.append(tagText);
  CHANNEL(job, kKsr) << line << '\n';
  if (job.parameters().count() < 5) CHANNEL(job, kScreen) << line << '\n';
  rRow(t, r.name, r.rcounts.empty() ? std::to_string(r.levels) : r.rcounts, G, r.sigma, z, pc, tagText);
  XMLVPARAMETER(job, r.section, r.p, r.name, r.levels, G, r.sigma, z, pc, tagText);
}

// Rows of the parameters of one structure record of a model or residual term.
void recordRows(Table& t, const model::TERMREC& term, const model::STRUCREC& rec, std::int32_t section,
                bool manyRecords) {
  const bool residual = section > 0;
  Job& job = t.job;
  const double s = t.fit.SIGMA2, rs = std::sqrt(s);
  const std::int32_t np = rec.word(StrucWord::kNParameters), n = rec.word(StrucWord::kDimension),
                     cls = rec.word(StrucWord::kClass);
  std::string recordLabel =
      manyRecords ? "  " + VNAME(job, rec.word(StrucWord::kComponent)) : VNAME(job, rec.word(StrucWord::kTerm));
  if (recordLabel.size() > 32) recordLabel.resize(32);
  for (std::int32_t i = 0; i < np; ++i) {
    RowSpec r;
    r.p = rec.word(StrucWord::kFirstParameter) + i;
    const double G = job.parameters().value(r.p);
    const std::int32_t type = job.parameters().type(r.p);
    const std::string typed =
        std::string(1, '_') + PTYPELETTERS[std::max(type, 1) - 1] + std::string(22, ' ');
    r.section = section;
    r.levels = n;
    if (!residual && np >= 2) {
      r.ruleA = r.capped = true;
      r.zNum = type <= 2 ? s * G : (type == 6 ? rs * G : G);
      if (cls == kClassFactorAnalytic) {
        const std::int32_t levels = rec.word(StrucWord::kVariant) >= 0 ? n - rec.word(StrucWord::kOrder) : n;
        const std::int32_t d = r.p - rec.word(StrucWord::kFirstParameter);
        r.name = recordLabel + typed;
        r.label = padText(r.name, 24);
        r.counts = fmtI(d / levels + (rec.word(StrucWord::kVariant) == 0 ? 1 : 0), 4) +
                   fmtI(d % levels + 1, 4) + fmtI(n, 4);
        r.rcounts = r.counts;
        r.sigma = type == 6 ? rs * G : s * G;
      } else if (cls == kClassDiagonal) {
        r.name = recordLabel + typed;
        r.label = padText(r.name, 28);
        r.counts = fmtI(i + 1, 4) + fmtI(n, 4);
        r.rcounts = r.counts;
        r.sigma = s * G;
      } else if (cls == kClassUnstructured) {
        std::int32_t row = 1, col = 1;
        for (std::int32_t k = 0; k < i; ++k)
          if (++col > row) {
            ++row;
            col = 1;
          }
        r.name = recordLabel + typed;
        r.label = padText(r.name, 24);
        r.counts = fmtI(row, 4) + fmtI(col, 4) + fmtI(n, 4);
        r.rcounts = r.counts;
        r.sigma = s * G;
      } else {
        r.name = recordLabel + typed;
        r.label = padText(r.name, 28);
        r.counts = fmtI(n, 8);
        r.sigma = type == 3 ? G : s * G;
      }
    } else if (!residual) {
      // A correlation is not a variance component: it is shown unscaled, as in every other row.
      r.name = recordLabel;
      r.label = padText(r.name, 28);
      r.counts = fmtI(n, 8);
      r.sigma = type == 3 ? G : s * G;
      r.zNum = type >= 3 ? G : s * G;
    } else if (np >= 2) {
      r.name = (manyRecords ? VNAME(job, rec.word(StrucWord::kComponent)) : VNAME(job, term.word(TermWord::kVariable))) +
               typed;
      r.label = padText(r.name, 28);
      r.counts = fmtI(n, 8);
      r.sigma = s * G;
      r.zNum = type <= 2 ? s * G : G;
    } else {
      r.name = VNAME(job, rec.word(StrucWord::kComponent) != 0 ? rec.word(StrucWord::kComponent)
                                                               : rec.word(StrucWord::kTerm));
      r.label = padText(r.name, 28);
      r.counts = fmtI(n, 8);
      r.sigma = type == 3 ? G : s * G;
      r.zNum = r.sigma;
    }
    row(t, r);
  }
}

void termRows(Table& t, const std::vector<model::TERMREC>& terms, bool residual) {
  Job& job = t.job;
  auto& m = job.model;
  const double s = t.fit.SIGMA2;
  std::int32_t number = 0;
  for (const model::TERMREC& term : terms) {
    const std::int32_t section = residual ? ++number : 0;
    const std::int32_t L = term.word(TermWord::kLink);
    if (L <= 0) continue;
    if (L <= 9999) {
      const std::string nm = VNAME(job, term.word(TermWord::kVariable));
      if (!residual && nm.rfind("and(", 0) == 0) continue;
      const double G = job.parameters().value(L);
      RowSpec r;
      r.p = L;
      r.name = nm;
      r.label = padText(nm, 28);
      r.counts = fmtI(term.word(TermWord::kSize), 8);
      r.levels = term.word(TermWord::kSize);
      r.section = section;
      r.sigma = residual && job.parameters().type(L) == kCorrelation ? G : s * G;
      r.zNum = r.sigma;
      r.keepC = !residual;
      row(t, r);
      continue;
    }
    const std::int32_t f = L % 10000, c = L / 10000;
    if (c >= 2)
      CHANNEL(job, kKsr) << ' ' << padText(VNAME(job, term.word(TermWord::kVariable)), 32)
                         << fmtI(term.word(TermWord::kSize), 8) << " effects\n";
    for (std::int32_t r = f; r < f + c; ++r)
      recordRows(t, term, m.STRUC[r - 1], section, c >= 2);
  }
}

// Labels of the variance parameters for VPREDICT (entry 0 the residual scale): the model
// term's name and the structure component's name joined by ";", shared by every parameter
// of one structure record, so that a name selects the record's parameters as a run. A
// coruh record (correlation first, then one variance per level) also codes its parameters
// from character 41 on, so that VPREDICT can turn it into an unstructured matrix.
bool isCoruh(Job& job, const model::STRUCREC& rec) {
  const std::int32_t comp = rec.word(StrucWord::kComponent), dim = rec.word(StrucWord::kDimension);
  return rec.word(StrucWord::kClass) == model::kClassCorrelation && comp != 0 && VNAME(job, comp).starts_with("coru") &&
         rec.word(StrucWord::kVariant) == dim && rec.word(StrucWord::kNParameters) == dim + 1;
}

std::vector<std::string> vpLabels(Job& job) {
  auto& m = job.model;
  std::vector<std::string> labels(static_cast<std::size_t>(job.parameters().count()) + 1);
  labels[0] = "Residual";
  for (std::int32_t p = 1; p <= job.parameters().count(); ++p) labels[p] = "Parameter_" + std::to_string(p);
  for (const auto* terms : {&m.MODELTERMS, &m.RESIDTERMS})
    for (const model::TERMREC& term : *terms) {
      const std::int32_t L = term.word(TermWord::kLink);
      const std::string name = VNAME(job, term.word(TermWord::kVariable));
      if (L <= 0) continue;
      if (L <= 9999) {
        labels[L] = name + ";" + name;
        continue;
      }
      for (std::int32_t r = L % 10000; r < L % 10000 + L / 10000; ++r) {
        const model::STRUCREC& rec = m.STRUC[r - 1];
        const std::int32_t comp = rec.word(StrucWord::kComponent);
        const std::string label = name + ";" + (comp != 0 ? VNAME(job, comp) : name);
        const std::int32_t first = rec.word(StrucWord::kFirstParameter);
        for (std::int32_t i = 0; i < rec.word(StrucWord::kNParameters); ++i)
          labels[first + i] = label;
        if (isCoruh(job, rec)) {
          labels[first] = predict::VPCODEDLABEL(label, 'R', 1);
          for (std::int32_t i = 1; i <= rec.word(StrucWord::kDimension); ++i)
            labels[first + i] = predict::VPCODEDLABEL(label, 'V', i);
        }
      }
    }
  return labels;
}

// The residual scale and the parameters on the variance-component scale: variances and
// covariances times the scale, loadings times its square root, the others as they are.
std::vector<double> vpValues(Job& job, double s) {
  std::vector<double> values(static_cast<std::size_t>(job.parameters().count()) + 1);
  values[0] = s;
  for (std::int32_t p = 1; p <= job.parameters().count(); ++p) {
    const std::int32_t type = job.parameters().type(p);
    const double G = job.parameters().value(p);
    values[p] = type == 1 || type == 2 ? s * G : type == 6 ? std::sqrt(s) * G : G;
  }
  return values;
}

}  // namespace

void VCOMPREPORT(Job& job, reml::FITSTATE& fit) {
  auto& m = job.model;
  if (fit.AII.empty()) fit.AII.assign(static_cast<std::size_t>(job.parameters().count() + 1) * (job.parameters().count() + 3) / 2 + 1, 0.0);
  Table t{job, fit, componentScale(job, fit), {}};
  const double s = fit.SIGMA2;
  jobcontrol::XMLELEMENT(job, "VarianceComponents", "open");
  if (job.run.RFILEOPEN != 0) jobcontrol::RFRAMEOPEN(job, "Components");
  CHANNEL(job, kKsr) << "\n Model_Term" << std::string(21, ' ') << "Order" << std::string(5, ' ')
                     << (s == 1.0 ? "Sigma" : "Gamma") << std::string(9, ' ') << "Sigma"
                     << std::string(5, ' ') << "Z_ratio"
                     << "  %C\n";
  termRows(t, m.MODELTERMS, false);
  termRows(t, m.RESIDTERMS, true);
  if (!(fit.SCALEFIXED && !m.RESIDTERMS.empty())) {
    const double w0 = t.V.empty() ? 0.0 : t.V[0];
    const double z = w0 > 0 ? s / std::sqrt(w0) : w0;
    std::string line(1, ' ');
    line.append(padText("Residual_units", 28)).append(fmtI(m.NDESIGNROWS, 8));
    line.append(fmtG(1.0, 14, 6)).append(fmtG(s, 14, 6)).append(fmtF(z, 8, 2));
    CHANNEL(job, kKsr) << line << '\n';
    if (job.parameters().count() < 5) CHANNEL(job, kScreen) << line << '\n';
    rRow(t, "Residual_units", std::to_string(m.NDESIGNROWS), 1.0, s, z, 0, "");
    XMLVPARAMETER(job, 1, 0, "Residual_units", m.NDESIGNROWS, 1.0, s, z, 0, "");
  }
  if (job.run.RFILEOPEN != 0)
    jobcontrol::RFRAMECLOSE(job, {"Model.Term", "Order", "Gamma", "Sigma", "Z-ratio", "%C", "Glink"});
  jobcontrol::XMLELEMENT(job, "VarianceComponents", "close");
  STRUCMATRICES(job, s);
  // The functions of the parameters use the variance matrix on the scale of the values.
  if (job.pred.VPREDSET != 0) predict::RUNVPREDICT(job, vpLabels(job), vpValues(job, s), std::move(t.V));
}

}  // namespace korvane::report
