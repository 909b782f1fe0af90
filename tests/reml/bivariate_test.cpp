// A simulated bivariate model y1 y2 ~ Trait !r us(Trait).A with the default units.us(Trait)
// residual and about 10 % of each trait missing, run by the program. At its estimates an
// independent dense REML computation (V formed in full over the observed values) has a
// gradient of about zero, and the residual degrees of freedom lose one per missing value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fitjob.h"
#include "jobcontrol/lapack.h"

namespace korvane::reml::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kLevels = 30, kPerLevel = 8;

struct Obs {
  int level, trait;  // 0-based
  double y;
};

struct Sim {
  std::vector<Obs> obs;
  std::vector<int> unit;  // sampling unit of each observation
  int missing = 0;
  std::string csv;
};

Sim simulate() {
  std::mt19937 gen(20261216);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  // G = [[2, 0.8], [0.8, 1.5]], R = [[1, 0.4], [0.4, 2]] by their Cholesky factors.
  const double g11 = std::sqrt(2.0), g21 = 0.8 / g11, g22 = std::sqrt(1.5 - g21 * g21);
  const double r21 = 0.4, r22 = std::sqrt(2.0 - 0.16);
  Sim s;
  std::ostringstream csv;
  csv << "A,y1,y2\n";
  int unit = 0;
  for (int a = 0; a < kLevels; ++a) {
    const double z1 = z(gen), z2 = z(gen);
    const double u1 = g11 * z1, u2 = g21 * z1 + g22 * z2;
    for (int k = 0; k < kPerLevel; ++k, ++unit) {
      const double e1 = z(gen), e2 = z(gen);
      const double y[2] = {10 + u1 + e1, 5 + u2 + r21 * e1 + r22 * e2};
      const double r = u01(gen);
      const int lost = r < 0.1 ? 0 : r < 0.2 ? 1 : -1;
      csv << 'A' << a + 1;
      for (int t = 0; t < 2; ++t) {
        if (t == lost) {
          csv << ",NA";
          ++s.missing;
          continue;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, ",%.4f", y[t]);
        csv << buf;
        s.obs.push_back({a, t, std::stod(buf + 1)});
        s.unit.push_back(unit);
      }
      csv << '\n';
    }
  }
  s.csv = csv.str();
  return s;
}

// REML log-likelihood (without constants) of the observed values at G and R (packed 2 x 2).
double remlLogL(const Sim& s, const double* G, const double* R) {
  const int n = static_cast<int>(s.obs.size());
  auto el = [](const double* M, int a, int b) { return a == b ? M[a == 0 ? 0 : 2] : M[1]; };
  std::vector<double> V(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double v = 0.0;
      if (s.obs[i].level == s.obs[j].level) v += el(G, s.obs[i].trait, s.obs[j].trait);
      if (s.unit[i] == s.unit[j]) v += el(R, s.obs[i].trait, s.obs[j].trait);
      V[static_cast<std::size_t>(j) * n + i] = v;
    }
  int info = 0;
  dpotrf_("L", &n, V.data(), &n, &info);
  if (info != 0) return -1e300;
  double logdetV = 0.0;
  for (int i = 0; i < n; ++i) logdetV += 2 * std::log(V[static_cast<std::size_t>(i) * n + i]);
  // Whitened X (trait indicators) and y: L^-1 [X y].
  const int k = 3;
  std::vector<double> B(static_cast<std::size_t>(n) * k, 0.0);
  for (int i = 0; i < n; ++i) {
    B[static_cast<std::size_t>(s.obs[i].trait) * n + i] = 1.0;
    B[2 * static_cast<std::size_t>(n) + i] = s.obs[i].y;
  }
  const double one = 1.0;
  dtrsm_("L", "L", "N", "N", &n, &k, &one, V.data(), &n, B.data(), &n);
  // Cross products of the whitened [X y]; absorb X.
  double M[3][3] = {};
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < k; ++b)
      for (int i = 0; i < n; ++i) M[a][b] += B[static_cast<std::size_t>(a) * n + i] * B[static_cast<std::size_t>(b) * n + i];
  const double det = M[0][0] * M[1][1] - M[0][1] * M[1][0];
  const double i00 = M[1][1] / det, i11 = M[0][0] / det, i01 = -M[0][1] / det;
  const double ypy = M[2][2] - (M[2][0] * (i00 * M[0][2] + i01 * M[1][2]) + M[2][1] * (i01 * M[0][2] + i11 * M[1][2]));
  return -0.5 * (logdetV + std::log(det) + ypy);
}

