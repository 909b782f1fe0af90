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
  // M directives may name K vectors: the run of vectors whose labels hold the name, or with
  // ":word" the range to the end of the first run after it whose labels hold the word.
  t.KVLABELS = {"idxA", "idxB", "sel1", "sel2", "other"};
  const struct {
    const char *in, *out, *error;
  } kcases[] = {
      {"M m idx Genetic", "M m 1:2 7:9", ""},
      {"M m sel Genetic", "M m 3:4 7:9", ""},
      {"M m idxB:sel Genetic", "M m 2:4 7:9", ""},
      {"M m idxA:3 Genetic", "M m 1:3 7:9", ""},
      {"M m idx:nope Genetic", "M m 1:2 7:9", " ERROR: Failed to locate Kvector term which matches nope"},
  };
  for (const auto& c : kcases) {
    std::string line = c.in;
    std::ostringstream report, screen;
    EXPECT_TRUE(PARSEVPLINE(t, line, report, screen)) << c.in << report.str();
    EXPECT_EQ(line, c.out) << c.in;
    if (*c.error != 0) {
      EXPECT_NE(report.str().find(c.error), std::string::npos) << c.in;
    }
  }
  // Only M looks at the K-vector labels.
  std::string line = "F f idx";
  std::ostringstream report, screen;
  EXPECT_FALSE(PARSEVPLINE(t, line, report, screen));
}

