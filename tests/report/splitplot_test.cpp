// End-to-end report on fits run by the REML driver: a simulated split-plot experiment (whole
// plots in blocks) whose Wald F statistics and denominator df must equal the classical
// analysis of variance, and a small random-coefficient model whose solutions file, standard
// errors and hat values are checked against a dense computation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reportjob.h"
#include "dense.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/workspace.h"
#include "reml/reml.h"
#include "report/fitreport.h"
#include "report/residuals.h"

using namespace korvane;
using namespace korvane::testdense;
using korvane::model::TermWord;

namespace {

// A job with channels 11, 12, 13, 18 open under a scratch stem and a large workspace.
struct ReportJob : korvane_test::ReportFiles {
  model::DESIGNSTORE design;
  reml::FITSTATE fit;

  explicit ReportJob(const std::string& tag) : ReportFiles(tag) {
    jobcontrol::ALLOCATEWORKSPACE(job.work, 4000000);
    jobcontrol::SETQUALIFIER(job, "MAX", 13);  // as the data reader does at every job start
    jobcontrol::OPENCHANNEL(job, kKsl, stem + ".ksl", false);
    jobcontrol::OPENCHANNEL(job, kKsv, stem + ".ksv", false);
  }
  void parameter(double start) {
    job.fit.params.GAMMAS.push_back(start);
    job.fit.params.PRVGAMMAS.push_back(start);
    job.fit.params.GAMMATYPE.push_back(1);
    job.fit.params.GAMMASTR.push_back(1);
    ++job.fit.params.NGAMMA;
  }
  // Design row: the response and (equation, value) entries in ascending equation order.
  void row(double y, const std::vector<std::pair<int, double>>& entries) {
    if (design.DESIGNPTR.empty()) design.DESIGNPTR.push_back(1);
    design.DESIGNCOL.push_back(1);
    design.DESIGNVAL.push_back(y);
    for (const auto& [e, v] : entries) {
      design.DESIGNCOL.push_back(e);
      design.DESIGNVAL.push_back(v);
    }
    design.DESIGNPTR.push_back(static_cast<std::int64_t>(design.DESIGNCOL.size()) + 1);
  }
  void run() {
    if (!reml::REMLSETUP(job, fit, design, false)) return;
    reml::REMLFIT(job, fit, design);
    report::FITREPORT(job, fit, design);
  }
  std::string text(const std::string& ext) {
    jobcontrol::CLOSECHANNEL(job, kKsr);
    jobcontrol::CLOSECHANNEL(job, kKsx);
    std::stringstream s;
    s << std::ifstream(stem + ext).rdbuf();
    return s.str();
  }
};

}  // namespace

namespace {

constexpr int r = 4, a = 3, b = 4;

// The simulated split plot: responses with their block, whole-plot and sub-plot indices.
struct SplitPlot {
  std::vector<double> y;
  std::vector<int> ki, ii, ji;
};

SplitPlot makeSplitPlot(ReportJob& J) {
  auto& m = J.job.model;
  const std::int32_t yv = J.var("y", 1);
  const std::int32_t mu = J.var("mu", 1, 10), blk = J.var("Block", r), A = J.var("A", a), B = J.var("B", b);
  const std::int32_t AB = J.var("A.B", a * b, 6, A, B), wp = J.var("Block.A", r * a, 6, blk, A);
  model::RESPONSEREC resp{};
  resp.word(model::ResponseWord::kVariable) = yv;
  m.RESPONSES.push_back(resp);
  m.NTRAITS = 1;
  // Fitted order: the fixed terms reversed (A.B, B, A, Block, mu), then the whole plots.
  J.term(AB, a * b, 0);
  J.term(B, b, 0);
  J.term(A, a, 0);
  J.term(blk, r, 0);
  J.term(mu, 1, 0);
  J.term(wp, r * a, 1);
  J.parameter(0.5);
  m.NFIXED = 5;
  const int eAB = 2, eB = eAB + a * b, eA = eB + b, eBlk = eA + a, eMu = eBlk + r, eWp = eMu + 1;
  m.NDENSE = eMu;
  m.NEXTEQN = m.NEXTEQN2 = eWp + r * a - 1;

  std::mt19937 gen(20261216);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> blockEff(r), aEff{0.0, 1.5, -0.5}, bEff{0.0, 0.8, 1.6, -0.4}, wpEff(r * a);
  for (auto& v : blockEff) v = 1.5 * z(gen);
  for (auto& v : wpEff) v = 1.2 * z(gen);
  std::vector<double> y;
  std::vector<int> ki, ii, ji;
  for (int k = 0; k < r; ++k)
    for (int i = 0; i < a; ++i)
      for (int j = 0; j < b; ++j) {
        const double v = 10 + blockEff[k] + aEff[i] + bEff[j] + 0.3 * (i * j) + wpEff[k * a + i] + z(gen);
        y.push_back(v);
        ki.push_back(k), ii.push_back(i), ji.push_back(j);
        J.row(v, {{eAB + i * b + j, 1.0}, {eB + j, 1.0}, {eA + i, 1.0}, {eBlk + k, 1.0}, {eMu, 1.0},
                  {eWp + k * a + i, 1.0}});
      }
  m.NDESIGNROWS = static_cast<std::int32_t>(y.size());
  return {y, ki, ii, ji};
}

}  // namespace

