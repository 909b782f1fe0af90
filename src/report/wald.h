// Wald F tests of the fixed terms: the marginality pattern and the conditional sums of
// squares, the denominator degrees of freedom from numerical derivatives of the fixed-effect
// variance matrix, and the approximate stratum variance decomposition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::report {

// What the denominator-df calculation shares with the stratum decomposition.
struct DDFCONTEXT {
  std::int32_t NGAMMA = 0;
  double SIGMA2 = 1.0;
  const double* VALUES = nullptr;  // the NGAMMA parameter values
  const double* AII = nullptr;     // packed, order NGAMMA + 1: position 1 the scale, p + 1 parameter p
  std::vector<std::int32_t> L;     // L[0] = NGAMMA + 1 (the scale), then the listed parameters
  std::int32_t RESIDPARAM = 0;     // the residual-variance parameter r, 0 when the scale is it
  std::int32_t NT = 0;             // tested fixed entries; stratum s < N is entry NT + s

  // W(a, b) of listed parameters a, b (1-based list positions).
  double W(std::int32_t a, std::int32_t b) const;
};

// Result of the stratum decomposition, stratum s = 1..N.
struct STRATA {
  std::int32_t N = 0;
  std::vector<std::vector<double>> COEF;  // c(s, 1..N)
  std::vector<double> VARIANCE, DF;
  double RESSTRATDF = 0.0;
};

// Approximate stratum variance decomposition from the inverse information of the listed
// parameters; writes the table to .ksr and the screen, the diagnostics to channel 13, and
// stores DF and variance of stratum s < N in words 8 and 9 of model term NT + s.
STRATA STRATUMVAR(Job& job, const DDFCONTEXT& ctx);

}  // namespace korvane::report

namespace korvane::report {

// The fixed-term table: (NFIXED + 1) rows by NFIXED columns, column by column.
struct FIXTERMVIEW {
  std::int32_t* T = nullptr;
  std::int32_t NFIXED = 0;
  std::int32_t& at(std::int32_t row, std::int32_t col) const {
    return T[static_cast<std::int64_t>(col - 1) * (NFIXED + 1) + row - 1];
  }
};

// Marginality pattern and conditional sums of squares of the fixed entries. `ftest` is the
// Wald-test area (4 NFIXED words; words 1..NFIXED receive the conditional sums of squares),
// `soln` the solutions by equation, `dense` the inverse block of the dense equations (packed,
// order NDENSE). Writes the reduction and pattern tables to .ksx and the -1 marks of `tab`.
void WALDFTESTS(Job& job, double* ftest, FIXTERMVIEW tab, const double* soln, const double* dense);

// One conditional sum of squares from rows first..last of the kept block A (packed, order
// NK, column 1 the solutions of the reduced model).
double FCONTERM(Job& job, std::int32_t first, std::int32_t last, const double* A);

}  // namespace korvane::report

namespace korvane::report {

// The re-solved dense blocks (slot p: parameter p raised by the factor 1 + step; slot
// NGAMMA + 1: the estimates), each as the factorisation leaves it before the selected inverse.
struct DDFAREA {
  std::int64_t DENSELEN = 0;
  std::int32_t NDENSE = 0;
  double* slots = nullptr;
  double* slot(std::int32_t i) const { return slots + DENSELEN * (i - 1); }
};

// Denominator degrees of freedom of the conditional Wald tests from numerical derivatives of
// the fixed-effect variance matrix. `ftest` is the Wald-test area (word NFIXED + t receives
// the DenDF of entry t), `converged` the inverse dense block of the final iteration, `aii` the
// inverse information (packed, order NGAMMA + 1), `nedf` the residual degrees of freedom.
// Writes the DenDF table and notice to .ksx and runs the stratum decomposition when the model
// is a simple variance-component model.
void WALDDENDF(Job& job, const DDFAREA& area, const double* aii, double* ftest, FIXTERMVIEW tab,
               const double* converged, double sigma2, std::int32_t nedf, double step);

}  // namespace korvane::report
