// Factor-analytic genetic covariance across the sites of a simulated multi-environment trial
// (7 sites, 48 varieties, two replicates, rank-2 loadings): fa2(Site).Variety,
// xfa2(Site).Variety and rr2(Site).Variety + diag(Site).Variety run by the program must reach
// the REML optimum that an independent dense computation finds, and so must an xfa2 whose
// specific variances of two sites are held at zero. The dense REML uses V = Z G Z' + σ²I block
// by variety (varieties are independent, Site is fixed) and is optimised by BFGS over Λ
// (λ_12 = 0 fixes the rotation), log ψ of the sites whose ψ is free, and log σ².
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
  int sites = kSites;
};

Trial readTrial(const std::string& path = std::string(KORVANE_SOURCE_DIR) + "/examples/fa_met.csv") {
  const Data d = readCsv(path, 3);
  Trial t;
  t.y = d.y;
  t.site = d.factors[0];
  t.variety = d.factors[1];
  t.varieties = d.levels[1];
  t.sites = d.levels[0];
  return t;
}

using Matrix = std::vector<double>;  // row-major

// ΛΛ' + Ψ of n sites from (ψ, Λ by columns) as the program orders them.
Matrix covariance(const std::vector<double>& psi, const std::vector<double>& L, int n = kSites) {
  const int k = static_cast<int>(L.size()) / n;
  Matrix G(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double g = i == j ? psi[i] : 0.0;
      for (int t = 0; t < k; ++t) g += L[t * n + i] * L[t * n + j];
      G[i * n + j] = g;
    }
  return G;
}

// Σ_k<m a_k b_k in four interleaved sums: the additions of one sum wait on each other, so
// four run side by side (the dense criteria of the larger trials are mostly these products).
double dot(const double* a, const double* b, int m) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  int k = 0;
  for (; k + 4 <= m; k += 4)
    for (int l = 0; l < 4; ++l) s[l] += a[k + l] * b[k + l];
  for (; k < m; ++k) s[0] += a[k] * b[k];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// Cholesky in place (lower, row-major); false when not positive definite.
