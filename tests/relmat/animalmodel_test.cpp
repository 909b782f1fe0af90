// The animal model run by the program on the example's data (280 records of 320 animals in
// four generations, a sex effect): the REML estimates against a dense brute-force REML
// written here (V = s2a Z A Z' + s2e I, A by the tabular method, the profiled criterion
// maximised over s2a/s2e by golden-section search), the log-likelihood against the dense one
// up to a constant, a pedigree listed youngest first, and the example itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jobcontrol/lapack.h"
#include "programrun.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "tabular.h"

namespace korvane::relmat::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kExamples = fs::path(KORVANE_SOURCE_DIR) / "examples";

std::vector<std::vector<std::string>> csv(const fs::path& file) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : korvane_test::linesOf(file.string())) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
    rows.push_back(f);
  }
  rows.erase(rows.begin());  // the header
  return rows;
}

// The data of the example: y ~ mu + sex + animal, A from the pedigree.
struct AnimalData {
  std::vector<double> y;
  std::vector<int> male;                   // 1 for sex M
  std::vector<int> animal;                 // row of A
  std::vector<std::vector<double>> extra;  // further fixed covariates, one vector per column
  Dense A;
  std::vector<std::string> order;  // identifiers of the rows of A

  explicit AnimalData(const std::vector<Line>& pedigree = {}) {
    std::vector<Line> lines = pedigree;
    if (lines.empty())
      for (const auto& r : csv(kExamples / "animal_ped.csv")) lines.push_back({r[0], r[1], r[2]});
    A = tabularA(lines, Mode::Standard, order);
    std::map<std::string, int> row;
    for (std::size_t i = 0; i < order.size(); ++i) row[order[i]] = static_cast<int>(i);
    for (const auto& r : csv(kExamples / "animal_data.csv")) {
      animal.push_back(row.at(r[0]));
      male.push_back(r[1] == "M");
      y.push_back(std::stod(r[2]));
    }
  }
  int n() const { return static_cast<int>(y.size()); }
};

// The REML criterion profiled over s2e, the fixed effects mu, sex and the columns of
// `d.extra`: returns the log-likelihood without its constant,
// -(1/2)[(n-p) ln s2e + ln|H| + ln|X'H^-1 X| + (n-p)], V = s2e H, s2e = y'Py/(n-p).
// `genetic(i, j)` gives H(i, j) less the identity.
double profiledLogL(const AnimalData& d, const std::function<double(int, int)>& genetic, double& s2e) {
  const int n = d.n(), p = 2 + static_cast<int>(d.extra.size()), cols = p + 1;
  Dense H;
  H.n = n;
  H.a.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) H.at(i, j) = genetic(i, j) + (i == j ? 1.0 : 0.0);
  int info = 0;
  dpotrf_("L", &n, H.a.data(), &n, &info);
  double logH = 0.0;
  for (int i = 0; i < n; ++i) logH += 2.0 * std::log(H.at(i, i));
  // Columns of [X y], and H^-1 [X y].
  std::vector<double> xy(static_cast<std::size_t>(cols) * n);
  for (int i = 0; i < n; ++i) {
    xy[i] = 1.0;
    xy[n + i] = d.male[i];
    for (std::size_t k = 0; k < d.extra.size(); ++k) xy[(2 + k) * n + i] = d.extra[k][i];
    xy[static_cast<std::size_t>(p) * n + i] = d.y[i];
  }
  std::vector<double> hxy = xy;
  dpotrs_("L", &n, &cols, H.a.data(), &n, hxy.data(), &n, &info);
  // M = [X y]' H^-1 [X y]; the Cholesky factor of its leading p x p block gives ln|X'H^-1 X|
  // and its last pivot squared is y'Py.
  Dense M;
  M.n = cols;
  M.a.assign(static_cast<std::size_t>(cols) * cols, 0.0);
  for (int a = 0; a < cols; ++a)
    for (int b = 0; b < cols; ++b)
      for (int i = 0; i < n; ++i)
        M.at(a, b) += xy[static_cast<std::size_t>(a) * n + i] * hxy[static_cast<std::size_t>(b) * n + i];
  dpotrf_("L", &cols, M.a.data(), &cols, &info);
  double logX = 0.0;
  for (int a = 0; a < p; ++a) logX += 2.0 * std::log(M.at(a, a));
  const double yPy = M.at(p, p) * M.at(p, p);
  s2e = yPy / (n - p);
  return -0.5 * ((n - p) * std::log(s2e) + logH + logX + (n - p));
}