struct Fit {
  std::vector<double> sigma;  // G (3) then R (3), as listed
  int df = -1;
  double logl = 0.0;
  std::string finished, ksr;
};

Fit runProgram(const Sim& s, const std::string& tag, const std::string& randomTerm,
               const std::string& residual = "") {
  const fs::path dir = scratch("program_" + tag);
  std::ofstream(dir / "bivar.csv") << s.csv;
  std::ofstream(dir / "bivar.ks") << "Bivariate simulated\n A !A\n y1\n y2\nbivar.csv !SKIP 1 !EXT 4\n"
                                  << "y1 y2 ~ Trait !r " << randomTerm << "\n"
                                  << (residual.empty() ? "" : "residual " + residual + "\n");
  const auto run = korvane_test::runKorvane(dir, "bivar.ks");
  EXPECT_EQ(run.status, 0) << run;
  Fit f;
  std::ifstream in(dir / "bivar.ksr");
  std::stringstream all;
  all << in.rdbuf();
  f.ksr = all.str();
  std::istringstream lines(f.ksr);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    if (label.rfind("us(Trait)_", 0) == 0 || label.rfind("diag(Trait)_", 0) == 0) {
      std::vector<double> num;
      for (std::string w; fields >> w;) {
        char* end = nullptr;
        const double v = std::strtod(w.c_str(), &end);
        if (end && *end == '\0') num.push_back(v);
      }
      if (num.size() >= 3) f.sigma.push_back(num[num.size() - 3]);
    } else if (label == "Finished:") {
      f.finished = line;
    } else if (line.find(" LogL=") != std::string::npos && line.find(" DF") != std::string::npos) {
      std::istringstream w(line.substr(line.find("LogL=") + 5));
      w >> f.logl >> f.df;
    }
  }
  return f;
}

// Central-difference gradient of the dense REML log-likelihood in the six parameters.
std::vector<double> gradient(const Sim& s, const std::vector<double>& p) {
  std::vector<double> g(6);
  for (int k = 0; k < 6; ++k) {
    const double h = 1e-4 * std::max(1.0, std::abs(p[k]));
    std::vector<double> a = p, b = p;
    a[k] += h;
    b[k] -= h;
    g[k] = (remlLogL(s, a.data(), a.data() + 3) - remlLogL(s, b.data(), b.data() + 3)) / (2 * h);
  }
  return g;
}

TEST(Bivariate, MissingTraitsAgainstDenseReml) {
  const Sim s = simulate();
  ASSERT_GT(s.missing, 30);
  const Fit f = runProgram(s, "bivariate", "us(Trait).A");
  ASSERT_EQ(f.sigma.size(), 6u) << f.ksr;
  EXPECT_NE(f.finished.find("LogL Converged"), std::string::npos);
  // 2 traits x 240 units less the missing values less the two trait means.
  EXPECT_EQ(f.df, 2 * kLevels * kPerLevel - s.missing - 2);

  const auto g = gradient(s, f.sigma);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(g[k], 0.0, 0.01) << "parameter " << k + 1;
  // The check has power: 10 % away from the estimates the gradient is far from zero.
  std::vector<double> off = f.sigma;
  for (double& v : off) v *= 1.1;
  double norm = 0;
  for (double v : gradient(s, off)) norm += v * v;
  EXPECT_GT(std::sqrt(norm), 1.0);
}

