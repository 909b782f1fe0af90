// The equations built from a design (data part and G-inverse blocks) against W'W + G^-1 formed
// densely in the test, then solved and inverted against LAPACK.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "solver/harness.h"

using korvane::model::StrucWord;
using korvane::model::TermWord;

namespace korvane::solver::testing {
namespace {

// y = mean + fixed factor (dense) + animal (relationship matrix) + herd (scaled identity).
struct Model {
  int nf = 5, q = 150, h = 20, records = 400;
  double gammaAnimal = 0.6, gammaHerd = 0.3;
  int ndense() const { return 1 + nf; }
  int firstAnimal() const { return 2 + nf; }
  int firstHerd() const { return firstAnimal() + q; }
  int nexteqn() const { return 1 + nf + q + h; }
};

struct Built {
  DESIGNSTORE design;
  Dense ainv;     // q x q, 1-based
  Dense data;     // W'W of the whole system
  double logdetA = 0.0;
  Built(int q, int n) : ainv(q), data(n) {}
};

Built build(const Model& md, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  Built b(md.q, md.nexteqn());
  b.design.DESIGNPTR.push_back(1);
  for (int r = 0; r < md.records; ++r) {
    std::vector<std::pair<int, double>> row{{1, 5.0 + unif(rng)}, {2, 1.0}};
    const int level = static_cast<int>(rng() % md.nf);  // level 0: baseline
    if (level > 0) row.push_back({2 + level, 1.0});
    row.push_back({md.firstAnimal() + static_cast<int>(rng() % md.q), 1.0});
    row.push_back({md.firstHerd() + static_cast<int>(rng() % md.h), 0.5 + 0.5 * (r % 3)});
    for (auto& [c, x] : row) {
      b.design.DESIGNCOL.push_back(c);
      b.design.DESIGNVAL.push_back(x);
    }
    b.design.DESIGNPTR.push_back(static_cast<std::int64_t>(b.design.DESIGNCOL.size()) + 1);
    for (auto& a : row)
      for (auto& c : row) b.data(a.first, c.first) += a.second * c.second;
  }
  for (int i = 0; i < md.q; ++i) {
    const int s = i > 3 && rng() % 2 ? static_cast<int>(rng() % i) : -1;
    const int d = i > 3 && rng() % 2 ? static_cast<int>(rng() % i) : -1;
    const double dii = s < 0 && d < 0 ? 1.0 : (s < 0 || d < 0 ? 0.75 : 0.5);
    std::vector<std::pair<int, double>> t{{i + 1, 1.0}};
    if (s >= 0) t.push_back({s + 1, -0.5});
    if (d >= 0 && d != s) t.push_back({d + 1, -0.5});
    for (auto& a : t)
      for (auto& c : t) b.ainv(a.first, c.first) += a.second * c.second / dii;
  }
  Reference r = reference(b.ainv, [&] {
    std::vector<int> all;
    for (int i = 1; i <= md.q; ++i) all.push_back(i);
    return all;
  }());
  b.logdetA = -r.logdet;  // log|A| = -log|A^-1|
  return b;
}

void setTerms(Job& job, const Model& md) {
  auto term = [](int size, int link) {
    model::TERMREC t;
    t.word(TermWord::kSize) = size;
    t.word(TermWord::kLink) = link;
    return t;
  };
  job.model.MODELTERMS = {term(1, 0), term(md.nf - 1, 0), term(md.q, 10001), term(md.h, 2)};
  model::STRUCREC animal;
  animal.word(StrucWord::kDimension) = md.q;
  animal.word(StrucWord::kClass) = -1;
  animal.word(StrucWord::kNParameters) = 1;
  animal.word(StrucWord::kFirstParameter) = 1;
  job.model.STRUC = {animal};
  job.fit.params.GAMMAS = {md.gammaAnimal, md.gammaHerd};
  job.fit.params.GAMMASTR = {1, 1};
  job.fit.params.NGAMMA = 2;
}

TEST(Equations, DesignAndGInverseGiveTheMixedModelEquations) {
  Model md;
  for (int method : {1, 4, 8}) {
    Built b = build(md, 17u);
    System s(md.ndense(), md.nexteqn(), 300000, method == 8 ? 8 : 1);
    setTerms(s.job, md);
    const RELMATENTRY rel = storeRelationship(s.job, b.ainv, b.logdetA);
    PASSSTATE pass;
    FORMSSP(s.job, s.input({}), s.eq, b.design, pass);
    ADDGINVERSE(s.job, s.input({rel}), s.eq, pass);
    ASSERT_EQ(s.job.JOBSTATUS, 0);
    EXPECT_EQ(pass.NEDF, md.q + md.h);
    const double expectLogl = b.logdetA + md.q * std::log(md.gammaAnimal) +
                              md.h * std::log(md.gammaHerd);
    EXPECT_NEAR(pass.LOGLSUM, expectLogl, 1e-10 * std::abs(expectLogl));

    Dense M = b.data;
    for (int i = 1; i <= md.q; ++i)
      for (int j = 1; j <= md.q; ++j)
        M(md.firstAnimal() + i - 1, md.firstAnimal() + j - 1) += b.ainv(i, j) / md.gammaAnimal;
    for (int i = 0; i < md.h; ++i) M(md.firstHerd() + i, md.firstHerd() + i) += 1.0 / md.gammaHerd;
    s.order(method);
    s.solve();
    const Reference ref = reference(M, [&] {
      std::vector<int> keep;
      for (int e = 2; e <= M.n; ++e) keep.push_back(e);
      return keep;
    }());
    EXPECT_NEAR(s.v.LOGDETC, ref.logdet, 1e-9 * std::abs(ref.logdet));
    EXPECT_NEAR(s.eq.DENSETRI[0], ref.ypy, 1e-9 * std::abs(ref.ypy));
    for (int e = 2; e <= M.n; ++e)
      ASSERT_NEAR(s.soln[e - 1], ref.soln[e], 1e-9 * (1.0 + std::abs(ref.soln[e]))) << e;
  }
}

// The store as a dense lower triangle (both triangles filled), equation order.
Dense storeAsDense(System& s) {
  EQUATIONS& eq = s.eq;
  Dense D(eq.NEXTEQN);
  for (int i = 1; i <= eq.NDENSE; ++i)
    for (int j = 1; j <= i; ++j) D.add(i, j, eq.D(i, j));
  for (int e = eq.NDENSE + 1; e <= eq.NEXTEQN2; ++e)
    for (std::int64_t m = eq.HEAD(e); m != 0; m = eq.pool.NEXT(m)) D.add(e, eq.pool.COL(m), eq.pool.A(m));
  return D;
}

// A fit keeps the data part of its first pass: later passes with the same scale take it back,
// a pass with another scale forms it again. Every pass holds W'W / scale of the design.
TEST(Equations, KeptDataPartIsTheDesignsCrossProductUnderEachScale) {
  Model md;
  Built b = build(md, 23u);
  System s(md.ndense(), md.nexteqn(), 300000);
  setTerms(s.job, md);
  DATAPART kept;
  for (double scale : {1.0, 1.0, 2.5, 2.5, 1.0}) {
    PASSSTATE pass;
    pass.SCALEVALUE = scale;
    FORMSSP(s.job, s.input({}), s.eq, b.design, pass, &kept);
    ASSERT_EQ(s.job.JOBSTATUS, 0);
    EXPECT_EQ(kept.SCALE, 1.0 / scale);
    Dense D = storeAsDense(s);
    for (int i = 1; i <= D.n; ++i)
      for (int j = 1; j <= i; ++j)
        ASSERT_NEAR(D(i, j), b.data(i, j) / scale, 1e-12 * (1.0 + std::abs(b.data(i, j))))
            << "scale " << scale << " (" << i << "," << j << ")";
  }
}

// A variance below 0.001 at a boundary is fixed at zero: its equations drop out of the system,
// a Note is queued and the order must be formed again.
// The assembly changes no parameter: it reports the one at its boundary for the fit to fix.
TEST(Equations, SmallVarianceIsReportedAtZeroAndItsEquationsDropOut) {
  Model md;
  md.gammaHerd = 0.0005;
  Built b = build(md, 5u);
  System s(md.ndense(), md.nexteqn(), 300000);
  setTerms(s.job, md);
  s.job.fit.params.GAMMASTR[1] = model::kBoundary;
  const RELMATENTRY rel = storeRelationship(s.job, b.ainv, b.logdetA);
  PASSSTATE pass;
  FORMSSP(s.job, s.input({}), s.eq, b.design, pass);
  ADDGINVERSE(s.job, s.input({rel}), s.eq, pass);
  EXPECT_EQ(pass.ZEROED, std::vector<std::int32_t>{2});
  EXPECT_EQ(s.job.fit.params.GAMMAS[1], 0.0005);
  EXPECT_EQ(s.job.fit.params.GAMMASTR[1], model::kBoundary);
  EXPECT_EQ(pass.REORDERFLAG, -1);
  EXPECT_EQ(s.job.messages.MSGTEXT[0], "A small variance component has been fixed at zero.");
  EXPECT_NEAR(pass.LOGLSUM, b.logdetA + md.q * std::log(md.gammaAnimal), 1e-9);
  s.order(1);
  s.solve();
  Dense M = b.data;
  for (int i = 1; i <= md.q; ++i)
    for (int j = 1; j <= md.q; ++j)
      M(md.firstAnimal() + i - 1, md.firstAnimal() + j - 1) += b.ainv(i, j) / md.gammaAnimal;
  std::vector<int> keep;
  for (int e = 2; e < md.firstHerd(); ++e) keep.push_back(e);
  const Reference ref = reference(M, keep);
  EXPECT_NEAR(s.v.LOGDETC, ref.logdet, 1e-9 * std::abs(ref.logdet));
  for (int e = 2; e <= M.n; ++e)
    ASSERT_NEAR(s.soln[e - 1], ref.soln[e], 1e-9 * (1.0 + std::abs(ref.soln[e]))) << e;
}

// A relationship matrix larger than its term stops the addition with the Abort.
TEST(Equations, RelationshipMatrixLargerThanTheTermAborts) {
  Model md;
  Built b = build(md, 2u);
  System s(md.ndense(), md.nexteqn(), 300000);
  s.job.PHASECODE = 6300;
  setTerms(s.job, md);
  s.job.model.MODELTERMS[2].word(TermWord::kSize) = md.q - 1;
  const RELMATENTRY rel = storeRelationship(s.job, b.ainv, b.logdetA);
  PASSSTATE pass;
  FORMSSP(s.job, s.input({}), s.eq, b.design, pass);
  ADDGINVERSE(s.job, s.input({rel}), s.eq, pass);
  EXPECT_EQ(s.job.JOBSTATUS, 6300);
  EXPECT_EQ(s.job.messages.MSGTEXT[0], "GRM matrix larger than expected!");
}

}  // namespace
}  // namespace korvane::solver::testing