bool cholesky(Matrix& A, int n) {
  for (int j = 0; j < n; ++j) {
    const double* row = &A[j * n];
    const double d = A[j * n + j] - dot(row, row, j);
    if (d <= 0.0) return false;
    A[j * n + j] = std::sqrt(d);
    for (int i = j + 1; i < n; ++i) A[i * n + j] = (A[i * n + j] - dot(&A[i * n], row, j)) / A[j * n + j];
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
  const int n = static_cast<int>(t.y.size()), p = t.sites, w = p + 1;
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
        V[i * b + j] = G[(t.site[rec[i]] - 1) * p + t.site[rec[j]] - 1] + (i == j ? s2 : 0.0);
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

// Dense predictions of the genetic effects (site x variety, row-major by site) for G and σ²:
// the BLUP G Z'P y and the prediction error variance of the part with covariance Gpart
// (Gpart - Gpart Z'P Z Gpart on the diagonal), P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1.
// The cell of site s and variety v is β̂_s + û_sv, and its prediction error variance that of
// β_s plus the Gpart part of u_sv: (X'V^-1X)^-1_ss + pev - 2 [(X'V^-1X)^-1 X'V^-1 a]_s with
// a = Z Gpart e_sv (β̂ - β and û - u are correlated through the data).
struct DensePrediction {
  Matrix effect, pev;
  Matrix cell, cellPev;
};

DensePrediction densePrediction(const Trial& t, const Matrix& G, const Matrix& Gpart, double s2) {
  const int n = static_cast<int>(t.y.size()), p = t.sites, w = p + 1;
  struct Block {
    std::vector<int> rec;
    Matrix F, cols, solved;  // Cholesky factor of V, [X y] and V^-1 [X y]
  };
  std::vector<Block> blocks(t.varieties);
  Matrix XVX(w * w, 0.0);
  for (int v = 1; v <= t.varieties; ++v) {
    Block& bk = blocks[v - 1];
    for (int r = 0; r < n; ++r)
      if (t.variety[r] == v) bk.rec.push_back(r);
    const int b = static_cast<int>(bk.rec.size());
    bk.F.assign(b * b, 0.0);
    for (int i = 0; i < b; ++i)
      for (int j = 0; j < b; ++j)
        bk.F[i * b + j] = G[(t.site[bk.rec[i]] - 1) * p + t.site[bk.rec[j]] - 1] + (i == j ? s2 : 0.0);
    EXPECT_TRUE(cholesky(bk.F, b));
    bk.cols.assign(w * b, 0.0);
    for (int i = 0; i < b; ++i) {
      bk.cols[(t.site[bk.rec[i]] - 1) * b + i] = 1.0;
      bk.cols[p * b + i] = t.y[bk.rec[i]];
    }
    bk.solved = bk.cols;
    for (int c = 0; c < w; ++c) cholSolve(bk.F, b, bk.solved.data() + c * b);
    for (int a = 0; a < w; ++a)
      for (int c = 0; c < w; ++c)
        for (int i = 0; i < b; ++i) XVX[a * w + c] += bk.cols[a * b + i] * bk.solved[c * b + i];
  }
  // (X'V^-1X)^-1 column by column, and β.
  Matrix XF(p * p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) XF[i * p + j] = XVX[i * w + j];
  EXPECT_TRUE(cholesky(XF, p));
  Matrix XI(p * p, 0.0);
  for (int c = 0; c < p; ++c) {
    XI[c * p + c] = 1.0;
    cholSolve(XF, p, XI.data() + c * p);
  }
  std::vector<double> beta(p);
  for (int i = 0; i < p; ++i) beta[i] = XVX[i * w + p];
  cholSolve(XF, p, beta.data());
  DensePrediction out{Matrix(p * t.varieties, 0.0), Matrix(p * t.varieties, 0.0), Matrix(p * t.varieties, 0.0),
                      Matrix(p * t.varieties, 0.0)};
  for (int v = 1; v <= t.varieties; ++v) {
    const Block& bk = blocks[v - 1];
    const int b = static_cast<int>(bk.rec.size());
    // P y and P z_s of the block, z_s the records' rows of site s's genetic column times Gpart.
    std::vector<double> Py(b);
    for (int i = 0; i < b; ++i) {
      Py[i] = bk.solved[p * b + i];
      for (int c = 0; c < p; ++c) Py[i] -= bk.solved[c * b + i] * beta[c];
    }
    for (int s = 0; s < p; ++s) {
      double u = 0.0;
      for (int i = 0; i < b; ++i) u += G[s * p + t.site[bk.rec[i]] - 1] * Py[i];
      out.effect[s * t.varieties + v - 1] = u;
      // a = Gpart(s, sites of the records); a'Pa with P restricted to the block.
      std::vector<double> a(b), Va(b);
      for (int i = 0; i < b; ++i) a[i] = Gpart[s * p + t.site[bk.rec[i]] - 1];
      Va = a;
      cholSolve(bk.F, b, Va.data());
      double aPa = 0.0;
      for (int i = 0; i < b; ++i) aPa += a[i] * Va[i];
      std::vector<double> XVa(p, 0.0);
      for (int c = 0; c < p; ++c)
        for (int i = 0; i < b; ++i) XVa[c] += bk.cols[c * b + i] * Va[i];
      for (int c = 0; c < p; ++c)
        for (int d = 0; d < p; ++d) aPa -= XVa[c] * XI[d * p + c] * XVa[d];
      out.pev[s * t.varieties + v - 1] = Gpart[s * p + s] - aPa;
      double cross = 0.0;
      for (int c = 0; c < p; ++c) cross += XI[s * p + c] * XVa[c];
      out.cell[s * t.varieties + v - 1] = beta[s] + u;
      out.cellPev[s * t.varieties + v - 1] = XI[s * p + s] + Gpart[s * p + s] - aPa - 2.0 * cross;
    }
  }
  return out;
}

// Parameters of the dense optimiser: Λ with λ_12 = 0 (13 values), ln ψ of the sites whose
// specific variance is free, ln σ². `zeroPsi` lists the sites (0-based) whose ψ is 0.
struct Params {
  std::vector<double> psi, L;
  double s2;
};
using ZeroPsi = std::vector<int>;

bool heldAtZero(const ZeroPsi& zeroPsi, int i) {
  return std::find(zeroPsi.begin(), zeroPsi.end(), i) != zeroPsi.end();
}

Params unpack(const std::vector<double>& x, const ZeroPsi& zeroPsi) {
  Params q{std::vector<double>(kSites, 0.0), std::vector<double>(kFactors * kSites, 0.0), 0.0};
  for (int i = 0; i < kSites; ++i) q.L[i] = x[i];
  for (int i = 1; i < kSites; ++i) q.L[kSites + i] = x[kSites + i - 1];
  std::size_t at = 2 * kSites - 1;
  for (int i = 0; i < kSites; ++i)
    if (!heldAtZero(zeroPsi, i)) q.psi[i] = std::exp(x[at++]);
  q.s2 = std::exp(x[at]);
  return q;
}

double objective(const Trial& t, const ZeroPsi& z, const std::vector<double>& x) {
  const Params q = unpack(x, z);
  return criterion(t, covariance(q.psi, q.L), q.s2);
}

using Objective = std::function<double(const std::vector<double>&)>;

std::vector<double> gradient(const Objective& f, const std::vector<double>& x) {
  std::vector<double> g(x.size());
  const double h = 1e-6;
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::vector<double> a = x, b = x;
    a[i] += h;
    b[i] -= h;
    g[i] = (f(a) - f(b)) / (2 * h);
  }
  return g;
}

// Plain BFGS with a backtracking line search.
std::vector<double> minimise(const Objective& value, std::vector<double> x) {
  auto slope = [&](const std::vector<double>& v) { return gradient(value, v); };
  const int n = static_cast<int>(x.size());
  Matrix H(n * n, 0.0);
  for (int i = 0; i < n; ++i) H[i * n + i] = 1e-2;
  double f = value(x);
  std::vector<double> g = slope(x);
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
      fn = value(xn);
      if (fn <= f + 1e-4 * step * std::inner_product(g.begin(), g.end(), d.begin(), 0.0)) break;
    }
    const std::vector<double> gn = slope(xn);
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
  std::string notes;  // the " Note:" lines of the .ksr
  // Solutions and standard errors of the .kss file by "term,level" ("rr2(Site).Variety,S1.V01").
  std::map<std::string, std::pair<double, double>> solutions;
};

