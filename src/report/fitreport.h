// The report that ends a fit: heading, Wald F table with denominator degrees of freedom,
// variance components, effects lines, and the solutions, residual and variance files.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {
struct Job;
}
namespace korvane::reml {
struct FITSTATE;
}
namespace korvane::model {
struct DESIGNSTORE;
}

namespace korvane::report {

// What the report leaves for later use and for tests: the Wald-test area (conditional sums
// of squares, then the DenDF words) and per tested row the statistics shown.
struct WALDTABLE {
  std::vector<double> FTEST;                   // 4 NFIXED words
  std::vector<std::int32_t> FIXTERMTABLE;      // (NFIXED + 1) x NFIXED
  bool conditional = false, ddfArea = false;
  std::vector<double> Finc, Fcon, DenDF;        // by fixed entry (1-based, [0] unused)
  std::vector<double> Pcon;                     // tail probability of F-con; NaN when none
};

// With !TAU naming a variable: the solution of that model term's first effect goes into the
// "$TAU" text of later cycles (or, for a variable not in the model, a note that it is kept).
void TAUNOTE(Job& job, const double* soln);

// Writes the report of the fit. The denominator-df re-solves run the iteration at the
// perturbed parameters and end with one full pass at the estimates.
WALDTABLE FITREPORT(Job& job, reml::FITSTATE& fit, const model::DESIGNSTORE& design);

}  // namespace korvane::report
