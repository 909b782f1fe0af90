// Structure records and initial variance parameters: random and residual terms expanded into
// their variance-structure components with their parameters at starting values.
#include "model/structures.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/scanners.h"
#include "kernels/kernels.h"
#include "model/deps.h"
#include "model/fainit.h"

namespace korvane::model {

using datainput::VarWord;

namespace {

using jobcontrol::kAbort;
using jobcontrol::kError;
using jobcontrol::kWarning;

// The default-value constants are single precision, widened.
const double kCorrStart = static_cast<double>(0.1f);
// Replaces a response covariance of exactly zero as the start of a free parameter, after scaling
// by SIGMA2; see initialValues.
const double kZeroCovStart = static_cast<double>(0.742f);

std::string name40(const STRUCVIEW& view, std::int32_t v) { return view.name(v).substr(0, 40); }

// The variable number can be stored with a sign; the magnitude is what names the variable.
std::int32_t termVariable(const TERMREC& t) { return std::abs(t.word(TermWord::kVariable)); }

// Appends a record with the words every record shares; descriptors zero.
STRUCREC& appendRecord(Job& job, std::int32_t dim, std::int32_t termVar, std::int32_t comp,
                       std::int32_t termSize) {
  STRUCREC r;
  r.word(StrucWord::kDimension) = dim;
  r.word(StrucWord::kTerm) = termVar;
  r.word(StrucWord::kComponent) = comp;
  r.word(StrucWord::kTermSize) = termSize;
  job.model.STRUC.push_back(r);
  // The reference lasts only until the next record is appended, since push_back may move the
  // vector.
  return job.model.STRUC.back();
}

// Makes room for `count` more parameters, growing to twice the need when nearly full.
bool roomFor(Job& job, std::int32_t count) {
  const ParameterSet& ps = job.fit.params;
  // The test is >= rather than >, so an exact fit also grows the arrays: 90 parameters plus 10 in
  // a capacity of 100 asks for 200.
  if (ps.count() + count >= ps.capacity()) GROWGAMMAS(job, 2 * (ps.count() + count));
  // Capacity is tested again, because growing may have failed; callers must stop on false before
  // writing any value.
  return ps.capacity() >= ps.count() + count;
}

// Appends one parameter (NGAMMA + 1) and returns its number; 0 when the arrays could not
// grow (the job status then records the failure).
std::int32_t newParameter(Job& job, double value, std::int32_t constraint) {
  ParameterSet& ps = job.fit.params;
  // Callers that use the result as a parameter number must treat 0 as failure; nothing has been
  // stored in that case.
  if (!roomFor(job, 1)) return 0;
  const std::int32_t q = ps.count() + 1;
  // The count is raised first, so q is within the set when its value, type and constraint are
  // written.
  ps.setCount(q);
  ps.value(q) = value;
  ps.type(q) = kVariance;
  ps.constraint(q) = constraint;
  return q;
}

// Name decoding of a variance function: variant (0, 1 for a trailing "v", n for "h", -1 for
// facv) and order k (the digit before "(", else 1), from the first 8 characters.
struct Decoded {
  std::int32_t variant = 0;
  std::int32_t order = 1;
};

// Reads backwards from the parenthesis. "ar1v(" gives variant 1 and order 1; "ar2h(" with n = 5
// gives variant 5 and order 2; "corv(" gives variant 1 and, having no digit, order 1.
Decoded decodeName(std::string_view name, std::int32_t n) {
  Decoded d;
  const std::string_view head = name.substr(0, 8);
  const std::size_t paren = head.find('(');
  // Without a parenthesis among the first 8 characters the defaults stand, whatever letters or
  // digits the name ends in.
  if (paren == std::string_view::npos || paren == 0) return d;
  std::size_t c = paren - 1;  // the character before "("
  if (name.starts_with("facv")) {
    d.variant = -1;
  } else if (name.substr(0, paren) == "nrmv") {
    // The v of "nrmv" is kept from counting as an extra variance parameter.
    d.variant = 0;
  } else if (head[c] == 'v') {
    d.variant = 1;
    // Stepping over the suffix letter brings the order digit, if there is one, under c.
    if (c > 0) --c;
  } else if (head[c] == 'h') {
    d.variant = n;
    // With no levels the letter is not stepped over, and the order stays 1.
    if (n >= 1 && c > 0) --c;
  }
  // A zero is not accepted as an order, so the default of 1 remains.
  if (head[c] >= '1' && head[c] <= '9') d.order = head[c] - '0';
  return d;
}

// Factor-analytic and reduced-rank parameter counts: (count, variant) for xfa, rr, fa/facv.
void faShape(std::string_view name, std::int32_t n, std::int32_t k, std::int32_t& count,
             std::int32_t& variant) {
  if (name.starts_with("xf")) {
    // Here n includes the k factor levels, which leaves n - k real levels, each with k loadings
    // and a specific variance. With n = 8 and k = 2 that is 3 * 6 = 18 parameters.
    count = (k + 1) * (n - k);
    variant = 1;
  } else if (name.starts_with("rr")) {
    // Reduced rank has the loadings only: n = 8 and k = 2 give 2 * 6 = 12.
    count = k * (n - k);
    variant = 0;
  } else {
    // Here all n levels are real: n = 6 and k = 2 give 3 * 6 = 18. Both fa and facv leave with
    // variant -1, which replaces the variant decoded from the name.
    count = (k + 1) * n;
    variant = -1;
  }
}

// The order code of an mrm component: one decimal digit per character between "mrm" and
// "(", the first in the units place (a letter n..z: 1, a digit d: relationship-matrix entry
// d + 1, anything else 0); checks the relationship matrices it names.
std::int32_t mrmOrder(Job& job, STRUCVIEW& view, std::int32_t comp, std::int32_t n) {
  const std::string name = view.name(comp);
  // A name without a parenthesis gives npos, which the minimum turns into 8; at most five
  // characters are therefore coded and the order stays within five digits.
  const std::size_t paren = std::min<std::size_t>(name.find('('), 8);
  std::int32_t order = 0, multiplier = 1;
  // For "mrmn2(" the letter n gives 1 in the units place and the digit 2 gives entry 3 in the tens
  // place, so the order is 31.
  for (std::size_t i = 3; i < paren && i < name.size(); ++i, multiplier *= 10) {
    const char ch = name[i];
    std::int32_t digit = 0;
    if (ch >= 'n' && ch <= 'z') {
      digit = 1;
    } else if (ch >= '0' && ch <= '8') {
      // Entries are one above the digit in the name. Stopping at 8 keeps the entry number at 9 or
      // less, so it fits a single decimal digit of the order.
      const std::int32_t e = ch - '0' + 1;
      digit = e;
      const std::string head = name.substr(0, i) + " component GRM" + ch;
      // The existence test comes first, so the order of an entry is looked up only when the entry
      // number is in range.
      if (e > view.NRELMAT() || view.relmatOrder(e) == 0) {
        jobcontrol::QUEUEMESSAGE(job, head + " is undefined.", kAbort);
      } else if (view.relmatOrder(e) != n) {
        jobcontrol::QUEUEMESSAGE(job, head + " is the wrong size.", kAbort);
      } else if (view.relmatDiagonal(e)) {
        // The scores of mrm() terms weigh dense components only: refused before the fit.
        jobcontrol::QUEUEMESSAGE(job, head + " is diagonal; mrm() takes dense matrices only.", kAbort);
      } else if (!view.relmatHasMatrix(e)) {
        // A matrix held only as its inverse is turned back here, since the mrm terms need the
        // matrix itself.
        view.relmatReinvert(e);
        std::ostream& ksr = jobcontrol::CHANNEL(job, kKsr);
        ksr << " Note: mrm() terms need GRM not GIV and so reinverting GIV " << e << '\n'
            << "       See !MRM qualifier for alternatives.\n";
      }
    }
    order += digit * multiplier;
  }
  view.openMrmOutput();
  return order;
}

// Initial values of a record other than factor-analytic (steps after the count is known).
void initialValues(Job& job, STRUCVIEW& view, STRUCREC& rec, std::int32_t comp, float& termInit,
                   std::int32_t termConstraint, double d, bool wholeTerm) {
  // Later steps override earlier ones: defaults, the term's own start value, correlations, the
  // response covariances and last the argument string. The parameters are written above the
  // current count, into room that DEFINESTRUCT has already secured.
  MODELSTATE& ms = job.model;
  ParameterSet& ps = job.fit.params;
  const std::int32_t count = rec.word(StrucWord::kNParameters);
  const std::int32_t first = ps.count() + 1;
  const double dflt = d * ms.SIGMA2;
  for (std::int32_t q = first; q < first + count; ++q) {
    ps.value(q) = dflt;
    ps.constraint(q) = kFree;
    ps.type(q) = kVariance;
  }
  if (count == 1 && wholeTerm) {
    // A start value given on the term is remembered for the component, and without one the
    // remembered value is fetched. termInit is a reference, so EXPANDSTRUCT receives the fetched
    // value and writes it back to the term.
    if (termInit != 0.0f) view.setRemembered(comp, termInit);
    else termInit = view.remembered(comp);
    if (termInit != 0.0f) ps.value(first) = termInit;
    if (termConstraint > 0) ps.constraint(first) = termConstraint;
  }
  // Correlations and covariances carry their own type letters from the start, as the
  // structure forms give them at every iteration: a variance-parameter file read back
  // before the first iteration then meets the types it was written with.
  const std::int32_t cls = rec.word(StrucWord::kClass);
  if (cls >= 1 && cls <= 6) {
    // The correlations come first and the variant variances after them. An ar1h component with 5
    // levels has 6 parameters and a variant of 5, so one starts as a correlation and five keep the
    // variance default.
    const std::int32_t ncorr = count - rec.word(StrucWord::kVariant);
    for (std::int32_t q = first; q < first + ncorr; ++q) {
      ps.value(q) = kCorrStart;
      ps.type(q) = kCorrelation;
    }
  }
  if (cls == kClassUnstructured)
    for (std::int32_t i = 2; i <= rec.word(StrucWord::kDimension); ++i)
      for (std::int32_t j = 1; j < i; ++j) {
        const std::int32_t packed = i * (i - 1) / 2 + j;  // element (i, j) of the lower triangle
        // The bound keeps the type letters within this record's own parameters.
        if (packed <= count) ps.type(first + packed - 1) = kCovariance;
      }
  if (cls == kClassUnstructured || cls == kClassAnte) {
    const std::int32_t n = rec.word(StrucWord::kDimension);
    const std::int32_t tri = n * (n + 1) / 2;
    // The response covariance matrix is usable only when it was formed and has at least n traits.
    // Its packed elements, scaled by d, are then copied in the same row order.
    if (ms.VARYPTR != 0 && n <= ms.NTRAITS) {
      for (std::int32_t j = 0; j < tri; ++j) {
        double& g = ps.value(first + j);
        g = d * job.work.R(ms.VARYPTR + j);
        // A start of exactly zero is replaced while the parameter is free; under another
        // constraint the zero is kept.
        if (g == 0.0 && ps.constraint(first + j) == kFree) g = kZeroCovStart * ms.SIGMA2;
      }
    } else {
      // Without response covariances the diagonal gets twice the value already in the off-diagonal
      // elements, a correlation of 0.5. For n = 3 the diagonal offsets are 0, 2 and 5.
      for (std::int32_t i = 1; i <= n; ++i) ps.value(first + i * (i + 1) / 2 - 1) = 2.0 * dflt;
    }
  }
  const std::int32_t s = view.word(comp, 8);
  // Must run before the count is raised, because STRUCTCODES finds the record's parameters just
  // above the current count.
  if (s != 0) STRUCTCODES(job, view, s, comp);
  ps.setCount(ps.count() + count);
}

// Factor-analytic and reduced-rank components: defaults, argument string, and the rotation
// of facv() values given in the sibling program's order (specific variances last there).
void defineFactorAnalytic(Job& job, STRUCVIEW& view, STRUCREC& rec, std::int32_t comp) {
  ParameterSet& ps = job.fit.params;
  const std::int32_t count = rec.word(StrucWord::kNParameters);
  // Without room the record keeps no first parameter number, and no values are written.
  if (!roomFor(job, count)) return;
  FAINITVALUES(job.fit.params, rec);
  const std::int32_t first = ps.count() + 1;
  const std::int32_t s = view.word(comp, 8);
  if (s != 0) {
    STRUCTCODES(job, view, s, comp);
    const std::int32_t n = rec.word(StrucWord::kDimension);
    // The switch applies only to variant -1 with values from an argument string and file kind 0.
    // The range test on n keeps both ends of the rotation inside the record.
    if (rec.word(StrucWord::kVariant) == -1 && view.FILEKIND() == 0 && n > 0 && n <= count) {
      jobcontrol::QUEUEMESSAGE(job, "facv() parameters switched from Ombrix order to Korvane order.",
                               kWarning);
      double* values = &ps.value(first);
      // Moves the last n values to the front. With n = 3 and k = 1, loadings a b c followed by
      // specific variances p q r become p q r a b c.
      std::rotate(values, values + (count - n), values + count);
      std::int32_t* codes = &ps.constraint(first);
      // The constraint codes turn by the same amount, so each stays with its value.
      std::rotate(codes, codes + (count - n), codes + count);
    }
  }
  rec.word(StrucWord::kFirstParameter) = first;
  ps.setCount(ps.count() + count);
}

// Reads the two-digit-capable matrix number of a giv/grm component inside a product: the
// 4th character, with the 5th when that is not "("; 1 when the 4th is not a digit.
// Returns 0 for a malformed number (a 5th character that is neither "(" nor a digit).
std::int32_t productMatrixNumber(std::string_view name) {
  // "grm(" has no digit and means matrix 1; "grm2(" gives 2, "grm12(" gives 12 and "grm1x(" gives
  // 0, which EXPANDSTRUCT reports as undefined.
  if (name.size() < 4 || name[3] < '0' || name[3] > '9') return 1;
  std::int32_t m = name[3] - '0';
  if (name.size() > 4 && name[4] != '(') {
    if (name[4] < '0' || name[4] > '9') return 0;
    m = 10 * m + (name[4] - '0');
  }
  return m;
}

// Section level of a residual term named sat(f,level...) or at(f,level...).
std::int32_t sectionLevel(std::string_view name) {
  // A name without a comma has level 0. "sat(f,12)" gives 12 and "at(f,-3)" gives -3, and reading
  // stops at the first character that is not a digit.
  const std::size_t comma = name.find(',');
  if (comma == std::string_view::npos) return 0;
  std::size_t p = comma + 1;
  while (p < name.size() && name[p] == ' ') ++p;
  std::int32_t sign = 1, value = 0;
  if (p < name.size() && (name[p] == '-' || name[p] == '+')) sign = name[p++] == '-' ? -1 : 1;
  // The bound on value ends the reading before another digit could overflow 32 bits.
  for (; p < name.size() && name[p] >= '0' && name[p] <= '9' && value <= (INT32_MAX - 9) / 10; ++p)
    value = 10 * value + (name[p] - '0');
  return sign * value;
}

// Lets a variance structure cover several consecutive earlier terms. Walking back from the overlay
// term, sizes are subtracted until exactly nothing is left; the term reached then carries the
// structure and those between are marked covered. An overlay of size 30 after terms of 10 and 20
// leaves 10 and then 0, so the 10-level term gets the structure and the 20-level one is covered.
void overlays(Job& job, STRUCVIEW& view) {
  MODELSTATE& ms = job.model;
  std::vector<TERMREC>& terms = ms.MODELTERMS;
  const std::int32_t nterms = static_cast<std::int32_t>(terms.size());
  std::ostream& ksr = jobcontrol::CHANNEL(job, kKsr);
  auto tname = [&](std::int32_t i) { return view.name(termVariable(terms[i - 1])); };
  for (std::int32_t b = std::max(ms.NFIXED, 1); b <= nterms; ++b) {
    if (terms[b - 1].word(TermWord::kLink) != kLinkOverlay) continue;
    std::int32_t e = terms[b - 1].word(TermWord::kSize);
    for (std::int32_t j = b - 1; j >= 1; --j) {
      TERMREC& tj = terms[j - 1];
      // A term linked by kLinkAnd shares its columns with another term, so its size does not count
      // towards the total.
      if (tj.word(TermWord::kLink) != kLinkAnd) e -= tj.word(TermWord::kSize);
      if (e == 0) {
        // The link becomes the negated variable of the overlay term, and modelTermStructures reads
        // it back as the variable to expand in place of the term's own.
        tj.word(TermWord::kLink) = -termVariable(terms[b - 1]);
        ksr << "Note: Variance structure " << tname(b) << " applies to \n"
            << "      model term " << tname(j) << '\n';
        for (std::int32_t k = j + 1; k <= b - 1; ++k) ksr << "             and " << tname(k) << '\n';
        break;
      }
      // Tested after the exact match, so a structure may still end on the first term it is allowed
      // to cover. A negative remainder means the sizes straddle the structure.
      if (e < 0 || j <= ms.NFIXED + 1 || j == 1) {  // no term left to cover
        jobcontrol::QUEUEMESSAGE(job, "Failed to overlay " + tname(b), kAbort);
        jobcontrol::QUEUEMESSAGE(job, "The variance structure is expected after its model terms ",
                                 kAbort);
        ksr << "Error: Size of " << tname(b) << '\n'
            << "      does not allow it to overlay " << tname(j) << '\n';
        if (j < b - 1) ksr << "      to " << tname(b - 1) << '\n';
        break;
      }
      // Covered terms are skipped later by modelTermStructures; terms linked by kLinkAnd keep that
      // link and are skipped as well.
      if (tj.word(TermWord::kLink) != kLinkAnd) tj.word(TermWord::kLink) = kLinkCovered;
    }
  }
}

// Creates the structure records of the model terms, in term order. It must follow overlays, whose
// links decide which terms are skipped and which expand another variable.
void modelTermStructures(Job& job, STRUCVIEW& view) {
  MODELSTATE& ms = job.model;
  const double d = static_cast<double>(0.1f);
  const std::int32_t nterms = static_cast<std::int32_t>(ms.MODELTERMS.size());
  std::vector<std::int32_t> comps;
  for (std::int32_t i = std::max(ms.NFIXED, 1); i <= nterms; ++i) {
    TERMREC& t = ms.MODELTERMS[i - 1];
    const std::int32_t link = t.word(TermWord::kLink);
    if (link == kLinkNone || link == kLinkCovered || link == kLinkOverlay || link == kLinkAnd)
      continue;
    // A link below -3 is a negated variable left by overlays; otherwise the term's own variable is
    // expanded.
    const std::int32_t v = link < -3 ? -link : termVariable(t);
    // A pedigree factor without a link is a fixed term: it has no variance to point to.
    if (view.kind(v) == datainput::kPedFactor && link != 0) {
      // A pedigree term needs one record with one variance. Unless the link asks for its own
      // scale, the link value itself is stored as the parameter number.
      std::int32_t first = link;
      if (link == kLinkOwnScale) {
        const float init = t.real(TermWord::kInitial);
        // Constraint codes below 2 are replaced by kFree.
        const std::int32_t code = t.word(TermWord::kConstraint) >= 2 ? t.word(TermWord::kConstraint) : kFree;
        first = newParameter(job, init != 0.0f ? init : static_cast<double>(0.1f), code);
      }
      STRUCREC& r = appendRecord(job, view.levels(v), v, v, view.levels(v));
      r.word(StrucWord::kClass) = kClassPedigree;
      r.word(StrucWord::kNParameters) = 1;
      r.word(StrucWord::kFirstParameter) = first;
      // The link now names the record just appended, as a run of length 1, and no longer a
      // parameter.
      t.word(TermWord::kLink) = RECORDRUNLINK(static_cast<std::int32_t>(ms.STRUC.size()), 1);
    } else if (link != 0 || t.real(TermWord::kInitial) != 0.0f) {
      // A zero link with no start value expands nothing, as for a plain fixed term. For the others
      // a scale parameter is allowed, and starts are one tenth of SIGMA2.
      EXPANDSTRUCT(job, view, v, comps, true, t, false, d);
    }
  }
}

// Each diagonal record that follows a factor-analytic one gives its own pair of warnings, so one
// misplaced term can be named more than once. SETUPSTRUCTURES calls this before residual records
// exist, so it looks at model terms only.
void warnFactorAnalyticOrder(Job& job, STRUCVIEW& view) {
  const std::vector<STRUCREC>& st = job.model.STRUC;
  for (std::size_t a = 0; a < st.size(); ++a) {
    if (st[a].word(StrucWord::kClass) != kClassFactorAnalytic) continue;
    for (std::size_t b = a + 1; b < st.size(); ++b) {
      if (st[b].word(StrucWord::kClass) != kClassDiagonal) continue;
      jobcontrol::QUEUEMESSAGE(job, " Move model term " + view.name(st[b].word(StrucWord::kTerm)), kWarning);
      jobcontrol::QUEUEMESSAGE(
          job, " before " + view.name(st[a].word(StrucWord::kTerm)) + " in case some components are zero",
          kWarning);
    }
  }
}

// Residual sections named sat(f,level) or at(f,level) are put in ascending level order.
void sortSections(Job& job, STRUCVIEW& view) {
  // Must run before residualStructures, which appends the records in section order and links each
  // term to them.
  std::vector<TERMREC>& rt = job.model.RESIDTERMS;
  if (rt.size() < 2) return;
  std::vector<std::int32_t> level(rt.size());
  for (std::size_t i = 0; i < rt.size(); ++i) {
    const std::string n = view.name(termVariable(rt[i]));
    // One term with another kind of name leaves the whole list in its written order.
    if (!n.starts_with("sat(") && !n.starts_with("at(")) return;
    level[i] = sectionLevel(n);
    if (job.TRACEFLAG & 1) jobcontrol::CHANNEL(job, job.LISTUNIT) << ' ' << n << '\n';
  }
  if (std::is_sorted(level.begin(), level.end())) return;
  for (std::size_t i = 0; i + 1 < rt.size(); ++i) {
    // A selection sort, so that the level and its term record can be swapped together. Levels 3,
    // 1, 2 become 1, 3, 2 and then 1, 2, 3.
    const std::size_t m = std::min_element(level.begin() + i, level.end()) - level.begin();
    std::swap(level[i], level[m]);
    std::swap(rt[i], rt[m]);
  }
}

// A single residual term units.f over one trait: units is taken as the records of each
// level of the last component, e.g. 100 records over 5 times give a 20 x 5 structure.
void matchSingleResidual(Job& job, STRUCVIEW& view, TERMREC& t, std::int32_t f) {
  MODELSTATE& ms = job.model;
  // f is a 1-based record number, so f - 1 and f index the first and second record of the term.
  STRUCREC& r1 = ms.STRUC[f - 1];
  STRUCREC& r2 = ms.STRUC[f];
  const std::int64_t rows = ms.NDESIGNROWS;
  if (r2.word(StrucWord::kDimension) > 0 &&
      rows * r2.word(StrucWord::kDimension) == r1.word(StrucWord::kTermSize)) {
    // Here the term size counts every record once for each level of the second factor: 100 records
    // and 5 levels give 500, and the first dimension becomes 20.
    const std::int32_t perLevel = static_cast<std::int32_t>(rows / r2.word(StrucWord::kDimension));
    r1.word(StrucWord::kDimension) = perLevel;
    t.word(TermWord::kSize) = ms.NDESIGNROWS;
    r1.word(StrucWord::kTermSize) = r2.word(StrucWord::kTermSize) = ms.NDESIGNROWS;
    // The levels in the variable table are changed along with the records, so later readers of
    // either see the same sizes.
    view.setLevels(r1.word(StrucWord::kComponent), perLevel);
    view.setLevels(termVariable(t), ms.NDESIGNROWS);
  } else if (rows != r1.word(StrucWord::kTermSize)) {
    jobcontrol::CHANNEL(job, kKsr) << " Error: " << rows << " rows in design matrix do not match "
                                   << r1.word(StrucWord::kDimension) << " x "
                                   << r2.word(StrucWord::kDimension) << " structure of residual "
                                   << view.name(termVariable(t)) << '\n';
    jobcontrol::QUEUEMESSAGE(job, "Residual structure does not match data structure.", kAbort);
  }
}

// A two-dimensional residual section must keep every cell of its grid: a record dropped for
// a missing response leaves the row x column product without its row in the design. A section
// over units that the layout cut into runs of records per level (diag(f).id(units)) counts
// the factor's levels times all records, more than its grid: only fewer is a gap.
bool gridComplete(Job& job, STRUCVIEW& view, const TERMREC& t, std::int32_t rows, std::int32_t cols) {
  const std::int64_t cells = static_cast<std::int64_t>(rows) * cols;
  // The product is taken in 64 bits, so a large grid cannot overflow before the comparison.
  if (t.word(TermWord::kSize) >= cells) return true;
  jobcontrol::QUEUEMESSAGE(job, "Residual section " + view.name(termVariable(t)) + " keeps " +
                                    std::to_string(t.word(TermWord::kSize)) + " records of its " +
                                    std::to_string(rows) + " x " + std::to_string(cols) + " grid",
                           kAbort);
  jobcontrol::QUEUEMESSAGE(job, "include \"mv\" as a model term to estimate the missing values", kAbort);
  return false;
}

// Expands each residual term and, where a layout was found, gives its records the section's rows
// and columns. The section sizes must finally add up to the design rows.
void residualStructures(Job& job, STRUCVIEW& view) {
  MODELSTATE& ms = job.model;
  const double d = static_cast<double>(1.0f);
  std::vector<TERMREC>& rt = ms.RESIDTERMS;
  // The table holds two IWORK words for each section, rows and then columns, indexed by the
  // position of the term.
  const std::int64_t sectionTable = ms.spatial.SPATIALORDER[1];
  const bool layout = ms.spatial.SPATIALORDER[0] > 0;
  std::int32_t firstTermRecords = 0;
  std::vector<std::int32_t> comps;
  for (std::size_t i = 0; i < rt.size(); ++i) {
    TERMREC& t = rt[i];
    const std::int32_t f = static_cast<std::int32_t>(ms.STRUC.size()) + 1;
    // Setting the link to the next record number makes EXPANDSTRUCT base the term's record run
    // there.
    t.word(TermWord::kLink) = f;
    EXPANDSTRUCT(job, view, termVariable(t), comps, ms.SCALEFIXED != 0, t, true, d);
    // At least one record results, because EXPANDSTRUCT gives the last factor of a residual term
    // its own record when none was made before.
    const std::int32_t nrec = static_cast<std::int32_t>(ms.STRUC.size()) - f + 1;
    // The first section decides the shape: if it has two records, each later section must have two
    // as well.
    if (i == 0) firstTermRecords = nrec;
    const bool tabled = layout && sectionTable > 0;
    const std::int32_t rows = tabled ? job.work.I(sectionTable + 2 * static_cast<std::int64_t>(i)) : 0;
    const std::int32_t cols = tabled ? job.work.I(sectionTable + 2 * static_cast<std::int64_t>(i) + 1) : 0;
    // A layout that found no (rows, columns) for the section leaves the records' own count
    // to match the product, as without a layout.
    const bool paired = static_cast<std::int64_t>(rows) * cols >= 1;
    // Without a usable layout the records themselves must supply the second dimension's partner;
    // this applies to a single section over one trait.
    if (ms.NTRAITS == 1 && rt.size() == 1 && !paired && nrec == 2) matchSingleResidual(job, view, t, f);
    if (!tabled) continue;
    const std::int32_t last = static_cast<std::int32_t>(ms.STRUC.size());
    if (firstTermRecords == 2) {
      if (job.TRACEFLAG & 1) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%4d x%4d ", rows, cols);
        jobcontrol::CHANNEL(job, job.LISTUNIT) << buf << view.name(termVariable(t)) << '\n';
      }
      if (nrec != 2) {
        jobcontrol::QUEUEMESSAGE(job, "Residual section " + view.name(termVariable(t)) +
                                          " needs row and column components like the first",
                                 kAbort);
        continue;
      }
      if (static_cast<std::int64_t>(rows) * cols >= 1) {
        // An incomplete grid leaves the dimensions alone and goes on, so that further sections are
        // still checked and reported.
        if (!gridComplete(job, view, t, rows, cols)) continue;
        // The last record takes the columns and the one before it the rows, the order in which the
        // components were expanded.
        ms.STRUC[last - 1].word(StrucWord::kDimension) = cols;
        ms.STRUC[last - 2].word(StrucWord::kDimension) = rows;
        t.word(TermWord::kSize) = rows * cols;
      }
    } else if (nrec == 1) {
      // A one-record section has no grid, so its dimension is the number of records in the
      // section.
      ms.STRUC[last - 1].word(StrucWord::kDimension) = t.word(TermWord::kSize);
    } else {
      t.word(TermWord::kSize) = rows * cols;
    }
  }
  std::int64_t total = 0;
  for (const TERMREC& t : rt) total += t.word(TermWord::kSize);
  if (!rt.empty() && total != ms.NDESIGNROWS) {
    // The equations take the sections' rows in turn: sizes that do not add up would pair
    // records with the wrong residual rows, or with rows that do not exist.
    jobcontrol::QUEUEMESSAGE(job, "RTERMS do not match data rows!", kAbort);
    std::ostream& ksr = jobcontrol::CHANNEL(job, kKsr);
    for (const TERMREC& t : rt)
      ksr << "Rsection " << view.name(termVariable(t)) << " has " << t.word(TermWord::kSize) << " records.\n";
  }
}

void traceStructures(Job& job, STRUCVIEW& view) {
  std::ostream& out = jobcontrol::CHANNEL(job, job.LISTUNIT);
  out << "    Levels Code NPar  VH   K\n";
  const std::vector<STRUCREC>& st = job.model.STRUC;
  for (std::size_t k = 0; k < st.size(); ++k) {
    const STRUCREC& r = st[k];
    char buf[64];
    std::snprintf(buf, sizeof buf, "%3d%7d%5d%5d%4d%4d ", static_cast<int>(k + 1),
                  r.word(StrucWord::kDimension), r.word(StrucWord::kClass), r.word(StrucWord::kNParameters),
                  r.word(StrucWord::kVariant), r.word(StrucWord::kOrder));
    std::string label = view.name(r.word(StrucWord::kTerm));
    // A record with a component is labelled as term;component.
    if (r.word(StrucWord::kComponent) != 0)
      label.append(1, ';').append(view.name(r.word(StrucWord::kComponent)));
    out << buf << label << '\n';
  }
}

}  // namespace

