// GBLUP run by the program: y = mu + Zu + e, u ~ N(0, s2g G) with G from simulated markers,
// two records per individual. The REML estimates against a dense brute-force REML written
// here (V = s2g Z G Z' + s2e I, profiled over s2e, golden-section search over s2g/s2e); the
// same fit from the matrix (.grm), its inverse (.giv) and the binary inverse the program saves
// gives the same log-likelihood.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "densereml.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/output.h"
#include "programrun.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "tabular.h"

namespace korvane::relmat::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kAnimals = 80, kMarkers = 400, kRecordsEach = 2;

struct Gblup {
  Dense G;
  std::vector<int> id;  // 0-based individual of each record
  std::vector<double> y;

  Gblup() {
    std::mt19937 rng(2027);
    std::uniform_real_distribution<double> U(0.1, 0.9);
    std::normal_distribution<double> N(0.0, 1.0);
    const int n = kAnimals, m = kMarkers;
    std::vector<double> Z(static_cast<std::size_t>(n) * m);
    double scale = 0.0;
    for (int j = 0; j < m; ++j) {
      const double p = U(rng);
      scale += 2.0 * p * (1.0 - p);
      std::binomial_distribution<int> B(2, p);
      for (int i = 0; i < n; ++i) Z[static_cast<std::size_t>(j) * n + i] = B(rng) - 2.0 * p;
    }
    G.n = n;
    G.a.assign(static_cast<std::size_t>(n) * n, 0.0);
    const double alpha = 1.0 / scale, beta = 0.0;
    dgemm_("N", "T", &n, &n, &m, &alpha, Z.data(), &n, Z.data(), &n, &beta, G.a.data(), &n);
    // u = L z with G = LL'; s2g = 2, s2e = 1.
    Dense L = G;
    int info = 0;
    dpotrf_("L", &n, L.a.data(), &n, &info);
    std::vector<double> z(n), u(n, 0.0);
    for (double& v : z) v = N(rng);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k <= i; ++k) u[i] += std::sqrt(2.0) * L.at(i, k) * z[k];
    for (int i = 0; i < n; ++i)
      for (int r = 0; r < kRecordsEach; ++r) {
        id.push_back(i);
        y.push_back(10.0 + u[i] + N(rng));
      }
  }
};

// The REML log-likelihood without its constant at ratio g = s2g/s2e, profiled over s2e.
double profiledLogL(const Gblup& d, double g, double& s2e) {
  const int n = static_cast<int>(d.y.size());
  std::vector<double> H(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) H[static_cast<std::size_t>(j) * n + i] = g * d.G.at(d.id[i], d.id[j]) + (i == j);
  return meanModelProfiledLogL(H, d.y, s2e);
}

double remlRatio(const Gblup& d) {
  double a = -6.0, b = 6.0, s2e = 0.0;
  const double r = (std::sqrt(5.0) - 1.0) / 2.0;
  double c = b - r * (b - a), e = a + r * (b - a);
  double fc = profiledLogL(d, std::exp(c), s2e), fe = profiledLogL(d, std::exp(e), s2e);
  while (b - a > 1e-10) {
    if (fc > fe)
      b = e, e = c, fe = fc, c = b - r * (b - a), fc = profiledLogL(d, std::exp(c), s2e);
    else
      a = c, c = e, fc = fe, e = a + r * (b - a), fe = profiledLogL(d, std::exp(e), s2e);
  }
  return std::exp(0.5 * (a + b));
}

// A GBLUP job whose relationship line is `relLine`, in folder `tag` (kept between runs, so
// that a saved inverse can be read by the next one).
ProgramRun runGblup(const std::string& tag, const std::string& relLine, const std::map<std::string, std::string>& files,
                  const std::string& data = "data.txt") {
  const fs::path dir = korvane_test::processTempDir() / ("gblup_" + tag);
  fs::create_directories(dir);
  for (const auto& [name, text] : files) std::ofstream(dir / name) << text;
  std::ofstream(dir / "job.ks") << "GBLUP test\n id !I " << kAnimals << "\n y\n" << relLine << "\n" << data
                                << "\ny ~ mu !r grm1(id)\n";
  return runKs(dir, "job.ks");
}

