// Cubic smoothing-spline terms spl(v,k): knots, the mixed-model basis of the natural cubic
// spline and the table of design values per distinct covariate value.
#include "model/splines.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/workspace.h"
#include "kernels/kernels.h"
#include "model/deps.h"
#include "model/termparser.h"

namespace korvane::model {

using datainput::kIntFactor;
using datainput::kVariate;
using datainput::VarWord;

namespace {

using jobcontrol::kAbort;
using jobcontrol::kError;
using jobcontrol::kNote;
using jobcontrol::kWarning;

// Messages carry at most 40 characters of a name; substr leaves a shorter name as it is.
std::string name40(const Job& job, std::int32_t v) { return VNAME(job, v).substr(0, 40); }

// Element (i, j), j <= i, 1-based, of a lower triangle packed by rows.
inline std::int64_t packed(std::int64_t i, std::int64_t j) { return kernels::PACKPOS(i, j) - 1; }

// Echoes one basis-table row to the .ksx file: G12.4 value, six F10.4 values a line,
// continuation lines indented by 12 blanks.
void writeTableRow(std::ostream& out, const double* row, int ncols) {
  // The row holds ncols + 1 values: row[0] is the covariate value, and the break test counts from
  // row[1], so 13 design values print as lines of 6, 6 and 1.
  out << jobcontrol::fmtG(row[0], 12, 4);
  for (int c = 0; c < ncols; ++c) {
    if (c > 0 && c % 6 == 0) out << '\n' << std::string(12, ' ');
    out << jobcontrol::fmtF(row[1 + c], 10, 4);
  }
  out << '\n';
}

}  // namespace

// Sorts positions rather than values, so that one upward pass can build the distinct list and
// still know which record each value came from. With values 5, 2, 5, 3 and nrecords 3, u becomes
// 2, 3, 5 and recordIndex 3, 1, 3; the trailing 3 joins u but leaves lo = 2 and hi = 5 to the
// records.
DistinctValues DISTINCTWALK(const std::vector<double>& values, std::int64_t nrecords) {
  DistinctValues d;
  d.recordIndex.assign(static_cast<std::size_t>(nrecords), 0);
  std::vector<std::int64_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return values[a] < values[b]; });
  for (const std::int64_t k : order) {
    const double v = values[k];
    // A missing record is passed over here and so keeps the index 0 it was given at the start; it
    // affects neither u nor the range.
    if (v == MISSINGVALUE8) continue;
    // The walk is ascending, so comparing with the last entry is enough to drop duplicates.
    if (d.u.empty() || v > d.u.back()) d.u.push_back(v);
    if (k < nrecords) {
      // The size of u just after the possible push is the 1-based index of v, for a new value and
      // for a repeat alike.
      d.recordIndex[k] = static_cast<std::int32_t>(d.u.size());
      // The first record with data sets both ends of the range, so the zero defaults of lo and hi
      // never take part in the min and max.
      if (!d.anyData) d.lo = d.hi = v;
      d.lo = std::min(d.lo, v);
      d.hi = std::max(d.hi, v);
      d.anyData = true;
    }
  }
  return d;
}

// For u = 1, 2, 4, 8 with lo = 1, hi = 8 and K = 3 the targets are 1, 4.5 and 8. The first picks
// 1; for 4.5 the scan stops between 4 and 8, and 2 * 4.5 <= 4 + 8 picks 4; the last picks 8.
bool PLACESPLINEKNOTS(const std::vector<double>& u, double lo, double hi, int K,
                      std::vector<double>& knots) {
  knots.clear();
  const std::size_t n = u.size();
  // Asking for no knots succeeds with an empty list, while a positive K with no values to choose
  // from fails.
  if (n == 0 || K < 1) return K < 1;
  // 1-based view with the last value repeated once at n+1, so the scan never passes it.
  auto at = [&](std::size_t i) { return i <= n ? u[i - 1] : u[n - 1]; };
  // A single knot has no step; the test avoids dividing by zero and leaves lo as its target.
  const double step = K > 1 ? (hi - lo) / (K - 1) : 0.0;
  std::size_t c = 1;
  for (int j = 0; j < K; ++j) {
    // The last target is hi itself: rounding in lo + j*step must not push it past the data.
    const double t = std::min(lo + j * step, hi);
    // Earlier knots have used up the values below c, so passing n means there is none left for
    // this target.
    if (c > n) return false;
    while (c + 1 <= n + 1 && at(c + 1) < t) ++c;
    // Comparing 2t with the sum of the two neighbours tests t against their midpoint without a
    // division.
    const std::size_t pick = (2.0 * t <= at(c) + at(c + 1)) ? c : c + 1;
    if (pick > n) return false;
    knots.push_back(at(pick));
    // Starting the next search above the chosen value is what keeps the knots strictly increasing,
    // even when two targets are nearest to the same value.
    c = pick + 1;
  }
  return true;
}

