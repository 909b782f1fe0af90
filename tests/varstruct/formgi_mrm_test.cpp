// Relationship-model structures M = θ1 K1 + θ2 K2 with component code 10 (the identity first,
// then relationship entry 1): M^-1, log|M|, the trace terms tr(M^-1 K_t) and the derivative
// rows K_t against dense LAPACK references, for a dense and a diagonal entry.
#include <cmath>

#include "formgi_support.h"
#include "jobcontrol/workspace.h"
#include "relmat/records.h"

using namespace vstest;

namespace {

namespace relmat = korvane::relmat;

// Registers K (dense packed, or its diagonal) as relationship entry 1 in RWORK.
void registerEntry(Job& job, const Dense& K, bool diagonal) {
  ASSERT_TRUE(korvane::jobcontrol::ALLOCATEWORKSPACE(job.work, 10000));
  const int n = K.n;
  // The lower triangle of a 5-level matrix takes 5 * 6 / 2 = 15 words; its diagonal alone takes 5.
  const std::int64_t count = diagonal ? n : std::int64_t(n) * (n + 1) / 2;
  const std::int64_t at = korvane::jobcontrol::TAKERWORK(job, count);
  std::int64_t k = at;
  // Dense entries go in row by row through the lower triangle, so K(i, j) lands at at + i(i-1)/2 +
  // j - 1, and K(3, 2) at at + 4. For a diagonal entry j starts at i, which leaves one value per
  // row.
  for (int i = 1; i <= n; ++i)
    for (int j = diagonal ? i : 1; j <= i; ++j) job.work.R(k++) = K(i, j);
  job.relmat.RELMATTAB.resize(1);
  job.relmat.NRELMAT = job.relmat.MAXRELMAT = 1;
  relmat::RELMATENTRY& t = job.relmat.entry(1);
  relmat::field(t, relmat::kOrder) = n;
  relmat::field(t, relmat::kMatKind) = diagonal ? relmat::kDiagonal : relmat::kDensePacked;
  relmat::field(t, relmat::kMatValues) = at;
}

// Sums A(i, j) * B(j, i), which gives tr(AB) without forming the product. Both matrices must have
// the same order.
double traceOf(const Dense& A, const Dense& B) {
  double s = 0.0;
  for (int i = 1; i <= A.n; ++i)
    for (int j = 1; j <= A.n; ++j) s += A(i, j) * B(j, i);
  return s;
}

}  // namespace

TEST(FormStructures, RelationshipModelAgreesWithDenseReferences) {
  const int n = 5;
  Dense K(n);
  // The diagonal runs from 1.1 to 1.5 and each row's off-diagonal sum is at most 0.5, so K is
  // positive definite, and so is M with both weights positive.
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) K(i, j) = i == j ? 1.0 + 0.1 * i : 0.3 / (1 + std::abs(i - j));
  for (const bool diagonal : {false, true}) {
    SCOPED_TRACE(diagonal ? "diagonal entry" : "dense entry");
    Dense Kt = K;
    if (diagonal)
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
          if (i != j) Kt(i, j) = 0.0;
    TestJob t;
    registerEntry(t.job, Kt, diagonal);
    Former fm;
    const double th1 = 0.7, th2 = 1.9;
    addRecord(t.job, n, korvane::model::kClassMRM, {th1, th2}, 0, 10);
    fm.run(t.job);
    ASSERT_EQ(t.job.JOBSTATUS, 0);
    Dense M(n), I(n);
    for (int i = 1; i <= n; ++i) {
      I(i, i) = 1.0;
      // With the dense entry M(1, 1) = 0.7 + 1.9 * 1.1 = 2.79 and M(1, 2) = 1.9 * 0.15 = 0.285.
      for (int j = 1; j <= n; ++j) M(i, j) = th1 * (i == j) + th2 * Kt(i, j);
    }
    const Inverse ref = lapackInverse(M);
    const auto& rec = t.job.model.STRUC[0];
    const Dense Minv = denseFromRows(t.job, fm.V(), n, rec.B);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) EXPECT_NEAR(Minv(i, j), ref.inv(i, j), 1e-12);
    EXPECT_NEAR(fm.args.STRUCLOGDET[0], ref.logdet, 1e-12);
    EXPECT_NEAR(fm.args.TRACETERMS[0], traceOf(ref.inv, I), 1e-12);
    EXPECT_NEAR(fm.args.TRACETERMS[1], traceOf(ref.inv, Kt), 1e-12);
    // These rows are read from RWORK, where the entry was registered, while the inverse above
    // comes from the value store. PARDERIVDESC is indexed by the parameter number from 1,
    // TRACETERMS from 0.
    const Dense d1 = denseFromRows(t.job, t.job.work.RPTR(1), n, fm.args.PARDERIVDESC[1].A);
    const Dense d2 = denseFromRows(t.job, t.job.work.RPTR(1), n, fm.args.PARDERIVDESC[2].A);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        EXPECT_EQ(d1(i, j), I(i, j));
        EXPECT_EQ(d2(i, j), Kt(i, j));
      }
  }
}
