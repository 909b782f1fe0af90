// Forming of the closed-form structures (identity, diagonal, autoregressive, uniform
// correlation): matrices, inverses, log-determinants and derivatives against dense LAPACK
// references and central differences, and the walk's bookkeeping.
#include <cmath>

#include "formgi_support.h"

using namespace vstest;
using korvane::model::kClassAR;
using korvane::model::kClassDiagonal;
using korvane::model::StrucWord;

namespace {

// Builds the autoregressive reference: the correlation at distance |i - j| is rho to that power,
// scaled by both standard deviations. With rho = -0.41 neighbours get -0.41 and levels two apart
// 0.1681.
Dense arDense(int n, double rho, const std::vector<double>& sd) {
  Dense m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = std::pow(rho, std::abs(i - j)) * sd[i - 1] * sd[j - 1];
  return m;
}

// Builds the uniform reference, with the same rho between each pair of different levels, whatever
// their distance.
Dense uniformDense(int n, double rho, const std::vector<double>& sd) {
  Dense m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = (i == j ? 1.0 : rho) * sd[i - 1] * sd[j - 1];
  return m;
}

// Standard deviations of a record's trailing variances: none (1), one common, or per level.
std::vector<double> sdOf(const std::vector<double>& g, int n, int nv) {
  // The variances stand at the end of the parameters, after the correlation. For ar1h with five
  // parameters and nv = 4, level 1 takes g[1] and level 4 takes g[4]. With nv = 0 the ones set
  // here remain.
  std::vector<double> sd(n, 1.0);
  for (int i = 0; i < n; ++i) {
    if (nv == 1) sd[i] = std::sqrt(g.back());
    if (nv > 1) sd[i] = std::sqrt(g[g.size() - nv + i]);
  }
  return sd;
}

// One structure with its start parameters and a builder of its reference matrix. G receives the
// parameters as they stand after forming, then n and the number of trailing variances, so a value
// changed by the forming is still compared with the right matrix.
struct Case {
  const char* name;
  int n, cls, variant;
  std::vector<double> params;
  std::function<Dense(const std::vector<double>&, int, int)> G;
};

// The last argument is unnamed because this builder needs no variance count; it is there to match
// the signature of Case::G.
Dense identityG(const std::vector<double>& g, int n, int) {
  Dense m(n);
  for (int i = 1; i <= n; ++i) m(i, i) = g[0];
  return m;
}
Dense diagG(const std::vector<double>& g, int n, int) {
  Dense m(n);
  for (int i = 1; i <= n; ++i) m(i, i) = g[i - 1];
  return m;
}
Dense arG(const std::vector<double>& g, int n, int nv) { return arDense(n, g[0], sdOf(g, n, nv)); }
Dense uniformG(const std::vector<double>& g, int n, int nv) {
  return uniformDense(n, g[0], sdOf(g, n, nv));
}

// The order of the rows matters: the direct product test picks its components by index, so a row
// inserted in the middle would change what it multiplies. The number after the class is the
// variant, which for the correlation classes equals the count of trailing variances.
const Case kCases[] = {
    {"idv", 4, 0, 1, {2.5}, identityG},
    {"diag", 4, 8, 0, {0.7, 1.9, 0.35, 4.0}, diagG},
    {"ar1", 6, 1, 0, {0.62}, arG},
    {"ar1 negative", 5, 1, 0, {-0.41}, arG},
    {"ar1v", 5, 1, 1, {0.37, 1.8}, arG},
    {"ar1h", 4, 1, 4, {-0.55, 0.8, 1.6, 2.9, 0.45}, arG},
    {"ar1 of two levels", 2, 1, 0, {0.3}, arG},
    {"ar1h of two levels", 2, 1, 2, {0.3, 1.2, 0.7}, arG},
    {"ar1 of one level", 1, 1, 0, {0.3}, arG},
    {"coru", 5, 5, 0, {0.33}, uniformG},
    {"coru negative", 4, 5, 0, {-0.21}, uniformG},
    {"corv", 4, 5, 1, {0.45, 2.2}, uniformG},
    {"corh", 4, 5, 4, {0.27, 0.9, 1.7, 0.6, 3.1}, uniformG},
    {"corh of two levels", 2, 5, 2, {-0.6, 0.9, 1.7}, uniformG},
};

}  // namespace

