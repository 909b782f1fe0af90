// A field trial with an ar1(row).ar1(column) residual and a random block, simulated with known
// correlations. At the estimates an independent dense REML computation (V formed in full,
// LAPACK) must give the same log-likelihood up to the program's constant and a zero gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "fitjob.h"

using korvane::datainput::VarWord;
using korvane::model::StrucWord;
using korvane::model::TermWord;

namespace korvane::reml::testing {
namespace {

constexpr int kRows = 12, kCols = 8, kN = kRows * kCols, kBlocks = 4;

using Matrix = std::vector<double>;  // column-major kN x kN

// Correlation matrix AR(ρr) ⊗ AR(ρc), rows outer and columns fastest.
Matrix arProduct(double rr, double rc) {
  Matrix R(static_cast<std::size_t>(kN) * kN);
  for (int a = 0; a < kN; ++a)
    for (int b = 0; b < kN; ++b)
      R[static_cast<std::size_t>(b) * kN + a] =
          std::pow(rr, std::abs(a / kCols - b / kCols)) * std::pow(rc, std::abs(a % kCols - b % kCols));
  return R;
}

int blockOf(int record) { return record / kCols / (kRows / kBlocks) + 1; }

// Cholesky factor in place; returns log|A|.
double cholesky(Matrix& A, int n) {
  int info = 0;
  dpotrf_("L", &n, A.data(), &n, &info);
  EXPECT_EQ(info, 0);
  double logdet = 0.0;
  for (int i = 0; i < n; ++i) logdet += 2.0 * std::log(A[static_cast<std::size_t>(i) * n + i]);
  return logdet;
}

// REML criterion (n - 1) ln 2π + ln|V| + ln|1'V^-1 1| + r'V^-1 r of y ~ mu with
// V = σ²_b ZZ' + σ² R(ρr, ρc).
double criterion(const std::vector<double>& y, double sb, double rr, double rc, double s2) {
  Matrix V = arProduct(rr, rc);
  for (double& v : V) v *= s2;
  for (int a = 0; a < kN; ++a)
    for (int b = 0; b < kN; ++b)
      if (blockOf(a) == blockOf(b)) V[static_cast<std::size_t>(b) * kN + a] += sb;
  const double logdetV = cholesky(V, kN);
  std::vector<double> rhs(2 * kN);
  for (int i = 0; i < kN; ++i) {
    rhs[i] = 1.0;
    rhs[kN + i] = y[i];
  }
  int n = kN, two = 2, info = 0;
  dpotrs_("L", &n, &two, V.data(), &n, rhs.data(), &n, &info);
  double xvx = 0, xvy = 0, yvy = 0;
  for (int i = 0; i < kN; ++i) {
    xvx += rhs[i];
    xvy += rhs[kN + i];
    yvy += y[i] * rhs[kN + i];
  }
  return (kN - 1) * std::log(2.0 * M_PI) + logdetV + std::log(xvx) + yvy - xvy * xvy / xvx;
}

std::vector<double> simulate() {
  std::mt19937 rng(424242);
  std::normal_distribution<double> z(0.0, 1.0);
  Matrix L = arProduct(0.6, 0.4);
  cholesky(L, kN);
  std::vector<double> e(kN), y(kN, 10.0);
  for (double& v : e) v = z(rng);
  for (int i = 0; i < kN; ++i)
    for (int j = 0; j <= i; ++j) y[i] += L[static_cast<std::size_t>(j) * kN + i] * e[j];
  double b[kBlocks + 1];
  for (int k = 1; k <= kBlocks; ++k) b[k] = std::sqrt(0.8) * z(rng);
  for (int i = 0; i < kN; ++i) y[i] += b[blockOf(i)];
  return y;
}

// The trial's job: y ~ mu !r block with the residual ar1(row).ar1(col).
std::unique_ptr<FitJob> fieldTrialJob(const std::vector<double>& y, const std::string& tag) {
  Data d;
  d.y = y;
  d.names = {"block"};
  d.levels = {kBlocks};
  d.factors.resize(1);
  for (int i = 0; i < kN; ++i) d.factors[0].push_back(blockOf(i));
  auto owned = std::make_unique<FitJob>(d, tag, 0.5);
  FitJob& f = *owned;

  // Residual ar1(row).ar1(col): two correlation records after the block variance.
  auto& m = f.job.model;
  auto addVar = [&](const std::string& name, int levels) {
    datainput::VARREC v;
    v.NAME = name;
    v.word(VarWord::kLevels) = levels;
    f.job.data.VARTABLE.push_back(v);
    return static_cast<std::int32_t>(f.job.data.VARTABLE.size());
  };
  const std::int32_t term = addVar("ar1(row).ar1(col)", 1);
  const std::int32_t rowVar = addVar("row", kRows), colVar = addVar("col", kCols);
  for (auto [dim, var] : {std::pair{kRows, rowVar}, std::pair{kCols, colVar}}) {
    model::STRUCREC rec;
    rec.word(StrucWord::kDimension) = dim;
    rec.word(StrucWord::kClass) = 1;
    rec.word(StrucWord::kNParameters) = 1;
    rec.word(StrucWord::kFirstParameter) = f.job.fit.params.NGAMMA + 1;
    rec.word(StrucWord::kTerm) = term;
    rec.word(StrucWord::kComponent) = var;
    rec.word(StrucWord::kTermSize) = kN;
    m.STRUC.push_back(rec);
    f.job.fit.params.GAMMAS.push_back(0.3);
    f.job.fit.params.PRVGAMMAS.push_back(0.3);
    f.job.fit.params.GAMMATYPE.push_back(3);
    f.job.fit.params.GAMMASTR.push_back(1);
    ++f.job.fit.params.NGAMMA;
  }
  model::TERMREC res;
  res.word(TermWord::kVariable) = term;
  res.word(TermWord::kSize) = kN;
  res.word(TermWord::kLink) = 20001;
  m.RESIDTERMS.push_back(res);

  return owned;
}

TEST(FieldTrial, Ar1ByAr1ResidualWithRandomBlocksIsAtTheDenseReml) {
  const std::vector<double> y = simulate();
  auto owned = fieldTrialJob(y, "fieldtrial");
  FitJob& f = *owned;
  f.run(3);
  ASSERT_EQ(f.job.STATUSTEXT, "LogL Converged");
  const double s2 = f.fit.SIGMA2, sb = s2 * f.job.fit.params.GAMMAS[0], rr = f.job.fit.params.GAMMAS[1], rc = f.job.fit.params.GAMMAS[2];
  const double crit = criterion(y, sb, rr, rc, s2);
  EXPECT_NEAR(-2.0 * f.fit.LOGLSUM + (kN - 1) * std::log(2.0 * M_PI), crit, 1e-7 * crit);
  // Central differences of the criterion in each parameter (relative steps for variances).
  const double h = 1e-5;
  EXPECT_NEAR((criterion(y, sb * (1 + h), rr, rc, s2) - criterion(y, sb * (1 - h), rr, rc, s2)) / (2 * h),
              0.0, 1e-3);
  EXPECT_NEAR((criterion(y, sb, rr + h, rc, s2) - criterion(y, sb, rr - h, rc, s2)) / (2 * h), 0.0, 1e-3);
  EXPECT_NEAR((criterion(y, sb, rr, rc + h, s2) - criterion(y, sb, rr, rc - h, s2)) / (2 * h), 0.0, 1e-3);
  EXPECT_NEAR((criterion(y, sb, rr, rc, s2 * (1 + h)) - criterion(y, sb, rr, rc, s2 * (1 - h))) / (2 * h),
              0.0, 1e-3);
  // The simulated correlations are recovered roughly.
  EXPECT_NEAR(rr, 0.6, 0.25);
  EXPECT_NEAR(rc, 0.4, 0.25);
}

TEST(FieldTrial, CorrelationHeldAtOneCannotBeFormed) {
  auto owned = fieldTrialJob(simulate(), "fieldtrial_bad");
  FitJob& f = *owned;
  f.job.fit.params.GAMMAS[1] = 1.0;
  f.job.fit.params.GAMMASTR[1] = 4;
  f.run();
  EXPECT_GT(f.job.JOBSTATUS, 0);
  EXPECT_EQ(f.fit.ITERNO, 1);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL NOT Converged");
}

}  // namespace
}  // namespace korvane::reml::testing
