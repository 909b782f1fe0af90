// The variance functions of field models (id, ar1, ar1v, ar1h, diag, idh, us, coru, corh), as
// components of random direct products and of residual structures, fitted by the program on
// small simulated field data. At the program's estimates an independent dense REML computation
// (V formed in full from the component matrices written here) has a gradient of about zero in
// every parameter, and its log-likelihood equals the program's. From given initial values, the
// scores the program lists at its first iteration are that dense REML's gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fitjob.h"
#include "jobcontrol/lapack.h"

namespace korvane::reml::testing {
namespace {

// A field of `rows` x 3 columns repeated `reps` times; factor codes 0-based. Records are in
// rep, row, column order (column fastest), the order the residual layouts need.
struct Field {
  int rows = 0, cols = 3, reps = 0;
  std::vector<int> row, col, rep;
  std::vector<double> y;
  std::string csv;
  int n() const { return static_cast<int>(y.size()); }
};

// Column effects, then effects correlated along rows (ar1, 0.6) and between columns (the
// covariance matrix G below), then residuals whose variance also differs between columns.
Field simulate(int rows, int reps, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  const double colMean[3] = {10.0, 11.0, 12.5}, eVar[3] = {0.8, 1.6, 2.4};
  // Cholesky factor of G = [[1, 0.6, 0.3], [0.6, 2.5, 0.8], [0.3, 0.8, 1.2]], by rows.
  const double L[3][3] = {{1.0, 0.0, 0.0}, {0.6, 1.462874, 0.0}, {0.3, 0.423823, 0.964559}};
  std::vector<double> w(3), u(static_cast<std::size_t>(rows) * 3);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 3; ++c) {
      w[c] = r == 0 ? z(gen) : 0.6 * w[c] + 0.8 * z(gen);
      double v = 0.0;
      for (int k = 0; k <= c; ++k) v += L[c][k] * w[k];
      u[static_cast<std::size_t>(r) * 3 + c] = v;
    }
  Field f;
  f.rows = rows;
  f.reps = reps;
  std::ostringstream csv;
  csv.precision(12);
  csv << "x,g,rep,yield\n";
  for (int k = 0; k < reps; ++k)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < 3; ++c) {
        const double y = colMean[c] + u[static_cast<std::size_t>(r) * 3 + c] + std::sqrt(eVar[c]) * z(gen);
        f.row.push_back(r);
        f.col.push_back(c);
        f.rep.push_back(k);
        f.y.push_back(y);
        csv << r + 1 << ',' << c + 1 << ',' << k + 1 << ',' << y << '\n';
      }
  f.csv = csv.str();
  return f;
}

// ----- component matrices, from the parameters as the program lists them -------------------

using Matrix = std::vector<double>;  // d x d, row-major

Matrix identity(int d) {
  Matrix M(static_cast<std::size_t>(d) * d, 0.0);
  for (int i = 0; i < d; ++i) M[static_cast<std::size_t>(i) * d + i] = 1.0;
  return M;
}

Matrix ar1(int d, double rho) {
  Matrix M(static_cast<std::size_t>(d) * d);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) M[static_cast<std::size_t>(i) * d + j] = std::pow(rho, std::abs(i - j));
  return M;
}

Matrix uniformCorrelation(int d, double rho) {
  Matrix M(static_cast<std::size_t>(d) * d, rho);
  for (int i = 0; i < d; ++i) M[static_cast<std::size_t>(i) * d + i] = 1.0;
  return M;
}

Matrix diagonal(const double* v, int d) {
  Matrix M(static_cast<std::size_t>(d) * d, 0.0);
  for (int i = 0; i < d; ++i) M[static_cast<std::size_t>(i) * d + i] = v[i];
  return M;
}

// Lower triangle row by row: (1,1), (2,1), (2,2), (3,1), ...
Matrix unstructured(const double* v, int d) {
  Matrix M(static_cast<std::size_t>(d) * d);
  for (int i = 0, k = 0; i < d; ++i)
    for (int j = 0; j <= i; ++j, ++k)
      M[static_cast<std::size_t>(i) * d + j] = M[static_cast<std::size_t>(j) * d + i] = v[k];
  return M;
}

// A correlation matrix scaled by a variance per level: s_i^1/2 C_ij s_j^1/2.
Matrix heterogeneous(Matrix C, const double* v, int d) {
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) C[static_cast<std::size_t>(i) * d + j] *= std::sqrt(v[i] * v[j]);
  return C;
}

