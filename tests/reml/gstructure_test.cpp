// Random terms whose variance matrix is a direct product of structured components with
// parameters in one or more (ar1 x ar1 with the variance on either side, diag x ar1, diag x
// id, ar1 x scaled identity either way round, a single ar1, ar1 x id x ar1), fitted to a
// simulated 8 x 6 field of plots sampled twice. At Korvane's estimates an independent dense
// REML computation (V formed in full, LAPACK) must give the same log-likelihood up to the
// program's constant and a zero gradient.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "fitjob.h"

using korvane::model::kClassAR;
using korvane::model::kClassDiagonal;
using korvane::model::StrucWord;
using korvane::model::TermWord;

namespace korvane::reml::testing {
namespace {

constexpr int kRows = 8, kCols = 6, kPlots = kRows * kCols;

// One component of the term: class (0 identity or scaled identity, 1 ar1, 8 diag), its parameter count, variant and
// dimension.
struct Component {
  int cls, np, variant, dim;
};

// The term's components, outermost first; their dimensions multiply to the plots.
struct Case {
  const char* name;
  std::vector<Component> comps;
};

using Dense = std::vector<double>;  // row-major d x d

// The component's matrix from its parameters g[0..np-1] (ar1: correlation, then the
// variance of ar1v; diag: the variances).
Dense componentMatrix(const Component& c, int d, const double* g) {
  Dense M(static_cast<std::size_t>(d) * d, 0.0);
  for (int a = 0; a < d; ++a)
    for (int b = 0; b < d; ++b) {
      double& m = M[static_cast<std::size_t>(a) * d + b];
      if (c.cls == kClassAR)
        m = std::pow(g[0], std::abs(a - b)) * (c.np == 2 ? g[1] : 1.0);
      else if (a == b)
        m = c.cls == kClassDiagonal ? g[a] : c.np == 1 ? g[0] : 1.0;
    }
  return M;
}

// Data: the field's samples with one factor "plot" (row-major, columns fastest).
Data fieldData() {
  const Data raw = readCsv(std::string(KORVANE_SOURCE_DIR) + "/examples/reml_ar1field.csv", 2);
  Data d;
  d.y = raw.y;
  d.names = {"plot"};
  d.levels = {kPlots};
  d.factors.resize(1);
  for (std::size_t r = 0; r < raw.y.size(); ++r)
    d.factors[0].push_back((raw.factors[0][r] - 1) * kCols + raw.factors[1][r]);
  return d;
}

// The job y ~ mu !r <row component>(row).<col component>(col), parameters in record order.
std::unique_ptr<FitJob> fieldJob(const Data& d, const Case& c) {
  auto owned = std::make_unique<FitJob>(d, std::string("gstruct_") + c.name);
  FitJob& f = *owned;
  auto& m = f.job.model;
  f.job.fit.params.GAMMAS.clear();
  f.job.fit.params.PRVGAMMAS.clear();
  f.job.fit.params.GAMMATYPE.clear();
  f.job.fit.params.GAMMASTR.clear();
  f.job.fit.params.NGAMMA = 0;
  const std::int32_t termVar = m.MODELTERMS[1].word(TermWord::kVariable);
  for (const Component& comp : c.comps) {
    model::STRUCREC rec;
    rec.word(StrucWord::kDimension) = comp.dim;
    rec.word(StrucWord::kClass) = comp.cls;
    rec.word(StrucWord::kNParameters) = comp.np;
    rec.word(StrucWord::kFirstParameter) = f.job.fit.params.NGAMMA + 1;
    rec.word(StrucWord::kVariant) = comp.variant;
    rec.word(StrucWord::kTerm) = termVar;
    rec.word(StrucWord::kComponent) = termVar;
    rec.word(StrucWord::kTermSize) = kPlots;
    m.STRUC.push_back(rec);
    for (int p = 0; p < comp.np; ++p) {
      const bool corr = comp.cls == kClassAR && p == 0;
      f.job.fit.params.GAMMAS.push_back(corr ? 0.1 : 0.5);
      f.job.fit.params.PRVGAMMAS.push_back(f.job.fit.params.GAMMAS.back());
      f.job.fit.params.GAMMATYPE.push_back(corr ? 3 : 1);
      f.job.fit.params.GAMMASTR.push_back(1);
      ++f.job.fit.params.NGAMMA;
    }
  }
  m.MODELTERMS[1].word(TermWord::kLink) = 10000 * static_cast<std::int32_t>(c.comps.size()) + 1;
  return owned;
}

// REML criterion with V = s2 (Z (M_1 x .. x M_k) Z' + I) for parameters g.
double criterion(const Data& d, const Case& c, const std::vector<double>& g, double s2) {
  std::vector<Dense> M;
  std::vector<int> stride(c.comps.size());
  int first = 0, st = 1;
  for (const Component& comp : c.comps) {
    M.push_back(componentMatrix(comp, comp.dim, g.data() + first));
    first += comp.np;
  }
  for (int k = static_cast<int>(c.comps.size()) - 1; k >= 0; --k) {
    stride[k] = st;
    st *= c.comps[k].dim;
  }
  const int n = static_cast<int>(d.y.size());
  std::vector<double> V(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r)
    for (int s = 0; s < n; ++s) {
      const int pr = d.factors[0][r] - 1, ps = d.factors[0][s] - 1;
      double G = 1.0;
      for (std::size_t k = 0; k < M.size(); ++k) {
        const int dim = c.comps[k].dim;
        G *= M[k][static_cast<std::size_t>(pr / stride[k] % dim) * dim + ps / stride[k] % dim];
      }
      V[static_cast<std::size_t>(s) * n + r] = s2 * (G + (r == s ? 1.0 : 0.0));
    }
  return remlCriterionDense(d.y, V);
}

class GStructureFit : public ::testing::TestWithParam<Case> {};

TEST_P(GStructureFit, EstimatesAreAtTheDenseReml) {
  const Case& c = GetParam();
  const Data d = fieldData();
  auto owned = fieldJob(d, c);
  FitJob& f = *owned;
  f.run(3);
  ASSERT_EQ(f.job.STATUSTEXT, "LogL Converged");
  const std::vector<double> g = f.job.fit.params.GAMMAS;
  const double s2 = f.fit.SIGMA2;
  const int n = static_cast<int>(d.y.size());
  const double crit = criterion(d, c, g, s2);
  EXPECT_NEAR(-2.0 * f.fit.LOGLSUM + (n - 1) * std::log(2.0 * M_PI), crit, 1e-7 * std::abs(crit));
  // Central differences in every parameter and in the scale (relative steps for variances).
  const double h = 1e-5;
  for (std::size_t p = 0; p < g.size(); ++p) {
    const double step = f.job.fit.params.GAMMATYPE[p] == 3 ? h : h * g[p];
    std::vector<double> up = g, down = g;
    up[p] += step;
    down[p] -= step;
    EXPECT_NEAR((criterion(d, c, up, s2) - criterion(d, c, down, s2)) / (2 * h), 0.0, 1e-3)
        << "parameter " << p + 1 << " = " << g[p];
  }
  EXPECT_NEAR((criterion(d, c, g, s2 * (1 + h)) - criterion(d, c, g, s2 * (1 - h))) / (2 * h), 0.0,
              1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Field, GStructureFit,
    ::testing::Values(Case{"ar1v_ar1", {{1, 2, 1, kRows}, {1, 1, 0, kCols}}},
                      Case{"ar1_ar1v", {{1, 1, 0, kRows}, {1, 2, 1, kCols}}},
                      Case{"diag_ar1", {{8, kRows, 0, kRows}, {1, 1, 0, kCols}}},
                      Case{"ar1_diag", {{1, 1, 0, kRows}, {8, kCols, 0, kCols}}},
                      Case{"diag_id", {{8, kRows, 0, kRows}, {0, 0, 0, kCols}}},
                      Case{"ar1_idv", {{1, 1, 0, kRows}, {0, 1, 1, kCols}}},
                      Case{"idv_ar1", {{0, 1, 1, kRows}, {1, 1, 0, kCols}}},
                      Case{"ar1v_plots", {{1, 2, 1, kPlots}}},
                      Case{"ar1v_id_ar1", {{1, 2, 1, 4}, {0, 0, 0, 2}, {1, 1, 0, kCols}}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// ar1 x ar1 without a variance parameter in either component is refused, not fitted.
TEST(GStructureRefusal, Ar1ByAr1WithoutVariance) {
  auto owned = fieldJob(fieldData(), Case{"ar1_ar1", {{1, 1, 0, kRows}, {1, 1, 0, kCols}}});
  FitJob& f = *owned;
  f.run();
  EXPECT_GT(f.job.JOBSTATUS, 0);
  EXPECT_EQ(f.job.STATUSTEXT, "LogL NOT Converged");
  bool refused = false;
  for (int i = 0; i < f.job.messages.MSGCOUNT; ++i)
    refused |= f.job.messages.MSGTEXT[i] == "Write the random model term as ar1().ar1v().";
  EXPECT_TRUE(refused);
}

// The command file of the same model, run by the program, reaches the same estimates: the
// structures made from "ar1v(row).ar1(col)" are those of the job above.
TEST(GStructureProgram, Ar1FieldCommandFileMatchesTheDirectFit) {
  namespace fs = std::filesystem;
  const fs::path dir = scratch("program_ar1field");
  const fs::path examples = fs::path(KORVANE_SOURCE_DIR) / "examples";
  for (const std::string f : {"reml_ar1field.ks", "reml_ar1field.csv"})
    fs::copy_file(examples / f, dir / f, fs::copy_options::overwrite_existing);
  const auto run = korvane_test::runKorvane(dir, "reml_ar1field.ks");
  ASSERT_EQ(run.status, 0) << run;
  std::map<std::string, std::pair<double, double>> rows;  // label -> (gamma, sigma)
  std::string finished;
  std::ifstream in(dir / "reml_ar1field.ksr");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string label;
    double order = 0, gamma = 0, sigma = 0;
    f >> label;
    if (label == "Finished:") finished = line;
    else if (f >> order >> gamma >> sigma) rows[label] = {gamma, sigma};
  }
  EXPECT_NE(finished.find("LogL Converged"), std::string::npos) << finished;

  const Data d = fieldData();
  auto owned = fieldJob(d, Case{"ar1v_ar1_direct", {{1, 2, 1, kRows}, {1, 1, 0, kCols}}});
  owned->run(3);
  const std::vector<double>& g = owned->job.fit.params.GAMMAS;
  const double s2 = owned->fit.SIGMA2;
  EXPECT_NEAR(rows["ar1v(row)_R"].first, g[0], 2e-6);
  EXPECT_NEAR(rows["ar1v(row)_V"].first, g[1], 1e-5 * g[1]);
  EXPECT_NEAR(rows["ar1(col)"].first, g[2], 2e-6);
  // Correlations are shown as themselves in the Sigma column, not scaled by the residual.
  EXPECT_EQ(rows["ar1(col)"].second, rows["ar1(col)"].first);
  EXPECT_EQ(rows["ar1v(row)_R"].second, rows["ar1v(row)_R"].first);
  EXPECT_NEAR(rows["Residual_units"].second, s2, 1e-5 * s2);
}

}  // namespace
}  // namespace korvane::reml::testing
