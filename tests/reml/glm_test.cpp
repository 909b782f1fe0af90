// Generalised linear mixed models by working variates: the start table, the working variates
// and weights of single records against closed forms, and whole fits of the program against a
// penalised-quasi-likelihood REML written here with dense LAPACK.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fitjob.h"
#include "jobcontrol/constants.h"
#include "reml/glm.h"
#include "support/files.h"

namespace korvane::reml::testing {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Single records.

TEST(GlmStart, StartTable) {
  const double low = static_cast<double>(0.01f);
  struct Case {
    std::int32_t code;
    double y, n, eta, w;
  };
  const double l = std::log(0.3 / 0.7);
  const Case cases[] = {
      {kGlmLogit, low, 20, -0.7, 100},  // at the single-precision 0.01
      {kGlmLogit, 0.995, 20, 0.7, 100},
      {kGlmLogit, 0.3, 20, l, 0.3 * 20 * 0.7},
      {kGlmProbit, low, 20, -1, 100},
      {kGlmProbit, 0.99995, 20, 1, 100},
      {kGlmProbit, 0.995, 20, std::log(0.995 / 0.005) / static_cast<double>(3.3f), 20 * 0.995 * 0.005},
      {kGlmCloglog, 0.0, 20, -1, 100},
      {kGlmCloglog, 0.995, 20, 1, 100},
      {kGlmCloglog, 0.3, 20, 0.5 * l, 20 * 0.3 * 0.7},
      {kGlmLog, 0.0, 1, -1, 10},  // a zero count
      {kGlmLog, 9.0, 2, std::log(9.0), 2 * 3.0},
      {kGlmSqrt, 9.0, 2, 3.0, 3.0 + 2},
  };
  for (const Case& c : cases) {
    const GLMSTART s = GLMSTARTVALUE(c.code, c.y, c.n);
    EXPECT_NEAR(s.eta, c.eta, 1e-14) << c.code << " y=" << c.y;
    EXPECT_NEAR(s.w, c.w, 1e-14 * c.w) << c.code << " y=" << c.y;
  }
  // A proportion just above the single-precision 0.01 takes the logit itself.
  EXPECT_DOUBLE_EQ(GLMSTARTVALUE(kGlmLogit, 0.01, 20).eta, std::log(0.01 / 0.99));
}

// Mean, derivative, weight and working variate from their closed forms.
struct Closed {
  double mu, delta;
};
Closed closedForm(std::int32_t code, double eta) {
  const double phi = std::exp(-0.5 * eta * eta) / std::sqrt(2.0 * M_PI);
  switch (code) {
    case kGlmLogit: return {std::exp(eta) / (1 + std::exp(eta)), std::exp(eta) / std::pow(1 + std::exp(eta), 2)};
    case kGlmProbit: return {0.5 * (1 + std::erf(eta / std::sqrt(2.0))), phi};
    case kGlmCloglog: return {1 - std::exp(-std::exp(eta)), std::exp(eta - std::exp(eta))};
    case kGlmLog: return {std::exp(eta), std::exp(eta)};
    default: return {eta * eta, 2 * eta};
  }
}

TEST(GlmWorkingVariate, RecordsAgainstClosedForms) {
  struct Case {
    std::int32_t code;
    double eta, y, n;
  };
  const Case cases[] = {
      {kGlmProbit, -1.3, 0.25, 8},  {kGlmProbit, 0.4, 0.5, 20},   {kGlmProbit, 2.1, 1.0, 3},
      {kGlmCloglog, -2.0, 0.1, 10}, {kGlmCloglog, 0.3, 0.75, 4},  {kGlmCloglog, 1.2, 1.0, 12},
      {kGlmLogit, 0.8, 0.4, 15},    {kGlmLog, 1.7, 4.0, 1},       {kGlmSqrt, 2.2, 7.0, 1},
  };
  for (const Case& c : cases) {
    const Closed f = closedForm(c.code, c.eta);
    const bool binomial = GLMDISTRIBUTION(c.code) == model::kBinomial;
    const double var = binomial ? f.mu * (1 - f.mu) : f.mu;
    const GLMMEAN m = GLMINVLINK(c.code, c.eta);
    const GLMWORKING wk = GLMWORKINGVALUE(c.code, m, c.y, c.n);
    EXPECT_NEAR(m.mu, f.mu, 1e-14) << c.code << ' ' << c.eta;
    EXPECT_NEAR(m.delta, f.delta, 1e-14) << c.code << ' ' << c.eta;
    EXPECT_NEAR(wk.w, f.delta * f.delta * c.n / var, 1e-12 * c.n) << c.code << ' ' << c.eta;
    EXPECT_NEAR(wk.z, c.eta + (c.y - f.mu) / f.delta, 1e-12) << c.code << ' ' << c.eta;
  }
}

TEST(GlmWorkingVariate, ClampsKeepSeparatedRecordsFinite) {
  // Predictors far past each binomial clamp: the mean of the bound, a finite positive weight
  // and a working variate a little beyond the bound, so that the next solve stays there.
  struct Case {
    std::int32_t code;
    double eta, bound;
  };
  for (const Case c : {Case{kGlmLogit, 12, 10}, Case{kGlmLogit, -40, -10}, Case{kGlmProbit, 9, 6},
                       Case{kGlmProbit, -7, -6}, Case{kGlmCloglog, 30, 4}, Case{kGlmCloglog, -5, -4}}) {
    const GLMMEAN m = GLMINVLINK(c.code, c.eta);
    EXPECT_TRUE(m.clamped);
    EXPECT_EQ(m.eta, c.bound);
    const double y = c.bound > 0 ? 1.0 : 0.0;
    const GLMWORKING wk = GLMWORKINGVALUE(c.code, m, y, 25);
    EXPECT_TRUE(std::isfinite(wk.w) && wk.w > 0) << c.code << ' ' << c.eta;
    EXPECT_TRUE(std::isfinite(wk.z)) << c.code << ' ' << c.eta;
    EXPECT_GT(wk.z * c.bound, c.bound * c.bound) << c.code << ' ' << c.eta;
    EXPECT_LT(std::abs(wk.z - c.bound), 1.5) << c.code << ' ' << c.eta;
    EXPECT_TRUE(std::isfinite(wk.deviance));
  }
  // A log-link predictor of a level with only zero counts settles at its lower bound.
  const GLMMEAN m = GLMINVLINK(kGlmLog, -35.0);
  EXPECT_TRUE(m.clamped);
  EXPECT_DOUBLE_EQ(GLMWORKINGVALUE(kGlmLog, m, 0.0, 1).z, m.eta - 1.0);
}

// Two random terms with their own variances both enter u'G^-1 u; the fixed mean does not.
TEST(GlmAdjusted, UGUSumsEveryRandomTerm) {
  Data d;
  d.y = {1, 2, 3};
  d.factors = {{1, 2, 1}, {1, 2, 3}};
  d.levels = {2, 3};
  d.names = {"A", "B"};
  FitJob f(d, "ugu");
  f.job.fit.params.GAMMAS = {0.5, 2.0};
  f.fit.SOLN = {0.0, 7.0, 1.0, -2.0, 3.0, 0.5, -1.0};  // response, mu, A1 A2, B1 B2 B3
  GLMMUGIU(f.job, f.fit);
  EXPECT_DOUBLE_EQ(f.fit.glm.GLMUGU, (1.0 + 4.0) / 0.5 + (9.0 + 0.25 + 1.0) / 2.0);
}

// ---------------------------------------------------------------------------------------------
// Simulated data and the dense penalised-quasi-likelihood REML.

struct GlmData {
  std::vector<double> y, n, x;  // y a count (binomial: out of n)
  std::vector<int> block;       // 0-based
  int blocks = 0;
};

struct Rng {
  std::mt19937_64 g;
  explicit Rng(std::uint64_t seed) : g(seed) {}
  double uniform() { return static_cast<double>(g() >> 11) * 0x1.0p-53; }
  double normal() {
    const double u = 1.0 - uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * v);
  }
  double poisson(double mean) {
    const double limit = std::exp(-mean);
    double p = uniform();
    int k = 0;
    while (p > limit) {
      p *= uniform();
      ++k;
    }
    return k;
  }
};

