// The normal probability plot of the residuals, drawn into the residuals-against-fitted-values
// graph.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::report {

// A point of the plot in the user coordinates of the residual graph's page.
struct PLOTPOINT {
  float x = 0, y = 0;
};

// Plots the residuals of the rows whose data value (fitted + residual) is not negative; above
// 1000 rows, group means of about a hundredth of them. Writes the scale line to .ksx and
// returns the points in drawing order (the first, the last, then the points between; the
// reference line joins the first two), which the residual graph draws as its inset; none
// when fewer than 30 values take part or all are equal.
std::vector<PLOTPOINT> NORMPROBPLOT(Job& job, const double* fitted, const double* resid, std::int64_t n);

}  // namespace korvane::report