TEST(FitReport, SplitPlotWaldTestsEqualAnova) {
  ReportJob J("splitplot");
  auto& m = J.job.model;
  const SplitPlot sp = makeSplitPlot(J);
  const std::vector<double>& y = sp.y;
  const std::vector<int>&ki = sp.ki, &ii = sp.ii, &ji = sp.ji;

  // Classical analysis of variance of the balanced split plot.
  const int n = r * a * b;
  double grand = 0;
  std::vector<double> mk(r, 0), mi(a, 0), mj(b, 0), mki(r * a, 0), mij(a * b, 0);
  for (int t = 0; t < n; ++t) {
    grand += y[t] / n;
    mk[ki[t]] += y[t] / (a * b);
    mi[ii[t]] += y[t] / (r * b);
    mj[ji[t]] += y[t] / (r * a);
    mki[ki[t] * a + ii[t]] += y[t] / b;
    mij[ii[t] * b + ji[t]] += y[t] / r;
  }
  double ssBlk = 0, ssA = 0, ssB = 0, ssWp = 0, ssAB = 0, ssTot = 0;
  for (double v : mk) ssBlk += a * b * (v - grand) * (v - grand);
  for (double v : mi) ssA += r * b * (v - grand) * (v - grand);
  for (double v : mj) ssB += r * a * (v - grand) * (v - grand);
  for (double v : mki) ssWp += b * (v - grand) * (v - grand);
  for (int i = 0; i < a; ++i)
    for (int j = 0; j < b; ++j) ssAB += r * std::pow(mij[i * b + j] - mi[i] - mj[j] + grand, 2);
  for (double v : y) ssTot += (v - grand) * (v - grand);
  const double dfWpErr = (r - 1) * (a - 1), dfErr = a * (r - 1) * (b - 1);
  const double msWpErr = (ssWp - ssBlk - ssA) / dfWpErr;
  const double msErr = (ssTot - ssWp - ssB - ssAB) / dfErr;
  ASSERT_GT(msWpErr, msErr) << "the simulated whole-plot variance must be positive for REML = ANOVA";

  jobcontrol::SETQUALIFIER(J.job, "MAX", 30);
  jobcontrol::SETQUALIFIER(J.job, "EXT", 3);
  J.run();
  ASSERT_EQ(J.job.STATUSTEXT, "LogL Converged");
  // Entries: 1 A.B, 2 B, 3 A, 4 Block. F-inc as the report forms it.
  auto Finc = [&](int t) {
    const auto& term = m.MODELTERMS[t - 1];
    return static_cast<double>(term.real(TermWord::kResult2) /
                               static_cast<float>(term.word(TermWord::kConstraint))) /
           J.fit.SIGMA2;
  };
  EXPECT_NEAR(Finc(4), ssBlk / (r - 1) / msWpErr, 1e-4);
  EXPECT_NEAR(Finc(3), ssA / (a - 1) / msWpErr, 1e-4);
  EXPECT_NEAR(Finc(2), ssB / (b - 1) / msErr, 1e-4);
  EXPECT_NEAR(Finc(1), ssAB / ((a - 1) * (b - 1)) / msErr, 1e-4);
  // Denominator df as the report stores them: the stratum df.
  EXPECT_NEAR(m.MODELTERMS[3].real(TermWord::kResult1), dfWpErr, 1e-4);
  EXPECT_NEAR(m.MODELTERMS[2].real(TermWord::kResult1), dfWpErr, 1e-4);
  EXPECT_NEAR(m.MODELTERMS[1].real(TermWord::kResult1), dfErr, 1e-4);
  EXPECT_NEAR(m.MODELTERMS[0].real(TermWord::kResult1), dfErr, 1e-4);

  // The DenDF table of .ksx: F-con (balanced, so equal to F-inc), Lambda 1 and the df.
  const std::string ksx = J.text(".ksx");
  const auto at = ksx.find("Size NumDF   F-value  Lambda*F    Lambda   DenDF\n");
  ASSERT_NE(at, std::string::npos) << ksx;
  std::istringstream table(ksx.substr(ksx.find('\n', at) + 1));
  std::string muRow;
  std::getline(table, muRow);
  EXPECT_EQ(muRow.substr(0, 4), " mu ");
  const char* names[4] = {"Block", "A", "B", "A.B"};
  const int entries[4] = {4, 3, 2, 1};
  const double dfs[4] = {dfWpErr, dfWpErr, dfErr, dfErr};
  for (int k = 0; k < 4; ++k) {
    std::string name;
    int size = 0, q = 0;
    double F = 0, LF = 0, lambda = 0, ddf = 0;
    table >> name >> size >> q >> F >> LF >> lambda >> ddf;
    EXPECT_EQ(name, names[k]);
    EXPECT_NEAR(F, Finc(entries[k]), 1e-4) << name;
    EXPECT_NEAR(lambda, 1.0, 1e-4) << name;
    EXPECT_NEAR(ddf, dfs[k], 1e-4) << name;
  }
  EXPECT_NE(ksx.find("Marginality pattern for F-con calculation"), std::string::npos);

  std::stringstream ksrText;
  ksrText << std::ifstream(J.stem + ".ksr").rdbuf();
  const std::string ksr = ksrText.str();
  EXPECT_NE(ksr.find("Approximate stratum variance decomposition"), std::string::npos) << ksr;
  EXPECT_NE(ksr.find("Source of Variation           NumDF     DenDF     F-inc     F-con    P-inc \n"), std::string::npos);
  EXPECT_NE(ksr.find("  Block.A                                 12 effects fitted.\n"), std::string::npos) << ksr;
}

