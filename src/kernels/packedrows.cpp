// Row-and-column operations on packed symmetric matrices.
#include <algorithm>
#include <ostream>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/runcontext.h"
#include "kernels/kernels.h"
#include "jobcontrol/format.h"

namespace korvane::kernels {

namespace {

// Element (r, c) of the full symmetric matrix through the offset table.
inline double& at(double* A, std::int32_t r, std::int32_t c) {
  // Both index orders reach the one stored element, so a write through either changes the two
  // mirrored entries. The offset table must already cover the larger index, which is why the
  // callers run SETPACKOFF(n) first.
  return r >= c ? A[PACKOFF(r - 1) + c - 1] : A[PACKOFF(c - 1) + r - 1];
}

}  // namespace

void PACKEDZEROROW(double* A, std::int32_t n, std::int32_t k) {
  SETPACKOFF(n);
  // Row k is contiguous up to its diagonal: k = 9 clears offsets 36 to 44. Its remaining elements
  // lie in column k, one in each later row.
  std::fill(A + PACKOFF(k - 1), A + PACKOFF(k), 0.0);
  for (std::int32_t r = k + 1; r <= n; ++r) A[PACKOFF(r - 1) + k - 1] = 0.0;
}

void PACKEDADDROW(double* A, std::int32_t n, std::int32_t i, std::int32_t j, double f) {
  if (i == j) return;
  SETPACKOFF(n);
  // Row j as it was, so that the writes into row i (which share element (i, j)) do not
  // disturb the reads.
  std::vector<double> rowJ(n);
  for (std::int32_t k = 1; k <= n; ++k) rowJ[k - 1] = at(A, j, k);
  const double aij = rowJ[i - 1], ajj = rowJ[j - 1];
  for (std::int32_t k = 1; k <= n; ++k)
    if (k != i) at(A, i, k) += f * rowJ[k - 1];
  // Row and column i both change, so the diagonal takes the cross term twice: with aii = 4, aij =
  // 1, ajj = 2 and f = 1 it becomes 4 + 2 + 2 = 8.
  at(A, i, i) += 2.0 * f * aij + f * f * ajj;
}

void PACKEDCOPYROW(double* A, std::int32_t n, std::int32_t i, std::int32_t j) {
  if (i == j) return;
  SETPACKOFF(n);
  // With k = i and k = j left out, no element written here is also read, so row j needs no copy.
  for (std::int32_t k = 1; k <= n; ++k)
    if (k != i && k != j) at(A, i, k) = at(A, j, k);
  at(A, i, i) = at(A, j, j);
}

void PACKEDSWAP(double* A, std::int64_t base, std::int32_t i, std::int32_t j, std::int32_t n) {
  if (i == j) return;
  const std::int32_t lo = std::min(i, j), hi = std::max(i, j);
  double* a = A + base;
  auto el = [a](std::int64_t r, std::int64_t c) -> double& { return a[PACKPOS(r, c) - 1]; };
  // Between lo and hi, row lo is stored down column lo while row hi is still a row. Element (hi,
  // lo) is passed over because the exchange maps it to itself.
  for (std::int32_t k = 1; k <= n; ++k) {
    if (k < lo) std::swap(el(hi, k), el(lo, k));
    else if (k > lo && k < hi) std::swap(el(hi, k), el(k, lo));
    else if (k > hi) std::swap(el(k, hi), el(k, lo));
  }
  std::swap(el(lo, lo), el(hi, hi));
}

void PACKEDROWTEST(const RunContext& run) {
  constexpr std::int32_t n = 14;
  std::vector<double> a(PACKPOS(n, n));
  // Elements start as their own packed position, so the listings show where a value came from. The
  // steps below build on one another.
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = double(k + 1);
  std::ostream& out = run.out(kKsl);
  auto list = [&](const char* label) {
    out << ' ' << label << '\n';
    for (std::int32_t r = 1; r <= n; ++r) {
      for (std::int32_t c = 1; c <= r; ++c) out << jobcontrol::fmtF(a[PACKPOS(r, c) - 1], 7, 1);
      out << '\n';
    }
  };
  PACKEDZEROROW(a.data(), n, 9);
  list("Zero row 9");
  PACKEDCOPYROW(a.data(), n, 5, 11);
  list("copy row 11 to 5");
  PACKEDCOPYROW(a.data(), n, 12, 8);
  list("Copy row 8 to 12");
  PACKEDADDROW(a.data(), n, 5, 11, 1.0);
  list("Ad row 11 to 5");
  PACKEDADDROW(a.data(), n, 12, 8, 1.0);
  list("Add row 8 to 12");
}

}  // namespace korvane::kernels
