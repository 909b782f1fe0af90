// Helpers of the PREDICT tests: a whole job run in this process on a command file and a
// data file written by the test (the fit's state kept for the test to read), the result
// block of a statement, and a dense oracle: the mixed-model equations of a full-rank
// parameterisation formed and inverted by the test at the program's variance estimates.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempfolder.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/linereader.h"
#include "driver/mainprogram.h"
#include "driver/phases.h"
#include "predict/internal.h"
#include "reml/reml.h"
#include "report/fitreport.h"
#include "report/dense.h"
#include "support/files.h"

namespace korvane_test {

using korvane::testdense::Matrix;

// A job run through every phase on job.ks; the fit's state stays readable.
struct PredictRun {
  korvane::Job job;
  korvane::reml::FITSTATE fit;
  std::string screen;

  void run(const std::string& commandFile, const std::string& dataName, const std::string& data) {
    std::ofstream(dataName) << data;
    std::ofstream("job.ks") << commandFile;
    job.files.JOBFILE = "job.ks";
    job.files.INSTEMLEN = 3;
    ASSERT_TRUE(korvane::jobcontrol::OPENINPUT(job, korvane::kCommandFile, "job.ks"));
    korvane::driver::INSTALLROUTINES(job);
    korvane::driver::PHASES phases;
    phases.FIT = [this](korvane::Job& j) {
      korvane::model::DESIGNSTORE& design = j.model.DESIGN;
      if (!korvane::reml::REMLSETUP(j, fit, design, true)) return;
      korvane::reml::REMLFIT(j, fit, design);
      korvane::report::FITREPORT(j, fit, design);
    };
    ::testing::internal::CaptureStdout();
    korvane::driver::RUNCOMMANDLINE(job, phases);
    screen = ::testing::internal::GetCapturedStdout();
  }

  korvane::predict::BLOCKVIEW block(int k) {
    auto& p = job.pred;
    korvane::predict::BLOCKVIEW b;
    b.base = job.work.RPTR(p.work.RESULT + p.stmt(k, korvane::predict::kBlockOffset));
    b.m = p.stmt(k, korvane::predict::kLastRow) - p.stmt(k, korvane::predict::kRowsBefore);
    b.full = p.stmt(k, korvane::predict::kOptions) != 0;
    return b;
  }
  bool notEstimable(int k, int r) {
    auto& p = job.pred;
    return job.work.I(p.work.NEFLAGS + korvane::predict::FIRSTROW(p, k) + r - 2) != 0;
  }
  double sigma2() const { return fit.SIGMA2; }
  double gamma(int q) const { return job.fit.params.GAMMAS[q - 1]; }
  // Parameter q as the last full pass was formed with it, before its update: the value the
  // predictions that pass formed rest on.
  double formedGamma(int q) const { return job.fit.params.PRVGAMMAS[q - 1]; }
};

// The mixed-model equations of y = X b + Z u + e with var(u) = diag(g) sigma^2 and
// var(e) = sigma^2 I, on the scale of sigma^2: C = [X'X X'Z; Z'X Z'Z + diag(1/g)].
struct DenseOracle {
  Matrix C, Cinv;
  std::vector<double> solution;
  double sigma2 = 1.0;

  DenseOracle(const Matrix& X, const Matrix& Z, const std::vector<double>& g, const std::vector<double>& y,
              double s2)
      : sigma2(s2) {
    const std::size_t p = X[0].size(), q = Z.empty() ? 0 : Z[0].size(), n = y.size();
    const std::size_t d = p + q;
    C.assign(d, std::vector<double>(d, 0.0));
    std::vector<double> rhs(d, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<double> w(X[r]);
      if (q) w.insert(w.end(), Z[r].begin(), Z[r].end());
      for (std::size_t i = 0; i < d; ++i) {
        rhs[i] += w[i] * y[r];
        for (std::size_t j = 0; j < d; ++j) C[i][j] += w[i] * w[j];
      }
    }
    for (std::size_t i = 0; i < q; ++i) C[p + i][p + i] += 1.0 / g[i];
    Cinv = korvane::testdense::inverse(C);
    solution = korvane::testdense::mult(Cinv, rhs);
  }

  double value(const std::vector<double>& x) const {
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) s += x[i] * solution[i];
    return s;
  }
  double covariance(const std::vector<double>& a, const std::vector<double>& b) const {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t j = 0; j < b.size(); ++j) s += a[i] * Cinv[i][j] * b[j];
    return sigma2 * s;
  }
  double se(const std::vector<double>& x) const { return std::sqrt(covariance(x, x)); }
};

// Rows of a CSV text (header skipped), fields split at commas.
inline std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream ls(line);
    for (std::string f; std::getline(ls, f, ',');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

// The .kpv line that begins with `prefix` (after leading blanks), or an empty text.
inline std::string kpvLine(const std::vector<std::string>& lines, const std::string& prefix, int occurrence = 1) {
  for (const auto& l : lines) {
    const auto start = l.find_first_not_of(' ');
    if (start != std::string::npos && l.compare(start, prefix.size(), prefix) == 0 && --occurrence == 0) return l;
  }
  return std::string();
}

}  // namespace korvane_test
