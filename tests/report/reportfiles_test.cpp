// Layout rules of the solutions and residual files: number layouts chosen by the standard
// error, values too wide for their layout kept whole, class labels of interactions, fitted
// values of missing responses, and the missing-row hat value.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reportjob.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "report/residuals.h"
#include "report/solutions.h"
#include "solver/solver.h"

using namespace korvane;
using namespace korvane::report;

namespace {

using FileJob = korvane_test::ReportFiles;

}  // namespace

// Each model term here has one equation, so file line k after the header describes equation k + 1,
// entry k of the zero-based vectors. The cases run from ordinary standard errors to a negative
// variance, a zero variance, and a solution that is itself practically zero.
TEST(WRITEKSS, LayoutsSingularAndWideValues) {
  FileJob F("kss");
  F.term(F.var("mu", 1, 10), 1);
  F.term(F.var("x", 1), 1);
  F.term(F.var("big", 1), 1);
  F.term(F.var("neg", 1), 1);
  F.term(F.var("sing", 1), 1);
  F.term(F.var("zero", 1), 1);
  // Equation 1 the response; then mu, x, big, neg, sing, zero.
  const std::vector<double> soln{0, 12.5, 0.25, 5000.0, 1.0, 3.0, 1e-10};
  // The expected standard errors are the square roots of these entries: 4.0 gives 2, 1e-4 gives
  // 0.01 and 2.5e-5 gives 0.005. The larger the error, the fewer decimals the row shows.
  const std::vector<double> vdiag{0, 4.0, 1e-4, 2.5e-5, -0.01, 0.0, 0.0};
  WRITEKSS(F.job, soln.data(), vdiag.data(), 1.0);
  const auto l = F.lines(".kss");
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[0], "Model_Term,   Class,   Solution,  StndError");
  EXPECT_EQ(l[1], "mu,\t1,\t      12.500,\t       2.000");
  EXPECT_EQ(l[2], "x,\t1,\t   0.2500000,\t   0.0100000");
  // Standard error 0.005 chooses F12.8, too narrow for 5000: written wider, never as asterisks.
  EXPECT_EQ(l[3], "big,\t1,\t5000.00000000,\t  0.00500000");
  // A negative variance is not turned into NaN: -0.01 is expected as -sqrt(0.01) = -0.1, so the
  // sign stays visible in the file.
  EXPECT_EQ(l[4], "neg,\t1,\t   1.0000000,\t  -0.1000000");
  // Singular: the solution in the layout chosen by 0.2 |x|, the standard error 0.0.
  EXPECT_EQ(l[5], "sing,\t1,\t   3.0000000,\t0.0         ");
  // With zero variance and a solution of only 1e-10, the solution also prints as a padded 0.0,
  // unlike the 3.0 of the row before.
  EXPECT_EQ(l[6], "zero,\t1,\t0.0         ,\t0.0         ");
}

TEST(WRITEKSS, ClassLabels) {
  FileJob F("labels");
  const std::int32_t A = F.var("A", 12), B = F.var("B", 5), x = F.var("x", 1);
  F.term(F.var("A.B", 60, 6, A, B), 60);
  F.term(F.var("big", 150), 150);
  F.term(F.var("A.x", 12, 6, A, x), 12);
  F.term(F.var("later", 3), 3, -1);  // ends the file
  // Entry 0 stands for the response equation, so the vectors hold 226 values, including the three
  // equations of the term that must not be written.
  std::vector<double> soln(1 + 60 + 150 + 12 + 3, 1.0), vdiag(soln.size(), 1.0);
  WRITEKSS(F.job, soln.data(), vdiag.data(), 1.0);
  const auto l = F.lines(".kss");
  ASSERT_EQ(l.size(), 1u + 60 + 150 + 12);
  // Takes the text between the first and second comma-tab pairs, keeping leading blanks because
  // the padding is part of what is checked. Both separators must be present in the line.
  auto cls = [&](int k) { return l[k].substr(l[k].find(",\t") + 2, l[k].find(",\t", l[k].find(",\t") + 2) - l[k].find(",\t") - 2); };
  EXPECT_EQ(cls(1), "01.1");
  EXPECT_EQ(cls(5), "01.5");
  // The second factor varies fastest: with five levels of B, row 6 is the first level of B within
  // the second level of A, and row 60 is 12.5.
  EXPECT_EQ(cls(6), "02.1");
  EXPECT_EQ(cls(60), "12.5");
  // A plain factor's class is padded with blanks to a width of four, whereas the interaction
  // labels pad A's level with a zero.
  EXPECT_EQ(cls(61), "   1");
  EXPECT_EQ(cls(210), " 150");
  EXPECT_EQ(cls(211), "01");  // the covariate drops out of the interaction's label
  EXPECT_EQ(cls(222), "12");
}

