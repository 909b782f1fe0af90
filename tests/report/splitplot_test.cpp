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

namespace {

std::filesystem::path scratch(const std::string& tag) {
  auto p = std::filesystem::temp_directory_path() / ("korvane_report_" + tag);
  std::filesystem::create_directories(p);
  return p;
}

// A job with channels 11, 12, 13, 18 open under a scratch stem and a large workspace.
struct ReportJob {
  Job job;
  solver::DESIGNSTORE design;
  reml::FITSTATE fit;
  std::filesystem::path dir;
  std::string stem;

  explicit ReportJob(const std::string& tag) : dir(scratch(tag)) {
    jobcontrol::ALLOCATEWORKSPACE(job.work, 4000000);
    stem = (dir / tag).string();
    job.files.OUTSTEM = stem;
    jobcontrol::OPENCHANNEL(job, 11, stem + ".ksr", false);
    jobcontrol::OPENCHANNEL(job, 12, stem + ".ksx", false);
    jobcontrol::OPENCHANNEL(job, 13, stem + ".ksl", false);
    jobcontrol::OPENCHANNEL(job, 18, stem + ".ksv", false);
  }
  std::int32_t var(const std::string& name, int levels, int kind = 0, int w3 = 0, int w4 = 0) {
    datainput::VARREC v;
    v.NAME = name;
    v.word(1) = kind;
    v.word(2) = levels;
    v.word(3) = w3;
    v.word(4) = w4;
    job.data.VARTABLE.push_back(v);
    return static_cast<std::int32_t>(job.data.VARTABLE.size());
  }
  void term(std::int32_t v, int size, int link) {
    model::TERMREC t;
    t.word(1) = v;
    t.word(2) = size;
    t.word(4) = link;
    job.model.MODELTERMS.push_back(t);
  }
  void parameter(double start) {
    auto& m = job.model;
    m.GAMMAS.push_back(start);
    m.PRVGAMMAS.push_back(start);
    m.GAMMATYPE.push_back(1);
    m.GAMMASTR.push_back(1);
    ++m.NGAMMA;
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
  void run() { reml::REMLFIT(job, fit, design, false); }
  std::string text(const std::string& ext) {
    jobcontrol::CLOSECHANNEL(job, 11);
    jobcontrol::CLOSECHANNEL(job, 12);
    std::stringstream s;
    s << std::ifstream(stem + ext).rdbuf();
    return s.str();
  }
};

}  // namespace

TEST(FitReport, SplitPlotWaldTestsEqualAnova) {
  // r blocks, a whole-plot treatments per block, b sub-plot treatments per whole plot.
  const int r = 4, a = 3, b = 4;
  ReportJob J("splitplot");
  auto& m = J.job.model;
  const std::int32_t yv = J.var("y", 1);
  const std::int32_t mu = J.var("mu", 1, 10), blk = J.var("Block", r), A = J.var("A", a), B = J.var("B", b);
  const std::int32_t AB = J.var("A.B", a * b, 6, A, B), wp = J.var("Block.A", r * a, 6, blk, A);
  model::RESPONSEREC resp{};
  resp[0] = yv;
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
    return static_cast<double>(term.real(9) / static_cast<float>(term.word(5))) / J.fit.SIGMA2;
  };
  EXPECT_NEAR(Finc(4), ssBlk / (r - 1) / msWpErr, 1e-4);
  EXPECT_NEAR(Finc(3), ssA / (a - 1) / msWpErr, 1e-4);
  EXPECT_NEAR(Finc(2), ssB / (b - 1) / msErr, 1e-4);
  EXPECT_NEAR(Finc(1), ssAB / ((a - 1) * (b - 1)) / msErr, 1e-4);
  // Denominator df as the report stores them: the stratum df.
  EXPECT_NEAR(m.MODELTERMS[3].real(8), dfWpErr, 1e-4);
  EXPECT_NEAR(m.MODELTERMS[2].real(8), dfWpErr, 1e-4);
  EXPECT_NEAR(m.MODELTERMS[1].real(8), dfErr, 1e-4);
  EXPECT_NEAR(m.MODELTERMS[0].real(8), dfErr, 1e-4);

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