// The trial's records of the listed sites only (all sites when the list is empty) into dir.
void writeTrial(const fs::path& dir, const std::vector<std::string>& sites) {
  std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "examples" / "fa_met.csv");
  std::ofstream out(dir / "fa_met.csv");
  std::string line;
  std::getline(in, line);
  out << line << '\n';
  while (std::getline(in, line)) {
    const std::string site = line.substr(0, line.find(','));
    if (sites.empty() || std::find(sites.begin(), sites.end(), site) != sites.end()) out << line << '\n';
  }
}

ProgramFit runJob(const fs::path& dir, const std::string& job);

// Runs the example with the model term replaced; `continueFrom` names an earlier job whose
// .ksv the run starts from (a "!C file" line above the title); `qualifiers` go on the data line.
ProgramFit runProgram(const std::string& job, const std::string& modelTerm,
                      const std::vector<std::string>& sites = {}, const std::string& continueFrom = "",
                      const std::string& qualifiers = "") {
  const fs::path dir = scratch("fa_" + job);
  writeTrial(dir, sites);
  {
    std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "examples" / "fa_met.ks");
    std::ofstream out(dir / (job + ".ks"));
    if (!continueFrom.empty()) {
      fs::copy_file(scratch("fa_" + continueFrom) / (continueFrom + ".ksv"), dir / "start.ksv",
                    fs::copy_options::overwrite_existing);
      out << "!C start.ksv\n";
    }
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("fa2(Site).Variety");
      if (at != std::string::npos) line = line.substr(0, at) + modelTerm;
      if (line.rfind("fa_met.csv", 0) == 0) line += qualifiers;
      out << line << '\n';
    }
  }
  return runJob(dir, job);
}

// Runs the command file job.ks of `dir` and reads its fit.
ProgramFit runJob(const fs::path& dir, const std::string& job) {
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
    if (label == "Note:") fit.notes += line + '\n';
  }
  std::ifstream kss(dir / (job + ".kss"));
  for (std::string line; std::getline(kss, line);) {
    std::stringstream f(line);
    std::string term, level, value, se;
    if (!std::getline(f, term, ',') || !std::getline(f, level, ',') || !std::getline(f, value, ',') ||
        !std::getline(f, se))
      continue;
    level.erase(0, level.find_first_not_of(" \t"));
    try {
      fit.solutions[term + "," + level] = {std::stod(value), std::stod(se)};
    } catch (const std::exception&) {
    }
  }
  return fit;
}

// The dense optimum, found once per set of zero specific variances.
struct DenseOptimum {
  Matrix G;
  double s2, crit;
};

// The simulation's own loadings and specific variances, where the dense optimiser starts.
const std::vector<double> kTrueLoadings = {2.0, 1.6, 1.2, 1.8, 0.9, 1.4, 1.1, -0.8, 1.0, 0.2, -1.1, 0.7, -0.3};
const std::vector<double> kTruePsi = {0.6, 0.8, 0.5, 0.7, 0.6, 0.5, 0.7};

const DenseOptimum& denseOptimum(const Trial& t, const ZeroPsi& zeroPsi = {}) {
  static std::map<ZeroPsi, DenseOptimum> found;
  auto at = found.find(zeroPsi);
  if (at != found.end()) return at->second;
  std::vector<double> x = kTrueLoadings;
  for (int i = 0; i < kSites; ++i)
    if (!heldAtZero(zeroPsi, i)) x.push_back(std::log(kTruePsi[i]));
  x.push_back(std::log(0.36));
  x = minimise([&](const std::vector<double>& v) { return objective(t, zeroPsi, v); }, x);
  const Params q = unpack(x, zeroPsi);
  return found[zeroPsi] = DenseOptimum{covariance(q.psi, q.L), q.s2, objective(t, zeroPsi, x)};
}

