// Factor-analytic components: the plain form against LAPACK and central differences, the
// extended form's inverse and derivative rows against the extended matrix built here, and the
// identifiability steps (sign normalisation, rotation, factors held during the start-up).
#include <sstream>

#include "formgi_support.h"
#include "varstruct/formgi_internal.h"

namespace vstest {
namespace {

using korvane::model::kClassFactorAnalytic;
using korvane::model::kFixed;
using korvane::model::kFree;

const std::vector<double> kPsi = {0.5, 0.3, 0.8, 0.4};
const std::vector<double> kLoadings = {1.0, 0.6, -0.4, 0.9, 0.2, -0.7, 0.5, 0.3};  // 4 x 2

std::vector<double> faParams() {
  std::vector<double> p = kPsi;
  p.insert(p.end(), kLoadings.begin(), kLoadings.end());
  return p;
}

// ΛΛ' + Ψ of m levels (ψ first, then Λ by columns).
Dense faMatrix(const std::vector<double>& g, int m, int k) {
  Dense G(m);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= m; ++j) {
      double v = i == j ? g[i - 1] : 0.0;
      for (int t = 0; t < k; ++t) v += g[m + t * m + i - 1] * g[m + t * m + j - 1];
      G(i, j) = v;
    }
  return G;
}

// The extended matrix [ΛΛ' + Ψ, Λ; Λ', I] of levels and factors (rr: Ψ = 0).
Dense extendedMatrix(const std::vector<double>& g, int m, int k, bool psi) {
  Dense G(m + k);
  const int off = psi ? m : 0;
  for (int i = 1; i <= m; ++i) {
    for (int j = 1; j <= m; ++j) {
      double v = psi && i == j ? g[i - 1] : 0.0;
      for (int t = 0; t < k; ++t) v += g[off + t * m + i - 1] * g[off + t * m + j - 1];
      G(i, j) = v;
    }
    for (int t = 1; t <= k; ++t) G(i, m + t) = G(m + t, i) = g[off + (t - 1) * m + i - 1];
  }
  for (int t = 1; t <= k; ++t) G(m + t, m + t) = 1.0;
  return G;
}

TEST(FactorAnalyticForm, PlainFormMatchesLapackAndDifferences) {
  StrucModel m;
  addRecord(m, 4, kClassFactorAnalytic, faParams(), -1, 2);
  checkRecord(m, 1, [](const std::vector<double>& g) { return faMatrix(g, 4, 2); }, 2, "fa2");
  StrucModel one;
  addRecord(one, 3, kClassFactorAnalytic, {0.5, 0.6, 0.7, 1.0, 2.0, 3.0}, -1, 1);
  checkRecord(one, 1, [](const std::vector<double>& g) { return faMatrix(g, 3, 1); }, 2, "fa1");
}

// The extended form of xfa (ψ > 0) and rr: inverse rows, log-determinant, derivative rows of
// the matrix (analytic) and of the inverse (central differences), trace terms.
void checkExtended(int variant) {
  const int mlev = 4, k = 2, n = mlev + k;
  const bool psi = variant == 1;
  std::vector<double> g = psi ? faParams() : kLoadings;
  StrucModel model;
  addRecord(model, n, kClassFactorAnalytic, g, variant, k);
  TestJob t;
  Former fm;
  fm.args.ITERNO = 7;  // past the start-up, no rotation in this pass
  fm.args.HOLDOFF = 0;
  load(t.job, model);
  fm.run(t.job);
  ASSERT_EQ(t.job.JOBSTATUS, 0);
  g.assign(t.job.fit.params.GAMMAS.begin(), t.job.fit.params.GAMMAS.end());
  const STRUCREC& rec = t.job.model.STRUC[0];
  const Dense G = extendedMatrix(g, mlev, k, psi);
  EXPECT_EQ(fm.args.ZEROPSICOUNT, psi ? 0 : mlev);
  if (psi) {
    const Inverse ref = lapackInverse(G);
    EXPECT_LT(relDiff(denseFromRows(t.job, fm.V(), n, rec.B), ref.inv), 1e-12);
    EXPECT_NEAR(fm.args.STRUCLOGDET[0], ref.logdet, 1e-12);
  } else {
    Dense factors(n);
    for (int i = mlev + 1; i <= n; ++i) factors(i, i) = 1.0;
    EXPECT_LT(relDiff(denseFromRows(t.job, fm.V(), n, rec.B), factors), 1e-15);
    EXPECT_EQ(fm.args.STRUCLOGDET[0], 0.0);
  }
  const Dense Gi = psi ? lapackInverse(G).inv : Dense(n);
  const double h = 1e-6;
  for (int j = 1; j <= static_cast<int>(g.size()); ++j) {
    SCOPED_TRACE("parameter " + std::to_string(j));
    std::vector<double> up = g, down = g;
    up[j - 1] += h;
    down[j - 1] -= h;
    Dense fdG = diff(extendedMatrix(up, mlev, k, psi), extendedMatrix(down, mlev, k, psi), 1 / (2 * h));
    // Reduced-rank levels are carried by the factors: their derivative is the level block.
    if (!psi)
      for (int a = 1; a <= n; ++a)
        for (int b = mlev + 1; b <= n; ++b) fdG(a, b) = fdG(b, a) = 0.0;
    const auto& d = fm.args.PARDERIVDESC[j];
    EXPECT_LT(relDiff(denseFromRows(t.job, fm.V(), n, d.A), fdG), 1e-8) << "dG code " << d.A.CODE;
    if (!psi) continue;
    const Dense fdGi = diff(lapackInverse(extendedMatrix(down, mlev, k, psi)).inv,
                            lapackInverse(extendedMatrix(up, mlev, k, psi)).inv, 1 / (2 * h));
    EXPECT_LT(relDiff(denseFromRows(t.job, fm.V(), n, d.B), fdGi), 1e-7) << "dGi code " << d.B.CODE;
    EXPECT_NEAR(fm.args.TRACETERMS[j - 1], traceOfProduct(Gi, fdG), 1e-7);
  }
}

TEST(FactorAnalyticForm, ExtendedFormsMatchTheExtendedMatrix) {
  {
    SCOPED_TRACE("xfa");
    checkExtended(1);
  }
  {
    SCOPED_TRACE("rr");
    checkExtended(0);
  }
}

TEST(FactorAnalyticForm, SignNormalisationAndRotationKeepTheCovariance) {
  std::vector<double> col = {-0.5, -0.2, 0.3};
  korvane::varstruct::detail::NORMALISESIGNS(col.data(), 3, 1);
  EXPECT_EQ(col, (std::vector<double>{0.5, 0.2, -0.3}));
  col = {-0.5, 0.2, 0.3};
  korvane::varstruct::detail::NORMALISESIGNS(col.data(), 3, 1);
  EXPECT_EQ(col, (std::vector<double>{-0.5, 0.2, 0.3}));

  TestJob t;
  std::vector<double> L = kLoadings, work;
  korvane::varstruct::ROTATELOADINGS(t.job, L.data(), 4, 2, work);
  const std::vector<double> zeroPsi(4, 0.0);
  auto withPsi = [&](const std::vector<double>& load) {
    std::vector<double> g = zeroPsi;
    g.insert(g.end(), load.begin(), load.end());
    return faMatrix(g, 4, 2);
  };
  EXPECT_LT(relDiff(withPsi(L), withPsi(kLoadings)), 1e-13);
  double cross = 0, ss1 = 0, ss2 = 0;
  for (int i = 0; i < 4; ++i) cross += L[i] * L[4 + i], ss1 += L[i] * L[i], ss2 += L[4 + i] * L[4 + i];
  EXPECT_NEAR(cross, 0.0, 1e-13);
  EXPECT_GT(ss1, ss2);
}

// Three factors in the start-up: one more factor each iteration, then k(k-1)/2 held.
TEST(FactorAnalyticForm, FactorsAreBroughtInOneAtATime) {
  TestJob t;
  const int m = 4, k = 3;
  const std::vector<double> L = {1.0, 0.8, 0.9, 1.1, 0.2, -0.5, 0.4, 0.1, 0.3, 0.2, -0.6, 0.25};
  std::vector<int> codes(m * k, kFree);
  auto column = [&](int t) { return std::vector<int>(codes.begin() + (t - 1) * m, codes.begin() + t * m); };
  const std::vector<int> free(m, kFree), held(m, kFixed);
  korvane::varstruct::detail::FACTORUPDATES(t.job, L.data(), m, k, codes.data(), 1, -2);
  EXPECT_EQ(column(1), held);
  EXPECT_EQ(column(2), held);
  EXPECT_EQ(column(3), free);
  korvane::varstruct::detail::FACTORUPDATES(t.job, L.data(), m, k, codes.data(), 2, -2);
  EXPECT_EQ(column(1), free);
  EXPECT_EQ(column(2), held);
  EXPECT_EQ(column(3), (std::vector<int>{kFree, kFixed, kFree, kFree}));
  korvane::varstruct::detail::FACTORUPDATES(t.job, L.data(), m, k, codes.data(), 3, -2);
  EXPECT_EQ(column(1), held);
  EXPECT_EQ(column(2), free);
  EXPECT_EQ(column(3), (std::vector<int>{kFree, kFree, kFixed, kFree}));
  korvane::varstruct::detail::FACTORUPDATES(t.job, L.data(), m, k, codes.data(), 4, -2);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kFixed), k * (k - 1) / 2);
  EXPECT_EQ(column(1), free);
  // Column 2's mean is 0.05: row 4 (0.1) is closest and is held in columns 2 and 3; column 3's
  // mean is 0.0375, row 4 is held already, so row 2 (0.2) is the closest of the others.
  EXPECT_EQ(column(2), (std::vector<int>{kFree, kFree, kFree, kFixed}));
  EXPECT_EQ(column(3), (std::vector<int>{kFree, kFixed, kFree, kFixed}));
}