double profiledLogL(const AnimalData& d, double g, double& s2e) {
  return profiledLogL(
      d, [&](int i, int j) { return g * d.A.at(d.animal[i], d.animal[j]); }, s2e);
}

// Maximum of a function of two variables by the Nelder-Mead simplex.
std::array<double, 2> nelderMead(const std::function<double(double, double)>& f, std::array<double, 2> start) {
  std::array<std::array<double, 2>, 3> x = {start, start, start};
  x[1][0] += 0.5;
  x[2][1] += 0.5;
  std::array<double, 3> v;
  for (int k = 0; k < 3; ++k) v[k] = -f(x[k][0], x[k][1]);
  for (int it = 0; it < 5000; ++it) {
    std::array<int, 3> o = {0, 1, 2};
    std::sort(o.begin(), o.end(), [&](int a, int b) { return v[a] < v[b]; });
    if (v[o[2]] - v[o[0]] < 1e-13) break;
    const std::array<double, 2> c = {(x[o[0]][0] + x[o[1]][0]) / 2, (x[o[0]][1] + x[o[1]][1]) / 2};
    auto along = [&](double t) {
      return std::array<double, 2>{c[0] + t * (x[o[2]][0] - c[0]), c[1] + t * (x[o[2]][1] - c[1])};
    };
    auto value = [&](const std::array<double, 2>& y) { return -f(y[0], y[1]); };
    const auto r = along(-1.0);
    const double vr = value(r);
    if (vr < v[o[0]]) {
      const auto e = along(-2.0);
      const double ve = value(e);
      x[o[2]] = ve < vr ? e : r;
      v[o[2]] = std::min(ve, vr);
    } else if (vr < v[o[1]]) {
      x[o[2]] = r, v[o[2]] = vr;
    } else {
      const auto k = along(0.5);
      const double vk = value(k);
      if (vk < v[o[2]]) {
        x[o[2]] = k, v[o[2]] = vk;
      } else {
        for (int j : {o[1], o[2]}) {
          x[j] = {(x[j][0] + x[o[0]][0]) / 2, (x[j][1] + x[o[0]][1]) / 2};
          v[j] = value(x[j]);
        }
      }
    }
  }
  const int best = static_cast<int>(std::min_element(v.begin(), v.end()) - v.begin());
  return x[best];
}

// Maximum of the profiled criterion over ln g by golden-section search.
double remlRatio(const AnimalData& d) {
  double a = -6.0, b = 6.0, s2e = 0.0;
  const double r = (std::sqrt(5.0) - 1.0) / 2.0;
  double c = b - r * (b - a), e = a + r * (b - a);
  double fc = profiledLogL(d, std::exp(c), s2e), fe = profiledLogL(d, std::exp(e), s2e);
  while (b - a > 1e-10) {
    if (fc > fe) {
      b = e, e = c, fe = fc;
      c = b - r * (b - a);
      fc = profiledLogL(d, std::exp(c), s2e);
    } else {
      a = c, c = e, fc = fe;
      e = a + r * (b - a);
      fe = profiledLogL(d, std::exp(e), s2e);
    }
  }
  return std::exp(0.5 * (a + b));
}

// Runs the program with option L on `ks` (written into a fresh folder with the example's
// data files and, when given, a pedigree file of its own).
ProgramRun runProgram(const std::string& tag, const std::string& ks, const std::string& pedigree = "") {
  const fs::path dir = korvane_test::processTempDir() / ("animal_" + tag);
  fs::create_directories(dir);
  for (const char* f : {"animal_ped.csv", "animal_data.csv"})
    fs::copy_file(kExamples / f, dir / f, fs::copy_options::overwrite_existing);
  if (!pedigree.empty()) std::ofstream(dir / "animal_ped.csv") << pedigree;
  std::ofstream(dir / "job.ks") << ks;
  return runKs(dir, "job.ks");
}

