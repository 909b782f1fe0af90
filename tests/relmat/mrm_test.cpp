// Relationship-model terms: y = mu + Zu + e with u ~ N(0, θ1 K1 + θ2 K2) over two genomic
// relationship matrices, written mrm12(id). The program's estimates, log-likelihood and
// scores against a dense brute-force REML written here (V = Z (r1 K1 + r2 K2) Z' + I scaled
// by s2e, profiled over s2e, maximised by Newton steps in log r); the re-inversion of a stored
// inverse for such terms; and the refusal of a diagonal component.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "genomic.h"
#include "densereml.h"
#include "jobcontrol/lapack.h"
#include "pedjob.h"
#include "programrun.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "tabular.h"

namespace korvane::relmat::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRecordsEach = 2;

// Two relationship matrices over n individuals, drawn with θ1 = 2, θ2 = 1 and s2e = 1. K1
// from more markers than individuals (positive definite), K2 from few (singular), so that
// the two components are told apart by the data. Each of `reps` replicates has its own
// independent effects u ~ N(0, M) (the term rep.mrm12(id), G = I ⊗ M) and kRecordsEach
// records per individual.
struct TwoGrms {
  Markers k1, k2;
  std::vector<int> id, rep;  // 0-based individual and replicate of each record
  std::vector<double> y;

  TwoGrms(int n, int m1, int m2, unsigned seed, int reps = 1)
      : k1(vanRadenMarkers(n, m1, seed)), k2(vanRadenMarkers(n, m2, seed + 1)) {
    std::mt19937 rng(seed + 2);
    std::normal_distribution<double> N(0.0, 1.0);
    for (int p = 0; p < reps; ++p) {
      const std::vector<double> u1 = geneticValues(k1, 2.0, rng), u2 = geneticValues(k2, 1.0, rng);
      for (int i = 0; i < n; ++i)
        for (int r = 0; r < kRecordsEach; ++r) {
          id.push_back(i);
          rep.push_back(p);
          y.push_back(10.0 + u1[i] + u2[i] + N(rng));
        }
    }
  }
  std::string data() const {
    std::string s;
    for (std::size_t k = 0; k < y.size(); ++k)
      s += std::to_string(id[k] + 1) + " " + std::to_string(rep[k] + 1) + " " + number(y[k]) + "\n";
    return s;
  }
};