TEST(WRITERESID, MissingResponseAndHatValues) {
  FileJob F("ksy");
  // Two dense equations: the response and mu. The same count goes into the input structure below
  // and has to match the packed triangle in dense, which holds 2 * 3 / 2 = 3 values.
  F.job.model.NDENSE = 2;
  // Three rows of y = mu: the second response missing.
  model::DESIGNSTORE d;
  d.DESIGNPTR = {1};
  const std::vector<double> y{1.5, MISSINGVALUE8, 2.5};
  for (double v : y) {
    d.DESIGNCOL.insert(d.DESIGNCOL.end(), {1, 2});
    d.DESIGNVAL.insert(d.DESIGNVAL.end(), {v, 1.0});
    // Row pointers are one-based and point just past the row added, so two entries per row give 1,
    // 3, 5, 7.
    d.DESIGNPTR.push_back(static_cast<std::int64_t>(d.DESIGNCOL.size()) + 1);
  }
  const std::vector<std::int32_t> records{1, 2, 3};
  const std::vector<double> dense{0.0, 0.0, 0.5};  // inverse on mu: 1/2
  // The numbers are consistent with a fit to the two observed responses: their mean is 2, the
  // residuals are -0.5 and 0.5, and the residual variance is 0.5 on one degree of freedom. The
  // missing row carries the missing value as its residual too.
  const std::vector<double> soln{0.0, 2.0}, vdiag{0.0, 0.5}, resid{-0.5, MISSINGVALUE8, 0.5};
  RESIDINPUT in;
  in.design = &d;
  in.records = records.data();
  in.NDENSE = 2;
  in.NEXTEQN = 2;
  in.dense = dense.data();
  in.vdiag = vdiag.data();
  in.soln = soln.data();
  in.SIGMA2 = 0.5;
  std::vector<double> hat(3), fitted(3);
  HATVALUES(in, resid.data(), hat.data());
  EXPECT_DOUBLE_EQ(hat[0], 0.5);  // y = mu on two observed rows: each has leverage 1/2
  EXPECT_EQ(hat[1], 0.0);
  EXPECT_DOUBLE_EQ(hat[2], 0.5);
  WRITERESID(F.job, in, resid.data(), hat.data(), fitted.data(), 0);
  // The solution for mu, and equally the response less its residual: 1.5 - (-0.5) = 2.
  EXPECT_DOUBLE_EQ(fitted[0], 2.0);
  EXPECT_EQ(fitted[1], MISSINGVALUE8);
  const auto l = F.lines(".ksy");
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "Record, Response, PValue, Residual, HatValue");
  EXPECT_EQ(l[1], "1,\t1.5000000,\t2.0000000,\t-0.5000000,\t0.50000");
  EXPECT_NE(l[2].find(",\tNA,\t"), std::string::npos) << l[2];
  // The last argument of WRITERESID was 0, for which no binary file may appear; the binary test
  // below passes 1.
  EXPECT_FALSE(std::filesystem::exists(F.stem + "_RES.bin"));
}

