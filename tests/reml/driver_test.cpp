// The fit driver: continuing from the variance-parameter file, the control files, the
// iteration limit, constrained fits and the variance-parameter file itself.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "fitjob.h"
#include "jobcontrol/format.h"
#include "jobcontrol/resultfile.h"
#include "reml/ksv.h"
#include "support/channeltext.h"

namespace korvane::reml::testing {
namespace {

const std::string kExamples = std::string(KORVANE_SOURCE_DIR) + "/examples/";

std::string slurp(Job& job, const std::string& path) { return korvane_test::channelText(job, kKsr, path); }

// Runs in a scratch folder (the control files are looked for in the working folder).
struct InFolder {
  std::filesystem::path saved = std::filesystem::current_path();
  explicit InFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
  ~InFolder() { std::filesystem::current_path(saved); }
};

TEST(VarianceParameterFile, WrittenLinesAndReadBack) {
  const Data d = readCsv(kExamples + "penicillin.csv", 0);
  FitJob f(d, "ksvfile");
  f.job.fit.params.GAMMAS = {0.7169081234, 12.5};
  f.job.fit.params.GAMMASTR = {1, 4};
  WRITEKSV(f.job);
  const std::string text = slurp(f.job, f.job.files.OUTSTEM + ".ksv");
  EXPECT_NE(text.find("# Term, Position, PType, PZUF, value\n"
                      "\"plate\", 1, V, P,   0.716908    \n"
                      "\"sample\", 2, V, F,    12.5000    \n"),
            std::string::npos)
      << text;

  // Read back into another job of the same model: values to single precision of 6 digits.
  FitJob g(d, "ksvread");
  g.job.files.CONTINUEFILE = f.job.files.OUTSTEM;  // ".ksv" is appended when missing
  std::int32_t holdoff = 0;
  READKSV(g.job, holdoff);
  EXPECT_EQ(g.job.fit.params.GAMMAS[0], static_cast<double>(0.716908f));
  EXPECT_EQ(g.job.fit.params.GAMMAS[1], 12.5);
  EXPECT_EQ(g.job.fit.params.GAMMASTR[1], 4);
  const std::string ksr = slurp(g.job, g.job.files.OUTSTEM + ".ksr");
  EXPECT_NE(ksr.find(" Note:   1 variance parameter constraint codes were changed"), std::string::npos)
      << ksr;
  EXPECT_EQ(ksr.find("not updated"), std::string::npos);
}

bool queued(const Job& job, const std::string& text) {
  for (int i = 0; i < job.messages.MSGCOUNT; ++i)
    if (job.messages.MSGTEXT[i] == text) return true;
  return false;
}

TEST(VarianceParameterFile, RenamedIntoPlaceSoThatAFailedWriteKeepsTheLastFile) {
  const Data d = readCsv(kExamples + "penicillin.csv", 0);
  FitJob f(d, "ksvrename");
  const std::string ksv = f.job.files.OUTSTEM + ".ksv";
  WRITEKSV(f.job);
  const std::string first = korvane_test::fileText(ksv);
  ASSERT_NE(first.find("\"plate\", 1, V, P,   0.100000"), std::string::npos) << first;

  // A full disk makes the next writing fail.
  jobcontrol::LIMITRESULTWRITES(0);
  f.job.fit.params.GAMMAS[0] = 0.5;
  WRITEKSV(f.job);
  jobcontrol::LIMITRESULTWRITES(-1);
  EXPECT_EQ(korvane_test::fileText(ksv), first);
  EXPECT_TRUE(queued(f.job, ("Failed to write " + ksv + " (No space left on device)").substr(0, 80)));

  WRITEKSV(f.job);
  EXPECT_NE(korvane_test::fileText(ksv).find("\"plate\", 1, V, P,   0.500000"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(f.dir))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(VarianceParameterFile, MissingLinesAreCountedPerTerm) {
  const Data d = readCsv(kExamples + "penicillin.csv", 0);
  FitJob g(d, "ksvmissing");
  {
    std::ofstream out(g.dir / "other.ksv");
    out << "# comment\n\"sample\", 7, V, P,    3.00000    \n\"plate\", 1, V, P,  NaN\n";
  }
  g.job.files.CONTINUEFILE = (g.dir / "other.ksv").string();
  std::int32_t holdoff = 0;
  READKSV(g.job, holdoff);
  EXPECT_EQ(g.job.fit.params.GAMMAS[1], 3.0);   // found by name whatever its position
  EXPECT_EQ(g.job.fit.params.GAMMAS[0], 0.1);   // the unreadable line leaves the start value
  const std::string ksr = slurp(g.job, g.job.files.OUTSTEM + ".ksr");
  EXPECT_NE(ksr.find(" Note:   1 variance parameters were not updated when reading .ksv file!"),
            std::string::npos)
      << ksr;
}

// A value above 1e10 is used as read, with the Error and, in the listing, the note that
// shows the value and the line.
TEST(VarianceParameterFile, UnreasonableValueIsKeptAndNoted) {
  const Data d = readCsv(kExamples + "penicillin.csv", 0);
  FitJob g(d, "ksvlarge");
  std::ofstream(g.dir / "large.ksv") << "\"plate\", 1, V, P,  2.0E+11\n\"sample\", 2, V, P,  3.0\n";
  jobcontrol::OPENCHANNEL(g.job, kKsl, g.job.files.OUTSTEM + ".ksl", false);
  g.job.LISTUNIT = kKsl;
  g.job.files.CONTINUEFILE = (g.dir / "large.ksv").string();
  std::int32_t holdoff = 0;
  READKSV(g.job, holdoff);
  EXPECT_EQ(g.job.parameters().GAMMAS[0], static_cast<double>(2.0e11f));
  EXPECT_TRUE(queued(g.job, "Initial value for variance parameter in .ksv file seems unreasonable!"));
  const std::string ksl = korvane_test::channelText(g.job, kKsl, g.job.files.OUTSTEM + ".ksl");
  EXPECT_NE(ksl.find(" Note: Parameter value [ 0.200E+12] seems unreasonable in line from .ksv file:\n"
                     "       \"plate\", 1, V, P,  2.0E+11\n"),
            std::string::npos)
      << ksl;
}

// A factor-analytic structure of two factors over three sites continued from the file of the
// same structure with one factor: the file's specific variances and loadings fill the first
// factor, and the added factor is split off the specific variances — for xfa half of each ψ
// (a loading of half its square root, 1e-4 where ψ = 0), for rr the diag variance beside it
// cut to 40% (a loading of 0.3 times its square root, 0.001 where it is 0) — with the
// largest added loading negated; convergence is held off for two iterations.
TEST(VarianceParameterFile, OneFactorFewerStartsTheAddedFactor) {
  struct Record {
    std::string term, component;
    std::int32_t cls, variant, order, dimension, params;
  };
  struct Case {
    std::string tag;
    std::vector<Record> records;
    std::string file;
    std::vector<double> expected;  // every GAMMAS value after reading
  };
  const float a = 0.8f, b = 0.5f;  // the non-zero variances of the file
  const std::vector<Case> cases = {
      {"xfa",
       {{"xfa2(Site).Variety", "xfa2(Site)", model::kClassFactorAnalytic, 1, 2, 5, 9}},
       "\"xfa1(Site).Variety;xfa1(Site)_1\", 1, V, P,   0.800000    \n"
       "\"xfa1(Site).Variety;xfa1(Site)_2\", 2, V, P,    0.00000    \n"
       "\"xfa1(Site).Variety;xfa1(Site)_3\", 3, V, P,   0.500000    \n"
       "\"xfa1(Site).Variety;xfa1(Site)_4\", 4, L, P,    1.10000    \n"
       "\"xfa1(Site).Variety;xfa1(Site)_5\", 5, L, P,   0.900000    \n"
       "\"xfa1(Site).Variety;xfa1(Site)_6\", 6, L, P,    1.30000    \n",
       {0.5 * a, 0.0, 0.5 * b, 1.1f, 0.9f, 1.3f, -0.5 * std::sqrt(double(a)), 1e-4, 0.5 * std::sqrt(double(b))}},
      {"rr",
       {{"rr2(Site).Variety", "rr2(Site)", model::kClassFactorAnalytic, 0, 2, 5, 6},
        {"diag(Site).Variety", "diag(Site)", model::kClassDiagonal, 3, 0, 3, 3}},
       "\"diag(Site).Variety;diag(Site)_1\", 7, V, P,   0.800000    \n"
       "\"diag(Site).Variety;diag(Site)_2\", 8, V, P,    0.00000    \n"
       "\"diag(Site).Variety;diag(Site)_3\", 9, V, P,   0.500000    \n"
       "\"rr1(Site).Variety;rr1(Site)_1\", 1, L, P,    1.10000    \n"
       "\"rr1(Site).Variety;rr1(Site)_2\", 2, L, P,   0.900000    \n"
       "\"rr1(Site).Variety;rr1(Site)_3\", 3, L, P,    1.30000    \n",
       {1.1f, 0.9f, 1.3f, -0.3f * std::sqrt(double(a)), 0.001f, 0.3f * std::sqrt(double(b)), a * double(0.4f), 0.0,
        b * double(0.4f)}},
  };
  for (const Case& c : cases) {
    const Data d = readCsv(kExamples + "penicillin.csv", 0);
    FitJob g(d, "ksvfewer" + c.tag);
    auto& m = g.job.model;
    auto& vars = g.job.data.VARTABLE;
    m.MODELTERMS.resize(1);  // mu alone, then the structured terms
    g.job.fit.params.GAMMAS.clear();
    m.STRUC.clear();
    for (const Record& r : c.records) {
      datainput::VARREC term, component;
      term.NAME = r.term;
      term.word(VarWord::kTable) = 99;  // the same second factor (Variety) in every term
      component.NAME = r.component;
      vars.push_back(term);
      vars.push_back(component);
      model::STRUCREC s;
      s.word(model::StrucWord::kDimension) = r.dimension;
      s.word(model::StrucWord::kClass) = r.cls;
      s.word(model::StrucWord::kNParameters) = r.params;
      s.word(model::StrucWord::kFirstParameter) = static_cast<std::int32_t>(g.job.fit.params.GAMMAS.size()) + 1;
      s.word(model::StrucWord::kVariant) = r.variant;
      s.word(model::StrucWord::kOrder) = r.order;
      s.word(model::StrucWord::kTerm) = static_cast<std::int32_t>(vars.size()) - 1;
      s.word(model::StrucWord::kComponent) = static_cast<std::int32_t>(vars.size());
      m.STRUC.push_back(s);
      model::TERMREC t;
      t.word(TermWord::kVariable) = s.word(model::StrucWord::kTerm);
      t.word(TermWord::kLink) = 10000 + static_cast<std::int32_t>(m.STRUC.size());
      m.MODELTERMS.push_back(t);
      g.job.fit.params.GAMMAS.resize(g.job.fit.params.GAMMAS.size() + r.params, 0.2);
    }
    g.job.fit.params.NGAMMA = static_cast<std::int32_t>(g.job.fit.params.GAMMAS.size());
    g.job.fit.params.PRVGAMMAS = g.job.fit.params.GAMMAS;
    g.job.fit.params.GAMMATYPE.assign(g.job.fit.params.GAMMAS.size(), 1);
    g.job.fit.params.GAMMASTR.assign(g.job.fit.params.GAMMAS.size(), 1);
    std::ofstream(g.dir / "fewer.ksv") << "# Term, Position, PType, PZUF, value\n" << c.file;
    g.job.files.CONTINUEFILE = (g.dir / "fewer.ksv").string();
    std::int32_t holdoff = 0;
    READKSV(g.job, holdoff);
    EXPECT_EQ(holdoff, -2) << c.tag;
    ASSERT_EQ(g.job.fit.params.GAMMAS.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(g.job.fit.params.GAMMAS[i], c.expected[i], 1e-7) << c.tag << ' ' << i;
    EXPECT_EQ(slurp(g.job, g.job.files.OUTSTEM + ".ksr").find("not updated"), std::string::npos) << c.tag;
  }
}

TEST(FitDriver, ContinueFromTheParameterFileConvergesAtOnce) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob first(d, "cont1");
  first.run(3);
  ASSERT_EQ(first.job.STATUSTEXT, "LogL Converged");

  FitJob again(d, "cont2", 0.5);
  again.job.files.CONTINUEFILE = first.job.files.OUTSTEM + ".ksv";
  jobcontrol::SETQUALIFIER(again.job, "CON", 1);
  again.run();
  EXPECT_EQ(again.job.STATUSTEXT, "LogL Converged");
  EXPECT_LE(again.fit.ITERNO, 2);
  EXPECT_NEAR(again.fit.LOGLSUM, first.fit.LOGLSUM, 1e-6);
}

// A run killed after some iterations keeps their lines: each is written out as soon as it is
// made, to the results file's temporary file, which such a run leaves beside the old results.
TEST(FitDriver, IterationLinesReachTheResultsFileAtOnce) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "flushed");
  ASSERT_TRUE(REMLSETUP(f.job, f.fit, f.design, false));
  REMLFIT(f.job, f.fit, f.design);
  ASSERT_GE(f.fit.ITERNO, 2);
  std::string ksr;  // channel still open: its text is in the temporary file
  for (const auto& entry : std::filesystem::directory_iterator(f.dir))
    if (entry.path().filename().string().rfind("flushed.ksr.tmp-", 0) == 0) ksr = korvane_test::fileText(entry.path());
  for (int i = 1; i <= f.fit.ITERNO; ++i)
    EXPECT_NE(ksr.find(jobcontrol::fmtI(i, 5) + " LogL="), std::string::npos) << "iteration " << i << "\n" << ksr;
}

TEST(FitDriver, AbortNowStopsAfterTheIteration) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "abortnow");
  InFolder here(f.dir);
  std::ofstream("ABORT.NOW") << "stop\n";
  f.run();
  EXPECT_EQ(f.fit.ITERNO, 1);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL NOT Converged");
  EXPECT_FALSE(std::filesystem::exists("ABORT.NOW"));
  EXPECT_NE(slurp(f.job, f.job.files.OUTSTEM + ".ksr").find(" Stopping: ABORT.NOW file found and deleted."),
            std::string::npos);
}