// The REML log-likelihood without its constant at ratios r = θ/s2e, profiled over s2e.
double profiledLogL(const TwoGrms& d, const std::array<double, 2>& r, double& s2e) {
  const int n = static_cast<int>(d.y.size());
  std::vector<double> H(static_cast<std::size_t>(n) * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      H[static_cast<std::size_t>(j) * n + i] =
          (d.rep[i] == d.rep[j] ? r[0] * d.k1.G.at(d.id[i], d.id[j]) + r[1] * d.k2.G.at(d.id[i], d.id[j]) : 0.0) +
          (i == j);
  return meanModelProfiledLogL(H, d.y, s2e);
}

// Gradient of the profiled log-likelihood in r by central differences.
std::array<double, 2> gradient(const TwoGrms& d, const std::array<double, 2>& r) {
  std::array<double, 2> g{};
  double s2e = 0.0;
  for (int t = 0; t < 2; ++t) {
    const double h = 1e-5 * r[t];
    std::array<double, 2> a = r, b = r;
    a[t] += h;
    b[t] -= h;
    g[t] = (profiledLogL(d, a, s2e) - profiledLogL(d, b, s2e)) / (2.0 * h);
  }
  return g;
}

// The REML ratios: Newton steps in x = log r with a finite-difference Hessian, halved while
// the log-likelihood would fall.
std::array<double, 2> remlRatios(const TwoGrms& d) {
  std::array<double, 2> x{0.0, 0.0};
  double s2e = 0.0;
  auto f = [&](const std::array<double, 2>& v) { return profiledLogL(d, {std::exp(v[0]), std::exp(v[1])}, s2e); };
  const double h = 1e-3;
  for (int iter = 0; iter < 100; ++iter) {
    const double f0 = f(x);
    std::array<double, 2> g{};
    std::array<std::array<double, 2>, 2> H{};
    for (int a = 0; a < 2; ++a) {
      std::array<double, 2> p = x, m = x;
      p[a] += h;
      m[a] -= h;
      const double fp = f(p), fm = f(m);
      g[a] = (fp - fm) / (2 * h);
      H[a][a] = (fp - 2 * f0 + fm) / (h * h);
    }
    std::array<double, 2> pp = x, pm = x, mp = x, mm = x;
    pp[0] += h, pp[1] += h, pm[0] += h, pm[1] -= h, mp[0] -= h, mp[1] += h, mm[0] -= h, mm[1] -= h;
    H[0][1] = H[1][0] = (f(pp) - f(pm) - f(mp) + f(mm)) / (4 * h * h);
    const double det = H[0][0] * H[1][1] - H[0][1] * H[1][0];
    std::array<double, 2> step{-(H[1][1] * g[0] - H[0][1] * g[1]) / det, -(H[0][0] * g[1] - H[1][0] * g[0]) / det};
    if (det <= 0 || H[0][0] >= 0) step = {0.1 * g[0], 0.1 * g[1]};  // not concave here: climb
    double lambda = 1.0;
    std::array<double, 2> next{};
    for (int k = 0; k < 30; ++k, lambda /= 2) {
      next = {x[0] + lambda * step[0], x[1] + lambda * step[1]};
      if (f(next) >= f0 - 1e-12) break;
    }
    const double moved = std::abs(next[0] - x[0]) + std::abs(next[1] - x[1]);
    x = next;
    if (moved < 1e-9) break;
  }
  return {std::exp(x[0]), std::exp(x[1])};
}

// Runs the job in folder `tag` with the relationship lines `relLines` and the model term
// `term`, after writing `files` there. !RML gives the log-likelihood to eight digits.
ProgramRun runMrm(const std::string& tag, int individuals, const std::string& relLines, const std::string& term,
                  const std::map<std::string, std::string>& files, int exitCode = 0, int reps = 1) {
  const fs::path dir = korvane_test::processTempDir() / ("mrm_" + tag);
  fs::create_directories(dir);
  for (const auto& [name, text] : files) std::ofstream(dir / name) << text;
  std::ofstream(dir / "job.ks") << "!RML\nMRM test\n id !I " << individuals << "\n rep !I " << reps << "\n y\n"
                                << relLines << "data.txt !MAXIT 40 !EXTRA 4\ny ~ mu !r " << term << "\n";
  return runKs(dir, "job.ks", exitCode);
}

// The Sigma values of the component table's rows that begin with `label`, in order.
std::vector<double> sigmas(const ProgramRun& r, const std::string& label) {
  std::vector<double> v;
  for (const auto& [name, sigma] : r.components)
    if (name.rfind(label, 0) == 0) v.push_back(sigma);
  return v;
}

// The estimates and log-likelihood of a converged mrm12(id) fit against the dense REML.
void expectDenseOptimum(const ProgramRun& r, const TwoGrms& d, const std::string& label) {
  const std::array<double, 2> ratio = remlRatios(d);
  double s2e = 0.0;
  const double logl = profiledLogL(d, ratio, s2e);
  const std::array<double, 2> g = gradient(d, ratio);
  ASSERT_LT(std::abs(g[0]) + std::abs(g[1]), 1e-5) << "the dense search did not reach the optimum";
  ASSERT_NE(r.ksr.find("LogL Converged"), std::string::npos) << r.ksr;
  const std::vector<double> theta = sigmas(r, label);
  ASSERT_EQ(theta.size(), 2u) << r.ksr;
  for (int t = 0; t < 2; ++t) EXPECT_NEAR(theta[t], ratio[t] * s2e, 1e-4 * ratio[t] * s2e) << "component " << t + 1;
  ASSERT_TRUE(r.sigma.count("Residual_units")) << r.ksr;
  EXPECT_NEAR(r.sigma.at("Residual_units"), s2e, 1e-4 * s2e);
  EXPECT_NEAR(r.rLogL, logl, 1e-6 * std::abs(logl));
}

// Positive definite K1 given as the matrix (kept with !MRM) and as its inverse (re-inverted
// for the term), K2 singular and kept with !MRM: both fits reach the dense REML optimum.
TEST(MrmTerm, TwoGrmsReachTheDenseRemlOptimum) {
  const TwoGrms d(60, 300, 30, 41);
  Dense K1inv = d.k1.G;
  invertSPD(K1inv);
  const std::map<std::string, std::string> files = {{"data.txt", d.data()},
                                                    {"k1.grm", denseText(d.k1.G)},
                                                    {"k1.giv", denseText(K1inv)},
                                                    {"k2.grm", denseText(d.k2.G)}};
  const ProgramRun kept = runMrm("optimum", 60, "k1.grm !MRM\nk2.grm !MRM\n", "mrm12(id)", files);
  expectDenseOptimum(kept, d, "mrm12(id)");
  const ProgramRun reinverted = runMrm("optimum", 60, "k1.giv\nk2.grm !MRM\n", "mrm12(id)", {});
  EXPECT_NE(reinverted.ksr.find("reinverting GIV 2"), std::string::npos) << reinverted.ksr;
  expectDenseOptimum(reinverted, d, "mrm12(id)");
}

// At the starting values (r1, r2) the scale is profiled (s2e = y'Py/(n-1)), so the scores of
// the first iteration are the derivatives of the profiled log-likelihood in r.
TEST(MrmTerm, FirstScoresAreDerivativesOfTheDenseLogLikelihood) {
  const TwoGrms d(60, 300, 30, 41);
  const std::map<std::string, std::string> files = {
      {"data.txt", d.data()}, {"k1.grm", denseText(d.k1.G)}, {"k2.grm", denseText(d.k2.G)}};
  for (const std::array<double, 2> r : {std::array<double, 2>{1.5, 0.4}, std::array<double, 2>{0.3, 2.5}}) {
    const std::string term = "mrm12(id " + number(r[0]) + " " + number(r[1]) + ")";
    const ProgramRun run = runMrm("scores", 60, "k1.grm !MRM\nk2.grm !MRM\n", term, files);
    ASSERT_FALSE(run.scores.empty()) << run.ksr;
    ASSERT_EQ(run.scores[0].size(), 3u);  // the scale, then θ1 and θ2
    const std::array<double, 2> g = gradient(d, r);
    for (int t = 0; t < 2; ++t)
      EXPECT_NEAR(run.scores[0][t + 1], g[t], 1e-4 * std::abs(g[t]) + 1e-4) << term << " parameter " << t + 1;
  }
}

// The score's product M^-1 Czz M^-1 is formed serially up to order 200 and by the parallel
// kernel from 201: both orders reach the dense REML optimum.
TEST(MrmTerm, BothProductPathsReachTheDenseRemlOptimum) {
  for (const int n : {200, 201}) {
    SCOPED_TRACE("order " + std::to_string(n));
    const TwoGrms d(n, 400, 60, 7);
    const ProgramRun r = runMrm("order" + std::to_string(n), n, "k1.grm !MRM\nk2.grm !MRM\n", "mrm12(id)",
                                {{"data.txt", d.data()}, {"k1.grm", denseText(d.k1.G)}, {"k2.grm", denseText(d.k2.G)}});
    expectDenseOptimum(r, d, "mrm12(id)");
  }
}

// Independent effects per replicate, G = I ⊗ M written rep.mrm12(id): the identity's levels
// sum into the score's block of the selected inverse.
TEST(MrmTerm, IdentityByMrmReachesTheDenseRemlOptimum) {
  const TwoGrms d(40, 200, 25, 23, 3);
  const ProgramRun r = runMrm("replicates", 40, "k1.grm !MRM\nk2.grm !MRM\n", "rep.mrm12(id)",
                              {{"data.txt", d.data()}, {"k1.grm", denseText(d.k1.G)}, {"k2.grm", denseText(d.k2.G)}}, 0, 3);
  expectDenseOptimum(r, d, "mrm12(id)");
}

// A diagonal relationship matrix, given as the matrix or as its inverse, is refused while the
// structures are set up, naming the component, before any iteration.
TEST(MrmTerm, DiagonalComponentIsRefusedAtSetUp) {
  std::string diagonal;
  for (int i = 1; i <= 20; ++i) diagonal += number(1.0 + 0.05 * i) + "\n";
  std::string data;
  for (int i = 1; i <= 20; ++i) data += std::to_string(i) + " 1 " + number(std::sin(i)) + "\n";
  for (const char* file : {"d.grm", "d.giv"}) {
    SCOPED_TRACE(file);
    const ProgramRun r = runMrm(std::string("diagonal_") + file[2] + file[3], 20, std::string(file) + "\n", "mrm1i(id)",
                                {{"data.txt", data}, {file, diagonal}}, 2);
    EXPECT_NE(r.ksr.find("mrm component GRM1 is diagonal; mrm() takes dense matrices only."), std::string::npos)
        << r.ksr;
    EXPECT_EQ(r.ksr.find("LogL="), std::string::npos) << r.ksr;
  }
}

// The matrix itself formed from a stored inverse: a dense inverse gives the matrix, a diagonal
// one its reciprocals (0 kept); a singular inverse fails and leaves no matrix recorded.
class MrmReinvert : public PedJob {};

TEST_F(MrmReinvert, FormsTheMatrixOrFailsCleanly) {
  const Dense G = vanRaden(12, 200, 3);
  Dense Ginv = G;
  invertSPD(Ginv);
  write("g.giv", denseText(Ginv));
  ASSERT_TRUE(readLine(path("g.giv")));
  const std::int32_t dense = job.relmat.NRELMAT;
  write("d.giv", "2\n0\n0.5\n4\n");
  ASSERT_TRUE(readLine(path("d.giv")));
  const std::int32_t diag = job.relmat.NRELMAT;
  Dense S;  // singular: rows 1 and 2 equal
  S.n = 4;
  S.a = {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 2, 0.5, 0, 0, 0.5, 3};
  write("s.giv", denseText(S));
  ASSERT_TRUE(readLine(path("s.giv")));
  const std::int32_t singular = job.relmat.NRELMAT;

  MRMREINVERT(job, dense);
  const RELMATENTRY& t = job.relmat.entry(dense);
  ASSERT_EQ(field(t, kMatKind), kDensePacked);
  double worst = 0.0;
  for (int i = 0; i < G.n; ++i)
    for (int j = 0; j <= i; ++j)
      worst = std::max(worst, std::abs(job.work.R(field(t, kMatValues) + i * (i + 1) / 2 + j) - G.at(i, j)));
  EXPECT_LT(worst, 1e-8);

  MRMREINVERT(job, diag);
  const RELMATENTRY& td = job.relmat.entry(diag);
  ASSERT_EQ(field(td, kMatKind), kDiagonal);
  const std::vector<double> expected = {0.5, 0.0, 2.0, 0.25};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(job.work.R(field(td, kMatValues) + i), expected[i]);

  const std::int64_t used = job.work.RWUSED;
  MRMREINVERT(job, singular);
  EXPECT_TRUE(queued("Failed to reinvert an mrm component term."));
  EXPECT_EQ(field(job.relmat.entry(singular), kMatKind), 0);
  EXPECT_EQ(field(job.relmat.entry(singular), kMatValues), 0);
  EXPECT_EQ(job.work.RWUSED, used);
}

}  // namespace
}  // namespace korvane::relmat::testing
