// Functions of variance parameters: the names of a directive replaced by component numbers,
// and whole jobs (a sire model, a bivariate us(Trait) model) whose functions and standard
// errors are checked against the delta method worked here from the program's own estimates
// and inverse average-information matrix, carried to the variance-component scale.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <sstream>

#include "jobcontrol/format.h"
#include "predict/vpredict.h"
#include "predictjob.h"

namespace korvane_test {
namespace {

using korvane::predict::PARSEVPLINE;
using korvane::predict::VPTABLE;

TEST(VpredictNames, PrefixExactContainsRunsAndIndices) {
  VPTABLE t;
  for (const char* l : {"Residual", "site;site", "variety;variety", "site.variety;us(Trait)", "site.variety;us(Trait)",
                        "site.variety;us(Trait)", "Genetic;us(Trait)", "Genetic;us(Trait)", "Genetic;us(Trait)", "a", "b",
                        "zz"})
    t.VPLABELS.push_back(korvane::jobcontrol::padText(l, korvane::predict::kVpLabelWidth));
  t.NVPCOMP = static_cast<std::int32_t>(t.VPLABELS.size());
  const struct {
    const char *in, *out;
  } cases[] = {
      {"H h vari Residual", "H h 3 1"},      {"F f site.variety", "F f 4:6"}, {"F f site", "F f 2"},
      {"F f site;us", "F f 4:6"},            {"F f Genetic[2]", "F f 8"},     {"F f Genetic[1:3]*2", "F f 7:9*2"},
      {"F f us(Trait)", "F f 4:6"},          {"F f zz+1", "F f 12+1"},        {"F f site.variety:Genetic", "F f 4:9"},
  };
  for (const auto& c : cases) {
    std::string line = c.in;
    std::ostringstream report, screen;
    EXPECT_TRUE(PARSEVPLINE(t, line, report, screen)) << c.in << report.str();
    EXPECT_EQ(line, c.out) << c.in;
  }
  for (const char* bad : {"F f nosuch", "F f Genetic[6:7]", "F f Genetic[]", "F f Genetic[2"}) {
    std::string line = bad;
    std::ostringstream report, screen;
    EXPECT_FALSE(PARSEVPLINE(t, line, report, screen)) << bad;
    EXPECT_NE(report.str().find(" ERROR: Failed to locate model term which matches "), std::string::npos) << bad;
  }
}

// The variance matrix of (s, psi) from the program's inverse AI matrix on (s, gamma).
std::vector<double> componentScale(korvane::Job& job, korvane::reml::FITSTATE& fit) {
  const int n = job.model.NGAMMA;
  auto at = [&](int i, int j) { return fit.AII[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i]; };
  Matrix J(n + 1, std::vector<double>(n + 1, 0.0));
  J[0][0] = 1.0;
  for (int p = 1; p <= n; ++p) {
    const int type = job.model.GAMMATYPE[p - 1];
    const bool scaled = !fit.SCALEFIXED && (type == 1 || type == 2);
    J[p][0] = scaled ? job.model.GAMMAS[p - 1] : 0.0;
    J[p][p] = scaled ? fit.SIGMA2 : 1.0;
  }
  std::vector<double> S((n + 1) * (n + 2) / 2);
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= i; ++j) {
      double v = 0;
      for (int a = 0; a <= n; ++a)
        for (int b = 0; b <= n; ++b) v += J[i][a] * at(a, b) * J[j][b];
      S[i * (i + 1) / 2 + j] = v;
    }
  return S;
}

// The last two numbers of the first .kvp line that begins with `head` (after blanks).
std::pair<double, double> kvpResult(const std::string& kvp, const std::string& head) {
  std::istringstream in(kvp);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') == std::string::npos || line.compare(line.find_first_not_of(' '), head.size(), head) != 0)
      continue;
    std::istringstream w(line.substr(line.rfind('=') == std::string::npos ? 0 : line.rfind('=') + 1));
    std::vector<double> nums;
    for (std::string word; w >> word;) {
      char* end = nullptr;
      const double v = std::strtod(word.c_str(), &end);
      if (*end == '\0') nums.push_back(v);
    }
    if (nums.size() >= 2) return {nums[nums.size() - 2], nums.back()};
  }
  ADD_FAILURE() << "no line " << head << " in\n" << kvp;
  return {0, 0};
}