// The program's G = σ²(ΛΛ' + Ψ) and its dense criterion.
void expectAtOptimum(const Trial& t, const ProgramFit& fit, double& critOut, Matrix& Gout,
                     const ZeroPsi& zeroPsi = {}) {
  ASSERT_NE(fit.finished.find("LogL Converged"), std::string::npos) << fit.finished;
  ASSERT_EQ(fit.gammas.size(), static_cast<std::size_t>((kFactors + 1) * kSites));
  std::vector<double> psi(fit.gammas.begin(), fit.gammas.begin() + kSites);
  std::vector<double> L(fit.gammas.begin() + kSites, fit.gammas.end());
  Gout = covariance(psi, L);
  for (double& g : Gout) g *= fit.s2;
  for (int i : zeroPsi) EXPECT_EQ(psi[i], 0.0) << "site " << i + 1;
  critOut = criterion(t, Gout, fit.s2);
  const DenseOptimum& opt = denseOptimum(t, zeroPsi);
  EXPECT_NEAR(critOut, opt.crit, 1e-6 * std::abs(opt.crit));
  for (int i = 0; i < kSites * kSites; ++i)
    EXPECT_NEAR(Gout[i], opt.G[i], 1e-4 * std::max(1.0, std::abs(opt.G[i]))) << "element " << i;
  EXPECT_NEAR(fit.s2, opt.s2, 1e-4 * opt.s2);
  // The printed log-likelihood is the criterion without the constant, halved and negated.
  const int n = static_cast<int>(t.y.size());
  EXPECT_NEAR(-0.5 * (opt.crit - (n - kSites) * std::log(2.0 * M_PI)), fit.logl, 0.006);
}

// Name of the level of site s (0-based) and variety v (1-based) in the solution file.
std::string levelName(const char* prefix, int s, int v) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%d.V%02d", prefix, s + 1, v);
  return name;
}

// The predicted values and standard errors of a job's .kpv file by "site,variety".
std::map<std::string, std::pair<double, double>> predictions(const std::string& job) {
  std::map<std::string, std::pair<double, double>> values;
  std::ifstream kpv(scratch("fa_" + job) / (job + ".kpv"));
  for (std::string line; std::getline(kpv, line);) {
    std::istringstream f(line);
    double value = 0, se = 0;
    std::string code, site, variety;
    if (f >> value >> se >> code >> site >> variety) values[site + "," + variety] = {value, se};
  }
  return values;
}

const std::string kPredictCells = "\nPREDICT Site Variety";

// Every site x variety cell predicted by the program (value and standard error) equals the
// dense BLUP of β_s + u_sv and its prediction error at the program's estimates G and σ².
void expectDenseCells(const Trial& t, const std::string& job, const Matrix& G, double s2) {
  const DensePrediction dense = densePrediction(t, G, G, s2);
  const auto predicted = predictions(job);
  ASSERT_EQ(predicted.size(), static_cast<std::size_t>(kSites * t.varieties)) << job;
  for (int s = 0; s < kSites; ++s)
    for (int v = 1; v <= t.varieties; ++v) {
      std::string cell = levelName("S", s, v);  // "S3.V07" -> "S3,V07"
      cell[cell.find('.')] = ',';
      const std::size_t at = s * t.varieties + v - 1;
      EXPECT_NEAR(predicted.at(cell).first, dense.cell[at], 1e-3) << job << ' ' << cell;
      EXPECT_NEAR(predicted.at(cell).second, std::sqrt(dense.cellPev[at]), 1e-3) << job << ' ' << cell;
    }
}

// fa2 and xfa2 reach the same dense optimum; fa2's predicted cells are the dense ones. The
// minimum-degree order (!EQN 2), which starts the xfa factors' degrees above their varieties'
// sites, changes nothing in the fit.
TEST(FactorAnalyticTrial, FaAndXfaReachTheDenseRemlOptimum) {
  const Trial t = readTrial();
  double critFa = 0, critXfa = 0;
  Matrix Gfa, Gxfa;
  const ProgramFit fa = runProgram("fa2", "fa2(Site).Variety" + kPredictCells);
  expectAtOptimum(t, fa, critFa, Gfa);
  expectDenseCells(t, "fa2", Gfa, fa.s2);
  expectAtOptimum(t, runProgram("xfa2", "xfa2(Site).Variety"), critXfa, Gxfa);
  double critRefined = 0;
  Matrix Grefined;
  const ProgramFit refined = runProgram("xfa2eqn2", "xfa2(Site).Variety", {}, "", " !EQN 2");
  expectAtOptimum(t, refined, critRefined, Grefined);
  EXPECT_NE(korvane_test::fileText((scratch("fa_xfa2eqn2") / "screen.txt").string()).find("Using !EQNORDER 2"),
            std::string::npos);
  EXPECT_NEAR(critFa, critXfa, 2e-6);  // twice the log-likelihood difference of 1e-6
  for (int i = 0; i < kSites * kSites; ++i) EXPECT_NEAR(Gfa[i], Gxfa[i], 1e-4 * std::max(1.0, std::abs(Gfa[i])));
}