// Pairwise covariances of the T traits, packed by rows. Each element uses the units where both
// traits are present, so every element has its own count and its own two sums; the matrix as a
// whole need not be positive definite.
void RESPCOVAR(Job& job, double* varY, const std::int64_t* rowStart, const double* designValues,
               std::int64_t ndesignRows, std::int32_t T, double missing) {
  const std::size_t tri = static_cast<std::size_t>(T) * (T + 1) / 2;
  std::vector<double> count(tri, 0.0), sumRow(tri, 0.0), sumCol(tri, 0.0);
  std::fill(varY, varY + tri, 0.0);
  auto packed = [](std::int32_t k, std::int32_t l) {  // 1-based (k, l), l <= k
    return static_cast<std::size_t>(k) * (k - 1) / 2 + l - 1;
  };
  // Design rows come in groups of T, one row per trait; rows beyond the last full group are not
  // read.
  const std::int64_t units = ndesignRows / T;
  std::vector<double> y(T);
  for (std::int64_t u = 0; u < units; ++u) {
    // rowStart holds 1-based positions, and the response is the value at the start of each design
    // row.
    for (std::int32_t k = 0; k < T; ++k) y[k] = designValues[rowStart[u * T + k] - 1];
    for (std::int32_t k = 1; k <= T; ++k) {
      if (y[k - 1] == missing) continue;
      for (std::int32_t l = 1; l <= k; ++l) {
        if (y[l - 1] == missing) continue;
        const std::size_t e = packed(k, l);
        count[e] += 1.0;
        sumRow[e] += y[k - 1];
        sumCol[e] += y[l - 1];
        varY[e] += y[k - 1] * y[l - 1];
      }
    }
  }
  for (std::int32_t k = 1; k <= T; ++k) {
    for (std::int32_t l = 1; l <= k; ++l) {
      const std::size_t e = packed(k, l);
      const double c = count[e];
      // Counts are whole numbers held as doubles, so this means fewer than two pairs, where the
      // divisor c - 1 would be zero or negative. Variance 1 and covariance 0 stand in.
      if (c < 1.5) {
        varY[e] = k == l ? 1.0 : 0.0;
        continue;
      }
      // Responses 1, 2, 3 have sum 6 and sum of squares 14, so the variance is (14 - 36 / 3) / 2 =
      // 1.
      varY[e] = (varY[e] - sumCol[e] * sumRow[e] / c) / (c - 1.0);
      // Covariances are halved, which draws the start values towards independence: a computed 5 is
      // stored as 2.5.
      if (k != l) varY[e] *= 0.5;
    }
  }
  if (job.LISTUNIT == kKsl) kernels::PRINTPACKED(jobcontrol::CHANNEL(job, job.LISTUNIT), "Var_Y", varY, T);
}