TEST(Gblup, RemlEqualsTheDenseBruteForceRemlFromEveryRelationshipFile) {
  const Gblup d;
  const double g = remlRatio(d);
  double s2e = 0.0;
  profiledLogL(d, g, s2e);
  const double s2g = g * s2e;
  std::string data;
  for (std::size_t k = 0; k < d.y.size(); ++k) data += std::to_string(d.id[k] + 1) + " " + number(d.y[k]) + "\n";
  Dense Ginv = d.G;
  {
    int n = Ginv.n, info = 0;
    dpotrf_("L", &n, Ginv.a.data(), &n, &info);
    dpotri_("L", &n, Ginv.a.data(), &n, &info);
  }
  const std::map<std::string, std::string> files = {{"data.txt", data}, {"g.grm", denseText(d.G)}, {"g.giv", denseText(Ginv)}};
  // The .grm and the .giv in one folder; g.dgiv is made from g.grm by the first run that asks
  // for it and read by the second.
  const ProgramRun fromGrm = runGblup("files", "g.grm", files);
  const ProgramRun fromGiv = runGblup("files", "g.giv", {});
  const ProgramRun makesBinary = runGblup("files", "g.dgiv", {});
  const ProgramRun fromBinary = runGblup("files", "g.dgiv", {});
  EXPECT_NE(makesBinary.ksr.find("g.dgiv does not exist but g.grm does"), std::string::npos) << makesBinary.ksr;
  EXPECT_EQ(fromBinary.ksr.find("does not exist"), std::string::npos) << fromBinary.ksr;
  for (const ProgramRun* r : {&fromGrm, &fromGiv, &makesBinary, &fromBinary}) {
    ASSERT_NE(r->ksr.find("LogL Converged"), std::string::npos) << r->ksr;
    ASSERT_TRUE(r->sigma.count("grm1(id)")) << r->ksr;
    EXPECT_NEAR(r->sigma.at("grm1(id)"), s2g, 1e-4 * s2g);
    EXPECT_NEAR(r->sigma.at("Residual_units"), s2e, 1e-4 * s2e);
    EXPECT_NEAR(r->logl, fromGrm.logl, 1e-8 * std::abs(fromGrm.logl));
  }
}

// !TRIM keeps the even individuals of the GRM: the odd ones' records have no genetic effect,
// so the oracle is the brute-force REML with their rows and columns of G set to zero.
TEST(Gblup, TrimmedMatrixFitsTheKeptIndividualsOnly) {
  const Gblup d;
  Gblup kept = d;
  std::string data, levels;
  for (int i = 0; i < kAnimals; ++i)
    for (int j = 0; j < kAnimals; ++j)
      if ((i + 1) % 2 != 0 || (j + 1) % 2 != 0) kept.G.at(i, j) = 0.0;
  for (int i = 2; i <= kAnimals; i += 2) levels += std::to_string(i) + "\n";
  for (std::size_t k = 0; k < d.y.size(); ++k) data += std::to_string(d.id[k] + 1) + " " + number(d.y[k]) + "\n";
  const double g = remlRatio(kept);
  double s2e = 0.0;
  profiledLogL(kept, g, s2e);
  const fs::path dir = korvane_test::processTempDir() / "gblup_trim";
  fs::create_directories(dir);
  std::ofstream(dir / "data.txt") << data;
  std::ofstream(dir / "g.grm") << denseText(d.G);
  std::ofstream(dir / "even.txt") << levels;
  std::ofstream(dir / "job.ks") << "GBLUP test\n id !I " << kAnimals << "\n y\ng.grm !TRIM even,id,even.txt\n"
                                << "data.txt\ny ~ mu !r grm1(even)\n";
  const ProgramRun r = runKs(dir, "job.ks");
  ASSERT_NE(r.ksr.find("LogL Converged"), std::string::npos) << r.ksr;
  ASSERT_TRUE(r.sigma.count("grm1(even)")) << r.ksr;
  EXPECT_NEAR(r.sigma.at("grm1(even)"), g * s2e, 1e-4 * g * s2e);
  EXPECT_NEAR(r.sigma.at("Residual_units"), s2e, 1e-4 * s2e);
}

}  // namespace
}  // namespace korvane::relmat::testing

