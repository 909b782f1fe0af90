// Test jobs for the REML fit: a job whose variable table, terms, parameters and design store
// are filled directly (fixed mean plus scaled-identity random factors), and a dense LAPACK
// reference of the REML log-likelihood of such models.
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/qualifiers.h"
#include "jobcontrol/workspace.h"
#include "reml/reml.h"
#include "report/fitreport.h"
#include "support/files.h"
#include "support/tempdir.h"

using korvane::datainput::VarWord;
using korvane::model::TermWord;

namespace korvane::reml::testing {

// A data set of one response and factors coded 1..levels.
struct Data {
  std::vector<double> y;
  std::vector<std::vector<int>> factors;  // factors[f][record] in 1..levels[f]
  std::vector<int> levels;
  std::vector<std::string> names;
};

// Reads a CSV file whose response is column `ycol` and whose other columns are factors.
inline Data readCsv(const std::string& path, int ycol) {
  Data d;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header;
  {
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ',')) header.push_back(f);
  }
  std::vector<std::map<std::string, int>> codes;
  for (int c = 0; c < static_cast<int>(header.size()); ++c)
    if (c != ycol) {
      d.names.push_back(header[c]);
      codes.emplace_back();
      d.factors.emplace_back();
    }
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream ss(line);
    std::string f;
    int c = 0, k = 0;
    while (std::getline(ss, f, ',')) {
      if (c == ycol) {
        d.y.push_back(std::stod(f));
      } else {
        auto& map = codes[k];
        auto it = map.find(f);
        if (it == map.end()) it = map.emplace(f, static_cast<int>(map.size()) + 1).first;
        d.factors[k].push_back(it->second);
        ++k;
      }
      ++c;
    }
  }
  for (auto& m : codes) d.levels.push_back(static_cast<int>(m.size()));
  return d;
}

inline std::filesystem::path scratch(const std::string& name) {
  auto p = korvane_test::processTempDir() / ("korvane_reml_" + name);
  std::filesystem::create_directories(p);
  return p;
}

// Job of y ~ mu, random factors: variables "y", "mu" and the factors; model terms in fitted
// order (mu first, then the factors, each a scaled identity with its own parameter).
struct FitJob {
  Job job;
  model::DESIGNSTORE design;
  FITSTATE fit;
  std::filesystem::path dir;

  FitJob(const Data& d, const std::string& tag, double start = 0.1) : dir(scratch(tag)) {
    jobcontrol::ALLOCATEWORKSPACE(job.work, 4000000);
    jobcontrol::SETQUALIFIER(job, "MAX", 13);  // as the data reader does at every job start
    job.files.OUTSTEM = (dir / tag).string();
    job.files.OUTSTEMLEN = static_cast<std::int32_t>(job.files.OUTSTEM.size());  // result files go beside it
    jobcontrol::OPENCHANNEL(job, kKsr, job.files.OUTSTEM + ".ksr", false);
    jobcontrol::OPENCHANNEL(job, kKsv, job.files.OUTSTEM + ".ksv", false);
    jobcontrol::OPENCHANNEL(job, kKsx, job.files.OUTSTEM + ".ksx", false);  // not fort.12 in the test folder
    auto addVar = [&](const std::string& name, int levels) {
      datainput::VARREC v;
      v.NAME = name;
      v.word(VarWord::kLevels) = levels;
      job.data.VARTABLE.push_back(v);
      return static_cast<std::int32_t>(job.data.VARTABLE.size());
    };
    auto& m = job.model;
    const std::int32_t yv = addVar("y", 1);
    model::RESPONSEREC resp{};
    resp.word(model::ResponseWord::kVariable) = yv;
    m.RESPONSES.push_back(resp);
    m.NTRAITS = 1;
    model::TERMREC mu;
    mu.word(TermWord::kVariable) = addVar("mu", 1);
    mu.word(TermWord::kSize) = 1;
    m.MODELTERMS.push_back(mu);
    m.NFIXED = 1;
    const int nf = static_cast<int>(d.factors.size());
    for (int f = 0; f < nf; ++f) {
      model::TERMREC t;
      t.word(TermWord::kVariable) = addVar(d.names[f], d.levels[f]);
      t.word(TermWord::kSize) = d.levels[f];
      t.word(TermWord::kLink) = f + 1;
      m.MODELTERMS.push_back(t);
      job.fit.params.GAMMAS.push_back(start);
      job.fit.params.PRVGAMMAS.push_back(start);
      job.fit.params.GAMMATYPE.push_back(1);
      job.fit.params.GAMMASTR.push_back(1);
    }
    job.fit.params.NGAMMA = nf;
    m.NDENSE = 2;
    m.NEXTEQN = 2;
    for (int f = 0; f < nf; ++f) m.NEXTEQN += d.levels[f];
    m.NEXTEQN2 = m.NEXTEQN;
    m.NDESIGNROWS = static_cast<std::int32_t>(d.y.size());
    design.DESIGNPTR.push_back(1);
    for (std::size_t r = 0; r < d.y.size(); ++r) {
      design.DESIGNCOL.push_back(1);
      design.DESIGNVAL.push_back(d.y[r]);
      design.DESIGNCOL.push_back(2);
      design.DESIGNVAL.push_back(1.0);
      std::int32_t base = 2;
      for (int f = 0; f < nf; ++f) {
        design.DESIGNCOL.push_back(base + d.factors[f][r]);
        design.DESIGNVAL.push_back(1.0);
        base += d.levels[f];
      }
      design.DESIGNPTR.push_back(static_cast<std::int64_t>(design.DESIGNCOL.size()) + 1);
    }
  }