Matrix scaled(Matrix M, double s) {
  for (double& v : M) v *= s;
  return M;
}

// ----- dense REML ---------------------------------------------------------------------------

// A direct product over records: the covariance of records i and j is the product of the
// component matrices at the records' levels of their factors.
struct Product {
  std::vector<std::pair<Matrix, const std::vector<int>*>> parts;
  double at(int i, int j) const {
    double v = 1.0;
    for (const auto& [M, levels] : parts) {
      const int d = static_cast<int>(std::sqrt(static_cast<double>(M.size())) + 0.5);
      v *= M[static_cast<std::size_t>((*levels)[i]) * d + (*levels)[j]];
    }
    return v;
  }
};

// REML log-likelihood without constants, -½(ln|V| + ln|X'V^-1X| + y'Py), X the column means.
double remlLogL(const Field& f, const std::vector<Product>& terms, double nugget) {
  const int n = f.n();
  std::vector<double> V(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double v = i == j ? nugget : 0.0;
      for (const Product& t : terms) v += t.at(i, j);
      V[static_cast<std::size_t>(j) * n + i] = v;
    }
  return remlLogLCells(std::move(V), f.col, 3, f.y);
}

// ----- the program's run --------------------------------------------------------------------

struct Fit {
  std::vector<double> values;  // the Sigma column of the component table, in its order
  double logl = 0.0;
  std::string ksr;
  korvane_test::ShellRun run;
};

Fit runProgram(const Field& f, const std::string& tag, const std::string& model, const std::string& residual) {
  const auto dir = scratch("sweep_" + tag);
  std::ofstream(dir / "d.csv") << f.csv;
  std::ofstream(dir / "d.ks") << "Variance function sweep\n x !I " << f.rows << "\n g !I 3\n rep !I " << f.reps
                              << "\n yield\nd.csv !SKIP 1 !MAXIT 60 !EXT 5\nyield ~ mu g " << model << '\n'
                              << (residual.empty() ? "" : "residual " + residual + "\n");
  Fit fit;
  fit.run = korvane_test::runKorvane(dir, "d.ks");
  fit.ksr = korvane_test::fileText((dir / "d.ksr").string());
  std::istringstream lines(fit.ksr);
  // The Sigma column: a G-format field whose fixed form ends under the end of its heading and
  // whose exponent form takes the four places after it.
  std::size_t sigmaEnd = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Model_Term") != std::string::npos) {
      sigmaEnd = line.rfind("Sigma") + 9;
      continue;
    }
    if (sigmaEnd > 0 && line.find(" effects") == std::string::npos) {
      std::istringstream head(line.substr(0, sigmaEnd));
      std::string last;
      for (std::string w; head >> w;) last = w;
      char* end = nullptr;
      const double v = std::strtod(last.c_str(), &end);
      if (last.empty() || *end != '\0') {
        sigmaEnd = 0;
        continue;
      }
      fit.values.push_back(v);
    }
    if (line.find(" LogL=") != std::string::npos) fit.logl = std::stod(line.substr(line.find("LogL=") + 5));
  }
  return fit;
}

// ----- the table of forms -------------------------------------------------------------------

// V of a case from the listed values; the last listed value may be the residual variance.
using Builder = std::function<double(const Field&, const std::vector<double>&)>;

// The data sets: 6 rows x 4 reps, 12 rows x 1 rep (one record per plot, for the residual
// layouts), 30 rows x 2 reps (for the forms with most parameters) and a second draw of it.
// ar1(x).us(g) is fitted on the second draw: on the first its steps overshoot the correlation
// and the fit ends oscillating about the maximum, and on the 6-row set the us safeguard turns
// every step into a slow EM step. Its scores are right on both (the test after this one).
enum DataSet { kReplicated, kPlots, kWide, kWideSecond };

struct Case {
  const char* tag;
  DataSet data;
  const char* model;
  const char* residual;
  std::size_t nvalues;
  Builder logl;
};

// Shorthands over the field's factors.
Product over(const Field& f, Matrix rows, Matrix cols) { return {{{std::move(rows), &f.row}, {std::move(cols), &f.col}}}; }