// Binomial (code 1x) or Poisson (code 2x) data: eta = b0 + b1 x + u_block, u ~ N(0, s2).
GlmData simulate(std::int32_t code, int blocks, int per, double b0, double b1, double s2,
                 std::uint64_t seed) {
  Rng rng(seed);
  GlmData d;
  d.blocks = blocks;
  for (int b = 0; b < blocks; ++b) {
    const double u = std::sqrt(s2) * rng.normal();
    for (int k = 0; k < per; ++k) {
      const double x = 2.0 * rng.uniform() - 1.0;
      const double mu = closedForm(code, b0 + b1 * x + u).mu;
      double y = 0, n = 1;
      if (GLMDISTRIBUTION(code) == model::kBinomial) {
        n = 5 + static_cast<int>(36 * rng.uniform());
        for (int t = 0; t < n; ++t) y += rng.uniform() < mu ? 1 : 0;
      } else {
        y = rng.poisson(mu);
      }
      d.y.push_back(y);
      d.n.push_back(n);
      d.x.push_back(x);
      d.block.push_back(b);
    }
  }
  return d;
}

struct Estimates {
  double s2 = 0, b0 = 0, b1 = 0;
};

// V^-1 (full, from the lower Cholesky factor) and P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1.
struct Projection {
  std::vector<double> Vi, P;
  double A[2][2] = {};  // (X'V^-1 X)^-1
  std::vector<double> ViX;  // n x 2
};