void GROWGAMMAS(Job& job, std::int32_t newSize) {
  // Failure to grow is recorded in the job status; the capacity is what roomFor tests afterwards.
  if (!job.fit.params.grow(newSize)) job.JOBSTATUS = job.PHASECODE;
}

// Overrides the start values and constraints of the record being defined. The record must be the
// last in STRUC, its parameters must already have room, and the parameter count must not yet
// include them. Values are written directly, without waiting for the whole string to be read, so a
// failure part way leaves the earlier ones changed.
void STRUCTCODES(Job& job, STRUCVIEW& view, std::int32_t s, std::int32_t comp) {
  ParameterSet& ps = job.fit.params;
  MODELSTATE& ms = job.model;
  jobcontrol::LINESTATE& line = job.line;
  const std::string failure = "Failed to parse arguments for " + name40(view, comp);
  // String numbers are 1-based, and the range is tested before the string is fetched.
  if (s > view.NASSIGN() || s < 1) {
    jobcontrol::QUEUEMESSAGE(job, failure, kAbort);
    line.JOBLINELEN = static_cast<std::int32_t>(jobcontrol::trimRight(line.JOBLINE).size());
    return;
  }
  // The string is scanned as the command line, so that its values follow the value-list
  // grammar (ranges, repeats, groups); the line is restored afterwards.
  const std::string saved = line.JOBLINE;
  const std::string body = view.assignBody(s);
  line.set(body);
  // Text beyond the width of the job line is not scanned.
  const int len = static_cast<int>(std::min<std::size_t>(body.size(), jobcontrol::kJobLineWidth));
  line.JOBLINELEN = len + 1;
  const std::int32_t count = ms.STRUC.back().word(StrucWord::kNParameters);
  const std::int32_t first = ps.count() + 1;
  // The command line is restored on failure as well, so each exit after the line has been replaced
  // must pass through here or the restore at the end.
  auto fail = [&](std::string_view text) {
    jobcontrol::QUEUEMESSAGE(job, text, kAbort);
    line.set(saved);
    line.JOBLINELEN = static_cast<std::int32_t>(jobcontrol::trimRight(line.JOBLINE).size());
  };
  int p = 1;
  while (p <= len) {
    const char ch = line.at(p);
    if (ch == ' ' || ch == ',') {
      ++p;
    } else if (ch == '!' && line.at(p + 1) == 'I') {
      while (p <= len && line.at(p) != ' ' && line.at(p) != ',') ++p;
    } else if (ch == '!' && line.at(p + 1) == 'G') {
      // Constraint letters: each sets the current parameter and all later ones, then the
      // current parameter moves on by its repeat count; the run ends below "0".
      p += 2;
      // With 3 parameters, "!G2PU" first sets all three to code 1 for P and moves on by 2, then
      // sets the third to code 3 for U. A last letter thus also fills the parameters that the
      // string does not reach.
      std::int32_t current = 0;
      // Blank, comma and "!" all sort below "0" and end the run.
      while (p <= len && static_cast<unsigned char>(line.at(p)) >= '0') {
        std::int32_t repeat = 0;
        while (p <= len && line.at(p) >= '0' && line.at(p) <= '9') {
          if (repeat <= count) repeat = 10 * repeat + (line.at(p) - '0');  // more reaches past the record anyway
          ++p;
        }
        const std::size_t letter = std::string_view("PZUF").find(line.at(p));
        // A repeat count with no letter after it, or a letter outside the four, is an error.
        if (p > len || letter == std::string_view::npos) return fail(failure);
        ++p;
        for (std::int32_t q = current; q < count; ++q)
          ps.constraint(first + q) = static_cast<std::int32_t>(letter) + 1;
        // A missing or zero repeat moves on by one, and the cap keeps current within the record.
        current = std::min(current + std::max(repeat, 1), count);
      }
    } else if (ch == '!') {
      return fail(failure);
    } else {
      int pos = p;
      std::vector<double> values;
      const std::int32_t got = jobcontrol::READVALUELIST(job, pos, values, count);
      if (job.JOBSTATUS > 0) return fail(failure);
      if (got == 0 || pos < p) return fail(failure);  // no number where values were expected
      // The list fills from the record's first parameter; if it is shorter than the record, the
      // remaining parameters keep their values.
      for (std::int32_t q = 0; q < got; ++q) ps.value(first + q) = values[q];
      p = pos + 1;
      while (p <= len && (line.at(p) == ' ' || line.at(p) == ',')) ++p;
      // After a list only the end or another "!" item may follow. Anything else is an excess value
      // when the list was already full, and otherwise a syntax error.
      if (p <= len && line.at(p) != '!') {
        if (got == count) return fail("Too many values in the list.");
        return fail(failure);
      }
    }
  }
  line.set(saved);
  line.JOBLINELEN = static_cast<std::int32_t>(jobcontrol::trimRight(line.JOBLINE).size());
}

