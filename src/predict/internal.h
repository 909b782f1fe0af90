// What the PREDICT files share among themselves: the walk over the predicted cells of a
// statement (the same order for the design rows and the report), the term test of the
// factor table and the layout of a statement's block in the result area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "predict/records.h"

namespace korvane {
struct Job;
}

namespace korvane::predict {

// A whole number at the start of `text` (after blanks, with an optional sign, as strtol reads
// it) that fits in 32 bits: true with `end` after it; false, `end` at `text`, when there is no
// number or it does not fit (a component number past the integers is no number).
bool READINT32(const char* text, const char*& end, std::int32_t& value);

// True when model term i (0-based) is random; `fittedOrder` when the terms are in fitted order.
bool TERMISRANDOM(Job& job, std::int32_t i, bool fittedOrder);

// The factors of statement k that are classified, in classify order.
std::vector<std::int32_t> CLASSIFYFACTORS(PREDSTATE& p, std::int32_t k);

// The walk over the cells of statement k. Classify factors form the digits of an odometer
// (the last varies fastest, then each trait when traits are predicted one by one); a
// !PARALLEL group is one digit; a !PRESENT set steps through the combinations of its
// classified members that occur in the data and an !ASSOCIATE set through the levels of its
// classified member. What is averaged within a cell comes as sub-cells: the combinations of
// the unclassified members of a set that occur with the cell's levels, and the values of a
// last classify factor that is also averaged; each sub-cell carries the cell's weight, the
// reciprocal of their number.
class CellWalker {
 public:
  CellWalker(Job& job, std::int32_t k);

  // False when the statement cannot be predicted (an Error was queued).
  bool usable() const { return usable_; }
  // Moves to the next cell; false when all were delivered.
  bool next();
  std::int32_t subcells() const { return static_cast<std::int32_t>(subcells_.size()); }
  // Writes sub-cell s of the current cell into PREDRECORD.
  void applySubcell(std::int32_t s);
  double weight() const { return subcells_.empty() ? 0.0 : 1.0 / static_cast<double>(subcells_.size()); }
  // Whether the walk predicts each trait in turn (an implicit Trait column).
  bool traitColumn() const { return traitDigit_; }

 private:
  struct Assignment {
    std::int32_t column;  // PREDRECORD element (0: the trait)
    float value;
  };
  struct Digit {
    // Each value is a list of assignments; a digit with sub-cells per value keeps them too.
    std::vector<std::vector<Assignment>> values;
    std::vector<std::vector<std::vector<Assignment>>> subcells;  // empty: none
  };

  void startValues();
  void classifyDigits();
  void setDigit(std::vector<bool>& done, std::int32_t j);
  void averagedSets(const std::vector<bool>& used);
  void averagedLast();
  void write(const std::vector<Assignment>& a);
  bool step();
  void collectSubcells();

  Job& job_;
  PREDSTATE& p_;
  std::int32_t k_;
  bool usable_ = true;
  bool started_ = false;
  bool traitDigit_ = false;
  std::vector<Digit> digits_;
  std::vector<std::size_t> index_;
  // Sub-cell lists that apply to every cell (averaged sets, an averaged last classify factor).
  std::vector<std::vector<std::vector<Assignment>>> everyCell_;
  std::vector<std::vector<Assignment>> subcells_;
};

// A statement's block in the result area: its n predictions and the sum row, each row its
// value and its variances (all covariances when the statement has options).
struct BLOCKVIEW {
  const double* base = nullptr;  // the block's first element
  std::int64_t m = 0;            // rows, the sum row included
  bool full = false;             // the covariances are kept
  double value(std::int64_t i) const { return base[start(i)]; }
  // Covariance of rows i and j, j <= i, in units of the residual scale (full blocks).
  double V(std::int64_t i, std::int64_t j) const { return base[start(i) + j]; }
  double variance(std::int64_t i) const { return full ? V(i, i) : base[start(i) + 1]; }
  std::int64_t start(std::int64_t i) const { return full ? (i - 1) * (i + 2) / 2 : 2 * (i - 1); }
  static std::int64_t length(std::int64_t m, bool full) { return full ? (m + 1) * (m + 2) / 2 : 2 * m; }
};

// The rows of statement k: first and last prediction row (1-based, the sum row last).
inline std::int64_t FIRSTROW(PREDSTATE& p, std::int32_t k) { return p.stmt(k, kRowsBefore) + 1; }

// The combination code of members 2..m of a set from their levels (level(i) of member i,
// 0-based), the last member varying fastest: 1 for a one-member set, 0 when a level is
// missing.
template <class LevelOf>
std::int32_t INTERLEVEL(const PREDSET& s, LevelOf level) {
  if (s.NMEMBERS == 1) return 1;
  std::int32_t code = level(1);
  if (code < 1) return 0;
  for (std::int32_t i = 2; i < s.NMEMBERS; ++i) {
    const std::int32_t li = level(i);
    if (li < 1) return 0;
    code = li + (code - 1) * s.LEVELS[i];
  }
  return code;
}

// The levels of all members of a present set from the leading level and the code.
std::vector<std::int32_t> DECODELEVEL(const PREDSET& s, std::int32_t l1, std::int32_t code);

struct MULTIPLECOMPARISONS;

// The option sections of statement k after its rows: the _VPV_ file, the TDIFF and SED
// matrices, the marginal notes and the contrasts. (a1, a2) are the variables of the first
// two classify columns (0 where absent, -1 both when there are more or an implicit Trait).
void WRITESED(Job& job, std::int32_t k, const BLOCKVIEW& b, double SIGMA2, std::int32_t a1, std::int32_t a2,
              const MULTIPLECOMPARISONS& mc);

// The contrast table of statement k from its coefficient list (count first).
void WRITECONTRASTS(Job& job, const double* coefficients, std::int64_t n, std::int64_t ncontrasts,
                    const BLOCKVIEW& b, double SIGMA2);

// The name of statement k's _VPV_ file under the output stem.
std::string VPVFILENAME(const std::string& stem, std::int32_t k);

// The distribution summary of a statement's SEDs: at most 11 classes of values within 2 %
// of their first member, kept in ascending order.
struct SEDCLASSES {
  struct Class {
    double representative = 0.0, sum = 0.0, count = 0.0;
  };
  std::vector<Class> classes;
  void add(double x);                // SEDDISTRIB for one value
  std::string summary() const;       // SEDDISTRIB2's line; empty when there is no SED
};

// The text of one level of a classify factor (variable v at PREDRECORD value x).
std::string PREDLABEL(Job& job, std::int32_t v, double x, std::int32_t count);

}  // namespace korvane::predict