// The factor-analytic component written second (Variety.xfa2(Site)): the site and factor
// levels of a variety are consecutive equations, the factors after the sites. The fit must
// reach the dense optimum as the site-first order does, with the same effects for every
// variety's sites and factors, and both layouts' predicted cells are the dense ones.
TEST(FactorAnalyticTrial, XfaWrittenSecondMatchesSiteFirst) {
  const Trial t = readTrial();
  double critFirst = 0, critSecond = 0;
  Matrix Gfirst, Gsecond;
  const ProgramFit first = runProgram("xfa2first", "xfa2(Site).Variety" + kPredictCells);
  const ProgramFit second = runProgram("xfa2second", "Variety.xfa2(Site)" + kPredictCells);
  expectAtOptimum(t, first, critFirst, Gfirst);
  expectAtOptimum(t, second, critSecond, Gsecond);
  EXPECT_NEAR(critFirst, critSecond, 2e-6);
  for (int i = 0; i < kSites * kSites; ++i)
    EXPECT_NEAR(Gfirst[i], Gsecond[i], 1e-4 * std::max(1.0, std::abs(Gfirst[i])));
  for (int v = 1; v <= t.varieties; ++v)
    for (const auto& [prefix, count] : {std::pair{"S", kSites}, std::pair{"F", kFactors}})
      for (int s = 0; s < count; ++s) {
        const std::string level = levelName(prefix, s, v);  // "S3.V07"
        const std::string swapped = level.substr(level.find('.') + 1) + "." + level.substr(0, level.find('.'));
        ASSERT_TRUE(first.solutions.count("xfa2(Site).Variety," + level)) << level;
        ASSERT_TRUE(second.solutions.count("Variety.xfa2(Site)," + swapped)) << swapped;
        EXPECT_NEAR(first.solutions.at("xfa2(Site).Variety," + level).first,
                    second.solutions.at("Variety.xfa2(Site)," + swapped).first, 1e-3)
            << level;
      }
  expectDenseCells(t, "xfa2first", Gfirst, first.s2);
  expectDenseCells(t, "xfa2second", Gsecond, second.s2);
}

// rr2 + diag spans the same ΛΛ' + Ψ as fa2, with every site's level effect of the rr term a
// combination of the factor effects, rebuilt after each solve. The effects, summed over the two
// terms, are the dense BLUPs, and the rr effects' standard errors the dense prediction errors
// of the ΛΛ' part; the predicted cells carry the rr levels through their factors.
TEST(FactorAnalyticTrial, ReducedRankWithDiagonalReachesTheDenseOptimum) {
  const Trial t = readTrial();
  double crit = 0;
  Matrix G;
  const ProgramFit fit = runProgram("rr2diag", "rr2(Site).Variety diag(Site).Variety" + kPredictCells);
  expectAtOptimum(t, fit, crit, G);
  expectDenseCells(t, "rr2diag", G, fit.s2);
  const std::vector<double> L(fit.gammas.begin() + kSites, fit.gammas.end());
  Matrix common = covariance(std::vector<double>(kSites, 0.0), L);
  for (double& g : common) g *= fit.s2;
  const DensePrediction dense = densePrediction(t, G, common, fit.s2);
  for (int s = 0; s < kSites; ++s)
    for (int v = 1; v <= t.varieties; ++v) {
      const auto rr = fit.solutions.at("rr2(Site).Variety," + levelName("S", s, v));
      const auto diag = fit.solutions.at("diag(Site).Variety," + levelName("S", s, v));
      double factors = 0.0;
      for (int f = 0; f < kFactors; ++f)
        factors += L[f * kSites + s] * fit.solutions.at("rr2(Site).Variety," + levelName("F", f, v)).first;
      // The .ksv holds the loadings after the last update, the solutions those of the last solve.
      EXPECT_NEAR(rr.first, factors, 3e-4) << levelName("S", s, v);
      EXPECT_NEAR(rr.first + diag.first, dense.effect[s * t.varieties + v - 1], 1e-3) << levelName("S", s, v);
      EXPECT_NEAR(rr.second, std::sqrt(dense.pev[s * t.varieties + v - 1]), 1e-3) << levelName("S", s, v);
    }
}

