// Design formation: the default residual term, completion of the term entries, and one
// sparse design row per retained record and trait, response first, terms in fitted order.
#include "model/design.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "datainput/hugevector.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/growable.h"
#include "jobcontrol/job.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"
#include "model/designrow.h"
#include "model/factorfn.h"
#include "model/fittedorder.h"
#include "model/functerms.h"
#include "model/polynomials.h"
#include "model/splines.h"
#include "model/structures.h"
#include "model/termplan.h"
#include "model/termproduct.h"

namespace korvane::model {

using datainput::kDesignFunction;
using datainput::kInteraction;
using datainput::kVarianceFunction;
using datainput::VarWord;
using jobcontrol::CHANNEL;
using jobcontrol::kAbort;
using jobcontrol::kError;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr std::string_view kOverflow = "Design matrix overflow: Increase workspace";

// The entry lists start with room for kFirstEntries; once kRowsBeforeEstimate rows are formed,
// they grow to the entries of those rows extrapolated to all rows, with kEntrySpare to spare,
// so that a large design is moved once or twice at most.
constexpr std::int64_t kFirstEntries = 4096;
constexpr std::int32_t kRowsBeforeEstimate = 64;
constexpr double kEntrySpare = 1.1;

// The default residual model of a multivariate analysis: units.us(Trait).
void defaultResidual(Job& job) {
  MODELSTATE& m = job.model;
  const std::int32_t units = FINDVAR(job, "units");
  const std::int32_t trait = FINDVAR(job, "Trait");
  std::int32_t ust = 0;
  for (std::int32_t v = 1; v <= NVARS(job) && ust == 0; ++v)
    if (VNAME(job, v) == "us(Trait)") ust = v;
  if (ust == 0) ust = APPENDVAR(job, 8, m.NTRAITS, trait, trait, 0.0f, "us(Trait)");
  const std::int32_t size = m.NTRAITS * NRECORDS(job);
  const std::int32_t inter = APPENDVAR(job, 6, size, units, ust, 1.0f, "units.us(Trait)");
  TERMREC t;
  t.word(TermWord::kVariable) = inter;
  t.word(TermWord::kSize) = size;
  m.RESIDTERMS.assign(1, t);
}

// The order digit of an rr or xf function: the character after the letters, 1 when below "1".
std::int32_t rrOrder(std::string_view name) {
  const std::size_t at = name.substr(0, 2) == "rr" ? 2 : 3;
  const char c = at < name.size() ? name[at] : ' ';
  return c >= '1' && c <= '9' ? c - '0' : 1;
}

// One slot of the table of variables with missing design values.
struct MissingSlot {
  std::int32_t var = 0, count = 0, withMissingResponse = 0;
};

// Marks the terms that their variance functions showed to be overlays, for the stages after
// the design.
void markOverlays(Job& job, const std::vector<TermPlan>& plans) {
  for (std::size_t j = 0; j < plans.size(); ++j)
    if (plans[j].overlay) job.model.MODELTERMS[j].word(TermWord::kLink) = kLinkOverlay;
}

// The working state of one design formation, which writes the model's design store. The
// entry lists are kept longer than the entries formed (their size is the room), so that the
// row formers can write a row and merge and-terms in place; they are cut to the entries at
// the end.
struct Former {
  explicit Former(Job& j) : job(j), m(j.model), d(j.model.DESIGN) {}

  Job& job;
  MODELSTATE& m;
  DESIGNSTORE& d;
  std::int32_t* cols = nullptr;  // entry k at cols[k - 1]
  double* vals = nullptr;
  std::int64_t nz = 1;    // position of the next entry
  std::int32_t r = 0;     // rows formed
  std::int32_t mvCount = 0;
  std::int32_t M = 0;     // missing-value mode: > 0 include, < 0 exclude
  std::int32_t units = 0; // units entry looked up for a multivariate model
  std::vector<float> fill;
  std::vector<MissingSlot> missingTable;
  std::vector<TermPlan> plans;
  TermProduct product;
  bool overflow = false;

  std::int64_t allRows() const { return static_cast<std::int64_t>(NDATAROWS(job)) * m.NTRAITS; }