namespace {

// Rows of y = f + e with |e| proportional to f: a variance that grows with the mean.
struct DiagData {
  model::DESIGNSTORE d;
  std::vector<std::int32_t> records;
  std::vector<double> resid;
  // Holds raw pointers into d and records of this same object. A copied DiagData would still point
  // at the original's members, so use it in place and keep it alive during the call.
  RESIDINPUT in;
  DiagData(int n, double shift) {
    d.DESIGNPTR = {1};
    double s2 = 0;
    for (int k = 1; k <= n; ++k) {
      const double f = std::exp(5.0 * k / n);
      // The remainder runs from 0 to 96, so z lies between -0.99 and about 0.99 and is never zero.
      // Hence the logarithm of |e| is finite, and f + e stays positive when shift is 0.
      const double z = ((k * 7919) % 97) / 48.5 - 1.0 + 0.01;  // deterministic, both signs
      const double e = 0.2 * f * z;
      d.DESIGNCOL.insert(d.DESIGNCOL.end(), {1, 2});
      // The shift enters the response but not the residual, so it moves the predicted value to f +
      // shift.
      d.DESIGNVAL.insert(d.DESIGNVAL.end(), {f + e + shift, 1.0});
      d.DESIGNPTR.push_back(static_cast<std::int64_t>(d.DESIGNCOL.size()) + 1);
      records.push_back(k);
      resid.push_back(e);
      s2 += e * e / n;
    }
    in.design = &d;
    in.records = records.data();
    in.SIGMA2 = s2;
  }
};

}  // namespace

TEST(RESIDDIAG, VarianceGrowingWithTheMeanSuggestsLog) {
  FileJob F("diag");
  jobcontrol::OPENCHANNEL(F.job, kScreen, F.stem + ".screen", false);
  DiagData D(300, 0.0);
  std::vector<double> fitted(300);
  RESIDDIAG(F.job, D.in, 298, D.resid.data(), fitted.data());
  // The channels are closed before the files are read back through separate streams, so that no
  // pending output is missed.
  jobcontrol::CLOSECHANNEL(F.job, kKsr);
  jobcontrol::CLOSECHANNEL(F.job, kKsx);
  std::stringstream ksr, ksx;
  ksr << std::ifstream(F.stem + ".ksr").rdbuf();
  ksx << std::ifstream(F.stem + ".ksx").rdbuf();
  EXPECT_NE(ksr.str().find("       A Log transformation of the response variable may reduce the dependence."),
            std::string::npos) << ksr.str() << ksx.str();
  EXPECT_NE(ksr.str().find(" Note: Some residuals are large ("), std::string::npos);
  EXPECT_NE(ksx.str().find(" Records with Large residuals"), std::string::npos);
  EXPECT_NE(ksx.str().find(" Slope of Log(Abs(residual)) on Log(predicted_value) is "), std::string::npos);
  // Each design row stores two values, the response first, so index 2 * 10 is the response of the
  // eleventh record.
  EXPECT_NEAR(fitted[10], D.d.DESIGNVAL[2 * 10] - D.resid[10], 1e-4 * fitted[10]);
}

TEST(RESIDDIAG, FewDfOrNegativeDataGiveNoSlope) {
  // The first case has positive data but only 29 degrees of freedom. The second has ample degrees
  // of freedom, but f stays below 149, so a shift of -1000 makes every response negative.
  for (const auto& [nedf, shift] : std::vector<std::pair<int, double>>{{29, 0.0}, {298, -1000.0}}) {
    FileJob F("diag_none");
    DiagData D(300, shift);
    // The fill value 7 shows whether RESIDDIAG wrote to the array.
    std::vector<double> fitted(300, 7.0);
    RESIDDIAG(F.job, D.in, nedf, D.resid.data(), fitted.data());
    jobcontrol::CLOSECHANNEL(F.job, kKsx);
    std::stringstream ksx;
    ksx << std::ifstream(F.stem + ".ksx").rdbuf();
    EXPECT_EQ(ksx.str().find("Slope of Log"), std::string::npos) << nedf;
    if (nedf == 29) {
      EXPECT_EQ(fitted[0], 7.0);  // nothing done at all
    }
  }
}