// V = s2 A Z Z' A + W^-1 with A = diag(a) (a empty: the identity).
Projection project(const GlmData& d, const std::vector<double>& w, double s2, const std::vector<double>& a = {}) {
  const int n = static_cast<int>(d.y.size());
  auto scale = [&](int i) { return a.empty() ? 1.0 : a[i]; };
  Projection p;
  p.Vi.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      p.Vi[static_cast<std::size_t>(j) * n + i] =
          (d.block[i] == d.block[j] ? s2 * scale(i) * scale(j) : 0.0) + (i == j ? 1.0 / w[i] : 0.0);
  int info = 0;
  dpotrf_("L", &n, p.Vi.data(), &n, &info);
  dpotri_("L", &n, p.Vi.data(), &n, &info);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) p.Vi[static_cast<std::size_t>(j) * n + i] = p.Vi[static_cast<std::size_t>(i) * n + j];
  p.ViX.assign(2 * static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double v = p.Vi[static_cast<std::size_t>(j) * n + i];
      p.ViX[i] += v;
      p.ViX[n + i] += v * d.x[j];
    }
  double M[2][2] = {};
  for (int i = 0; i < n; ++i) {
    M[0][0] += p.ViX[i];
    M[0][1] += p.ViX[n + i];
    M[1][1] += d.x[i] * p.ViX[n + i];
  }
  const double det = M[0][0] * M[1][1] - M[0][1] * M[0][1];
  p.A[0][0] = M[1][1] / det;
  p.A[1][1] = M[0][0] / det;
  p.A[0][1] = p.A[1][0] = -M[0][1] / det;
  p.P = p.Vi;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) s += p.ViX[a * n + i] * p.A[a][b] * p.ViX[b * n + j];
      p.P[static_cast<std::size_t>(j) * n + i] -= s;
    }
  return p;
}