  // The entries the whole design is expected to need: those of the rows formed so far
  // extrapolated to all rows, with a tenth to spare.
  std::int64_t expectedEntries() const {
    if (r < kRowsBeforeEstimate) return kFirstEntries;
    return static_cast<std::int64_t>(static_cast<double>(nz) / r * static_cast<double>(allRows()) * kEntrySpare) + 1;
  }

  // Room for n more entries from nz on; false once memory has run out (the Abort is queued
  // when the formation ends).
  bool room(std::int64_t n) {
    if (overflow) return false;
    const std::int64_t need = nz + n;
    if (need <= static_cast<std::int64_t>(d.DESIGNCOL.size())) return true;
    const auto size = static_cast<std::size_t>(std::max(need + need / 2, expectedEntries()));
    try {
      datainput::resizeOnHugePages(d.DESIGNCOL, size, 0);
      datainput::resizeOnHugePages(d.DESIGNVAL, size, 0.0);
    } catch (const std::bad_alloc&) {
      overflow = true;
    } catch (const std::length_error&) {
      overflow = true;
    }
    cols = d.DESIGNCOL.data();
    vals = d.DESIGNVAL.data();
    return !overflow;
  }

  // Starts row r + 1 of record R; false once memory has run out.
  bool startRow(std::int32_t R) {
    try {
      d.DESIGNPTR.push_back(nz);
      d.ROWRECORD.push_back(R);
    } catch (const std::bad_alloc&) {
      overflow = true;
      return false;
    }
    ++r;
    return true;
  }

  // Drops the rows from row `keep` + 1 on, and their entries from position `entry` on.
  void dropRows(std::int32_t keep, std::int64_t entry) {
    r = keep;
    nz = entry;
    d.DESIGNPTR.resize(keep);
    d.ROWRECORD.resize(keep);
  }

  void countMissing(std::int32_t var, bool responseMissing) {
    for (MissingSlot& s : missingTable) {
      if (s.var == var) {
        ++s.count;
        if (responseMissing) ++s.withMissingResponse;
        return;
      }
    }
    if (missingTable.size() < 10) missingTable.push_back({var, 1, responseMissing ? 1 : 0});
  }

  float value(std::int32_t column, std::int32_t R) const {
    return R >= 1 ? DATAVALUE(job, column, R) : fill[column - 1];
  }

  // The entries of one term (components c1..cm as a direct product) at nz. Returns false when
  // a missing design value drops the record.
  bool term(const TermPlan& p, std::int32_t o, std::int32_t R, std::int32_t Q, std::int32_t k,
            std::int32_t mvIndex, bool responseMissing) {
    if (p.comps.empty()) return true;
    product.start();
    for (std::size_t c = p.comps.size(); c-- > 0;) {
      const std::int32_t comp = p.comps[c];
      double* cv = product.componentValues(static_cast<std::size_t>(ROWENTRIES(job, comp, false)));
      std::int32_t count = 0, missing = 0;
      DESIGNROW(job, comp, cv, product.componentColumns(), o, count, R, Q, k, mvIndex, fill.data(), missing);
      if (missing != 0) {
        countMissing(comp, responseMissing);
        if (M < 0) return false;
        if (count > 0 && cv[0] == MISSINGVALUE8) count = 0;  // counts as zero: no entry
      }
      if (count == 0) return true;
      product.fold(count, o, p.spans[c]);
    }
    const std::vector<double>& values = product.values();
    const std::vector<std::int32_t>& columns = product.columns();
    if (!room(static_cast<std::int64_t>(values.size()))) return true;
    for (std::size_t b = 0; b < values.size(); ++b) {
      cols[nz - 1] = o + columns[b];
      vals[nz - 1] = values[b];
      ++nz;
    }
    return true;
  }

