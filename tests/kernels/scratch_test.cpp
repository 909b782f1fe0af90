// Scratch arrays of the kernels and the solver, and BLAS products once OpenBLAS's thread pool
// has been ended at start.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jobcontrol/lapack.h"
#include "kernels/scratch.h"

namespace korvane::kernels {
namespace {

// A buffer keeps its array while asked for no more, grows past it (small arrays and arrays on
// huge pages alike), and every double asked for can be written and read back.
TEST(ScratchBuffer, GrowsOnDemandAndKeepsItsArray) {
  ScratchBuffer b;
  const std::size_t huge = 3 * kHugeScratchBytes / sizeof(double) + 5;
  for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, huge}) {
    double* p = b.room(n);
    ASSERT_NE(p, nullptr);
    ASSERT_GE(b.size(), n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<double>(i);
    EXPECT_EQ(b.room(n / 2 + 1), p);
    EXPECT_EQ(p[n - 1], static_cast<double>(n - 1));
  }
}

// After the pool is ended, a product on several OpenBLAS threads starts it again and is
// right: A(i, k) = i + 1 and B(k, j) = j + 1 give C(i, j) = n (i + 1)(j + 1) exactly.
TEST(BlasPool, ProductsAfterThePoolIsEndedAreRight) {
  jobcontrol::ENDBLASPOOL();
  const int saved = openblas_get_num_threads();
  openblas_set_num_threads(4);
  const int n = 400;
  std::vector<double> a(std::size_t(n) * n), b(a.size()), c(a.size(), -1.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      a[i + std::size_t(j) * n] = i + 1;
      b[i + std::size_t(j) * n] = j + 1;
    }
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &n, &n, &n, &one, a.data(), &n, b.data(), &n, &zero, c.data(), &n);
  openblas_set_num_threads(saved);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(c[i + std::size_t(j) * n], double(n) * (i + 1) * (j + 1)) << i << ' ' << j;
}

}  // namespace
}  // namespace korvane::kernels
