// Conditional Wald sums of squares checked against least-squares fits of the reduced models
// formed densely in the test; the marginality pattern of a small model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "support/tempdir.h"
#include "dense.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "kernels/kernels.h"
#include "report/wald.h"

using namespace korvane;
using namespace korvane::report;
using namespace korvane::testdense;
using korvane::datainput::VarWord;
using korvane::model::TermWord;

namespace {

void addVar(Job& job, const char* name, int kind, int w3 = 0, int w4 = 0) {
  datainput::VARREC r;
  r.NAME = name;
  r.word(VarWord::kKind) = kind;
  r.word(VarWord::kColumn) = w3;
  r.word(VarWord::kTable) = w4;
  job.data.VARTABLE.push_back(r);
}

void addTerm(Job& job, int var, int size, int link = 0) {
  model::TERMREC t;
  t.word(TermWord::kVariable) = var;
  t.word(TermWord::kSize) = size;
  t.word(TermWord::kLink) = link;
  job.model.MODELTERMS.push_back(t);
}

// b' inv(C)[rows] ^-1 b over `rows` of the least-squares fit on columns `cols`.
double waldSS(const Matrix& X, const std::vector<double>& y, const std::vector<int>& cols, const std::vector<int>& rows) {
  const Matrix Ci = inverse(crossprod(X, cols));
  const std::vector<double> b = mult(Ci, xty(X, cols, y));
  Matrix S(rows.size(), std::vector<double>(rows.size()));
  std::vector<double> br(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    br[i] = b[rows[i]];
    for (std::size_t j = 0; j < rows.size(); ++j) S[i][j] = Ci[rows[i]][rows[j]];
  }
  const std::vector<double> w = mult(inverse(S), br);
  double ss = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) ss += br[i] * w[i];
  return ss;
}

}  // namespace

TEST(WALDFTESTS, ConditionalSumsOfSquaresEqualReducedModelFits) {
  // Model line: mu x pol(x) zz, with pol(x) three columns (x^2, x^3, x^4) formed from x and
  // zz two columns (z, z^2) formed from z. Fitted order reverses it: entries zz, pol, x, mu.
  Job job;
  addVar(job, "mu", 10);
  addVar(job, "x", 0);
  addVar(job, "pol(x)", 7, 2);
  addVar(job, "z", 0);
  addVar(job, "zz(z)", 7, 4);
  addTerm(job, 5, 2);
  addTerm(job, 3, 3);
  addTerm(job, 2, 1);
  addTerm(job, 1, 1);
  job.model.NFIXED = 4;
  job.model.NDENSE = 8;

  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0.0, 2.0);
  std::normal_distribution<double> e(0.0, 1.0);
  // Columns by dense equation 2..8: z, z^2, x^2, x^3, x^4, x, 1.
  Matrix X;
  std::vector<double> y;
  for (int k = 0; k < 30; ++k) {
    const double x = u(gen), z = u(gen);
    X.push_back({z, z * z, x * x, x * x * x, x * x * x * x, x, 1.0});
    y.push_back(1 + 0.5 * x - 0.3 * x * x + 0.4 * z + e(gen));
  }
  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6};
  const Matrix Ci = inverse(crossprod(X, all));
  const std::vector<double> b = mult(Ci, xty(X, all, y));
  std::vector<double> dense(8 * 9 / 2, 0.0), soln(8, 0.0);
  for (int i = 2; i <= 8; ++i) {
    soln[i - 1] = b[i - 2];
    for (int j = 2; j <= i; ++j) kernels::PACKEL(dense.data(), i, j) = Ci[i - 2][j - 2];
  }
  // Incremental sum of squares of entry 1 (zz after everything else).
  const double incZZ = waldSS(X, y, all, {0, 1});
  job.model.MODELTERMS[0].setReal(TermWord::kResult2, static_cast<float>(incZZ));
  std::vector<std::int32_t> table(5 * 4, 0);
  FIXTERMVIEW tab{table.data(), 4};
  for (int c = 1; c <= 4; ++c) tab.at(c + 1, c) = job.model.MODELTERMS[c - 1].word(TermWord::kSize);

  const auto path = korvane_test::processTempDir() / "korvane_waldtests.ksx";
  ASSERT_TRUE(jobcontrol::OPENCHANNEL(job, kKsx, path.string(), false));
  std::vector<double> ftest(16, 0.0);
  WALDFTESTS(job, ftest.data(), tab, soln.data(), dense.data());
  jobcontrol::CLOSECHANNEL(job, kKsx);
  std::stringstream ksx;
  ksx << std::ifstream(path).rdbuf();
  std::filesystem::remove(path);

  EXPECT_NEAR(ftest[0], incZZ, 1e-5 * incZZ);
  // pol(x): the full model, three rows.
  EXPECT_NEAR(ftest[1], waldSS(X, y, all, {2, 3, 4}), 1e-8);
  // x: pol(x) holds x and is ignored; zz is conditioned on.
  EXPECT_NEAR(ftest[2], waldSS(X, y, {0, 1, 5, 6}, {2}), 1e-8);
  // mu: every other term is ignored.
  double sy = 0;
  for (double v : y) sy += v;
  EXPECT_NEAR(ftest[3], sy * sy / 30, 1e-8);

  EXPECT_NE(ksx.str().find(" mu                     1 * . . .\n"), std::string::npos) << ksx.str();
  EXPECT_NE(ksx.str().find(" x                      1 I * . C\n"), std::string::npos);
  EXPECT_NE(ksx.str().find(" pol(x)                 3 I I * C\n"), std::string::npos);
  EXPECT_NE(ksx.str().find(" zz(z)                  2 I I I *\n"), std::string::npos);
  EXPECT_EQ(tab.at(4, 1), -1);  // zz conditioned on in the test of x
  EXPECT_EQ(tab.at(3, 1), -1);  // and in that of pol(x)
  EXPECT_EQ(tab.at(4, 2), 0);
}

TEST(FCONTERM, TwoRowsAndSkippedRows) {
  // A packed order 4: column 1 r = (., 1, 2, 3); rows 2..4 a covariance block.
  std::vector<double> A{0, 1, 2.0, 2, 0.5, 1.0, 3, 0.0, 0.0, 1e-12};
  Job job;
  const double two = FCONTERM(job, 2, 3, A.data());
  const double h = 2.0 * 1.0 - 0.25;
  EXPECT_NEAR(two, (1.0 * 1 - 2 * 0.5 * 1 * 2 + 2.0 * 4) / h, 1e-14);
  EXPECT_NEAR(FCONTERM(job, 3, 4, A.data()), 4.0, 1e-14);  // row 4 below threshold: one row
  EXPECT_EQ(FCONTERM(job, 4, 4, A.data()), 0.0);
}