std::string commandFile(const std::string& randomTerm, const std::string& dataQualifiers = "!EXTRA 3",
                        const std::string& pedigreeQualifiers = "") {
  return "Animal model test\n animal !P\n sex !A\n weight\nanimal_ped.csv !SKIP 1 " + pedigreeQualifiers +
         "\nanimal_data.csv !SKIP 1 " + dataQualifiers + "\nweight ~ mu sex " + randomTerm + "\n";
}

// The results list the job's relationship matrices after their lines: ln|A| of the pedigree
// is the sum of the logs of its Mendelian variances (1, 1, 1/2 for C of two known parents,
// 3/4 for D of one), ln|G| of the file's 4 x 4 matrix is ln(2 * 2 * (2 * 2 - 1)) = ln 12.
TEST(AnimalModel, RelationshipMatricesAreListedWithTheirLogDeterminants) {
  const fs::path dir = korvane_test::processTempDir() / "animal_relmattable";
  fs::create_directories(dir);
  std::ofstream(dir / "p.txt") << "A 0 0\nB 0 0\nC A B\nD A 0\n";
  std::ofstream(dir / "g.grm") << "2\n0 2\n0 0 2\n0 0 1 2\n";
  std::ofstream(dir / "d.txt") << "A 1.0\nB 2.5\nC 1.7\nD 3.1\nA 1.4\nB 2.2\nC 1.1\nD 2.6\n";
  std::ofstream(dir / "t.ks") << "Relationship table\n animal !P\n y\np.txt\ng.grm\nd.txt\ny ~ mu !r animal\n";
  const ProgramRun r = runKs(dir, "t.ks");
  const auto line = [](const std::string& head, const std::string& name, const char* numbers) {
    return head + name + std::string(16 - name.size(), ' ') + numbers + '\n';
  };
  EXPECT_NE(r.ksr.find(line(" NRM  ", "p.txt", "      4     -0.9808   0")), std::string::npos) << r.ksr;
  EXPECT_NE(r.ksr.find(line(" GRM1 ", "g.grm", "      4      2.4849   0")), std::string::npos) << r.ksr;
}

TEST(AnimalModel, RemlEqualsTheDenseBruteForceReml) {
  const AnimalData d;
  const double g = remlRatio(d);
  double s2e = 0.0;
  const double top = profiledLogL(d, g, s2e);
  const double s2a = g * s2e;
  for (const char* term : {"!r animal", "!r nrm(animal)"}) {
    SCOPED_TRACE(term);
    const ProgramRun r = runProgram(term[3] == 'a' ? "plain" : "nrm", commandFile(term));
    ASSERT_NE(r.ksr.find("LogL Converged"), std::string::npos) << r.ksr;
    const std::string label = term[3] == 'a' ? "animal" : "nrm(animal)";
    ASSERT_TRUE(r.sigma.count(label)) << r.ksr;
    EXPECT_NEAR(r.sigma.at(label), s2a, 1e-4 * s2a);
    EXPECT_NEAR(r.sigma.at("Residual_units"), s2e, 1e-4 * s2e);
  }
  // The log-likelihood at the estimates and at a fixed ratio differs from the dense one by
  // the same constant.
  const ProgramRun atTop = runProgram("top", commandFile("!r animal"));
  const double fixedRatio = 2.0;
  const ProgramRun atFixed = runProgram("fixed", commandFile("!r animal 2.0 !GF"));
  const double there = profiledLogL(d, fixedRatio, s2e);
  EXPECT_NEAR(atFixed.sigma.at("Residual_units"), s2e, 1e-5 * s2e);
  EXPECT_GT(top - there, 1.0);  // the two points are far apart on the criterion
  EXPECT_NEAR(atTop.logl - top, atFixed.logl - there, 2e-3);
}

