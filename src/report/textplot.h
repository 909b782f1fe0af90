// Character scatter plot written to the secondary results file (.ksx, channel 12).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane {
struct Job;
}

namespace korvane::report {

// Plots y against x for the first n points on a character canvas (31 x 60 up to 60 points,
// 41 x 74 up to 200, 51 x 90 above). Up to 60 points each shows its own symbol (1-9, A-Z,
// a-y); beyond that, and where points share a cell, "+" and "*" alternate. Axes run through
// zero, or through the middle of a range that does not hold zero.
//
// Option bit 0: the ranges come from the points with |x + y| > 1e-10 only and are not
// stretched; otherwise from all points, with the maxima stretched by 1.001.
// Writes nothing when n < 1 or a scale is not a number.
void TEXTPLOT(Job& job, std::span<const double> x, std::span<const double> y, std::int64_t n,
              std::string_view xLabel, std::string_view yLabel, std::string_view title,
              std::int32_t option);

}  // namespace korvane::report
