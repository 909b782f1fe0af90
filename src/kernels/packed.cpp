// Packed symmetric storage: the row-offset table and the sandwich products A*B*A.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "jobcontrol/channels.h"
#include "jobcontrol/runcontext.h"
#include "kernels/kernels.h"
#include "jobcontrol/format.h"

namespace korvane::kernels {

PackOffTable PACKOFFTABLE;

void SETPACKOFF(std::int32_t n) {
  if (PACKOFFTABLE.covered >= n) return;
  std::vector<std::int64_t> table(static_cast<std::size_t>(n) + 1);
  table[0] = 0;
  for (std::int32_t i = 1; i <= n; ++i) table[i] = table[i - 1] + i;
  PACKOFFTABLE.offsets = std::move(table);
  PACKOFFTABLE.covered = n;
}

namespace {

// out := column `col` of the packed symmetric matrix `a` of order n (0-based out[0..n-1]):
// elements 1..col are row col itself, the rest are read down the column.
void unpackColumn(const double* a, std::int32_t n, std::int32_t col, double* out) {
  const double* row = a + PACKPOS(col, 1) - 1;
  std::copy(row, row + col, out);
  for (std::int32_t k = col + 1; k <= n; ++k) out[k - 1] = a[PACKPOS(k, col) - 1];
}

// y := S*x for the packed symmetric S of order n, row by row: row w first spreads its
// off-diagonal part into y(1..w-1) and then sets y(w), so y needs no zeroing.
void packedSymv(const double* s, std::int32_t n, const double* x, double* y) {
  for (std::int32_t w = 1; w <= n; ++w) {
    const double* row = s + PACKPOS(w, 1) - 1;
    const double xw = x[w - 1];
    double sum = row[w - 1] * xw;
    for (std::int32_t k = 0; k < w - 1; ++k) {
      y[k] += row[k] * xw;
      sum += row[k] * x[k];
    }
    y[w - 1] = sum;
  }
}

// The listing of the small products: the label and up to six values (F10.2) per line.
void listValues(const RunContext& run, const double* v, std::int64_t count) {
  std::ostream& out = run.out(kKsl);
  for (std::int64_t start = 0; start < count; start += 6) {
    out << "SYMABA_E78";
    for (std::int64_t k = start; k < std::min(count, start + 6); ++k) out << jobcontrol::fmtF(v[k], 10, 2);
    out << '\n';
  }
}

}  // namespace

void PACKEDPRODUCT(const RunContext& run, const double* A, const double* B, double* R,
                   std::int32_t n, double* W1, double* W2) {
  if (n < 1) return;
  const std::int64_t len = PACKPOS(n, n);
  std::fill(R, R + len, 0.0);
  for (std::int32_t f = 1; f <= n; ++f) {
    unpackColumn(B, n, f, W1);
    packedSymv(A, n, W1, W2);  // W2 = column f of A*B
    if (n <= 3) listValues(run, W2, n);
    unpackColumn(A, n, f, W1);  // W1(F) = A(F, f)
    for (std::int32_t F = 1; F <= n; ++F) {
      const double t = W1[F - 1];
      double* row = R + PACKPOS(F, 1) - 1;
      for (std::int32_t G = 0; G < F; ++G) row[G] += t * W2[G];
    }
  }
  if (n <= 3) listValues(run, R, len);
}

void PACKEDPRODUCT2(const double* A, const double* B, double* R, std::int32_t n, double* W1,
                    double* W2) {
  if (n < 1) return;
  SETPACKOFF(n);
  const std::int64_t* off = PACKOFFTABLE.offsets.data();
  for (std::int32_t p = 1; p <= n; ++p) {
    unpackColumn(A, n, p, W1);
    packedSymv(B, n, W1, W2);  // W2 = B * A(:, p)
    double* rp = R + off[p - 1];
    // Row p of R = (A * W2)(1..p): rows 1..p of A symmetrically, then the columns below.
    for (std::int32_t o = 1; o <= p; ++o) {
      const double* ao = A + off[o - 1];
      const double w2o = W2[o - 1];
      double sum = 0.0;
      for (std::int32_t m = 0; m < o; ++m) sum += ao[m] * W2[m];
      rp[o - 1] = sum;
      for (std::int32_t m = 0; m < o - 1; ++m) rp[m] += ao[m] * w2o;
    }
    for (std::int32_t r = p + 1; r <= n; ++r) {
      const double* ar = A + off[r - 1];
      const double w2r = W2[r - 1];
      for (std::int32_t m = 0; m < p; ++m) rp[m] += ar[m] * w2r;
    }
  }
}

void PACKEDDSCALE(const double* d, const double* P, double* Q, std::int32_t n) {
  for (std::int32_t i = 1; i <= n; ++i) {
    const std::int64_t start = PACKPOS(i, 1) - 1;
    for (std::int32_t j = 1; j <= i; ++j) Q[start + j - 1] = P[start + j - 1] * d[i - 1] * d[j - 1];
  }
}

namespace {

// Rows 2..min(n,19) of a packed matrix: full rows up to 9, then 9 elements, " ..." and the
// diagonal.
void printDenseRows(std::ostream& out, const double* packed, std::int32_t n) {
  for (std::int64_t i = 2; i <= std::min<std::int64_t>(n, 19); ++i) {
    const double* row = packed + i * (i - 1) / 2;
    const double diag = row[i - 1];
    const int dec = diag > 100 ? 1 : 4;
    const std::int64_t shown = i <= 9 ? i : 9;
    for (std::int64_t j = 0; j < shown; ++j) out << jobcontrol::fmtF(row[j], j == 0 ? 12 : 9, dec);
    if (i > 9) out << " ..." << jobcontrol::fmtF(diag, 10, diag > 100 ? 0 : 4);
    out << '\n';
  }
}

}  // namespace

void PRINTPACKED(std::ostream& out, std::string_view label, const double* packed, std::int32_t n) {
  if (n < 1) return;
  out << jobcontrol::fmtF(packed[0], 12, std::abs(packed[0]) > 1000 ? 1 : 4) << "  " << label << '\n';
  printDenseRows(out, packed, n);
}

}  // namespace korvane::kernels