TEST(FormStructures, EachStructureAgreesWithDenseReferences) {
  for (const Case& c : kCases) {
    StrucModel m;
    addRecord(m, c.n, c.cls, c.params, c.variant);
    const int nv = c.cls == kClassDiagonal ? 0 : c.variant;
    // The lambda holds c and nv by reference, which is enough because checkRecord calls it before
    // returning. Iteration 1 is used, so the reference is built from parameters that have been
    // through the first pass.
    checkRecord(
        m, 1, [&](const std::vector<double>& g) { return c.G(g, c.n, nv); }, 1, c.name);
  }
}

// Direct products of two and three components against the full product matrix.
TEST(FormStructures, DirectProductsAgreeWithTheFullMatrix) {
  struct Product {
    const char* name;
    std::vector<int> cases;  // indices into kCases
  };
  // The full matrices have order 5 * 4 = 20, 4 * 6 = 24 and 4 * 5 * 2 = 40. Each mixes different
  // structures, so a wrong component order or parameter owner shows up in the rows.
  const Product products[] = {{"ar1v x ar1h", {4, 5}},
                              {"corh x ar1", {12, 2}},
                              {"diag x coru x ar1h of two levels", {1, 9, 7}}};
  for (const Product& pr : products) {
    SCOPED_TRACE(pr.name);
    StrucModel m;
    for (int k : pr.cases)
      addRecord(m, kCases[k].n, kCases[k].cls, kCases[k].params, kCases[k].variant);
    checkProduct(m);
  }
  // A trailing identity without parameters (as id(Col) after ar1h(Row)) does not own the
  // per-level variances of the component before it.
  StrucModel withIdentity;
  // This record owns parameters 1 to 5, and the identity after it gets first parameter 0 and count
  // 0. The full matrix has order 12.
  addRecord(withIdentity, 4, 1, kCases[5].params, kCases[5].variant);
  addRecord(withIdentity, 3, 0, {});
  checkProduct(withIdentity);
}

// Checks log-determinants against formulas rather than LAPACK. The values include a rho near 1 and
// a uniform correlation of -0.15 at n = 7, where 1 + 6 * -0.15 = 0.1 is close to the edge of
// positive definiteness.
TEST(FormStructures, ClosedFormLogDeterminants) {
  const struct {
    int n;
    double rho;
  } cases[] = {{2, 0.5}, {2, -0.8}, {7, -0.15}, {12, 0.93}, {3, 0.0002}};
  for (const auto& c : cases) {
    for (int cls : {1, 5}) {
      TestJob t;
      Former fm;
      addRecord(t.job, c.n, cls, {c.rho});
      fm.run(t.job);
      // At n = 2 both formulas must agree: rho = 0.5 gives log(0.75) from the first and log(0.5) +
      // log(1.5) from the second.
      const double expect = cls == kClassAR
                                ? (c.n - 1) * std::log(1 - c.rho * c.rho)
                                : (c.n - 1) * std::log(1 - c.rho) + std::log(1 + (c.n - 1) * c.rho);
      EXPECT_NEAR(fm.args.STRUCLOGDET[0], expect, 1e-13 * std::max(1.0, std::abs(expect)))
          << "class " << cls << " n " << c.n;
    }
  }
}