// Turns the name of a variance function into class, parameter count, order and variant for the
// last record, then sets its start values. carried tells EXPANDSTRUCT whether the term already
// holds a variance: while it stays 0, a scale parameter is added afterwards.
void DEFINESTRUCT(Job& job, STRUCVIEW& view, std::int32_t comp, std::int32_t& carried,
                  float& termInit, std::int32_t termConstraint, double d, bool wholeTerm) {
  MODELSTATE& ms = job.model;
  STRUCREC& rec = ms.STRUC.back();
  const std::string name = view.name(comp);
  const std::int32_t n = view.levels(comp);
  const Decoded dec = decodeName(name, n);
  std::int32_t variant = dec.variant;
  const std::int32_t k = dec.order;
  // A trailing v or h supplies variances of its own, so it also counts as carrying the scale.
  carried += variant;
  const std::string_view fam = std::string_view(name).substr(0, 2);

  if (fam == "xf" || fam == "rr" || fam == "fa") {
    std::int32_t count = 0;
    faShape(name, n, k, count, variant);
    // For xfa and rr the k factor levels are part of n. Thus xfa2 with n = 5 leaves m = 3 and
    // passes, while xfa3 leaves 2 levels for 3 factors and is refused.
    const std::int32_t m = variant == -1 ? n : n - k;  // levels of the factor
    if (m < 1 || k > m) {
      jobcontrol::QUEUEMESSAGE(job, "Too many factors for the levels of " + name.substr(0, 40), kAbort);
      count = std::max(count, 0);
    }
    rec.word(StrucWord::kClass) = kClassFactorAnalytic;
    rec.word(StrucWord::kNParameters) = count;
    rec.word(StrucWord::kVariant) = variant;
    rec.word(StrucWord::kOrder) = k;
    // Set outright, because the variant added above may have been -1.
    carried = 1;
    defineFactorAnalytic(job, view, rec, comp);
    return;
  }

  std::int32_t cls = kClassIdentity, count = 0, order = k;
  if (fam == "ar") {
    const bool arma = name.starts_with("arm");
    cls = arma ? kClassARMA : kClassAR;
    // The arma form has two parameters whatever digit the name shows; the others have one per
    // order.
    count = arma ? 2 : k;
  } else if (fam == "co") {
    cls = kClassCorrelation;
    count = 1;
  } else if (fam == "di") {
    cls = kClassDiagonal;
    count = n;
    carried = 1;
  } else if (fam == "id") {
    carried = 1;
  } else if (fam == "gi" || fam == "gr" || fam == "nr") {
    // Relationship matrices use negative classes, one beyond the number in the name: order 2 gives
    // class -3.
    cls = fam == "nr" ? kClassPedigree : -(k + 1);
    count = wholeTerm ? 1 : carried;
    // The matrix is scaled by the parameter counted above, so a suffix adds no further one.
    if (fam != "nr") variant = 0;
    if (wholeTerm) carried = 1;
  } else if (fam == "mr") {
    cls = kClassMRM;
    order = mrmOrder(job, view, comp, n);
    carried = order;
    // One parameter for each character between "mrm" and the parenthesis: in "mrmn2(" the
    // parenthesis is at offset 5, giving 5 + 1 - 4 = 2.
    count = static_cast<std::int32_t>(std::min<std::size_t>(name.find('('), 8)) + 1 - 4;
  } else if (fam == "us") {
    cls = kClassUnstructured;
    // A full lower triangle holds its own variances on the diagonal, hence carried is 1 and no
    // scale is added.
    count = n * (n + 1) / 2;
    carried = 1;
  } else if (fam == "an") {
    cls = kClassAnte;
    count = n * (n + 1) / 2;
    variant = 0;
    carried = 1;
  } else {
    jobcontrol::QUEUEMESSAGE(job, "E51 Undefined variance structure " + name.substr(0, 40), kAbort);
  }

  rec.word(StrucWord::kClass) = cls;
  // The variant counts the extra variances: ar1v has 1 + 1 = 2 parameters, and ar1h with 5 levels
  // has 1 + 5 = 6.
  rec.word(StrucWord::kNParameters) = count + variant;
  rec.word(StrucWord::kOrder) = order;
  rec.word(StrucWord::kVariant) = variant;
  if (rec.word(StrucWord::kNParameters) <= 0) {
    rec.word(StrucWord::kNParameters) = std::max(rec.word(StrucWord::kNParameters), 0);
    // A component without parameters keeps a first parameter number of 0, which EXPANDSTRUCT
    // relies on when it adds the scale there.
    return;
  }
  if (!roomFor(job, rec.word(StrucWord::kNParameters))) return;
  rec.word(StrucWord::kFirstParameter) = job.fit.params.count() + 1;
  // The record's class, count and variant must be in place by now, since the start values are
  // chosen from them.
  initialValues(job, view, rec, comp, termInit, termConstraint, d, wholeTerm);
}