// The variance matrix of (s, psi) from the program's inverse AI matrix on (s, gamma):
// variances and covariances are s gamma, loadings sqrt(s) gamma, the others gamma.
std::vector<double> componentScale(korvane::Job& job, korvane::reml::FITSTATE& fit) {
  const int n = job.fit.params.NGAMMA;
  auto at = [&](int i, int j) { return fit.AII[i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i]; };
  Matrix J(n + 1, std::vector<double>(n + 1, 0.0));
  J[0][0] = 1.0;
  for (int p = 1; p <= n; ++p) {
    const int type = job.fit.params.GAMMATYPE[p - 1];
    const double g = job.fit.params.GAMMAS[p - 1], s = fit.SIGMA2;
    if (fit.SCALEFIXED || !(type == 1 || type == 2 || type == 6)) {
      J[p][p] = 1.0;
    } else if (type == 6) {
      J[p][0] = g / (2 * std::sqrt(s));
      J[p][p] = std::sqrt(s);
    } else {
      J[p][0] = g;
      J[p][p] = s;
    }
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

// The last two numbers of the first .kvp line that begins with `head` (after blanks), after
// its last "= " when it has one.
std::pair<double, double> kvpResult(const std::string& kvp, const std::string& head) {
  std::istringstream in(kvp);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') == std::string::npos || line.compare(line.find_first_not_of(' '), head.size(), head) != 0)
      continue;
    std::istringstream w(line.substr(line.rfind("= ") == std::string::npos ? 0 : line.rfind("= ") + 1));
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

// Runs the directives `kvf` (written as the job's .kvf file) over the values v and their
// variance matrix V (packed lower triangle); returns the .kvp file and, where asked, the screen.
std::string runDirectives(korvane::Job& job, const std::vector<std::string>& labels, const std::vector<double>& v,
                          const std::vector<double>& V, const std::string& kvf, std::string* screen = nullptr) {
  job.files.OUTSTEM = "w";
  job.files.OUTSTEMLEN = 1;
  job.pred.KVFFILE = "w.kvf";
  std::ofstream("w.kvf") << kvf;
  ::testing::internal::CaptureStdout();
  korvane::predict::RUNVPREDICT(job, labels, v, V);
  const std::string shown = ::testing::internal::GetCapturedStdout();
  if (screen) *screen = shown;
  return fileText("w.kvp");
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
  for (int k = 1; k <= n; ++k) labels.push_back(std::string(1, 'c').append(std::to_string(k)));
  korvane::Job job;
  const std::string kvp = runDirectives(job, labels, v, V,
                                          "H h2 5 7\nH bad 5 5\nH bad0 0 7\nR r 2 3 4\nR rr 2:7\nS s 8\nX p 2:4*6\n"
                                          "F tot 2 + 3\nF d 2 - 3\nF s3 2:4 + 7\nD 13\nF c 2*0.5 + 999*1\n");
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

// A component named by two terms of one linear function keeps the later coefficient, with a
// warning that names the line and the component; distinct components pass quietly.
TEST(VpredictDirectives, ComponentGivenTwiceInALinearFunctionIsWarnedOf) {
  TempFolder folder;
  const std::vector<double> v = {1, 4, 2, 8, 16};
  const std::vector<double> V = {1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const struct {
    std::string line, warned;  // warned: the component named in the warning, or none
    std::string result;        // the start of the (first) result line
    double value;
  } cases[] = {
      {"F a 2 + 3", "", "6 a", 6},
      {"F b 2 - 2", "component 2 (c2)", "7 b", -4},   // the later -1 replaces the earlier 1
      {"F c 2*2 + 2", "component 2 (c2)", "8 c", 4},  // 1 x component 2, not 3 x
      {"F d 2:3 + 4:5", "", "9 d", 12},               // the ranges advance together: 2+4, then 3+5
      {"F e 2:3 + 3", "component 3 (c3)", "11 e", 6}, // the second round names 3 twice
      {"F f 2 + 98*1 + 99*5", "the constant term", "13 f", 9},
      {"F g 12:14 + 2", "", "14 g", 6},  // the range runs on into g's own results (12, 13, 14)
  };
  std::string kvf;
  for (const auto& c : cases) kvf += c.line + "\n";
  korvane::Job job;
  const std::string kvp = runDirectives(job, {"c1", "c2", "c3", "c4", "c5"}, v, V, kvf);
  for (const auto& c : cases) {
    const std::string tail = " is given twice in \"" + c.line + "\"; the later coefficient replaces the earlier one.";
    if (c.warned.empty())
      EXPECT_EQ(kvp.find(" is given twice in \"" + c.line + "\""), std::string::npos) << c.line;
    else
      EXPECT_NE(kvp.find(" Warning: " + c.warned + tail), std::string::npos) << c.line << "\n" << kvp;
    EXPECT_NEAR(kvpResult(kvp, c.result).first, c.value, 1e-4) << c.line;
  }
}

// k S k' forms over the 2 x 2 matrix of components 5..7 and the 4 x 4 matrix of 2..11.
TEST(VpredictDirectives, KVectorsAndQuadraticForms) {
  TempFolder folder;
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const int n = static_cast<int>(v.size());
  std::vector<double> V(n * (n + 1) / 2);
  for (int i = 0; i < n; ++i) V[i * (i + 1) / 2 + i] = 0.01 * (i + 1);
  korvane::Job job;
  const std::string kvp = runDirectives(job, std::vector<std::string>(n, "c"), v, V,
                                          "K ones 1 1\nK e1 1 0\nK e2 0 1\nM q 1 5:7\nM u 2:3 5:7\nM d 2:3 5:7 !DI\n"
                                          "M b 1 2:11\nM bd 1 2:11 !DI\nM bad 1 2:7\nM bad2 1 2:6\n");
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

// Standard error of f at v by the delta method, the gradient taken by central differences.
template <class F>
double numericSE(F f, const std::vector<double>& v, const std::vector<double>& V) {
  std::vector<double> g(v.size()), w = v;
  for (std::size_t k = 0; k < v.size(); ++k) {
    const double h = 1e-6 * std::max(1.0, std::abs(v[k]));
    w[k] = v[k] + h;
    const double up = f(w);
    w[k] = v[k] - h;
    g[k] = (up - f(w)) / (2 * h);
    w[k] = v[k];
  }
  return std::sqrt(quad(g, V));
}

// A packed variance matrix A A' of order n with A lower triangular and well conditioned.
std::vector<double> spdMatrix(int n) {
  std::vector<double> V(n * (n + 1) / 2);
  auto A = [](int i, int k) { return k <= i ? (i == k ? 0.3 : 0.05 * (1 + (i + 2 * k) % 5)) : 0.0; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)
      for (int k = 0; k < n; ++k) V[i * (i + 1) / 2 + j] += A(i, k) * A(j, k);
  return V;
}

// Unstructured matrices from coruh, xfa and rr blocks: every element and the covariance of
// two elements (through an F difference) against the delta method with numeric gradients.
TEST(VpredictDirectives, StructureConversionsToUnstructured) {
  TempFolder folder;
  // 1 the scale; 2..5 coruh (rho, three variances); 6..11 xfa1 over three rows (psi, lambda);
  // 12..15 rr2 over two rows (lambda by factor).
  const std::vector<double> v = {1, 0.5, 4, 9, 16, 1, 2, 3, 1, 2, -1, 1, 2, 0.5, -1};
  const int n = static_cast<int>(v.size());
  const std::vector<double> V = spdMatrix(n);
  std::vector<std::string> labels = {"Residual"};
  labels.push_back(korvane::predict::VPCODEDLABEL("t;coruh(S)", 'R', 1));
  for (int i = 1; i <= 3; ++i) labels.push_back(korvane::predict::VPCODEDLABEL("t;coruh(S)", 'V', i));
  for (int i = 0; i < 6; ++i) labels.push_back("g;xfa1(S)");
  for (int i = 0; i < 4; ++i) labels.push_back("r;rr2(S)");
  korvane::Job job;
  std::string screen;
  const std::string kvp = runDirectives(job, labels, v, V,
                                          "S cu t;coruh\nV cv 2:5\nX xf g;xfa\nV rv r;rr\nF dif 29 - 32\nF cd 17 - 20\n"
                                          "V bad 6:10\nS sbad 2:3\nX xbad 2:5\nS plain 3\nH tr 3 4 ?\nF ft 3 + 4 ?\n",
                                          &screen);
  using Vec = std::vector<double>;
  // coruh: element (i, j) of the variances at 3..5 and the correlation at 2.
  auto coruh = [](int i, int j) {
    return [i, j](const Vec& x) { return i == j ? x[1 + i] : x[1] * std::sqrt(x[1 + i] * x[1 + j]); };
  };
  const int order[][2] = {{1, 1}, {2, 1}, {2, 2}, {3, 1}, {3, 2}, {3, 3}};
  for (int e = 0; e < 6; ++e) {
    const auto f = coruh(order[e][0], order[e][1]);
    for (int first : {16, 22}) {
      const std::string head = std::to_string(first + e) + (first == 16 ? " cu" : " cv");
      expectPrinted(kvpResult(kvp, head), f(v), numericSE(f, v, V), head.c_str());
    }
  }
  // xfa1: lambda lambda' + psi over psi at 6..8 and lambda at 9..11.
  auto xfa = [](int i, int j) {
    return [i, j](const Vec& x) { return x[8 + i - 1] * x[8 + j - 1] + (i == j ? x[5 + i - 1] : 0.0); };
  };
  for (int e = 0; e < 6; ++e) {
    const auto f = xfa(order[e][0], order[e][1]);
    const std::string head = std::to_string(28 + e) + " xf";
    expectPrinted(kvpResult(kvp, head), f(v), numericSE(f, v, V), head.c_str());
  }
  // rr2: loadings (1, 2) of factor 1 at 12..13 and (0.5, -1) of factor 2 at 14..15.
  auto rr = [](int i, int j) {
    return [i, j](const Vec& x) { return x[11 + i - 1] * x[11 + j - 1] + x[13 + i - 1] * x[13 + j - 1]; };
  };
  for (int e = 0; e < 3; ++e) {
    const auto f = rr(order[e][0], order[e][1]);
    const std::string head = std::to_string(34 + e) + " rv";
    expectPrinted(kvpResult(kvp, head), f(v), numericSE(f, v, V), head.c_str());
  }
  // The rows of the new elements carry their covariances: differences of two elements.
  auto difference = [](auto f, auto g) { return [f, g](const Vec& x) { return f(x) - g(x); }; };
  const auto xdif = difference(xfa(2, 1), xfa(3, 2));
  expectPrinted(kvpResult(kvp, "37 dif"), xdif(v), numericSE(xdif, v, V), "xfa (2,1) - (3,2)");
  const auto cdif = difference(coruh(2, 1), coruh(3, 2));
  expectPrinted(kvpResult(kvp, "38 cd"), cdif(v), numericSE(cdif, v, V), "coruh (2,1) - (3,2)");
  EXPECT_NE(kvp.find(" Error: Components   6:  10 [g;xfa1(S): g;xfa1(S)]\n        are not recognised as a complete XFA "
                     "structure!"),
            std::string::npos);
  EXPECT_NE(kvp.find("are not recognised as a complete CORUH structure!"), std::string::npos);
  EXPECT_NE(kvp.find(" Error: Components   2:   5"), std::string::npos);
  expectPrinted(kvpResult(kvp, "39 plain"), 2, std::sqrt(V[5] / 16), "S on a variance of the block");
  // "?" after a blank traces the intermediate quantities on the screen.
  EXPECT_NE(screen.find(" V(H2)"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" V(V)"), std::string::npos);
  expectPrinted(kvpResult(kvp, "tr"), 4.0 / 9, numericSE([](const Vec& x) { return x[2] / x[3]; }, v, V), "H traced");
}

// K vectors from the value-list forms of the command file, used by an M directive by name.
TEST(VpredictDirectives, KValueListsAndNamedVectors) {
  TempFolder folder;
  const std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const int n = static_cast<int>(v.size());
  const std::vector<double> V = spdMatrix(n);
  korvane::Job job;
  // S: the 4 x 4 matrix of components 2..11.
  const std::string kvp = runDirectives(job, std::vector<std::string>(n, "c"), v, V,
                                          "K all 4*1\nK lin 1:4\nK half {2 4 6 8}/2\nK long 1:30\nK junk 1 2 %\n"
                                          "M q all 2:11\nM p lin:half 2:11\n");
  auto S = [](const std::vector<double>& x, int i, int j) {
    const int a = std::max(i, j), b = std::min(i, j);
    return x[1 + a * (a - 1) / 2 + b - 1];
  };
  auto kSk = [&](std::vector<double> k, std::vector<double> l) {
    return [=](const std::vector<double>& x) {
      double r = 0;
      for (int i = 1; i <= 4; ++i)
        for (int j = 1; j <= 4; ++j) r += k[i - 1] * S(x, i, j) * l[j - 1];
      return r;
    };
  };
  const std::vector<double> ones(4, 1.0), lin = {1, 2, 3, 4};
  expectPrinted(kvpResult(kvp, "12 q"), kSk(ones, ones)(v), numericSE(kSk(ones, ones), v, V), "1 S 1'");
  // The vectors lin and half (equal to lin) as one range: (1 1), (2 1), (2 2), all lin S lin'.
  for (int k : {13, 14, 15})
    expectPrinted(kvpResult(kvp, std::to_string(k) + " p"), kSk(lin, lin)(v), numericSE(kSk(lin, lin), v, V), "k S k'");
  EXPECT_NE(kvp.find(" Error: Failed to input K long 1:30"), std::string::npos) << kvp;
  EXPECT_NE(kvp.find(" Failed to parse VPREDICT statement: K junk 1 2 %"), std::string::npos) << kvp;
  EXPECT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(job.messages.MSGCOUNT, 0);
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
  const double e = run.fit.SIGMA2, s = e * run.job.fit.params.GAMMAS[0], P = e + s;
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
  ASSERT_EQ(run.job.fit.params.NGAMMA, 6);
  // Components 2..4 the genetic (1,1), (2,1), (2,2); 5..7 the residual ones.
  std::vector<double> v(7);
  v[0] = run.fit.SIGMA2;
  for (int p = 1; p <= 6; ++p) v[p] = run.fit.SIGMA2 * run.job.fit.params.GAMMAS[p - 1];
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

// The reported components (s, psi): variances and covariances s gamma, loadings sqrt(s) gamma.
std::vector<double> components(const korvane::Job& job, const korvane::reml::FITSTATE& fit) {
  std::vector<double> v = {fit.SIGMA2};
  for (int p = 1; p <= job.fit.params.NGAMMA; ++p) {
    const int type = job.fit.params.GAMMATYPE[p - 1];
    const double g = job.fit.params.GAMMAS[p - 1];
    v.push_back(type == 1 || type == 2 ? fit.SIGMA2 * g : type == 6 ? std::sqrt(fit.SIGMA2) * g : g);
  }
  return v;
}

void copyExample(const std::string& name) {
  std::filesystem::copy_file(std::string(KORVANE_SOURCE_DIR) + "/examples/" + name, name);
}

// Directives cut short (a lone letter, as a truncated file gives) or holding a component
// number past the integers: each is reported with its line in the .kvp and skipped, and the
// directives after them are evaluated.
TEST(VpredictJob, FaultyDirectivesAreReportedAndTheRestEvaluated) {
  TempFolder folder;
  PredictRun run;
  run.run("Dyestuff\n Batch !A\n Yield\ndyestuff.csv !SKIP 1\nYield ~ mu !r Batch\nVPREDICT\n"
          "F a 2147483649 + 1\nF\nH\nC x 4294967298=2\nH h 2[99999999999] 1\nF tot 2 + 1\n",
          "dyestuff.csv", fileText(std::string(KORVANE_SOURCE_DIR) + "/examples/dyestuff.csv"));
  ASSERT_EQ(run.job.STATUSTEXT, "LogL Converged") << run.screen;
  const std::string kvp = fileText("job.kvp");
  for (const char* said : {"\n Error at F a \n", "\n Failed to parse VPREDICT statement: F\n",
                           "\n Failed to parse VPREDICT statement: H\n",
                           "\n Failed to parse VPREDICT statement: C x 4294967298=2\n",
                           "Skipping line: H h 2[99999999999] 1\n"})
    EXPECT_NE(kvp.find(said), std::string::npos) << said << "\n" << kvp;
  // The last directive is component 3, the first that a directive made.
  const std::vector<double> v = components(run.job, run.fit);
  const std::vector<double> S = componentScale(run.job, run.fit);
  expectPrinted(kvpResult(kvp, "3 tot"), v[0] + v[1], std::sqrt(quad({1, 1}, S)), "Batch + Residual");
}

// An animal model on a simulated four-generation pedigree (h2 = 0.4): heritability and
// phenotypic variance with the delta method on the program's components and inverse AI.
TEST(VpredictJob, AnimalModelHeritabilityMatchesTheDeltaMethod) {
  TempFolder folder;
  copyExample("animal_ped.csv");
  PredictRun run;
  run.run("!X\nAnimal model\n animal !P\n sex !A\n weight\nanimal_ped.csv !SKIP 1 !SGIV\n"
          "animal_data.csv !SKIP 1\nweight ~ mu sex !r animal\nVPREDICT !DEFINE\n"
          "F phen animal + Residual\nH h2 animal phen\n",
          "animal_data.csv", fileText(std::string(KORVANE_SOURCE_DIR) + "/examples/animal_data.csv"));
  const std::string kvp = fileText("job.kvp");
  ASSERT_FALSE(kvp.empty()) << run.screen;
  ASSERT_EQ(run.job.fit.params.NGAMMA, 1);
  const std::vector<double> S = componentScale(run.job, run.fit);
  const std::vector<double> v = components(run.job, run.fit);
  const double e = v[0], a = v[1], P = e + a, h2 = a / P;
  const std::string xml = fileText("job.xml");
  expectPrinted(kvpResult(kvp, "3 phen"), P, std::sqrt(quad({1, 1}, S)), "phenotypic variance");
  expectExact(xmlRow(xml, "h2"), h2, std::sqrt(quad({-a / (P * P), e / (P * P)}, S)), "heritability");
  expectPrinted(kvpResult(kvp, "h2"), h2, std::sqrt(quad({-a / (P * P), e / (P * P)}, S)), "heritability (.kvp)");
  EXPECT_GT(h2, 0.1);
  EXPECT_LT(h2, 0.8);
}

// fa2(Site).Variety over seven sites turned into the 7 x 7 covariance matrix Lambda Lambda' + Psi,
// each element and the genetic correlation of two sites against the delta method on the
// program's components (psi on the variance scale, loadings times sqrt(s)) and inverse AI.
TEST(VpredictJob, FactorAnalyticCovarianceMatchesTheDeltaMethod) {
  TempFolder folder;
  PredictRun run;
  run.run("!X\nMET\n Site !A\n Variety !A\n Rep 2\n yield\nfa_met.csv !SKIP 1\n"
          "yield ~ mu Site !r fa2(Site).Variety\nVPREDICT !DEFINE\nV G fa2(Site).Variety\nR gc G[1] G[2] G[3]\n",
          "fa_met.csv", fileText(std::string(KORVANE_SOURCE_DIR) + "/examples/fa_met.csv"));
  const std::string kvp = fileText("job.kvp");
  ASSERT_FALSE(kvp.empty()) << run.screen;
  constexpr int kSites = 7, kFactors = 2;
  ASSERT_EQ(run.job.fit.params.NGAMMA, kSites * (kFactors + 1));
  const std::vector<double> S = componentScale(run.job, run.fit);
  const std::vector<double> v = components(run.job, run.fit);
  using Vec = std::vector<double>;
  // Components: 1 the scale, 2..8 psi, 9..15 and 16..22 the loadings of factors 1 and 2.
  auto element = [](int i, int j) {
    return [i, j](const Vec& x) {
      double g = i == j ? x[i] : 0.0;
      for (int f = 0; f < kFactors; ++f) g += x[1 + kSites * (f + 1) + i - 1] * x[1 + kSites * (f + 1) + j - 1];
      return g;
    };
  };
  int k = 1 + kSites * (kFactors + 1);
  for (int i = 1; i <= kSites; ++i)
    for (int j = 1; j <= i; ++j) {
      const auto f = element(i, j);
      const std::string head = std::to_string(++k) + " G";
      expectPrinted(kvpResult(kvp, head), f(v), numericSE(f, v, S), head.c_str());
    }
  auto r21 = [&](const Vec& x) { return element(2, 1)(x) / std::sqrt(element(1, 1)(x) * element(2, 2)(x)); };
  expectExact(xmlRow(fileText("job.xml"), "gc"), r21(v), numericSE(r21, v, S), "genetic correlation of sites 1 and 2");
}

// coruh(Site).Variety turned into its unstructured matrix by S: the report's labels mark the
// block, each element rho sigma_i sigma_j matches the delta method on the program's components
// and inverse AI, and every correlation of the converted matrix is rho again with rho's own
// standard error (first-order propagation composes exactly).
TEST(VpredictJob, CoruhBlockBecomesItsUnstructuredMatrix) {
  TempFolder folder;
  PredictRun run;
  run.run("!X\nMET coruh\n Site !A\n Variety !A\n Rep 2\n yield\nfa_met.csv !SKIP 1\n"
          "yield ~ mu Site !r coruh(Site).Variety\nPIN\nS U coruh(Site).Variety\nR rc U\n",
          "fa_met.csv", fileText(std::string(KORVANE_SOURCE_DIR) + "/examples/fa_met.csv"));
  const std::string kvp = fileText("job.kvp");
  ASSERT_FALSE(kvp.empty()) << run.screen;
  constexpr int kSites = 7;
  ASSERT_EQ(run.job.fit.params.NGAMMA, kSites + 1);
  const std::vector<double> S = componentScale(run.job, run.fit);
  const std::vector<double> v = components(run.job, run.fit);
  using Vec = std::vector<double>;
  // Component 2 the correlation, 3..9 the site variances.
  int k = 1 + kSites + 1;
  for (int i = 1; i <= kSites; ++i)
    for (int j = 1; j <= i; ++j) {
      const auto f = [i, j](const Vec& x) { return i == j ? x[1 + i] : x[1] * std::sqrt(x[1 + i] * x[1 + j]); };
      const std::string head = std::to_string(++k) + " U";
      expectPrinted(kvpResult(kvp, head), f(v), numericSE(f, v, S), head.c_str());
    }
  expectExact(xmlRow(fileText("job.xml"), "rc"), v[1], std::sqrt(S[2]), "correlation of the converted matrix");
  EXPECT_NE(kvp.find("coruh(Site).Variety;coruh(Site)         R    1"), std::string::npos) << kvp;
}

}  // namespace
}  // namespace korvane_test
