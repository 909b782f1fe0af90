// Generalised linear mixed models of two traits, y1 y2 ~ Trait Trait.x !r us(Trait).block with
// the residual units.us(Trait) of a unit taken as W^-1/2 Σ W^-1/2 (W its records' iterative
// weights, Σ's binomial elements held at 1), and u'G^-1 u of structured random terms. The
// program is run on simulated data; the values it must reach are computed here with dense
// LAPACK: REML of the working variates by average information, iterated with the working
// variates to the penalised-quasi-likelihood fixed point, the REML score at the program's
// estimates, and u'G^-1 u from the solutions with G^-1 or A^-1 formed densely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "twotraits.h"

namespace korvane::reml::testing {
namespace {

double logistic(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }

// G = [[0.8, 0.4], [0.4, 1.0]] for the blocks; units share a latent pair of correlation 0.5;
// a fraction `missing` of the units lacks trait 1 and as many lack trait 2. A binomial trait
// has totals from `nLow` to `nHigh`.
TwoTraits simulate(bool secondBinomial, int blocks, int perBlock, std::uint64_t seed, double missing = 0.08) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  TwoTraits d;
  d.binomial[1] = secondBinomial;
  d.blocks = blocks;
  const double g11 = std::sqrt(0.8), g21 = 0.4 / g11, g22 = std::sqrt(1.0 - g21 * g21);
  const int nLow[2] = {3, 10}, nHigh[2] = {30, 60};
  std::ostringstream csv;
  csv << "block,x,y1,n1,y2,n2\n";
  for (int b = 0; b < blocks; ++b) {
    const double z1 = z(gen), z2 = z(gen);
    const double u[2] = {g11 * z1, g21 * z1 + g22 * z2};
    for (int k = 0; k < perBlock; ++k, ++d.units) {
      const double x = std::round(1e4 * (2.0 * u01(gen) - 1.0)) / 1e4, l1 = z(gen), l2 = 0.5 * l1 + std::sqrt(0.75) * z(gen);
      const double latent[2] = {l1, l2}, mean[2] = {-0.3 + 0.8 * x, secondBinomial ? 0.4 - 0.5 * x : 2.0 + 0.5 * x};
      const double r = u01(gen);
      const int lost = r < missing ? 0 : r < 2 * missing ? 1 : -1;
      csv << 'B' << b + 1 << ',' << x;
      for (int t = 0; t < 2; ++t) {
        double y, n = 1;
        if (d.binomial[t]) {
          n = nLow[t] + static_cast<int>((nHigh[t] - nLow[t] + 1) * u01(gen));
          const double p = logistic(mean[t] + u[t] + 0.4 * latent[t]);
          y = 0;
          for (int i = 0; i < n; ++i) y += u01(gen) < p ? 1 : 0;
        } else {
          y = std::round(1e4 * (mean[t] + u[t] + latent[t])) / 1e4;
        }
        if (t == lost) {
          csv << ",NA," << n;
          ++d.missing;
          continue;
        }
        csv << ',' << y << ',' << n;
        d.obs.push_back({d.units, t, b, x, y, n});
      }
      csv << '\n';
    }
  }
  d.csv = csv.str();
  return d;
}

// Working variates and weights of the records at the linear predictor eta (logit link).
void workingVariates(Working& m, const std::vector<double>& eta) {
  m.z.resize(m.n());
  m.w.resize(m.n());
  for (int i = 0; i < m.n(); ++i) {
    const Obs& o = m.d.obs[i];
    if (!m.d.binomial[o.trait]) {
      m.z[i] = o.y;
      m.w[i] = 1.0;
      continue;
    }
    const double mu = logistic(eta[i]), delta = mu * (1.0 - mu);
    m.w[i] = o.n * delta;
    m.z[i] = eta[i] + (o.y / o.n - mu) / delta;
  }
}

std::vector<bool> heldBinomialVariances(const TwoTraits& d) { return {false, false, false, d.binomial[0], false, d.binomial[1]}; }

struct FixedPoint {
  std::vector<double> theta, beta;
  double logl = 0.0;
};

// Penalised quasi-likelihood: working variates from eta, their REML, eta from its BLUP, until
// the parameters and the fixed effects move by less than 1e-10.
FixedPoint pqlFixedPoint(const TwoTraits& d) {
  Working m{d, {}, {}};
  std::vector<double> eta(m.n());
  for (int i = 0; i < m.n(); ++i) {
    const Obs& o = d.obs[i];
    const double p = (o.y + 0.5) / (o.n + 1.0);
    eta[i] = d.binomial[o.trait] ? std::log(p / (1.0 - p)) : o.y;
  }
  FixedPoint fp;
  fp.theta = {0.3, 0.0, 0.3, 1.0, 0.1, 1.0};
  fp.beta.assign(kFixed, 0.0);
  for (int outer = 0; outer < 300; ++outer) {
    workingVariates(m, eta);
    const FixedPoint before = fp;
    const Reml r = fitReml(m, fp.theta, heldBinomialVariances(d));
    EXPECT_TRUE(r.ok);
    if (!r.ok) break;
    fp.beta = r.beta;
    fp.logl = r.logl;
    eta = r.eta;
    double change = 0.0;
    for (int k = 0; k < kParams; ++k) change = std::max(change, std::abs(fp.theta[k] - before.theta[k]));
    for (int c = 0; c < kFixed; ++c) change = std::max(change, std::abs(fp.beta[c] - before.beta[c]));
    if (change < 1e-10) break;
  }
  return fp;
}

// The residual is units.us(Trait) with the binomial variances held at 1, or the given one.
std::string twoTraitJob(const TwoTraits& d, const std::string& residual = "") {
  const std::string second = d.binomial[1] ? "y2 !BIN !TOT n2" : "y2";
  const std::string codes = d.binomial[1] ? "!GFPF" : "!GFPP";
  return "Two traits\n block !A\n x\n y1\n n1\n y2\n n2\ndata.csv !SKIP 1 !EXTRA 6\n"
         "y1 !BIN !TOT n1 " + second + " ~ Trait Trait.x !r us(Trait).block\n"
         "residual " + (residual.empty() ? "units.us(Trait 1 0.1 1 " + codes + ")" : residual) + "\n";
}

// A binomial and a normal trait, both with missing records: the program's estimates, fixed
// effects, log-likelihood and residual degrees of freedom are those of the PQL fixed point.
TEST(GlmmTwoTraits, BinomialAndNormalReachThePqlFixedPoint) {
  const TwoTraits d = simulate(false, 36, 5, 3703);
  ASSERT_GT(d.missing, 12);
  const Program p = runProgram("binnorm", twoTraitJob(d), {{"data.csv", d.csv}});
  ASSERT_TRUE(korvane_test::exitedWith(p.run, 0));
  ASSERT_NE(p.ksr.find("LogL Converged"), std::string::npos) << p.ksr;
  ASSERT_EQ(p.theta.size(), 6u) << p.ksr;
  const FixedPoint fp = pqlFixedPoint(d);
  for (int k = 0; k < kParams; ++k) EXPECT_NEAR(p.theta[k], fp.theta[k], 5e-5 * std::max(1.0, std::abs(fp.theta[k]))) << k;
  const auto beta = programBeta(p);
  for (int c = 0; c < kFixed; ++c) EXPECT_NEAR(beta[c], fp.beta[c], 1e-5) << c;
  // A missing binomial record has no weight: neither its total nor anything else enters the
  // likelihood, and it takes no degree of freedom.
  EXPECT_NEAR(p.logl, fp.logl, 0.01);
  EXPECT_EQ(p.df, static_cast<int>(d.obs.size()) - kFixed);
}

// The residual written as a correlation and two variances, units.coruh(Trait), with the binomial
// variance held at 1: the weights enter the general direct product of the residual as they do
// the unstructured matrix, so the fit is the same PQL fixed point with σ21 = ρ √σ22.
TEST(GlmmTwoTraits, CorrelationFormOfTheResidualReachesTheSameFixedPoint) {
  const TwoTraits d = simulate(false, 36, 5, 3707, 0.0);
  const Program p = runProgram("coruh", twoTraitJob(d, "units.coruh(Trait 0.1 1 1 !GPFP)"), {{"data.csv", d.csv}});
  ASSERT_TRUE(korvane_test::exitedWith(p.run, 0));
  ASSERT_NE(p.ksr.find("LogL Converged"), std::string::npos) << p.ksr;
  ASSERT_EQ(p.theta.size(), 6u) << p.ksr;
  const FixedPoint fp = pqlFixedPoint(d);
  const double asUnstructured[kParams] = {p.theta[0], p.theta[1], p.theta[2], p.theta[4], p.theta[3] * std::sqrt(p.theta[5]),
                                          p.theta[5]};
  for (int k = 0; k < kParams; ++k)
    EXPECT_NEAR(asUnstructured[k], fp.theta[k], 5e-5 * std::max(1.0, std::abs(fp.theta[k]))) << k;
  const auto beta = programBeta(p);
  for (int c = 0; c < kFixed; ++c) EXPECT_NEAR(beta[c], fp.beta[c], 1e-5) << c;
  EXPECT_NEAR(p.logl, fp.logl, 0.01);
}

// Two binomial traits of unequal totals: the residual inverse takes √(w_j w_k) across traits.
// At the program's estimates, with the working variates of its solutions, the dense REML
// score of the working-variate model is zero; 10 % away from them it is not.
TEST(GlmmTwoTraits, ScoreOfTheWeightedResidualIsZeroAtTheEstimates) {
  const TwoTraits d = simulate(true, 36, 5, 3704);
  const Program p = runProgram("binbin", twoTraitJob(d), {{"data.csv", d.csv}});
  ASSERT_TRUE(korvane_test::exitedWith(p.run, 0));
  ASSERT_NE(p.ksr.find("LogL Converged"), std::string::npos) << p.ksr;
  ASSERT_EQ(p.theta.size(), 6u) << p.ksr;
  Working m{d, {}, {}};
  const auto beta = programBeta(p);
  std::vector<double> eta(m.n());
  for (int i = 0; i < m.n(); ++i) {
    const Obs& o = d.obs[i];
    eta[i] = beta[o.trait] + beta[2 + o.trait] * o.x +
             p.solution.at("us(Trait).block|" + std::to_string(o.trait + 1) + ".B" + std::to_string(o.block + 1));
  }
  workingVariates(m, eta);
  const Reml at = reml(m, p.theta);
  ASSERT_TRUE(at.ok);
  const auto held = heldBinomialVariances(d);
  std::vector<double> off = p.theta;
  for (int k = 0; k < kParams; ++k)
    if (!held[k]) off[k] *= 1.1;
  const Reml away = reml(m, off);
  double norm = 0.0;
  for (int k = 0; k < kParams; ++k) {
    if (held[k]) continue;
    EXPECT_NEAR(at.score[k], 0.0, 0.005) << "parameter " << k + 1;
    norm += away.score[k] * away.score[k];
  }
  EXPECT_GT(std::sqrt(norm), 1.0);
}

// ---------------------------------------------------------------------------------------------
// u'G^-1 u of structured random terms, as the adjusted log-likelihood takes it: ½ u'G^-1 u
// of the last iteration in the .ksl listing (-L) against u'G^-1 u of the reported solutions
// with G^-1 formed densely.

// ½ u'G^-1 u of the last "_a=" line of the listing: the fourth term after "]/2".
double listedHalfUGU(const Program& p) {
  double half = -1.0;
  for (const std::string& line : korvane_test::linesOf((p.dir / "job.ksl").string()))
    if (const auto at = line.find("]/2 "); line.find("_a=") != std::string::npos && at != std::string::npos) {
      std::istringstream f(line.substr(at + 4));
      std::vector<std::string> items;
      for (std::string w; f >> w;) items.push_back(w);
      if (items.size() == 9) half = std::stod(items[6]);
    }
  return half;
}

// Inverse of a symmetric positive definite matrix (column-major, order n).
std::vector<double> inverse(std::vector<double> M, int n) {
  int info = 0;
  dpotrf_("L", &n, M.data(), &n, &info);
  dpotri_("L", &n, M.data(), &n, &info);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) M[static_cast<std::size_t>(j) * n + i] = M[static_cast<std::size_t>(i) * n + j];
  return M;
}