void EXPANDSTRUCT(Job& job, STRUCVIEW& view, std::int32_t termVar,
                  std::vector<std::int32_t>& components, bool addScale, TERMREC& term,
                  bool residual, double d) {
  // Splits a term into factors and turns them into a run of records, one for each factor with a
  // structure and one for each stretch of plain factors. It then settles the term's link and, if
  // no component carries a variance, adds one scale parameter.
  MODELSTATE& ms = job.model;
  // Flatten the interactions into the components in written order.
  components.assign(1, termVar);
  for (std::size_t p = 0; p < components.size(); ++p) {
    // The same position is tested again after a split, so nested interactions unfold in place:
    // (a.b).c becomes a.b, c and then a, b, c.
    while (view.kind(components[p]) == datainput::kInteraction) {
      const std::int32_t v = components[p];
      components[p] = view.word(v, 3);
      components.insert(components.begin() + p + 1, view.word(v, 4));
    }
  }
  const std::size_t ncomp = components.size();
  const bool product = ncomp > 1;
  const std::int32_t S0 = static_cast<std::int32_t>(ms.STRUC.size());
  const std::int32_t entryLink = term.word(TermWord::kLink);
  const std::int32_t termSize = view.levels(termVar);
  std::int32_t P = 1, L = 0, carried = 0, made = 0;
  float termInit = term.real(TermWord::kInitial);

  for (std::size_t idx = 0; idx < ncomp; ++idx) {
    const std::int32_t c = components[idx];
    const std::int32_t kind = view.kind(c);
    const bool own = kind == datainput::kVarianceFunction || kind == datainput::kPedFactor ||
                     (residual && idx + 1 == ncomp && made == 0);
    if (!own) {
      // Plain factors are gathered into one dimension. Factors of 3 and 4 levels before an ar1
      // component give a record of dimension 12, written when the ar1 is reached. L keeps the last
      // factor with more than one level as the label.
      P *= view.levels(c);
      if (view.levels(c) > 1) L = c;
      continue;
    }
    if (P > 1) {
      // The pending plain factors go first, so the records stay in the written order of the
      // factors.
      appendRecord(job, P, termVar, L, termSize);
      ++made;
      P = 1;
    }
    STRUCREC& rec = appendRecord(job, view.levels(c), termVar, c, termSize);
    ++made;
    if (kind == datainput::kPedFactor) {
      rec.word(StrucWord::kClass) = kClassPedigree;
      // No parameter is given here and carried is unchanged, so the scale can be added at the end.
      continue;
    }
    if (kind != datainput::kVarianceFunction) continue;  // the last plain factor of a residual term
    const std::string name = view.name(c);
    if (product && name.starts_with("g")) {
      const std::int32_t m = productMatrixNumber(name);
      // Number m uses entry m + 1, so m must be below the number of matrices.
      if (m < 1 || m >= view.NRELMAT())
        jobcontrol::QUEUEMESSAGE(job, "Undefined GRM matrix " + name.substr(0, 40), kAbort);
      rec.word(StrucWord::kClass) = -(m + 1);
    } else if (product && name.starts_with("nrm")) {
      rec.word(StrucWord::kClass) = kClassPedigree;
    } else if (!name.starts_with("id(")) {
      // An identity component needs nothing beyond the shared words. For the others, wholeTerm is
      // true only when the term is this single component.
      DEFINESTRUCT(job, view, c, carried, termInit, term.word(TermWord::kConstraint), d, !product);
    }
  }
  // Trailing plain factors close the run. A term with plain factors alone makes no records and
  // keeps the link it came with.
  if (P > 1 && made > 0) {
    appendRecord(job, P, termVar, L, termSize);
    ++made;
  }
  term.setReal(TermWord::kInitial, termInit);

  const std::int32_t ngamma = job.fit.params.count();
  if (ngamma + 10 >= job.fit.params.capacity()) GROWGAMMAS(job, std::max(2 * ngamma, ngamma + 11));

  // A positive link on entry is the first record number, as residualStructures sets it; otherwise
  // the run starts at the first record appended here.
  const std::int32_t base = entryLink >= 1 ? entryLink : S0 + 1;
  std::int32_t link = made > 0 ? RECORDRUNLINK(base, made) : entryLink;
  if (LINKFIRSTRECORD(link) == kLinkOwnScale) {
    if (link == kLinkOwnScale) {
      // A link still equal to kLinkOwnScale gets one variance parameter, and the link becomes its
      // number. The start value is the term's own, or d * SIGMA2 when that is zero.
      if (term.real(TermWord::kInitial) == 0.0f)
        term.setReal(TermWord::kInitial, static_cast<float>(d * ms.SIGMA2));
      const std::int32_t code =
          term.word(TermWord::kConstraint) >= 2 ? term.word(TermWord::kConstraint) : kFree;
      link = newParameter(job, term.real(TermWord::kInitial), code);
    } else {
      // The run is numbered from the term's own first record, replacing the base taken from the
      // entry link.
      link = RECORDRUNLINK(S0 + 1, made);
    }
  }
  term.word(TermWord::kLink) = link;

  if (carried == 0 && made > 0 && addScale) {
    std::int32_t r = static_cast<std::int32_t>(ms.STRUC.size());
    const STRUCREC& last = ms.STRUC[r - 1];
    // Chooses the record that receives the scale. If the last one has no parameters and the rest
    // of the term is smaller than it, the record before is used: a term of 60 with a last
    // dimension of 20 leaves 3, so the scale goes one back; with a last dimension of 5 it leaves
    // 12 and stays.
    if (last.word(StrucWord::kNParameters) == 0 && made > 1 && last.word(StrucWord::kDimension) > 0 &&
        term.word(TermWord::kSize) / last.word(StrucWord::kDimension) < last.word(StrucWord::kDimension))
      --r;
    const std::int32_t q = newParameter(job, d * ms.SIGMA2, kFree);
    if (q == 0) return;
    STRUCREC& rec = ms.STRUC[r - 1];
    // The scale counts as the record's last parameter. For ar1(row).ar1(col) the second record
    // ends with 2 parameters and variant 1, the same layout as ar1v.
    rec.word(StrucWord::kNParameters) += 1;
    rec.word(StrucWord::kVariant) = 1;
    // A record with parameters of its own keeps its first number, as its parameters are addressed
    // as one run from there.
    if (rec.word(StrucWord::kFirstParameter) == 0) rec.word(StrucWord::kFirstParameter) = q;
  }
}

