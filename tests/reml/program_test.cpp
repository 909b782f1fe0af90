// The acceptance command files of examples/ run by the program: the variance components of
// the .ksr table against the published estimates and the closed-form ANOVA estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "fitjob.h"

namespace korvane::reml::testing {
namespace {

namespace fs = std::filesystem;

// Runs the program on examples/<job>.ks (with its data file) in a scratch folder and returns
// that folder.
fs::path runExample(const std::string& job, const std::string& data) {
  const fs::path dir = scratch("program_" + job);
  const fs::path examples = fs::path(KORVANE_SOURCE_DIR) / "examples";
  for (const std::string& f : {job + ".ks", data})
    fs::copy_file(examples / f, dir / f, fs::copy_options::overwrite_existing);
  const std::string command = "cd '" + dir.string() + "' && timeout 60 " +
                              std::string(KORVANE_BINARY) + " " + job +
                              ".ks < /dev/null > screen.txt 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return dir;
}

// The Sigma column of the component table by row label, and the final status line.
struct Results {
  std::map<std::string, double> sigma;
  std::string finished;
};

Results readKsr(const fs::path& file) {
  Results r;
  std::ifstream in(file);
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind(" Model_Term", 0) == 0) {
      table = true;
      continue;
    }
    if (line.rfind(" Finished:", 0) == 0) {
      r.finished = line;
      table = false;
    }
    if (!table || line.size() < 60) continue;
    std::istringstream fields(line);
    std::string label;
    double order, gamma, sigma;
    if (fields >> label >> order >> gamma >> sigma) r.sigma[label] = sigma;
  }
  return r;
}

TEST(ProgramFit, Dyestuff) {
  const Results r = readKsr(runExample("reml_dyestuff", "dyestuff.csv") / "reml_dyestuff.ksr");
  EXPECT_NE(r.finished.find("LogL Converged"), std::string::npos) << r.finished;
  EXPECT_NEAR(r.sigma.at("Batch"), 1764.05, 0.05);
  EXPECT_NEAR(r.sigma.at("Residual_units"), 2451.25, 0.05);
}

TEST(ProgramFit, Penicillin) {
  const Results r = readKsr(runExample("reml_penicillin", "penicillin.csv") / "reml_penicillin.ksr");
  EXPECT_NE(r.finished.find("LogL Converged"), std::string::npos) << r.finished;
  EXPECT_NEAR(r.sigma.at("plate"), 0.716908, 0.716908 * 1e-4);
  EXPECT_NEAR(r.sigma.at("sample"), 3.730907, 3.730907 * 1e-4);
  EXPECT_NEAR(r.sigma.at("Residual_units"), 0.302416, 0.302416 * 1e-4);
}

TEST(ProgramFit, LinkedVariancesFromAVccLine) {
  const fs::path dir = runExample("reml_penicillin_vcc", "penicillin.csv");
  const Results r = readKsr(dir / "reml_penicillin_vcc.ksr");
  EXPECT_NE(r.finished.find("LogL Converged"), std::string::npos) << r.finished;
  EXPECT_EQ(r.sigma.at("plate"), r.sigma.at("sample"));
  std::ifstream ksv(dir / "reml_penicillin_vcc.ksv");
  std::stringstream text;
  text << ksv.rdbuf();
  EXPECT_NE(text.str().find("\"plate\", 2, V, C, "), std::string::npos) << text.str();
}

TEST(ProgramFit, BalancedOneWayEqualsAnova) {
  const fs::path dir = runExample("reml_oneway", "oneway.csv");
  const Data d = readCsv((dir / "oneway.csv").string(), 1);
  const int a = 8, n = 5;
  std::vector<double> mean(a + 1, 0.0);
  double grand = 0.0, ssw = 0.0, ssb = 0.0;
  for (std::size_t i = 0; i < d.y.size(); ++i) {
    mean[d.factors[0][i]] += d.y[i] / n;
    grand += d.y[i] / (a * n);
  }
  for (std::size_t i = 0; i < d.y.size(); ++i) ssw += std::pow(d.y[i] - mean[d.factors[0][i]], 2);
  for (int g = 1; g <= a; ++g) ssb += n * std::pow(mean[g] - grand, 2);
  const double msw = ssw / (a * (n - 1)), sigmaG = (ssb / (a - 1) - msw) / n;
  const Results r = readKsr(dir / "reml_oneway.ksr");
  EXPECT_NE(r.finished.find("LogL Converged"), std::string::npos) << r.finished;
  // The table carries six significant digits.
  EXPECT_NEAR(r.sigma.at("group"), sigmaG, 1e-5 * sigmaG);
  EXPECT_NEAR(r.sigma.at("Residual_units"), msw, 1e-5 * msw);
}

}  // namespace
}  // namespace korvane::reml::testing