double quadratic(const std::vector<double>& u, const std::vector<double>& Minv) {
  const std::size_t n = u.size();
  double q = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) q += u[i] * Minv[j * n + i] * u[j];
  return q;
}

// us(Trait).block of a binomial and a normal trait: Σ_b u_b' G^-1 u_b.
double twoTraitUGU(const Program& p, int blocks) {
  const auto Ginv = inverse({p.theta[0], p.theta[1], p.theta[1], p.theta[2]}, 2);
  double q = 0.0;
  for (int b = 1; b <= blocks; ++b) {
    const std::string level = ".B" + std::to_string(b);
    q += quadratic({p.solution.at("us(Trait).block|1" + level), p.solution.at("us(Trait).block|2" + level)}, Ginv);
  }
  return q;
}

// A binomial animal model over a pedigree of founders and three generations: u'A^-1 u / γ with
// A formed by the tabular method and inverted densely.
struct AnimalCase {
  std::vector<std::string> id;
  std::vector<int> sire, dam;  // -1 unknown
  std::string pedigree, data;
};

AnimalCase animalCase(std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  AnimalCase a;
  std::ostringstream ped, data;
  ped << "animal,sire,dam\n";
  data << "animal,y,n\n";
  constexpr int founders = 8, animals = 48;
  std::vector<double> value(animals);
  for (int i = 0; i < animals; ++i) {
    char name[16];  // room for any int, so the format cannot truncate
    std::snprintf(name, sizeof name, "A%02d", i + 1);
    a.id.push_back(name);
    int s = -1, d = -1;
    if (i >= founders) {
      s = static_cast<int>(u01(gen) * i);
      d = u01(gen) < 0.15 ? -1 : static_cast<int>(u01(gen) * i);
      if (d == s) d = -1;
    }
    a.sire.push_back(s);
    a.dam.push_back(d);
    ped << name << ',' << (s < 0 ? "0" : a.id[s]) << ',' << (d < 0 ? "0" : a.id[d]) << '\n';
    const double parents = 0.5 * ((s < 0 ? 0.0 : value[s]) + (d < 0 ? 0.0 : value[d]));
    value[i] = parents + 0.8 * (2.0 * u01(gen) - 1.0);
    if (i < founders) continue;
    for (int r = 0; r < 2; ++r) {
      const int n = 5 + static_cast<int>(20 * u01(gen));
      int y = 0;
      for (int t = 0; t < n; ++t) y += u01(gen) < logistic(-0.2 + value[i]) ? 1 : 0;
      data << name << ',' << y << ',' << n << '\n';
    }
  }
  a.pedigree = ped.str();
  a.data = data.str();
  return a;
}

