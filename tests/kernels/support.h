// Fixtures of the kernel tests: random symmetric matrices, packed <-> full conversion and
// independent reference computations through plain LAPACK on the full matrix.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <random>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "kernels/kernels.h"
#include "support/tempdir.h"
#include "support/channeltext.h"

extern "C" void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a,
                        const int* lda, const int* ipiv, double* b, const int* ldb, int* info);

namespace ktest {

using Packed = std::vector<double>;
using Full = std::vector<double>;  // column-major n x n

inline std::int64_t packedLength(int n) { return std::int64_t(n) * (n + 1) / 2; }

inline Full toFull(const Packed& p, int n) {
  Full f(std::size_t(n) * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j)
      f[(i - 1) + std::size_t(j - 1) * n] = f[(j - 1) + std::size_t(i - 1) * n] =
          p[korvane::kernels::PACKPOS(i, j) - 1];
  return f;
}

inline Packed toPacked(const Full& f, int n) {
  Packed p(packedLength(n));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) p[korvane::kernels::PACKPOS(i, j) - 1] = f[(i - 1) + std::size_t(j - 1) * n];
  return p;
}

// Random symmetric matrix with entries in [-1, 1]; `shift` is added to the diagonal
// (shift = n gives a well-conditioned positive definite matrix).
inline Packed randomSymmetric(int n, double shift, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Packed p(packedLength(n));
  for (auto& v : p) v = u(rng);
  for (int i = 1; i <= n; ++i) p[korvane::kernels::PACKPOS(i, i) - 1] += shift;
  return p;
}

// Positive definite with eigenvalues in about [0.8 sqrt(n), 3.2 sqrt(n)]: the random part's
// spectrum lies within +-1.2 sqrt(n), so a diagonal shift of 2 sqrt(n) + 1 keeps it well
// conditioned. Cheap to build for large orders.
inline Packed randomWellConditioned(int n, unsigned seed) {
  return randomSymmetric(n, 2.0 * std::sqrt(double(n)) + 1.0, seed);
}

// Positive definite B*B'/n + I: a realistic, moderately conditioned covariance matrix.
inline Packed randomPositiveDefinite(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  Full b(std::size_t(n) * n);
  for (auto& v : b) v = g(rng);
  Full c(std::size_t(n) * n, 0.0);
  const double alpha = 1.0 / n, beta = 0.0;
  dgemm_("N", "T", &n, &n, &n, &alpha, b.data(), &n, b.data(), &n, &beta, c.data(), &n);
  for (int i = 0; i < n; ++i) c[i + std::size_t(i) * n] += 1.0;
  return toPacked(c, n);
}

// Inverse and log|det| of a nonsingular symmetric matrix by LU with partial pivoting.
struct Reference {
  Packed inverse;
  double logdet = 0.0;
  int negatives = 0;  // negative eigenvalues (inertia), when asked for
};

inline Reference referenceInverse(const Packed& p, int n, bool inertia = false) {
  Full lu = toFull(p, n);
  Full inv(std::size_t(n) * n, 0.0);
  for (int i = 0; i < n; ++i) inv[i + std::size_t(i) * n] = 1.0;
  std::vector<int> ipiv(n);
  int info = 0;
  dgetrf_(&n, &n, lu.data(), &n, ipiv.data(), &info);
  Reference r;
  for (int i = 0; i < n; ++i) r.logdet += std::log(std::abs(lu[i + std::size_t(i) * n]));
  dgetrs_("N", &n, &n, lu.data(), &n, ipiv.data(), inv.data(), &n, &info);
  r.inverse = toPacked(inv, n);
  if (inertia) {
    Packed eig = p;
    std::vector<double> w(n), work(3 * n);
    dspev_("N", "U", &n, eig.data(), w.data(), nullptr, &n, work.data(), &info);
    for (double v : w) r.negatives += v < 0;
  }
  return r;
}

// Largest |a - b| relative to the largest |b|.
inline double relativeError(const Packed& a, const Packed& b) {
  double diff = 0.0, scale = 0.0;
  for (std::size_t k = 0; k < b.size(); ++k) {
    diff = std::max(diff, std::abs(a[k] - b[k]));
    scale = std::max(scale, std::abs(b[k]));
  }
  return diff / (scale > 0 ? scale : 1.0);
}

inline bool hasNaN(const std::vector<double>& v) {
  for (double x : v)
    if (std::isnan(x)) return true;
  return false;
}

// Full A*B*A of packed inputs, as a packed lower triangle.
inline Packed referenceSandwich(const Packed& a, const Packed& b, int n) {
  Full fa = toFull(a, n), fb = toFull(b, n), t(std::size_t(n) * n), r(std::size_t(n) * n);
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &n, &n, &n, &one, fa.data(), &n, fb.data(), &n, &zero, t.data(), &n);
  dgemm_("N", "N", &n, &n, &n, &one, t.data(), &n, fa.data(), &n, &zero, r.data(), &n);
  return toPacked(r, n);
}

// Sends a channel of `job` to a temporary file whose lines the test reads back.
class Capture {
 public:
  Capture(korvane::Job& job, int unit, const std::string& tag)
      : job_(job), unit_(unit),
        path_(korvane_test::processTempDir() /
              ("korvane_kernels_" + tag + "_" + std::to_string(unit))) {
    korvane::jobcontrol::OPENCHANNEL(job, unit, path_.string(), false);
  }
  ~Capture() {
    korvane::jobcontrol::CLOSECHANNEL(job_, unit_);
    std::filesystem::remove(path_);
  }
  std::vector<std::string> lines() {
    std::istringstream in(korvane_test::channelText(job_, unit_, path_.string()));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  korvane::Job& job_;
  int unit_;
  std::filesystem::path path_;
};

}  // namespace ktest
