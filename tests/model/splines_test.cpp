// Spline basis: checked against the published worked example and against a dense
// computation of the natural cubic smoothing-spline matrices built from their definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <vector>

#include "support/tempdir.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "model/splines.h"

using korvane::datainput::VarWord;

namespace {

using korvane::Job;
using namespace korvane::model;

// A job whose .ksx channel goes to a scratch file, not fort.12 in the test folder.
struct SplineJob : ::testing::Test {
  Job job;
  void SetUp() override {
    const auto path = korvane_test::processTempDir() / "korvane_splines_test.ksx";
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsx, path.string(), false);
    // The listing name is the first path with a suffix added, so the two channels never share a
    // file.
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsl, path.string() + ".ksl", false);
  }
};

// Dense reference: in coordinates scaled by the mean knot spacing, Q (K x m) holds the
// second differences, R (m x m) the penalty, Z = Q (Q'Q)^-1 L with R = L L'. Between knots a
// column is the natural cubic spline through its knot values with second derivatives
// solving R gamma = Q' g; outside it continues with the end slope.
struct DenseSpline {
  // K must stay declared before m: members are initialised in declaration order, and m is computed
  // from K.
  int K, m;
  double w;
  std::vector<double> s;  // scaled knots
  std::vector<double> Z;  // K x m, column-major
  std::vector<double> G;  // K x m second derivatives at the knots, column-major

  // Builds Q and R from the scaled knots, then A = (Q'Q)^-1 and the factor L of R, then Z = Q A L,
  // and last the second derivatives G. It needs at least three strictly ascending knots, since m
  // is K - 2 and the spacings are divided by.
  explicit DenseSpline(const std::vector<double>& x) : K(static_cast<int>(x.size())), m(K - 2) {
    // For knots 0, 2, 4, 6 the mean spacing is 2 and the scaled knots are 0, 1, 2, 3.
    w = (x.back() - x.front()) / (K - 1);
    for (double v : x) s.push_back(v / w);
    std::vector<double> Q(K * m, 0.0), R(m * m, 0.0);
    // Column j spans knots j to j + 2. With unit spacing the column of Q is 1, -2, 1, and R has
    // 2/3 on the diagonal and 1/6 beside it.
    for (int j = 0; j < m; ++j) {
      const double h1 = s[j + 1] - s[j], h2 = s[j + 2] - s[j + 1];
      Q[j + j * K] = 1 / h1;
      Q[j + 1 + j * K] = -1 / h1 - 1 / h2;
      Q[j + 2 + j * K] = 1 / h2;
      R[j + j * m] = (h1 + h2) / 3;
      // R is symmetric and tridiagonal; the last column has no right-hand neighbour to couple
      // with.
      if (j + 1 < m) R[j + 1 + j * m] = R[j + (j + 1) * m] = h2 / 6;
    }
    // A = (Q'Q)^-1 by a full Cholesky inverse.
    std::vector<double> A(m * m);
    const double one = 1, zero = 0;
    dgemm_("T", "N", &m, &m, &K, &one, Q.data(), &K, Q.data(), &K, &zero, A.data(), &m);
    int info = 0;
    // Both LAPACK calls work on the lower triangle alone, so afterwards the upper one still holds
    // entries of Q'Q, not of the inverse.
    dpotrf_("L", &m, A.data(), &m, &info);
    dpotri_("L", &m, A.data(), &m, &info);
    // Copies the lower triangle up, because the general product with Q below reads the full
    // matrix.
    for (int i = 0; i < m; ++i)
      for (int j = i + 1; j < m; ++j) A[i + j * m] = A[j + i * m];
    // Factors a copy, as R itself is needed again for the solve that gives the second derivatives.
    std::vector<double> L = R;
    dpotrf_("L", &m, L.data(), &m, &info);
    // The factorisation leaves R's entries above the diagonal; they must be zero before L enters a
    // general product.
    for (int i = 0; i < m; ++i)
      for (int j = i + 1; j < m; ++j) L[i + j * m] = 0;
    std::vector<double> QA(K * m);
    Z.assign(K * m, 0);
    dgemm_("N", "N", &K, &m, &m, &one, Q.data(), &K, A.data(), &m, &zero, QA.data(), &K);
    dgemm_("N", "N", &K, &m, &m, &one, QA.data(), &K, L.data(), &m, &zero, Z.data(), &K);
    // gamma_interior = R^-1 Q' Z.
    std::vector<double> rhs(m * m), Rc = R;
    // Q'Z works out to L, since Z is Q (Q'Q)^-1 L, so the solve below gives R^-1 L.
    dgemm_("T", "N", &m, &m, &K, &one, Q.data(), &K, Z.data(), &K, &zero, rhs.data(), &m);
    std::vector<int> ipiv(m);
    // Overwrites Rc with its factors and rhs with the solution.
    dgesv_(&m, &m, Rc.data(), &m, ipiv.data(), rhs.data(), &m, &info);
    // The first and last rows stay zero, which is the natural end condition: no curvature at the
    // outer knots. Solution row j therefore belongs to knot j + 1.
    G.assign(K * m, 0);
    for (int c = 0; c < m; ++c)
      for (int j = 0; j < m; ++j) G[j + 1 + c * K] = rhs[j + c * m];
  }

