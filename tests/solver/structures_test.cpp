// Equations with variance structures read through the structure-row reader: a G structure
// U (x) I and residual matrices across records and traits, against W' R^-1 W + G^-1 formed
// densely here.
#include <gtest/gtest.h>

#include <cmath>

#include "jobcontrol/constants.h"
#include "solver/harness.h"

using korvane::model::StrucWord;
using korvane::model::TermWord;

namespace korvane::solver::testing {
namespace {

model::TERMREC term(int size, int link) {
  model::TERMREC t;
  t.word(TermWord::kSize) = size;
  t.word(TermWord::kLink) = link;
  return t;
}

model::STRUCREC record(int dim, int cls, std::int64_t code, std::int64_t w3) {
  model::STRUCREC r;
  r.word(StrucWord::kDimension) = dim;
  r.word(StrucWord::kClass) = cls;
  r.B.CODE = code;
  r.B.W3 = w3;
  return r;
}

// A packed SPD matrix of order n and its inverse (both packed by rows), with log|R|.
struct PackedSPD {
  std::vector<double> R, Rinv;
  double logdet = 0.0;
};

PackedSPD packedSPD(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(0.1, 0.6);
  Dense A(n);
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j < i; ++j) A.add(i, j, unif(rng));
    A(i, i) = 2.0 + n * 0.6;
  }
  std::vector<double> a(A.m);
  int info = 0;
  dpotrf_("L", &n, a.data(), &n, &info);
  PackedSPD p;
  for (int i = 0; i < n; ++i) p.logdet += 2.0 * std::log(a[static_cast<std::size_t>(i) * n + i]);
  dpotri_("L", &n, a.data(), &n, &info);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) {
      p.R.push_back(A(i, j));
      p.Rinv.push_back(a[static_cast<std::size_t>(j - 1) * n + (i - 1)]);
    }
  return p;
}

double packedAt(const std::vector<double>& p, int i, int j) {
  if (i < j) std::swap(i, j);
  return p[static_cast<std::size_t>(i) * (i - 1) / 2 + j - 1];
}

// Random design rows over equations 1..n (y, mean, then one sparse level each).
DESIGNSTORE randomDesign(int rows, int ndense, int nsparse, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  DESIGNSTORE d;
  d.DESIGNPTR.push_back(1);
  for (int r = 0; r < rows; ++r) {
    std::vector<std::pair<int, double>> row{{1, 3.0 + unif(rng)}, {2, 1.0}};
    if (ndense > 2) row.push_back({3 + static_cast<int>(rng() % (ndense - 2)), unif(rng)});
    row.push_back({ndense + 1 + static_cast<int>(rng() % nsparse), 1.0});
    for (auto& [c, x] : row) {
      d.DESIGNCOL.push_back(c);
      d.DESIGNVAL.push_back(x);
    }
    d.DESIGNPTR.push_back(static_cast<std::int64_t>(d.DESIGNCOL.size()) + 1);
  }
  return d;
}

// W' Rinv W for a block-diagonal R^-1 given by rinv(r, s) over the design rows.
template <typename F>
Dense dataPart(const DESIGNSTORE& d, int n, F&& rinv) {
  Dense M(n);
  const std::int64_t rows = d.ROWS();
  for (std::int64_t r = 1; r <= rows; ++r)
    for (std::int64_t s = 1; s <= rows; ++s) {
      const double w = rinv(r, s);
      if (w == 0.0) continue;
      for (std::int64_t i = d.DESIGNPTR[r - 1]; i < d.DESIGNPTR[r]; ++i)
        for (std::int64_t j = d.DESIGNPTR[s - 1]; j < d.DESIGNPTR[s]; ++j)
          M(d.DESIGNCOL[i - 1], d.DESIGNCOL[j - 1]) += w * d.DESIGNVAL[i - 1] * d.DESIGNVAL[j - 1];
    }
  return M;
}

