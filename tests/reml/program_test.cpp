// The acceptance command files of examples/ run by the program: the variance components of
// the .ksr table against the published estimates and the closed-form ANOVA estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
  const auto run = korvane_test::runKorvane(dir, job + ".ks");
  EXPECT_EQ(run.status, 0) << run;
  return dir;
}

// The Sigma column of the component table by row label, the last log-likelihood and the
// final status line.
struct Results {
  std::map<std::string, double> sigma;
  double logl = 0.0;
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
    if (line.size() > 12 && line.compare(5, 7, " LogL= ") == 0) r.logl = std::stod(line.substr(12));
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

// The second job a process runs starts from a clean state: a second cycle of the same job
// and the second job of a -r series find the published estimates again.
TEST(ProgramFit, SecondJobOfAProcessRepeatsTheFirst) {
  const fs::path dir = scratch("program_secondjob");
  fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "examples" / "dyestuff.csv", dir / "dyestuff.csv",
                fs::copy_options::overwrite_existing);
  const std::string job = "Dyestuff $1\n Batch !A\n Yield\ndyestuff.csv !SKIP 1 !EXTRA 3\nYield ~ mu !r Batch\n";
  std::ofstream(dir / "cycle.ks") << job << "!CYCLE 1 2\n";
  std::ofstream(dir / "series.ks") << job;
  ASSERT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(dir, "cycle.ks"), 0));
  ASSERT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(dir, "-r1 series.ks first second"), 0));

  std::vector<fs::path> results = {dir / "cycle.ksr"};  // the second cycle's table comes last
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".ksr" && entry.path().stem().string().rfind("series", 0) == 0)
      results.push_back(entry.path());
  ASSERT_EQ(results.size(), 3u);
  for (const fs::path& file : results) {
    const Results r = readKsr(file);
    // Each job keeps its own parameter file.
    const fs::path ksv = fs::path(file).replace_extension(".ksv");
    EXPECT_NE(korvane_test::fileText(ksv.string()).find("\"Batch\", 1, V, P,"), std::string::npos) << ksv;
    EXPECT_NE(r.finished.find("LogL Converged"), std::string::npos) << file;
    EXPECT_NEAR(r.sigma.at("Batch"), 1764.05, 0.05) << file;
    EXPECT_NEAR(r.sigma.at("Residual_units"), 2451.25, 0.05) << file;
  }
  const std::string cycles = korvane_test::fileText((dir / "cycle.ksr").string());
  EXPECT_NE(cycles.find("LogL Converged"), cycles.rfind("LogL Converged")) << cycles;
}

// A cycled job ends each cycle's fit with its line of the log-likelihood summary (the heading
// before the first): a first cycle stopped after one iteration and a second run to convergence
// at the published estimates, on 30 records less one fixed effect.
TEST(ProgramFit, CycledJobSummarisesEachCycle) {
  const fs::path dir = scratch("program_cycles");
  fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "examples" / "dyestuff.csv", dir / "dyestuff.csv",
                fs::copy_options::overwrite_existing);
  std::ofstream(dir / "cycles.ks") << "!CYCLE 1 30\nDyestuff\n Batch !A\n Yield\ndyestuff.csv !SKIP 1 !EXTRA 3 !MAXIT $I\n"
                                   << "Yield ~ mu !r Batch\n";
  ASSERT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(dir, "cycles.ks"), 0));
  const std::string ksr = korvane_test::fileText((dir / "cycles.ksr").string());
  const std::string heading = " LogL:    LogL    Residual    NEDF   NIT Cycle \n";
  ASSERT_NE(ksr.find(heading), std::string::npos) << ksr;
  EXPECT_EQ(ksr.find(heading), ksr.rfind(heading));
  std::vector<std::string> lines, iterations;
  std::istringstream in(ksr);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(" LogL: ", 0) == 0 && line + '\n' != heading) lines.push_back(line);
    if (line.find(" LogL= ") != std::string::npos && lines.size() < 2) iterations.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << ksr;
  struct Row {
    double logl, sigma2;
    int nedf, nit, cycle;
    std::string value, status;
  };
  auto parse = [](const std::string& line) {
    Row r;
    std::istringstream w(line.substr(7));
    w >> r.logl >> r.sigma2 >> r.nedf >> r.nit >> r.cycle >> r.value;
    std::getline(w, r.status);
    r.status = r.status.substr(r.status.find_first_not_of(' '));
    return r;
  };
  const Row first = parse(lines[0]), second = parse(lines[1]);
  EXPECT_EQ(first.nedf, 29);
  EXPECT_EQ(first.nit, 1);
  EXPECT_EQ(first.cycle, 1);
  EXPECT_EQ(first.value, "1");
  EXPECT_EQ(first.status, "LogL NOT Converged");
  EXPECT_EQ(second.nedf, 29);
  EXPECT_EQ(second.cycle, 2);
  EXPECT_EQ(second.value, "30");
  EXPECT_EQ(second.status, "LogL Converged");
  EXPECT_NEAR(second.sigma2, 2451.25, 0.1);
  // The summary's log-likelihood is the last iteration's.
  ASSERT_FALSE(iterations.empty());
  const std::string& last = iterations.back();
  EXPECT_NEAR(second.logl, std::stod(last.substr(last.find("LogL=") + 5)), 0.005);
}