TEST(FitDriver, FinalNowCountsAsConverged) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "finalnow");
  InFolder here(f.dir);
  std::ofstream("FINAL.NOW") << "stop\n";
  f.run();
  EXPECT_EQ(f.fit.ITERNO, 1);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL Converged");
  EXPECT_FALSE(std::filesystem::exists("FINAL.NOW"));
  EXPECT_NE(slurp(f.job, f.job.files.OUTSTEM + ".ksr")
                .find(" One final iteration: FINAL.NOW file found and deleted."),
            std::string::npos);
}

TEST(FitDriver, LogLikelihoodThatCannotBeComputedEndsTheFit) {
  // One record, a mean and a random factor: no residual degrees of freedom, so the residual
  // scale y'Py / NEDF is not a number.
  Data d;
  d.y = {3.0};
  d.factors = {{1}};
  d.levels = {1};
  d.names = {"g"};
  FitJob f(d, "nanlogl");
  f.run();
  EXPECT_EQ(f.fit.ITERNO, 1);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL calculation failed");
  // Messages say why; the cycle writes them above the status line.
  const auto queued = [](const Job& job, const std::string& text) {
    for (int k = 0; k < job.messages.MSGCOUNT; ++k)
      if (job.messages.MSGTEXT[k].rfind(text, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(queued(f.job, "The log-likelihood is not a number in iteration 1"));
  EXPECT_TRUE(queued(f.job, "No residual degrees of freedom are left"));

  // A response without variation about its mean: a zero residual variance, an infinite
  // log-likelihood.
  Data flat;
  flat.y = {5.0, 5.0, 5.0, 5.0};
  FitJob g(flat, "flatlogl");
  g.run();
  EXPECT_EQ(g.job.STATUSTEXT, "LogL calculation failed");
  EXPECT_TRUE(queued(g.job, "The log-likelihood is infinite in iteration 1"));
  EXPECT_TRUE(queued(g.job, "The residual variance is zero"));
}

TEST(FitDriver, SharpFallOfTheLogLikelihoodWindsTheParametersBack) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "windback");
  jobcontrol::SETQUALIFIER(f.job, "MAX", 1);
  f.run();
  ASSERT_EQ(f.fit.ITERNO, 1);
  // A second iteration whose log-likelihood lies far below the previous one.
  f.job.fit.params.GAMMAS[0] = 0.7;
  f.job.fit.params.PRVGAMMAS[0] = 0.5;
  f.fit.ITERNO = 2;
  f.fit.PREVLOGL = 100.0;
  f.fit.ctl.PASS() = 3;
  REMLITERATION(f.job, f.fit, f.design);
  const double drop = 100.0 - f.fit.LOGLSUM;
  EXPECT_EQ(f.fit.WINDBACKS, 1);
  // f = 0.1 x |0.7 - 0.5| / 0.5: the parameter goes back to 0.5 + 0.2 f before the update.
  EXPECT_NEAR(f.job.fit.params.PRVGAMMAS[0], 0.5 + 0.2 * 0.04, 1e-12);
  // SLO: int(0.3 sqrt(drop)) + 10 at the wind-back, then (2 SLO + 1) div 3 after the update.
  const int slo = static_cast<int>(0.3f * std::sqrt(static_cast<float>(drop))) + 10;
  EXPECT_EQ(f.fit.ctl.SLO(), (2 * slo + 1) / 3);
  bool warned = false;
  for (int i = 0; i < f.job.messages.MSGCOUNT; ++i)
    warned |= f.job.messages.MSGTEXT[i] == " LogL appears erratic. !SLOW mode invoked.";
  EXPECT_TRUE(warned);
}

TEST(FitDriver, WorkingVariableFileOfTheFirstIteration) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "kwv");
  jobcontrol::SETQUALIFIER(f.job, "WVR", 1);
  jobcontrol::SETQUALIFIER(f.job, "MAX", 2);
  f.run();
  std::ifstream in(f.job.files.OUTSTEM + ".kwv");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 30u);
  // Balanced batches of 5 at γ = 0.1: the working variable û_b / γ is 5 / 1.5 (ȳ_b - ȳ).
  double batchMean = 0.0, grand = 0.0;
  for (int r = 0; r < 30; ++r) {
    grand += d.y[r] / 30.0;
    if (d.factors[0][r] == 1) batchMean += d.y[r] / 5.0;
  }
  char expected[64];
  std::snprintf(expected, sizeof expected, "%3d%10.3f%3d%10.3f", 0, d.y[0], 1,
                5.0 / 1.5 * (batchMean - grand));
  EXPECT_EQ(lines[0], expected);
}

