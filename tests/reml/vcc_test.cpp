// VCC lines: initial values, constraint letters and parameter links of a term's parameters,
// and their folding into the AI system.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fitjob.h"
#include "kernels/kernels.h"

using korvane::model::StrucWord;
using korvane::model::TermWord;

namespace korvane::reml::testing {
namespace {

// A job with twelve parameters: a term "t" whose structure record holds parameters 10..12.
struct VccJob {
  Job job;
  FITSTATE fit;
  VccJob() {
    datainput::VARREC v;
    v.NAME = "t";
    job.data.VARTABLE.push_back(v);
    auto& m = job.model;
    job.fit.params.NGAMMA = 12;
    job.fit.params.GAMMAS.assign(12, 0.1);
    job.fit.params.GAMMATYPE.assign(12, 1);
    job.fit.params.GAMMASTR.assign(12, 1);
    model::STRUCREC rec;
    rec.word(StrucWord::kDimension) = 3;
    rec.word(StrucWord::kClass) = 9;
    rec.word(StrucWord::kNParameters) = 3;
    rec.word(StrucWord::kFirstParameter) = 10;
    rec.word(StrucWord::kTerm) = 1;
    m.STRUC.push_back(rec);
    model::TERMREC term;
    term.word(TermWord::kVariable) = 1;
    term.word(TermWord::kSize) = 3;
    term.word(TermWord::kLink) = 10001;
    m.MODELTERMS.push_back(term);
  }
};

TEST(VccLine, LinkListOnATermFromParameterTen) {
  VccJob v;
  VCCLINE(v.job, v.fit, "t !M 1 2 3");
  EXPECT_EQ(v.fit.vcc.VCCLINK[10], 10);
  EXPECT_EQ(v.fit.vcc.VCCLINK[11], 10);
  EXPECT_EQ(v.fit.vcc.VCCLINK[12], 10);
  EXPECT_EQ(v.fit.vcc.VCCFACTOR[11], 1.0);
  EXPECT_EQ(v.job.fit.params.GAMMASTR[9], 1);  // the master stays free
  EXPECT_EQ(v.job.fit.params.GAMMASTR[10], 5);
  EXPECT_EQ(v.job.fit.params.GAMMASTR[11], 5);
}

TEST(VccLine, NegativeNumberAndFactors) {
  struct Case {
    const char* line;
    double factor;
  } cases[] = {{"t !M 1 -2", -1.0}, {"t !M 1 2*0.5", 0.5}, {"t !M 1 2 *0.5", 0.5}};
  for (const Case& c : cases) {
    VccJob v;
    VCCLINE(v.job, v.fit, c.line);
    EXPECT_EQ(v.fit.vcc.VCCLINK[11], 10) << c.line;
    EXPECT_EQ(v.fit.vcc.VCCFACTOR[11], c.factor) << c.line;
  }
  VccJob v;
  VCCLINE(v.job, v.fit, "t !M 1 -2 3");  // the negative number ends the list
  EXPECT_EQ(v.fit.vcc.VCCLINK[12], 0);
}

TEST(VccLine, ConstraintLettersAndInitialValues) {
  VccJob v;
  VCCLINE(v.job, v.fit, "t !G P2F !I 1.5 0.5");
  EXPECT_EQ(v.job.fit.params.GAMMASTR[9], 1);
  EXPECT_EQ(v.job.fit.params.GAMMASTR[10], 4);
  EXPECT_EQ(v.job.fit.params.GAMMASTR[11], 4);
  EXPECT_EQ(v.job.fit.params.GAMMAS[9], 1.5);
  EXPECT_EQ(v.job.fit.params.GAMMAS[10], 0.5);
  EXPECT_EQ(v.job.fit.params.GAMMAS[11], 0.1);
  VccJob w;
  VCCLINE(w.job, w.fit, "t !G F");  // one letter covers every parameter of the term
  EXPECT_EQ(w.job.fit.params.GAMMASTR[11], 4);
}

TEST(VccLine, BadLinesAreAbortsOrErrors) {
  VccJob v;
  v.job.PHASECODE = 50000;
  VCCLINE(v.job, v.fit, "nosuch !M 1 2");
  EXPECT_EQ(v.job.messages.MSGTEXT[0], "nosuch in VCC is not a valid model term");
  EXPECT_EQ(v.job.JOBSTATUS, 50000);
  VccJob w;
  VCCLINE(w.job, w.fit, "t !M 1 7");
  EXPECT_EQ(w.job.messages.MSGTEXT[0], "Invalid parameter number ignored.");
  Job empty;
  FITSTATE fit;
  VCCLINE(empty, fit, "t !M 1 2");
  EXPECT_EQ(empty.messages.MSGTEXT[0], "Move the VCC line to follow the model line:");
  // A factor that is no finite number ends the list with an Error; parameter 12 stays free and
  // no factor is changed.
  for (const char* item : {"2*nan", "2*abc", "2*", "*inf", "*1e999"}) {
    VccJob f;
    VCCLINE(f.job, f.fit, std::string("t !M 1 ") + (item[0] == '*' ? "2 " : "") + item + " 3");
    EXPECT_EQ(f.job.messages.MSGTEXT[0], std::string("Invalid VCC factor ignored: ") + item);
    EXPECT_EQ(f.fit.vcc.VCCFACTOR[11], 1.0) << item;
    EXPECT_EQ(f.fit.vcc.VCCLINK[12], 0) << item;
  }
}

// Blocks that would run past the last parameter stop with the Error of a parameter number out
// of range; the links of the list itself stand.
TEST(VccLine, BlocksPastTheLastParameterAreRefused) {
  VccJob v;
  VCCLINE(v.job, v.fit, "t !M 3 1 !BL 5");  // master 12, then 10 linked to it
  EXPECT_EQ(v.fit.vcc.VCCLINK[10], 12);
  EXPECT_EQ(v.fit.vcc.VCCLINK[11], 0);
  ASSERT_EQ(v.fit.vcc.VCCLINK.size(), 13u);
  EXPECT_EQ(v.job.messages.MSGTEXT[0], "Invalid parameter number ignored.");
}

TEST(VccFold, LinkedRowJoinsItsMasterAndLeavesTheSystem) {
  // Order n + 2 = 4: rows 3 and 4 are parameters 1 and 2; parameter 2 = 0.5 x parameter 1.
  VCCSTATE vcc;
  vcc.VCCLINK = {0, 1, 1};
  vcc.VCCFACTOR = {1.0, 1.0, 0.5};
  std::vector<double> M = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<double> before = M;
  VCCFOLDAI(M.data(), 2, vcc);
  auto at = [&](const std::vector<double>& A, int i, int j) {
    return i >= j ? A[i * (i - 1) / 2 + j - 1] : A[j * (j - 1) / 2 + i - 1];
  };
  // E A E' with E = I + 0.5 e_3 e_4', then row and column 4 zero.
  EXPECT_DOUBLE_EQ(at(M, 3, 1), at(before, 3, 1) + 0.5 * at(before, 4, 1));
  EXPECT_DOUBLE_EQ(at(M, 3, 3), at(before, 3, 3) + at(before, 4, 3) + 0.25 * at(before, 4, 4));
  for (int j = 1; j <= 4; ++j) EXPECT_EQ(at(M, 4, j), 0.0);
}

// Links repeated over blocks of parameters (!BL), run by the program on a simulated two-trait
// model y1 y2 ~ Trait !r diag(Trait).A diag(Trait).B with the us(Trait) residual: the
// variances of A and B are linked trait by trait.
namespace blocks {

namespace fs = std::filesystem;

constexpr int kUnits = 240, kLevelsA = 15, kLevelsB = 12;

struct Sim {
  std::vector<int> a, b;          // levels (0-based) of each unit
  std::vector<double> y[2];       // the two traits of each unit
  std::string csv;
};

Sim simulate() {
  std::mt19937 gen(20260307);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_int_distribution<int> pickA(0, kLevelsA - 1), pickB(0, kLevelsB - 1);
  // Variances 1 and 0.5 for both A and B; residual [[1, 0.3], [0.3, 1.5]].
  std::vector<double> ua[2], ub[2];
  for (int t = 0; t < 2; ++t) {
    const double sd = t == 0 ? 1.0 : std::sqrt(0.5);
    for (int l = 0; l < kLevelsA; ++l) ua[t].push_back(sd * z(gen));
    for (int l = 0; l < kLevelsB; ++l) ub[t].push_back(sd * z(gen));
  }
  Sim s;
  std::ostringstream csv;
  csv << "A,B,y1,y2\n";
  for (int u = 0; u < kUnits; ++u) {
    const int a = pickA(gen), b = pickB(gen);
    const double e1 = z(gen), e2 = 0.3 * e1 + std::sqrt(1.5 - 0.09) * z(gen);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f,%.4f", 10 + ua[0][a] + ub[0][b] + e1, 5 + ua[1][a] + ub[1][b] + e2);
    csv << 'A' << a + 1 << ",B" << b + 1 << ',' << buf << '\n';
    s.a.push_back(a);
    s.b.push_back(b);
    const std::string values = buf;
    s.y[0].push_back(std::stod(values.substr(0, values.find(','))));
    s.y[1].push_back(std::stod(values.substr(values.find(',') + 1)));
  }
  s.csv = csv.str();
  return s;
}

// Dense REML log-likelihood (constants left out) of the constrained model at the trait
// variances g (shared by A and B) and the residual r11, r21, r22; observations trait-major.
double remlLogL(const Sim& s, const std::vector<double>& p) {
  const int n = 2 * kUnits;
  const double R[2][2] = {{p[2], p[3]}, {p[3], p[4]}};
  std::vector<double> V(static_cast<std::size_t>(n) * n, 0.0), y(n);
  std::vector<int> trait(n);
  for (int i = 0; i < n; ++i) {
    const int ti = i / kUnits, ui = i % kUnits;
    trait[i] = ti;
    y[i] = s.y[ti][ui];
    for (int j = 0; j < n; ++j) {
      const int tj = j / kUnits, uj = j % kUnits;
      double v = 0.0;
      if (ti == tj) v += p[ti] * ((s.a[ui] == s.a[uj]) + (s.b[ui] == s.b[uj]));
      if (ui == uj) v += R[ti][tj];
      V[static_cast<std::size_t>(j) * n + i] = v;
    }
  }
  return remlLogLCells(std::move(V), trait, 2, y);
}

struct Fit {
  std::vector<double> ksv;  // the seven parameters as the .ksv holds them
  double logl = 0.0;
  std::string ksr, ksl, screen, finished;
  int status = -1;
};

Fit run(const Sim& s, const std::string& tag, const std::string& vccLines, const std::string& options = "") {
  const fs::path dir = scratch("vcc_" + tag);
  std::ofstream(dir / "bl.csv") << s.csv;
  std::ofstream(dir / "bl.ks") << "Linked blocks\n A !A\n B !A\n y1\n y2\nbl.csv !SKIP 1 !EXT 4\n"
                                << "y1 y2 ~ Trait !r diag(Trait).A diag(Trait).B\n" << vccLines;
  const auto result = korvane_test::runKorvane(dir, options + " bl.ks");
  Fit f;
  f.status = result.status;
  f.screen = korvane_test::fileText((dir / "screen.txt").string());
  f.ksr = korvane_test::fileText((dir / "bl.ksr").string());
  if (fs::exists(dir / "bl.ksl")) f.ksl = korvane_test::fileText((dir / "bl.ksl").string());
  std::istringstream lines(f.ksr);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" LogL= ") != std::string::npos) f.logl = std::stod(line.substr(line.find("LogL=") + 5));
    if (line.rfind(" Finished:", 0) == 0) f.finished = line;
  }
  std::ifstream ksv(dir / "bl.ksv");
  for (std::string line; std::getline(ksv, line);) {
    if (line.empty() || line[0] != '"') continue;
    f.ksv.push_back(std::stod(line.substr(line.rfind(',') + 1)));
  }
  return f;
}

