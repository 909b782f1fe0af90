// Two traits in blocks, y1 y2 ~ Trait Trait.x !r us(Trait).block with the residual of a unit
// W^-1/2 Σ W^-1/2 (W its records' weights): a dense LAPACK REML of that model (log-likelihood,
// score, average information and the GLS fixed effects at given parameters, and its fit by
// average information), and a run of the program on such data with its estimates, solutions
// and log-likelihood read back. Used by the tests of generalised and of weighted normal traits.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fitjob.h"
#include "jobcontrol/lapack.h"

namespace korvane::reml::testing {

// ---------------------------------------------------------------------------------------------
// Data: units in blocks, each unit with a record of each trait (either may be missing).

struct Obs {
  int unit, trait, block;  // 0-based
  double x, y, n;          // y a count out of n for a binomial trait
};

struct TwoTraits {
  std::vector<Obs> obs;  // observed records, unit by unit, trait 0 first
  bool binomial[2] = {true, false};
  int blocks = 0, units = 0, missing = 0;
  std::string csv;
};

// ---------------------------------------------------------------------------------------------
// The model z = X b + Z u + e, Var(u) = G x I over blocks, Var(e) = W^-1/2 Σ W^-1/2 per unit,
// z the working variates of generalised traits and the responses of normal ones, w their
// weights; X holds the trait means and the trait slopes on x. Parameters: g11 g21 g22 (G),
// s11 s21 s22 (Σ), packed by rows.

constexpr int kParams = 6, kFixed = 4;

struct Working {
  const TwoTraits& d;
  std::vector<double> z, w;
  int n() const { return static_cast<int>(d.obs.size()); }
  double xcol(int i, int c) const {
    const Obs& o = d.obs[i];
    return c == o.trait ? 1.0 : c == 2 + o.trait ? o.x : 0.0;
  }
  // Element (i, j) of dV/dθ_k.
  double dV(int k, int i, int j) const {
    const Obs &a = d.obs[i], &b = d.obs[j];
    const int key = a.trait + b.trait;  // 0: (1,1), 1: (2,1), 2: (2,2)
    if (k < 3) return a.block == b.block && key == k ? 1.0 : 0.0;
    return a.unit == b.unit && key == k - 3 ? 1.0 / std::sqrt(w[i] * w[j]) : 0.0;
  }
};

// The REML pieces of the working model at θ: log-likelihood (without constants), the score and
// the average information, the GLS fixed effects and the linear predictor X b + Z u.
struct Reml {
  bool ok = false;
  double logl = 0.0;
  std::vector<double> score, ai, beta, eta;
};

inline Reml reml(const Working& m, const std::vector<double>& theta) {
  const int n = m.n(), p = kFixed;
  Reml r;
  std::vector<double> Vi(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double v = 0.0;
      for (int k = 0; k < kParams; ++k) v += theta[k] * m.dV(k, i, j);
      Vi[static_cast<std::size_t>(j) * n + i] = v;
    }
  int info = 0;
  dpotrf_("L", &n, Vi.data(), &n, &info);
  if (info != 0) return r;
  double logdetV = 0.0;
  for (int i = 0; i < n; ++i) logdetV += 2.0 * std::log(Vi[static_cast<std::size_t>(i) * n + i]);
  dpotri_("L", &n, Vi.data(), &n, &info);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) Vi[static_cast<std::size_t>(j) * n + i] = Vi[static_cast<std::size_t>(i) * n + j];
  std::vector<double> X(static_cast<std::size_t>(n) * p), ViX(X.size()), M(p * p), Mi(p * p, 0.0);
  for (int c = 0; c < p; ++c)
    for (int i = 0; i < n; ++i) X[static_cast<std::size_t>(c) * n + i] = m.xcol(i, c);
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &n, &p, &n, &one, Vi.data(), &n, X.data(), &n, &zero, ViX.data(), &n);
  dgemm_("T", "N", &p, &p, &n, &one, X.data(), &n, ViX.data(), &n, &zero, M.data(), &p);
  std::vector<double> L = M;
  dpotrf_("L", &p, L.data(), &p, &info);
  if (info != 0) return r;
  double logdetM = 0.0;
  for (int i = 0; i < p; ++i) logdetM += 2.0 * std::log(L[i * p + i]);
  for (int i = 0; i < p; ++i) Mi[i * p + i] = 1.0;
  std::vector<int> piv(p);
  dgesv_(&p, &p, M.data(), &p, piv.data(), Mi.data(), &p, &info);
  // P = Vi - ViX Mi ViX'.
  std::vector<double> T(static_cast<std::size_t>(n) * p), P = Vi;
  dgemm_("N", "N", &n, &p, &p, &one, ViX.data(), &n, Mi.data(), &p, &zero, T.data(), &n);
  const double minus = -1.0;
  dgemm_("N", "T", &n, &n, &p, &minus, T.data(), &n, ViX.data(), &n, &one, P.data(), &n);
  std::vector<double> Pz(n, 0.0), Viz(n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      Pz[i] += P[static_cast<std::size_t>(j) * n + i] * m.z[j];
      Viz[i] += Vi[static_cast<std::size_t>(j) * n + i] * m.z[j];
    }
  double zPz = 0.0;
  for (int i = 0; i < n; ++i) zPz += m.z[i] * Pz[i];
  r.logl = -0.5 * (logdetV + logdetM + zPz);
  // Score and AI: -½ tr(P V_k) + ½ z'P V_k P z and ½ (V_k P z)' P (V_l P z).
  r.score.assign(kParams, 0.0);
  r.ai.assign(kParams * kParams, 0.0);
  std::vector<std::vector<double>> VPz(kParams, std::vector<double>(n, 0.0));
  for (int k = 0; k < kParams; ++k) {
    double trace = 0.0;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double v = m.dV(k, i, j);
        if (v == 0.0) continue;
        trace += P[static_cast<std::size_t>(j) * n + i] * v;
        VPz[k][i] += v * Pz[j];
      }
    double quad = 0.0;
    for (int i = 0; i < n; ++i) quad += Pz[i] * VPz[k][i];
    r.score[k] = -0.5 * trace + 0.5 * quad;
  }
  for (int k = 0; k < kParams; ++k) {
    std::vector<double> PVPz(n, 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) PVPz[i] += P[static_cast<std::size_t>(j) * n + i] * VPz[k][j];
    for (int l = 0; l < kParams; ++l)
      for (int i = 0; i < n; ++i) r.ai[k * kParams + l] += 0.5 * VPz[l][i] * PVPz[i];
  }
  // b = Mi X'Vi z, u(block, trait) = Σ_i G(trait, trait_i) [block_i] (Vi (z - X b))_i.
  r.beta.assign(p, 0.0);
  for (int a = 0; a < p; ++a)
    for (int c = 0; c < p; ++c)
      for (int i = 0; i < n; ++i) r.beta[a] += Mi[c * p + a] * ViX[static_cast<std::size_t>(c) * n + i] * m.z[i];
  std::vector<double> res(n), Vir(n, 0.0), u(2 * static_cast<std::size_t>(m.d.blocks), 0.0);
  for (int i = 0; i < n; ++i) {
    res[i] = m.z[i];
    for (int c = 0; c < p; ++c) res[i] -= m.xcol(i, c) * r.beta[c];
  }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) Vir[i] += Vi[static_cast<std::size_t>(j) * n + i] * res[j];
  const double G[2][2] = {{theta[0], theta[1]}, {theta[1], theta[2]}};
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < 2; ++t) u[2 * m.d.obs[i].block + t] += G[t][m.d.obs[i].trait] * Vir[i];
  r.eta.resize(n);
  for (int i = 0; i < n; ++i) r.eta[i] = m.z[i] - res[i] + u[2 * m.d.obs[i].block + m.d.obs[i].trait];
  r.ok = true;
  return r;
}

