// The variance-component table of the primary results file.
#pragma once

namespace korvane {
struct Job;
}
namespace korvane::reml {
struct FITSTATE;
}

namespace korvane::report {

// Lists every variance parameter with its estimate, its value as a variance component, its
// z ratio from the inverse AI matrix, its percentage change and its constraint.
void VCOMPREPORT(Job& job, reml::FITSTATE& fit);

}  // namespace korvane::report
