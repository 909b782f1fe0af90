// The design entries of one variable for one record or prediction cell, the merge of and()
// entries, and the averaging of prediction rows.
#include "model/designrow.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "datainput/levels.h"
#include "jobcontrol/job.h"
#include "model/deps.h"

namespace korvane::model {

using datainput::kAlphaFactor;
using datainput::kBuiltin;
using datainput::kDesignFunction;
using datainput::kGroup;
using datainput::kIntFactor;
using datainput::kPedFactor;
using datainput::kValueList;
using datainput::kVarianceFunction;
using datainput::kVariate;
using datainput::levelOf;
using datainput::VarWord;
using jobcontrol::kAbort;
using jobcontrol::kError;
using jobcontrol::QUEUEMESSAGE;

namespace {

// The output of one DESIGNROW call.
struct Row {
  // The arrays belong to the caller and are filled from element 0. They must have room for what is
  // added; ROWENTRIES gives the number to reserve.
  double* values;
  std::int32_t* columns;
  // Equation offset: level or column i of the variable lands in equation o + i, so level 1 is at o
  // + 1.
  std::int32_t o;
  // A reference to the caller's counter, so each add() is visible to the caller at once and also
  // fixes where the next entry goes.
  std::int32_t& count;
  std::int32_t& missing;
  double aboveLevels = 0.0;  // a level value above the variable's level count, 0 when none