double quad(const std::vector<double>& g, const std::vector<double>& S) {
  double v = 0;
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t j = 0; j < g.size(); ++j) v += g[i] * g[j] * S[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i];
  return v;
}

// Value and standard error of the first row labelled `label` in the XML element Vpredict.
std::pair<double, double> xmlRow(const std::string& xml, const std::string& label) {
  const std::size_t at = xml.find("<ParameterLabel>" + label + "</ParameterLabel>");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no row " << label;
    return {0, 0};
  }
  auto number = [&](const std::string& tag) {
    const std::size_t b = xml.find("<" + tag + ">", at) + tag.size() + 2;
    return std::stod(xml.substr(b, xml.find('<', b) - b));
  };
  return {number("ParameterValue"), number("ParameterSE")};
}

void expectExact(std::pair<double, double> got, double value, double se, const char* what) {
  EXPECT_NEAR(got.first, value, 1e-6 * std::max(1.0, std::abs(value))) << what;
  EXPECT_NEAR(got.second, se, 1e-6 * std::max(1.0, std::abs(se))) << what;
}

// Printed values carry five or more significant digits.
void expectPrinted(std::pair<double, double> got, double value, double se, const char* what) {
  EXPECT_NEAR(got.first, value, 1e-4 * std::abs(value) + 5e-5) << what;
  EXPECT_NEAR(got.second, se, 1e-4 * std::abs(se) + 5e-5) << what;
}

// The worked cases of the directives on a table made here: values v and V = A A'.
TEST(VpredictDirectives, WorkedCasesOnAGivenTable) {
  TempFolder folder;
  const std::vector<double> v = {1, 4, 1, 9, 2, 3, 8, -9};
  const int n = static_cast<int>(v.size());
  std::vector<double> V(n * (n + 1) / 2);
  auto A = [](int i, int k) { return k <= i ? 0.1 * (1 + (i + 2 * k) % 5) : 0.0; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int k = 0; k < n; ++k) V[i * (i + 1) / 2 + j] += A(i, k) * A(j, k);
  auto at = [&](int i, int j) { return V[i >= j ? (i - 1) * i / 2 + j - 1 : (j - 1) * j / 2 + i - 1]; };
  std::vector<std::string> labels;
  for (int k = 1; k <= n; ++k) labels.push_back("c" + std::to_string(k));
  korvane::Job job;
  job.files.OUTSTEM = "w";
  job.files.OUTSTEMLEN = 1;
  job.pred.KVFFILE = "w.kvf";
  std::ofstream("w.kvf") << "H h2 5 7\nH bad 5 5\nH bad0 0 7\nR r 2 3 4\nR rr 2:7\nS s 8\nX p 2:4*6\n"
                            "F tot 2 + 3\nF d 2 - 3\nF s3 2:4 + 7\nD 13\nF c 2*0.5 + 999*1\n";
  ::testing::internal::CaptureStdout();
  korvane::predict::RUNVPREDICT(job, labels, v, V);
  ::testing::internal::GetCapturedStdout();
  const std::string kvp = fileText("w.kvp");
  EXPECT_FALSE(std::filesystem::exists("w.kvf"));
  expectPrinted(kvpResult(kvp, "h2"), 0.25, 0.25 * std::sqrt(at(5, 5) / 4 + at(7, 7) / 64 - 2 * at(5, 7) / 16), "H");
  EXPECT_NE(kvp.find(" Failed to parse VPREDICT statement: H bad 5 5"), std::string::npos);
  EXPECT_NE(kvp.find(" Failed to parse VPREDICT statement: H bad0 0 7"), std::string::npos);
  const double r = 1.0 / 6, a = 1.0 / 6, b = -r / 8, e = -r / 18;
  const double rse = std::sqrt(a * a * at(3, 3) + b * b * at(2, 2) + e * e * at(4, 4) +
                               2 * (a * b * at(3, 2) + a * e * at(3, 4) + b * e * at(2, 4)));
  expectPrinted(kvpResult(kvp, "r "), r, rse, "R");
  expectPrinted(kvpResult(kvp, "rr      2  1"), r, rse, "R range (2,1)");
  EXPECT_NEAR(kvpResult(kvp, "rr      3  1").first, 2 / std::sqrt(4 * 8.0), 1e-4);
  EXPECT_NEAR(kvpResult(kvp, "rr      3  2").first, 3 / std::sqrt(9 * 8.0), 1e-4);
  EXPECT_NE(kvp.find(" Error: SQRT(      -9.0000) is invalid. Sign is ignored."), std::string::npos);
  expectPrinted(kvpResult(kvp, "9 s "), 3, std::sqrt(at(8, 8) / 36), "S");
  expectPrinted(kvpResult(kvp, "10 p "), 12, std::sqrt(9 * at(2, 2) + 24 * at(2, 6) + 16 * at(6, 6)), "X 2*6");
  EXPECT_NEAR(kvpResult(kvp, "12 p ").first, 27, 1e-4);
  expectPrinted(kvpResult(kvp, "13 tot"), 5, std::sqrt(at(2, 2) + 2 * at(3, 2) + at(3, 3)), "F tot");
  expectPrinted(kvpResult(kvp, "14 d"), 3, std::sqrt(at(2, 2) - 2 * at(3, 2) + at(3, 3)), "F d");
  EXPECT_NEAR(kvpResult(kvp, "15 s3").first, 12, 1e-4);
  EXPECT_NEAR(kvpResult(kvp, "17 s3").first, 17, 1e-4);
  EXPECT_NE(kvp.find(" Discard components 13 to 17"), std::string::npos);
  expectPrinted(kvpResult(kvp, "13 c"), 3, 0.5 * std::sqrt(at(2, 2)), "constant");
}