TEST(FormStructures, AutoregressiveLimits) {
  // The limit is a percentage held in single precision, hence double(0.95f) and not 0.95: the two
  // differ, and the comparisons below are exact. expectCode is the constraint code after forming,
  // where 1 is the code addRecord sets, and expectWord is the value left in ARLIMIT.
  const struct {
    int arlimit;
    double rho;
    double expectRho;
    int expectCode;
    int expectWord;
    bool warning;
  } cases[] = {
      {5, 0.97, double(0.95f), 6, 95, true},             // below 10 reads as 95
      {150, -0.995, -double(0.99f), 6, 99, true},        // above 99 reads as 99; the sign is kept
      {95, double(0.95f), double(0.95f), 1, 95, false},  // exactly at the limit
      {95, 5e-5, 5e-5, 6, 95, false},                    // tiny rho: boundary code, value kept
      {95, 1e-4, 1e-4, 1, 95, false},                    // just above the single-precision 1e-4
  };
  for (const auto& c : cases) {
    TestJob t;
    Former fm;
    fm.args.ARLIMIT = c.arlimit;
    addRecord(t.job, 4, 1, {c.rho});
    fm.run(t.job);
    EXPECT_EQ(t.job.fit.params.GAMMAS[0], c.expectRho) << c.rho;
    EXPECT_EQ(t.job.fit.params.GAMMASTR[0], c.expectCode) << c.rho;
    // addRecord sets type 1 for each parameter, so this shows that forming marks the correlation
    // itself, even where its value is kept.
    EXPECT_EQ(t.job.fit.params.GAMMATYPE[0], korvane::model::kCorrelation);
    EXPECT_EQ(fm.args.ARLIMIT, c.expectWord);
    EXPECT_EQ(t.hasMessage("An AR parameter restricted; see !ARLIMIT", 1), c.warning) << c.rho;
    EXPECT_EQ(t.job.JOBSTATUS, 0);
  }
}

TEST(FormStructures, OneLevelAutoregressive) {
  TestJob t;
  Former fm;
  // A single level has no neighbour, so rho = 0.6 must have no effect: G is just the variance 2.0,
  // its inverse 0.5, and the derivative and trace term for rho are 0.
  addRecord(t.job, 1, 1, {0.6, 2.0}, 1);
  fm.run(t.job);
  EXPECT_DOUBLE_EQ(fm.args.STRUCLOGDET[0], std::log(2.0));
  EXPECT_EQ(fm.args.TRACETERMS[0], 0.0);
  const STRUCREC& rec = t.job.model.STRUC[0];
  EXPECT_DOUBLE_EQ(denseFromRows(t.job, fm.V(), 1, rec.A)(1, 1), 2.0);
  EXPECT_DOUBLE_EQ(denseFromRows(t.job, fm.V(), 1, rec.B)(1, 1), 0.5);
  EXPECT_EQ(denseFromRows(t.job, fm.V(), 1, fm.args.PARDERIVDESC[1].B)(1, 1), 0.0);
}

// A uniform correlation matrix is positive definite only for rho between -1/(n-1) and 1. At n = 4
// the lower edge is -1/3, so -0.9 is raised to -0.999/3 = -0.333 while -0.3 stays. Lowering a
// value from above gives no warning; raising one does.
TEST(FormStructures, UniformCorrelationIsKeptPositiveDefinite) {
  const struct {
    int n;
    double rho, expect;
    bool warning;
  } cases[] = {
      {4, 0.9995, double(0.999f), false},
      {4, -0.9, -double(0.999f) / 3, true},
      {2, -999.0, -double(0.999f), true},
      {4, -0.3, -0.3, false},
  };
  for (const auto& c : cases) {
    TestJob t;
    Former fm;
    addRecord(t.job, c.n, 5, {c.rho});
    fm.run(t.job);
    EXPECT_DOUBLE_EQ(t.job.fit.params.GAMMAS[0], c.expect);
    // Code 7 marks a value moved to the bound, and 1 one that was left alone.
    EXPECT_EQ(t.job.fit.params.GAMMASTR[0], c.expect == c.rho ? 1 : 7);
    EXPECT_TRUE(std::isfinite(fm.args.STRUCLOGDET[0]));
    EXPECT_EQ(
        t.hasMessage("A CORU correlation was raised to keep the matrix positive definite.", 1),
        c.warning);
  }
  // A heterogeneous variance of 0 is held at 1e-5 with the bound code.
  TestJob t;
  Former fm;
  // GAMMAS[0] is the correlation, so the zero variance of level 2 is GAMMAS[2].
  addRecord(t.job, 3, 5, {0.2, 1.0, 0.0, 2.0}, 3);
  fm.run(t.job);
  EXPECT_EQ(t.job.fit.params.GAMMAS[2], double(1e-5f));
  EXPECT_EQ(t.job.fit.params.GAMMASTR[2], 7);
  EXPECT_TRUE(std::isfinite(fm.args.STRUCLOGDET[0]));
}