namespace {

std::vector<std::vector<std::string>> csvRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string item; std::getline(ss, item, ',');) {
      if (!item.empty() && item[0] == '\t') item.erase(0, 1);
      f.push_back(item);
    }
    rows.push_back(f);
  }
  return rows;
}

}  // namespace

TEST(FitReport, SolutionsAndHatValuesEqualDenseMixedModel) {
  // y = mu + b x + u_g + e with five groups; fitted order x, mu, then the groups.
  const int groups = 5, per = 4, n = groups * per;
  ReportJob J("solutions");
  auto& m = J.job.model;
  const std::int32_t yv = J.var("y", 1), mu = J.var("mu", 1, 10), x = J.var("x", 1), g = J.var("g", groups);
  model::RESPONSEREC resp{};
  resp.word(model::ResponseWord::kVariable) = yv;
  m.RESPONSES.push_back(resp);
  m.NTRAITS = 1;
  J.term(x, 1, 0);
  J.term(mu, 1, 0);
  J.term(g, groups, 1);
  J.parameter(0.5);
  m.NFIXED = 2;
  m.NDENSE = 3;
  m.NEXTEQN = m.NEXTEQN2 = 3 + groups;
  std::mt19937 gen(11);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> y, xs, u(groups);
  std::vector<int> grp;
  for (auto& v : u) v = 0.15 * z(gen);
  for (int k = 0; k < n; ++k) {
    const int gi = k / per;
    const double xv = 0.1 * k;
    const double v = 0.5 + 0.2 * xv + u[gi] + 0.1 * z(gen);
    y.push_back(v), xs.push_back(xv), grp.push_back(gi);
    J.row(v, {{2, xv}, {3, 1.0}, {4 + gi, 1.0}});
  }
  m.NDESIGNROWS = n;
  J.run();
  ASSERT_EQ(J.job.STATUSTEXT, "LogL Converged");

  // Dense mixed-model equations at the parameter of the last solve.
  const double gamma = J.job.fit.params.PRVGAMMAS[0], s2 = J.fit.SIGMA2;
  Matrix W;  // columns x, mu, groups
  for (int k = 0; k < n; ++k) {
    std::vector<double> w(2 + groups, 0.0);
    w[0] = xs[k], w[1] = 1.0, w[2 + grp[k]] = 1.0;
    W.push_back(w);
  }
  std::vector<int> cols(2 + groups);
  for (int c = 0; c < 2 + groups; ++c) cols[c] = c;
  Matrix C = crossprod(W, cols);
  for (int c = 2; c < 2 + groups; ++c) C[c][c] += 1.0 / gamma;
  const Matrix Ci = inverse(C);
  const std::vector<double> sol = mult(Ci, xty(W, cols, y));
  // The fixed part as (X'V^-1 X)^-1 with V = s2 (I + gamma Z Z') and BLUPs gamma Z'H^-1(y - Xb).
  Matrix V(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) V[i][j] = s2 * ((i == j) + (grp[i] == grp[j] ? gamma : 0.0));
  const Matrix Vi = inverse(V);
  Matrix XVX(2, std::vector<double>(2, 0.0));
  std::vector<double> XVy(2, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int a = 0; a < 2; ++a) {
        XVy[a] += W[i][a] * Vi[i][j] * y[j];
        for (int b = 0; b < 2; ++b) XVX[a][b] += W[i][a] * Vi[i][j] * W[j][b];
      }
  const Matrix varB = inverse(XVX);
  const std::vector<double> bhat = mult(varB, XVy);
  std::vector<double> blup(groups, 0.0);
  for (int i = 0; i < n; ++i) {
    double r = 0.0;
    for (int j = 0; j < n; ++j) r += Vi[i][j] * (y[j] - bhat[0] * xs[j] - bhat[1]);
    blup[grp[i]] += s2 * gamma * r;
  }

  const auto kss = csvRows(J.stem + ".kss");
  ASSERT_EQ(kss.size(), static_cast<std::size_t>(2 + groups));
  for (int e = 0; e < 2 + groups; ++e) {
    const double expected = e < 2 ? bhat[e] : blup[e - 2];
    const double se = e < 2 ? std::sqrt(varB[e][e]) : std::sqrt(s2 * Ci[e][e]);
    EXPECT_NEAR(std::stod(kss[e][2]), expected, 2e-6) << e;
    EXPECT_NEAR(std::stod(kss[e][2]), sol[e], 2e-6) << e;
    EXPECT_NEAR(std::stod(kss[e][3]), se, 2e-6) << e;
  }
  EXPECT_EQ(kss[0][0], "x");
  EXPECT_EQ(kss[0][1], "1");
  EXPECT_EQ(kss[2][0], "g");
  EXPECT_EQ(kss[2][1], " 1");

  // Hat values are the leverages: the diagonal of the hat matrix H that gives the fitted
  // values y^ = H y, which is I - s2 P with P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1. Each lies
  // in [0, 1] and they sum to the model's effective df tr(C^-1 W'W).
  const auto ksy = csvRows(J.stem + ".ksy");
  ASSERT_EQ(ksy.size(), static_cast<std::size_t>(n));
  double sum = 0.0, df = 0.0;
  for (int k = 0; k < n; ++k) {
    std::vector<double> vx(2, 0.0);  // V^-1 X, row k
    for (int j = 0; j < n; ++j)
      for (int a = 0; a < 2; ++a) vx[a] += Vi[k][j] * W[j][a];
    double pkk = Vi[k][k];
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) pkk -= vx[a] * varB[a][b] * vx[b];
    const double leverage = 1.0 - s2 * pkk;
    const std::vector<double> cw = mult(Ci, W[k]);
    double h = 0.0;
    for (int c = 0; c < 2 + groups; ++c) h += W[k][c] * cw[c];
    df += h;
    EXPECT_NEAR(std::stod(ksy[k][4]), leverage, 6e-6) << k;
    EXPECT_GT(leverage, 0.0);
    EXPECT_LT(leverage, 1.0);
    sum += std::stod(ksy[k][4]);
    double fitted = 0.0;
    for (int c = 0; c < 2 + groups; ++c) fitted += W[k][c] * sol[c];
    EXPECT_NEAR(std::stod(ksy[k][2]), fitted, 2e-6) << k;
  }
  EXPECT_NEAR(sum, df, 1e-3);
  EXPECT_GT(df, 2.0);
  EXPECT_LT(df, 2.0 + groups);
}

TEST(FitReport, DenominatorDfSkippedWhenTheWorkspaceIsShort) {
  ReportJob J("splitplot_short");
  makeSplitPlot(J);
  jobcontrol::SETQUALIFIER(J.job, "DDF", -1);  // the fit's own report without re-solves
  J.run();
  ASSERT_EQ(J.job.STATUSTEXT, "LogL Converged");
  jobcontrol::SETQUALIFIER(J.job, "DDF", 0);
  J.job.work.RWTOP = J.job.work.RWUSED + 10;
  const report::WALDTABLE w = report::FITREPORT(J.job, J.fit, J.design);
  EXPECT_FALSE(w.ddfArea);
  bool warned = false;
  for (std::int32_t k = 0; k < J.job.messages.MSGCOUNT; ++k)
    warned |= J.job.messages.MSGTEXT[k].find("denominator DF") != std::string::npos;
  EXPECT_TRUE(warned);
  // No DenDF words are read: the rows take the layout without DenDF and P.
  for (int t = 1; t <= 4; ++t) EXPECT_EQ(w.DenDF[t], 0.0) << t;
  EXPECT_GT(w.Fcon[3], 0.0);
}
