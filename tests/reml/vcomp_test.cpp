// The variance-component table: layout of its lines and z ratios against the inverse of an
// average-information matrix computed densely in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "fitjob.h"
#include "support/channeltext.h"

namespace korvane::reml::testing {
namespace {

const std::string kExamples = std::string(KORVANE_SOURCE_DIR) + "/examples/";

using Matrix = std::vector<double>;  // column-major n x n

// Average information of (σ²_b, σ²) for y ~ mu + Zb: AI_ij = ½ y'P V_i P V_j P y.
std::vector<double> denseAI(const Data& d, double sb, double s2) {
  const int n = static_cast<int>(d.y.size());
  Matrix V(static_cast<std::size_t>(n) * n, 0.0), ZZ(V.size(), 0.0), I(V.size(), 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Records sharing a level of the first factor have covariance sb, others 0, and the diagonal
      // is sb + s2; with sb = 2 and s2 = 3 that gives 2, 0 and 5.
      const double z = d.factors[0][i] == d.factors[0][j] ? 1.0 : 0.0;
      ZZ[static_cast<std::size_t>(j) * n + i] = z;
      V[static_cast<std::size_t>(j) * n + i] = sb * z + (i == j ? s2 : 0.0);
      if (i == j) I[static_cast<std::size_t>(j) * n + i] = 1.0;
    }
  int info = 0;
  // Cholesky factor, then inverse, both in place: from here V holds V^-1, but LAPACK with "L"
  // fills only the lower triangle.
  dpotrf_("L", &n, V.data(), &n, &info);
  dpotri_("L", &n, V.data(), &n, &info);
  // Mirror the lower triangle upwards, because the sums below read full rows.
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) V[static_cast<std::size_t>(j) * n + i] = V[static_cast<std::size_t>(i) * n + j];
  std::vector<double> v1(n, 0.0);  // V^-1 1
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) v1[i] += V[static_cast<std::size_t>(j) * n + i];
    s += v1[i];
  }
  // With the mean as the only fixed effect, X is a column of ones and P = V^-1 - v1 v1' / s, where
  // s = 1'V^-1 1 is a scalar, so no further inverse is needed.
  Matrix P(V);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) P[static_cast<std::size_t>(j) * n + i] -= v1[i] * v1[j] / s;
  std::vector<double> Py(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) Py[i] += P[static_cast<std::size_t>(j) * n + i] * d.y[j];
  // Derivatives of V by sb and by s2; this order makes index 0 the factor variance and index 1 the
  // residual.
  const Matrix* Vi[2] = {&ZZ, &I};
  std::vector<std::vector<double>> q(2, std::vector<double>(n, 0.0));
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) q[k][i] += (*Vi[k])[static_cast<std::size_t>(j) * n + i] * Py[j];
  // Row-major 2 x 2, entry (a, b) at a * 2 + b: half of q_a' P q_b with q_k = V_k P y.
  std::vector<double> ai(4, 0.0);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          ai[a * 2 + b] += 0.5 * q[a][i] * P[static_cast<std::size_t>(j) * n + i] * q[b][j];
  return ai;
}

TEST(VarianceComponentTable, DyestuffRowsAndZRatios) {
  const Data d = readCsv(kExamples + "dyestuff.csv", 1);
  FitJob f(d, "vcomp");
  f.run(3);
  const std::string ksr = korvane_test::channelText(f.job, kKsr, f.job.files.OUTSTEM + ".ksr");
  EXPECT_NE(ksr.find("\n Model_Term                     Order     Gamma         Sigma     Z_ratio  %C\n"),
            std::string::npos)
      << ksr;

  // The information matrix depends on the variances, so it is evaluated at the fitted estimates,
  // after the run.
  const double sb = f.component(0), s2 = f.fit.SIGMA2;
  const std::vector<double> ai = denseAI(d, sb, s2);
  const double det = ai[0] * ai[3] - ai[1] * ai[2];
  // The inverse of a 2 x 2 matrix swaps its diagonal over det, so the sampling variance of sb is
  // ai[3] / det and that of s2 is ai[0] / det.
  const double zb = sb / std::sqrt(ai[3] / det), ze = s2 / std::sqrt(ai[0] / det);
  // The Batch row: label, order, Gamma, Sigma, z ratio, %C and the constraint letter.
  EXPECT_NE(ksr.find(std::string(" Batch") + std::string(23, ' ') + "       6"), std::string::npos);
  // The leading newline anchors the match to the start of a row; at + 1 then skips it.
  const std::size_t at = ksr.find("\n Batch");
  ASSERT_NE(at, std::string::npos);
  std::istringstream batch(ksr.substr(at + 1, 120));
  std::string label;
  int order;
  double gamma, sigma, z;
  batch >> label >> order >> gamma >> sigma >> z;
  EXPECT_NEAR(z, zb, 0.006);
  const std::size_t rat = ksr.find("\n Residual_units");
  ASSERT_NE(rat, std::string::npos);
  std::istringstream res(ksr.substr(rat + 1, 120));
  // The label has no blanks, so one extraction takes it whole and the numbers stay aligned with
  // their columns.
  res >> label >> order >> gamma >> sigma >> z;
  EXPECT_NEAR(z, ze, 0.006);
  EXPECT_EQ(order, 30);
  EXPECT_EQ(gamma, 1.0);
}

}  // namespace
}  // namespace korvane::reml::testing