// xfa2 with the specific variances of sites 2 and 6 started at zero, written first or second:
// they stay at zero, and the fit reaches the dense optimum of the model with ψ_2 = ψ_6 = 0. The
// predicted cells of those two sites come from the factors, the others from their own equations.
TEST(FactorAnalyticTrial, ZeroSpecificVariancesReachTheDenseOptimum) {
  const Trial t = readTrial();
  std::ostringstream start;
  for (int i = 0; i < kSites; ++i) start << ' ' << (i == 1 || i == 5 ? 0.0 : kTruePsi[i]);
  for (int i = 0; i < kSites; ++i) start << ' ' << kTrueLoadings[i];
  start << " 0";
  for (int i = kSites; i < 2 * kSites - 1; ++i) start << ' ' << kTrueLoadings[i];
  const std::string xfa = "xfa2(Site" + start.str() + ")";
  for (const auto& [job, term] : {std::pair{"xfa2zero", xfa + ".Variety"}, std::pair{"xfa2zerosecond", "Variety." + xfa}}) {
    double crit = 0;
    Matrix G;
    const ProgramFit fit = runProgram(job, term + kPredictCells);
    expectAtOptimum(t, fit, crit, G, {1, 5});
    expectDenseCells(t, job, G, fit.s2);
  }
  // Traced, the factor rows that took the zero-variance levels' data are listed ("PRR") and
  // the selected inverse of those levels is noted per term ("E91_ci").
  const fs::path dir = scratch("fa_xfa2zero");
  ASSERT_EQ(korvane_test::runKorvane(dir, "-LD xfa2zero.ks").status, 0);
  const std::string listing = korvane_test::fileText((dir / "xfa2zero.ksl").string());
  EXPECT_NE(listing.find("\nPRR"), std::string::npos);
  EXPECT_NE(listing.find("\nE91_ci"), std::string::npos);
}

// fa1 over three sites has as many parameters as us(Site). Over sites 2, 5 and 7 the us optimum
// has a one-factor form with positive specific variances (λ_i² = G_ij G_ik / G_jk inside
// (0, G_ii), checked here), so both fits reach the same G and the same REML criterion.
TEST(FactorAnalyticTrial, OneFactorOverThreeSitesEqualsUnstructured) {
  const std::vector<std::string> sites = {"S2", "S5", "S7"};
  const ProgramFit fa1 = runProgram("fa1three", "fa1(Site).Variety", sites);
  const ProgramFit us = runProgram("usthree", "us(Site).Variety", sites);
  ASSERT_NE(fa1.finished.find("LogL Converged"), std::string::npos) << fa1.finished;
  ASSERT_NE(us.finished.find("LogL Converged"), std::string::npos) << us.finished;
  ASSERT_EQ(fa1.gammas.size(), 6u);
  ASSERT_EQ(us.gammas.size(), 6u);
  const Trial t = readTrial((scratch("fa_usthree") / "fa_met.csv").string());
  ASSERT_EQ(t.sites, 3);
  Matrix Gus(9), Gfa = covariance({fa1.gammas[0], fa1.gammas[1], fa1.gammas[2]},
                                  {fa1.gammas[3], fa1.gammas[4], fa1.gammas[5]}, 3);
  for (int i = 0, q = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j, ++q) Gus[i * 3 + j] = Gus[j * 3 + i] = us.gammas[q] * us.s2;
  for (double& g : Gfa) g *= fa1.s2;
  for (auto [i, j, k] : {std::array{0, 1, 2}, std::array{1, 0, 2}, std::array{2, 0, 1}}) {
    const double common = Gus[i * 3 + j] * Gus[i * 3 + k] / Gus[j * 3 + k];
    EXPECT_GT(common, 0.0);
    EXPECT_LT(common, 0.95 * Gus[i * 3 + i]) << "site " << i + 1;
  }
  for (int i = 0; i < 3; ++i) EXPECT_GT(fa1.gammas[i], 0.0);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(Gfa[i], Gus[i], 1e-3 * std::max(1.0, std::abs(Gus[i]))) << i;
  const double critFa = criterion(t, Gfa, fa1.s2), critUs = criterion(t, Gus, us.s2);
  EXPECT_NEAR(critFa, critUs, 2e-6 * std::abs(critUs));
}

// A two-factor fit started with !C from the .ksv of the one-factor fit of the same structure
// takes that file's values for its first factor and reaches the two-factor dense optimum.
TEST(FactorAnalyticTrial, TwoFactorsContinuedFromOneFactorReachTheDenseOptimum) {
  const Trial t = readTrial();
  const std::pair<std::string, std::string> terms[] = {
      {"fa1(Site).Variety", "fa2(Site).Variety"},
      {"xfa1(Site).Variety", "xfa2(Site).Variety"},
      {"rr1(Site).Variety diag(Site).Variety", "rr2(Site).Variety diag(Site).Variety"},
  };
  for (const auto& [one, two] : terms) {
    const std::string name = one.substr(0, one.find('('));
    const ProgramFit first = runProgram(name + "one", one);
    ASSERT_NE(first.finished.find("LogL Converged"), std::string::npos) << one;
    const ProgramFit fit = runProgram(name + "cont", two, {}, name + "one");
    EXPECT_NE(fit.notes.find("Updating initial parameter values from start.ksv"), std::string::npos) << fit.notes;
    EXPECT_EQ(fit.notes.find("not updated"), std::string::npos) << fit.notes;
    double crit = 0;
    Matrix G;
    expectAtOptimum(t, fit, crit, G);
  }
}

