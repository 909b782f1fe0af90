#include "model/polynomials.h"

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"

namespace korvane::model {

namespace {

constexpr int kKsxUnit = 12;

std::string fixedField(double x, int w, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", w, d, x);
  std::string s(buf);
  return static_cast<int>(s.size()) > w ? std::string(w, '*') : s;
}

// One table row in the layout (F10.3, 8F9.5), the layout starting again for each further
// group of eight values.
void writePolyRow(std::ostream& out, const double* row, int ncol) {
  out << fixedField(row[0], 10, 3);
  for (int c = 1; c < ncol; ++c) {
    const int item = c;  // position of this value in the repeated 9-item layout
    if (item % 9 == 0) {
      out << '\n' << fixedField(row[c], 10, 3);
    } else {
      out << fixedField(row[c], 9, 5);
    }
  }
  out << '\n';
}

}  // namespace

bool POLYDEGREE(std::string_view name, int& k) {
  k = 1;
  const std::size_t close = name.find(')');
  std::size_t sep = name.find(',');
  if (sep == std::string_view::npos) sep = name.find(' ');
  // The separator must follow "pol(" plus at least one character of the variable name.
  if (sep == std::string_view::npos || close == std::string_view::npos || sep < 5 || sep >= close)
    return true;
  std::size_t p = sep + 1;
  while (p < close && name[p] == ' ') ++p;
  int sign = 1;
  if (p < close && name[p] == '-') {
    sign = -1;
    ++p;
  }
  int value = 0, digits = 0;
  for (; p < close && name[p] >= '0' && name[p] <= '9' && digits < 6; ++p, ++digits)
    value = value * 10 + (name[p] - '0');
  while (p < close && name[p] == ' ') ++p;
  if (digits == 0 || p != close || value == 0) return false;
  k = sign * value;
  return true;
}

void ORTHOCOLUMNS(Job& job, double* table, std::int64_t n, int ncol, int k, const double* u) {
  const double mid = (u[0] + u[n - 1]) / 2.0;
  const double scale = 2.0 / (u[n - 1] - u[0]);
  const int degree = std::abs(k);
  const int first = k >= 1 ? 0 : 1;  // lowest polynomial degree in the table
  std::ostream& ksx = jobcontrol::CHANNEL(job, kKsxUnit);
  for (std::int64_t i = 0; i < n; ++i) {
    double* row = table + i * ncol;
    row[0] = u[i];
    const double x = (u[i] - mid) * scale;
    double pPrev = 1.0, p = x;  // P_{p-1} and P_p by the three-term recurrence
    for (int deg = 0; deg <= degree; ++deg) {
      double value;
      if (deg == 0) {
        value = 1.0;
      } else if (deg == 1) {
        value = x;
      } else {
        const double next = ((2.0 * deg - 1.0) * x * p - (deg - 1.0) * pPrev) / deg;
        pPrev = p;
        p = next;
        value = next;
      }
      if (deg >= first) row[1 + deg - first] = value * std::sqrt(deg + 0.5);
    }
    writePolyRow(ksx, row, ncol);
  }
}

}  // namespace korvane::model