  // Evaluates column c, counted from 0, at u in the units of the original knots. The division by w
  // brings u to the scale on which Z and G were built.
  double value(double u, int c) const {
    const double v = u / w;
    const double* g = &Z[c * K];
    const double* y = &G[c * K];
    if (v <= s[0]) {
      const double H = s[1] - s[0];
      // The derivative of the first cubic piece at its left end, so the straight line joins the
      // curve without a kink. At the first knot itself the result is exactly g[0].
      const double slope = (g[1] - g[0]) / H - H * (2 * y[0] + y[1]) / 6;
      return g[0] + (v - s[0]) * slope;
    }
    if (v >= s[K - 1]) {
      const double H = s[K - 1] - s[K - 2];
      // The mirror image for the last piece: the curvature term changes sign and its double weight
      // moves to the last knot.
      const double slope = (g[K - 1] - g[K - 2]) / H + H * (y[K - 2] + 2 * y[K - 1]) / 6;
      return g[K - 1] + (v - s[K - 1]) * slope;
    }
    // The two returns above leave v strictly between the outer knots, so the search stops before
    // running off s. A value equal to an interior knot stays in the interval on its left, with B =
    // 1.
    int a = 0;
    while (v > s[a + 1]) ++a;
    const double H = s[a + 1] - s[a], B = (v - s[a]) / H, A = 1 - B;
    // Linear interpolation plus a curvature correction that vanishes at both knots. Half-way, A =
    // B = 0.5 and A^3 - A = -0.375, so the correction is -(y[a] + y[a + 1]) * H * H / 16.
    return A * g[a] + B * g[a + 1] + ((A * A * A - A) * y[a] + (B * B * B - B) * y[a + 1]) * H * H / 6;
  }
};

TEST_F(SplineJob, WorkedExampleKnots0246) {
  const std::vector<double> knots{0, 2, 4, 6};
  const std::vector<double> u{-1, 0, 1, 2, 3, 4, 5, 6, 7};
  // Over the four knots a column sums to zero, because second differences cancel a constant:
  // 0.285774 - 0.347011 - 0.163299 + 0.224537 is zero to rounding. The values -1 and 7 lie outside
  // the knots and test the straight continuation.
  const double expected[9][2] = {{0.704228, 0.250347},   {0.285774, 0.158114},
                                 {-0.107165, 0.059293},  {-0.347011, -0.079057},
                                 {-0.331702, -0.256935}, {-0.163299, -0.316228},
                                 {0.030619, -0.118585},  {0.224537, 0.237171},
                                 {0.418454, 0.619279}};
  // A table row is the value followed by its K - 2 spline columns, so the stride is K - 1, here 3.
  std::vector<double> table(u.size() * 3);
  ASSERT_TRUE(SPLINEMATRICES(job, knots.data(), 4, u.data(), 9, table.data()));
  for (int r = 0; r < 9; ++r) {
    EXPECT_DOUBLE_EQ(table[r * 3], u[r]);
    EXPECT_NEAR(table[r * 3 + 1], expected[r][0], 1e-6) << "value " << u[r];
    EXPECT_NEAR(table[r * 3 + 2], expected[r][1], 1e-6) << "value " << u[r];
  }
}