// The Note on the cost of the denominator DF comes with a model of two fixed terms whose DF are
// formed by default, not when !DDF asks for them or suppresses them, nor with one fixed term.
TEST(ProgramFit, DenominatorDfNote) {
  const fs::path dir = scratch("program_ddfnote");
  fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "examples" / "penicillin.csv", dir / "penicillin.csv",
                fs::copy_options::overwrite_existing);
  const struct {
    const char* qualifier;
    const char* model;
    bool note;
  } cases[] = {{"", "diameter ~ mu plate !r sample", true},
               {" !DDF 1", "diameter ~ mu plate !r sample", false},
               {" !DDF -1", "diameter ~ mu plate !r sample", false},
               {"", "diameter ~ mu !r plate sample", false}};
  for (const auto& c : cases) {
    std::ofstream(dir / "ddf.ks") << "Penicillin\n diameter\n plate !A\n sample !A\npenicillin.csv !SKIP 1" << c.qualifier
                                  << '\n' << c.model << '\n';
    ASSERT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(dir, "ddf.ks"), 0));
    const std::string ksr = korvane_test::fileText((dir / "ddf.ksr").string());
    EXPECT_EQ(ksr.find("Denominator DF calculation may be expensive. Use !DDF -1 to suppress.") != std::string::npos,
              c.note)
        << c.qualifier << ' ' << c.model << '\n'
        << ksr;
  }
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