// B is fitted before A, so parameters 1, 2 are B's trait variances and 3, 4 A's; 5..7 the
// residual. "!M 1 3 !BL 2" links 3 to 1 and repeats the link as 4 to 2.
TEST(VccBlocks, RepeatedLinksFitTheConstrainedModel) {
  const Sim s = simulate();
  const Fit bl = run(s, "bl", "VCC diag(Trait).B !M 1 3 !BL 2\n");
  const Fit explicitLinks = run(s, "explicit", "VCC diag(Trait).B !M 1 3\nVCC diag(Trait).B !M 2 4\n");
  const Fit continued = run(s, "continued", "VCC diag(Trait).B !BL 2 !M 1,\n 3\n");
  for (const Fit* f : {&bl, &explicitLinks, &continued}) EXPECT_EQ(f->status, 0) << f->screen;
  ASSERT_EQ(bl.ksv.size(), 7u) << bl.ksr;
  EXPECT_NE(bl.finished.find("LogL Converged"), std::string::npos) << bl.ksr;
  EXPECT_EQ(bl.ksv[0], bl.ksv[2]);
  EXPECT_EQ(bl.ksv[1], bl.ksv[3]);
  EXPECT_NE(bl.ksv[0], bl.ksv[1]);
  for (const Fit* other : {&explicitLinks, &continued}) {
    ASSERT_EQ(other->ksv.size(), 7u) << other->ksr;
    EXPECT_NEAR(other->logl, bl.logl, 0.005);
    for (int q = 0; q < 7; ++q) EXPECT_NEAR(other->ksv[q], bl.ksv[q], 1e-4 * std::abs(bl.ksv[q]) + 1e-5) << q;
  }
  // At the estimates the dense REML of the constrained model is at its maximum.
  const std::vector<double> p = {bl.ksv[0], bl.ksv[1], bl.ksv[4], bl.ksv[5], bl.ksv[6]};
  auto gradient = [&](const std::vector<double>& at) {
    std::vector<double> g(at.size());
    for (std::size_t q = 0; q < at.size(); ++q) {
      const double h = 1e-4 * std::max(1.0, std::abs(at[q]));
      std::vector<double> up = at, down = at;
      up[q] += h;
      down[q] -= h;
      g[q] = (remlLogL(s, up) - remlLogL(s, down)) / (2 * h);
    }
    return g;
  };
  for (double g : gradient(p)) EXPECT_NEAR(g, 0.0, 0.02);
  std::vector<double> off = p;
  for (double& v : off) v *= 1.1;
  double norm = 0.0;
  for (double g : gradient(off)) norm += g * g;
  EXPECT_GT(std::sqrt(norm), 1.0);
}