// REML of the working variates by average information over the parameters not `held`,
// with the step halved while the log-likelihood falls.
inline Reml fitReml(const Working& m, std::vector<double>& theta, const std::vector<bool>& held) {
  std::vector<int> free;
  for (int k = 0; k < kParams; ++k)
    if (!held[k]) free.push_back(k);
  const int f = static_cast<int>(free.size());
  Reml r = reml(m, theta);
  for (int it = 0; it < 200 && r.ok; ++it) {
    std::vector<double> A(f * f), s(f);
    for (int a = 0; a < f; ++a) {
      s[a] = r.score[free[a]];
      for (int b = 0; b < f; ++b) A[b * f + a] = r.ai[free[a] * kParams + free[b]];
    }
    std::vector<int> piv(f);
    int one = 1, info = 0;
    dgesv_(&f, &one, A.data(), &f, piv.data(), s.data(), &f, &info);
    double step = 1.0, change = 0.0;
    for (int halving = 0; halving < 30; ++halving, step *= 0.5) {
      std::vector<double> trial = theta;
      for (int a = 0; a < f; ++a) trial[free[a]] += step * s[a];
      const Reml t = reml(m, trial);
      if (t.ok && t.logl >= r.logl - 1e-10) {
        change = 0.0;
        for (int a = 0; a < f; ++a) change = std::max(change, std::abs(step * s[a]));
        theta = trial;
        r = t;
        break;
      }
    }
    if (change < 1e-12) break;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// The program.

struct Program {
  korvane_test::ShellRun run;
  std::filesystem::path dir;
  std::string ksr;
  std::vector<double> theta;               // the .ksv values in order
  std::map<std::string, double> solution;  // .kss "term|class" -> solution
  double logl = 0.0;
  int df = -1;
};

inline Program runProgram(const std::string& tag, const std::string& ks,
                          const std::map<std::string, std::string>& files, const std::string& options = "") {
  Program p;
  p.dir = scratch("traits_" + tag);
  for (const auto& [name, text] : files) std::ofstream(p.dir / name) << text;
  std::ofstream(p.dir / "job.ks") << ks;
  p.run = korvane_test::runKorvane(p.dir, options + " job.ks", 120);
  p.ksr = korvane_test::fileText((p.dir / "job.ksr").string());
  for (const std::string& line : korvane_test::linesOf((p.dir / "job.ksv").string()))
    if (line.rfind('"', 0) == 0) p.theta.push_back(std::stod(line.substr(line.rfind(',') + 1)));
  for (const std::string& line : korvane_test::linesOf((p.dir / "job.kss").string())) {
    std::istringstream f(line);
    std::string term, cls, sol;
    std::getline(f, term, ',');
    std::getline(f, cls, ',');
    std::getline(f, sol, ',');
    cls.erase(0, cls.find_first_not_of(" \t"));
    if (term != "Model_Term") p.solution[term + "|" + cls] = std::stod(sol);
  }
  std::istringstream lines(p.ksr);
  for (std::string line; std::getline(lines, line);)
    if (const auto at = line.find(" LogL= "); at != std::string::npos) {
      std::istringstream w(line.substr(at + 7));
      w >> p.logl >> p.df;
    }
  return p;
}

// Fixed effects in the order of the dense model: trait means, then trait slopes.
inline std::vector<double> programBeta(const Program& p) {
  return {p.solution.at("Trait|1"), p.solution.at("Trait|2"), p.solution.at("Trait.x|1"), p.solution.at("Trait.x|2")};
}

}  // namespace korvane::reml::testing
