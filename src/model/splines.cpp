#include "model/splines.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"

namespace korvane::model {

namespace {

using jobcontrol::kAbort;

constexpr int kKsxUnit = 12;

// Element (i, j), j <= i, 1-based, of a lower triangle packed by rows.
inline std::int64_t packed(std::int64_t i, std::int64_t j) { return i * (i - 1) / 2 + j - 1; }

// Fortran Fw.d: asterisks when the number does not fit.
std::string fixedField(double x, int w, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%*.*f", w, d, x);
  std::string s(buf);
  return static_cast<int>(s.size()) > w ? std::string(w, '*') : s;
}

// Fortran Gw.d: fixed point with d significant digits and four trailing blanks when
// 0.1 <= |x| < 10^d after rounding, otherwise the exponent form 0.dddE+ee.
std::string generalField(double x, int w, int d) {
  const double a = std::fabs(x);
  if (a != 0.0) {
    const double rounded = std::stod([&] {
      char b[64];
      std::snprintf(b, sizeof b, "%.*e", d - 1, a);
      return std::string(b);
    }());
    if (rounded >= 0.1 && rounded < std::pow(10.0, d)) {
      const int k = static_cast<int>(std::floor(std::log10(rounded))) + 1;  // digits before '.'
      return fixedField(x, w - 4, std::max(d - k, 0)) + "    ";
    }
    char b[64];
    std::snprintf(b, sizeof b, "%.*e", d - 1, a);  // d.ddde+XX
    const std::string m(b);
    const int e = std::stoi(m.substr(m.find('e') + 1)) + 1;
    std::string digits = m.substr(0, 1) + m.substr(2, d - 1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "E%c%02d", e < 0 ? '-' : '+', std::abs(e));
    std::string s = std::string(x < 0 ? "-" : "") + "0." + digits + eb;
    if (static_cast<int>(s.size()) > w) return std::string(w, '*');
    return std::string(w - s.size(), ' ') + s;
  }
  return fixedField(0.0, w - 4, d - 1) + "    ";
}

// Echoes one basis-table row to the .ksx file: G12.4 value, six F10.4 values a line,
// continuation lines indented by 12 blanks.
void writeTableRow(std::ostream& out, const double* row, int ncols) {
  out << generalField(row[0], 12, 4);
  for (int c = 0; c < ncols; ++c) {
    if (c > 0 && c % 6 == 0) out << '\n' << std::string(12, ' ');
    out << fixedField(row[1 + c], 10, 4);
  }
  out << '\n';
}

}  // namespace

DistinctValues DISTINCTWALK(const std::vector<double>& values, std::int64_t nrecords) {
  DistinctValues d;
  d.recordIndex.assign(static_cast<std::size_t>(nrecords), 0);
  std::vector<std::int64_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return values[a] < values[b]; });
  for (const std::int64_t k : order) {
    const double v = values[k];
    if (v == MISSINGVALUE8) continue;
    if (d.u.empty() || v > d.u.back()) d.u.push_back(v);
    if (k < nrecords) {
      d.recordIndex[k] = static_cast<std::int32_t>(d.u.size());
      if (!d.anyData) d.lo = d.hi = v;
      d.lo = std::min(d.lo, v);
      d.hi = std::max(d.hi, v);
      d.anyData = true;
    }
  }
  return d;
}

bool PLACESPLINEKNOTS(const std::vector<double>& u, double lo, double hi, int K,
                      std::vector<double>& knots) {
  knots.clear();
  const std::size_t n = u.size();
  if (n == 0 || K < 1) return K < 1;
  // 1-based view with the last value repeated once at n+1, so the scan never passes it.
  auto at = [&](std::size_t i) { return i <= n ? u[i - 1] : u[n - 1]; };
  const double step = K > 1 ? (hi - lo) / (K - 1) : 0.0;
  std::size_t c = 1;
  for (int j = 0; j < K; ++j) {
    // The last target is hi itself: rounding in lo + j*step must not push it past the data.
    const double t = std::min(lo + j * step, hi);
    if (c > n) return false;
    while (c + 1 <= n + 1 && at(c + 1) < t) ++c;
    const std::size_t pick = (2.0 * t <= at(c) + at(c + 1)) ? c : c + 1;
    if (pick > n) return false;
    knots.push_back(at(pick));
    c = pick + 1;
  }
  return true;
}

void SPLINEBAND(const double* L, const double* A, double* out, int m, double* scratch) {
  for (int i = 1; i <= m; ++i) {
    // scratch := column i of A (A symmetric, so column i is row i).
    for (int r = 1; r <= m; ++r) scratch[r - 1] = r >= i ? A[packed(r, i)] : A[packed(i, r)];
    // (L'A)(k, i) = sum_{r >= k} L(r, k) A(r, i).
    for (int k = 1; k <= m; ++k) {
      double s = 0.0;
      for (int r = k; r <= m; ++r) s += L[packed(r, k)] * scratch[r - 1];
      out[static_cast<std::size_t>(i - 1) * m + (k - 1)] = s;
    }
  }
}