void solveAndCompare(System& s, Dense& M) {
  s.order(1);
  s.solve();
  std::vector<int> keep;
  for (int e = 2; e <= M.n; ++e) keep.push_back(e);
  const Reference ref = reference(M, keep);
  EXPECT_NEAR(s.v.LOGDETC, ref.logdet, 1e-9 * std::abs(ref.logdet));
  EXPECT_NEAR(s.eq.DENSETRI[0], ref.ypy, 1e-9 * std::abs(ref.ypy));
  for (int e = 2; e <= M.n; ++e)
    ASSERT_NEAR(s.soln[e - 1], ref.soln[e], 1e-9 * (1.0 + std::abs(ref.soln[e]))) << e;
}

// A bivariate random term G = U (x) I_q (trait outermost): G^-1 = U^-1 (x) I.
TEST(Structures, UnstructuredTimesIdentityGInverse) {
  const int nd = 3, q = 40, n = nd + 2 * q;
  const PackedSPD U = packedSPD(2, 3u);
  DESIGNSTORE design = randomDesign(150, nd, 2 * q, 4u);
  System s(nd, n, 100000);
  std::vector<double> values = U.Rinv;  // positions 1..3 of the value store
  std::vector<double> logdets{U.logdet, 0.0};
  s.job.model.MODELTERMS = {term(1, 0), term(1, 0), term(2 * q, 20001)};
  s.job.model.STRUC = {record(2, 9, 9, 1), record(q, 0, 0, 0)};
  s.job.fit.params.NGAMMA = 0;
  PASSSTATE pass;
  pass.STRUCVALUES = values.data();
  pass.STRUCLOGDET = logdets.data();
  FORMSSP(s.job, s.input({}), s.eq, design, pass);
  ADDGINVERSE(s.job, s.input({}), s.eq, pass);
  ASSERT_EQ(s.job.JOBSTATUS, 0);
  EXPECT_EQ(pass.NEDF, 2 * q);
  EXPECT_NEAR(pass.LOGLSUM, q * U.logdet, 1e-12);
  Dense M = dataPart(design, n, [](std::int64_t r, std::int64_t t) { return r == t ? 1.0 : 0.0; });
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j)
      for (int l = 1; l <= q; ++l) M(nd + (i - 1) * q + l, nd + (j - 1) * q + l) += packedAt(U.Rinv, i, j);
  solveAndCompare(s, M);
}

// A residual section of 6 correlated records (one unstructured component across them) after a
// section with its own variance: the correlated path multiplies each record by its R^-1 row.
TEST(Structures, CorrelatedRecordsResidual) {
  const int nd = 3, nsp = 5, n = nd + nsp, rows1 = 10, rows2 = 6;
  const PackedSPD R = packedSPD(rows2, 7u);
  DESIGNSTORE design = randomDesign(rows1 + rows2, nd, nsp, 8u);
  System s(nd, n, 100000);
  std::vector<double> values = R.Rinv;
  std::vector<double> logdets{R.logdet};
  s.job.model.RESIDTERMS = {term(rows1, 1), term(rows2, 10001)};
  s.job.fit.params.GAMMAS = {0.5};
  s.job.fit.params.NGAMMA = 1;
  s.job.model.STRUC = {record(rows2, 9, 9, 1)};
  PASSSTATE pass;
  pass.STRUCVALUES = values.data();
  pass.STRUCLOGDET = logdets.data();
  FORMSSP(s.job, s.input({}), s.eq, design, pass);
  ASSERT_EQ(s.job.JOBSTATUS, 0);
  EXPECT_NEAR(pass.LOGLSUM, R.logdet, 1e-12);
  Dense M = dataPart(design, n, [&](std::int64_t r, std::int64_t t) {
    if (r <= rows1 || t <= rows1) return r == t ? 1.0 / 0.5 : 0.0;
    return packedAt(R.Rinv, static_cast<int>(r - rows1), static_cast<int>(t - rows1));
  });
  for (int e = nd + 1; e <= n; ++e) {  // a small ridge on the sparse levels (no G here)
    std::int64_t cursor = s.eq.HEAD(e);
    SSPINSERT(s.eq, cursor, e, 0.25);
    M(e, e) += 0.25;
  }
  solveAndCompare(s, M);
}

