// Structure derivative products and the relationship-model score products.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <map>

#include "kernels/kernels.h"
#include "support.h"

using namespace korvane;
using namespace korvane::kernels;
using ktest::Packed;

namespace {

// A structure matrix given by its non-zero entries per row: row -> (column -> value).
using SparseRows = std::map<int, std::map<int, double>>;

// The returned function holds a reference to rows, so the map must outlive it. It writes 1-based
// columns in ascending order, as the map keeps them, and returns how many it wrote; a row that is
// not in the map gives 0.
StructRowSource source(const SparseRows& rows) {
  return [&rows](std::int32_t i, double* vals, std::int32_t* cols) {
    auto it = rows.find(i);
    if (it == rows.end()) return std::int32_t(0);
    std::int32_t k = 0;
    for (auto [c, v] : it->second) {
      cols[k] = c;
      vals[k++] = v;
    }
    return k;
  };
}

Packed structDerivs(const SparseRows& rows, const Packed& m, int n) {
  // The filler would show up in places the kernel does not write, since those outside the
  // structure are expected to be 0.
  Packed r(ktest::packedLength(n), 99.0);
  std::vector<double> w(std::size_t(n) * n), vals(n);
  std::vector<std::int32_t> cols(n);
  STRUCTDERIVS(source(rows), m.data(), r.data(), n, w.data(), vals.data(), cols.data());
  return r;
}

// Lower triangle of D M D' from the full matrices, masked to the entries of D.
Packed maskedProduct(const SparseRows& rows, const Packed& m, int n) {
  ktest::Full d(std::size_t(n) * n, 0.0), fm = ktest::toFull(m, n), t(d.size()), r(d.size());
  for (auto& [i, row] : rows)
    for (auto [c, v] : row) d[(i - 1) + std::size_t(c - 1) * n] = v;
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &n, &n, &n, &one, d.data(), &n, fm.data(), &n, &zero, t.data(), &n);
  dgemm_("N", "T", &n, &n, &n, &one, t.data(), &n, d.data(), &n, &zero, r.data(), &n);
  // Entries start at zero and take the product just where D has an entry on or left of the
  // diagonal. A row with entries only in columns to the right therefore stays zero.
  Packed out(ktest::packedLength(n), 0.0);
  for (auto& [i, row] : rows)
    for (auto [c, v] : row)
      if (c <= i) out[PACKPOS(i, c) - 1] = r[(i - 1) + std::size_t(c - 1) * n];
  return out;
}

}  // namespace

TEST(StructDerivs, IdentityDenseAndSparseStructures) {
  const int n = 9;
  const Packed m = ktest::randomSymmetric(n, 2.0, 4);
  SparseRows identity, dense, sparse;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 1; i <= n; ++i) {
    identity[i][i] = 1.0;
    for (int j = 1; j <= n; ++j) dense[i][j] = u(rng);
    if (i > 1) sparse[i][i - 1] = u(rng);
    sparse[i][i] = u(rng);
  }
  // The assignment replaces the row built in the loop, so its entries in columns 2 and 3 are gone.
  sparse[3] = {{5, 0.5}, {7, -2.0}};  // entries only right of the diagonal
  sparse.erase(6);                    // a row the generator does not serve

  const Packed diag = structDerivs(identity, m, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) EXPECT_EQ(diag[PACKPOS(i, j) - 1], i == j ? PACKEL(m.data(), i, i) : 0.0);
  EXPECT_LT(ktest::relativeError(structDerivs(dense, m, n), maskedProduct(dense, m, n)), 1e-14);
  const Packed s = structDerivs(sparse, m, n);
  EXPECT_LT(ktest::relativeError(s, maskedProduct(sparse, m, n)), 1e-14);
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(s[PACKPOS(3, j) - 1], 0.0);
  EXPECT_NE(s[PACKPOS(7, 7) - 1], 0.0);  // row 7 still sees row 3's entry in column 7
}

TEST(Symaba20, SinglePrecisionAccuracyAndIndependentOfParts) {
  Job job;
  // The order falls from 300 to 250 at the end, so anything left over from a larger run would
  // disturb the result.
  for (int n : {201, 300, 250}) {
    const Packed a = ktest::randomPositiveDefinite(n, n), b = ktest::randomPositiveDefinite(n, n + 1);
    Packed r(ktest::packedLength(n)), r2(r.size());
    std::vector<double> w1(n), w2(n);
    // The double precision product is the reference. The error must stay below 1e-5 and yet exceed
    // 1e-12.
    PACKEDPRODUCT2(a.data(), b.data(), r2.data(), n, w1.data(), w2.data());
    SYMABA20(job, a.data(), b.data(), r.data(), n);
    const double err = ktest::relativeError(r, r2);
    EXPECT_LT(err, 1e-5) << n;
    EXPECT_GT(err, 1e-12) << n;  // single precision, not double

    Packed one(r.size()), second(r.size());
    // One thread and eight must give the same bits as the SYMABA20 run above. Floating-point sums
    // depend on their order, so the way the work is split must not change the order of additions
    // within an element.
    omp_set_num_threads(1);
    SYMABA21(a.data(), b.data(), one.data(), n);
    omp_set_num_threads(8);
    SYMABA21(a.data(), b.data(), second.data(), n);
    // The setting outlasts this test, so the team size is put to the number of processors for the
    // tests that follow.
    omp_set_num_threads(omp_get_num_procs());
    EXPECT_EQ(one, r);
    EXPECT_EQ(second, r);
  }
  EXPECT_EQ(job.JOBSTATUS, 0);
}

TEST(Symaba20, IdentityGivesBRoundedToSinglePrecision) {
  Job job;
  const int n = 230;
  Packed identity(ktest::packedLength(n), 0.0);
  for (int i = 1; i <= n; ++i) identity[PACKPOS(i, i) - 1] = 1.0;
  const Packed b = ktest::randomSymmetric(n, 0.0, 6);
  Packed r(b.size());
  SYMABA20(job, identity.data(), b.data(), r.data(), n);
  // Each element is one value of B times 1 plus zeros, so the one error is the rounding of B to
  // float, and exact equality can be asked for.
  for (std::size_t k = 0; k < b.size(); ++k) ASSERT_EQ(r[k], double(float(b[k]))) << k;
}