// REML of the working variates z with weights w and the random design A Z: Fisher scoring on
// the block variance, then the GLS fixed effects and the BLUPs; returns the linear predictor
// eta = X b + A Z u, or X b alone when `marginal`.
std::vector<double> remlStep(const GlmData& d, const std::vector<double>& z, const std::vector<double>& w,
                             Estimates& e, const std::vector<double>& a = {}, bool marginal = false) {
  const int n = static_cast<int>(z.size()), B = d.blocks;
  auto scale = [&](int i) { return a.empty() ? 1.0 : a[i]; };
  for (int it = 0; it < 500; ++it) {
    const Projection p = project(d, w, e.s2, a);
    std::vector<double> Pz(n, 0.0), ZPZ(static_cast<std::size_t>(B) * B, 0.0), ZtPz(B, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double v = p.P[static_cast<std::size_t>(j) * n + i];
        Pz[i] += v * z[j];
        ZPZ[static_cast<std::size_t>(d.block[j]) * B + d.block[i]] += scale(i) * scale(j) * v;
      }
    double trace = 0, info = 0, quad = 0;
    for (int i = 0; i < n; ++i) ZtPz[d.block[i]] += scale(i) * Pz[i];
    for (int b = 0; b < B; ++b) {
      trace += ZPZ[static_cast<std::size_t>(b) * B + b];
      quad += ZtPz[b] * ZtPz[b];
      for (int c = 0; c < B; ++c) info += std::pow(ZPZ[static_cast<std::size_t>(c) * B + b], 2);
    }
    const double step = (-0.5 * trace + 0.5 * quad) / (0.5 * info);
    e.s2 = std::max(e.s2 + step, 1e-10);
    if (std::abs(step) < 1e-13 * std::max(e.s2, 1e-6)) break;
  }
  const Projection p = project(d, w, e.s2, a);
  double r0 = 0, r1 = 0;
  for (int i = 0; i < n; ++i) {
    r0 += p.ViX[i] * z[i];
    r1 += p.ViX[n + i] * z[i];
  }
  e.b0 = p.A[0][0] * r0 + p.A[0][1] * r1;
  e.b1 = p.A[1][0] * r0 + p.A[1][1] * r1;
  std::vector<double> resid(n), u(B, 0.0), eta(n);
  for (int i = 0; i < n; ++i) resid[i] = z[i] - e.b0 - e.b1 * d.x[i];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) u[d.block[i]] += e.s2 * scale(i) * p.Vi[static_cast<std::size_t>(j) * n + i] * resid[j];
  for (int i = 0; i < n; ++i) eta[i] = e.b0 + e.b1 * d.x[i] + (marginal ? 0.0 : scale(i) * u[d.block[i]]);
  return eta;
}