// The start value is replaced by VARSTART only where it equals the single-precision 0.1. The
// double 0.1 in the last case is a different number and stays as given.
TEST(FormStructures, TrailingVarianceStartValue) {
  const struct {
    double value, varstart, expect;
  } cases[] = {{double(0.1f), double(0.2f), double(0.2f)},
               {double(0.1f), double(0.1f), double(0.1f)},
               {0.1, double(0.2f), 0.1}};
  for (const auto& c : cases) {
    TestJob t;
    Former fm;
    fm.args.VARSTART = c.varstart;
    addRecord(t.job, 3, 0, {c.value}, 1);
    fm.run(t.job);
    EXPECT_EQ(t.job.fit.params.GAMMAS[0], c.expect);
    EXPECT_DOUBLE_EQ(fm.args.STRUCLOGDET[0], 3 * std::log(c.expect));
  }
}

// Variances that are negative or positive but below 1e-5 become zero with code 4, whereas an exact
// zero keeps code 1. Zero variances are left out of the log-determinant and get zeros in the
// inverse, so here only the level with 2.0 counts.
TEST(FormStructures, SmallAndNegativeDiagonalVariances) {
  TestJob t;
  Former fm;
  addRecord(t.job, 4, 8, {5e-6, -0.3, 0.0, 2.0});
  fm.run(t.job);
  const auto& m = t.job.model;
  EXPECT_EQ(t.job.fit.params.GAMMAS[0], 0.0);
  EXPECT_EQ(t.job.fit.params.GAMMASTR[0], 4);
  EXPECT_EQ(t.job.fit.params.GAMMAS[1], 0.0);
  EXPECT_EQ(t.job.fit.params.GAMMASTR[1], 4);
  EXPECT_EQ(t.job.fit.params.GAMMASTR[2], 1);  // zero, not negative: stays free
  EXPECT_EQ(fm.args.REORDERFLAG, -1);
  EXPECT_TRUE(t.hasMessage("A small diag() variance component has been fixed at zero.", 0));
  EXPECT_DOUBLE_EQ(fm.args.STRUCLOGDET[0], std::log(2.0));
  Dense Gi = denseFromRows(t.job, fm.V(), 4, m.STRUC[0].B);
  EXPECT_EQ(Gi(1, 1), 0.0);
  EXPECT_EQ(Gi(3, 3), 0.0);
  EXPECT_DOUBLE_EQ(Gi(4, 4), 0.5);
  EXPECT_EQ(fm.args.TRACETERMS[2], 0.0);

  // Already held below 1e-5: no second Note.
  TestJob u;
  Former fu;
  addRecord(u.job, 2, 8, {3e-6, 1.0});
  // The code is set after addRecord, which gives each parameter code 1.
  u.job.fit.params.GAMMASTR[0] = 4;
  fu.run(u.job);
  EXPECT_EQ(u.job.messages.MSGCOUNT, 0);
}

