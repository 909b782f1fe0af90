// Factor-analytic genetic covariance across the sites of a simulated multi-environment trial
// (7 sites, 48 varieties, two replicates, rank-2 loadings): fa2(Site).Variety and
// xfa2(Site).Variety run by the program must reach the REML optimum that an independent
// dense computation finds. The dense REML uses V = Z G Z' + σ²I block by variety (varieties are
// independent, Site is fixed) and is optimised by BFGS over Λ (λ_12 = 0 fixes the rotation),
// log ψ and log σ².
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "fitjob.h"

namespace korvane::reml::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kSites = 7, kFactors = 2;

// The trial: yield by record with its site (1..7) and variety.
struct Trial {
  std::vector<double> y;
  std::vector<int> site, variety;
  int varieties = 0;
};

Trial readTrial() {
  const Data d = readCsv(std::string(KORVANE_SOURCE_DIR) + "/examples/fa_met.csv", 3);
  Trial t;
  t.y = d.y;
  t.site = d.factors[0];
  t.variety = d.factors[1];
  t.varieties = d.levels[1];
  return t;
}

using Matrix = std::vector<double>;  // row-major

// ΛΛ' + Ψ from (ψ, Λ by columns) as the program orders them.
Matrix covariance(const std::vector<double>& psi, const std::vector<double>& L) {
  Matrix G(kSites * kSites, 0.0);
  for (int i = 0; i < kSites; ++i)
    for (int j = 0; j < kSites; ++j) {
      double g = i == j ? psi[i] : 0.0;
      for (int t = 0; t < kFactors; ++t) g += L[t * kSites + i] * L[t * kSites + j];
      G[i * kSites + j] = g;
    }
  return G;
}

// Cholesky in place (lower, row-major); false when not positive definite.
bool cholesky(Matrix& A, int n) {
  for (int j = 0; j < n; ++j) {
    double d = A[j * n + j];
    for (int k = 0; k < j; ++k) d -= A[j * n + k] * A[j * n + k];
    if (d <= 0.0) return false;
    A[j * n + j] = std::sqrt(d);
    for (int i = j + 1; i < n; ++i) {
      double s = A[i * n + j];
      for (int k = 0; k < j; ++k) s -= A[i * n + k] * A[j * n + k];
      A[i * n + j] = s / A[j * n + j];
    }
  }
  return true;
}

// x := A^-1 x with the Cholesky factor of A.
void cholSolve(const Matrix& F, int n, double* x) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < i; ++k) x[i] -= F[i * n + k] * x[k];
    x[i] /= F[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    for (int k = i + 1; k < n; ++k) x[i] -= F[k * n + i] * x[k];
    x[i] /= F[i * n + i];
  }
}

// REML criterion (n - p) ln 2π + ln|V| + ln|X'V^-1 X| + y'Py for site means as the fixed
// effects; infinite when G or V is not positive definite.
double criterion(const Trial& t, const Matrix& G, double s2) {
  const int n = static_cast<int>(t.y.size()), p = kSites, w = p + 1;
  Matrix XVX(w * w, 0.0);  // [X y]' V^-1 [X y]
  double logdetV = 0.0;
  for (int v = 1; v <= t.varieties; ++v) {
    std::vector<int> rec;
    for (int r = 0; r < n; ++r)
      if (t.variety[r] == v) rec.push_back(r);
    const int b = static_cast<int>(rec.size());
    Matrix V(b * b);
    for (int i = 0; i < b; ++i)
      for (int j = 0; j < b; ++j)
        V[i * b + j] = G[(t.site[rec[i]] - 1) * kSites + t.site[rec[j]] - 1] + (i == j ? s2 : 0.0);
    if (!cholesky(V, b)) return INFINITY;
    for (int i = 0; i < b; ++i) logdetV += 2.0 * std::log(V[i * b + i]);
    std::vector<double> cols(w * b, 0.0), solved;
    for (int i = 0; i < b; ++i) {
      cols[(t.site[rec[i]] - 1) * b + i] = 1.0;
      cols[p * b + i] = t.y[rec[i]];
    }
    solved = cols;
    for (int c = 0; c < w; ++c) cholSolve(V, b, solved.data() + c * b);
    for (int a = 0; a < w; ++a)
      for (int c = 0; c < w; ++c)
        for (int i = 0; i < b; ++i) XVX[a * w + c] += cols[a * b + i] * solved[c * b + i];
  }
  // Absorbing X: ln|X'V^-1X| and y'Py from the bordered Cholesky factor.
  if (!cholesky(XVX, w)) return INFINITY;
  double logdetX = 0.0;
  for (int i = 0; i < p; ++i) logdetX += 2.0 * std::log(XVX[i * w + i]);
  const double ypy = XVX[p * w + p] * XVX[p * w + p];
  return (n - p) * std::log(2.0 * M_PI) + logdetV + logdetX + ypy;
}