// Units x traits with an unstructured trait matrix: each unit's two rows are combined by R_t^-1.
TEST(Structures, UnstructuredTraitsResidual) {
  const int nd = 3, nsp = 8, n = nd + nsp, units = 30;
  const PackedSPD Rt = packedSPD(2, 11u);
  DESIGNSTORE design = randomDesign(2 * units, nd, nsp, 12u);
  System s(nd, n, 100000);
  std::vector<double> values = Rt.Rinv;
  std::vector<double> logdets{0.0, Rt.logdet};
  s.job.model.RESIDTERMS = {term(2 * units, 20001)};
  s.job.model.STRUC = {record(units, 0, 0, 0), record(2, 9, 9, 1)};
  PASSSTATE pass;
  pass.STRUCVALUES = values.data();
  pass.STRUCLOGDET = logdets.data();
  FORMSSP(s.job, s.input({}), s.eq, design, pass);
  ASSERT_EQ(s.job.JOBSTATUS, 0);
  EXPECT_NEAR(pass.LOGLSUM, units * Rt.logdet, 1e-10);
  Dense M = dataPart(design, n, [&](std::int64_t r, std::int64_t t) {
    const std::int64_t ur = (r - 1) / 2, ut = (t - 1) / 2;
    if (ur != ut) return 0.0;
    return packedAt(Rt.Rinv, static_cast<int>((r - 1) % 2 + 1), static_cast<int>((t - 1) % 2 + 1));
  });
  for (int e = nd + 1; e <= n; ++e) {
    std::int64_t cursor = s.eq.HEAD(e);
    SSPINSERT(s.eq, cursor, e, 0.25);
    M(e, e) += 0.25;
  }
  solveAndCompare(s, M);
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// Two traits and a relationship matrix, in both orders (U (x) A and A (x) U), and A (x) I with
// the identity's variance: the G-inverse blocks and log|G| against dense algebra.
TEST(Structures, RelationshipProducts) {
  const int nd = 3, q = 30;
  Dense ainv = pedigreeInverse(q, 9u);
  // log|A^-1| by a Cholesky factor of the whole matrix.
  std::vector<double> a(ainv.m);
  int info = 0;
  dpotrf_("L", &q, a.data(), &q, &info);
  double logdetAinv = 0.0;
  for (int i = 0; i < q; ++i) logdetAinv += 2.0 * std::log(a[static_cast<std::size_t>(i) * q + i]);
  const PackedSPD U = packedSPD(2, 21u);
  struct Case { const char* name; bool relOuter; bool identity; };
  for (const Case c : {Case{"U x A", false, false}, Case{"A x U", true, false},
                       Case{"A x I", true, true}}) {
    const int d2 = c.identity ? 1 : 2, n = nd + d2 * q;
    DESIGNSTORE design = randomDesign(120, nd, d2 * q, 22u);
    System s(nd, n, 100000);
    const RELMATENTRY rel = storeRelationship(s.job, ainv, -logdetAinv);
    const double gamma = 0.4;
    std::vector<double> values = U.Rinv;
    values.push_back(1.0 / gamma);  // position 4: the identity's scale
    model::STRUCREC other = c.identity ? record(1, 0, 0, 0) : record(2, 9, 9, 1);
    if (c.identity) {
      other.B.W2 = 4;
      other.word(StrucWord::kNParameters) = 1;
      other.word(StrucWord::kFirstParameter) = 1;
    }
    model::STRUCREC relrec = record(q, -1, 0, 0);
    s.job.model.STRUC = c.relOuter ? std::vector<model::STRUCREC>{relrec, other}
                                   : std::vector<model::STRUCREC>{other, relrec};
    s.job.fit.params.GAMMAS = {gamma};
    s.job.fit.params.NGAMMA = 1;
    s.job.model.MODELTERMS = {term(1, 0), term(1, 0), term(d2 * q, 20001)};
    std::vector<double> logdets = {0.0, 0.0};
    logdets[c.relOuter ? 1 : 0] = c.identity ? std::log(gamma) : U.logdet;
    PASSSTATE pass;
    pass.STRUCVALUES = values.data();
    pass.STRUCLOGDET = logdets.data();
    FORMSSP(s.job, s.input({}), s.eq, design, pass);
    ADDGINVERSE(s.job, s.input({rel}), s.eq, pass);
    ASSERT_EQ(s.job.JOBSTATUS, 0) << c.name;
    const double expected = c.identity ? -logdetAinv + q * std::log(gamma)
                                       : -2.0 * logdetAinv + q * U.logdet;
    EXPECT_NEAR(pass.LOGLSUM, expected, 1e-9 * std::abs(expected)) << c.name;
    Dense M = dataPart(design, n, [](std::int64_t r, std::int64_t t) { return r == t ? 1.0 : 0.0; });
    auto uinv = [&](int i, int j) { return c.identity ? 1.0 / gamma : packedAt(U.Rinv, i, j); };
    for (int i = 1; i <= d2; ++i)
      for (int j = 1; j <= d2; ++j)
        for (int k = 1; k <= q; ++k)
          for (int l = 1; l <= q; ++l) {
            if (ainv(k, l) == 0.0) continue;
            const int ek = c.relOuter ? nd + (k - 1) * d2 + i : nd + (i - 1) * q + k;
            const int el = c.relOuter ? nd + (l - 1) * d2 + j : nd + (j - 1) * q + l;
            M(ek, el) += uinv(i, j) * ainv(k, l);
          }
    solveAndCompare(s, M);
  }
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// Units x two traits with missing second traits: the units of pattern 2 (trait 1 only) use the
// inverse of R restricted to trait 1 and add its log-determinant; their trait-2 rows, whose
// observation is the missing code, contribute nothing.
TEST(Structures, UnstructuredTraitsWithMissingValuePatterns) {
  const int nd = 3, nsp = 8, n = nd + nsp, units = 30;
  const PackedSPD Rt = packedSPD(2, 13u);
  DESIGNSTORE design = randomDesign(2 * units, nd, nsp, 14u);
  std::vector<int> pattern(units, 1);
  for (int u = 0; u < units; u += 4) pattern[u] = 2;
  for (int u = 0; u < units; ++u)
    if (pattern[u] == 2) design.DESIGNVAL[design.DESIGNPTR[2 * u + 1] - 1] = MISSINGVALUE8;
  // Value store: [log R11, 1/R11, -, -, log|R|, R^-1 packed]; the complete block at b = 6.
  std::vector<double> values{std::log(Rt.R[0]), 1.0 / Rt.R[0], 0.0, 0.0, Rt.logdet};
  values.insert(values.end(), Rt.Rinv.begin(), Rt.Rinv.end());
  std::vector<double> logdets{0.0, Rt.logdet};
  const std::int32_t masks[2] = {3, 1}, records[2] = {2, 2};
  System s(nd, n, 100000);
  s.job.model.RESIDTERMS = {term(2 * units, 20001)};
  s.job.model.STRUC = {record(units, 0, 0, 0), record(2, 9, 9, 6)};
  PASSSTATE pass;
  pass.STRUCVALUES = values.data();
  pass.STRUCLOGDET = logdets.data();
  pass.NRPATTERNS = 2;
  pass.PATTERNMASK = masks;
  pass.PATTERNRECORD = records;
  pass.UNITPATTERN = pattern.data();
  FORMSSP(s.job, s.input({}), s.eq, design, pass);
  ASSERT_EQ(s.job.JOBSTATUS, 0);
  const int incomplete = (units + 3) / 4;
  EXPECT_NEAR(pass.LOGLSUM, (units - incomplete) * Rt.logdet + incomplete * std::log(Rt.R[0]), 1e-10);
  Dense M = dataPart(design, n, [&](std::int64_t r, std::int64_t t) {
    const std::int64_t ur = (r - 1) / 2, ut = (t - 1) / 2;
    if (ur != ut) return 0.0;
    const int i = static_cast<int>((r - 1) % 2 + 1), j = static_cast<int>((t - 1) % 2 + 1);
    if (pattern[ur] == 2) return i == 1 && j == 1 ? 1.0 / Rt.R[0] : 0.0;
    return packedAt(Rt.Rinv, i, j);
  });
  for (int e = nd + 1; e <= n; ++e) {
    std::int64_t cursor = s.eq.HEAD(e);
    SSPINSERT(s.eq, cursor, e, 0.25);
    M(e, e) += 0.25;
  }
  solveAndCompare(s, M);
}

}  // namespace
}  // namespace korvane::solver::testing
