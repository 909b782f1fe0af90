// Forming of ante-dependence structures: G^-1 = U' I U from U and I parameters, with the
// conversion of G start values in the first iteration.
#include <cmath>

#include "formgi_support.h"

using namespace vstest;
using korvane::model::StrucWord;

namespace {

// G from ante-dependence parameters (U below the diagonal, I on it): (U' I U)^-1.
Dense anteG(const std::vector<double>& g, int n) {
  Dense U(n), I(n);
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j < i; ++j) U(i, j) = g[i * (i - 1) / 2 + j - 1];
    U(i, i) = 1.0;
    I(i, i) = g[i * (i + 1) / 2 - 1];
  }
  Dense Ut(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) Ut(i, j) = U(j, i);
  return lapackInverse(multiply(multiply(Ut, I), U)).inv;
}

const std::vector<double> kUs4 = {3.0, 0.9, 2.1, -0.5, 0.4, 1.7, 0.2, -0.3, 0.6, 2.4};

}  // namespace

TEST(FormAnte, AgreesWithDenseReferences) {
  // Start values are elements of G; the first iteration converts them to U and I.
  const std::vector<double> g4 = kUs4;
  const struct {
    const char* name;
    int order;
  } cases[] = {
      {"ante order 1", 1}, {"ante order 2", 2}, {"ante full order", 3}, {"ante order 0", 0}};
  for (const auto& c : cases) {
    StrucModel m;
    addRecord(m, 4, 11, g4, 0, c.order);
    checkRecord(
        m, 1, [&](const std::vector<double>& g) { return anteG(g, 4); }, 1, c.name);
  }
  // The full order converts exactly; order 0 gives a diagonal G.
  for (int order : {3, 0}) {
    TestJob t;
    Former fm;
    addRecord(t.job, 4, 11, g4, 0, order);
    fm.run(t.job);
    EXPECT_EQ(t.job.model.STRUC[0].word(StrucWord::kVariant), 11);
    Dense G = denseFromRows(t.job, fm.V(), 4, t.job.model.STRUC[0].A);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 4; ++j)
        if (order == 3) {
          EXPECT_NEAR(G(i, j), packedDense(g4, 4)(i, j), 1e-12);
        } else if (i != j) {
          EXPECT_EQ(G(i, j), 0.0);
        }
  }
}

TEST(FormAnte, LaterIterationTakesUAndIValues) {
  StrucModel m;
  // U below the diagonal, I on it; order 1 holds U31 at 0.
  addRecord(m, 3, 11, {0.8, -0.4, 1.3, 0.0, 0.25, 2.0}, 11, 1);
  m.params.GAMMASTR[3] = 4;
  checkRecord(
      m, 1, [](const std::vector<double>& g) { return anteG(g, 3); }, 2, "converted");
}

TEST(FormAnte, LargeIValuesAreHeld) {
  TestJob t;
  Former fm;
  // G = diag(1/2000, 1): I values 2000 and 1.
  addRecord(t.job, 2, 11, {0.0005, 0.0, 1.0}, 0, 1);
  fm.run(t.job);
  EXPECT_NEAR(t.job.fit.params.GAMMAS[0], 2000.0, 1e-9);
  EXPECT_EQ(t.job.fit.params.GAMMASTR[0], 4);

  TestJob u;
  Former fu;
  fu.args.ITERNO = 3;
  addRecord(u.job, 2, 11, {1500.0, 0.1, 1.0}, 11, 1);
  fu.run(u.job);
  EXPECT_EQ(u.job.fit.params.GAMMAS[0], 1000.0);
  EXPECT_EQ(u.job.fit.params.GAMMASTR[0], 4);
  EXPECT_EQ(fu.args.PARDERIVDESC[1].A.CODE, 7001);
  EXPECT_EQ(fu.args.PARDERIVDESC[1].A.W3, 0);
}

TEST(FormAnte, OneLevelBecomesIdentity) {
  TestJob t;
  Former fm;
  addRecord(t.job, 1, 11, {2.0}, 0, 1);
  fm.run(t.job);
  EXPECT_EQ(t.job.model.STRUC[0].word(StrucWord::kClass), 0);
  EXPECT_EQ(fm.args.STRUCTOP, 4000);
  // The next pass forms it as the variance it is.
  fm.run(t.job);
  EXPECT_DOUBLE_EQ(fm.args.STRUCLOGDET[0], std::log(2.0));
  EXPECT_DOUBLE_EQ(denseFromRows(t.job, fm.V(), 1, t.job.model.STRUC[0].A)(1, 1), 2.0);
  EXPECT_DOUBLE_EQ(denseFromRows(t.job, fm.V(), 1, t.job.model.STRUC[0].B)(1, 1), 0.5);
}

TEST(FormAnte, FailedConversionTakesTheErrorExit) {
  TestJob t;
  Former fm;
  addRecord(t.job, 2, 11, {1.0, 1.0, 1.0}, 0, 1);
  fm.run(t.job);
  EXPECT_TRUE(t.hasMessage("E61 Variance structure Not yet implemented.", 3));
  EXPECT_NE(t.unitText(11).find(" Error: Variance function not yet available: IS levels CODE"),
            std::string::npos);
  EXPECT_EQ(t.job.model.STRUC[0].word(StrucWord::kVariant), 0);
}

TEST(FormAnte, NegativeIRetriesFromThePreviousValues) {
  TestJob t;
  Former fm;
  fm.args.ITERNO = 4;
  addRecord(t.job, 2, 11, {1.0, 0.3, 2.0}, 11, 1);
  t.job.fit.params.PRVGAMMAS = {1.0, 0.3, 2.0};
  t.job.fit.params.GAMMAS[0] = -0.5;  // a bad update: (2*1 - 0.5)/3 = 0.5 is positive again
  fm.run(t.job);
  EXPECT_EQ(t.job.JOBSTATUS, 0);
  EXPECT_DOUBLE_EQ(t.job.fit.params.GAMMAS[0], 0.5);
}

TEST(FormAnte, DirectProducts) {
  StrucModel two;
  addRecord(two, 4, 11, kUs4, 0, 1);
  addRecord(two, 3, 5, {0.25});
  checkProduct(two);
  StrucModel three;
  addRecord(three, 2, 1, {-0.4, 1.3}, 1);
  addRecord(three, 3, 11, {0.8, -0.4, 1.3, 0.1, 0.25, 2.0}, 11, 2);
  addRecord(three, 2, 0, {1.7}, 1);
  checkProduct(three, 2);
}