// Penalised quasi-likelihood: working variates and weights from eta, REML of them, until the
// variance and the fixed effects are stable to 1e-10. The marginal form takes eta = X b and
// the random design D^-1 Z, D = diag((dmu/deta) / sqrt(var(mu))), so that on the data scale
// Var(y) = var^1/2 Z G Z' var^1/2 + var / n.
Estimates pql(std::int32_t code, const GlmData& d, bool marginal = false) {
  const int n = static_cast<int>(d.y.size());
  const bool binomial = GLMDISTRIBUTION(code) == model::kBinomial;
  std::vector<double> eta(n), z(n), w(n), a(marginal ? n : 0);
  for (int i = 0; i < n; ++i) {
    const double p = (d.y[i] + 0.5) / (d.n[i] + 1.0);
    eta[i] = binomial ? (code == kGlmLogit ? std::log(p / (1 - p)) : 0.0) : (code == kGlmLog ? std::log(d.y[i] + 0.5) : std::sqrt(d.y[i] + 0.5));
  }
  Estimates e;
  e.s2 = 0.1;
  for (int outer = 0; outer < 500; ++outer) {
    for (int i = 0; i < n; ++i) {
      const Closed f = closedForm(code, eta[i]);
      const double y = binomial ? d.y[i] / d.n[i] : d.y[i];
      const double var = binomial ? f.mu * (1 - f.mu) : f.mu;
      w[i] = f.delta * f.delta * d.n[i] / var;
      z[i] = eta[i] + (y - f.mu) / f.delta;
      if (marginal) a[i] = std::sqrt(var) / f.delta;
    }
    const Estimates before = e;
    eta = remlStep(d, z, w, e, a, marginal);
    if (std::abs(e.s2 - before.s2) < 1e-10 && std::abs(e.b0 - before.b0) < 1e-10 &&
        std::abs(e.b1 - before.b1) < 1e-10)
      break;
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// The program on a command file.

struct ProgramRun {
  fs::path dir;
  int status = 0;
  std::string ksr, screen;
};

ProgramRun runJob(const std::string& tag, const std::string& ks, const std::string& csv) {
  ProgramRun r;
  r.dir = scratch("glm_" + tag);
  std::ofstream(r.dir / "job.ks") << ks;
  std::ofstream(r.dir / "data.csv") << csv;
  r.status = korvane_test::shell("cd '" + r.dir.string() + "' && timeout 120 " + KORVANE_BINARY +
                                 " job.ks < /dev/null > screen.txt 2>&1");
  r.ksr = korvane_test::fileText((r.dir / "job.ksr").string());
  r.screen = korvane_test::fileText((r.dir / "screen.txt").string());
  return r;
}

std::string csvOf(const GlmData& d) {
  std::ostringstream o;
  o.precision(17);
  o << "block,x,y,n\n";
  for (std::size_t i = 0; i < d.y.size(); ++i)
    o << 'B' << d.block[i] + 1 << ',' << d.x[i] << ',' << d.y[i] << ',' << d.n[i] << '\n';
  return o.str();
}

// `before` holds lines that go before the data line.
std::string commandFile(const std::string& response, const std::string& before = "") {
  return "GLMM check\n block !A\n x\n y\n n\n" + before + "data.csv !SKIP 1 !EXTRA 6\n" + response +
         " ~ mu x !r block\n";
}

// The block variance from the .ksv file and mu and x from the .kss file.
Estimates readEstimates(const fs::path& dir) {
  Estimates e;
  for (const std::string& line : korvane_test::linesOf((dir / "job.ksv").string()))
    if (line.rfind("\"block", 0) == 0) e.s2 = std::stod(line.substr(line.rfind(',') + 1));
  for (const std::string& line : korvane_test::linesOf((dir / "job.kss").string())) {
    std::istringstream f(line);
    std::string term, cls, sol;
    std::getline(f, term, ',');
    std::getline(f, cls, ',');
    std::getline(f, sol, ',');
    if (term == "mu") e.b0 = std::stod(sol);
    if (term == "x") e.b1 = std::stod(sol);
  }
  return e;
}

void expectOracle(const std::string& tag, std::int32_t code, const std::string& response,
                  const GlmData& d, bool marginal = false) {
  const ProgramRun r = runJob(tag, commandFile(response), csvOf(d));
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.ksr.find("LogL Converged"), std::string::npos) << r.ksr;
  EXPECT_NE(r.ksr.find("Adjusted LogLikelihood suitable for comparing GLMM models"), std::string::npos);
  const Estimates k = readEstimates(r.dir), o = pql(code, d, marginal);
  EXPECT_NEAR(k.s2, o.s2, 1e-4 * o.s2) << tag;
  EXPECT_NEAR(k.b0, o.b0, 1e-5) << tag;
  EXPECT_NEAR(k.b1, o.b1, 1e-5) << tag;
  if (!marginal) return;
  // The residual file's mean (its seventh column) of a marginal fit is that of the fixed terms.
  const auto lines = korvane_test::linesOf((r.dir / "job.ksy").string());
  ASSERT_EQ(lines.size(), d.y.size() + 1) << tag;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::istringstream f(lines[i]);
    std::string item;
    for (int c = 0; c < 7; ++c) std::getline(f, item, ',');
    EXPECT_NEAR(std::stod(item), closedForm(code, k.b0 + k.b1 * d.x[i - 1]).mu, 1e-4) << tag << ' ' << lines[i];
  }
}

TEST(GlmFit, BinomialLogitCountsOutOfTotalsMatchesPql) {
  expectOracle("logit", kGlmLogit, "y !BIN !TOT n", simulate(kGlmLogit, 30, 10, -0.4, 0.8, 0.5, 2201));
}

TEST(GlmFit, PoissonLogMatchesPql) {
  expectOracle("log", kGlmLog, "y !POI", simulate(kGlmLog, 25, 10, 1.0, 0.4, 0.3, 2202));
}

TEST(GlmFit, PoissonSqrtMatchesPql) {
  expectOracle("sqrt", kGlmSqrt, "y !POI !SQRT", simulate(kGlmSqrt, 25, 10, 2.5, 0.4, 0.15, 2203));
}

// Marginal fits: the working variates from X b alone and the random design scaled per record;
// the same model with unequal binomial totals and with Poisson counts.
TEST(GlmFit, MarginalFitsMatchTheirDenseModel) {
  expectOracle("marginal_logit", kGlmLogit, "y !BIN !TOT n !MAR", simulate(kGlmLogit, 24, 8, -0.2, 0.7, 0.4, 2207),
               true);
  expectOracle("marginal_log", kGlmLog, "y !POI !MAR", simulate(kGlmLog, 20, 6, 0.8, 0.4, 0.3, 2208), true);
}

