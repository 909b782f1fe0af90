// Character scatter plot.
#include "report/textplot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"

namespace korvane::report {

namespace {

constexpr int kPlotChannel = 12;
constexpr int kLabelColumns = 7;  // columns 1..7 of a row hold the y labels
constexpr int kYLabelLength = 12;

struct CanvasSize {
  int rows;   // R
  int width;  // m, plotting offsets 0..m+1
  int line() const { return width + 9; }  // W
};

CanvasSize canvasFor(std::int64_t n) {
  if (n <= 60) return {31, 51};
  if (n <= 200) return {41, 65};
  return {51, 81};
}

// Fortran NINT: halves rounded away from zero. Out-of-range values become a sentinel that no
// bounds check accepts.
std::int64_t nearest(double v) {
  const double r = std::round(v);
  return std::fabs(r) < 1e15 ? static_cast<std::int64_t>(r) : -1;
}

// The value as (F16.d) with d by magnitude, without the field's leading blanks; asterisks
// when it does not fit.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  const double a = std::fabs(v);
  const int decimals = a > 1000 ? 0 : a > 10 ? 2 : a > double(0.1f) ? 4 : 7;
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%#.*f", decimals, v);
  std::string text(buffer);
  return text.size() > 16 ? std::string(16, '*') : text;
}

// A line of text addressed by 1-based columns; placing past its end lengthens it.
class TextLine {
 public:
  explicit TextLine(int width) : text_(width, ' ') {}
  char& at(int column) { return text_[column - 1]; }
  void place(int column, std::string_view s) {
    if (column < 1) return;
    const std::size_t end = column - 1 + s.size();
    if (end > text_.size()) text_.resize(end, ' ');
    text_.replace(column - 1, s.size(), s);
  }
  // A number text followed by one blank.
  void placeNumber(int column, double v) { place(column, numberText(v) + ' '); }
  std::string trimmed() const { return text_.substr(0, text_.find_last_not_of(' ') + 1); }
  const std::string& full() const { return text_; }

 private:
  std::string text_;
};

struct Range {
  double min;
  double max;
  double origin;
  double scale;
};

// Bit 0 of the option: ranges over the points off the line x + y = 0, unstretched.
void findRanges(std::span<const double> x, std::span<const double> y, bool skipNearZero, Range& rx,
                Range& ry) {
  rx.min = ry.min = 1e10;
  rx.max = ry.max = -1e10;
  if (!skipNearZero) {
    rx.min = rx.max = x[0];
    ry.min = ry.max = y[0];
  }
  for (std::size_t j = 0; j < x.size(); ++j) {
    if (skipNearZero && !(std::fabs(x[j] + y[j]) > 1e-10)) continue;
    rx.min = std::min(rx.min, x[j]);
    rx.max = std::max(rx.max, x[j]);
    ry.min = std::min(ry.min, y[j]);
    ry.max = std::max(ry.max, y[j]);
  }
  if (!skipNearZero) {
    rx.max *= double(1.001f);
    ry.max *= double(1.001f);
  }
}

// The origin is 0 for positive values whose smallest is below a tenth of the largest, else
// the minimum. When 0 replaces the minimum the range is taken from 0 as well, so that scale,
// origin and end labels agree and the largest values stay on the canvas. A range narrower
// than 0.0001 is widened by that much on each side; the origin keeps its value.
void finishRange(Range& r, int steps) {
  r.origin = r.min;
  if (r.min > 0 && r.min < r.max / 10) r.origin = r.min = 0;
  const double widen = double(0.0001f);
  if (r.min - r.max > -widen) {
    r.min -= widen;
    r.max += widen;
  }
  r.scale = (steps - 1) / (r.max - r.min);
}

// Symbol of point j (1-based) when every point has its own: 1-9, A-Z, a-y.
char ownSymbol(std::int64_t j) {
  if (j <= 9) return static_cast<char>('0' + j);
  if (j <= 35) return static_cast<char>('A' + (j - 10));
  return static_cast<char>('a' + (j - 36));
}

void markPoint(char& cell, std::int64_t j, bool ownSymbols) {
  if (ownSymbols && cell == ' ') {
    cell = ownSymbol(j);
  } else {
    cell = cell == '+' ? '*' : '+';
  }
}

}  // namespace

