// Times the dense inverter SMIDENSE and the absorption SYMABA (inverse with log-determinant)
// on packed positive definite matrices, beside LAPACK's DPOTRF + DPOTRI on the same matrix in
// full storage, on all cores (or OMP_NUM_THREADS). LAPACK runs on OpenBLAS's pool of as many
// threads, which is ended after each call as the program ends it at start: its threads would
// otherwise spin for a tenth of a second beside the kernels timed next. Each time is given as
// wall and processor seconds (user + system) with the load average; the program runs with
// passive waiting (OMP_WAIT_POLICY=passive unless set).
//   dense_bench [order ...]      (default: 1000 2000 4000)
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
#include "timing.h"

using namespace korvane;
using kernels::PACKPOS;
using bench::maxRelativeDifference;
using bench::Elapsed;
using bench::timed;

namespace {

// Diagonally dominant symmetric matrix with entries in [-1, 1] off the diagonal: positive
// definite and well conditioned.
std::vector<double> testMatrix(int n) {
  std::mt19937_64 rng(n);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(PACKPOS(n, n));
  for (double& v : a) v = u(rng);
  for (int i = 1; i <= n; ++i) a[PACKPOS(i, i) - 1] = n;
  return a;
}

// OpenBLAS on one thread with its pool ended, as the program starts (where the library has a
// pool to end); the dense inverters then lend it their threads for LAPACK's calls.
void endBlasPool() { jobcontrol::ENDBLASPOOL(); }

}  // namespace

int main(int argc, char** argv) {
  bench::waitPassively(argv);
  std::vector<int> orders;
  for (int k = 1; k < argc; ++k) orders.push_back(std::atoi(argv[k]));
  if (orders.empty()) orders = {1000, 2000, 4000};
  // All cores unless OMP_NUM_THREADS asks for fewer.
  const int threads = omp_get_max_threads();
  Job job;
  job.NTHREADS = threads;
  // Start the OpenMP team before any timing, as the BLAS library starts its threads when it
  // is loaded.
#pragma omp parallel
  {
  }
  std::printf("threads %d   (wall s / processor s; ratios of wall and of processor time to LAPACK)\n", threads);
  std::printf("%6s %5s %15s %15s %15s %11s %11s %9s\n", "order", "load", "LAPACK", "SMIDENSE", "SYMABA",
              "ratio SMI", "ratio SYM", "max rel d");
  for (int n : orders) {
    const std::vector<double> input = testMatrix(n);
    const double load = bench::loadAverage();

    std::vector<double> full(std::size_t(n) * n, 0.0);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) full[(j - 1) + std::size_t(i - 1) * n] = input[PACKPOS(i, j) - 1];
    int info = 0;
    openblas_set_num_threads(threads);
    const Elapsed lapack = timed([&] {
      dpotrf_("U", &n, full.data(), &n, &info);
      dpotri_("U", &n, full.data(), &n, &info);
    });
    endBlasPool();

    std::vector<double> a = input, tol(n), work(std::size_t(std::max(160, threads)) * n);
    double logdet = 0.0;
    int zero = 0, nsing = 0, nneg = 0;
    const Elapsed smidense = timed([&] {
      kernels::SMIDENSE(job, a.data(), n, logdet, tol.data(), work.data(), zero, nsing, nneg, 0, 0);
    });
    const double diffSmi = maxRelativeDifference(a.data(), full, n);

    std::vector<double> b = input, x(n);
    const Elapsed symaba = timed([&] {
      kernels::SYMABA(job, b.data(), 1, n, nsing, logdet, tol.data(), x.data(), work.data(), -3);
    });
    const double diff = std::max(diffSmi, maxRelativeDifference(b.data(), full, n));

    std::printf("%6d %5.1f %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %5.2f %5.2f %5.2f %5.2f %9.1e\n", n, load,
                lapack.wall, lapack.cpu, smidense.wall, smidense.cpu, symaba.wall, symaba.cpu,
                smidense.wall / lapack.wall, smidense.cpu / lapack.cpu, symaba.wall / lapack.wall,
                symaba.cpu / lapack.cpu, diff);
    std::fflush(stdout);
  }
  return 0;
}