// Parameters of the dense optimiser: Λ with λ_12 = 0 (13 values), ln ψ (7), ln σ².
struct Params {
  std::vector<double> psi, L;
  double s2;
};
constexpr int kFree = 2 * kSites - 1 + kSites + 1;

Params unpack(const std::vector<double>& x) {
  Params q{std::vector<double>(kSites), std::vector<double>(kFactors * kSites, 0.0), 0.0};
  for (int i = 0; i < kSites; ++i) q.L[i] = x[i];
  for (int i = 1; i < kSites; ++i) q.L[kSites + i] = x[kSites + i - 1];
  for (int i = 0; i < kSites; ++i) q.psi[i] = std::exp(x[2 * kSites - 1 + i]);
  q.s2 = std::exp(x[kFree - 1]);
  return q;
}

double objective(const Trial& t, const std::vector<double>& x) {
  const Params q = unpack(x);
  return criterion(t, covariance(q.psi, q.L), q.s2);
}

std::vector<double> gradient(const Trial& t, const std::vector<double>& x) {
  std::vector<double> g(x.size());
  const double h = 1e-6;
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::vector<double> a = x, b = x;
    a[i] += h;
    b[i] -= h;
    g[i] = (objective(t, a) - objective(t, b)) / (2 * h);
  }
  return g;
}

// Plain BFGS with a backtracking line search.
std::vector<double> minimise(const Trial& t, std::vector<double> x) {
  const int n = static_cast<int>(x.size());
  Matrix H(n * n, 0.0);
  for (int i = 0; i < n; ++i) H[i * n + i] = 1e-2;
  double f = objective(t, x);
  std::vector<double> g = gradient(t, x);
  for (int iter = 0, stalled = 0; iter < 500 && stalled < 3; ++iter) {
    double gmax = 0.0;
    for (double v : g) gmax = std::max(gmax, std::abs(v));
    if (gmax < 1e-6) break;
    std::vector<double> d(n, 0.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) d[i] -= H[i * n + j] * g[j];
    double step = 1.0, fn = 0.0;
    std::vector<double> xn(n);
    for (int k = 0; k < 60; ++k, step *= 0.5) {
      for (int i = 0; i < n; ++i) xn[i] = x[i] + step * d[i];
      fn = objective(t, xn);
      if (fn <= f + 1e-4 * step * std::inner_product(g.begin(), g.end(), d.begin(), 0.0)) break;
    }
    const std::vector<double> gn = gradient(t, xn);
    std::vector<double> s(n), yv(n), Hy(n, 0.0);
    for (int i = 0; i < n; ++i) s[i] = xn[i] - x[i], yv[i] = gn[i] - g[i];
    const double sy = std::inner_product(s.begin(), s.end(), yv.begin(), 0.0);
    if (sy > 1e-14) {
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) Hy[i] += H[i * n + j] * yv[j];
      const double yHy = std::inner_product(yv.begin(), yv.end(), Hy.begin(), 0.0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          H[i * n + j] += (sy + yHy) * s[i] * s[j] / (sy * sy) - (Hy[i] * s[j] + s[i] * Hy[j]) / sy;
    }
    stalled = f - fn < 1e-11 ? stalled + 1 : 0;
    x = xn, f = fn, g = gn;
  }
  return x;
}

// The program's fit: the variance parameters of the .ksv file, σ² and the last LogL of the
// .ksr file.
struct ProgramFit {
  std::vector<double> gammas;
  double s2 = 0.0, logl = 0.0;
  std::string finished;
};