TEST_F(SplineJob, AutomaticKnotsFor1To20MatchDenseReference) {
  std::vector<double> data(20);
  std::iota(data.begin(), data.end(), 1.0);
  const DistinctValues d = DISTINCTWALK(data, 20);
  std::vector<double> knots;
  ASSERT_TRUE(PLACESPLINEKNOTS(d.u, d.lo, d.hi, 5, knots));
  // The targets are 4.75 apart: 5.75 goes to 6, 10.5 is half-way and takes the lower value 10, and
  // 15.25 goes to 15.
  EXPECT_EQ(knots, (std::vector<double>{1, 6, 10, 15, 20}));

  const int K = 5, m = 3;
  std::vector<double> table(20 * (K - 1));
  ASSERT_TRUE(SPLINEMATRICES(job, knots.data(), K, d.u.data(), 20, table.data()));
  const DenseSpline ref(knots);
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < m; ++c)
      EXPECT_NEAR(table[r * (K - 1) + 1 + c], ref.value(d.u[r], c), 1e-10)
          << "value " << d.u[r] << " column " << c + 1;
}

TEST_F(SplineJob, UnevenKnotsAndExtrapolationMatchDenseReference) {
  // Three knots (a single column) and seven uneven knots, with values between and beyond.
  const std::vector<std::vector<double>> knotSets{{0.0, 1.0, 3.0},
                                                  {0.5, 1.0, 3.0, 3.5, 7.0, 9.0, 12.0}};
  // -2 and 15 lie outside both knot sets. For the three-knot set, which ends at 3, the values 3.2,
  // 5 and 8.9 are extrapolated as well.
  const std::vector<double> extra{-2.0, 0.75, 2.0, 3.2, 5.0, 8.9, 15.0};
  for (const auto& knots : knotSets) {
    std::vector<double> u = knots;
    for (double v : extra)
      if (std::find(u.begin(), u.end(), v) == u.end()) u.push_back(v);
    std::sort(u.begin(), u.end());
    const int K = static_cast<int>(knots.size()), m = K - 2;
    std::vector<double> table(u.size() * (K - 1));
    ASSERT_TRUE(SPLINEMATRICES(job, knots.data(), K, u.data(), u.size(), table.data()));
    const DenseSpline ref(knots);
    for (std::size_t r = 0; r < u.size(); ++r)
      for (int c = 0; c < m; ++c)
        EXPECT_NEAR(table[r * (K - 1) + 1 + c], ref.value(u[r], c), 1e-10)
            << "K " << K << " value " << u[r] << " column " << c + 1;
  }
}

TEST_F(SplineJob, ValueWithinToleranceOfKnotTakesKnotRow) {
  const std::vector<double> knots{0, 2, 4, 6};
  // The offset is far larger than the spacing of doubles near 2, so the exact comparison below
  // would fail if the given value were stored.
  const std::vector<double> u{0, 2 + 1e-12, 4, 6};
  std::vector<double> table(4 * 3);
  ASSERT_TRUE(SPLINEMATRICES(job, knots.data(), 4, u.data(), 4, table.data()));
  EXPECT_EQ(table[3], 2.0);  // the knot's value, not the value given
  // Entry 4 is the first spline column of the second row; the figure is the one for knot 2 in the
  // worked example.
  EXPECT_NEAR(table[4], -0.347011, 1e-6);
}

TEST_F(SplineJob, RepeatedOrDescendingKnotsAbortWithoutNaN) {
  // The first set has a zero spacing, whose reciprocal is infinite; the second has a negative one.
  for (const std::vector<double>& knots :
       {std::vector<double>{0, 2, 2, 6}, std::vector<double>{0, 4, 2, 6}}) {
    // A new job for each knot set, so that message 0 and the status belong to this call.
    Job j;
    korvane::jobcontrol::OPENCHANNEL(
        j, 12, (korvane_test::processTempDir() / "korvane_splines_rep.ksx").string(), false);
    // An abort puts the phase code into JOBSTATUS; an unusual value shows that the status came
    // from there.
    j.PHASECODE = 7;
    std::vector<double> table(4 * 3, 99.0);
    EXPECT_FALSE(SPLINEMATRICES(j, knots.data(), 4, knots.data(), 4, table.data()));
    EXPECT_EQ(j.messages.MSGSEVERITY[0], korvane::jobcontrol::kAbort);
    EXPECT_EQ(j.JOBSTATUS, 7);
    for (double v : table) EXPECT_FALSE(std::isnan(v));
  }
}