  // The rows of one record, one per trait. Returns false when the record was dropped.
  bool record(std::int32_t R, std::int32_t Q) {
    const std::int64_t nzStart = nz;
    const std::int32_t rStart = r;
    for (std::int32_t k = 1; k <= m.NTRAITS; ++k) {
      // Response in equation 1.
      const RESPONSEREC& resp = m.RESPONSES[k - 1];
      const std::int32_t response = resp.word(ResponseWord::kVariable);
      if (!room(ROWENTRIES(job, response, false)) || !startRow(R)) return true;
      std::int32_t count = 0, missing = 0;
      DESIGNROW(job, response, vals + (nz - 1), cols + (nz - 1), 0, count, R, Q, k, 0, fill.data(), missing);
      const bool responseMissing = count == 0 || missing != 0;
      cols[nz - 1] = 1;
      if (responseMissing) {
        if (MVVARIABLE(job) < 1) {
          vals[nz - 1] = MISSINGVALUE8;
        } else {
          vals[nz - 1] = 0.0;
          if (++mvCount > VLEVELS(job, MVVARIABLE(job)))
            QUEUEMESSAGE(job, "More missing observations than expected forming  mv ", kAbort);
        }
      }
      ++nz;
      glmWeight(k, R);
      const std::int32_t mvIndex = responseMissing ? mvCount : 0;
      std::int32_t o = 1;
      for (std::size_t j = 0; j < plans.size(); ++j) {
        const TermPlan& p = plans[j];
        if (p.skip) continue;
        const std::int32_t termOffset = p.andTerm ? o - p.andTarget : o;
        const std::int64_t s = nz;
        const bool gateOpen = !p.atGate || (p.atColumn == 0 ? k == static_cast<std::int32_t>(p.atLevel)
                                                            : R >= 1 && value(p.atColumn, R) == p.atLevel);
        if (gateOpen && !term(p, termOffset, R, Q, k, mvIndex, responseMissing)) {
          dropRows(rStart, nzStart);
          if (k > 1) {
            QUEUEMESSAGE(job, "Failed to properly form design using !MVEXCLUDE ", kAbort);
            QUEUEMESSAGE(job, "Use TRANSFORMATIONS to drop records instead.", kAbort);
          }
          return false;
        }
        if (p.andTerm) {
          if (nz > s && room(nz - d.DESIGNPTR[r - 1])) SCALEINSERT(o, p.andTarget, p.andScale, cols, vals, s, nz);
        } else {
          o += p.levels;
        }
      }
      if ((job.TRACEFLAG & 1) && r <= 4) traceRow(r);
    }
    return true;
  }

  void glmWeight(std::int32_t k, std::int32_t R) {
    const std::int32_t g = m.GLMTRAITS;
    if (g < 1 || (g == 1 && k != m.NTRAITS)) return;
    const std::int32_t w = m.RESPONSES[k - 1].word(ResponseWord::kWeight);
    double weight = 1.0;
    if (w > 0) weight = value(VWORD(job, w, VarWord::kColumn), R);
    const std::int64_t pos = m.GLMWORKPTR + (g >= 2 ? r : r / m.NTRAITS);
    // The arrays were reserved for the records read; added grid cells beyond them get none.
    const std::int64_t reserved = static_cast<std::int64_t>(m.NTRAITS + m.MARGINALFLAG) * NRECORDS(job);
    if (pos > m.GLMWORKPTR && pos <= m.GLMWORKPTR + reserved) job.work.R(pos) = weight;
  }