// The order matters: overlays sets links that modelTermStructures reads, the factor-analytic check
// needs the model-term records, and sections must be sorted before residualStructures numbers
// their records.
void SETUPSTRUCTURES(Job& job, STRUCVIEW& view) {
  overlays(job, view);
  modelTermStructures(job, view);
  warnFactorAnalyticOrder(job, view);
  sortSections(job, view);
  residualStructures(job, view);
  if (job.TRACEFLAG & 1) traceStructures(job, view);
}

namespace {

// The structure set-up's view of the job's records.
class JobStrucView : public STRUCVIEW {
 public:
  // Holds a reference to the job, which must outlive the view.
  explicit JobStrucView(Job& job) : job_(job) {}
  std::int32_t kind(std::int32_t v) const override { return VWORD(job_, v, VarWord::kKind); }
  std::int32_t levels(std::int32_t v) const override { return VWORD(job_, v, VarWord::kLevels); }
  void setLevels(std::int32_t v, std::int32_t n) override { VWORD(job_, v, VarWord::kLevels) = n; }
  std::int32_t word(std::int32_t v, int k) const override { return VWORD(job_, v, k); }
  // The remembered start value shares the word that holds a variable's mean.
  float remembered(std::int32_t v) const override { return VREAL(job_, v, VarWord::kMean); }
  void setRemembered(std::int32_t v, float value) override { SETVREAL(job_, v, VarWord::kMean, value); }
  // Numbers below 1 name no variable and give an empty string instead of a table lookup.
  std::string name(std::int32_t v) const override { return v >= 1 ? VNAME(job_, v) : std::string(); }
  std::int32_t NRELMAT() const override { return NRELMATS(job_); }
  std::int32_t relmatOrder(std::int32_t e) const override { return RELMATORDER(job_, e); }
  bool relmatHasMatrix(std::int32_t e) const override {
    return relmat::field(job_.relmat.entry(e), relmat::kMatValues) != 0;
  }
  void relmatReinvert(std::int32_t e) override {
    // The routine is optional; where none is set the entry is left as it is.
    if (job_.routines.MRMREINVERT) job_.routines.MRMREINVERT(job_, e);
  }
  bool relmatDiagonal(std::int32_t e) const override {
    const relmat::RELMATENTRY& t = job_.relmat.entry(e);
    // The kind is read from the matrix when one is stored, and from the inverse otherwise.
    const std::int64_t kind = relmat::field(t, relmat::kMatValues) != 0 ? relmat::field(t, relmat::kMatKind)
                                                                           : relmat::field(t, relmat::kInvKind);
    return kind == relmat::kDiagonal;
  }
  void openMrmOutput() override {
    // Opened at the first mrm component; later ones find the channel open and keep writing to the
    // same file.
    if (!jobcontrol::CHANNELOPEN(job_, kMrm))
      jobcontrol::OPENCHANNEL(job_, kMrm, job_.files.OUTSTEM + ".mrm", false);
  }
  std::int32_t NASSIGN() const override { return ASSIGNCOUNT(job_); }
  // s is 1-based and must lie within 1 to NASSIGN; STRUCTCODES checks that before calling.
  std::string assignBody(std::int32_t s) const override { return job_.model.INITSTRINGS[s - 1].second; }
  std::int32_t FILEKIND() const override { return job_.files.FILEKIND; }

 private:
  Job& job_;
};

}  // namespace

void SETUPSTRUCTURES(Job& job) {
  // The view lives just for this call, and the set-up keeps no pointer to it.
  JobStrucView view(job);
  SETUPSTRUCTURES(job, view);
}

}  // namespace korvane::model
