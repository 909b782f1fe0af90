// Pivoted packed L D L' factorisation and its companions for small structure matrices.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "kernels/kernels.h"

namespace korvane::kernels {

namespace {

// The strictly lower part of the packed matrix (a unit lower triangular L) := L^-1 in place,
// column by column: X(r, i) = -L(r, i) - sum over i < m < r of L(r, m) X(m, i). Column i
// reads only later columns, which are still L.
void unitLowerInverse(double* a, std::int32_t n) {
  for (std::int32_t i = 1; i < n; ++i)
    for (std::int32_t r = i + 1; r <= n; ++r) {
      double* rr = a + PACKPOS(r, 1) - 1;
      double x = -rr[i - 1];
      for (std::int32_t m = i + 1; m < r; ++m) x -= rr[m - 1] * a[PACKPOS(m, i) - 1];
      rr[i - 1] = x;
    }
}

}  // namespace

void PACKEDLDLPRODUCT(double* A, std::int32_t n) {
  auto el = [A](std::int64_t r, std::int64_t c) -> double& { return A[PACKPOS(r, c) - 1]; };
  for (std::int32_t i = 1; i < n; ++i) {
    double diag = el(i, i);
    for (std::int32_t m = i + 1; m <= n; ++m) diag += el(m, i) * el(m, i) * el(m, m);
    el(i, i) = diag;
    // (j, i) for increasing j reads column i only in rows below j, not yet rewritten.
    for (std::int32_t j = i + 1; j <= n; ++j) {
      double s = el(j, j) * el(j, i);
      for (std::int32_t m = j + 1; m <= n; ++m) s += el(m, j) * el(m, m) * el(m, i);
      el(j, i) = s;
    }
  }
}

void PACKEDUNITLINV(double* A, double& logdet, std::int32_t n) {
  logdet = 0.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    double& d = A[PACKPOS(i, i) - 1];
    if (std::abs(d) > 1e-20) {
      logdet += std::log(std::abs(d));
      d = 1.0 / d;
    }
  }
  unitLowerInverse(A, n);
}

void PACKEDPIVOTLDL(double* arr, std::int64_t matOffset, std::int64_t scratchOffset,
                    double& logdet, std::int32_t* perm, std::int32_t* order, std::int32_t& mode,
                    std::int32_t& n, std::int32_t& count) {
  double* a = arr + matOffset;
  double* scratch = arr + scratchOffset;
  auto el = [a](std::int64_t r, std::int64_t c) -> double& { return a[PACKPOS(r, c) - 1]; };
  const std::int32_t entryMode = mode;
  const std::int32_t entryN = n;
  for (std::int32_t i = 1; i <= n; ++i) perm[i - 1] = i;
  logdet = 0.0;
  mode = 0;
  count = 0;

  // Pivot threshold relative to the smallest diagonal above 1e-7, never above 1e-7 itself.
  double scale = 1.0;
  for (std::int32_t i = 1; i <= n; ++i) {
    const double d = std::abs(el(i, i));
    if (d > 1e-7 && d < scale) scale = d;
  }
  const double threshold = scale * 1e-7;

  bool exchanged = false;
  std::int32_t rank = n;
  std::int32_t lastTried = 0;  // the last row tried as a replacement for the current position
  for (std::int32_t i = 1; i <= n; ++i) {
    // Row i in the scratch: multipliers L(i, 1..i-1) at 1..i-1, the pivot at i, the reduced
    // elements w(1..i-1) from i+1 on.
    double* L = scratch;
    double* w = scratch + i;
    const double* ri = a + PACKPOS(i, 1) - 1;
    double p = ri[i - 1];
    for (std::int32_t k = 1; k < i; ++k) {
      double wk = ri[k - 1];
      const double* rk = a + PACKPOS(k, 1) - 1;
      for (std::int32_t m = 1; m < k; ++m) wk -= rk[m - 1] * w[m - 1];
      w[k - 1] = wk;
      L[k - 1] = wk / rk[k - 1];
      p -= L[k - 1] * wk;
    }
    L[i - 1] = p;
    if (std::abs(p) > threshold) {
      double* row = a + PACKPOS(i, 1) - 1;
      for (std::int32_t k = 0; k < i; ++k) row[k] = L[k];
      logdet += std::log(std::abs(p));
      if (p <= 0) ++count;
      lastTried = 0;
      continue;
    }
    std::int32_t j = std::max(lastTried, i) + 1;
    while (j <= n && !(std::abs(el(j, j)) > threshold)) ++j;
    if (j <= n) {
      PACKEDSWAP(a, 0, i, j, n);
      std::swap(perm[i - 1], perm[j - 1]);
      exchanged = true;
      lastTried = j;
      --i;  // form row i again
      continue;
    }
    mode = n - i + 1;
    rank = i - 1;
    break;
  }
  if (exchanged) count = ~count;
  n = rank;
  if (entryMode == -98) return;

  const std::int32_t leftover = mode;
  for (std::int32_t j = 1; j <= leftover; ++j) order[j - 1] = perm[rank + j - 1];
  for (std::int32_t i = 1; i <= rank; ++i) {
    order[leftover + i - 1] = perm[i - 1];
    el(i, i) = 1.0 / el(i, i);
  }
  unitLowerInverse(a, rank);
  if (entryMode == -99) return;

  // The inverse of the factorised part, the left-over rows cleared, back in equation order.
  PACKEDLDLPRODUCT(a, rank);
  for (std::int32_t r = rank + 1; r <= entryN; ++r)
    for (std::int32_t c = 1; c <= r; ++c) el(r, c) = 0.0;
  n = entryN;
  for (std::int32_t p = 2; p <= entryN; ++p)
    for (std::int32_t q = p; q > 1 && perm[q - 2] > perm[q - 1]; --q) {
      PACKEDSWAP(a, 0, q - 1, q, entryN);
      std::swap(perm[q - 2], perm[q - 1]);
    }
}

}  // namespace korvane::kernels
