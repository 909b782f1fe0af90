/*
 * Checks the packed row layout with its offset table, and then the products A*B*A that work on
 * that layout. expectSandwich runs both product kernels on the same input, over result arrays with
 * leftover values, and holds each to a product of the full matrices. Further tests take an
 * identity or diagonal factor, and the last one reads back the lines that PACKEDPRODUCT lists for
 * small orders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "jobcontrol/job.h"
#include "kernels/kernels.h"
#include "support.h"
#include "support/tempdir.h"

using namespace korvane;
using namespace korvane::kernels;
using ktest::Packed;

namespace {

// Runs both sandwich products on A, B and checks them against the full product.
void expectSandwich(const Packed& a, const Packed& b, int n, double tolerance) {
  Job job;
  const Packed expected = ktest::referenceSandwich(a, b, n);
  std::vector<double> w1(n), w2(n);
  Packed r1(ktest::packedLength(n), 7.0), r2(ktest::packedLength(n), -3.0);  // stale contents
  PACKEDPRODUCT(job, a.data(), b.data(), r1.data(), n, w1.data(), w2.data());
  PACKEDPRODUCT2(a.data(), b.data(), r2.data(), n, w1.data(), w2.data());
  EXPECT_LT(ktest::relativeError(r1, expected), tolerance) << "n = " << n;
  EXPECT_LT(ktest::relativeError(r2, expected), tolerance) << "n = " << n;
}

}  // namespace

TEST(PackedStorage, PositionsFollowTheRowLayout) {
  // Positions count from 1 as i(i - 1)/2 + j, so (3, 2) is 3 + 2 = 5, and callers subtract 1 to
  // index an array.
  EXPECT_EQ(PACKPOS(1, 1), 1);
  EXPECT_EQ(PACKPOS(3, 2), 5);
  EXPECT_EQ(PACKPOS(4, 4), 10);
  // The value 2,450,035,000 is above the signed 32-bit limit of 2,147,483,647, so the position has
  // to be computed in 64 bits.
  EXPECT_EQ(PACKPOS(70000, 70000), std::int64_t(70000) * 70001 / 2);  // beyond 32 bits
  double a[6] = {1, 2, 3, 4, 5, 6};
  // An element above the diagonal is read from its mirror: (2, 3) and (3, 2) both use position 5.
  EXPECT_EQ(PACKEL(a, 2, 3), 5.0);
  EXPECT_EQ(PACKEL(a, 3, 2), 5.0);
}

TEST(PackedStorage, OffsetTableOnlyGrows) {
  SETPACKOFF(50);
  // A smaller request must not shrink the table. Its size carries over between calls, hence the
  // checks for at least the requested order.
  SETPACKOFF(10);
  EXPECT_GE(PACKOFFN(), 50);
  SETPACKOFF(60);
  EXPECT_GE(PACKOFFN(), 60);
  EXPECT_EQ(PACKOFF(0), 0);
  // Entry i is the number of values in the first i rows, 4*5/2 = 10 here, so PACKPOS(i, j) equals
  // PACKOFF(i - 1) + j.
  EXPECT_EQ(PACKOFF(4), 10);
  EXPECT_EQ(PACKOFF(60), 1830);
}

TEST(PackedProducts, AgreeWithTheFullProduct) {
  for (int n : {1, 2, 3, 4, 17, 64}) {
    const Packed a = ktest::randomSymmetric(n, 0.0, 11 + n);
    const Packed b = ktest::randomSymmetric(n, 0.0, 97 + n);
    expectSandwich(a, b, n, 1e-13);
  }
}

TEST(PackedProducts, IdentityAndDiagonalSpecialCases) {
  const int n = 5;
  const Packed b = ktest::randomSymmetric(n, 0.0, 5);
  Packed identity(ktest::packedLength(n), 0.0), diagonal(ktest::packedLength(n), 0.0);
  std::vector<double> d = {2.0, -1.0, 0.5, 3.0, 1.5};
  for (int i = 1; i <= n; ++i) {
    identity[PACKPOS(i, i) - 1] = 1.0;
    diagonal[PACKPOS(i, i) - 1] = d[i - 1];
  }
  std::vector<double> w1(n), w2(n);
  Packed r(b.size());
  PACKEDPRODUCT2(identity.data(), b.data(), r.data(), n, w1.data(), w2.data());
  EXPECT_LT(ktest::relativeError(r, b), 1e-15);  // A = I gives B

  PACKEDPRODUCT2(b.data(), identity.data(), r.data(), n, w1.data(), w2.data());
  EXPECT_LT(ktest::relativeError(r, ktest::referenceSandwich(b, identity, n)), 1e-14);  // A*A

  Packed q(b.size());
  // Scaling multiplies element (i, j) by d[i - 1] and d[j - 1], which is the sandwich product with
  // a diagonal A without forming that matrix.
  PACKEDDSCALE(d.data(), b.data(), q.data(), n);
  PACKEDPRODUCT2(diagonal.data(), b.data(), r.data(), n, w1.data(), w2.data());
  EXPECT_LT(ktest::relativeError(q, r), 1e-15);
  EXPECT_DOUBLE_EQ(q[PACKPOS(4, 2) - 1], 3.0 * b[PACKPOS(4, 2) - 1] * -1.0);

  double one = 3.0, p = 2.0, out = 0.0;
  // For order 1 the result is 3 * 2 * 3 = 18.
  PACKEDDSCALE(&one, &p, &out, 1);
  EXPECT_DOUBLE_EQ(out, 18.0);
}

TEST(PackedProducts, SmallOrdersAreListedOnUnit13) {
  for (int n : {2, 3, 4}) {
    Job job;
    const auto path = korvane_test::processTempDir() / ("kern_list_" + std::to_string(n));
    ASSERT_TRUE(jobcontrol::OPENCHANNEL(job, kKsl, path.string(), false));
    const Packed a = ktest::randomSymmetric(n, 2.0, 3), b = ktest::randomSymmetric(n, 2.0, 4);
    std::vector<double> w1(n), w2(n);
    Packed r(a.size());
    PACKEDPRODUCT(job, a.data(), b.data(), r.data(), n, w1.data(), w2.data());
    // The channel is closed before the file is read, so that the file is complete.
    jobcontrol::CLOSECHANNEL(job, kKsl);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(path);
    // The listing stops at order 3, so order 4 must leave the file empty.
    if (n == 4) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), std::size_t(n + 1));
    for (const auto& line : lines) EXPECT_EQ(line.substr(0, 10), "SYMABA_E78");
    // The last line has a 10-character label and ten characters for each packed value, 10 + 60 =
    // 70 for n = 3.
    EXPECT_EQ(lines.back().size(), 10u + 10u * ktest::packedLength(n));
  }
}