namespace korvane::relmat::testing {
namespace {

// One record per individual: the fit of the data rotated by the eigenvectors of G (a GTDA
// line, then the template it writes with a model line added) gives the direct fit's estimates.
TEST(Gblup, EigenTransformedFitEqualsTheDirectFit) {
  const Gblup d;
  std::string triplets, direct = "", rotated = "one y\n";
  for (int i = 0; i < kAnimals; ++i)
    for (int j = 0; j <= i; ++j)
      triplets += std::to_string(i + 1) + " " + std::to_string(j + 1) + " " + number(d.G.at(i, j)) + "\n";
  for (int i = 0; i < kAnimals; ++i) {
    direct += std::to_string(i + 1) + " " + number(d.y[kRecordsEach * i]) + "\n";
    rotated += "1 " + number(d.y[kRecordsEach * i]) + "\n";
  }
  const ProgramRun plain = runGblup("gtda", "g.grm", {{"g.grm", triplets}, {"one.txt", direct}, {"gt.txt", rotated}}, "one.txt");
  ASSERT_NE(plain.ksr.find("LogL Converged"), std::string::npos) << plain.ksr;
  const fs::path dir = korvane_test::processTempDir() / "gblup_gtda";
  std::ofstream(dir / "make.ks") << "Eigen transformation\nGTDA g gt.txt FV !SKIP 1\n";
  korvane_test::shell("cd '" + dir.string() + "' && timeout 120 '" + KORVANE_BINARY + "' make.ks < /dev/null > make.txt 2>&1");
  ASSERT_TRUE(fs::exists(dir / "gt_FV_g.bin")) << korvane_test::fileText((dir / "make.ksr").string());
  ASSERT_TRUE(fs::exists(dir / "g_D.bgrm"));
  std::ofstream(dir / "gt_FV_g.ks", std::ios::app) << " tY2 ~ tF1 !r grm1(ID)\n";
  const ProgramRun rotatedFit = runKs(dir, "gt_FV_g.ks");
  ASSERT_NE(rotatedFit.ksr.find("LogL Converged"), std::string::npos) << rotatedFit.ksr;
  EXPECT_NEAR(rotatedFit.sigma.at("grm1(ID)"), plain.sigma.at("grm1(id)"), 1e-4 * plain.sigma.at("grm1(id)"));
  EXPECT_NEAR(rotatedFit.sigma.at("Residual_units"), plain.sigma.at("Residual_units"),
              1e-4 * plain.sigma.at("Residual_units"));
  // A second GTDA run finds the transformed file and leaves it alone.
  korvane_test::shell("cd '" + dir.string() + "' && timeout 120 '" + KORVANE_BINARY + "' make.ks < /dev/null > make.txt 2>&1");
  EXPECT_NE(korvane_test::fileText((dir / "make.ksr").string()).find(" Nothing to do since gt_FV_g.bin exists."),
            std::string::npos);
  // A data line that cannot be read (a word, or a value that is no finite number) is announced
  // on the screen and fails the call, naming the item; no transformed file is left.
  std::ofstream(dir / "bad.ks") << "Bad data\nGTDA g bad.txt FV !SKIP 1\n";
  for (const std::string item : {"abc", "nan", "inf"}) {
    SCOPED_TRACE(item);
    std::ofstream(dir / "bad.txt") << "one y\n1 0.5\n1 " << item << "\n";
    korvane_test::shell("cd '" + dir.string() + "' && timeout 120 '" + KORVANE_BINARY + "' bad.ks < /dev/null > bad.txt.out 2>&1");
    EXPECT_NE(korvane_test::fileText((dir / "bad.txt.out").string()).find("Data file ended with an error!"),
              std::string::npos);
    EXPECT_NE(korvane_test::fileText((dir / "bad.ksr").string()).find("item " + item + " is not a number"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "bad_FV_g.bin"));
  }
}

// A GRM named in another folder, relatively or absolutely, is read there; the binary GRM and
// the eigen files made from it are written in the working folder (the working-folder rule
// turns the path into part of their names) and equal those of the same GRM kept there. A GRM
// that cannot be converted leaves no empty file that would break the next run.
TEST(Gtda, FilesMadeFromAGrmElsewhereStayInTheWorkingFolder) {
  const fs::path top = korvane_test::processTempDir() / "gtda_elsewhere";
  fs::remove_all(top);
  fs::create_directories(top / "work");
  fs::create_directories(top / "local");
  const std::string grm = "1 1 1.0\n2 1 0.2\n2 2 1.0\n3 1 0.1\n3 2 0.3\n3 3 1.0\n";
  std::ofstream(top / "g.grm") << grm;
  std::ofstream(top / "local" / "g.grm") << grm;
  for (const char* folder : {"work", "local"}) std::ofstream(top / folder / "d.txt") << "x\n1 2.0\n1 3.1\n1 2.5\n";
  auto gtda = [&](const char* folder, const std::string& line) {
    std::ofstream(top / folder / "m.ks") << "Eigen transformation\n" << line << "\n";
    korvane_test::shell("cd '" + (top / folder).string() + "' && timeout 60 '" + KORVANE_BINARY +
                        "' m.ks < /dev/null > m.txt 2>&1");
    return korvane_test::fileText((top / folder / "m.ksr").string());
  };
  gtda("local", "GTDA g d.txt FV !SKIP 1");
  gtda("work", "GTDA ../g d.txt FV !SKIP 1");
  for (const char* made : {"g.bgrm", "g_D.bgrm", "g_U.bgrm"}) {
    EXPECT_FALSE(fs::exists(top / made)) << made;
    const std::string here = korvane_test::fileText((top / "work" / ("___" + std::string(made))).string());
    EXPECT_FALSE(here.empty()) << made;
    EXPECT_EQ(here, korvane_test::fileText((top / "local" / made).string())) << made;
  }
  EXPECT_NE(korvane_test::fileText((top / "work" / "d_FV____g.ks").string()).find(" ___g_D.bgrm\n"), std::string::npos);

  const std::string absolute = (top / "g").string();
  gtda("work", "GTDA " + absolute);
  EXPECT_TRUE(fs::exists(top / "work" / (jobcontrol::FILENAMEPART(absolute) + "_U.bgrm")));
  EXPECT_FALSE(fs::exists(top / "g.bgrm"));

  std::ofstream(top / "bad.grm") << "1 1 1.0\n2 1 x\n";
  for (int run = 1; run <= 2; ++run) {
    const std::string ksr = gtda("work", "GTDA ../bad");
    EXPECT_NE(ksr.find(" Error: ../bad.grm format error reading matrix row"), std::string::npos) << ksr;
    EXPECT_FALSE(fs::exists(top / "work" / "___bad.bgrm"));
    EXPECT_FALSE(fs::exists(top / "bad.bgrm"));
  }
}

}  // namespace
}  // namespace korvane::relmat::testing
