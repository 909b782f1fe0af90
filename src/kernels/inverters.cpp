// Cholesky, singular-tolerant and packed inverters of packed symmetric matrices.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <ostream>

#include <omp.h>

#include "jobcontrol/channels.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "jobcontrol/format.h"

namespace korvane::kernels {

namespace {

// Order from which SMILM lets OpenBLAS share its factorisation and inverse over the threads
// (a dense relationship matrix): below it one core is about as fast.
constexpr std::int32_t kSharedLapackOrder = 1000;

// Column j of W (rows 1..j) := packed row j, from the last row back so that W may share
// storage with the packed matrix (row j never lies above column j's destination).
void unpackToUpper(double* a, double* w, std::int32_t n) {
  for (std::int32_t j = n; j >= 1; --j)
    std::memmove(w + std::int64_t(j - 1) * n, a + PACKPOS(j, 1) - 1, sizeof(double) * j);
}

void repackFromUpper(const double* w, double* a, std::int32_t n) {
  for (std::int32_t j = 1; j <= n; ++j)
    std::memmove(a + PACKPOS(j, 1) - 1, w + std::int64_t(j - 1) * n, sizeof(double) * j);
}

}  // namespace

double DIGITTOLERANCE(std::int32_t digits) {
  if (digits <= 0) return 1e-10;
  if (digits <= 4) return 1e-4;
  // The power is formed in single precision (infinite beyond 38 digits, giving 0).
  const float power = std::pow(10.0f, static_cast<float>(digits));
  return 1.0 / static_cast<double>(power);
}

void SMILM(const RunContext& run, double* A, double* W, std::int32_t n, double& logdet,
           std::int32_t flag, std::int32_t& info) {
  logdet = 0.0;
  info = 0;
  if (n < 1) return;
  // The failure listing shows the leading rows of the input, which the unpacking overwrites
  // when W shares A's storage: keep them aside (at most 55 values).
  const std::int32_t listed = std::min(n, 10);
  std::vector<double> leading(A, A + PACKPOS(listed, listed));
  unpackToUpper(A, W, n);
  const jobcontrol::SHAREDBLASCALLS sharedBlas(n >= kSharedLapackOrder ? omp_get_max_threads() : 1);
  dpotrf_("U", &n, W, &n, &info);
  if (n > 1999) run.stepTimer("SMI_BLAS_chol");
  if (info != 0) {
    std::cout << " SMILM_dpotrf_err " << n << ' ' << info << '\n';
    run.queue("Failed to invert variance matrix expected to be positive definite.",
              jobcontrol::kAbort);
    run.out(kKsr) << " Abort: Failed to invert matrix having " << n << " rows beginning\n";
    PRINTPACKED(run.out(run.listUnit()), "Non PD", leading.data(), listed);
    return;
  }
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) sum += std::log(W[i + std::int64_t(i) * n]);
  logdet = 2.0 * sum;
  if (flag & 1) return;

  dtrtri_("U", "N", &n, W, &n, &info);
  const char* failedStep = nullptr;
  if (info != 0) {
    failedStep = "SMILM_dtrtri_err";
  } else {
    dlauum_("U", &n, W, &n, &info);
    if (info != 0) failedStep = "SMILM_dlauum_err";
  }
  if (failedStep) {
    // No partial inverse is handed back: the caller sees info != 0, the Abort, and a zero A.
    std::cout << ' ' << failedStep << ' ' << info << '\n';
    run.queue("Failed to invert variance matrix expected to be positive definite.",
              jobcontrol::kAbort);
    if (W != A) std::fill(A, A + PACKPOS(n, n), 0.0);
    else std::fill(W, W + std::int64_t(n) * n, 0.0);
    return;
  }
  repackFromUpper(W, A, n);
}

