// Times the inversion of a dense genomic relationship matrix with its log-determinant as the
// relationship-file line does it (the packed matrix copied to a full-storage workspace and
// inverted there by SMILM), beside LAPACK's DPOTRF + DPOTRI on the same matrix in full
// storage, on all cores (or OMP_NUM_THREADS / OPENBLAS_NUM_THREADS); best of two runs each.
//   grm_bench [order ...]      (default: 4000)
// The matrix is G = ZZ'/(2 sum p(1-p)) + 0.01 I from 2000 simulated markers.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "kernels/kernels.h"
#include "dense_compare.h"

using namespace korvane;
using kernels::PACKPOS;
using bench::maxRelativeDifference;
using bench::seconds;

namespace {

constexpr int kMarkers = 2000;
constexpr int kRepeats = 2;
constexpr double kRidge = 0.01;  // as !ADD 0.01 would add: G from fewer markers than rows

// VanRaden's G plus the ridge, packed lower triangle by rows (= upper by columns).
std::vector<double> genomicMatrix(int n) {
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> U(0.1, 0.9);
  const int m = kMarkers;
  std::vector<double> Z(std::size_t(n) * m), G(std::size_t(n) * n);
  double scale = 0.0;
  for (int j = 0; j < m; ++j) {
    const double p = U(rng);
    scale += 2.0 * p * (1.0 - p);
    std::binomial_distribution<int> B(2, p);
    for (int i = 0; i < n; ++i) Z[std::size_t(j) * n + i] = B(rng) - 2.0 * p;
  }
  const double alpha = 1.0 / scale, beta = 0.0;
  dsyrk_("L", "N", &n, &m, &alpha, Z.data(), &n, &beta, G.data(), &n);
  std::vector<double> packed(PACKPOS(n, n));
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) packed[PACKPOS(i, j) - 1] = G[(i - 1) + std::size_t(j - 1) * n];
  for (int i = 1; i <= n; ++i) packed[PACKPOS(i, i) - 1] += kRidge;
  return packed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> orders;
  for (int k = 1; k < argc; ++k) orders.push_back(std::atoi(argv[k]));
  if (orders.empty()) orders = {4000};
  Job job;
  job.NTHREADS = omp_get_max_threads();
  std::printf("threads %d, OpenBLAS threads %d\n", job.NTHREADS, openblas_get_num_threads());
  std::printf("%7s %12s %12s %8s %10s %10s\n", "order", "LAPACK s", "Korvane s", "ratio", "max rel d", "logdet d");
  for (int n : orders) {
    const std::vector<double> packed = genomicMatrix(n);

    // Best of kRepeats alternating runs: the machine is shared, single runs vary widely.
    std::vector<double> full(std::size_t(n) * n), work(std::size_t(n) * n);
    double lapack = 1e300, ours = 1e300, lapackLogdet = 0.0, logdet = 0.0;
    for (int r = 0; r < kRepeats; ++r) {
      std::fill(full.begin(), full.end(), 0.0);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= i; ++j) full[(j - 1) + std::size_t(i - 1) * n] = packed[PACKPOS(i, j) - 1];
      int info = 0;
      lapack = std::min(lapack, seconds([&] {
        dpotrf_("U", &n, full.data(), &n, &info);
        lapackLogdet = 0.0;
        for (int i = 0; i < n; ++i) lapackLogdet += 2.0 * std::log(full[i + std::size_t(i) * n]);
        dpotri_("U", &n, full.data(), &n, &info);
      }));
      // The program keeps the packed matrix and inverts a copy in n*n reals after it.
      std::int32_t status = 0;
      ours = std::min(ours, seconds([&] {
        std::copy(packed.begin(), packed.end(), work.begin());
        kernels::SMILM(job, work.data(), work.data(), n, logdet, 0, status);
      }));
    }
    std::printf("%7d %12.3f %12.3f %8.2f %10.1e %10.1e\n", n, lapack, ours, ours / lapack,
                maxRelativeDifference(work.data(), full, n), std::abs(logdet - lapackLogdet));
    std::fflush(stdout);
  }
  return 0;
}