// ----- factor-analytic terms over a relationship matrix of the varieties ----------------------

constexpr int kRelatedVarieties = 48;

// The relationship of varieties v and w (numbered from 1): K_vw = 0.6 δ_vw + 0.4 · 0.7^|v-w|.
double kinship(int v, int w) { return (v == w ? 0.6 : 0.0) + 0.4 * std::pow(0.7, std::abs(v - w)); }

// The listed sites of the trial with the varieties numbered 1..48, and K given as a
// relationship file; the command file fits `model`.
fs::path writeRelatedTrial(const std::string& job, const std::string& model, const std::vector<std::string>& sites) {
  const fs::path dir = scratch("fa_" + job);
  std::ifstream in(fs::path(KORVANE_SOURCE_DIR) / "examples" / "fa_met.csv");
  std::ofstream data(dir / "related.csv");
  std::string line;
  std::getline(in, line);
  data << line << '\n';
  while (std::getline(in, line)) {
    std::stringstream f(line);
    std::string site, variety, rest;
    std::getline(f, site, ',');
    std::getline(f, variety, ',');
    std::getline(f, rest);
    if (std::find(sites.begin(), sites.end(), site) != sites.end()) data << site << ',' << std::stoi(variety.substr(1)) << ',' << rest << '\n';
  }
  std::ofstream grm(dir / "related.grm");
  for (int v = 1; v <= kRelatedVarieties; ++v) {
    for (int w = 1; w <= v; ++w) grm << (w > 1 ? " " : "") << kinship(v, w);
    grm << '\n';
  }
  std::ofstream(dir / (job + ".ks")) << "Related varieties\n Site !A\n Variety !I 48\n Rep 2\n yield\nrelated.grm\n"
                                     << "related.csv !SKIP 1 !EXTRA 5\nyield ~ mu Site !r " << model << '\n';
  return dir;
}

// REML criterion of the related trial with V = Σ_records G(site) K(variety) + σ² I formed in full.
double relatedCriterion(const Trial& t, const Matrix& G, double s2) {
  const int n = static_cast<int>(t.y.size()), p = t.sites, w = p + 1, m = kRelatedVarieties;
  Matrix K(static_cast<std::size_t>(m) * m);
  for (int v = 0; v < m; ++v)
    for (int u = 0; u < m; ++u) K[v * m + u] = kinship(v + 1, u + 1);
  Matrix V(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r)
    for (int q = 0; q < n; ++q)
      V[r * n + q] = G[(t.site[r] - 1) * p + t.site[q] - 1] * K[(t.variety[r] - 1) * m + t.variety[q] - 1] +
                     (r == q ? s2 : 0.0);
  if (!cholesky(V, n)) return INFINITY;
  double logdetV = 0.0;
  for (int i = 0; i < n; ++i) logdetV += 2.0 * std::log(V[i * n + i]);
  std::vector<double> cols(static_cast<std::size_t>(w) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    cols[(t.site[i] - 1) * n + i] = 1.0;
    cols[p * n + i] = t.y[i];
  }
  std::vector<double> solved = cols;
  for (int c = 0; c < w; ++c) cholSolve(V, n, solved.data() + c * n);
  Matrix XVX(w * w, 0.0);
  for (int a = 0; a < w; ++a)
    for (int c = 0; c < w; ++c)
      for (int i = 0; i < n; ++i) XVX[a * w + c] += cols[a * n + i] * solved[c * n + i];
  if (!cholesky(XVX, w)) return INFINITY;
  double logdetX = 0.0;
  for (int i = 0; i < p; ++i) logdetX += 2.0 * std::log(XVX[i * w + i]);
  return (n - p) * std::log(2.0 * M_PI) + logdetV + logdetX + XVX[p * w + p] * XVX[p * w + p];
}