// Targets are evenly spaced between the lowest and highest value, and each takes the nearest data
// value not yet used. When the values run out the call returns false but still hands back the
// knots found.
TEST(SplineKnots, PlacementCases) {
  struct Case {
    std::vector<double> u;
    int K;
    bool ok;
    std::vector<double> knots;
  };
  // In the first case the targets are 10/3 and 20/3. The value 3 serves the first, which leaves 10
  // alone for both the second target and the end. In the third case the target 1.5 is 0.1 from 1.6
  // and 0.3 from 1.2.
  const Case cases[] = {
      {{0, 1, 2, 3, 10}, 4, false, {0, 3, 10}},            // values run out
      {{0, 1, 2, 3}, 3, true, {0, 1, 3}},                  // 1.5 half-way: the lower value
      {{0, 0.5, 1.2, 1.6, 3}, 3, true, {0, 1.6, 3}},      // nearer neighbour
      {{1, 2, 3, 4, 5}, 5, true, {1, 2, 3, 4, 5}},        // K = n: every value
  };
  for (const Case& c : cases) {
    std::vector<double> knots;
    EXPECT_EQ(PLACESPLINEKNOTS(c.u, c.u.front(), c.u.back(), c.K, knots), c.ok);
    EXPECT_EQ(knots, c.knots);
  }
}

TEST(SplineKnots, RoundingOfTheLastTargetDoesNotRunOut) {
  // For this range lo + 3 * ((hi - lo) / 3) exceeds hi in floating point.
  const double hi = 16 * 0.1 + 0.07;
  // Checks the premise: unless the computed last target exceeds hi, the test would not reach the
  // rounding case.
  ASSERT_GT(0.0 + 3 * ((hi - 0.0) / 3), hi);
  const std::vector<double> u{0, 0.5, 1.0, hi};
  std::vector<double> knots;
  ASSERT_TRUE(PLACESPLINEKNOTS(u, 0.0, hi, 4, knots));
  // The last knot must be hi itself, although no data value reaches the rounded target. The inner
  // targets, about 0.557 and 1.113, go to 0.5 and 1.0.
  EXPECT_EQ(knots, u);
}

TEST(DistinctValues, MissingRecordsAndExtraValues) {
  const double mv = korvane::MISSINGVALUE8;
  // Four records (3, missing, 1, 3), then a prediction value 7 and a knot 1.
  const DistinctValues d = DISTINCTWALK({3, mv, 1, 3, 7, 1}, 4);
  EXPECT_EQ(d.u, (std::vector<double>{1, 3, 7}));
  // Positions in u count from 1, and 0 marks a missing record. Just the first four inputs are
  // records, so the added 7 and 1 get no position.
  EXPECT_EQ(d.recordIndex, (std::vector<std::int32_t>{2, 0, 1, 2}));
  EXPECT_EQ(d.lo, 1);
  EXPECT_EQ(d.hi, 3);  // the prediction value widens the table, not the data range
}