  void traceRow(std::int32_t row) {
    std::ostream& out = CHANNEL(job, job.LISTUNIT);
    const std::int64_t end = row < r ? d.DESIGNPTR[row] : nz;
    int onLine = 0;
    for (std::int64_t q = d.DESIGNPTR[row - 1]; q < end; ++q) {
      if (onLine == 0) out << "E40 ";
      out << jobcontrol::fmtI(cols[q - 1], 6) << jobcontrol::fmtF(vals[q - 1], 7, 1);
      if (++onLine == 6) {
        out << '\n';
        onLine = 0;
      }
    }
    if (onLine > 0) out << '\n';
  }
};

void writeDistributions(Job& job) {
  MODELSTATE& m = job.model;
  for (const RESPONSEREC& resp : m.RESPONSES) {
    if (resp.word(ResponseWord::kDistribution) <= kNormal) continue;
    m.GLMFLAG = -1;
    std::string text = "Undefined LINK";
    if (resp.word(ResponseWord::kDistribution) == kBinomial && resp.word(ResponseWord::kLink) >= 1 &&
        resp.word(ResponseWord::kLink) <= 3) {
      static const char* links[] = {"Binomial with Logit link", "Binomial with Probit link",
                                    "Binomial with Complementary LogLog link"};
      text = links[resp.word(ResponseWord::kLink) - 1];
    } else if (resp.word(ResponseWord::kDistribution) == kPoisson &&
               (resp.word(ResponseWord::kLink) == 1 || resp.word(ResponseWord::kLink) == 2)) {
      text = resp.word(ResponseWord::kLink) == 1 ? "Poisson with Log link" : "Poisson with SQRT link";
    }
    if (m.MARGINALFLAG == 1) text += " with !MARGINAL set.";
    CHANNEL(job, kKsr) << "\nAnalysing " << VNAME(job, resp.word(ResponseWord::kVariable)) << " as " << text
                       << '\n';
  }
}

void traceDerivedEntries(Job& job) {
  if (!(job.TRACEFLAG & 1) || NVARS(job) <= NFIELDS(job)) return;
  std::ostream& out = CHANNEL(job, job.LISTUNIT);
  out << "  SEQ    Size Type   I1   I2  ASTR  Const Model Terms\n";
  using jobcontrol::fmtI;
  for (std::int32_t v = NFIELDS(job) + 1; v <= NVARS(job); ++v) {
    const std::int32_t kind = VKIND(job, v), w3 = VWORD(job, v, VarWord::kColumn),
                       w4 = VWORD(job, v, VarWord::kTable);
    if (kind == kInteraction && w3 * w4 > 0) VLEVELS(job, v) = VLEVELS(job, w3) * VLEVELS(job, w4);
    if (VNAMEBEGINS(job, v, "and(") && w4 > 0) VLEVELS(job, v) = VLEVELS(job, w4);
    if (kind == kVarianceFunction && VNAMEBEGINS(job, v, "us") && w4 > 0) VLEVELS(job, v) = VLEVELS(job, w4);
    out << fmtI(v, 5) << fmtI(VLEVELS(job, v), 8) << fmtI(kind, 5) << fmtI(w3, 5) << fmtI(w4, 5)
        << fmtI(VWORD(job, v, VarWord::kSkip), 5) << jobcontrol::fmtF(VREAL(job, v, VarWord::kMean), 8, 2)
        << ' ' << VNAME(job, v) << '\n';
  }
}

void allocateStructures(Job& job) {
  MODELSTATE& m = job.model;
  m.STRUC.clear();
  m.NSTRUCCAP = 3 * static_cast<std::int32_t>(m.MODELTERMS.size()) + 2 * static_cast<std::int32_t>(m.RESIDTERMS.size()) + 3;
  m.STRUC.reserve(m.NSTRUCCAP);
  if (m.STRUCALLOCATED) return;
  m.STRUCALLOCATED = true;
  job.fit.params.clear();
  m.VCCCOUNT = 0;
  m.VCCCOUNT2 = 0;
  GROWGAMMAS(job, 120);
}

// The fill record of an added grid cell: missing values, 1 in the column of every leading
// factor field.
std::vector<float> fillRecord(Job& job) {
  std::vector<float> fill(std::max(NFIELDS(job), 1), MISSINGVALUE);
  for (std::int32_t v = 1; v <= NVARS(job); ++v) {
    const std::int32_t kind = VKIND(job, v);
    if (kind >= 5) break;
    const std::int32_t c = VWORD(job, v, VarWord::kColumn);
    if (kind >= 2 && c >= 1 && c <= NFIELDS(job)) fill[c - 1] = 1.0f;
  }
  return fill;
}

// Filter qualifiers: true when record R is retained.
bool passesFilter(Job& job, std::int32_t fil, std::int32_t sel, std::int32_t exc, std::int32_t R) {
  const float x = DATAVALUE(job, fil, R);
  if (x == MISSINGVALUE) return false;
  const auto v = static_cast<std::int32_t>(x);
  if (sel >= 1) return v == sel;
  if (exc >= 1) return v != exc;
  return v != 0;
}

std::int32_t fieldColumn(Job& job, std::int32_t v) { return v >= 1 ? VWORD(job, v, VarWord::kColumn) : 0; }

// Completion: lost rows bring units, mbf counters and residual sections into line.
void adjustForLostRows(Job& job, const Former& f, std::int32_t sectionsTracked) {
  MODELSTATE& m = job.model;
  const std::int32_t r = f.r;
  const std::int32_t units = FINDVAR(job, "units");
  VLEVELS(job, units) = r / m.NTRAITS;
  if (m.NTRAITS * (r / m.NTRAITS) != r)
    QUEUEMESSAGE(job, "Data in design matrix does not have multivariate structure.", kError);
  for (std::int32_t v = units + 1; v <= NVARS(job); ++v) {
    const std::int32_t kind = VKIND(job, v);
    if ((kind == kVarianceFunction &&
         (VWORD(job, v, VarWord::kColumn) == units || VWORD(job, v, VarWord::kTable) == units)) ||
        (kind == kDesignFunction && VWORD(job, v, VarWord::kTable) == units))
      VLEVELS(job, v) = VLEVELS(job, units);
  }
  for (std::int32_t v = 1; v <= NVARS(job); ++v) {
    if (VKIND(job, v) == kDesignFunction && VNAMEBEGINS(job, v, "mbf(")) {
      CHANNEL(job, job.LISTUNIT) << " MBF coefficients missing for " << VNAME(job, v) << " in "
                                 << VWORD(job, v, VarWord::kPrune) << " rows of the design matrix.\n";
      VWORD(job, v, VarWord::kPrune) = 0;
    }
  }
  std::int32_t removed = 0;
  // Sections are only dropped here, never resized through STRUC records: a section's link to
  // its records is set by the structure set-up of the fit, which runs after this formation,
  // and every cycle (a !CYCLE value, a -r series, !CONTINUE) parses its residual terms afresh
  // with no link, so no section reaches the design former linked to STRUC records.
  if (sectionsTracked) {
    std::vector<TERMREC>& R = m.RESIDTERMS;
    for (std::size_t i = 0, n = 1; i < R.size(); ++n) {
      if (R[i].word(TermWord::kSize) == 0) {
        R.erase(R.begin() + static_cast<std::ptrdiff_t>(i));
        ++removed;
        if (job.TRACEFLAG & 1)
          CHANNEL(job, kKsl) << " Note: Data Section " << n << " now empty (!FILTER) and dropped.\n";
        continue;
      }
      ++i;
    }
  }
  const std::int32_t lost = NDATAROWS(job) - r;
  if (lost > 0) {
    CHANNEL(job, kKsr) << " Note: " << lost << " records FILTERed out; " << removed
                       << " sections filtered out.\n";
    if (m.ROWVAR > 0 && m.COLVAR > 0 && m.spatial.NCELLSADDED > 0) {
      QUEUEMESSAGE(job, "Since a spatial grid is defined for the R structure,", kAbort);
      QUEUEMESSAGE(job, "include \"mv\" as a model term to estimate the missing values", kAbort);
      QUEUEMESSAGE(job, "and avoid !MVEXCLUDE which may also drop data records.", kAbort);
    }
  }
}

void reportMissingDesign(Job& job, const Former& f) {
  if (f.missingTable.empty()) return;
  std::ostream& out = CHANNEL(job, kKsr);
  std::int32_t present = 0;
  for (const MissingSlot& s : f.missingTable) {
    out << " Note: " << s.count << " missing values for " << VNAME(job, s.var) << "; " << s.withMissingResponse
        << " corresponded to missing responses.\n";
    present += s.count - s.withMissingResponse;
  }
  const std::string pad(10, ' ');
  if (f.M > 0) {
    out << pad << "They were treated as zeros.\n";
  } else if (f.M < 0) {
    out << pad << "The corresponding records were excluded from the analysis.\n";
  } else if (present < 1) {
    out << pad << "The analysis is proceeding because the missing design variables\n";
    out << pad << "were all associated with missing response variables.\n";
  } else {
    out << pad << "Specify !MVINCLUDE or !MVEXCLUDE to say how to proceed.\n";
    out << pad << "!MVINCLUDE will treat missing values as zero's\n";
    out << pad << "!MVEXCLUDE will discard the records from the analysis\n";
    QUEUEMESSAGE(job, "No action for missing values in design variables has been specified.", kAbort);
  }
}

// After memory ran out, the Abort with a continuation line saying what the design needs (the
// entries of the rows formed so far extrapolated to all rows) against the machine's memory. The rows formed are given back.
void reportOverflow(Job& job, Former& f) {
  QUEUEMESSAGE(job, kOverflow, kAbort);
  const std::int64_t records = NDATAROWS(job);
  if (f.r >= 1 && records >= 1) {
    const auto entries = static_cast<std::int64_t>(static_cast<double>(f.nz) / f.r * static_cast<double>(f.allRows())) + 1;
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    const double entryBytes = sizeof(std::int32_t) + sizeof(double);  // equation and value
    char text[96];
    std::snprintf(text, sizeof text, "Design needs about %.1f GiB for %lld entries; machine memory %.1f GiB",
                  static_cast<double>(entries) * entryBytes / kGiB, static_cast<long long>(entries),
                  static_cast<double>(jobcontrol::MACHINEMEMORY()) / kGiB);
    QUEUEMESSAGE(job, text, kAbort);
  }
  f.d = DESIGNSTORE{};
}

}  // namespace