bool SPLINEMATRICES(Job& job, const double* x, int K, const double* u, std::int64_t n,
                    double* table) {
  const int m = K - 2;
  std::fill(table, table + n * (K - 1), 0.0);
  for (int i = 1; i < K; ++i) {
    if (!(x[i] > x[i - 1])) {
      jobcontrol::QUEUEMESSAGE(job, "Spline knots must be distinct and in ascending order.",
                               kAbort);
      return false;
    }
  }
  if (m < 1) return true;

  // Scaled spacings h_i (1-based, i = 1..K-1) and scaled knots s_i.
  const double w = (x[K - 1] - x[0]) / (K - 1);
  std::vector<double> h(K + 1, 0.0), s(K + 1, 0.0);
  for (int i = 1; i <= K; ++i) s[i] = x[i - 1] / w;
  for (int i = 1; i < K; ++i) h[i] = (x[i] - x[i - 1]) / w;

  // Q column j: Q(j,j) = q1, Q(j+1,j) = q2, Q(j+2,j) = q3.
  std::vector<double> q1(m + 1), q2(m + 1), q3(m + 1);
  for (int j = 1; j <= m; ++j) {
    q1[j] = 1.0 / h[j];
    q3[j] = 1.0 / h[j + 1];
    q2[j] = -(q1[j] + q3[j]);
  }
  auto Q = [&](int row, int col) {  // 1-based entry of Q, zero outside the band
    if (row == col) return q1[col];
    if (row == col + 1) return q2[col];
    if (row == col + 2) return q3[col];
    return 0.0;
  };

  // A = (Q'Q)^-1, Q'Q five-diagonal packed by rows.
  const std::size_t tri = static_cast<std::size_t>(m) * (m + 1) / 2;
  std::vector<double> A(tri, 0.0), L(tri, 0.0);
  for (int j = 1; j <= m; ++j) {
    A[packed(j, j)] = q1[j] * q1[j] + q2[j] * q2[j] + q3[j] * q3[j];
    if (j + 1 <= m) A[packed(j + 1, j)] = q2[j] * q1[j + 1] + q3[j] * q2[j + 1];
    if (j + 2 <= m) A[packed(j + 2, j)] = q3[j] * q1[j + 2];
  }
  double logdet = 0.0;
  std::int32_t info = 0;
  kernels::PACKEDPDINV(job, A.data(), m, logdet, info);
  if (info != 0) return false;

  // R = L L' (R tridiagonal; L lower bidiagonal).
  for (int j = 1; j <= m; ++j) {
    L[packed(j, j)] = (h[j] + h[j + 1]) / 3.0;
    if (j + 1 <= m) L[packed(j + 1, j)] = h[j + 1] / 6.0;
  }
  dpptrf_("U", &m, L.data(), &info);
  if (info != 0) {
    jobcontrol::QUEUEMESSAGE(job, "Spline roughness matrix is not positive definite.", kAbort);
    return false;
  }

  // M = A L: row i of M is column i of L'A.
  std::vector<double> M(static_cast<std::size_t>(m) * m), scratch(m);
  SPLINEBAND(L.data(), A.data(), M.data(), m, scratch.data());
  auto Mrow = [&](int i) { return &M[static_cast<std::size_t>(i - 1) * m]; };

  // Knot rows g_j = sum_i Q(j,i) M(i,.) and second-derivative rows gamma_j.
  std::vector<double> g(static_cast<std::size_t>(K + 1) * m, 0.0);
  std::vector<double> gam(static_cast<std::size_t>(K + 1) * m, 0.0);
  auto grow = [&](int j) { return &g[static_cast<std::size_t>(j) * m]; };
  auto gamrow = [&](int j) { return &gam[static_cast<std::size_t>(j) * m]; };
  for (int j = 1; j <= K; ++j) {
    for (int i = std::max(1, j - 2); i <= std::min(j, m); ++i) {
      const double q = Q(j, i);
      for (int c = 0; c < m; ++c) grow(j)[c] += q * Mrow(i)[c];
    }
  }
  for (int j = 2; j <= K - 1; ++j) {
    double* e = gamrow(j);  // column j-1 of L^-1, L lower bidiagonal
    e[j - 2] = 1.0 / L[packed(j - 1, j - 1)];
    for (int r = j - 1; r < m; ++r)
      e[r] = -L[packed(r + 1, r)] * e[r - 1] / L[packed(r + 1, r + 1)];
  }

  // Rows, walking the values upward with the current knot interval (a, b).
  std::ostream& ksx = jobcontrol::CHANNEL(job, kKsxUnit);
  int a = 1, b = 2;
  for (std::int64_t r = 0; r < n; ++r) {
    double* row = table + r * (K - 1);
    const double sv = u[r] / w;
    if (std::fabs(sv - s[a]) < 1e-10) {
      row[0] = x[a - 1];
      std::copy(grow(a), grow(a) + m, row + 1);
    } else if (std::fabs(sv - s[b]) < 1e-10) {
      row[0] = x[b - 1];
      std::copy(grow(b), grow(b) + m, row + 1);
      if (b < K) a = b++;
    } else {
      const double t = sv - s[a], H = s[b] - s[a], f = t / H;
      double ca, cb;
      if (sv < s[a]) {
        ca = 0.0;
        cb = -t * H / 6.0;
      } else if (sv >= s[b]) {
        ca = (sv - s[b]) * H / 6.0;
        cb = 0.0;
      } else {
        const double c = t * (s[b] - sv) / 6.0;
        ca = (f - 2.0) * c;
        cb = -(1.0 + f) * c;
      }
      row[0] = u[r];
      for (int c = 0; c < m; ++c)
        row[1 + c] = (1.0 - f) * grow(a)[c] + f * grow(b)[c] + ca * gamrow(a)[c] +
                     cb * gamrow(b)[c];
    }
    writeTableRow(ksx, row, m);
  }
  return true;
}

void WRITEKNOTLINES(Job& job, int unit, const std::vector<double>& knots) {
  std::ostream& out = jobcontrol::CHANNEL(job, unit);
  for (std::size_t k = 0; k < knots.size(); k += 8) {
    out << "E39_spl";
    for (std::size_t j = k; j < std::min(knots.size(), k + 8); ++j) out << fixedField(knots[j], 10, 3);
    out << '\n';
  }
}

}  // namespace korvane::model