  void add(std::int32_t column, double value) {
    values[count] = value;
    columns[count] = column;
    ++count;
  }
  // A covariate entry: none for 0; the missing code is written and flagged.
  void covariate(double v) {
    if (v == 0.0) return;
    add(o + 1, v);
    if (v == MISSINGVALUE8) missing = -1;
  }
  // A level entry of a variable with `levels` levels (no bound when 0): a value above the
  // count would reach the equations of later terms, so it gives no entry and is reported.
  void level(double s, std::int32_t levels) {
    // Written as a negated test so that NaN is rejected along with 0 and negative values; these
    // give no entry and no report.
    if (!(s >= 1.0)) return;
    // The bound is levels + 1 because the value is truncated below: with 5 levels, 5.9 counts as
    // level 5 and 6.0 is rejected. Only the value is kept here; DESIGNROW queues the message.
    if (levels > 0 && s >= levels + 1.0) {
      aboveLevels = s;
      return;
    }
    // Without a level count the value must still fit a 32-bit integer, otherwise the cast below is
    // undefined.
    if (levels <= 0 && s >= 2147483648.0) return;
    add(o + static_cast<std::int32_t>(s), 1.0);
  }
  // w is zero-based, so w[0] belongs to level 1. Zero weights are written as entries too.
  void weights(std::int32_t c, const double* w) {
    for (std::int32_t i = 1; i <= c; ++i) add(o + i, w[i - 1]);
  }
  void even(std::int32_t n) {
    // With n = 4 each level gets 0.25. When n is 0 the loop does not run, so nothing is divided by
    // zero.
    for (std::int32_t i = 1; i <= n; ++i) add(o + i, 1.0 / n);
  }
};

// Pads or cuts the name to exactly 40 characters for the message texts.
std::string name40(Job& job, std::int32_t v) {
  std::string n = VNAME(job, v);
  n.resize(40, ' ');
  return n;
}

bool begins(Job& job, std::int32_t v, std::string_view p) { return VNAMEBEGINS(job, v, p); }

// The factor weights of a prediction slot, or equal weights over n levels. `cap` limits the
// number of weights taken (Trait).
void factorAverage(Job& job, const PREDCONTEXT* pred, std::int32_t e, std::int32_t n, Row& row,
                   std::int32_t cap) {
  // Without a prediction context the slot is 0 and the equal weights at the end apply.
  const std::int32_t s = pred ? FINDPREDTERM(job, *pred, e) : 0;
  if (s >= 1) {
    // The search runs over slots 1..NPF, but the weights come from the statement's own copy: with
    // BASE = 10 and s = 2 that is slot 12, element 11.
    const auto& slot = (*pred->SLOTS)[pred->BASE + s - 1];
    // Element 6 is the workspace position of the weights and element 5 their number. A position of
    // 0 means that none are held, so control falls through to equal weights.
    if (slot[6] > 0) {
      row.weights(std::min(slot[5], cap), job.work.RPTR(slot[6]));
      return;
    }
  }
  row.even(n);
}

// Mean of a covariate (its data summary), the value at which a function of it is averaged.
double covariateMean(Job& job, std::int32_t x) { return x >= 1 ? VREAL(job, x, VarWord::kMean) : 0.0; }

// PREDAVERAGE: the averaged entries of a variable not fixed by the prediction cell.
void PREDAVERAGE(Job& job, const PREDCONTEXT* pred, std::int32_t e, double p, Row& row) {
  const std::int32_t kind = VKIND(job, e);
  const std::int32_t n = VLEVELS(job, e);
  // A variate whose level count is not 1 is treated as a factor and spread over its levels,
  // matching the split that DESIGNROW makes for kind 0.
  if (kind == kIntFactor || kind == kAlphaFactor || kind == kPedFactor || (kind == kVariate && n != 1)) {
    factorAverage(job, pred, e, n, row, n);
  } else if (kind == kVariate) {
    // A covariate is averaged at its mean.
    row.covariate(covariateMean(job, e));
  } else if (kind == kBuiltin) {
    // Built-in terms outside this chain, such as units and mv, give no entries when averaged,
    // since their columns belong to single records or missing responses.
    if (begins(job, e, "mu")) row.covariate(1.0);
    else if (begins(job, e, "Half") || begins(job, e, "half")) row.covariate(0.5);
    else if (begins(job, e, "val(")) row.covariate(p);
    else if (begins(job, e, "Tr")) factorAverage(job, pred, e, n, row, n);
  } else if (kind == kDesignFunction) {
    // Word kTable holds the number of the variable the function is applied to; its mean is taken,
    // or 0 when that number is below 1.
    const double xbar = covariateMean(job, VWORD(job, e, VarWord::kTable));
    if (begins(job, e, "at(")) {
      // The average of a 0/1 indicator over equally weighted levels: with 4 levels the entry is
      // 0.25.
      row.covariate(1.0 / VLEVELS(job, VWORD(job, e, VarWord::kTable)));
    } else if (begins(job, e, "dev(") || begins(job, e, "lin(")) {
      row.covariate(xbar);
    } else if (begins(job, e, "log(")) {
      // The function is evaluated at the mean, which is not the mean of the function. An argument
      // that is not positive gives the missing code, which covariate() writes and flags.
      row.covariate(xbar + p > 0 ? std::log(xbar + p) : MISSINGVALUE8);
    } else if (begins(job, e, "sqrt(")) {
      row.covariate(xbar + p > 0 ? std::sqrt(xbar + p) : MISSINGVALUE8);
    } else if (begins(job, e, "spl(") || begins(job, e, "pol(") || begins(job, e, "leg(")) {
      QUEUEMESSAGE(job, "E36 PREDICT avespl/pol/leg error", kError);
    } else if (begins(job, e, "fac(")) {
      QUEUEMESSAGE(job, "E36 PREDICT fac", kError);
    } else if (begins(job, e, "cos(")) {
      row.covariate(std::cos(xbar / p));
    } else if (begins(job, e, "sin(")) {
      row.covariate(std::sin(xbar / p));
    } else if (begins(job, e, "c(")) {
      const std::int32_t s = pred ? FINDPREDTERM(job, *pred, e) : 0;
      if (s < 1) return;
      const auto& slot = (*pred->SLOTS)[pred->BASE + s - 1];
      // The slot counts the levels of the factor, one more than the contrasts.
      if (slot[7] - 2 != n) QUEUEMESSAGE(job, "Failed prediction averaging of " + name40(job, e), kError);
      if (slot[6] < 1) return;
      // The last weight belongs to the level without a column of its own, so 3 weights serve 2
      // contrasts.
      const std::int32_t c = slot[5] - 1;
      if (c != n) {
        QUEUEMESSAGE(job, "Failed prediction averaging of " + name40(job, e), kError);
        return;
      }
      const double* w = job.work.RPTR(slot[6]);
      // The last level is coded -1 in each contrast, so averaging subtracts its weight: weights
      // 0.2, 0.3, 0.5 give entries -0.3 and -0.2. This must stay in step with the c( coding in
      // designFunctionEntries.
      for (std::int32_t i = 1; i <= c; ++i) row.add(row.o + i, w[i - 1] - w[c]);
    } else if (begins(job, e, "ide")) {
      row.even(n);
    } else if (begins(job, e, "uni(") || begins(job, e, "zero(")) {
    } else if (begins(job, e, "val(")) {
      row.covariate(p);
    } else {
      QUEUEMESSAGE(job, "Unable to form " + name40(job, e), kAbort);
    }
  } else if (kind == kValueList) {
    // For a value list, word kDate is the number of values and word kTable the position of the
    // first. Values 2, 4 and 6 give the single entry 4; an empty list gives none.
    const std::int32_t nv = VWORD(job, e, VarWord::kDate);
    double sum = 0.0;
    for (std::int32_t i = 0; i < nv; ++i) sum += job.work.R(VWORD(job, e, VarWord::kTable) + i);
    if (nv > 0) row.add(row.o + 1, sum / nv);
  }
}

// Rows of a covariate basis (spl, pol, leg): a record's row by RECORDMAP, a prediction
// value's row by interpolation.
void basisRow(Job& job, std::int32_t e, std::int32_t R, double S, Row& row) {
  const std::int32_t n = VLEVELS(job, e);
  // P addresses the row count of the stored basis. The word before it holds the position of the
  // record map, and the table starts in the word after it.
  const std::int64_t P = VWORD(job, e, VarWord::kMissing);
  const auto m = static_cast<std::int32_t>(job.work.R(P));
  const double* table = job.work.RPTR(P + 1);
  // The values go straight into the caller's array instead of through add(), so the columns and
  // the count have to be brought up to date at the end.
  double* out = row.values + row.count;
  if (R >= 1) {
    const auto mapPos = static_cast<std::int64_t>(job.work.R(P - 1));
    const std::int32_t i = job.work.I(mapPos + R - 1);
    // Map numbers start at 1; a lower number means that the record has no basis row, and it gets
    // no entries.
    if (i < 1) return;
    // Table rows have n + 1 values, the first being the key, which is skipped. With n = 3, row 2
    // occupies elements 4 to 7 and its coefficients are elements 5 to 7.
    for (std::int32_t c = 0; c < n; ++c) out[c] = table[(i - 1) * (n + 1) + 1 + c];
  } else {
    INTERPTABLE(out, n, m, table, S);
  }
  for (std::int32_t c = 1; c <= n; ++c) row.columns[row.count + c - 1] = row.o + c;
  row.count += n;
}

// Key table of an mbf() term: rows of n + 1 values from RWORK(word 5), keys ascending.
void keyRow(Job& job, std::int32_t e, std::int32_t Q, double S, Row& row) {
  const std::int32_t n = VLEVELS(job, e);
  const std::int32_t rows = VWORD(job, e, VarWord::kMissing);
  const double* table = job.work.RPTR(VWORD(job, e, VarWord::kDate));
  auto key = [&](std::int32_t i) { return table[(i - 1) * (n + 1)]; };
  std::int32_t lo = 1, hi = rows, found = 0;
  // The row count is tested first because key(1) cannot be read from an empty table. Values
  // outside the key range skip the search and are handled as not found.
  if (rows >= 1 && S >= key(1) - 1e-8 && S <= key(rows) + 1e-8) {
    while (lo <= hi && found == 0) {
      const std::int32_t mid = (lo + hi) / 2;
      // Keys match within 1e-8, so rounding in the data does not lose a match. The tolerance has
      // to be tested before the direction is chosen.
      if (std::abs(S - key(mid)) < 1e-8) found = mid;
      else if (S < key(mid)) hi = mid - 1;
      else lo = mid + 1;
    }
  }
  if (found == 0) {
    // Word kPrune counts the misses of this term, and only the first one is printed, so a long
    // data set does not flood the output.
    if (++VWORD(job, e, VarWord::kPrune) == 1) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.5G", S);
      jobcontrol::CHANNEL(job, kKsr) << " MBF coefficients for " << buf << " missing for " << VNAME(job, e)
                                     << " at record " << Q << '\n';
    }
    return;
  }
  for (std::int32_t c = 1; c <= n; ++c) row.add(row.o + c, table[(found - 1) * (n + 1) + c]);
}

// The term is recognised by how its name begins; no data value is needed. Record 7 gives units an
// entry at o + 7, and the third missing response gives mv an entry of -1 at o + 3. Prediction rows
// have no record and so no units entry.
void builtinEntries(Job& job, std::int32_t e, std::int32_t R, std::int32_t k, std::int32_t mvIndex,
                    Row& row) {
  if (begins(job, e, "mu")) row.add(row.o + 1, 1.0);
  else if (begins(job, e, "units")) { if (R >= 1) row.add(row.o + R, 1.0); }
  else if (begins(job, e, "Zero") || begins(job, e, "zero")) {}
  else if (begins(job, e, "Half") || begins(job, e, "half")) row.add(row.o + 1, 0.5);
  else if (begins(job, e, "val("))
    row.covariate(VREAL(job, e, VarWord::kMean));
  else if (begins(job, e, "mv")) { if (mvIndex >= 1) row.add(row.o + mvIndex, -1.0); }
  else if (begins(job, e, "Tr")) row.add(row.o + k, 1.0);
}

void designFunctionEntries(Job& job, std::int32_t e, std::int32_t n, double S, double p,
                           std::int32_t R, std::int32_t Q, Row& row) {
  const auto l = levelOf(S);
  // The comparison is exact: a record contributes 1 when its value equals p and nothing otherwise.
  if (begins(job, e, "at(")) { if (S == p) row.add(row.o + 1, 1.0); }
  else if (begins(job, e, "dev(")) row.covariate(S);
  else if (begins(job, e, "log(")) row.covariate(S + p > 0 ? std::log(S + p) : MISSINGVALUE8);
  else if (begins(job, e, "tr(")) row.covariate(p == 0 ? S : S * p);
  else if (begins(job, e, "sqrt(")) row.covariate(S + p >= 0 ? std::sqrt(S + p) : MISSINGVALUE8);
  else if (begins(job, e, "mbf(")) keyRow(job, e, Q, S, row);
  else if (begins(job, e, "spl(") || begins(job, e, "pol(") || begins(job, e, "leg(")) basisRow(job, e, R, S, row);
  else if (begins(job, e, "fac(")) {
    if (R >= 1) {
      const std::int64_t P = VWORD(job, e, VarWord::kMissing);
      const auto mapPos = static_cast<std::int64_t>(job.work.R(P - 1));
      // The class comes from the map FORMFACFN stores, not from S. Class 0 marks a record with a
      // missing value and gives no entry.
      const std::int32_t c = job.work.I(mapPos + R - 1);
      if (c >= 1) row.add(row.o + c, 1.0);
    } else {
      QUEUEMESSAGE(job, "E36 PREDICT fac", kError);
    }
  }
  else if (begins(job, e, "cos(")) row.covariate(std::cos(S / p));
  else if (begins(job, e, "sin(")) row.covariate(std::sin(S / p));
  else if (begins(job, e, "lin(")) row.covariate(S);
  else if (begins(job, e, "ide") || begins(job, e, "id(")) {
    if (l >= 1 && l <= n) row.add(row.o + l, 1.0);
  } else if (begins(job, e, "ref(")) {
    // The level held in word kSkip gets no entry, while the others keep their column numbers: with
    // level 1 skipped, level 3 is still at o + 3.
    if (l >= 1 && l != VWORD(job, e, VarWord::kSkip) && l <= n) row.add(row.o + l, 1.0);
  } else if (begins(job, e, "c(")) {
    // Sum-to-zero coding: levels 1..n have their own column, and a level above n gets -1 in each
    // of them. With n = 2, level 3 gives -1, -1.
    if (l >= 1 && l <= n) row.add(row.o + l, 1.0);
    else if (l > n) for (std::int32_t i = 1; i <= n; ++i) row.add(row.o + i, -1.0);
  } else if (begins(job, e, "uni(")) {
    // Records whose value equals p each get a column of their own, numbered by record, so
    // prediction rows have none.
    if (S == p && R >= 1) row.add(row.o + R, 1.0);
  } else if (begins(job, e, "xtd(")) {
    // The extended design of X: X's indicator; the columns after X's levels are the factors
    // of an extended factor-analytic structure, which take no data.
    if (l >= 1 && l <= VLEVELS(job, VWORD(job, e, VarWord::kTable))) row.add(row.o + l, 1.0);
  } else if (begins(job, e, "val("))
    row.covariate(p);
  else if (begins(job, e, "zero(")) {}
  else QUEUEMESSAGE(job, "Unable to form " + name40(job, e), kAbort);
}

}  // namespace

