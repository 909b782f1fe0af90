// The normal probability plot of the residuals, drawn into the residuals-against-fitted-values
// graph.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/graphics.h"

namespace korvane {
struct Job;
}

namespace korvane::report {

// Plots the residuals of the rows whose data value (fitted + residual) is not negative; above
// 1000 rows, group means of about a hundredth of them. Writes the scale line to .ksx and hands
// the points (first, last, then the points between) to the graphics. Returns the points in
// drawing order; none when fewer than 30 values take part or all are equal.
std::vector<graphics::PLOTPOINT> NORMPROBPLOT(Job& job, const double* fitted, const double* resid, std::int64_t n);

}  // namespace korvane::report
