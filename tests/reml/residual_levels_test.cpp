// A residual variance for each level of a factor, diag(variety).id(units), on the split plot
// of examples/predict_splitplot.csv (block and whole plot random), run by the program. At its
// estimates an independent dense REML computation (V formed in full) has a gradient of about
// zero; the file in its own order and sorted by variety give the same fit; a variety with a
// record fewer cannot form the direct product and stops with a message.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fitjob.h"
#include "jobcontrol/lapack.h"

namespace korvane::reml::testing {
namespace {

struct Plot {
  int block, wplot, variety, nitrogen;  // variety and nitrogen 0-based
  double y;
  std::string line;
};

std::vector<Plot> readPlots() {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/examples/predict_splitplot.csv");
  std::string line;
  std::getline(in, line);
  std::map<std::string, int> varieties, rates;
  std::vector<Plot> plots;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::stringstream ss(line);
    std::string b, w, v, n, y;
    std::getline(ss, b, ',');
    std::getline(ss, w, ',');
    std::getline(ss, v, ',');
    std::getline(ss, n, ',');
    std::getline(ss, y, ',');
    const int vi = varieties.emplace(v, static_cast<int>(varieties.size())).first->second;
    const int ni = rates.emplace(n, static_cast<int>(rates.size())).first->second;
    plots.push_back({std::stoi(b) - 1, std::stoi(w) - 1, vi, ni, std::stod(y), line});
  }
  return plots;
}

// REML log-likelihood (without constants) of the split plot with block and whole-plot
// variances sb, sw and residual variances r[variety]; X holds the 12 variety x nitrogen cells,
// the column space of mu + variety + nitrogen + variety.nitrogen.
double remlLogL(const std::vector<Plot>& p, double sb, double sw, const double* r) {
  const int n = static_cast<int>(p.size());
  std::vector<double> V(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double v = 0.0;
      if (p[i].block == p[j].block) v += sb;
      if (p[i].wplot == p[j].wplot) v += sw;
      if (i == j) v += r[p[i].variety];
      V[static_cast<std::size_t>(j) * n + i] = v;
    }
  std::vector<int> cell(n);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) {
    cell[i] = p[i].variety * 4 + p[i].nitrogen;
    y[i] = p[i].y;
  }
  return remlLogLCells(std::move(V), cell, 12, y);
}

struct Outcome {
  int status = -1;
  double logl = 0.0;
  std::vector<double> sigma;  // block, wplot, then the residual variances as listed
  std::string ksr;
};

Outcome runProgram(const std::vector<Plot>& plots, const std::string& tag) {
  const auto dir = scratch("levels_" + tag);
  {
    std::ofstream csv(dir / "sp.csv");
    csv << "block,wplot,variety,nitrogen,yield\n";
    for (const Plot& p : plots) csv << p.line << '\n';
  }
  std::ofstream(dir / "sp.ks") << "Split plot\n block !I 4\n wplot !I 12\n variety !A 3\n nitrogen !I 4\n yield\n"
                               << "sp.csv !SKIP 1\n"
                               << "yield ~ mu variety nitrogen variety.nitrogen !r block wplot\n"
                               << "residual diag(variety).id(units)\n";
  const std::string command = "cd '" + dir.string() + "' && timeout 60 " + std::string(KORVANE_BINARY) +
                              " sp.ks < /dev/null > screen.txt 2>&1";
  Outcome run;
  run.status = std::system(command.c_str());
  std::ifstream in(dir / "sp.ksr");
  std::stringstream all;
  all << in.rdbuf();
  run.ksr = all.str();
  std::istringstream lines(run.ksr);
  bool table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Model_Term") != std::string::npos) {
      table = true;
      continue;
    }
    if (table && line.find_first_not_of(' ') == std::string::npos) table = false;
    if (table) {
      std::istringstream f(line);
      std::string label;
      double order = 0, gamma = 0, sigma = 0;
      if (f >> label >> order >> gamma >> sigma) run.sigma.push_back(sigma);
    }
    if (line.find(" LogL=") != std::string::npos) {
      std::istringstream w(line.substr(line.find("LogL=") + 5));
      w >> run.logl;
    }
  }
  return run;
}

std::vector<double> gradient(const std::vector<Plot>& p, const std::vector<double>& s) {
  std::vector<double> g(s.size());
  for (std::size_t k = 0; k < s.size(); ++k) {
    const double h = 1e-4 * std::max(1.0, std::abs(s[k]));
    std::vector<double> a = s, b = s;
    a[k] += h;
    b[k] -= h;
    g[k] = (remlLogL(p, a[0], a[1], a.data() + 2) - remlLogL(p, b[0], b[1], b.data() + 2)) / (2 * h);
  }
  return g;
}

TEST(ResidualLevels, VarianceForEachVarietyAgainstDenseReml) {
  const std::vector<Plot> plots = readPlots();
  ASSERT_EQ(plots.size(), 48u);
  std::vector<Plot> sorted = plots;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Plot& a, const Plot& b) { return a.variety < b.variety; });
  const Outcome asRead = runProgram(plots, "file_order");
  const Outcome byVariety = runProgram(sorted, "variety_order");
  for (const Outcome* r : {&asRead, &byVariety}) {
    ASSERT_EQ(r->status, 0) << r->ksr;
    EXPECT_NE(r->ksr.find("LogL Converged"), std::string::npos) << r->ksr;
    ASSERT_EQ(r->sigma.size(), 5u) << r->ksr;
  }
  EXPECT_NEAR(asRead.logl, byVariety.logl, 0.005);
  for (std::size_t k = 0; k < 5; ++k)
    EXPECT_NEAR(asRead.sigma[k], byVariety.sigma[k], 1e-3 * std::abs(asRead.sigma[k])) << k;

  const std::vector<double> g = gradient(plots, asRead.sigma);
  for (std::size_t k = 0; k < g.size(); ++k) EXPECT_NEAR(g[k], 0.0, 0.01) << "parameter " << k + 1;
  // The check has power: 10 % away from the estimates the gradient is far from zero.
  std::vector<double> off = asRead.sigma;
  for (double& v : off) v *= 1.1;
  double norm = 0;
  for (double v : gradient(plots, off)) norm += v * v;
  EXPECT_GT(std::sqrt(norm), 0.05);
}

// With one record of a variety gone the levels hold 15, 16 and 16 records: no direct product
// of the level variances with the records fits, and the job stops with its message.
TEST(ResidualLevels, UnequalRecordsPerLevelStopWithAMessage) {
  std::vector<Plot> plots = readPlots();
  plots.erase(plots.begin() + 5);
  const Outcome r = runProgram(plots, "unequal");
  ASSERT_TRUE(WIFEXITED(r.status)) << "killed by a signal";
  EXPECT_NE(r.ksr.find("Residual structure does not match data structure."), std::string::npos) << r.ksr;
  EXPECT_NE(r.ksr.find(" Error: 47 rows in design matrix do not match"), std::string::npos) << r.ksr;
}

}  // namespace
}  // namespace korvane::reml::testing