// A normal response with record weights and its scale fixed at 1 (!DIS 1): REML with
// V = s2 ZZ' + W^-1, the same dense REML as the working variates use, once.
TEST(GlmFit, WeightedNormalResponseMatchesDenseReml) {
  Rng rng(2206);
  GlmData d;
  d.blocks = 20;
  for (int b = 0; b < d.blocks; ++b) {
    const double u = std::sqrt(0.6) * rng.normal();
    for (int k = 0; k < 8; ++k) {
      const double x = 2 * rng.uniform() - 1, w = 0.5 + 2.5 * rng.uniform();
      d.x.push_back(x);
      d.n.push_back(w);
      d.block.push_back(b);
      d.y.push_back(1.0 + 0.5 * x + u + rng.normal() / std::sqrt(w));
    }
  }
  const ProgramRun r = runJob("weighted", commandFile("y !WT n !DIS 1"), csvOf(d));
  ASSERT_EQ(r.status, 0) << r.screen;
  EXPECT_NE(r.ksr.find("LogL Converged"), std::string::npos) << r.ksr;
  Estimates o;
  o.s2 = 0.1;
  remlStep(d, d.y, d.n, o);
  const Estimates k = readEstimates(r.dir);
  EXPECT_NEAR(k.s2, o.s2, 1e-4 * o.s2);
  EXPECT_NEAR(k.b0, o.b0, 1e-5);
  EXPECT_NEAR(k.b1, o.b1, 1e-5);
}

// The residual file of a GLM: working variate, linear predictor and working residual, then
// the observed proportion, the fitted mean of the link, their difference and the weight.
TEST(GlmFit, ResidualFileShowsBothScales) {
  const GlmData d = simulate(kGlmProbit, 8, 6, 0.2, 0.5, 0.3, 2204);
  const ProgramRun r = runJob("ksy", commandFile("y !BIN !PROBIT !TOT n"), csvOf(d));
  ASSERT_EQ(r.status, 0) << r.screen;
  const auto lines = korvane_test::linesOf((r.dir / "job.ksy").string());
  ASSERT_EQ(lines.size(), d.y.size() + 1);
  EXPECT_EQ(lines[0], "Record, Response, PValue, Residual, HatValue, Observed, Mu, RawResidual, Weight");
  for (std::size_t k = 1; k < lines.size(); ++k) {
    std::vector<double> v;
    std::istringstream f(lines[k]);
    for (std::string item; std::getline(f, item, ',');) v.push_back(std::stod(item));
    ASSERT_EQ(v.size(), 9u) << lines[k];
    const double y = d.y[k - 1] / d.n[k - 1], eta = v[2];
    const Closed c = closedForm(kGlmProbit, eta);
    EXPECT_NEAR(v[3], v[1] - eta, 2e-7) << lines[k];
    EXPECT_NEAR(v[5], y, 1e-7) << lines[k];
    EXPECT_NEAR(v[6], c.mu, 2e-7) << lines[k];
    EXPECT_NEAR(v[7], y - c.mu, 2e-7) << lines[k];
    EXPECT_NEAR(v[8], c.delta * c.delta * d.n[k - 1] / (c.mu * (1 - c.mu)), 2e-5 * v[8] + 1e-5) << lines[k];
  }
}