void PACKEDPDINV(const RunContext& run, double* A, std::int32_t n, double& logdet,
                 std::int32_t& info) {
  info = 0;
  if (n < 1) return;
  dpptrf_("U", &n, A, &info);
  if (info != 0) {
    run.queue("Matrix not Positive Definite. Try !ADD, !ND or !PSD if inverting a GRM.",
              jobcontrol::kAbort);
  } else {
    double sum = 0.0;
    for (std::int32_t i = 1; i <= n; ++i) sum += std::log(A[PACKPOS(i, i) - 1]);
    logdet = 2.0 * sum;
    dpptri_("U", &n, A, &info);
  }
  if (n >= 10000) return;
  // Listing of the leading rows: 6 values, then 4 with the tag, then 5, 6, 7, 8, 9 a line.
  std::ostream& out = run.out(kKsl);
  const std::int64_t count = PACKPOS(std::min(n, 6), std::min(n, 6));
  std::int64_t k = 0;
  for (int line = 0; k < count; ++line) {
    const int perLine = line == 0 ? 6 : line == 1 ? 4 : line + 3;
    const int width = line == 0 ? 12 : 10;
    for (int v = 0; v < perLine && k < count; ++v, ++k) out << jobcontrol::fmtF(A[k], width, 4);
    if (line == 1) out << "   In SMIMKL";
    out << '\n';
  }
}

namespace {

// Working state of SMISING: the full matrix S = -A (equation-indexed, column-major) swept on
// the accepted pivots. Sweeping the set P gives S(P, P) = -(-A_PP)^-1 = A_PP^-1 and, for an
// unswept equation s, S(P, s) = A_PP^-1 A_Ps, whose negative is the Lagrangian row of s;
// the unswept block holds minus the Schur complement, so its diagonal is the next pivot.
struct SweepState {
  double* s;
  std::int32_t n;
  double& at(std::int32_t i, std::int32_t j) { return s[(i - 1) + std::int64_t(j - 1) * n]; }
};

// Gauss-Jordan sweep of the full symmetric S on equation e, with d = S(e, e) != 0:
// S(i, j) -= S(i, e) S(e, j) / d, S(i, e) := S(i, e) / d (and its mirror), S(e, e) := -1/d.
void sweep(SweepState& w, std::int32_t e, double d) {
  const std::int32_t n = w.n;
  const double r = 1.0 / d;
  double* ce = &w.at(1, e);
  for (std::int32_t j = 1; j <= n; ++j) {
    if (j == e) continue;
    double* cj = &w.at(1, j);
    const double f = cj[e - 1] * r;
    if (f == 0.0) continue;
    for (std::int32_t i = 0; i < n; ++i) cj[i] -= f * ce[i];
  }
  for (std::int32_t i = 0; i < n; ++i) ce[i] *= r;
  ce[e - 1] = -r;
  for (std::int32_t j = 1; j <= n; ++j) w.at(e, j) = ce[j - 1];
}

// The columns of positions 1..k of the working matrix on unit 13 (n values each).
void listPositions(const RunContext& run, SweepState& w, const std::int32_t* perm, std::int32_t k) {
  std::ostream& out = run.out(kKsl);
  for (std::int32_t p = 1; p <= k; ++p) {
    const std::int32_t e = perm[p - 1];
    out << "SG_288" << jobcontrol::fmtI(e, 4);
    for (std::int32_t i = 1; i <= w.n; ++i) {
      if (i > 1 && (i - 1) % 8 == 0) out << "\n          ";
      out << jobcontrol::fmtF(w.at(i, e), 10, 3);
    }
    out << '\n';
  }
}

}  // namespace