// The walk: records without parameters keep their descriptors, the store is taken in
// descending blocks, a class without a former stops the walk with the error line.
TEST(FormStructures, WalkBookkeeping) {
  TestJob t;
  Former fm;
  auto& m = t.job.model;
  addRecord(t.job, 3, 0, {});
  // The 77 is a marker: the record has no parameters, so the walk must leave its descriptor
  // untouched.
  m.STRUC[0].A = {0, 0, 77};
  addRecord(t.job, 5, 1, {0.4, 1.5}, 1);    // takes 3 + 2*5 + 6
  addRecord(t.job, 4, 5, {0.2});            // takes 3*1 + 6
  addRecord(t.job, 3, 8, {1.0, 2.0, 3.0});  // takes 6
  fm.run(t.job);
  EXPECT_EQ(m.STRUC[0].A.W3, 77);
  EXPECT_EQ(fm.args.STRUCLOGDET[0], 0.0);
  // The three blocks take 19, 9 and 6 positions, leaving the top at 3966. Blocks are cut from the
  // top down, so later records have smaller positions.
  EXPECT_EQ(fm.args.STRUCTOP, 4000 - 19 - 9 - 6);
  EXPECT_GT(m.STRUC[1].A.W3, m.STRUC[2].A.W3);
  EXPECT_GT(m.STRUC[2].A.W3, m.STRUC[3].A.W3);

  m.STRUC[2].word(StrucWord::kClass) = 3;  // arma: no former
  // The first run filled this descriptor. Clearing it lets the checks below prove that the walk
  // stopped before the last record.
  m.STRUC[3].A = {};
  fm.run(t.job);
  EXPECT_EQ(t.job.JOBSTATUS, 6100);
  EXPECT_TRUE(t.hasMessage("Unable to form Gi", 3));
  EXPECT_TRUE(t.hasMessage("E61 Variance structure Not yet implemented.", 3));
  EXPECT_EQ(
      t.unitText(11),
      " Error: Variance function not yet available: IS levels CODE       3       4       3\n");
  EXPECT_EQ(m.STRUC[3].A.CODE, 0);  // not formed
  EXPECT_EQ(m.STRUC[3].A.W3, 0);
}

TEST(FormStructures, ValueStoreOverflowIsTheWorkspaceAbort) {
  TestJob t;
  Former fm(30);
  addRecord(t.job, 3, 8, {1.0, 2.0, 3.0});  // 6 positions
  addRecord(t.job, 20, 1, {0.5});           // 46 positions: does not fit
  fm.run(t.job);
  EXPECT_EQ(t.job.JOBSTATUS, 6100);
  EXPECT_TRUE(t.hasMessage("Major workspace is not large enough!", 3));
  // The first record leaves 30 - 6 = 24 positions. The request for 46 fails without moving the
  // top.
  EXPECT_EQ(fm.args.STRUCTOP, 24);
}

TEST(FormStructures, RelationshipAndUnbuiltClassesAbort) {
  for (int cls : {-1, 13, 15}) {
    TestJob t;
    Former fm;
    // The mrm record (13) names relationship entry 5, which the empty table lacks.
    addRecord(t.job, 3, cls, {0.5}, 0, cls == 13 ? 5 : 0);
    fm.run(t.job);
    EXPECT_EQ(t.job.JOBSTATUS, 6100) << cls;
  }
}

TEST(FormStructures, CorrelationClassesRejectHigherOrders) {
  TestJob t;
  Former fm;
  // Variant 1 claims the last parameter as the variance, which leaves two correlations where the
  // class takes one.
  addRecord(t.job, 4, 5, {0.2, 0.3, 1.0}, 1);
  fm.run(t.job);
  EXPECT_TRUE(t.hasMessage("E61 Only CORU correlation models allowed.", 3));
  TestJob u;
  Former fu;
  addRecord(u.job, 4, 1, {0.2, 0.3});  // ar2
  fu.run(u.job);
  EXPECT_TRUE(u.hasMessage("E61 Variance structure Not yet implemented.", 3));
}