// k S k' forms over the 2 x 2 matrix of components 5..7 and the 4 x 4 matrix of 2..11.
TEST(VpredictDirectives, KVectorsAndQuadraticForms) {
  TempFolder folder;
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const int n = static_cast<int>(v.size());
  std::vector<double> V(n * (n + 1) / 2);
  for (int i = 0; i < n; ++i) V[i * (i + 1) / 2 + i] = 0.01 * (i + 1);
  korvane::Job job;
  job.files.OUTSTEM = "w";
  job.files.OUTSTEMLEN = 1;
  job.pred.KVFFILE = "w.kvf";
  std::ofstream("w.kvf") << "K ones 1 1\nK e1 1 0\nK e2 0 1\nM q 1 5:7\nM u 2:3 5:7\nM d 2:3 5:7 !DI\n"
                            "M b 1 2:11\nM bd 1 2:11 !DI\nM bad 1 2:7\nM bad2 1 2:6\n";
  ::testing::internal::CaptureStdout();
  korvane::predict::RUNVPREDICT(job, std::vector<std::string>(n, "c"), v, V);
  ::testing::internal::GetCapturedStdout();
  const std::string kvp = fileText("w.kvp");
  // v5 + 2 v6 + v7 with variance V55 + 4 V66 + V77.
  expectPrinted(kvpResult(kvp, "12 q"), 5 + 12 + 7, std::sqrt(0.05 + 4 * 0.06 + 0.07), "k S k'");
  EXPECT_NEAR(kvpResult(kvp, "13 u ").first, 5, 1e-4);
  EXPECT_NEAR(kvpResult(kvp, "14 u ").first, 6, 1e-4);
  EXPECT_NEAR(kvpResult(kvp, "15 u ").first, 7, 1e-4);
  EXPECT_NE(kvp.find("  14 u              2   1      6.0000"), std::string::npos);  // m, n columns
  EXPECT_NEAR(kvpResult(kvp, "16 d ").first, 5, 1e-4);
  EXPECT_NEAR(kvpResult(kvp, "17 d ").first, 7, 1e-4);
  // 4 x 4 S in two 2 x 2 blocks: S11 = [[2,3],[3,4]], S21 = [[5,6],[8,9]], S22 = [[7,10],[10,11]].
  EXPECT_NEAR(kvpResult(kvp, "18 b ").first, 2 + 6 + 4, 1e-4);
  EXPECT_NEAR(kvpResult(kvp, "19 b ").first, 5 + 6 + 8 + 9, 1e-4);
  EXPECT_NEAR(kvpResult(kvp, "20 b ").first, 7 + 20 + 11, 1e-4);
  EXPECT_NEAR(kvpResult(kvp, "22 bd ").first, 38, 1e-4);
  EXPECT_NE(kvp.find(" Vpredict M = k S k' error: 3 rows in S not a multple of 2 elements in K."), std::string::npos);
  EXPECT_NE(kvp.find("S matrix not of valid size/shape: US with 3 rows"), std::string::npos);
}