TEST(WRITEKVB, ScaledInverseRowsAndLogDeterminant) {
  FileJob F("kvb");
  // Dense equations 1 (response), 2, 3: inverse [[0.5, 0.1], [0.1, 0.25]], sigma^2 = 2.
  const std::vector<double> dense{0, 0, 0.5, 0, 0.1, 0.25}, vdiag{0, 0.5, 0.25};
  RESIDINPUT in;
  in.NDENSE = 3;
  // The lower triangle packed by rows: (1,1), (2,1), (2,2), (3,1), (3,2), (3,3). The response's
  // entries are zero and do not appear in the file, which leaves two rows.
  in.dense = dense.data();
  in.vdiag = vdiag.data();
  in.SIGMA2 = 2.0;
  in.LOGDETX = 1.25;
  WRITEKVB(F.job, in);
  jobcontrol::CLOSECHANNEL(F.job, kKsr);
  const auto kvb = F.lines(".kvb");
  ASSERT_EQ(kvb.size(), 2u);
  EXPECT_EQ(kvb[0], "   1.00000    ");  // G14.6: fixed form and four blanks
  // Row 3 of the inverse times sigma^2: 2 * 0.1 = 0.2 and 2 * 0.25 = 0.5.
  EXPECT_EQ(kvb[1], "  0.200000      0.500000    ");
  const auto ksr = F.lines(".ksr");
  ASSERT_EQ(ksr.size(), 1u);
  // Rank 2: 2 ln 2 - 1.25.
  EXPECT_EQ(ksr[0].substr(0, 24), "  LogDet((X'H^-1X)^-1)  ");
  EXPECT_NEAR(std::stod(ksr[0].substr(24)), 2 * std::log(2.0) - 1.25, 1e-12);
}

TEST(WRITERESID, BinaryResidualFileHoldsDataAndResidual) {
  FileJob F("resbin");
  F.job.data.NFIELDS = 2;
  // Two records of two fields, stored record after record.
  F.job.data.DATAARRAY = {1.0f, 10.0f, 2.0f, 20.0f};
  model::DESIGNSTORE d;
  d.DESIGNPTR = {1};
  for (double v : {10.0, 20.0}) {
    d.DESIGNCOL.insert(d.DESIGNCOL.end(), {1, 2});
    d.DESIGNVAL.insert(d.DESIGNVAL.end(), {v, 1.0});
    d.DESIGNPTR.push_back(static_cast<std::int64_t>(d.DESIGNCOL.size()) + 1);
  }
  const std::vector<std::int32_t> records{1, 2};
  const std::vector<double> soln{0, 15}, vdiag{0, 0.5}, resid{-5, 5}, hat{0.5, 0.5};
  RESIDINPUT in;
  in.design = &d;
  in.records = records.data();
  in.soln = soln.data();
  in.vdiag = vdiag.data();
  std::vector<double> fitted(2);
  jobcontrol::OPENCHANNEL(F.job, kKsl, F.stem + ".ksl", false);
  WRITERESID(F.job, in, resid.data(), hat.data(), fitted.data(), 1);
  std::ifstream bin(F.stem + "_RES.bin", std::ios::binary);
  std::vector<float> v(6);
  bin.read(reinterpret_cast<char*>(v.data()), 6 * sizeof(float));
  ASSERT_TRUE(bin.good());
  // Each record is its data fields followed by its residual, as plain floats with no markers
  // between them. These small integers are exact in float, so the vectors can be compared for
  // equality.
  EXPECT_EQ(v, (std::vector<float>{1, 10, -5, 2, 20, 5}));
  jobcontrol::CLOSECHANNEL(F.job, kKsr);
  const auto ksr = F.lines(".ksr");
  ASSERT_EQ(ksr.size(), 2u);
  EXPECT_NE(ksr[0].find("_RES.bin holds 2 data values and the residuals"), std::string::npos);
  EXPECT_EQ(ksr[1], "       2 binary records written.");
  // Largest residual 5: four decimals.
  EXPECT_EQ(F.lines(".ksy")[1], "1,\t10.0000,\t15.0000,\t-5.0000,\t0.50000");
}