TEST(FitDriver, IterationLimitLeavesTheFitNotConverged) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "maxit");
  jobcontrol::SETQUALIFIER(f.job, "MAX", 3);
  f.run();
  EXPECT_EQ(f.fit.ITERNO, 3);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL NOT Converged");
}

// Constrained fits on Penicillin: a fixed parameter keeps its value; two variances linked
// equal give the fit of one variance for both factors.
TEST(ConstrainedFit, FixedParameterKeepsItsValue) {
  const Data d = readCsv(kExamples + "penicillin.csv", 0);
  FitJob f(d, "fixed", 0.1);
  f.job.fit.params.GAMMAS[1] = 10.0;
  f.job.fit.params.GAMMASTR[1] = 4;
  f.run(2);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL Converged");
  EXPECT_EQ(f.job.fit.params.GAMMAS[1], 10.0);
  // At the estimate of the free parameter the REML criterion is stationary in it.
  const double s2 = f.fit.SIGMA2;
  auto crit = [&](double g1) { return remlCriterion(d, {s2 * g1, s2 * 10.0}, s2); };
  const double g = f.job.fit.params.GAMMAS[0], h = 1e-4 * g;
  EXPECT_NEAR((crit(g + h) - crit(g - h)) / (2 * h) * g, 0.0, 1e-3);
}