// Negative specific-variance starts that leave G indefinite stop with an Abort, not a NaN.
TEST(FactorAnalyticForm, NegativeSpecificVarianceStarts) {
  for (int variant : {-1, 1}) {
    SCOPED_TRACE(variant);
    std::vector<double> g = faParams();
    g[1] = -2.0;
    StrucModel model;
    addRecord(model, variant == 1 ? 6 : 4, kClassFactorAnalytic, g, variant, 2);
    TestJob t;
    Former fm;
    fm.args.ITERNO = 7;
    load(t.job, model);
    fm.run(t.job);
    EXPECT_GT(t.job.JOBSTATUS, 0);
    EXPECT_TRUE(t.hasMessage(variant == 1 ? "Negative specific variance in XFA structure."
                                          : "FACV structure is not positive definite: check the specific variances.",
                             korvane::jobcontrol::kAbort));
  }
}

// The worked loadings report: fa1 over 3 levels.
TEST(FactorAnalyticReport, LoadingsTable) {
  TestJob t;
  const std::vector<double> g = {0.5, 0.6, 0.7, 1.0, 2.0, 3.0};
  std::vector<double> work(72);
  std::string plotted;
  korvane::varstruct::WRITELOADINGS(t.job, g.data(), 3, 0, 1, work.data(), 1.0,
                                    [&](const std::vector<double>&, const std::vector<double>&,
                                        std::string_view x, std::string_view y) {
                                      plotted = std::string(x) + "/" + std::string(y);
                                    });
  EXPECT_EQ(t.unitText(korvane::kKsr),
            "    1.5000    0.7614    0.7865\n"
            "    2.0000    4.6000    0.8982\n"
            "    3.0000    6.0000    9.7000\n"
            "    1.0000    2.0000    3.0000\n");
  EXPECT_EQ(plotted, "Loading 1/Specific Var");
}

}  // namespace
}  // namespace vstest