// G = diag(s2F, s2M) x A: a genetic variance per sex, no covariance. The direct product
// with the relationship matrix first or last gives the same fit.
TEST(AnimalModel, SexSpecificGeneticVariancesEqualTheDenseReml) {
  const AnimalData d;
  double s2e = 0.0;
  auto criterion = [&](double lnF, double lnM) {
    const double g[2] = {std::exp(lnF), std::exp(lnM)};
    return profiledLogL(
        d, [&](int i, int j) { return d.male[i] == d.male[j] ? g[d.male[i]] * d.A.at(d.animal[i], d.animal[j]) : 0.0; },
        s2e);
  };
  const auto best = nelderMead(criterion, {0.0, 0.0});
  criterion(best[0], best[1]);
  const double s2F = std::exp(best[0]) * s2e, s2M = std::exp(best[1]) * s2e;
  for (const char* term : {"!r diag(sex).animal", "!r animal.diag(sex)"}) {
    SCOPED_TRACE(term);
    const ProgramRun r = runProgram(term[3] == 'd' ? "sexfirst" : "animalfirst", commandFile(term));
    ASSERT_NE(r.ksr.find("LogL Converged"), std::string::npos) << r.ksr;
    // Rows "diag(sex)_V  level  order  gamma  sigma ..." of the component table.
    std::vector<double> perSex;
    for (const std::string& line : korvane_test::linesOf(r.dir + "/job.ksr")) {
      std::istringstream f(line);
      std::string label;
      double level, order, gamma, sigma;
      if (f >> label >> level >> order >> gamma >> sigma && label == "diag(sex)_V") perSex.push_back(sigma);
    }
    ASSERT_EQ(perSex.size(), 2u) << r.ksr;
    EXPECT_NEAR(perSex[0], s2F, 1e-4 * s2F);  // level 1 is F, the first sex in the data
    EXPECT_NEAR(perSex[1], s2M, 1e-4 * s2M);
    EXPECT_NEAR(r.sigma.at("Residual_units"), s2e, 1e-4 * s2e);
  }
}

// Genetic groups: the unknown parents of founders F001-F020 in group GA, all others in GB.
// The fit equals a dense REML with the animals' GA proportions as a fixed covariate (the GB
// proportions would repeat the mean).
TEST(AnimalModel, GeneticGroupsEqualFixedGroupProportions) {
  std::string pedigree = "animal,sire,dam\nGA,0,0\nGB,0,0\n";
  std::vector<Line> animals;
  std::map<std::string, double> inGA;
  for (const auto& r : csv(kExamples / "animal_ped.csv")) {
    std::string s = r[1], t = r[2];
    if (r[0][0] == 'F') s = t = r[0] <= "F020" ? "GA" : "GB";
    if (s == "0") s = "GB";
    if (t == "0") t = "GB";
    auto share = [&](const std::string& x) { return x == "GA" ? 1.0 : x == "GB" ? 0.0 : inGA.at(x); };
    inGA[r[0]] = 0.5 * (share(s) + share(t));
    pedigree += r[0] + "," + s + "," + t + "\n";
    animals.push_back({r[0], r[1], r[2]});
  }
  AnimalData d(animals);
  d.extra.emplace_back();
  for (int i = 0; i < d.n(); ++i) d.extra[0].push_back(inGA.at(d.order[d.animal[i]]));
  const double g = remlRatio(d);
  double s2e = 0.0;
  profiledLogL(d, g, s2e);
  const ProgramRun r = runProgram("groups", commandFile("!r animal", "!EXTRA 3", "!GROUPS 2"), pedigree);
  ASSERT_NE(r.ksr.find("LogL Converged"), std::string::npos) << r.ksr;
  EXPECT_NEAR(r.sigma.at("animal"), g * s2e, 1e-4 * g * s2e);
  EXPECT_NEAR(r.sigma.at("Residual_units"), s2e, 1e-4 * s2e);
}