void SETUPTERMS(Job& job) {
  MODELSTATE& m = job.model;
  if (m.NTRAITS >= 2 && m.RESIDTERMS.empty()) defaultResidual(job);
  const std::int32_t n = NVARS(job);
  for (std::int32_t i = 1; i <= n && job.JOBSTATUS <= 0; ++i) {
    const std::int32_t kind = VKIND(job, i);
    if (kind == kInteraction) {
      const std::int32_t a = VWORD(job, i, VarWord::kColumn), b = VWORD(job, i, VarWord::kTable);
      if (a < 1 || b < 1) continue;
      const std::int32_t p = PRODUCTLEVELS(job, b, a, VNAME(job, i));
      if (p != VLEVELS(job, i) && VNAME(job, b).find("uni") == std::string::npos) VLEVELS(job, i) = p;
    } else if (kind == kDesignFunction) {
      if (VNAMEBEGINS(job, i, "spl(")) FORMSPLINE(job, i);
      else if (VNAMEBEGINS(job, i, "pol(") || VNAMEBEGINS(job, i, "leg(")) FORMPOLY(job, i);
      else if (VNAMEBEGINS(job, i, "fac(")) FORMFACFN(job, i);
    } else if (kind == kVarianceFunction) {
      const std::int32_t arg = VWORD(job, i, VarWord::kTable);
      if (arg < 1 || VKIND(job, arg) != kDesignFunction) continue;
      const std::int32_t levels = VLEVELS(job, arg);
      if (VNAMEBEGINS(job, i, "rr") || VNAMEBEGINS(job, i, "xf")) {
        VLEVELS(job, i) = levels + rrOrder(VNAME(job, i));
      } else if (VLEVELS(job, i) != levels) {
        VLEVELS(job, i) = levels;
        if (job.TRACEFLAG & 1)
          CHANNEL(job, job.LISTUNIT) << " Reset levels of " << VNAME(job, i) << " to " << levels << '\n';
      }
    }
  }
}