TEST(SplineBand, EqualsDenseProduct) {
  // Element (i, j) with j <= i is at i * (i + 1) / 2 + j, so L(2, 1) is entry 4, which is -1.
  const int m = 3;
  // L lower triangular and A symmetric, packed by rows.
  const double L[] = {2, 1, 3, 0.5, -1, 4};
  const double A[] = {5, 1, 6, 2, -3, 7};
  double out[9], scratch[3];
  SPLINEBAND(L, A, out, m, scratch);
  auto l = [&](int i, int j) { return j <= i ? L[i * (i + 1) / 2 + j] : 0.0; };
  // Above the diagonal the indices are swapped, since A is symmetric, whereas l returns zero
  // there.
  auto a = [&](int i, int j) { return j <= i ? A[i * (i + 1) / 2 + j] : A[j * (j + 1) / 2 + i]; };
  for (int i = 0; i < m; ++i)
    for (int k = 0; k < m; ++k) {
      double al = 0;  // (A L)(i, k)
      for (int r = 0; r < m; ++r) al += a(i, r) * l(r, k);
      // out is a full matrix stored by rows. Its first element is 5 * 2 + 1 * 1 + 2 * 0.5 = 12.
      EXPECT_NEAR(out[i * m + k], al, 1e-12);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Spline terms formed from the data of a job.

#include "datainput/vartable.h"
#include "model/deps.h"

namespace {

using korvane::jobcontrol::kAbort;

// A job with one covariate x in data column 1 and the given values (MISSINGVALUE allowed).
struct DataJob : ::testing::Test {
  Job job;
  // The VARTABLE entry of the covariate, set by SetUp and used as the parent of the terms formed
  // in the tests.
  std::int32_t x = 0;
  std::string dir = korvane_test::processTempDir().string();

  void SetUp() override {
    // The workspace has to exist before a test takes room from it or forms a term there.
    ASSERT_TRUE(korvane::jobcontrol::ALLOCATEWORKSPACE(job.work, 100000));
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsr, dir + "/korvane_spl_job.ksr", false);
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsx, dir + "/korvane_spl_job.ksx", false);
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsl, dir + "/korvane_spl_job.ksl", false);
    job.LISTUNIT = korvane::kKsl;
    // The value JOBSTATUS takes on an abort, which the tests below compare against.
    job.PHASECODE = 30000;
    x = APPENDVAR(job, 0, 1, 1, 0, 0.0f, "x");
  }
  // Replaces the data with one field per record, so the array is simply the values in record
  // order. Terms already formed are not touched.
  void data(const std::vector<float>& values) {
    job.data.NFIELDS = job.data.DATAROWS = 1;
    job.data.NRECORDS = static_cast<std::int32_t>(values.size());
    job.data.DATAARRAY = values;
  }
  // Appends a spline term on x with k - 2 columns and keeps the knot count k in the kDate word,
  // where FORMSPLINE can lower it.
  std::int32_t splineTerm(const std::string& name, std::int32_t k) {
    const std::int32_t e = APPENDVAR(job, 7, k - 2, 1, x, 0.0f, name);
    VWORD(job, e, VarWord::kDate) = k;
    return e;
  }
  // Closes the channel before reading, so that what was written is in the file. Call it after the
  // last write to that channel; an extension other than ksr or ksx closes channel 13.
  std::string text(const std::string& ext) {
    korvane::jobcontrol::CLOSECHANNEL(job, ext == "ksr" ? 11 : ext == "ksx" ? 12 : 13);
    std::ifstream in(dir + "/korvane_spl_job." + ext);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(DataJob, AutomaticSplineTermWithMissingAndPredictionValue) {
  std::vector<float> v;
  for (int i = 1; i <= 20; ++i) v.push_back(float(i));
  v.push_back(korvane::MISSINGVALUE);
  data(v);
  // A !PVA list on x: one prediction value beyond the data.
  const std::int64_t pva = korvane::jobcontrol::TAKERWORK(job, 2);
  // The list is a count followed by that many values, and x points to it through its kPrune word.
  job.work.R(pva) = 1;
  job.work.R(pva + 1) = 25;
  VWORD(job, x, VarWord::kPrune) = static_cast<std::int32_t>(pva);
  const std::int32_t e = splineTerm("spl(x,5)", 5);
  FORMSPLINE(job, e);
  ASSERT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(VLEVELS(job, e), 3);
  const double* knots = job.work.RPTR(VWORD(job, e, VarWord::kPrune));
  // These are the knots of the data 1 to 20 alone: the prediction value 25 adds a table row but
  // does not move the knots.
  EXPECT_EQ(std::vector<double>(knots, knots + 5), (std::vector<double>{1, 6, 10, 15, 20}));
  // P is the position of the formed table. R(P) holds the number of rows, R(P - 1) the position of
  // the record map, and the rows follow from P + 1, four words each for five knots.
  const std::int64_t P = VWORD(job, e, VarWord::kMissing);
  ASSERT_EQ(job.work.R(P), 21.0);  // 20 data values and the prediction value
  const auto map = static_cast<std::int64_t>(job.work.R(P - 1));
  EXPECT_EQ(job.work.I(map), 1);
  EXPECT_EQ(job.work.I(map + 19), 20);
  // The map counts table rows from 1, so 0 is free to mean no row.
  EXPECT_EQ(job.work.I(map + 20), 0);  // the missing record
  const DenseSpline ref({1, 6, 10, 15, 20});
  for (int r = 0; r < 21; ++r) {
    const double* row = job.work.RPTR(P + 1 + r * 4);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(row[1 + c], ref.value(row[0], c), 1e-10) << row[0];
  }
  // Rows ascend by value, so the prediction value, five beyond the last knot, is the last of the
  // 21.
  EXPECT_EQ(job.work.R(P + 1 + 20 * 4), 25.0);
  // The table's 84 words end exactly at the last used word of the workspace, so nothing is left
  // reserved behind it.
  EXPECT_EQ(job.work.RWUSED, P + 21 * 4);
  EXPECT_NE(text("ksx").find(" Spline coefficients for spl(x,5)\n"), std::string::npos);
  EXPECT_NE(text("ksl").find("E39_spl     1.000     6.000    10.000    15.000    20.000"),
            std::string::npos);
}

TEST_F(DataJob, FewerValuesThanKnotsAndRunningOutOfValues) {
  data({3, 1, 5, 2, 4, 1});
  const std::int32_t e = splineTerm("spl(x,7)", 7);
  FORMSPLINE(job, e);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Reducing the number of Spline Knots to match data.");
  // Six records hold five distinct values, as 1 occurs twice; the knot count falls from 7 to 5 and
  // the columns to 3.
  EXPECT_EQ(VWORD(job, e, VarWord::kDate), 5);
  EXPECT_EQ(VLEVELS(job, e), 3);

  Job& j = job;
  data({0, 1, 2, 3, 10});
  const std::int32_t f = splineTerm("spl(x,4)", 4);
  FORMSPLINE(j, f);
  EXPECT_EQ(j.JOBSTATUS, 30000);
  EXPECT_EQ(VWORD(j, f, VarWord::kMissing), 0);  // not formed
  // The knots found before the values ran out are still listed, although the term was not formed.
  EXPECT_NE(text("ksr").find("E39_spl     0.000     3.000    10.000"), std::string::npos);
}

TEST_F(DataJob, SingleDistinctValueAborts) {
  // The missing record does not count as a second value.
  data({4, 4, korvane::MISSINGVALUE, 4});
  const std::int32_t e = splineTerm("spl(x,5)", 5);
  FORMSPLINE(job, e);
  EXPECT_EQ(job.messages.MSGTEXT[0], "x has a single value: cannot form spl(x,5)");
  EXPECT_EQ(job.JOBSTATUS, 30000);
}

TEST_F(DataJob, KnotListsFromTheQualifierLine) {
  // 25 is in the data but in none of the knot lists, so the table needs a row between knots.
  data({10, 20, 30, 40, 25});
  struct Case {
    std::string line;
    bool abort;
    // Zero means that no term is expected, and the checks on the formed term are skipped.
    std::int32_t knots;
    std::string message;
  };
  // A count of 99 with four points passes silently, while 6 with four points draws a message; both
  // end with four knots.
  const Case cases[] = {
      {"!SPL spl(x,99) 10 20 30 40", false, 4, ""},
      {"!SPL spl(x,6) 10 20 30 40", false, 4, "Less Knot points found than expected for !SPL spl(x,6)"},
      {"!SPL spl(x,6) 10 20 20 40", true, 0, "Knot points must be distinct and ascending for !SPL spl(x,6)"},
      {"!SPL x 10 20", true, 0, "Failed to parse !SPL x 10 20"},
  };
  for (const Case& c : cases) {
    // One job serves all the cases, so the status and messages of the case before must be cleared.
    job.JOBSTATUS = 0;
    job.messages = {};
    job.line.set(c.line);
    job.line.JOBLINELEN = static_cast<std::int32_t>(c.line.size());
    int pos = 1;
    READSPLINEKNOTS(job, pos);
    EXPECT_EQ(job.JOBSTATUS != 0, c.abort) << c.line;
    if (!c.message.empty()) {
      EXPECT_EQ(job.messages.MSGTEXT[0], c.message) << c.line;
    } else {
      EXPECT_EQ(job.messages.MSGCOUNT, 0) << c.line;
    }
    if (c.knots == 0) continue;
    // Cuts the term name out of the line. In the first case the bracket closes at index 13, so
    // nine characters from index 5 give spl(x,99).
    const std::int32_t e = korvane::datainput::FINDVARIABLE(job, c.line.substr(5, c.line.find(')') - 4));
    ASSERT_GT(e, 0);
    EXPECT_EQ(VWORD(job, e, VarWord::kDate), c.knots);
    FORMSPLINE(job, e);
    EXPECT_EQ(job.JOBSTATUS, 0);
    EXPECT_EQ(VLEVELS(job, e), 2);
    // The four knots and the five data values share 10, 20, 30 and 40, which leaves five distinct
    // rows.
    EXPECT_EQ(job.work.R(VWORD(job, e, VarWord::kMissing)), 5.0);  // 10, 20, 25, 30, 40
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The bases of the growth example in examples/: spl(Day,5) and pol(Day,-2).

#include "model/polynomials.h"

namespace {

TEST_F(DataJob, GrowthExampleBases) {
  // Day is the second column of examples/growth.csv.
  std::ifstream csv(std::string(KORVANE_SOURCE_DIR) + "/examples/growth.csv");
  std::string line;
  // Skips the heading line, which has no number to convert.
  std::getline(csv, line);
  std::vector<float> days;
  while (std::getline(csv, line)) days.push_back(std::stof(line.substr(line.find(',') + 1)));
  ASSERT_EQ(days.size(), 32u);
  data(days);
  const std::int32_t spl = splineTerm("spl(Day,5)", 5);
  FORMSPLINE(job, spl);
  const std::int32_t pol = APPENDVAR(job, 7, 2, 1, x, 0.0f, "pol(Day,-2)");
  FORMPOLY(job, pol);
  ASSERT_EQ(job.JOBSTATUS, 0);

  // Targets 7, 19.25, 31.5, 43.75, 56 over the weekly days: 31.5 is half-way and takes 28.
  const double* knots = job.work.RPTR(VWORD(job, spl, VarWord::kPrune));
  // 19.25 is nearer to 21 than to 14, and 43.75 nearer to 42 than to 49.
  const std::vector<double> expectKnots{7, 21, 28, 42, 56};
  EXPECT_EQ(std::vector<double>(knots, knots + 5), expectKnots);
  const DenseSpline ref(expectKnots);
  const std::int64_t P = VWORD(job, spl, VarWord::kMissing);
  // The 32 records fall on eight distinct days, and the table has one row for each day, not for
  // each record.
  ASSERT_EQ(job.work.R(P), 8.0);
  for (int r = 0; r < 8; ++r) {
    const double* row = job.work.RPTR(P + 1 + r * 4);
    EXPECT_EQ(row[0], 7.0 * (r + 1));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(row[1 + c], ref.value(row[0], c), 1e-10);
  }
  // pol(Day,-2): sqrt(1.5) x and sqrt(2.5)(3x^2 - 1)/2 with x = (Day - 31.5)/24.5.
  const std::int64_t Q = VWORD(job, pol, VarWord::kMissing);
  // Rows here are three words: the day and two polynomial columns. Day 7 gives x = -1, so its row
  // is 7, -sqrt(1.5), sqrt(2.5).
  for (int r = 0; r < 8; ++r) {
    const double* row = job.work.RPTR(Q + 1 + r * 3);
    const double xm = (row[0] - 31.5) / 24.5;
    EXPECT_NEAR(row[1], std::sqrt(1.5) * xm, 1e-12);
    EXPECT_NEAR(row[2], std::sqrt(2.5) * (3 * xm * xm - 1) / 2, 1e-12);
  }
  // Read once, after both terms have been formed, since reading closes the channel they write to.
  const std::string ksx = text("ksx");
  EXPECT_NE(ksx.find(" Spline coefficients for spl(Day,5)"), std::string::npos);
  EXPECT_NE(ksx.find("     Legendre polynomial coefficients for pol(Day,-2)"), std::string::npos);
}

}  // namespace