// Factor-analytic terms over the sites and a relationship matrix. One factor over sites 2, 5
// and 7: fa1 and xfa1 (relationship matrix second or first), rr1 + diag (no level of the rr
// term has an equation of its own: their working variables carry K) with the relationship
// matrix second or first, and xfa1 with the specific variance of site 2 held at zero, written
// first or second. Two factors over sites 1, 2, 3, 5 and 7 (fewer
// parameters than an unstructured matrix): fa2, xfa2 with the relationship matrix first, and
// rr2 + diag. Each fit is the optimum of the dense REML criterion over Λ, the free ψ and σ² (a
// dense BFGS started at the program's estimates finds nothing better), and the program's
// log-likelihood is that criterion's. The models of one rank without a zero ψ reach the same
// optimum.
TEST(FactorAnalyticTrial, FactorsOverARelationshipMatrixReachTheDenseOptimum) {
  struct Case {
    std::string job, model;
    int factors;
    ZeroPsi zeroPsi;
  };
  const std::vector<std::string> sitesOf[] = {{}, {"S2", "S5", "S7"}, {"S1", "S2", "S3", "S5", "S7"}};
  const Case cases[] = {
      {"relfa1", "fa1(Site).grm1(Variety)", 1, {}},
      {"relxfa1", "grm1(Variety).xfa1(Site)", 1, {}},
      {"relrr1", "rr1(Site).grm1(Variety) diag(Site).grm1(Variety)", 1, {}},
      {"relzero", "xfa1(Site 0.5 0 0.5 1 1 1).grm1(Variety)", 1, {1}},
      {"relzerosecond", "grm1(Variety).xfa1(Site 0.5 0 0.5 1 1 1)", 1, {1}},
      {"relrr1second", "grm1(Variety).rr1(Site) grm1(Variety).diag(Site)", 1, {}},
      {"relfa2", "fa2(Site).grm1(Variety)", 2, {}},
      {"relxfa2", "grm1(Variety).xfa2(Site)", 2, {}},
      {"relrr2", "rr2(Site).grm1(Variety) diag(Site).grm1(Variety)", 2, {}},
  };
  std::map<int, double> unconstrained;  // by number of factors
  for (const Case& c : cases) {
    const std::vector<std::string>& sites = sitesOf[c.factors];
    const int p = static_cast<int>(sites.size()), k = c.factors;
    const fs::path dir = writeRelatedTrial(c.job, c.model, sites);
    const ProgramFit fit = runJob(dir, c.job);
    ASSERT_NE(fit.finished.find("LogL Converged"), std::string::npos) << c.job << ": " << fit.finished;
    ASSERT_EQ(fit.gammas.size(), static_cast<std::size_t>((k + 1) * p)) << c.job;
    const Trial t = readTrial((dir / "related.csv").string());
    ASSERT_EQ(t.sites, p);
    // x = Λ by columns (k·p), ln ψ of the free sites, ln σ².
    std::vector<double> x(fit.gammas.begin() + p, fit.gammas.end());
    for (double& l : x) l *= std::sqrt(fit.s2);
    for (int i = 0; i < p; ++i)
      if (!heldAtZero(c.zeroPsi, i)) x.push_back(std::log(fit.gammas[i] * fit.s2));
    x.push_back(std::log(fit.s2));
    auto G = [&](const std::vector<double>& v) {
      std::vector<double> psi(p, 0.0);
      for (int i = 0, at = k * p; i < p; ++i)
        if (!heldAtZero(c.zeroPsi, i)) psi[i] = std::exp(v[at++]);
      return covariance(psi, {v.begin(), v.begin() + k * p}, p);
    };
    const Objective f = [&](const std::vector<double>& v) { return relatedCriterion(t, G(v), std::exp(v.back())); };
    const double atProgram = f(x);
    const std::vector<double> best = minimise(f, x);
    EXPECT_NEAR(atProgram, f(best), 1e-6 * std::abs(f(best))) << c.job;
    const Matrix Gp = G(x), Gb = G(best);
    for (int i = 0; i < p * p; ++i) EXPECT_NEAR(Gp[i], Gb[i], 1e-3 * std::max(1.0, std::abs(Gb[i]))) << c.job << ' ' << i;
    const int n = static_cast<int>(t.y.size());
    EXPECT_NEAR(-0.5 * (atProgram - (n - p) * std::log(2.0 * M_PI)), fit.logl, 0.006) << c.job;
    if (!c.zeroPsi.empty()) continue;
    if (unconstrained.count(k)) {
      EXPECT_NEAR(atProgram, unconstrained[k], 1e-6 * std::abs(atProgram)) << c.job;
    }
    unconstrained[k] = atProgram;
  }
}

// rr3 + diag nests rr2 + diag; on the way one site's diag variance falls to zero and is fixed
// there, which changes the pattern of the equations mid-fit (the order is formed again). The
// fit runs on, and its REML criterion is no worse than the dense optimum of the rank-2 model.
TEST(FactorAnalyticTrial, DiagonalVarianceFixedAtZeroBesideThreeFactors) {
  const Trial t = readTrial();
  const ProgramFit fit = runProgram("rr3diag", "rr3(Site).Variety diag(Site).Variety");
  ASSERT_NE(fit.finished.find("LogL"), std::string::npos) << fit.finished;
  ASSERT_EQ(fit.gammas.size(), static_cast<std::size_t>(4 * kSites));
  EXPECT_EQ(std::count(fit.gammas.begin(), fit.gammas.begin() + kSites, 0.0), 1);
  Matrix G = covariance({fit.gammas.begin(), fit.gammas.begin() + kSites},
                        {fit.gammas.begin() + kSites, fit.gammas.end()});
  for (double& g : G) g *= fit.s2;
  EXPECT_LE(criterion(t, G, fit.s2), denseOptimum(t).crit + 1e-6 * std::abs(denseOptimum(t).crit));
}

}  // namespace
}  // namespace korvane::reml::testing