TEST(AnimalModel, PedigreeListedYoungestFirstFitsIdentically) {
  const auto lines = korvane_test::linesOf((kExamples / "animal_ped.csv").string());
  std::string reversed = lines[0] + "\n";
  for (std::size_t k = lines.size(); k-- > 1;) reversed += lines[k] + "\n";
  const ProgramRun inOrder = runProgram("order", commandFile("!r animal"));
  const ProgramRun youngestFirst = runProgram("reversed", commandFile("!r animal"), reversed);
  EXPECT_NE(youngestFirst.ksr.find(" Pedigree was sorted into birth order."), std::string::npos);
  EXPECT_EQ(inOrder.ksr.find(" Pedigree was sorted into birth order."), std::string::npos);
  EXPECT_DOUBLE_EQ(youngestFirst.logl, inOrder.logl);
  for (const char* label : {"animal", "Residual_units"})
    EXPECT_DOUBLE_EQ(youngestFirst.sigma.at(label), inOrder.sigma.at(label));
}

TEST(AnimalModel, DataIdentifiersMissingFromThePedigreeEndTheJob) {
  // 25 records of animals the pedigree does not hold: the first 20 are named, the job ends
  // with the Abort, and the next cycle runs (and fails) in its turn.
  std::string data = "animal,sex,weight\n";
  for (int k = 1; k <= 25; ++k) data.append(1, 'X').append(std::to_string(k)).append(",M,10\n");
  for (const auto& r : csv(kExamples / "animal_data.csv")) data += r[0] + "," + r[1] + "," + r[2] + "\n";
  const fs::path dir = korvane_test::processTempDir() / "animal_missing";
  fs::create_directories(dir);
  fs::copy_file(kExamples / "animal_ped.csv", dir / "animal_ped.csv", fs::copy_options::overwrite_existing);
  std::ofstream(dir / "animal_data.csv") << data;
  std::ofstream(dir / "job.ks") << "Missing identifiers\n!CYCLE 1 2\n animal !P\n sex !A\n weight\n"
                                << "animal_ped.csv !SKIP 1\nanimal_data.csv !SKIP 1\nweight ~ mu sex !r animal\n";
  korvane_test::shell("cd '" + dir.string() + "' && timeout 60 '" + KORVANE_BINARY +
                      "' job.ks < /dev/null > screen.txt 2>&1");
  const std::string ksr = korvane_test::fileText((dir / "job.ksr").string());
  EXPECT_NE(ksr.find(" Error: Identifier in data file was not present in the Pedigree file: X20 (record 20)"),
            std::string::npos)
      << ksr;
  EXPECT_EQ(ksr.find("Pedigree file: X21 "), std::string::npos);
  EXPECT_NE(ksr.find(" 25 identifiers of the data file are not in the pedigree file."), std::string::npos);
  EXPECT_NE(ksr.find(" Abort: Data file inconsistent with Pedigree file"), std::string::npos);
  std::size_t finished = 0;
  for (std::size_t at = ksr.find(" Finished:"); at != std::string::npos; at = ksr.find(" Finished:", at + 1))
    ++finished;
  EXPECT_EQ(finished, 2u);
}

TEST(AnimalModel, ExampleRunsAndWritesTheInverseFiles) {
  const fs::path dir = korvane_test::processTempDir() / "animal_example";
  fs::create_directories(dir);
  for (const char* f : {"animal.ks", "animal_ped.csv", "animal_data.csv"})
    fs::copy_file(kExamples / f, dir / f, fs::copy_options::overwrite_existing);
  ASSERT_EQ(korvane_test::shell("cd '" + dir.string() + "' && timeout 120 '" + KORVANE_BINARY +
                                "' animal.ks < /dev/null > screen.txt 2>&1"),
            0);
  const std::string ksr = korvane_test::fileText((dir / "animal.ksr").string());
  EXPECT_NE(ksr.find("LogL Converged"), std::string::npos) << ksr;
  EXPECT_NE(ksr.find(" Pedigree has 320 animals"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "animal_NRM.sgiv"));
  EXPECT_EQ(korvane_test::linesOf((dir / "animal_NRM.aif").string()).size(), 320u);
  // Solutions are labelled by the animals' identifiers.
  EXPECT_NE(korvane_test::fileText((dir / "animal.kss").string()).find("animal,\tA001,"), std::string::npos);
}