// Works in three steps: find the variable that supplies the design, find its value S for this
// record or cell, then either deal with a missing S or form entries according to the variable's
// kind.
void DESIGNROW(Job& job, std::int32_t entry, double* values, std::int32_t* columns, std::int32_t o,
               std::int32_t& count, std::int32_t R, std::int32_t Q, std::int32_t k,
               std::int32_t mvIndex, const float* fill, std::int32_t& missing,
               const PREDCONTEXT* pred) {
  count = 0;
  missing = 0;
  // Row holds references to count and missing, so both must be reset before any entry is added.
  Row row{values, columns, o, count, missing};
  const std::int32_t n = entry > 0 ? VLEVELS(job, entry) : 0;
  const double p = entry > 0 ? VREAL(job, entry, VarWord::kMean) : 0.0;
  std::int32_t e = entry;
  // A variance function has no design of its own; the variable in its word kTable supplies the
  // data and the kind from here on. n and p still belong to the original entry.
  if (e > 0 && VKIND(job, e) == kVarianceFunction) e = VWORD(job, e, VarWord::kTable);

  double S;
  const std::int32_t column = e > 0 ? VWORD(job, e, VarWord::kColumn) : 0;
  if (e <= 0) S = k;
  else if (column == 0) S = k != 0 ? k : MISSINGVALUE8;
  else if (R >= 1) S = DATAVALUE(job, column, R);
  else S = fill[column - 1];
  if (S == MISSINGVALUE8) {
    // Only R = 0 is averaged over. Data records and added grid cells (negative R) are flagged
    // missing and return without entries.
    if (R != 0) {
      missing = -1;
      return;
    }
    if (e > 0) PREDAVERAGE(job, pred, e, p, row);
    return;
  }
  if (e <= 0) {
    row.level(S, 0);
    return;
  }
  const std::int32_t ne = VLEVELS(job, e);
  switch (VKIND(job, e)) {
    case 0:
      // A single level means a covariate. It is added directly, so a value of 0 is stored as an
      // entry here, unlike in covariate().
      if (ne == 1) row.add(o + 1, S);
      else row.level(S, ne);
      break;
    case 1:
      // Grouped covariates sit in consecutive data columns. Column numbers start at 1 and fill at
      // 0, so for column 4 the first value is fill[3].
      for (std::int32_t i = 1; i <= n; ++i)
        row.add(o + i, R >= 1 ? DATAVALUE(job, column + i - 1, R) : fill[column + i - 2]);
      break;
    case 2: case 3: case 4:
      row.level(S, ne);
      break;
    case 5:
      builtinEntries(job, e, R, k, mvIndex, row);
      break;
    case 7:
      designFunctionEntries(job, e, ne, S, VREAL(job, e, VarWord::kMean), R, Q, row);
      break;
    case 21: {
      const auto l = levelOf(S);
      // The level selects a value from the list: with 10, 20, 50 stored, level 2 gives the single
      // entry 20. Levels outside the list give none.
      if (l >= 1 && l <= VWORD(job, e, VarWord::kDate))
        row.add(o + 1, job.work.R(VWORD(job, e, VarWord::kTable) + l - 1));
      break;
    }
    case 23: {
      const auto l = levelOf(S);
      for (std::int32_t i = 1; l >= 1 && i <= VWORD(job, e, VarWord::kDate); ++i) {
        // The column is the position of the level in the list: with 2, 5, 9 listed, level 5 gives
        // an entry at o + 2. An unlisted level gives none.
        if (static_cast<std::int32_t>(job.work.R(VWORD(job, e, VarWord::kTable) + i - 1)) == l) {
          row.add(o + i, 1.0);
          break;
        }
      }
      break;
    }
    default:
      row.covariate(S);
  }
  if (row.aboveLevels != 0.0) {
    QUEUEMESSAGE(job, "Values of " + VNAME(job, e) + " exceed its " + std::to_string(ne) + " levels",
                 kAbort);
    QUEUEMESSAGE(job, "check the level count and the transformations of " + VNAME(job, e), kAbort);
  }
}

