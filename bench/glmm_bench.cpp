// Plausibility and time of a large binomial GLMM: simulates counts out of totals 1..10 with
// a logit link, eta = b0 + b1 x + u_block, u ~ N(0, s2), writes the data and a command file
// to a scratch folder, runs the program on it and compares the estimates with the simulated
// truth in units of their standard errors (a check of plausibility, not of accuracy).
//
// Usage: glmm_bench [records [levels]]   (default 100000 1000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr double kB0 = -0.5, kB1 = 0.8, kS2 = 0.5;

void simulate(const fs::path& csv, long records, long levels) {
  std::mt19937_64 g(22);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::ofstream out(csv);
  out << "block,x,y,n\n";
  const long per = records / levels;
  for (long b = 1; b <= levels; ++b) {
    const double u = std::sqrt(kS2) * normal(g);
    for (long k = 0; k < per; ++k) {
      const double x = 2 * uniform(g) - 1, p = 1 / (1 + std::exp(-(kB0 + kB1 * x + u)));
      const int n = 1 + static_cast<int>(10 * uniform(g));
      int y = 0;
      for (int t = 0; t < n; ++t) y += uniform(g) < p;
      out << 'L' << b << ',' << x << ',' << y << ',' << n << '\n';
    }
  }
}

// Solution and standard error of a fixed term of one equation from the .kss file.
bool fixedEffect(const fs::path& kss, const std::string& term, double& value, double& se) {
  std::ifstream in(kss);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string name, cls, sol, err;
    std::getline(f, name, ',');
    std::getline(f, cls, ',');
    std::getline(f, sol, ',');
    std::getline(f, err, ',');
    if (name == term) {
      value = std::stod(sol);
      se = std::stod(err);
      return true;
    }
  }
  return false;
}

// Component and its standard error (component / z ratio) from the .ksr component table.
bool component(const fs::path& ksr, const std::string& term, double& value, double& se) {
  std::ifstream in(ksr);
  bool table = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(" Model_Term", 0) == 0) table = true;
    if (!table) continue;
    std::istringstream f(line);
    std::string label;
    double order, gamma, sigma, z;
    if (f >> label >> order >> gamma >> sigma >> z && label == term) {
      value = sigma;
      se = sigma / z;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 100000;
  const long levels = argc > 2 ? std::atol(argv[2]) : 1000;
  const fs::path dir = fs::temp_directory_path() / "korvane_glmm_bench";
  fs::create_directories(dir);
  simulate(dir / "glmm.csv", records, levels);
  std::ofstream(dir / "glmm.ks") << "Large binomial GLMM (simulated)\n block !A\n x\n y\n n\n"
                                    "glmm.csv !SKIP 1 !SLN\ny !BIN !TOT n ~ mu x !r block\n";
  const auto start = std::chrono::steady_clock::now();
  const std::string command = "cd '" + dir.string() + "' && '" + KORVANE_BINARY +
                              "' glmm.ks < /dev/null > screen.txt 2>&1";
  if (std::system(command.c_str()) != 0) std::printf("the program failed: see %s\n", dir.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld records, %ld levels: %.2f s\n", records, levels, seconds);
  struct Row {
    const char* name;
    double truth;
    bool fixed;
  };
  bool plausible = true;
  for (const Row r : {Row{"mu", kB0, true}, Row{"x", kB1, true}, Row{"block", kS2, false}}) {
    double v = 0, se = 0;
    const bool found = r.fixed ? fixedEffect(dir / "glmm.kss", r.name, v, se)
                               : component(dir / "glmm.ksr", r.name, v, se);
    const double dist = found && se > 0 ? std::abs(v - r.truth) / se : INFINITY;
    plausible = plausible && dist < 3;
    std::printf("  %-6s truth %7.4f  estimate %8.5f  se %8.5f  |diff|/se %5.2f\n", r.name, r.truth, v, se, dist);
  }
  std::printf("%s\n", plausible ? "truth recovered within 3 standard errors" : "NOT PLAUSIBLE");
  return plausible ? 0 : 1;
}