TEST(ConstrainedFit, LinkedVariancesEqualOneSharedVariance) {
  const Data d = readCsv(kExamples + "penicillin.csv", 0);
  FitJob f(d, "linked", 0.5);
  VCCLINE(f.job, f.fit, "plate !M 1 2");
  ASSERT_EQ(f.fit.vcc.VCCLINK, (std::vector<std::int32_t>{0, 1, 1}));
  EXPECT_EQ(f.job.fit.params.GAMMASTR[1], 5);
  f.run(2);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL Converged");
  EXPECT_DOUBLE_EQ(f.job.fit.params.GAMMAS[0], f.job.fit.params.GAMMAS[1]);

  // Reference: one variance σ²_u shared by both factors, maximised with the dense criterion
  // over the ratio, the residual variance profiled out by a one-dimensional search.
  const double s2 = f.fit.SIGMA2, g = f.job.fit.params.GAMMAS[0];
  auto crit = [&](double gg, double ss) { return remlCriterion(d, {ss * gg, ss * gg}, ss); };
  const double hg = 1e-4 * g, hs = 1e-4 * s2;
  EXPECT_NEAR((crit(g + hg, s2) - crit(g - hg, s2)) / (2 * hg) * g, 0.0, 1e-3);
  EXPECT_NEAR((crit(g, s2 + hs) - crit(g, s2 - hs)) / (2 * hs) * s2, 0.0, 1e-3);
}