TEST(VpredictJob, SireModelFunctionsMatchTheDeltaMethod) {
  TempFolder folder;
  std::mt19937 gen(24);
  std::normal_distribution<double> z(0.0, 1.0);
  std::ostringstream csv;
  csv << "sire,y\n";
  for (int s = 1; s <= 40; ++s) {
    const double u = 0.6 * z(gen);
    for (int k = 0; k < 8; ++k) csv << 'S' << s << ',' << 10 + u + z(gen) << '\n';
  }
  PredictRun run;
  run.run("!X !RML\nSire model\n sire !A\n y\ndata.csv !SKIP 1\ny ~ mu !r sire\nVPREDICT !DEFINE\n"
          "F phen sire + Residual\nH herit sire phen\nS sd sire\nX prod Residual*sire\nF c 2*0.5 + 99*1\n"
          "W ../vvp 1:3\nH bad 2 2\nF f nosuch\n",
          "data.csv", csv.str());
  const std::string kvp = fileText("job.kvp");
  ASSERT_FALSE(kvp.empty()) << run.screen;
  EXPECT_FALSE(std::filesystem::exists("job.kvf"));
  const std::vector<double> S = componentScale(run.job, run.fit);
  const double e = run.fit.SIGMA2, s = e * run.job.model.GAMMAS[0], P = e + s;
  expectPrinted(kvpResult(kvp, "3 phen"), P, std::sqrt(quad({1, 1}, S)), "phen");
  expectPrinted(kvpResult(kvp, "herit"), s / P, std::sqrt(quad({-s / (P * P), e / (P * P)}, S)), "herit");
  expectPrinted(kvpResult(kvp, "4 sd"), std::sqrt(s), std::sqrt(S[2] / (4 * s)), "sd");
  expectPrinted(kvpResult(kvp, "5 prod"), e * s, std::sqrt(quad({s, e}, S)), "prod");
  expectPrinted(kvpResult(kvp, "6 c"), 0.5 * s + 1, 0.5 * std::sqrt(S[2]), "constant");
  const std::string xml = fileText("job.xml");
  // Values below 1 carry seven decimals in the XML report.
  expectExact(xmlRow(xml, "herit"), s / P, std::sqrt(quad({-s / (P * P), e / (P * P)}, S)), "herit");
  expectExact(xmlRow(xml, "sd"), std::sqrt(s), std::sqrt(S[2] / (4 * s)), "sd");
  expectExact(xmlRow(xml, "prod"), e * s, std::sqrt(quad({s, e}, S)), "prod");
  if (haveTool("xmllint")) {
    EXPECT_EQ(shell("xmllint --noout job.xml"), 0);
  }
  if (haveTool("Rscript")) {
    ASSERT_EQ(shell("Rscript -e 'source(\"job_k.R\"); f <- job$Vpredict; "
                    "cat(f$Component[f$Term == \"herit\"], f$Row[f$Term == \"herit\"], file = \"r.txt\")' > rlog.txt 2>&1"), 0)
        << fileText("rlog.txt");
    std::istringstream r(fileText("r.txt"));
    double herit = 0, row = 0;
    r >> herit >> row;
    EXPECT_NEAR(herit, s / P, 1e-5);
    EXPECT_EQ(row, -1);
  }
  // The W label keeps to the working folder.
  EXPECT_TRUE(std::filesystem::exists("job_.._vvp.vpc") || std::filesystem::exists("job____vvp.vpc"));
  EXPECT_FALSE(std::filesystem::exists("../vvp.vpc"));
  EXPECT_EQ(linesOf("job____vvp.vpv").size(), 3u);
  EXPECT_NE(kvp.find(" Failed to parse VPREDICT statement: H bad 2 2"), std::string::npos);
  EXPECT_NE(kvp.find("Skipping line: F f nosuch"), std::string::npos);
}

