#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "report/pcomp.h"

using namespace korvane;
using korvane::model::StrucWord;

namespace {

struct Listing {
  std::vector<std::string> ksr, ksx;
};

std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(p);
  return lines;
}

// One unstructured record of dimension n over the lower triangle `tri`, term "plot" and
// component "Trait"; returns what STRUCMATRICES writes on channels 11 and 12.
Listing run(std::int32_t n, const std::vector<double>& tri, std::int32_t cls = 9) {
  Job job;
  job.data.VARTABLE.resize(2);
  job.data.VARTABLE[0].NAME = "Trait   ";
  job.data.VARTABLE[1].NAME = "plot";
  model::STRUCREC rec;
  rec.word(StrucWord::kDimension) = n;
  rec.word(StrucWord::kClass) = cls;
  rec.word(StrucWord::kNParameters) = static_cast<std::int32_t>(tri.size());
  rec.word(StrucWord::kFirstParameter) = 2;
  rec.word(StrucWord::kTerm) = 2;
  rec.word(StrucWord::kComponent) = 1;
  job.model.STRUC.push_back(rec);
  job.fit.params.GAMMAS = {0.5};
  job.fit.params.GAMMAS.insert(job.fit.params.GAMMAS.end(), tri.begin(), tri.end());
  job.fit.params.NGAMMA = static_cast<std::int32_t>(job.fit.params.GAMMAS.size());
  const auto dir = korvane_test::processTempDir();
  const std::string tag = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const auto p11 = dir / ("korvane_pcomp_" + tag + ".ksr"), p12 = dir / ("korvane_pcomp_" + tag + ".ksx");
  EXPECT_TRUE(jobcontrol::OPENCHANNEL(job, kKsr, p11.string(), false));
  EXPECT_TRUE(jobcontrol::OPENCHANNEL(job, kKsx, p12.string(), false));
  report::STRUCMATRICES(job);
  jobcontrol::CLOSECHANNEL(job, kKsr);
  jobcontrol::CLOSECHANNEL(job, kKsx);
  return {readLines(p11), readLines(p12)};
}

// A random covariance matrix B B' + diag, lower triangle by rows.
std::vector<double> randomCovariance(int n, unsigned seed, std::vector<double>& full) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> B(static_cast<std::size_t>(n) * n);
  for (double& b : B) b = z(gen);
  full.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = i == j ? 0.5 * (i + 1) : 0.0;
      for (int k = 0; k < n; ++k) s += B[i * n + k] * B[j * n + k];
      full[i * n + j] = s;
    }
  std::vector<double> tri;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) tri.push_back(full[i * n + j]);
  return tri;
}

// Values of the labelled list that begins at line k (continuation lines start with 4 blanks).
std::vector<double> list(const std::vector<std::string>& lines, std::size_t& k, const std::string& label) {
  EXPECT_EQ(lines.at(k).substr(0, 4), " " + label + " ") << lines.at(k);
  std::vector<double> v;
  do {
    std::istringstream in(lines.at(k).substr(4));
    for (double x; in >> x;) v.push_back(x);
    ++k;
  } while (k < lines.size() && lines[k].rfind("    ", 0) == 0);
  return v;
}

}  // namespace

// Eigenvalues and eigenvectors from a plain symmetric eigen-decomposition agree with the
// listed singular values, percentages and left singular vectors (up to sign), for a matrix
// that fits one line group and one that needs continuation lines.
TEST(PrincipalComponents, AgreeWithEigenDecomposition) {
  for (int n : {3, 10}) {
    std::vector<double> full;
    const auto tri = randomCovariance(n, 7u + n, full);
    const Listing out = run(n, tri);

    std::vector<double> A = full, w(n);
    int lwork = 64 * n, info = 0;
    std::vector<double> work(lwork);
    dsyev_("V", "L", &n, A.data(), &n, w.data(), work.data(), &lwork, &info);
    ASSERT_EQ(info, 0);
    std::reverse(w.begin(), w.end());  // descending, as the singular values
    double trace = 0;
    for (int i = 0; i < n; ++i) trace += full[i * n + i];

    const auto& x = out.ksx;
    auto it = std::find(x.begin(), x.end(), " Principal components of plot;Trait");
    ASSERT_NE(it, x.end());
    std::size_t k = static_cast<std::size_t>(it - x.begin()) + 7;  // heading 2, rows 1, 2, ..., n, blank
    if (n > 8) k += 3;                                              // each matrix row takes two lines
    const auto ev = list(x, k, "EV");
    const auto pc = list(x, k, "E%");
    const auto ea = list(x, k, "EA");
    ASSERT_EQ(ev.size(), static_cast<std::size_t>(n));
    double run = 0;
    for (int i = 0; i < n; ++i) {
      const double tol = w[0] > 999 ? 0.06 : 6e-5;
      EXPECT_NEAR(ev[i], w[i], tol) << n << " " << i;
      EXPECT_NEAR(pc[i], 100 * w[i] / trace, 6e-5);
      run += 100 * w[i] / trace;
      EXPECT_NEAR(ea[i], run, 1e-4);
    }
    EXPECT_NEAR(ea.back(), 100.0, 1e-4);
    // Column c of U against eigenvector n-1-c (dsyev: ascending).
    std::vector<std::vector<double>> U;
    for (int r = 0; r < n; ++r) U.push_back(list(x, k, "U "));
    for (int c = 0; c < n; ++c) {
      const double* v = A.data() + static_cast<std::size_t>(n - 1 - c) * n;
      const double sign = (U[0][c] * v[0] + U[1][c] * v[1]) >= 0 ? 1.0 : -1.0;
      for (int r = 0; r < n; ++r) EXPECT_NEAR(U[r][c], sign * v[r], 6e-5) << n << " " << r << " " << c;
    }
  }
}

// The covariance listing: lower triangle with correlations to the right, the decimals set
// by the (1,1) element, the 8 x 8 corner of a larger matrix, and no components below order 3.
TEST(PrincipalComponents, CovarianceListing) {
  {
    const Listing out = run(2, {150.0, 30.0, 40.0});
    ASSERT_GE(out.ksr.size(), 4u);
    EXPECT_EQ(out.ksr[1], "Covariance\\Variance\\Correlations for Trait in plot ");
    EXPECT_EQ(out.ksr[2], "    150.00    0.3873");  // 30 / sqrt(150 * 40)
    EXPECT_EQ(out.ksr[3], "     30.00     40.00");
    EXPECT_TRUE(out.ksx.empty());
  }
  {
    const Listing out = run(2, {0.5, -0.1, 0.2});
    EXPECT_EQ(out.ksr[2], "  0.500000   -0.3162");
    EXPECT_EQ(out.ksr[3], " -0.100000  0.200000");
  }
  {
    std::vector<double> full;
    const Listing out = run(10, randomCovariance(10, 3u, full));
    EXPECT_EQ(out.ksr[1], "Covariance\\Variance\\Correlations for Trait in plot (top corner)");
    ASSERT_EQ(out.ksr.size(), 10u);  // empty line, heading, 8 rows
    EXPECT_EQ(out.ksr[9].size(), 80u);
    EXPECT_FALSE(out.ksx.empty());
  }
  {
    const Listing out = run(3, {1, 0, 1, 0, 0, 1}, 15);  // factor-analytic: heading only
    ASSERT_EQ(out.ksr.size(), 2u);
    EXPECT_TRUE(out.ksx.empty());
  }
}