// Single step: 60 of the animals genotyped, G = 0.9 A22 + 0.1 I; the fit through the combined
// inverse H^-1 = A^-1 + [0 0; 0 G^-1 - A22^-1] equals the dense REML with H.
TEST(AnimalModel, SingleStepEqualsTheDenseRemlWithH) {
  AnimalData d;
  std::vector<int> typed;
  for (int k = 0; k < d.A.n; k += 5) typed.push_back(k + 2 < d.A.n ? k + 2 : k);
  typed.resize(60);
  const int nG = static_cast<int>(typed.size());
  Dense G;
  G.n = nG;
  G.a.assign(static_cast<std::size_t>(nG) * nG, 0.0);
  std::string gText, ids;
  for (int i = 0; i < nG; ++i) {
    ids += d.order[typed[i]] + "\n";
    for (int j = 0; j <= i; ++j) {
      char b[40];
      std::snprintf(b, sizeof b, "%.17g", 0.9 * d.A.at(typed[i], typed[j]) + (i == j ? 0.1 : 0.0));
      G.at(i, j) = G.at(j, i) = std::stod(b);
      gText += std::string(b) + (j == i ? "\n" : " ");
    }
  }
  // H by LAPACK: A^-1 plus the genotyped block, inverted back.
  Dense Hinv = d.A, Gi = G, A22i;
  A22i.n = nG;
  A22i.a.resize(static_cast<std::size_t>(nG) * nG);
  for (int i = 0; i < nG; ++i)
    for (int j = 0; j < nG; ++j) A22i.at(i, j) = d.A.at(typed[i], typed[j]);
  invertSPD(Hinv), invertSPD(Gi), invertSPD(A22i);
  for (int i = 0; i < nG; ++i)
    for (int j = 0; j < nG; ++j) Hinv.at(typed[i], typed[j]) += Gi.at(i, j) - A22i.at(i, j);
  Dense H = Hinv;
  invertSPD(H);
  double s2e = 0.0;
  auto criterion = [&](double g) {
    return profiledLogL(d, [&](int i, int j) { return g * H.at(d.animal[i], d.animal[j]); }, s2e);
  };
  double a = -6.0, b = 6.0;
  const double r = (std::sqrt(5.0) - 1.0) / 2.0;
  double c = b - r * (b - a), e = a + r * (b - a), fc = criterion(std::exp(c)), fe = criterion(std::exp(e));
  while (b - a > 1e-10) {
    if (fc > fe)
      b = e, e = c, fe = fc, c = b - r * (b - a), fc = criterion(std::exp(c));
    else
      a = c, c = e, fc = fe, e = a + r * (b - a), fe = criterion(std::exp(e));
  }
  const double g = std::exp(0.5 * (a + b));
  criterion(g);
  const fs::path dir = korvane_test::processTempDir() / "animal_single";
  fs::create_directories(dir);
  std::ofstream(dir / "g.grm") << gText;
  std::ofstream(dir / "ids.txt") << ids;
  const ProgramRun run = runProgram(
      "single", "Single step\n animal !P\n sex !A\n weight\nanimal_ped.csv !SKIP 1\ng.grm !HINV ids.txt\n"
                "animal_data.csv !SKIP 1 !EXTRA 3\nweight ~ mu sex !r giv2(animal)\n");
  ASSERT_NE(run.ksr.find("LogL Converged"), std::string::npos) << run.ksr;
  ASSERT_TRUE(run.sigma.count("giv2(animal)")) << run.ksr;
  EXPECT_NEAR(run.sigma.at("giv2(animal)"), g * s2e, 1e-4 * g * s2e);
  EXPECT_NEAR(run.sigma.at("Residual_units"), s2e, 1e-4 * s2e);
  EXPECT_TRUE(fs::exists(dir / "Hinv_ids.bgiv"));
}

}  // namespace
}  // namespace korvane::relmat::testing
