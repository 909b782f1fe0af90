// Estimated unstructured covariance matrices with their correlations, and their principal
// components, written after the variance-component table.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {
struct Job;
}
namespace korvane::model {
struct STRUCREC;
}

namespace korvane::report {

// For every unstructured and factor-analytic record: the heading line; for unstructured
// records the covariance matrix (top 8 x 8 corner) with correlations above the diagonal on
// the primary results file, and their principal components on the secondary results file.
void STRUCMATRICES(Job& job, double SIGMA2 = 1.0);

// Principal components of the unstructured record `rec` (dimension n >= 3) whose lower
// triangle by rows starts at `gamma`: the matrix rows 1, 2 and n, then the singular values
// ("EV"), their percentages of the trace ("E%"), running percentages ("EA") and the left
// singular vectors ("U", one row per line group) on channel 12. The names are those of the
// term and of the component variable.
void PRINCOMP(Job& job, const double* gamma, const model::STRUCREC& rec,
              const std::string& component, const std::string& term);

}  // namespace korvane::report