std::vector<Case> cases() {
  const int R = 6, P = 12, W = 30;  // rows of the data sets
  std::vector<Case> c;
  // Random direct products (G) over rows x columns, residual σ² I last.
  c.push_back({"g_ar1_id", kReplicated, "!r ar1(x).id(g)", "", 3, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, ar1(R, v[0]), scaled(identity(3), v[1]))}, v[2]);
               }});
  c.push_back({"g_ar1v_id", kReplicated, "!r ar1v(x).id(g)", "", 3, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, scaled(ar1(R, v[0]), v[1]), identity(3))}, v[2]);
               }});
  c.push_back({"g_ar1_diag", kReplicated, "!r ar1(x).diag(g)", "", 5, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, ar1(R, v[0]), diagonal(&v[1], 3))}, v[4]);
               }});
  c.push_back({"g_ar1_idh", kReplicated, "!r ar1(x).idh(g)", "", 5, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, ar1(R, v[0]), diagonal(&v[1], 3))}, v[4]);
               }});
  c.push_back({"g_coru_ar1v", kReplicated, "!r ar1v(x).coru(g)", "", 4, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, scaled(ar1(R, v[0]), v[1]), uniformCorrelation(3, v[2]))}, v[3]);
               }});
  c.push_back({"g_id_ar1h", kReplicated, "!r id(x).ar1h(g)", "", 5, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, identity(R), heterogeneous(ar1(3, v[0]), &v[1], 3))}, v[4]);
               }});
  c.push_back({"g_diag", kReplicated, "!r diag(g).x", "", 4, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, identity(R), diagonal(&v[0], 3))}, v[3]);
               }});
  c.push_back({"g_us", kWide, "!r us(g).x", "", 7, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, identity(W), unstructured(&v[0], 3))}, v[6]);
               }});
  c.push_back({"g_ar1_corh", kWide, "!r ar1(x).corh(g)", "", 6, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, ar1(W, v[0]), heterogeneous(uniformCorrelation(3, v[1]), &v[2], 3))}, v[5]);
               }});
  c.push_back({"g_ar1_us", kWideSecond, "!r ar1(x).us(g)", "", 8, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, ar1(W, v[0]), unstructured(&v[1], 3))}, v[7]);
               }});
  // The extended design xtd(g,1) adds a column per row that takes no data: its effects are
  // independent of the data, so V and the log-likelihood are those of g.x.
  c.push_back({"g_xtd", kReplicated, "!r xtd(g,1).x", "", 2, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, identity(R), scaled(identity(3), v[0]))}, v[1]);
               }});
  // Residual structures over the plots (rows x columns, one record each).
  c.push_back({"r_ar1_id", kPlots, "", "ar1(x).id(g)", 2, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, scaled(ar1(P, v[0]), v[1]), identity(3))}, 0.0);
               }});
  c.push_back({"r_ar1_ar1", kPlots, "", "ar1(x).ar1(g)", 3, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, scaled(ar1(P, v[0]), v[2]), ar1(3, v[1]))}, 0.0);
               }});
  c.push_back({"r_ar1_diag", kPlots, "", "ar1(x).diag(g)", 4, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, ar1(P, v[0]), diagonal(&v[1], 3))}, 0.0);
               }});
  c.push_back({"r_ar1_us", kPlots, "", "ar1(x).us(g)", 7, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, ar1(P, v[0]), unstructured(&v[1], 3))}, 0.0);
               }});
  c.push_back({"r_id_diag", kPlots, "", "id(x).diag(g)", 3, [=](const Field& f, const std::vector<double>& v) {
                 return remlLogL(f, {over(f, identity(P), diagonal(&v[0], 3))}, 0.0);
               }});
  return c;
}

TEST(VarianceFunctionSweep, EstimatesAreStationaryForTheDenseReml) {
  const Field data[] = {simulate(6, 4, 20261217), simulate(12, 1, 20261218), simulate(30, 2, 7),
                        simulate(30, 2, 8)};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.tag);
    const Field& f = data[c.data];
    const Fit fit = runProgram(f, c.tag, c.model, c.residual);
    ASSERT_TRUE(korvane_test::endedInOrder(fit.run)) << fit.run;
    EXPECT_NE(fit.ksr.find("LogL Converged"), std::string::npos) << fit.ksr;
    ASSERT_EQ(fit.values.size(), c.nvalues) << fit.ksr;
    EXPECT_NEAR(c.logl(f, fit.values), fit.logl, 0.006);
    std::ostringstream listed;
    for (double v : fit.values) listed << ' ' << v;
    for (std::size_t k = 0; k < fit.values.size(); ++k) {
      const double h = 1e-4 * std::max(0.1, std::abs(fit.values[k]));
      std::vector<double> a = fit.values, b = fit.values;
      a[k] += h;
      b[k] -= h;
      EXPECT_NEAR((c.logl(f, a) - c.logl(f, b)) / (2 * h), 0.0, 0.02)
          << "parameter " << k + 1 << " of" << listed.str();
    }
  }
}