void FORMDESIGN(Job& job) {
  MODELSTATE& m = job.model;
  job.PHASECODE = 40000;
  m.NDESIGNROWS = 0;
  m.DESIGN = DESIGNSTORE{};
  Former f(job);
  try {
    m.DESIGN.DESIGNPTR.reserve(static_cast<std::size_t>(f.allRows() + 1));
    m.DESIGN.ROWRECORD.reserve(static_cast<std::size_t>(f.allRows()));
  } catch (const std::exception&) {
    reportOverflow(job, f);
    return;
  }
  f.fill = fillRecord(job);

  writeDistributions(job);
  // A weight on any trait of a multivariate model gives every design row a weight (1 for the
  // traits without one), so that each trait's records keep their own.
  if (m.GLMTRAITS >= 1 && m.NTRAITS >= 2) m.GLMTRAITS = m.NTRAITS;
  if (MVVARIABLE(job) == 0 && m.NTRAITS >= 2) {
    MVVARIABLE(job) = -1;
    f.units = FINDVAR(job, "units");
  }
  traceDerivedEntries(job);
  allocateStructures(job);
  const std::int32_t status = job.JOBSTATUS;
  FITTEDORDER(job);
  if (job.JOBSTATUS != status) return;  // the equations were not numbered: no design
  f.plans = planTerms(job);
  markOverlays(job, f.plans);

  const std::int32_t fil = QUALIFIER(job, "FIL"), sel = QUALIFIER(job, "SEL"), exc = QUALIFIER(job, "EXC");
  f.M = QUALIFIER(job, "MVI") - 2 * (QUALIFIER(job, "MVR") + QUALIFIER(job, "MVE"));
  const std::int64_t orderPos = m.spatial.SPATIALORDER[0];
  const std::int32_t rowColumn = fieldColumn(job, m.ROWVAR), colColumn = fieldColumn(job, m.COLVAR);

  const bool tracked = !m.RESIDTERMS.empty();
  std::size_t t = 0;
  std::int64_t e = tracked ? m.RESIDTERMS[0].word(TermWord::kSize) : 0;
  for (std::int32_t Q = 1; Q <= NDATAROWS(job) && !f.overflow; ++Q) {
    const std::int32_t R = orderPos > 0 ? job.work.I(orderPos + Q - 1) : Q;
    if (R == 0) continue;
    if (R < 0) {
      if (rowColumn >= 1) f.fill[rowColumn - 1] = static_cast<float>((-R) / 10000);
      if (colColumn >= 1) f.fill[colColumn - 1] = static_cast<float>((-R) % 10000);
    }
    if (tracked && Q > e && t + 1 < m.RESIDTERMS.size()) e += m.RESIDTERMS[++t].word(TermWord::kSize);
    bool kept = true;
    if (fil >= 1 && R >= 1) kept = passesFilter(job, fil, sel, exc, R);
    if (kept && MVVARIABLE(job) < 1) {
      bool allMissing = true;
      for (const RESPONSEREC& resp : m.RESPONSES)
        if (f.value(VWORD(job, resp.word(ResponseWord::kVariable), VarWord::kColumn), R) != MISSINGVALUE)
          allMissing = false;
      if (allMissing) {
        kept = false;
        if (f.units > 0) --VLEVELS(job, f.units);
      }
    }
    if (kept) kept = f.record(R, Q);
    if (!kept && tracked) m.RESIDTERMS[t].word(TermWord::kSize) -= m.NTRAITS;
  }

  // Completion.
  if (f.overflow) {
    reportOverflow(job, f);
    return;
  }
  m.NDESIGNROWS = f.r;
  m.DESIGN.DESIGNPTR.push_back(f.nz);
  m.DESIGN.DESIGNCOL.resize(static_cast<std::size_t>(f.nz - 1));
  m.DESIGN.DESIGNVAL.resize(static_cast<std::size_t>(f.nz - 1));
  if (job.LISTUNIT == kKsl && f.r > 5) f.traceRow(f.r);
  else if (f.r < 2) QUEUEMESSAGE(job, "No records retained for analysis,", kAbort);
  CHANNEL(job, job.LISTUNIT) << " Design matrix has " << f.r << " rows, " << m.NEXTEQN << " columns and "
                             << f.nz - 1 << " nonzero cells.\n";
  if (NDATAROWS(job) * m.NTRAITS != f.r) adjustForLostRows(job, f, tracked);
  reportMissingDesign(job, f);
  CHANNEL(job, kKsr) << " Note: Model is fitting " << m.NEXTEQN - 1 << " equations, DENSE portion has "
                     << m.NDENSE - 1 << " equations.\n";
}

}  // namespace korvane::model
