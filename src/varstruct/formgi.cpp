// The per-pass forming of every variance-structure component: the walk over the STRUC
// records, the value store, the variance-scale step shared by the correlation classes, the
// identity class and the error exit.
#include <cmath>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "jobcontrol/format.h"
#include "kernels/kernels.h"
#include "varstruct/formgi_internal.h"

namespace korvane::varstruct {

using jobcontrol::kAbort;
using jobcontrol::fmtES;
using jobcontrol::fmtF;
using jobcontrol::fmtI;
using model::kClassAnte;
using model::kClassAR;
using model::kClassCorrelation;
using model::kClassDiagonal;
using model::kClassIdentity;
using model::kClassUnstructured;
using model::StrucWord;

namespace detail {

// The store is filled from the top down, and STRUCTOP is the highest free position. With STRUCTOP
// 100 and count 6 the caller owns 95 to 100 and STRUCTOP becomes 94. Callers note STRUCTOP before
// the call to work out their positions; a refused request leaves it unchanged.
bool TAKEVALUES(RecordCtx& c, std::int64_t count, std::int64_t floor) {
  if (c.args.STRUCTOP - count < floor) {
    c.run.queue(jobcontrol::kWorkspaceAbort, kAbort);
    return false;
  }
  c.args.STRUCTOP -= count;
  return true;
}

void LISTLINE(const RunContext& run, std::string_view text) { run.out(run.listUnit()) << text << '\n'; }

void LISTPACKED(const RunContext& run, std::string_view label, const double* a, std::int32_t n) {
  std::ostream& out = run.out(run.listUnit());
  out << ' ' << label << '\n';
  for (std::int64_t i = 1; i <= n; ++i) {
    out << fmtI(i, 5);
    for (std::int64_t j = 1; j <= i; ++j) out << ' ' << fmtES(a[kernels::PACKPOS(i, j) - 1], 12, 4);
    out << '\n';
  }
}

}  // namespace detail

using namespace detail;

namespace {

// Sizes the outputs for the current model; TRACETERMS keeps the entries it had.
void sizeOutputs(std::size_t nstruc, const model::ParameterSet& params, FORMGIARGS& a) {
  const std::size_t ngamma = static_cast<std::size_t>(params.count());
  // Cleared on each pass, so a record that sets no log-determinant reports 0.
  a.STRUCLOGDET.assign(nstruc, 0.0);
  if (a.TRACETERMS.size() < ngamma) a.TRACETERMS.resize(ngamma, 0.0);
  // One element more than there are parameters, because deriv(j) indexes by the 1-based number
  // itself and element 0 is left over.
  if (a.PARDERIVDESC.size() < ngamma + 1) a.PARDERIVDESC.resize(ngamma + 1);
}

// Called before the record is formed, so the two row codes listed are those it came in with.
void traceRecord(RecordCtx& c) {
  std::string line = "E61_STR" + fmtI(c.r, 5);
  for (std::int32_t w : c.rec.W) line += fmtI(w, 7);
  line += fmtI(c.rec.A.CODE, 6) + fmtI(c.rec.B.CODE, 6);
  LISTLINE(c.run, line);
}

// The variance-scale step of the classes below 9: the trailing NV parameters are variances;
// three vectors of NV values (1/sigma^2, 1/sigma, sigma) are taken from the top.
bool varianceScaleStep(RecordCtx& c) {
  // T must be read before TAKEVALUES lowers STRUCTOP. With T = 100 and NV = 2 the vectors start at
  // 95 (1/sigma^2), 97 (1/sigma) and 99 (sigma).
  const std::int64_t T = c.args.STRUCTOP;
  if (!TAKEVALUES(c, 3 * std::int64_t(c.NV))) return false;
  c.v1pos = T - 3 * c.NV + 1;
  c.v2pos = T - 2 * c.NV + 1;
  c.v3pos = T - c.NV + 1;
  // With f = 5, p = 3 and NV = 2 the variances are parameters 6 and 7.
  const std::int32_t first = c.f + c.p - c.NV;
  for (std::int32_t k = 0; k < c.NV; ++k) {
    const std::int32_t j = first + k;
    // A constraint code below 1 is raised to 1 and an unset type becomes variance; codes and types
    // already given are kept.
    c.gstr(j) = std::max(c.gstr(j), 1);
    if (c.gtype(j) == 0) c.gtype(j) = model::kVariance;
  }
  for (std::int32_t k = 0; k < c.NV; ++k) {
    const std::int32_t j = first + k;
    // An exact match with single-precision 0.1 marks a starting value to be replaced by VARSTART.
    // A double-precision 0.1 differs from it and is kept.
    if (c.gamma(j) == kStartPoint1) c.gamma(j) = c.args.VARSTART;
    const double s = c.gamma(j);
    // Sigma is the variance itself, not its square root. The parameter must be non-zero, as both
    // reciprocals are taken from it.
    c.V(c.v3pos + k) = s;
    c.V(c.v2pos + k) = 1.0 / s;
    c.V(c.v1pos + k) = 1.0 / (s * s);
  }
  if (c.NV == 1) {
    // For G = sigma R, tr(G^-1 dG/dsigma) is n / sigma: order 10 and variance 2 give 5. With one
    // variance per level, each term is just 1/sigma_k.
    c.trace(c.f + c.p - 1) = c.n / c.gamma(c.f + c.p - 1);
  } else {
    for (std::int32_t k = 0; k < c.NV; ++k) c.trace(first + k) = c.V(c.v2pos + k);
  }
  return true;
}

// Class 0: the identity, scaled by the trailing variance when there is one.
Next formIdentity(RecordCtx& c) {
  // This is STRUCTOP after any scale step. Without a variance the positions v1pos to v3pos are 0,
  // which the row generator reads as a scale of 1.
  const std::int64_t T = c.args.STRUCTOP;
  c.rec.A = {kRowScaledIdentity, c.v3pos, T};
  c.rec.B = {kRowScaledIdentity, c.v2pos, T};
  c.deriv(c.f) = {{kRowScaledIdentity, 0, T}, {kRowScaledIdentity, c.v1pos, T}};
  if (c.NV == 1) c.logdet() = c.n * std::log(c.gamma(c.f + c.p - 1));
  return Next::kRecord;
}

void errorExit(RecordCtx& c, std::int32_t cls) {
  c.run.out(kKsr) << " Error: Variance function not yet available: IS levels CODE" << fmtI(c.r, 8)
                       << fmtI(c.n, 8) << fmtI(cls, 8) << '\n';
  c.run.queue("E61 Variance structure Not yet implemented. ", kAbort);
}

// patternCursor goes by reference to the unstructured former alone, and it carries on from one
// such record to the next within a pass.
Next dispatch(RecordCtx& c, std::int32_t cls, std::size_t& patternCursor) {
  switch (cls) {
    case kClassIdentity: return formIdentity(c);
    case kClassAR: return FORMAR(c);
    case kClassCorrelation:
      return FORMCORU(c);
    case kClassDiagonal: return FORMDIAG(c);
    case kClassUnstructured: return FORMUS(c, patternCursor);
    case kClassAnte: return FORMANTE(c);
    case model::kClassFactorAnalytic: return FORMFA(c);
    case model::kClassMRM: return FORMMRM(c);
    default:
      // Among these: arma (3), whose former is not available in this build.
      c.run.queue("Unable to form Gi", kAbort);
      return Next::kErrorExit;
  }
}

void traceSummary(const RunContext& run, std::int32_t ngamma, const FORMGIARGS& a) {
  std::string line = "TrdRRi";
  // Seven terms go on a line. The k > 0 test keeps the heading from being written on its own
  // before the first term.
  for (std::size_t k = 0; k < static_cast<std::size_t>(ngamma); ++k) {
    if (k > 0 && k % 7 == 0) {
      LISTLINE(run, line);
      line = "      ";
    }
    line += fmtF(a.TRACETERMS[k], 10, 3);
  }
  LISTLINE(run, line);
  line = "LogDet";
  for (std::size_t k = 0; k < a.STRUCLOGDET.size(); ++k) {
    if (k > 0 && k % 5 == 0) {
      LISTLINE(run, line);
      line = "      ";
    }
    line += fmtF(a.STRUCLOGDET[k], 14, 3);
  }
  LISTLINE(run, line);
}

// Log-determinant of relationship entry e for structure record r.
void relationshipLogDet(const RunContext& run, const RELMATINPUT& t, FORMGIARGS& args, std::int32_t r,
                        std::int32_t e) {
  // The table size is tested first, so that an entry beyond the table is not read.
  if (e > t.NRELMAT || field(t.entry(e), kOrder) < 1) {
    run.queue("GRM structure  is not available!", kAbort);
    return;
  }
  const std::int64_t at = field(t.entry(e), kLogDet);
  double& logdet = args.STRUCLOGDET[static_cast<std::size_t>(r) - 1];
  // Position 0 means no log-determinant is held. That gives 0 and, like a stored 0, only a note,
  // so the walk goes on.
  logdet = at >= 1 ? t.work.R(at) : 0.0;
  if (logdet == 0.0) run.queue("LogDet(GRM) was Zero!", jobcontrol::kNote);
}

}  // namespace

// Walks the records in order, each taking its values below those of the one before. When a former
// or the scale step fails, the walk stops there: later records are left unformed and the trace
// summary is not listed.
void FORMGI(const RunContext& run, std::vector<STRUCREC>& STRUC, model::ParameterSet& params,
            const RELMATINPUT& relmat, FORMGIARGS& args) {
  sizeOutputs(STRUC.size(), params, args);
  args.ZEROPSICOUNT = 0;
  std::size_t patternCursor = 0;
  auto& recs = STRUC;
  for (std::size_t k = 0; k < recs.size(); ++k) {
    STRUCREC& rec = recs[k];
    const auto r = static_cast<std::int32_t>(k + 1);
    const std::int32_t cls = rec.word(StrucWord::kClass);
    if (cls < 0) {
      // A relationship matrix: only its log-determinant here; its rows are read from the
      // relationship-matrix table where they are added to the equations.
      relationshipLogDet(run, relmat, args, r, -cls);
      continue;
    }
    // A record without parameters is passed over: it takes no store and its row descriptors stay
    // as they were.
    if (rec.word(StrucWord::kNParameters) == 0) continue;
    // The variant word counts variances only for classes below 9; for the others nv = 0 keeps the
    // scale step from running.
    const std::int32_t nv = cls < 9 ? rec.word(StrucWord::kVariant) : 0;  // trailing variances
    RecordCtx c{run,
                params,
                relmat,
                args,
                rec,
                r,
                rec.word(StrucWord::kDimension),
                rec.word(StrucWord::kNParameters),
                rec.word(StrucWord::kFirstParameter),
                nv};
    if (c.tracing()) traceRecord(c);
    // This has to come before the scale step, which divides by the variances and by their squares.
    if (cls == kClassAR) REPAIRARVARIANCES(c);
    if (c.NV > 0 && !varianceScaleStep(c)) return;
    switch (dispatch(c, cls, patternCursor)) {
      case Next::kRecord: break;
      case Next::kErrorExit: errorExit(c, cls); return;
      case Next::kReturn: return;
    }
  }
  if (run.tracing()) traceSummary(run, params.count(), args);
}

// Puts a at STRUCTOP and b just below, and points the pair's descriptors at them. From STRUCTOP
// 50, a goes to 50, b to 49, and STRUCTOP becomes 48. The caller must have two positions left and
// sets CODE and W2 itself.
void PUSHPAIR(PARDERIV& pair, double* STRUCVALUES, std::int64_t& STRUCTOP, double a, double b) {
  STRUCVALUES[STRUCTOP - 1] = a;
  STRUCVALUES[STRUCTOP - 2] = b;
  pair.A.W3 = STRUCTOP;
  pair.B.W3 = STRUCTOP - 1;
  STRUCTOP -= 2;
}

}  // namespace korvane::varstruct
