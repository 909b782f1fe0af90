// Relationship-model score products: R = A B A with the inner products in single precision.
#include <omp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "jobcontrol/runcontext.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"

namespace korvane::kernels {

namespace {

// The work arrays kept between calls: X and Y, n0 x T0 single-precision reals each.
struct ScoreWork {
  std::unique_ptr<float[]> X, Y;
  std::int32_t n0 = 0;
  std::int32_t T0 = 0;
};
ScoreWork gScoreWork;

// Row p of R = A B A(:, p): W1 = A(:, p) and W2 = B W1 in single precision, then the rows of
// A against W2 in double precision. R needs no zeroing.
void scoreRow(const double* A, const double* B, double* R, std::int32_t n, std::int32_t p,
              float* W1, float* W2) {
  const double* ap = A + PACKPOS(p, 1) - 1;
  for (std::int32_t k = 0; k < p; ++k) W1[k] = static_cast<float>(ap[k]);
  for (std::int32_t k = p + 1; k <= n; ++k) W1[k - 1] = static_cast<float>(A[PACKPOS(k, p) - 1]);
  for (std::int32_t u = 1; u <= n; ++u) {
    const double* bu = B + PACKPOS(u, 1) - 1;
    const float w1u = W1[u - 1];
    float s = static_cast<float>(bu[u - 1]) * w1u;
    for (std::int32_t l = 0; l < u - 1; ++l) {
      const float b = static_cast<float>(bu[l]);
      s += b * W1[l];
      W2[l] += b * w1u;
    }
    W2[u - 1] = s;
  }
  double* rp = R + PACKPOS(p, 1) - 1;
  for (std::int32_t s = 1; s <= p; ++s) {
    const double* as = A + PACKPOS(s, 1) - 1;
    const double w2s = W2[s - 1];
    double sum = 0.0;
    for (std::int32_t m = 0; m < s; ++m) sum += W2[m] * as[m];
    rp[s - 1] = sum;
    for (std::int32_t m = 0; m < s - 1; ++m) rp[m] += as[m] * w2s;
  }
  for (std::int32_t r = p + 1; r <= n; ++r) {
    const double* ar = A + PACKPOS(r, 1) - 1;
    const double w2r = W2[r - 1];
    for (std::int32_t m = 0; m < p; ++m) rp[m] += ar[m] * w2r;
  }
}

// Makes the work arrays cover order n with as many parts as memory allows, halving the parts
// after a failed allocation while more than 2 remain. False when nothing could be allocated.
bool prepareScoreWork(std::int32_t n) {
  if (gScoreWork.X && n <= gScoreWork.n0) return true;
  std::int32_t T = omp_get_max_threads();
  gScoreWork = ScoreWork{};
  for (;;) {
    const std::size_t len = std::size_t(n) * T;
    std::unique_ptr<float[]> X(new (std::nothrow) float[len]);
    std::unique_ptr<float[]> Y(X ? new (std::nothrow) float[len] : nullptr);
    if (X && Y) {
      gScoreWork = ScoreWork{std::move(X), std::move(Y), n, T};
      return true;
    }
    T /= 2;
    if (T <= 2) return false;
  }
}

}  // namespace

void SYMABA20(const RunContext& run, const double* A, const double* B, double* R, std::int32_t n) {
  if (n < 1) return;
  SETPACKOFF(n);
  if (!prepareScoreWork(n)) {
    run.queue("Insufficient workspace for calculating MRM scores", jobcontrol::kAbort);
    return;
  }
  const std::int32_t T = gScoreWork.T0;
  const std::int64_t ld = gScoreWork.n0;
  float* X = gScoreWork.X.get();
  float* Y = gScoreWork.Y.get();
#pragma omp parallel for schedule(static)
  for (std::int32_t t = 0; t < T; ++t)
    for (std::int32_t p = t + 1; p <= n; p += T) scoreRow(A, B, R, n, p, X + t * ld, Y + t * ld);
}

void SYMABA21(const double* A, const double* B, double* R, std::int32_t n) {
  if (n < 1) return;
  const std::int32_t T = std::min(omp_get_max_threads(), 8);
#pragma omp parallel for schedule(static)
  for (std::int32_t t = 0; t < T; ++t) {
    std::vector<float> w1(n), w2(n);
    // Two consecutive rows at a time: rows 2t+1, 2t+2, then 2T further on.
    for (std::int32_t p = 2 * t + 1; p <= n; p += 2 * T) {
      scoreRow(A, B, R, n, p, w1.data(), w2.data());
      if (p + 1 <= n) scoreRow(A, B, R, n, p + 1, w1.data(), w2.data());
    }
  }
}

}  // namespace korvane::kernels