TEST(VpredictJob, BivariateGeneticCorrelationMatchesTheDeltaMethod) {
  TempFolder folder;
  std::mt19937 gen(2424);
  std::normal_distribution<double> z(0.0, 1.0);
  std::ostringstream csv;
  csv << "A,y1,y2\n";
  for (int a = 1; a <= 40; ++a) {
    const double u1 = 1.2 * z(gen), u2 = 0.5 * u1 + z(gen);
    for (int k = 0; k < 8; ++k) {
      const double e1 = z(gen), e2 = 0.4 * e1 + 1.2 * z(gen);
      csv << 'A' << a << ',' << 10 + u1 + e1 << ',' << 5 + u2 + e2 << '\n';
    }
  }
  PredictRun run;
  run.run("Bivariate\n A !A\n y1\n y2\ndata.csv !SKIP 1\ny1 y2 ~ Trait !r us(Trait).A\n"
          "VPREDICT !DEFINE\nR gcorr us(Trait).A\nF phen us(Trait).A units\nH h1 us(Trait).A[1] phen[1]\n",
          "data.csv", csv.str());
  const std::string kvp = fileText("job.kvp");
  ASSERT_FALSE(kvp.empty()) << run.screen;
  const std::vector<double> S = componentScale(run.job, run.fit);
  auto& m = run.job.model;
  ASSERT_EQ(m.NGAMMA, 6);
  // Components 2..4 the genetic (1,1), (2,1), (2,2); 5..7 the residual ones.
  std::vector<double> v(7);
  v[0] = run.fit.SIGMA2;
  for (int p = 1; p <= 6; ++p) v[p] = run.fit.SIGMA2 * m.GAMMAS[p - 1];
  auto sub = [&](std::vector<int> idx) {
    std::vector<double> out;
    const int k = static_cast<int>(idx.size());
    out.resize(k * (k + 1) / 2);
    for (int i = 0; i < k; ++i)
      for (int j = 0; j <= i; ++j) {
        const int a = std::max(idx[i], idx[j]), b = std::min(idx[i], idx[j]);
        out[i * (i + 1) / 2 + j] = S[a * (a + 1) / 2 + b];
      }
    return out;
  };
  const double c = v[2], d1 = v[1], d2 = v[3], r = c / std::sqrt(d1 * d2);
  const double se = std::sqrt(quad({1 / std::sqrt(d1 * d2), -r / (2 * d1), -r / (2 * d2)}, sub({2, 1, 3})));
  expectPrinted(kvpResult(kvp, "gcorr"), r, se, "genetic correlation");
  // The phenotypic matrix G + R element by element is components 8..10.
  const double p11 = v[1] + v[4];
  expectPrinted(kvpResult(kvp, "8 phen"), p11, std::sqrt(quad({1, 1}, sub({1, 4}))), "phen(1,1)");
  expectPrinted(kvpResult(kvp, "10 phen"), v[3] + v[6], std::sqrt(quad({1, 1}, sub({3, 6}))), "phen(2,2)");
  const double h = v[1] / p11;
  expectPrinted(kvpResult(kvp, "h1"), h, std::sqrt(quad({1 / p11 - h / p11, -h / p11}, sub({1, 4}))), "h1");
}

}  // namespace
}  // namespace korvane_test