std::int32_t ROWENTRIES(Job& job, std::int32_t entry, bool averaged) {
  if (entry <= 0) return 1;
  const std::int32_t n = std::max(VLEVELS(job, entry), 1);
  std::int32_t e = entry;
  if (VKIND(job, e) == kVarianceFunction) e = VWORD(job, e, VarWord::kTable);
  if (e <= 0) return 1;
  const std::int32_t ne = std::max(VLEVELS(job, e), 1);
  const std::int32_t kind = VKIND(job, e);
  // A wrapped variable and its wrapper can have different level counts, so the larger is the
  // bound.
  if (averaged) return std::max(n, ne);
  if (kind == kGroup) return n;
  if (kind == kDesignFunction && (begins(job, e, "spl(") || begins(job, e, "pol(") || begins(job, e, "leg(") ||
                                  begins(job, e, "mbf(") || begins(job, e, "c(")))
    return ne;
  return 1;
}

void SCALEINSERT(std::int32_t a, std::int32_t b, double m, std::int32_t* columns, double* values,
                 std::int64_t s, std::int64_t& t) {
  // No new entries: nothing to scale or merge, and t stays as it is.
  if (s == t) return;
  auto col = [&](std::int64_t p) -> std::int32_t& { return columns[p - 1]; };
  auto val = [&](std::int64_t p) -> double& { return values[p - 1]; };
  if (m != 1.0)
    for (std::int64_t p = s; p < t; ++p) val(p) *= m;
  // Steps back over the earlier entries that lie in the target's equations; h ends on the last
  // entry that must stay untouched, or 0.
  std::int64_t h = s - 1;
  while (h >= 1 && col(h) > a - b) --h;
  // The target has no entries yet, so the scaled new ones are already in place and t is still the
  // end.
  if (h == s - 1) return;
  // Merge h+1..s-1 with s..t-1 into the scratch from t, then copy back from h+1.
  std::int64_t i = h + 1, j = s, w = t;
  // Both runs must be ascending. Columns 5, 7 with values 1, 1 merged with columns 7, 9 with
  // values 2, 2 give 5, 7, 9 with values 1, 3, 2. Merging in place would overwrite entries not yet
  // read, hence the scratch.
  while (i < s || j < t) {
    if (j >= t || (i < s && col(i) < col(j))) {
      col(w) = col(i), val(w) = val(i), ++i;
    } else if (i >= s || col(j) < col(i)) {
      col(w) = col(j), val(w) = val(j), ++j;
    } else {
      col(w) = col(i), val(w) = val(i) + val(j), ++i, ++j;
    }
    ++w;
  }
  const std::int64_t merged = w - t;
  for (std::int64_t q = 0; q < merged; ++q) {
    col(h + 1 + q) = col(t + q);
    val(h + 1 + q) = val(t + q);
  }
  // The end moves back by one for each pair of equal columns that was added together.
  t = h + 1 + merged;
}