// Uncorrelated residuals of unequal variance, units.diag(Trait), with the same missing
// traits: at the program's estimates (G, then the two residual variances) the dense REML of
// that model has a gradient of about zero.
TEST(Bivariate, DiagonalResidualWithMissingTraitsAgainstDenseReml) {
  const Sim s = simulate();
  const Fit f = runProgram(s, "bivariate_diag", "us(Trait).A", "units.diag(Trait)");
  ASSERT_EQ(f.sigma.size(), 5u) << f.ksr;
  EXPECT_NE(f.finished.find("LogL Converged"), std::string::npos) << f.ksr;
  EXPECT_EQ(f.df, 2 * kLevels * kPerLevel - s.missing - 2);
  auto logl = [&](const std::vector<double>& p) {
    const double R[3] = {p[3], 0.0, p[4]};
    return remlLogL(s, p.data(), R);
  };
  for (int k = 0; k < 5; ++k) {
    const double h = 1e-4 * std::max(1.0, std::abs(f.sigma[k]));
    std::vector<double> a = f.sigma, b = f.sigma;
    a[k] += h;
    b[k] -= h;
    EXPECT_NEAR((logl(a) - logl(b)) / (2 * h), 0.0, 0.01) << "parameter " << k + 1;
  }
  // The two residual variances differ as simulated (1 and 2) and sit apart from the G ones.
  EXPECT_LT(f.sigma[3], f.sigma[4]);
}

// A start from which the first step leaves the positive definite matrices takes the EM
// update with its Warning and still reaches the same estimates.
TEST(Bivariate, EmUpdateFromAPoorStart) {
  const Sim s = simulate();
  const Fit ref = runProgram(s, "bivariate_ref", "us(Trait).A");
  const Fit f = runProgram(s, "bivariate_em", "us(Trait 20 1 0.1).A");
  EXPECT_NE(f.ksr.find("Warning: EM update of US structure to keep it positive definite"), std::string::npos);
  EXPECT_NE(f.finished.find("LogL Converged"), std::string::npos);
  ASSERT_EQ(f.sigma.size(), 6u);
  ASSERT_EQ(ref.sigma.size(), 6u);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(f.sigma[k], ref.sigma[k], 0.01 * std::abs(ref.sigma[k]) + 0.005) << k;
}

// Starts that are not positive definite (correlation 1.2) in the trait matrix of A, of the
// residual, or of both are accepted; the update replaces them by an EM update with its
// Warning, and the fit reaches the same estimates as from a positive definite start.
TEST(Bivariate, IndefiniteStartTakesTheEmUpdate) {
  const Sim s = simulate();
  const Fit ref = runProgram(s, "bivariate_pdref", "us(Trait).A");
  ASSERT_EQ(ref.sigma.size(), 6u);
  const char* terms[] = {
      "us(Trait 1 1.2 1).A",
      "us(Trait 1 0.3 1).A\nresidual units.us(Trait 1 1.2 1)",
      "us(Trait 1 1.2 1).A\nresidual units.us(Trait 1 0.3 1)",
  };
  int c = 0;
  for (const char* term : terms) {
    const Fit f = runProgram(s, "bivariate_indef" + std::to_string(++c), term);
    EXPECT_NE(f.ksr.find("Warning: EM update of US structure to keep it positive definite"),
              std::string::npos) << term;
    EXPECT_NE(f.finished.find("LogL Converged"), std::string::npos) << term;
    EXPECT_EQ(f.df, ref.df) << term;
    EXPECT_NEAR(f.logl, ref.logl, 0.005) << term;
    ASSERT_EQ(f.sigma.size(), 6u) << term;
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(f.sigma[k], ref.sigma[k], 0.01 * std::abs(ref.sigma[k]) + 0.005) << term << ' ' << k;
  }
}

// The trait matrix as the first or as the last component of the direct product, unstructured
// or diagonal: the same model, so the same log-likelihood and estimates.
TEST(Bivariate, ComponentOrderOfTheDirectProduct) {
  const Sim s = simulate();
  for (const char* cls : {"us", "diag"}) {
    const std::string c = cls;
    const Fit first = runProgram(s, "bivariate_first_" + c, c + "(Trait).A");
    const Fit last = runProgram(s, "bivariate_last_" + c, "A." + c + "(Trait)");
    EXPECT_NE(first.finished.find("LogL Converged"), std::string::npos);
    EXPECT_NE(last.finished.find("LogL Converged"), std::string::npos);
    EXPECT_NEAR(first.logl, last.logl, 0.005) << c;
    ASSERT_EQ(first.sigma.size(), last.sigma.size()) << c;
    for (std::size_t k = 0; k < first.sigma.size(); ++k)
      EXPECT_NEAR(first.sigma[k], last.sigma[k], 1e-3 * std::abs(first.sigma[k]) + 1e-4) << c << k;
  }
}

}  // namespace
}  // namespace korvane::reml::testing
