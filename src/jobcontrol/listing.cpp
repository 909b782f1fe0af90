// Listing writers for trace output (see listing.h).
#include "jobcontrol/listing.h"

#include <algorithm>

#include "jobcontrol/format.h"

namespace korvane::jobcontrol {

namespace {

// Formats vectors and packed lower triangles as text on the caller's stream. The vector writers
// hand LISTLINES a callback that takes a one-based position and returns the formatted value. The
// triangle writer and both extractors share one index formula for triangles stored row by row.
constexpr int kVectorPerLine = 6, kVectorWidth = 12, kVectorDecimals = 3;

// Needs one-based i and j with j <= i: (3, 2) gives 3 + 2 - 1 = 4, while (1, 2) would alias (2,
// 1).
std::int64_t packedAt(std::int64_t i, std::int64_t j) { return i * (i - 1) / 2 + j - 1; }

}  // namespace

void LISTREALS(std::ostream& out, std::string_view head, const std::vector<double>& values, int perLine, int w, int d) {
  LISTLINES(out, head, static_cast<std::int64_t>(values.size()), perLine,
            [&](std::int64_t k) { return fmtF(values[static_cast<std::size_t>(k - 1)], w, d); });
}

void LISTGENERAL(std::ostream& out, std::string_view head, const std::vector<double>& values, int perLine, int w,
                 int d) {
  LISTLINES(out, head, static_cast<std::int64_t>(values.size()), perLine,
            [&](std::int64_t k) { return fmtG(values[static_cast<std::size_t>(k - 1)], w, d); });
}

void LISTVECTOR(std::ostream& out, std::string_view heading, const std::vector<double>& values) {
  out << ' ' << heading << '\n';
  LISTREALS(out, "", values, kVectorPerLine, kVectorWidth, kVectorDecimals);
}

void LISTTRIANGLE(std::ostream& out, std::string_view label, const double* packed, std::int64_t order,
                  std::int64_t rows) {
  // Caps the rows at the order, so order 3 with rows 5 prints three.
  const std::int64_t shown = std::min(order, rows);
  for (std::int64_t i = 1; i <= shown; ++i) {
    for (std::int64_t j = 1; j <= i; ++j) out << fmtF(packed[packedAt(i, j)], kVectorWidth, kVectorDecimals);
    if (i == 1) out << ' ' << label;
    out << '\n';
  }
  // With rows above order, this closing blank line is left out.
  if (shown == rows) out << '\n';
}

std::vector<double> PACKEDDIAGONAL(const double* packed, std::int64_t n) {
  std::vector<double> d(static_cast<std::size_t>(n));
  // For n = 4 this reads offsets 0, 2, 5 and 9.
  for (std::int64_t i = 1; i <= n; ++i) d[static_cast<std::size_t>(i - 1)] = packed[packedAt(i, i)];
  return d;
}

std::vector<double> PACKEDFIRSTCOLUMN(const double* packed, std::int64_t n) {
  std::vector<double> c(static_cast<std::size_t>(n));
  for (std::int64_t i = 1; i <= n; ++i) c[static_cast<std::size_t>(i - 1)] = packed[packedAt(i, 1)];
  return c;
}

}  // namespace korvane::jobcontrol