ProgramFit runProgram(const std::string& job, const std::string& modelTerm) {
  const fs::path dir = scratch("fa_" + job);
  fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "examples" / "fa_met.csv", dir / "fa_met.csv",
                fs::copy_options::overwrite_existing);
  {
    std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "examples" / "fa_met.ks");
    std::ofstream out(dir / (job + ".ks"));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("fa2(Site).Variety");
      if (at != std::string::npos) line = line.substr(0, at) + modelTerm;
      out << line << '\n';
    }
  }
  const std::string command = "cd '" + dir.string() + "' && timeout 120 " + std::string(KORVANE_BINARY) +
                              " " + job + ".ks < /dev/null > screen.txt 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  ProgramFit fit;
  std::ifstream ksv(dir / (job + ".ksv"));
  for (std::string line; std::getline(ksv, line);) {
    if (line.empty() || line[0] != '"') continue;
    fit.gammas.push_back(std::stod(line.substr(line.rfind(',') + 1)));
  }
  std::ifstream ksr(dir / (job + ".ksr"));
  for (std::string line; std::getline(ksr, line);) {
    std::istringstream f(line);
    std::string label;
    f >> label;
    if (label == "Residual_units") {
      double df = 0, gamma = 0;
      f >> df >> gamma >> fit.s2;
    }
    if (line.size() > 12 && line.compare(5, 7, " LogL= ") == 0) fit.logl = std::stod(line.substr(12));
    if (label == "Finished:") fit.finished = line;
  }
  return fit;
}

// The dense optimum, found once for the tests of this file.
struct DenseOptimum {
  Matrix G;
  double s2, crit;
};

const DenseOptimum& denseOptimum(const Trial& t) {
  static const DenseOptimum opt = [&] {
    // Start from the simulation's own loadings and specific variances.
    std::vector<double> x = {2.0, 1.6, 1.2, 1.8, 0.9, 1.4, 1.1, -0.8, 1.0, 0.2, -1.1, 0.7, -0.3};
    for (double psi : {0.6, 0.8, 0.5, 0.7, 0.6, 0.5, 0.7}) x.push_back(std::log(psi));
    x.push_back(std::log(0.36));
    x = minimise(t, x);
    const Params q = unpack(x);
    return DenseOptimum{covariance(q.psi, q.L), q.s2, objective(t, x)};
  }();
  return opt;
}

// The program's G = σ²(ΛΛ' + Ψ) and its dense criterion.
void expectAtOptimum(const Trial& t, const ProgramFit& fit, double& critOut, Matrix& Gout) {
  ASSERT_NE(fit.finished.find("LogL Converged"), std::string::npos) << fit.finished;
  ASSERT_EQ(fit.gammas.size(), static_cast<std::size_t>((kFactors + 1) * kSites));
  std::vector<double> psi(fit.gammas.begin(), fit.gammas.begin() + kSites);
  std::vector<double> L(fit.gammas.begin() + kSites, fit.gammas.end());
  Gout = covariance(psi, L);
  for (double& g : Gout) g *= fit.s2;
  critOut = criterion(t, Gout, fit.s2);
  const DenseOptimum& opt = denseOptimum(t);
  EXPECT_NEAR(critOut, opt.crit, 1e-6 * std::abs(opt.crit));
  for (int i = 0; i < kSites * kSites; ++i)
    EXPECT_NEAR(Gout[i], opt.G[i], 1e-4 * std::max(1.0, std::abs(opt.G[i]))) << "element " << i;
  EXPECT_NEAR(fit.s2, opt.s2, 1e-4 * opt.s2);
  // The printed log-likelihood is the criterion without the constant, halved and negated.
  const int n = static_cast<int>(t.y.size());
  EXPECT_NEAR(-0.5 * (opt.crit - (n - kSites) * std::log(2.0 * M_PI)), fit.logl, 0.006);
}

TEST(FactorAnalyticTrial, FaAndXfaReachTheDenseRemlOptimum) {
  const Trial t = readTrial();
  double critFa = 0, critXfa = 0;
  Matrix Gfa, Gxfa;
  expectAtOptimum(t, runProgram("fa2", "fa2(Site).Variety"), critFa, Gfa);
  expectAtOptimum(t, runProgram("xfa2", "xfa2(Site).Variety"), critXfa, Gxfa);
  EXPECT_NEAR(critFa, critXfa, 2e-6);  // twice the log-likelihood difference of 1e-6
  for (int i = 0; i < kSites * kSites; ++i) EXPECT_NEAR(Gfa[i], Gxfa[i], 1e-4 * std::max(1.0, std::abs(Gfa[i])));
}

}  // namespace
}  // namespace korvane::reml::testing
