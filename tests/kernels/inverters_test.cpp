/*
 * Checks the inverters of packed symmetric matrices against small cases worked by hand and an LU
 * reference on the full matrix. The random inputs come from seeded generators, so a failure can be
 * repeated. Singular input goes through runSmising, which allots the extra packed rows that
 * SMISING fills with null vectors and gathers what the call returns. Tests that read listed text
 * open a Capture on the job's channel before the call, because the kernels write while they run.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kernels/kernels.h"
#include "support.h"

using namespace korvane;
using namespace korvane::kernels;
using ktest::Packed;

namespace {

// Rank-deficient positive semi-definite matrix C*C' with C of n x rank.
Packed lowRank(int n, int rank, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  ktest::Full c(std::size_t(n) * rank), a(std::size_t(n) * n);
  for (auto& v : c) v = g(rng);
  const double one = 1.0, zero = 0.0;
  // A product of an n x rank factor with its own transpose cannot exceed that rank, so n - rank
  // pivots vanish up to rounding. With beta 0 the old contents of a do not enter.
  dgemm_("N", "T", &n, &n, &rank, &one, c.data(), &n, c.data(), &n, &zero, a.data(), &n);
  return ktest::toPacked(a, n);
}

// The first nsing entries of perm are the 1-based numbers of the singular equations and the rest
// are the accepted ones. Packed row n + z of a holds the null vector that belongs to perm[z - 1].
struct SingResult {
  Packed a;  // order n + g
  double logdet = 0;
  int zero = 0, nsing = 0, nneg = 0;
  std::vector<int> perm;
};

// room is the number of rows allotted below the matrix and must cover the singularities expected,
// since each one takes a row of its own.
SingResult runSmising(Job& job, const Packed& input, int n, int digits, int room) {
  SingResult r;
  r.a = input;
  // Rows follow one another in packed storage, so growing the array leaves the first n rows where
  // they are: for n = 2 and room = 1, three values become six.
  r.a.resize(ktest::packedLength(n + room), 0.0);
  std::vector<double> tol(n), buffer(n), w(std::size_t(n) * n);
  r.perm.resize(n);
  SMISING(job, r.a.data(), n, r.logdet, tol.data(), buffer.data(), w.data(), r.perm.data(), r.zero,
          r.nsing, r.nneg, digits);
  return r;
}

}  // namespace

TEST(Smilm, WorkedCaseWithSharedAndSeparateStorage) {
  Job job;
  // The matrix [[4,2],[2,3]] has determinant 4*3 - 2*2 = 8, so its inverse is [[3,-2],[-2,4]] / 8,
  // or 0.375, -0.25 and 0.5 packed.
  Packed a = {4, 2, 3};
  std::vector<double> w(4);
  double logdet = 0;
  // Starting at -1 makes the check fail if the call leaves info unset.
  int info = -1;
  SMILM(job, a.data(), w.data(), 2, logdet, 0, info);
  EXPECT_EQ(info, 0);
  EXPECT_NEAR(logdet, std::log(8.0), 1e-14);
  EXPECT_NEAR(a[0], 0.375, 1e-15);
  EXPECT_NEAR(a[1], -0.25, 1e-15);
  EXPECT_NEAR(a[2], 0.5, 1e-15);

  for (int n : {1, 2, 3, 40, 150}) {
    const Packed input = ktest::randomPositiveDefinite(n, 100 + n);
    const auto ref = ktest::referenceInverse(input, n);
    Packed separate = input;
    std::vector<double> full(std::size_t(n) * n);
    SMILM(job, separate.data(), full.data(), n, logdet, 0, info);
    EXPECT_LT(ktest::relativeError(separate, ref.inverse), 1e-12) << n;
    EXPECT_NEAR(logdet, ref.logdet, 1e-10 * std::max(1.0, std::abs(ref.logdet)));
    std::vector<double> shared(std::size_t(n) * n);  // the packed input in a full-size buffer
    std::copy(input.begin(), input.end(), shared.begin());
    // Matrix and workspace are one array here, so it needs n*n places, 1600 instead of 820 for n =
    // 40. The result must equal the separate-storage run bit for bit over the packed length.
    SMILM(job, shared.data(), shared.data(), n, logdet, 0, info);
    EXPECT_TRUE(std::equal(separate.begin(), separate.end(), shared.begin())) << n;
  }
  EXPECT_EQ(job.JOBSTATUS, 0);
}

TEST(Smilm, NotPositiveDefiniteAbortsWithListing) {
  Job job;
  // A failed inversion turns the phase code into the job status, which is checked below.
  job.PHASECODE = 61;
  job.LISTUNIT = kKsl;
  ktest::Capture listing(job, kKsl, "smilm"), results(job, 11, "smilm");
  // The second pivot is 1 - 2*2 = -3, so the Cholesky factorisation cannot finish. The starting
  // logdet of 5 shows that a failure resets it to zero.
  Packed a = {1, 2, 1};
  std::vector<double> w(4);
  double logdet = 5;
  int info = 0;
  SMILM(job, a.data(), w.data(), 2, logdet, 0, info);
  EXPECT_NE(info, 0);
  EXPECT_EQ(logdet, 0.0);
  EXPECT_EQ(job.JOBSTATUS, 61);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Failed to invert variance matrix expected to be positive definite.");
  const auto lines = listing.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "      1.0000  Non PD");
  EXPECT_EQ(lines[1], "      2.0000   1.0000");
  EXPECT_EQ(results.lines().at(0), " Abort: Failed to invert matrix having 2 rows beginning");
}

TEST(Smilm, FactorOnlyLeavesTheMatrixAndGivesTheLogDeterminant) {
  Job job;
  Packed a = {4, 2, 3};
  std::vector<double> w(4);
  double logdet = 0;
  int info = 0;
  // With 1 as the sixth argument the inversion is left out and w keeps the factor. Its diagonal is
  // 2 and sqrt(3 - 1), so the log determinant is 2 ln 2 + ln 2 = ln 8.
  SMILM(job, a.data(), w.data(), 2, logdet, 1, info);
  EXPECT_NEAR(logdet, std::log(8.0), 1e-14);
  EXPECT_EQ(a, (Packed{4, 2, 3}));
  EXPECT_DOUBLE_EQ(w[0], 2.0);  // U(1,1)
}

TEST(Smising, PositiveDefiniteGivesTheInverseWithoutClosingLine) {
  Job job;
  ktest::Capture results(job, kKsr, "smising_pd"), listing(job, kKsl, "smising_pd");
  const int n = 30;
  const Packed input = ktest::randomPositiveDefinite(n, 7);
  const auto ref = ktest::referenceInverse(input, n);
  const auto r = runSmising(job, input, n, 0, 0);
  EXPECT_EQ(r.nsing, 0);
  EXPECT_EQ(r.nneg, 0);
  EXPECT_LT(ktest::relativeError(r.a, ref.inverse), 1e-11);
  EXPECT_NEAR(r.logdet, ref.logdet, 1e-10 * std::abs(ref.logdet));
  EXPECT_TRUE(results.lines().empty());
}

TEST(Smising, SingularTwoByTwoGivesOneLagrangianRow) {
  Job job;
  ktest::Capture results(job, kKsr, "smising_11"), listing(job, kKsl, "smising_11");
  // Equation 2 is accepted with pivot 1, which leaves 1 - 1*1 = 0 for equation 1. The accepted
  // part inverts to 1, and row 3 holds the null vector (1, -1) with its 1 at the singular
  // equation, followed by a zero diagonal.
  const auto r = runSmising(job, {1, 1, 1}, 2, 0, 1);
  EXPECT_EQ(r.nsing, 1);
  EXPECT_EQ(r.zero, 0);
  EXPECT_EQ(r.nneg, 0);
  EXPECT_NEAR(r.logdet, 0.0, 1e-15);
  EXPECT_EQ(r.a, (Packed{0, 0, 1, 1, -1, 0}));
  EXPECT_EQ(results.lines().at(0), " Singularity test criterion:  1.0E-10, Negatives 0, Singularities 1");
}

TEST(Smising, NegativePivotsAndZeroRows) {
  {
    Job job;
    ktest::Capture results(job, kKsr, "smising_neg"), listing(job, kKsl, "smising_neg");
    const int n = 12;
    Packed input = ktest::randomPositiveDefinite(n, 3);
    // Lowering one diagonal element is a rank-one change, so at most one eigenvalue of a positive
    // definite matrix can turn negative. The assertion on the reference confirms that one did.
    input[PACKPOS(5, 5) - 1] -= 40.0;  // one negative eigenvalue
    const auto ref = ktest::referenceInverse(input, n, true);
    ASSERT_EQ(ref.negatives, 1);
    const auto r = runSmising(job, input, n, 0, 0);
    EXPECT_EQ(r.nneg, 1);
    EXPECT_EQ(r.nsing, 0);
    EXPECT_LT(ktest::relativeError(r.a, ref.inverse), 1e-11);
    // The determinant is negative here, so both sides are the logarithm of its absolute value.
    EXPECT_NEAR(r.logdet, ref.logdet, 1e-10 * std::abs(ref.logdet));
    int sgLines = 0;
    // rfind with start 0 tests for a prefix, and the boolean adds 0 or 1 to the count.
    for (const auto& line : listing.lines()) sgLines += line.rfind("SG_288", 0) == 0 && line.size() == 30;
    EXPECT_EQ(sgLines, 1);
    EXPECT_EQ(results.lines().size(), 1u);
  }
  {
    Job job;
    ktest::Capture results(job, kKsr, "smising_zero"), listing(job, kKsl, "smising_zero");
    // Row and column 2 are zero.
    const auto r = runSmising(job, {2, 0, 0, 1, 0, 4}, 3, 0, 1);
    // A zero row counts in both zero and nsing. Equations 1 and 3 give the determinant 2*4 - 1*1 =
    // 7, and the null vector in row 4 is the unit vector of equation 2.
    EXPECT_EQ(r.zero, 1);
    EXPECT_EQ(r.nsing, 1);
    EXPECT_NEAR(r.logdet, std::log(7.0), 1e-14);
    const double det = 7.0;
    // Inverse of [[2,1],[1,4]] at equations 1 and 3; diagonal 1.0 at the zero row.
    const Packed expected = {4 / det, 0, 1, -1 / det, 0, 2 / det, 0, 1, 0, 0};
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(r.a[k], expected[k], 1e-15) << k;
  }
}

TEST(Smising, RankDeficientMatrixGivesNullVectorsAndNoNaN) {
  Job job;
  ktest::Capture results(job, kKsr, "smising_rank"), listing(job, kKsl, "smising_rank");
  const int n = 20, rank = 16;
  const Packed input = lowRank(n, rank, 9);
  const auto r = runSmising(job, input, n, 8, n - rank);
  // This must hold before going on, because nsing bounds the loops over null vectors and over perm
  // below.
  ASSERT_EQ(r.nsing, n - rank);
  EXPECT_FALSE(ktest::hasNaN(r.a));
  const ktest::Full full = ktest::toFull(input, n);
  for (int z = 1; z <= r.nsing; ++z) {
    // For z = 1 this is PACKPOS(21, 1) - 1 = 210, the first place after the packed matrix of order
    // 20.
    const double* v = r.a.data() + PACKPOS(n + z, 1) - 1;
    EXPECT_EQ(v[r.perm[z - 1] - 1], 1.0);
    for (int i = 0; i < n; ++i) {
      double av = 0;
      for (int j = 0; j < n; ++j) av += full[i + std::size_t(j) * n] * v[j];
      EXPECT_NEAR(av, 0.0, 1e-8) << "row " << i << " of null vector " << z;
    }
  }
  // The accepted equations carry the inverse of their own submatrix.
  std::vector<int> acc;
  // perm lists the singular equations first, so the accepted ones start at position nsing + 1.
  for (int p = r.nsing + 1; p <= n; ++p) acc.push_back(r.perm[p - 1]);
  std::sort(acc.begin(), acc.end());
  Packed sub(ktest::packedLength(rank));
  for (int i = 1; i <= rank; ++i)
    for (int j = 1; j <= i; ++j) sub[PACKPOS(i, j) - 1] = PACKEL(input.data(), acc[i - 1], acc[j - 1]);
  const auto ref = ktest::referenceInverse(sub, rank);
  Packed got(sub.size());
  for (int i = 1; i <= rank; ++i)
    for (int j = 1; j <= i; ++j) got[PACKPOS(i, j) - 1] = PACKEL(r.a.data(), acc[i - 1], acc[j - 1]);
  EXPECT_LT(ktest::relativeError(got, ref.inverse), 1e-8);
  EXPECT_NEAR(r.logdet, ref.logdet, 1e-8 * std::max(1.0, std::abs(ref.logdet)));
}

TEST(PackedPdInv, InvertsInPlaceAndListsLeadingRows) {
  Job job;
  ktest::Capture listing(job, kKsl, "ppdinv");
  double one = 4.0, logdet = 0;
  int info = 0;
  PACKEDPDINV(job, &one, 1, logdet, info);
  EXPECT_EQ(info, 0);
  EXPECT_DOUBLE_EQ(one, 0.25);
  EXPECT_NEAR(logdet, std::log(4.0), 1e-15);

  const int n = 60;
  Packed a = ktest::randomPositiveDefinite(n, 21);
  const auto ref = ktest::referenceInverse(a, n);
  PACKEDPDINV(job, a.data(), n, logdet, info);
  EXPECT_LT(ktest::relativeError(a, ref.inverse), 1e-12);
  EXPECT_NEAR(logdet, ref.logdet, 1e-11 * std::abs(ref.logdet));
  const auto lines = listing.lines();
  ASSERT_EQ(lines.size(), 1u + 4u);  // order 1: one line; order 60: 6 + 4 + 5 + 6 values
  // Both calls write to one channel, so index 0 is the order 1 line. Values take ten characters
  // each: four make 40 before the 12-character label, and the six of the last row make 60.
  EXPECT_EQ(lines[2].size(), 40u + 12u);
  EXPECT_EQ(lines[2].substr(40), "   In SMIMKL");
  EXPECT_EQ(lines[4].size(), 60u);
}

TEST(PackedPdInv, NotPositiveDefiniteAborts) {
  Job job;
  job.PHASECODE = 30;
  ktest::Capture listing(job, kKsl, "ppdinv_fail");
  Packed a = {1, 2, 1};
  double logdet = 0;
  int info = 0;
  PACKEDPDINV(job, a.data(), 2, logdet, info);
  EXPECT_NE(info, 0);
  EXPECT_EQ(job.JOBSTATUS, 30);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Matrix not Positive Definite. Try !ADD, !ND or !PSD if inverting a GRM.");
}