// The expected figures follow from the parameters: 3 / 2.0 = 1.5 for the identity, 1 / 1.0 and 1 /
// 4.0 for the diagonal, and log-determinants 3 log 2 = 2.079 and log 4 = 1.386.
TEST(FormStructures, TraceListsTermsAndLogDeterminants) {
  TestJob t;
  Former fm;
  t.job.TRACEFLAG = 1;
  t.job.LISTUNIT = korvane::kKsl;
  addRecord(t.job, 3, 0, {2.0}, 1);
  addRecord(t.job, 2, 8, {1.0, 4.0});
  fm.run(t.job);
  const std::string ksl = t.unitText(13);
  EXPECT_NE(ksl.find("E61_STR    1      3      0      1      1      1"), std::string::npos);
  EXPECT_NE(ksl.find("TrdRRi     1.500     1.000     0.250\n"), std::string::npos);
  EXPECT_NE(ksl.find("LogDet         2.079         1.386\n"), std::string::npos);
}

// Positions count from 1, so with the top at 10 the A value goes to position 10, store[9], and the
// B value to position 9, store[8]. The top then drops by two, and the code of the descriptor is
// kept.
TEST(FormStructures, PushPairStoresBelowTheTop) {
  std::vector<double> store(10, 0.0);
  std::int64_t top = 10;
  korvane::varstruct::PARDERIV pair{{15, 1, 0}, {25, 1, 0}};
  korvane::varstruct::PUSHPAIR(pair, store.data(), top, 3.5, -1.25);
  EXPECT_EQ(top, 8);
  EXPECT_EQ(pair.A.W3, 10);
  EXPECT_EQ(pair.B.W3, 9);
  EXPECT_EQ(store[9], 3.5);
  EXPECT_EQ(store[8], -1.25);
  EXPECT_EQ(pair.A.CODE, 15);
}

TEST(FormStructures, TinyAutoregressiveVariancesAreRepaired) {
  const struct {
    double value, previous, expect;
  } cases[] = {{1e-7, 0.4, 0.04}, {-0.2, -0.6, 0.06}, {0.0, 0.0, double(1e-5f)}, {2e-5, 0.3, 2e-5}};
  for (const auto& c : cases) {
    TestJob t;
    Former fm;
    t.job.LISTUNIT = korvane::kKsl;
    addRecord(t.job, 3, 1, {0.5, c.value}, 1);
    // addRecord copies the start value into PRVGAMMAS, so the previous value has to be set
    // afterwards.
    t.job.fit.params.PRVGAMMAS[1] = c.previous;
    fm.run(t.job);
    EXPECT_DOUBLE_EQ(t.job.fit.params.GAMMAS[1], c.expect) << c.value;
    // The three levels share one variance, which adds 3 log v to the correlation part 2 log(1 -
    // 0.25).
    EXPECT_NEAR(fm.args.STRUCLOGDET[0], 2 * std::log(0.75) + 3 * std::log(c.expect), 1e-12);
    EXPECT_EQ(t.unitText(13).find(" E61_97 -ve AR variance") != std::string::npos, c.value < 1e-5);
  }
}

// A free correlation beyond the limit is pulled back, as AutoregressiveLimits shows, but one with
// code 4 is not moved. At rho = 1 the matrix is singular and has no inverse, so the job must stop.
TEST(FormStructures, HeldCorrelationOfOneAborts) {
  TestJob t;
  Former fm;
  addRecord(t.job, 3, 1, {1.0});
  t.job.fit.params.GAMMASTR[0] = 4;
  fm.run(t.job);
  EXPECT_TRUE(t.hasMessage("An AR correlation held at or beyond +-1 cannot be formed.", 3));
  EXPECT_EQ(t.job.JOBSTATUS, 6100);
}