std::int32_t FINDPREDTERM(Job& job, const PREDCONTEXT& pred, std::int32_t v) {
  if (!pred.SLOTS) return 0;
  // The whole first pass runs before the second, so an exact match on the term wins over an
  // earlier slot that merely shares the variable.
  for (std::int32_t s = 1; s <= pred.NPF; ++s)
    if ((*pred.SLOTS)[s - 1][1] == v) return s;
  const std::int32_t w3 = VWORD(job, v, VarWord::kColumn);
  for (std::int32_t s = 1; s <= pred.NPF; ++s)
    if ((*pred.SLOTS)[s - 1][0] == w3) return s;
  return 0;
}

void INTERPTABLE(double* out, std::int32_t c, std::int32_t m, const double* table, double x) {
  auto row = [&](std::int32_t i) { return table + (i - 1) * (c + 1); };
  auto copyRow = [&](std::int32_t i) {
    for (std::int32_t k = 0; k < c; ++k) out[k] = row(i)[1 + k];
  };
  // Outside the table the end rows are used unchanged; there is no extrapolation. At least one row
  // is required.
  if (x <= row(1)[0]) return copyRow(1);
  if (x >= row(m)[0]) return copyRow(m);
  std::int32_t lo = 1, hi = m;  // row(lo) <= x < row(hi)
  while (hi - lo > 1) {
    const std::int32_t mid = (lo + hi) / 2;
    if (row(mid)[0] <= x) lo = mid;
    else hi = mid;
  }
  if (row(lo)[0] == x) return copyRow(lo);
  // The divisor is positive because row(lo) <= x < row(hi). For x = 3 between 2 and 6, f is 0.25,
  // giving 0.75 of the lower row plus 0.25 of the upper.
  const double f = (x - row(lo)[0]) / (row(hi)[0] - row(lo)[0]);
  for (std::int32_t k = 0; k < c; ++k) out[k] = (1 - f) * row(lo)[1 + k] + f * row(hi)[1 + k];
}

}  // namespace korvane::model