// True when the report holds a word that a non-finite number prints as (nan, inf, ...).
bool hasNonFiniteWord(const std::string& text) {
  static const std::set<std::string> words = {"nan", "NaN", "inf", "Inf", "Infinity"};
  const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < text.size();) {
    if (!isWordChar(text[i])) { ++i; continue; }
    size_t end = i;
    while (end < text.size() && isWordChar(text[end])) ++end;
    if (words.count(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// A second cycle reads the model line afresh and repeats the fit.
TEST(GlmFit, SecondCycleRepeatsTheFit) {
  const GlmData d = simulate(kGlmLogit, 10, 6, 0.2, 0.5, 0.3, 2205);
  const ProgramRun r = runJob("cycle", commandFile("y !BIN !TOT n", "!CYCLE 1 2\n"), csvOf(d));
  ASSERT_EQ(r.status, 0) << r.screen;
  const std::string label = "Adjusted LogLikelihood suitable for comparing GLMM models: ";
  std::vector<std::string> values;
  for (size_t at = r.ksr.find(label); at != std::string::npos; at = r.ksr.find(label, at + 1)) {
    const size_t from = at + label.size();
    values.push_back(r.ksr.substr(from, r.ksr.find_first_of(" \n", from) - from));
  }
  ASSERT_EQ(values.size(), 2u) << r.ksr;
  EXPECT_EQ(values[0], values[1]);
  EXPECT_EQ(r.ksr.find("two or more traits"), std::string::npos) << r.ksr;
}

// Bad data are Aborts naming the record; degenerate data give a Warning and a finite fit.
TEST(GlmFit, BadAndDegenerateData) {
  const std::string base = "B1,3,10\nB1,4,10\nB2,5,10\nB2,6,10\nB3,2,10\nB3,7,10\n";
  struct Case {
    std::string tag, response, csv, message;
    bool fitted;
  };
  const Case cases[] = {
      {"count", "y !BIN !TOT n", base + "B4,12,10\n", "Abort: Binomial count 12.0 is outside 0..total at record 7", false},
      {"total0", "y !BIN !TOT n", base + "B4,2,0\nB4,1,-3\n", "Abort: Binomial total 0.0 is not positive at record 7 (2 records)", false},
      {"totalNA", "y !BIN !TOT n", base + "B4,2,NA\n", "Abort: Binomial total is missing at record 7", false},
      {"prop", "y !BIN", "B1,0.2,1\nB1,1.5,1\nB2,0.3,1\nB2,0.5,1\n", "Abort: Binomial proportion 1.5 is outside 0..1 at record 2", false},
      {"negative", "y !POI", base + "B4,-2,1\n", "Abort: Poisson count -2.0 is negative at record 7", false},
      {"separated", "y !BIN !TOT n", "B9,10,10\nB9,10,10\n" + base + "B4,0,8\nB4,0,9\n",
       "Warning: 4 binomial records fitted at a bound: only 0s or only 1s in a level?", true},
      {"zerolevel", "y !POI", "B9,0,1\nB9,0,1\n" + base, "Warning: 2 Poisson means fitted at the bound: only zero counts in a level?", true},
      {"zeroweight", "y !POI !WT n", base + "B4,3,0\n", "Note: 1 record(s) of zero weight left out of the sum of log weights.", true},
      {"allzero", "y !POI", "B1,0,1\nB1,0,1\nB2,0,1\nB2,0,1\n", "Warning: All Poisson counts are 0: the fit ends at the bound of the log link.", true},
      // Responses with a total are counts only when their mean exceeds 1 (here it is 1).
      {"meanone", "y !BIN !TOT n", "B1,0,10\nB1,1,10\nB2,0,10\nB2,3,10\n",
       "responses are read as counts out of the total only when their mean exceeds 1", false},
      // A distribution outside the table is an Error; its records are fitted as they are.
      {"gamma", "y !GAM", base, "Error: Requested GLM distribution/link not implemented.", true},
  };
  for (const Case& c : cases) {
    // The separated levels are fixed, so that their effects run to the bound.
    const std::string model = c.tag == "separated" || c.tag == "zerolevel" ? " ~ mu block\n" : " ~ mu !r block\n";
    const ProgramRun r = runJob(c.tag, "GLM data\n block !A\n y\n n\ndata.csv !SKIP 1\n" + c.response + model,
                         "block,y,n\n" + c.csv);
    EXPECT_NE(r.ksr.find(c.message), std::string::npos) << c.tag << '\n' << r.ksr;
    EXPECT_EQ(r.ksr.find("LogL= ") != std::string::npos, c.fitted) << c.tag;
    EXPECT_FALSE(hasNonFiniteWord(r.ksr)) << c.tag << r.ksr;
    if (c.tag == "separated" || c.tag == "zerolevel") {
      EXPECT_NE(r.ksr.find("LogL Converged"), std::string::npos) << c.tag << r.ksr;
    }
  }
}

}  // namespace
}  // namespace korvane::reml::testing