double animalUGU(const Program& p, const AnimalCase& a) {
  const int n = static_cast<int>(a.id.size());
  std::vector<double> A(static_cast<std::size_t>(n) * n, 0.0), u(n);
  auto at = [&](int i, int j) -> double& { return A[static_cast<std::size_t>(j) * n + i]; };
  auto rel = [&](int i, int j) { return i < 0 || j < 0 ? 0.0 : at(i, j); };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) at(i, j) = at(j, i) = 0.5 * (rel(j, a.sire[i]) + rel(j, a.dam[i]));
    at(i, i) = 1.0 + 0.5 * rel(a.sire[i], a.dam[i]);
    u[i] = p.solution.at("animal|" + a.id[i]);
  }
  return quadratic(u, inverse(A, n)) / p.theta[0];
}

TEST(GlmmUGU, StructuredTermsAgainstDenseValues) {
  const TwoTraits d = simulate(false, 36, 5, 3705);
  const Program two = runProgram("ugu_traits", twoTraitJob(d), {{"data.csv", d.csv}}, "-L");
  const AnimalCase a = animalCase(3706);
  const Program animal = runProgram("ugu_animal",
                                    "Binomial animal model\n animal !P\n y\n n\nped.csv !SKIP 1\ndata.csv !SKIP 1 !EXTRA 6\n"
                                    "y !BIN !TOT n ~ mu !r animal\n",
                                    {{"ped.csv", a.pedigree}, {"data.csv", a.data}}, "-L");
  struct Case {
    const char* tag;
    const Program& p;
    double dense;
  };
  for (const Case& c : {Case{"us(Trait).block", two, twoTraitUGU(two, d.blocks)}, Case{"animal", animal, animalUGU(animal, a)}}) {
    ASSERT_TRUE(korvane_test::exitedWith(c.p.run, 0)) << c.tag;
    EXPECT_NE(c.p.ksr.find("LogL Converged"), std::string::npos) << c.tag << c.p.ksr;
    EXPECT_EQ(c.p.ksr.find("u' Gi u"), std::string::npos) << c.tag;
    EXPECT_NEAR(listedHalfUGU(c.p), 0.5 * c.dense, 2e-3 + 1e-4 * c.dense) << c.tag;
  }
}

}  // namespace
}  // namespace korvane::reml::testing