  // Runs the fit with `extra` iterations after convergence (the !EXTRA qualifier), then its
  // report, as the main program does.
  void run(int extra = 0) {
    jobcontrol::SETQUALIFIER(job, "EXT", extra);
    if (!REMLSETUP(job, fit, design, false)) return;
    REMLFIT(job, fit, design);
    report::FITREPORT(job, fit, design);
  }
  double component(int f) const { return fit.SIGMA2 * job.fit.params.GAMMAS[f]; }
};

// REML criterion of y ~ mu for a covariance matrix V given in full (column-major, destroyed).
inline double remlCriterionDense(const std::vector<double>& y, std::vector<double> V) {
  const int n = static_cast<int>(y.size());
  int info = 0;
  dpotrf_("L", &n, V.data(), &n, &info);
  double logdetV = 0.0;
  for (int i = 0; i < n; ++i) logdetV += 2.0 * std::log(V[static_cast<std::size_t>(i) * n + i]);
  std::vector<double> rhs(2 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    rhs[i] = 1.0;
    rhs[n + i] = y[i];
  }
  const int two = 2;
  dpotrs_("L", &n, &two, V.data(), &n, rhs.data(), &n, &info);
  double xvx = 0.0, xvy = 0.0, yvy = 0.0;
  for (int i = 0; i < n; ++i) {
    xvx += rhs[i];
    xvy += rhs[n + i];
    yvy += y[i] * rhs[n + i];
  }
  return (n - 1) * std::log(2.0 * M_PI) + logdetV + std::log(xvx) + yvy - xvy * xvy / xvx;
}

// Dense REML of y ~ mu + random factors with variances sigma[f] and residual variance s2:
// returns the REML criterion (n - p) ln 2π + ln|V| + ln|X'V^-1 X| + r'V^-1 r.
inline double remlCriterion(const Data& d, const std::vector<double>& sigma, double s2) {
  const int n = static_cast<int>(d.y.size());
  std::vector<double> V(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) {
    V[static_cast<std::size_t>(i) * n + i] = s2;
    for (int j = 0; j < n; ++j)
      for (std::size_t f = 0; f < sigma.size(); ++f)
        if (d.factors[f][i] == d.factors[f][j]) V[static_cast<std::size_t>(j) * n + i] += sigma[f];
  }
  return remlCriterionDense(d.y, std::move(V));
}

// REML log-likelihood without constants, -½(ln|V| + ln|X'V^-1X| + y'Py), of y with X the
// indicators of `cells` cells (observation i in cell[i], from 0) and V given in full
// (column-major, destroyed); -1e300 where V or X'V^-1X is not positive definite.
inline double remlLogLCells(std::vector<double> V, const std::vector<int>& cell, int cells,
                            const std::vector<double>& y) {
  const int n = static_cast<int>(y.size()), k = cells + 1;
  int info = 0;
  dpotrf_("L", &n, V.data(), &n, &info);
  if (info != 0) return -1e300;
  double logdetV = 0.0;
  for (int i = 0; i < n; ++i) logdetV += 2.0 * std::log(V[static_cast<std::size_t>(i) * n + i]);
  std::vector<double> B(static_cast<std::size_t>(n) * k, 0.0);  // [X y], whitened below
  for (int i = 0; i < n; ++i) {
    B[static_cast<std::size_t>(cell[i]) * n + i] = 1.0;
    B[static_cast<std::size_t>(k - 1) * n + i] = y[i];
  }
  const double one = 1.0, zero = 0.0;
  dtrsm_("L", "L", "N", "N", &n, &k, &one, V.data(), &n, B.data(), &n);
  std::vector<double> M(static_cast<std::size_t>(k) * k);
  dgemm_("T", "N", &k, &k, &n, &one, B.data(), &n, B.data(), &n, &zero, M.data(), &k);
  // Cholesky of [X'V^-1X, X'V^-1y; . , y'V^-1y]: log|X'V^-1X| and y'Py from its last pivot.
  dpotrf_("L", &k, M.data(), &k, &info);
  if (info != 0) return -1e300;
  double logdetX = 0.0;
  for (int i = 0; i < k - 1; ++i) logdetX += 2.0 * std::log(M[static_cast<std::size_t>(i) * k + i]);
  const double last = M[static_cast<std::size_t>(k - 1) * k + k - 1];
  return -0.5 * (logdetV + logdetX + last * last);
}


}  // namespace korvane::reml::testing
