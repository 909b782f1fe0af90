// Conditional Wald sums of squares checked against least-squares fits of the reduced models
// formed densely in the test; the marginality pattern of a small model; the reduction table of
// an unbalanced two-factor fit against ranks of its design computed in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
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

namespace {

// Rank of the columns `cols` of X by Gaussian elimination with partial pivoting.
int rank(const Matrix& X, const std::vector<int>& cols) {
  Matrix A;
  for (const auto& row : X) {
    std::vector<double> r;
    for (int c : cols) r.push_back(row[c]);
    A.push_back(r);
  }
  int rank = 0;
  for (std::size_t c = 0; c < cols.size() && rank < static_cast<int>(A.size()); ++c) {
    std::size_t p = rank;
    for (std::size_t i = rank; i < A.size(); ++i)
      if (std::abs(A[i][c]) > std::abs(A[p][c])) p = i;
    if (std::abs(A[p][c]) < 1e-9) continue;
    std::swap(A[p], A[rank]);
    for (std::size_t i = rank + 1; i < A.size(); ++i) {
      const double f = A[i][c] / A[rank][c];
      for (std::size_t j = c; j < cols.size(); ++j) A[i][j] -= f * A[rank][j];
    }
    ++rank;
  }
  return rank;
}

}  // namespace

// y ~ mu A B A.B !r blk with cell (3, 3) empty and level 1 of A doubled: the table lists, for
// each fixed term as its equations are reached, the rank of every term still in the dense block
// once the terms reached before it are absorbed. The random blocks do not change the ranks.
TEST(WALDFTESTS, ReductionTableHoldsTheRanksOfAnUnbalancedTwoFactorFit) {
  const auto dir = korvane_test::processTempDir() / "korvane_reduction";
  std::filesystem::create_directories(dir);
  std::mt19937 gen(11);
  std::normal_distribution<double> e(0.0, 1.0);
  std::ofstream csv(dir / "ab.csv");
  csv << "A,B,blk,y\n";
  // Design columns: mu, A (3), B (3), A.B (9, A slowest).
  Matrix X;
  for (int blk = 1; blk <= 3; ++blk)
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b) {
        if (a == 3 && b == 3) continue;
        for (int k = 0; k < (a == 1 ? 2 : 1); ++k) {
          csv << a << ',' << b << ',' << blk << ',' << 10 + a + 0.5 * b + e(gen) << '\n';
          std::vector<double> row(16, 0.0);
          row[0] = 1;
          row[a] = 1;
          row[3 + b] = 1;
          row[6 + (a - 1) * 3 + b] = 1;
          X.push_back(row);
        }
      }
  csv.close();
  std::ofstream(dir / "ab.ks") << "Two factors\n A !I 3\n B !I 3\n blk !I 3\n y\nab.csv !SKIP 1\n"
                               << "y ~ mu A B A.B !r blk\n";
  ASSERT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(dir, "ab.ks"), 0));
  const std::map<std::string, std::vector<int>> columns{
      {"mu", {0}}, {"A", {1, 2, 3}}, {"B", {4, 5, 6}}, {"A.B", {7, 8, 9, 10, 11, 12, 13, 14, 15}}};

  // The table's lines: term n (n = 4 .. 1 in fitted order) with its size and n ranks.
  std::istringstream ksx(korvane_test::fileText((dir / "ab.ksx").string()));
  std::string line;
  while (std::getline(ksx, line) && line.find("Reduction in degrees of freedom") == std::string::npos) {}
  std::vector<std::string> fitted(4);
  std::vector<std::vector<int>> rows(4);
  for (int n = 4; n >= 1 && std::getline(ksx, line); --n) {
    std::istringstream fields(line);
    fields >> fitted[n - 1];
    for (int v; fields >> v;) rows[n - 1].push_back(v);
  }
  for (int n = 1; n <= 4; ++n) {
    ASSERT_EQ(columns.count(fitted[n - 1]), 1u) << fitted[n - 1];
    ASSERT_EQ(rows[n - 1].size(), static_cast<std::size_t>(n + 1)) << fitted[n - 1];
    EXPECT_EQ(rows[n - 1][0], static_cast<int>(columns.at(fitted[n - 1]).size()));
    // Absorbed when term n is reached: terms n+1 .. 4.
    std::vector<int> absorbed;
    for (int t = n + 1; t <= 4; ++t)
      for (int c : columns.at(fitted[t - 1])) absorbed.push_back(c);
    const int base = rank(X, absorbed);
    for (int k = 1; k <= n; ++k) {
      std::vector<int> with = absorbed;
      for (int c : columns.at(fitted[k - 1])) with.push_back(c);
      EXPECT_EQ(rows[n - 1][k], rank(X, with) - base) << "line of " << fitted[n - 1] << ", term " << fitted[k - 1];
    }
  }
}
