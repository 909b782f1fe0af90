// TABULATE: counts, means, standard deviations, minima and maxima of responses over the cells
// that classifying variables form in the data, written to the .ktb file while the statements
// after the model line are read (before any fit), with the cell-set files of !LIST.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::report {

// Carries out the TABULATE statement in JOBLINE: "TABULATE y1 [y2 ...] ~ a [b ...] [!LIST]".
// A statement that cannot be parsed writes "Note: Failed to parse: ..." to the primary results
// and tabulates nothing; the run goes on either way.
void TABULATESTMT(Job& job);

// The class 1..5 of a covariate value around its mean: u = (x - mean)*2/sd truncated toward
// zero; u <= -3 -> 1, -2..-1 -> 2, 0 -> 3, 1..2 -> 4, >= 3 -> 5.
std::int32_t COVARIATECLASS(float x, float mean, float sd);

}  // namespace korvane::report
