// Factor-function terms fac(v) and fac(v,w): one class per distinct value (pair) in the data.
#include "model/factorfn.h"

#include <algorithm>
#include <numeric>

#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"
#include "model/splines.h"

namespace korvane::model {

using datainput::VarWord;

// Sorts record numbers rather than values, so equal values become neighbours while each class can
// still be written back to its record. Values 3, 1, 3 give class values 1, 3 and record classes 2,
// 1, 2.
FactorClasses FACTORCLASSES(const std::vector<double>& v, const std::vector<double>* w) {
  const std::size_t n = v.size();
  FactorClasses fc;
  // Class 0 stays with records that have a missing value; DESIGNROW gives them no entry.
  fc.recordClass.assign(n, 0);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (w) {
    // The second variable is the major key, so classes run through v within each value of w.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return (*w)[a] != (*w)[b] ? (*w)[a] < (*w)[b] : v[a] < v[b];
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  }
  for (const std::size_t r : order) {
    const double x = v[r];
    const double y = w ? (*w)[r] : 0.0;
    if (x == MISSINGVALUE8 || (w && y == MISSINGVALUE8)) continue;
    bool opens;
    if (fc.count == 0) {
      opens = true;
    } else if (w) {
      // Pairs are stored flat: class c has its values at elements 2c - 2 and 2c - 1, so these are
      // the pair of the latest class.
      opens = x != fc.values[2 * fc.count - 2] || y != fc.values[2 * fc.count - 1];
    } else {
      // The values arrive in ascending order, so a greater value is the only way to differ from
      // the latest class.
      opens = x > fc.values[fc.count - 1];
    }
    if (opens) {
      ++fc.count;
      fc.values.push_back(x);
      if (w) fc.values.push_back(y);
    }
    fc.recordClass[r] = fc.count;
  }
  return fc;
}

std::string FACSECONDNAME(std::string_view name, bool& hasSecond) {
  hasSecond = false;
  const std::size_t close = name.find(')');
  std::size_t sep = name.find(',');
  if (sep == std::string_view::npos) sep = name.find(' ');
  // "fac(" fills positions 0 to 3 and the first argument needs at least one character, so a
  // separator before position 5 does not count. Nor does a blank after the closing bracket.
  if (close == std::string_view::npos || sep == std::string_view::npos || sep < 5 || sep >= close)
    return {};
  hasSecond = true;
  // Skips the separator and anything else below 'A', digits included. fac(x,3) therefore returns
  // an empty name with hasSecond true, which FORMFACFN reports.
  std::size_t p = sep;
  while (p < close && static_cast<unsigned char>(name[p]) < 'A') ++p;
  std::string second(name.substr(p, close - p));
  while (!second.empty() && second.back() == ' ') second.pop_back();
  return second;
}

void FORMFACFN(Job& job, std::int32_t e) {
  const std::string name = VNAME(job, e);
  bool hasSecond = false;
  const std::string secondName = FACSECONDNAME(name, hasSecond);
  std::int32_t w = 0;
  if (hasSecond) {
    w = secondName.empty() ? 0 : FINDVAR(job, secondName);
    if (w == 0) {
      // An argument without a name (fac(x,3)) is quoted as written.
      const std::size_t sep = name.find(',') != std::string::npos ? name.find(',') : name.find(' ');
      const std::string shown = secondName.empty() ? name.substr(sep + 1, name.find(')') - sep - 1) : secondName;
      jobcontrol::QUEUEMESSAGE(job, "Unable to recognise variable " + shown, jobcontrol::kAbort);
      jobcontrol::QUEUEMESSAGE(job, "Failed to parse " + name.substr(0, name.find(')') + 1), jobcontrol::kAbort);
      return;
    }
    // The second variable's number is kept with the term.
    VWORD(job, e, VarWord::kDate) = w;
  }
  const std::int32_t nrec = NRECORDS(job);
  auto column = [&](std::int32_t col) {
    // Records are numbered from 1 and the vector from 0, so record r is held at x[r - 1].
    std::vector<double> x(nrec);
    for (std::int32_t r = 1; r <= nrec; ++r) x[r - 1] = DATAVALUE(job, col, r);
    return x;
  };
  const std::vector<double> x = column(VWORD(job, e, VarWord::kColumn));
  std::vector<double> y;
  if (w != 0) y = column(VWORD(job, w, VarWord::kColumn));
  const FactorClasses fc = FACTORCLASSES(x, w != 0 ? &y : nullptr);
  // Slice: a spare word, the record-map word, the count word, the class values, two spares.
  const auto nvalues = static_cast<std::int64_t>(fc.values.size());
  // Three leading words, the values and two spares: 4 classes of pairs have 8 values and take 13
  // words.
  const std::int64_t first = jobcontrol::TAKERWORK(job, 5 + nvalues);
  if (first == 0) return;
  const std::int64_t P = first + 2;
  // The level count and the position word are set only after this succeeds, so a failed term keeps
  // its previous ones.
  if (!STOREBASISMAP(job, P, fc.count, fc.recordClass)) return;
  std::copy(fc.values.begin(), fc.values.end(), job.work.RPTR(P + 1));
  VLEVELS(job, e) = fc.count;
  // DESIGNROW starts from this position: the word before P leads it to the record map.
  VWORD(job, e, VarWord::kMissing) = static_cast<std::int32_t>(P);
}

}  // namespace korvane::model