// Lines that cannot be followed stop the job with their Abort and lines that say why; the
// trace lists every parameter's link and factor.
TEST(VccBlocks, MessagesAndListings) {
  const Sim s = simulate();
  struct Case {
    const char* tag;
    const char* vcc;
    const char* options;
    bool stops;
    std::vector<std::string> ksr, ksl;
  } cases[] = {
      {"confused", "VCC diag(Trait).B !M 1 2 !BL 2\n", "-L", true,
       {"Confused VCC parameter specification",
        " Error: Variance parameter 2 has already been linked to parameter 1\n"
        "         and may not be now linked to parameter 2\n"
        " At line: VCC diag(Trait).B !M 1 2 !BL 2\n"},
       {" VCC parameter numbers with labels appear in the .ksv file.\n"
        " VCC map    1    1    0    0    0    0    0\n"}},
      {"notpart", "VCC diag(Trait).B;A !M 1 3\n", "", true, {"A in VCC is not part of diag(Trait).B"}, {}},
      {"trace", "VCC diag(Trait).B !M 1 3 !BL 2\n", "-LD", false, {},
       {"VCC   1    1.00   2    1.00   1    1.00   2    1.00   0    1.00\n"
        "VCC   0    1.00   0    1.00\n"}},
  };
  for (const Case& c : cases) {
    const Fit f = run(s, std::string("msg_") + c.tag, c.vcc, c.options);
    EXPECT_EQ(f.status != 0, c.stops) << c.tag << '\n' << f.screen;
    for (const std::string& text : c.ksr) EXPECT_NE(f.ksr.find(text), std::string::npos) << c.tag << '\n' << f.ksr;
    for (const std::string& text : c.ksl) EXPECT_NE(f.ksl.find(text), std::string::npos) << c.tag << '\n' << f.ksl;
  }
}

}  // namespace blocks

}  // namespace
}  // namespace korvane::reml::testing