void SMISING(const RunContext& run, double* A, std::int32_t n, double& logdet, double* tol,
             double* /*buffer*/, double* W, std::int32_t* perm, std::int32_t& zero,
             std::int32_t& nsing, std::int32_t& nneg, std::int32_t digits) {
  const double t = DIGITTOLERANCE(digits);
  SweepState w{W, n};
  zero = 0;
  for (std::int32_t i = 1; i <= n; ++i) {
    perm[i - 1] = i;
    const double* row = A + PACKPOS(i, 1) - 1;
    bool allZero = true;
    for (std::int32_t j = 1; j <= i; ++j) {
      w.at(i, j) = w.at(j, i) = -row[j - 1];
      allZero = allZero && row[j - 1] == 0.0;
    }
    if (allZero) {
      ++zero;
      tol[i - 1] = 0.0;
    } else {
      tol[i - 1] = std::abs(row[i - 1]) * t + 1e-10;
    }
  }
  logdet = 0.0;
  nneg = 0;
  nsing = 0;
  if (n <= 4) {
    std::ostream& out = run.out(kKsl);
    for (std::int64_t k = 0; k < std::int64_t(n) * n; ++k)
      out << jobcontrol::fmtF(W[k], 12, 3) << ((k % 4 == 3 || k + 1 == std::int64_t(n) * n) ? "\n" : "");
  }
  // Diagonals of failed zero rows: the inverse gets 1.0 there.
  std::vector<char> unitDiagonal(n, 0);
  std::int32_t start = 1;
  std::int32_t k = n;
  while (k >= 1) {
    const std::int32_t e = perm[k - 1];
    const double d = w.at(e, e);
    if (std::abs(d) > tol[e - 1]) {
      logdet += std::log(std::abs(d));
      const double r = 1.0 / d;
      if (r > 0) {
        ++nneg;
        run.out(kKsl) << "SG_288" << jobcontrol::fmtI(e, 4) << jobcontrol::fmtF(r, 10, 3)
                      << jobcontrol::fmtF(tol[e - 1], 10, 3) << '\n';
      }
      sweep(w, e, d);
      if (n <= 6) listPositions(run, w, perm, k);
      --k;
      continue;
    }
    if (tol[e - 1] == 0.0) unitDiagonal[e - 1] = 1;
    auto acceptable = [&](std::int32_t p) {
      const std::int32_t q = perm[p - 1];
      return std::abs(w.at(q, q)) > tol[q - 1];
    };
    std::int32_t found = 0;
    for (std::int32_t p = start; p <= k - 1 && !found; ++p)
      if (acceptable(p)) found = p;
    for (std::int32_t p = 1; p < std::min(start, k) && !found; ++p)
      if (acceptable(p)) found = p;
    if (found) {
      std::swap(perm[found - 1], perm[k - 1]);
      if (n <= 5) listPositions(run, w, perm, k);
      start = found + 1;
      continue;
    }
    // No position left can pivot: positions 1..k are the singular equations.
    ++nsing;
    --k;
  }
  const std::int32_t g = nsing;
  // The accepted equations are the swept ones: positions g+1..n.
  std::vector<char> accepted(n, 0);
  for (std::int32_t p = g + 1; p <= n; ++p) accepted[perm[p - 1] - 1] = 1;

  for (std::int32_t i = 1; i <= n; ++i) {
    double* row = A + PACKPOS(i, 1) - 1;
    for (std::int32_t j = 1; j <= i; ++j)
      row[j - 1] = accepted[i - 1] && accepted[j - 1] ? w.at(i, j) : 0.0;
    if (unitDiagonal[i - 1]) row[i - 1] = 1.0;
  }
  for (std::int32_t z = 1; z <= g; ++z) {
    const std::int32_t s = perm[z - 1];
    double* row = A + PACKPOS(n + z, 1) - 1;
    std::fill(row, row + n + z, 0.0);
    row[s - 1] = 1.0;
    for (std::int32_t p = g + 1; p <= n; ++p) row[perm[p - 1] - 1] = -w.at(perm[p - 1], s);
  }
  if (nneg + nsing >= 1)
    run.out(kKsr) << " Singularity test criterion: " << jobcontrol::fmtES(t, 8, 1) << ", Negatives "
                  << nneg << ", Singularities " << nsing << '\n';
}

}  // namespace korvane::kernels