// Works one column of A at a time: the column is unpacked into scratch, then each inner product
// starts at r = k because L has zeros above its diagonal. The column order of out lets
// SPLINEMATRICES read it directly as the rows of A L. out must not overlap A or L, which are read
// until the last column.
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

// Builds Q from the knot spacings, inverts Q'Q, factors R and multiplies to get the design rows at
// the knots; values between knots are then interpolated from those rows and the second derivatives
// gam. For knots 0, 1, 2 Q is (1, -2, 1), Q'Q is 6, R is 2/3 and L is 0.8165, so the knot rows are
// 0.1361, -0.2722 and 0.1361.
bool SPLINEMATRICES(Job& job, const double* x, int K, const double* u, std::int64_t n,
                    double* table) {
  const int m = K - 2;
  std::fill(table, table + n * (K - 1), 0.0);
  for (int i = 1; i < K; ++i) {
    // Written as a negated comparison so that a NaN knot is refused too; equal knots would give a
    // zero spacing and a division by zero in Q.
    if (!(x[i] > x[i - 1])) {
      jobcontrol::QUEUEMESSAGE(job, "Spline knots must be distinct and in ascending order.",
                               kAbort);
      return false;
    }
  }
  if (m < 1) {  // fewer than three knots: the rows hold the values only
    if (K >= 2)
      for (std::int64_t r = 0; r < n; ++r) table[r * (K - 1)] = u[r];
    return true;
  }

  // Scaled spacings h_i (1-based, i = 1..K-1) and scaled knots s_i.
  const double w = (x[K - 1] - x[0]) / (K - 1);
  std::vector<double> h(K + 1, 0.0), s(K + 1, 0.0);
  for (int i = 1; i <= K; ++i) s[i] = x[i - 1] / w;
  for (int i = 1; i < K; ++i) h[i] = (x[i] - x[i - 1]) / w;

  // Q column j: Q(j,j) = q1, Q(j+1,j) = q2, Q(j+2,j) = q3.
  std::vector<double> q1(m + 1), q2(m + 1), q3(m + 1);
  for (int j = 1; j <= m; ++j) {
    // Each column is a second difference with weights that sum to zero, so Q' annihilates
    // constants and straight lines; those belong outside the spline term.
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
    // Columns of Q share rows only when at most two apart, so these three products are the whole
    // of Q'Q and the other elements stay zero.
    A[packed(j, j)] = q1[j] * q1[j] + q2[j] * q2[j] + q3[j] * q3[j];
    if (j + 1 <= m) A[packed(j + 1, j)] = q2[j] * q1[j + 1] + q3[j] * q2[j + 1];
    if (j + 2 <= m) A[packed(j + 2, j)] = q3[j] * q1[j + 2];
  }
  double logdet = 0.0;
  std::int32_t info = 0;
  // The inverse replaces Q'Q in A; the log determinant is not used here.
  kernels::PACKEDPDINV(job, A.data(), m, logdet, info);
  if (info != 0) return false;

  // R = L L' (R tridiagonal; L lower bidiagonal).
  for (int j = 1; j <= m; ++j) {
    // L first receives the elements of R itself; the factorization below overwrites them.
    L[packed(j, j)] = (h[j] + h[j + 1]) / 3.0;
    if (j + 1 <= m) L[packed(j + 1, j)] = h[j + 1] / 6.0;
  }
  // A lower triangle packed by rows has the same layout as an upper triangle packed by columns.
  // LAPACK is therefore told "U", and the factor U it leaves, with R = U'U, reads as L = U' in
  // this file's row packing.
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
    // Row j of Q is nonzero only in columns j-2 to j, cut to the range 1 to m at the two ends.
    for (int i = std::max(1, j - 2); i <= std::min(j, m); ++i) {
      const double q = Q(j, i);
      for (int c = 0; c < m; ++c) grow(j)[c] += q * Mrow(i)[c];
    }
  }
  // The second derivatives at the knots are R^-1 Q'g, which reduces to the transposed inverse of
  // L. Rows 1 and K are left at zero, the natural end condition.
  for (int j = 2; j <= K - 1; ++j) {
    double* e = gamrow(j);  // column j-1 of L^-1, L lower bidiagonal
    // Forward substitution for one column of L^-1: the diagonal element first, then each lower one
    // from the element just above it, because L has a single subdiagonal.
    e[j - 2] = 1.0 / L[packed(j - 1, j - 1)];
    for (int r = j - 1; r < m; ++r)
      e[r] = -L[packed(r + 1, r)] * e[r - 1] / L[packed(r + 1, r + 1)];
  }

  // Rows, walking the values upward with the current knot interval (a, b).
  std::ostream& ksx = jobcontrol::CHANNEL(job, kKsx);
  // The interval moves up only when a value matches knot b, so every inner knot must occur among
  // the values u. FORMSPLINE ensures this by adding given knots to the values and by choosing
  // placed knots from them.
  int a = 1, b = 2;
  for (std::int64_t r = 0; r < n; ++r) {
    double* row = table + r * (K - 1);
    const double sv = u[r] / w;
    if (std::fabs(sv - s[a]) < 1e-10) {
      // The stored value is the knot itself, not u[r], so a value that differs by rounding shows
      // the same covariate value and design row as the knot.
      row[0] = x[a - 1];
      std::copy(grow(a), grow(a) + m, row + 1);
    } else if (std::fabs(sv - s[b]) < 1e-10) {
      row[0] = x[b - 1];
      std::copy(grow(b), grow(b) + m, row + 1);
      // At the last knot the interval stays (K-1, K), which the continuation beyond the end needs.
      if (b < K) a = b++;
    } else {
      // f is the position within the interval: 0 at knot a, 1 at knot b, and outside that range
      // when the line is continued.
      const double t = sv - s[a], H = s[b] - s[a], f = t / H;
      double ca, cb;
      if (sv < s[a]) {
        // Below the first knot, where gam is zero, the end slope depends on the second derivative
        // at knot b alone; the coefficient is linear in t, so the continuation is a straight line.
        ca = 0.0;
        cb = -t * H / 6.0;
      } else if (sv >= s[b]) {
        // The mirror case above the last knot: its own second derivative is zero, so the
        // correction uses knot a.
        ca = (sv - s[b]) * H / 6.0;
        cb = 0.0;
      } else {
        // The cubic correction vanishes at both knots. Halfway between knots one scaled unit
        // apart, c = 0.25 / 6 = 0.0417 and both ca and cb are -1.5c = -0.0625.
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
    for (std::size_t j = k; j < std::min(knots.size(), k + 8); ++j) out << jobcontrol::fmtF(knots[j], 10, 3);
    out << '\n';
  }
}

std::vector<double> COVARIATEVALUES(Job& job, std::int32_t v, std::int32_t column) {
  const std::int32_t nrec = NRECORDS(job);
  std::vector<double> values;
  values.reserve(nrec);
  for (std::int32_t r = 1; r <= nrec; ++r) values.push_back(DATAVALUE(job, column, r));
  // A !PVA list: its count, then the values. A factor's word 7 of 1 is its prune flag.
  const std::int32_t pva = VWORD(job, v, VarWord::kPrune);
  // Word 7 holds either the RWORK address of the prediction list or, for a factor, a flag of 1. An
  // address above 1 is unambiguous, while 1 itself counts as an address only for a variate.
  if (pva > 1 || (pva == 1 && VKIND(job, v) == kVariate)) {
    const auto count = static_cast<std::int64_t>(job.work.R(pva));
    for (std::int64_t k = 1; k <= count; ++k) values.push_back(job.work.R(pva + k));
  }
  return values;
}

void FACTORORDERWARNINGS(Job& job, std::int32_t v, std::int32_t e) {
  if (VKIND(job, v) < kIntFactor) return;
  jobcontrol::QUEUEMESSAGE(job, "The order of classes in " + name40(job, v), kWarning);
  jobcontrol::QUEUEMESSAGE(job, "    may not be appropriate forming " + name40(job, e), kWarning);
  jobcontrol::QUEUEMESSAGE(job, "    Use TABULATE Y ~ " + VNAME(job, v) + " to investigate.", kWarning);
}

bool STOREBASISMAP(Job& job, std::int64_t P, std::int64_t nrows,
                   const std::vector<std::int32_t>& recordIndex) {
  const auto nrec = static_cast<std::int64_t>(recordIndex.size());
  // With no records nothing is reserved and the map address is just the next free word; otherwise
  // 0 reports that IWORK is full.
  const std::int64_t map = nrec > 0 ? jobcontrol::TAKEIWORK(job, nrec) : job.work.IWUSED + 1;
  if (map == 0) return false;
  std::copy(recordIndex.begin(), recordIndex.end(), job.work.IPTR(map));
  // Both header words are kept in RWORK as doubles, the map address just before the row count at
  // P. The design rows follow from P + 1.
  job.work.R(P - 1) = static_cast<double>(map);
  job.work.R(P) = static_cast<double>(nrows);
  return true;
}

void READSPLINEKNOTS(Job& job, int& pos) {
  std::string& line = JOBLINE(job);
  const std::size_t at = line.find("spl(");
  if (at == std::string::npos) {
    jobcontrol::QUEUEMESSAGE(job, "Failed to parse " + std::string(jobcontrol::trimRight(line)), kAbort);
    return;
  }
  // PARSETERM works with 1-based positions, hence the + 1 on the string offset.
  std::int32_t p = static_cast<std::int32_t>(at) + 1, term = 0;
  PARSETERM(job, p, term, kLookupMode, 1);
  if (job.JOBSTATUS > 0 || term < 1) return;
  int listPos = p + 1;
  // For a spline term this word holds the number of knots, which also limits how many values the
  // list may supply.
  const std::int32_t expected = VWORD(job, term, VarWord::kDate);
  std::vector<double> knots;
  const std::int32_t count = jobcontrol::READVALUELIST(job, listPos, knots, expected);
  pos = listPos;
  if (job.JOBSTATUS > 0) return;
  if (count == 0) {
    jobcontrol::QUEUEMESSAGE(job, "No knot points found for !SPL " + name40(job, term), kAbort);
    return;
  }
  // greater_equal finds an equal pair as well as a descending one, the same condition that
  // SPLINEMATRICES demands.
  if (std::adjacent_find(knots.begin(), knots.end(), std::greater_equal<double>()) != knots.end()) {
    jobcontrol::QUEUEMESSAGE(job, "Knot points must be distinct and ascending for !SPL " + name40(job, term),
                             kAbort);
    return;
  }
  const std::int64_t first = jobcontrol::TAKERWORK(job, count);
  if (first == 0) return;
  std::copy(knots.begin(), knots.end(), job.work.RPTR(first));
  // FORMSPLINE takes a nonzero address here as the sign that knots were given.
  VWORD(job, term, VarWord::kPrune) = static_cast<std::int32_t>(first);
  // A shorter list is still accepted and lowers the knot count; only an expected count of 99
  // passes without the message.
  if (count < expected) {
    if (expected != 99)
      jobcontrol::QUEUEMESSAGE(job, "Less Knot points found than expected for !SPL " + name40(job, term),
                               kError);
    VWORD(job, term, VarWord::kDate) = count;
  }
}

void FORMSPLINE(Job& job, std::int32_t e) {
  const std::int32_t v = VWORD(job, e, VarWord::kTable);
  const std::int32_t column = VWORD(job, e, VarWord::kColumn);
  FACTORORDERWARNINGS(job, v, e);
  std::vector<double> values = COVARIATEVALUES(job, v, column);
  const std::int32_t given = VWORD(job, e, VarWord::kPrune);
  // A spline term without a knot count gets 10.
  if (VWORD(job, e, VarWord::kDate) == 0) VWORD(job, e, VarWord::kDate) = 10;
  std::int32_t K = VWORD(job, e, VarWord::kDate);
  // Given knots join the values after the records, so each has a row in the table without changing
  // the record map or the data range.
  if (given >= 1)
    for (std::int32_t k = 0; k < K; ++k) values.push_back(job.work.R(given + k));
  const DistinctValues d = DISTINCTWALK(values, NRECORDS(job));
  const auto n = static_cast<std::int32_t>(d.u.size());
  if (n < 2) {
    jobcontrol::QUEUEMESSAGE(job, VNAME(job, v) + " has " + (n == 0 ? "no values" : "a single value") +
                                      ": cannot form " + name40(job, e), kAbort);
    return;
  }
  jobcontrol::CHANNEL(job, kKsx) << " Spline coefficients for " << VNAME(job, e) << '\n';

  std::vector<double> knots;
  if (given >= 1) {
    knots.assign(job.work.RPTR(given), job.work.RPTR(given) + K);
  } else {
    // The count of distinct values includes prediction points, so it can exceed the number found
    // in the data alone.
    if (n < K) {
      jobcontrol::QUEUEMESSAGE(job, "Reducing the number of Spline Knots to match data.", kNote);
      K = n;
    }
    if (K == n) {
      knots = d.u;
    } else {
      const bool placed = PLACESPLINEKNOTS(d.u, d.lo, d.hi, K, knots);
      if (!placed) {
        jobcontrol::QUEUEMESSAGE(job, "Fault with spline knot points", kAbort);
        // After a failure the list holds the knots placed so far, which are still written out
        // before the return.
        WRITEKNOTLINES(job, kKsr, knots);
      }
      WRITEKNOTLINES(job, job.LISTUNIT, knots);
      if (!placed) return;
    }
  }
  if (K < 3)
    jobcontrol::QUEUEMESSAGE(job, name40(job, e) + " has fewer than 3 knots and no spline columns", kWarning);

  // Slice: automatic knots keep two spare words and the knots before the table header.
  const std::int64_t rows = static_cast<std::int64_t>(n) * std::max(K - 1, 0);
  // For placed knots the slice is two spare words, K knots, two header words and the rows. With K
  // = 5 and n = 12 that is 4 + 5 + 48 = 57 words, P is first + 8 and the rows fill first + 9 to
  // first + 56. Given knots already have their own storage, so two header words and the rows are
  // enough.
  const std::int64_t first = jobcontrol::TAKERWORK(job, (given >= 1 ? 2 : 4 + K) + rows);
  if (first == 0) return;
  std::int64_t P = first + 1;
  if (given < 1) {
    std::copy(knots.begin(), knots.end(), job.work.RPTR(first + 2));
    VWORD(job, e, VarWord::kPrune) = static_cast<std::int32_t>(first + 2);
    P = first + 3 + K;
  }
  // K may have been reduced to the number of distinct values, so the term's knot count is written
  // back.
  VWORD(job, e, VarWord::kDate) = K;
  if (!SPLINEMATRICES(job, knots.data(), K, d.u.data(), n, job.work.RPTR(P + 1))) return;
  if (!STOREBASISMAP(job, P, n, d.recordIndex)) return;
  VLEVELS(job, e) = std::max(K - 2, 0);
  // The table address is set last, after the basis and the map both succeeded, so a failed term is
  // not given the address of an incomplete table.
  VWORD(job, e, VarWord::kMissing) = static_cast<std::int32_t>(P);
}

}  // namespace korvane::model