// The ar1 x ar1 field trial: at the estimates of the table the dense REML criterion (V in
// full) is stationary and equals -2 LogL + (n - 1) ln 2π.
TEST(ProgramFit, FieldTrialWithAr1ByAr1Residual) {
  const fs::path dir = runExample("reml_fieldtrial", "reml_fieldtrial.csv");
  const Results r = readKsr(dir / "reml_fieldtrial.ksr");
  EXPECT_NE(r.finished.find("LogL Converged"), std::string::npos) << r.finished;
  const Data d = readCsv((dir / "reml_fieldtrial.csv").string(), 3);  // row, col, block
  const int n = static_cast<int>(d.y.size());
  auto criterion = [&](double sb, double rr, double rc, double s2) {
    std::vector<double> V(static_cast<std::size_t>(n) * n);
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        V[static_cast<std::size_t>(b) * n + a] =
            s2 * std::pow(rr, std::abs(d.factors[0][a] - d.factors[0][b])) *
                std::pow(rc, std::abs(d.factors[1][a] - d.factors[1][b])) +
            (d.factors[2][a] == d.factors[2][b] ? sb : 0.0);
    return remlCriterionDense(d.y, V);
  };
  const double sb = r.sigma.at("block"), rr = r.sigma.at("ar1(row)"), rc = r.sigma.at("ar1(col)");
  const double s2 = r.sigma.at("Residual_units");
  EXPECT_NEAR(-2.0 * r.logl + (n - 1) * std::log(2.0 * M_PI), criterion(sb, rr, rc, s2), 0.011);
  // Stationarity as the Newton distance to the optimum of each parameter (relative for the
  // variances): the table's six digits and the convergence rule leave it near 1e-4.
  struct Move {
    const char* name;
    std::function<double(double)> at;  // criterion with the parameter moved by t
  } moves[] = {
      {"block", [&](double t) { return criterion(sb * (1 + t), rr, rc, s2); }},
      {"ar1(row)", [&](double t) { return criterion(sb, rr + t, rc, s2); }},
      {"ar1(col)", [&](double t) { return criterion(sb, rr, rc + t, s2); }},
      {"residual", [&](double t) { return criterion(sb, rr, rc, s2 * (1 + t)); }},
  };
  const double h = 1e-3, c0 = criterion(sb, rr, rc, s2);
  for (const Move& m : moves) {
    const double up = m.at(h), down = m.at(-h);
    const double g = (up - down) / (2 * h), H = (up - 2 * c0 + down) / (h * h);
    ASSERT_GT(H, 0.0) << m.name;
    EXPECT_LT(std::abs(g / H), 2e-4) << m.name << " gradient " << g;
  }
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

// The program's own variance-parameter file read back (option -c) at the estimates of a
// correlation model and of an unstructured one: no note of changed codes, every parameter
// found, and the fit stays where it was.
TEST(ProgramFit, ContinuingFromItsOwnParameterFileIsExact) {
  for (const std::string job : {"reml_ar1field", "sleepstudy"}) {
    const fs::path dir = runExample(job, job + ".csv");
    const Results first = readKsr(dir / (job + ".ksr"));
    ASSERT_NE(first.finished.find("LogL Converged"), std::string::npos) << job;

    EXPECT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(dir, "-c " + job + ".ks"), 0));
    const std::string ksr = korvane_test::fileText((dir / (job + ".ksr")).string());
    EXPECT_NE(ksr.find(" Note: Updating initial parameter values from .ksv file if present."), std::string::npos)
        << ksr;
    EXPECT_EQ(ksr.find("codes were changed"), std::string::npos) << ksr;
    EXPECT_EQ(ksr.find("were not updated"), std::string::npos) << ksr;
    const Results again = readKsr(dir / (job + ".ksr"));
    EXPECT_NE(again.finished.find("LogL Converged"), std::string::npos) << job;
    EXPECT_NEAR(again.logl, first.logl, 0.01) << job;
  }
}

TEST(ProgramFit, IterationLimitZeroOnlyWritesTheStartingValues) {
  const fs::path dir = scratch("program_max0");
  fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "examples" / "dyestuff.csv", dir / "dyestuff.csv",
                fs::copy_options::overwrite_existing);
  std::ofstream(dir / "max0.ks") << "Dyestuff\n Batch !A\n Yield\ndyestuff.csv !SKIP 1 !MAX 0\n"
                                    "Yield ~ mu !r Batch\n";
  const auto run = korvane_test::runKorvane(dir, "max0.ks");
  ASSERT_EQ(run.status, 0) << run;
  const Results r = readKsr(dir / "max0.ksr");
  EXPECT_EQ(r.logl, 0.0);  // no iteration line
  std::ifstream ksv(dir / "max0.ksv");
  const std::string text((std::istreambuf_iterator<char>(ksv)), {});
  EXPECT_NE(text.find("\"Batch\", 1, V, P,   0.100000"), std::string::npos) << text;
  // The status words still name the design phase; a note says the stop was asked for.
  std::ifstream ksr(dir / "max0.ksr");
  const std::string report((std::istreambuf_iterator<char>(ksr)), {});
  EXPECT_NE(report.find(" Note: !MAXIT 0: no iterations; the starting values are in the .ksv file"), std::string::npos)
      << report;
}

}  // namespace
}  // namespace korvane::reml::testing