// ----- scores at a given point ---------------------------------------------------------------

// The first iteration's listing of a run from given initial values: the parameters it scores
// ("Gammas": the residual variance, then the model's parameters) and its scores in that order.
struct Scored {
  std::vector<double> gammas, scores;
  korvane_test::ShellRun run;
};

std::vector<double> listedValues(const std::string& listing, const std::string& label) {
  std::vector<double> v;
  const std::size_t at = listing.find('\n' + label + ' ');
  if (at == std::string::npos) return v;
  std::istringstream line(listing.substr(at + label.size() + 1, listing.find('\n', at + 1) - at - label.size() - 1));
  for (double x; line >> x;) v.push_back(x);
  return v;
}

Scored scoreProgram(const Field& f, const std::string& tag, const std::string& model) {
  const auto dir = scratch("score_" + tag);
  std::ofstream(dir / "d.csv") << f.csv;
  std::ofstream(dir / "d.ks") << "Scores at a given point\n x !I " << f.rows << "\n g !I 3\n rep !I " << f.reps
                              << "\n yield\nd.csv !SKIP 1 !MAXIT 1\nyield ~ mu g " << model << '\n';
  Scored s;
  s.run = korvane_test::runKorvane(dir, "-ld1 d.ks");
  const std::string listing = korvane_test::fileText((dir / "d.ksl").string());
  s.gammas = listedValues(listing, "Gammas");
  s.scores = listedValues(listing, "Score ");
  return s;
}

// V of a case from the residual variance and the model's parameters in the program's own
// (gamma) scale: variance parameters relative to the residual variance, correlations as they are.
using GammaBuilder = std::function<double(const Field&, double, const std::vector<double>&)>;

struct PointCase {
  const char* tag;
  DataSet data;
  const char* model;  // with the initial values that fix the point
  GammaBuilder logl;
};

std::vector<PointCase> pointCases() {
  const int R = 6, W = 30;
  std::vector<PointCase> c;
  c.push_back({"ar1_us", kReplicated, "!r ar1(x 0.5).us(g 1.0 0.4 1.5 0.2 0.5 1.2)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return remlLogL(f, {over(f, ar1(R, g[0]), scaled(unstructured(&g[1], 3), s))}, s);
               }});
  c.push_back({"ar1_us_wide", kWide, "!r ar1(x -0.3).us(g 0.8 -0.2 1.1 0.3 0.1 0.6)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return remlLogL(f, {over(f, ar1(W, g[0]), scaled(unstructured(&g[1], 3), s))}, s);
               }});
  c.push_back({"ar1_diag", kReplicated, "!r ar1(x 0.5).diag(g 1.0 1.5 1.2)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return remlLogL(f, {over(f, ar1(R, g[0]), scaled(diagonal(&g[1], 3), s))}, s);
               }});
  return c;
}

// The scores the program lists at its first iteration are the dense REML gradient at the
// parameters it lists, in every parameter: a wrong score shows here whatever the fit does next.
TEST(VarianceFunctionSweep, ScoresAtAGivenPointAreTheDenseGradient) {
  const Field data[] = {simulate(6, 4, 20261217), simulate(12, 1, 20261218), simulate(30, 2, 7),
                        simulate(30, 2, 8)};
  for (const PointCase& c : pointCases()) {
    SCOPED_TRACE(c.tag);
    const Field& f = data[c.data];
    const Scored s = scoreProgram(f, c.tag, c.model);
    ASSERT_TRUE(korvane_test::endedInOrder(s.run)) << s.run;
    ASSERT_FALSE(s.gammas.empty());
    ASSERT_EQ(s.scores.size(), s.gammas.size());
    const std::vector<double> g(s.gammas.begin() + 1, s.gammas.end());
    const double s2 = s.gammas[0];
    // The residual variance is profiled out of the step, so its listed score is not compared.
    for (std::size_t k = 1; k < s.gammas.size(); ++k) {
      const double h = 1e-5 * std::max(0.1, std::abs(s.gammas[k]));
      std::vector<double> a = g, b = g;
      a[k - 1] += h;
      b[k - 1] -= h;
      const double up = c.logl(f, s2, a), down = c.logl(f, s2, b);
      const double dense = (up - down) / (2 * h);
      EXPECT_NEAR(s.scores[k], dense, 1e-3 * std::max(1.0, std::abs(dense))) << "parameter " << k;
    }
  }
}

}  // namespace
}  // namespace korvane::reml::testing