namespace korvane::solver::testing {
namespace {

// A relationship matrix with two genetic groups: the group equations take their own number as
// key and so are eliminated last of the sparse equations; log|G| counts O - NG variances.
TEST(Equations, GeneticGroupEquationsAreEliminatedLast) {
  Model md;
  Built b = build(md, 23u);
  System s(md.ndense(), md.nexteqn(), 300000);
  setTerms(s.job, md);
  RELMATENTRY rel = storeRelationship(s.job, b.ainv, b.logdetA);
  rel[11] = 2;
  PASSSTATE pass;
  FORMSSP(s.job, s.input({}), s.eq, b.design, pass);
  ADDGINVERSE(s.job, s.input({rel}), s.eq, pass);
  EXPECT_NEAR(pass.LOGLSUM,
              b.logdetA + (md.q - 2) * std::log(md.gammaAnimal) + md.h * std::log(md.gammaHerd),
              1e-9);
  std::int32_t method = 1;
  FORMORDER(s.job, s.input({rel}), s.eq, s.perm, s.rows, method, s.job.run.EQNFALLBACK, "");
  EXPECT_EQ(s.perm.EQN(md.ndense() + 1), md.firstAnimal());
  EXPECT_EQ(s.perm.EQN(md.ndense() + 2), md.firstAnimal() + 1);
}

}  // namespace
}  // namespace korvane::solver::testing