// One-way data whose between-group mean square is below the within-group one: the REML
// estimate of the group variance is on its boundary at zero.
TEST(ConstrainedFit, BoundaryVarianceIsFixedAtZero) {
  Data d;
  d.names = {"group"};
  d.levels = {6};
  d.factors.resize(1);
  std::mt19937 rng(7);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> e(24);
  for (double& v : e) v = z(rng);
  for (int g = 1; g <= 6; ++g)
    for (int k = 0; k < 4; ++k) {
      // Within-group deviations with group means closer than the within-group spread allows.
      const double* grp = &e[(g - 1) * 4];
      const double m = (grp[0] + grp[1] + grp[2] + grp[3]) / 4.0;
      d.y.push_back(5.0 + 0.02 * g + grp[k] - m);
      d.factors[0].push_back(g);
    }
  FitJob f(d, "boundary", 0.1);
  f.run();
  EXPECT_EQ(f.job.fit.params.GAMMAS[0], 0.0);
  EXPECT_EQ(f.job.fit.params.GAMMASTR[0], 4);
  bool noted = false;
  for (int i = 0; i < f.job.messages.MSGCOUNT; ++i)
    noted |= f.job.messages.MSGTEXT[i] == "A small variance component has been fixed at zero.";
  EXPECT_TRUE(noted);
  // With the group variance at zero the residual variance is the plain REML variance.
  double mean = 0.0, ss = 0.0;
  for (double y : d.y) mean += y / 24.0;
  for (double y : d.y) ss += (y - mean) * (y - mean);
  EXPECT_NEAR(f.fit.SIGMA2, ss / 23.0, 1e-9);
}

}  // namespace
}  // namespace korvane::reml::testing