void TEXTPLOT(Job& job, std::span<const double> x, std::span<const double> y, std::int64_t n,
              std::string_view xLabel, std::string_view yLabel, std::string_view title,
              std::int32_t option) {
  n = std::min<std::int64_t>({n, static_cast<std::int64_t>(x.size()), static_cast<std::int64_t>(y.size())});
  if (n < 1) return;
  x = x.first(n);
  y = y.first(n);

  const CanvasSize size = canvasFor(n);
  const int R = size.rows;
  const int m = size.width;
  const int W = size.line();
  const int plotStart = kLabelColumns + 1;  // column of offset 0

  Range rx, ry;
  findRanges(x, y, (option & 1) != 0, rx, ry);
  finishRange(rx, m);
  finishRange(ry, R);
  if (std::isnan(rx.scale) || std::isnan(ry.scale)) return;

  std::vector<TextLine> rows(R, TextLine(W));  // rows[0] is the bottom row

  for (std::int64_t j = 1; j <= n; ++j) {
    const std::int64_t c = nearest((x[j - 1] - rx.origin) * rx.scale);
    const std::int64_t r = nearest((y[j - 1] - ry.origin) * ry.scale);
    if (c < 0 || c > m + 1 || r < 0 || r >= R) continue;
    markPoint(rows[r].at(static_cast<int>(c) + plotStart), j, n <= 60);
  }

  const int q = 2 * R / 3;
  for (int k = 1; k <= kYLabelLength; ++k)
    rows[q - k].at(1) = k <= static_cast<int>(yLabel.size()) ? yLabel[k - 1] : ' ';

  // Horizontal axis through y = 0, or through the middle of a range above 0; left out when
  // that row is off the canvas.
  const bool yThroughZero = ry.origin <= 0;
  const double ymid = (ry.min + ry.max) / 2;
  const std::int64_t r0 = nearest(((yThroughZero ? 0.0 : ymid) - ry.origin) * ry.scale);
  if (r0 >= 0 && r0 < R) {
    TextLine& axis = rows[r0];
    if (yThroughZero) {
      axis.place(3, "0.0");
    } else {
      axis.placeNumber(3, ymid);
    }
    for (int col = plotStart; col <= W; ++col)
      if (axis.at(col) == ' ') axis.at(col) = '-';
  }

  rows[R - 1].placeNumber(1, ry.max);
  if (ry.origin < 0) rows[0].placeNumber(1, ry.min);

  // Vertical axis through x = 0, or through the middle of a range that does not hold 0.
  const double xv = rx.min < 0 ? 0.0 : (rx.min + rx.max) / 2;
  if (std::isnan(xv)) return;
  const std::int64_t c0 = nearest((xv - rx.origin) * rx.scale);
  const bool verticalOnCanvas = c0 >= 0 && c0 <= m + 1;
  if (verticalOnCanvas) {
    for (TextLine& row : rows)
      if (row.at(static_cast<int>(c0) + plotStart) == ' ') row.at(static_cast<int>(c0) + plotStart) = '|';
  }

  // The axis-value line keeps its blanks and grows past W only for a label that needs it.
  TextLine values(W);
  if (verticalOnCanvas) {
    if (xv == 0) {
      values.place(static_cast<int>(c0) + 7, "0.0");
    } else {
      values.placeNumber(static_cast<int>(c0) + 4, xv);
    }
  }
  values.placeNumber(5, rx.min);
  values.placeNumber(m + 3, rx.max);

  TextLine xAxisLabel(W);
  xAxisLabel.place(W / 3, xLabel);

  std::ostream& out = jobcontrol::CHANNEL(job, kPlotChannel);
  out << ' ' << '\n';
  out << std::string(8, ' ') << title << '\n';
  for (int r = R - 1; r >= 0; --r) out << rows[r].trimmed() << '\n';
  out << values.full() << '\n';
  out << xAxisLabel.trimmed() << '\n';
}

}  // namespace korvane::report
