// The variance functions of field models (id, ar1, ar1v, ar1h, diag, idh, us, coru, corh), as
// components of random direct products and of residual structures, fitted by the program on
// small simulated field data. At the program's estimates an independent dense REML computation
// (V formed in full from the component matrices written here) has a gradient of about zero in
// every parameter, and its log-likelihood equals the program's. From given initial values, the
// scores the program lists at its first iteration are that dense REML's gradient. At the
// estimates and at given values, the average-information matrix the program forms is the
// dense ½ y'P V_i P V_j P y of its own parameters, and its z ratios are those of the dense
// matrix's inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/mainprogram.h"
#include "driver/phases.h"
#include "fitjob.h"
#include "graphics/kit.h"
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

// A covariance model over the records: a sum of direct products and a nugget on the diagonal.
struct Model {
  std::vector<Product> terms;
  double nugget = 0.0;
};

// V of the model in full (column-major, both triangles).
std::vector<double> covariance(const Field& f, const Model& model) {
  const int n = f.n();
  std::vector<double> V(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double v = i == j ? model.nugget : 0.0;
      for (const Product& t : model.terms) v += t.at(i, j);
      V[static_cast<std::size_t>(j) * n + i] = V[static_cast<std::size_t>(i) * n + j] = v;
    }
  return V;
}

// REML log-likelihood without constants, -½(ln|V| + ln|X'V^-1X| + y'Py), X the column means.
double remlLogL(const Field& f, const Model& model) { return remlLogLCells(covariance(f, model), f.col, 3, f.y); }

// ----- the program's run --------------------------------------------------------------------

struct Fit {
  std::vector<double> values;  // the Sigma column of the component table, in its order
  std::vector<double> z;       // its Z_ratio column
  double logl = 0.0;
  std::string ksr;
  korvane_test::ShellRun run;
};

// The command file of a case over the field written to d.csv in `dir`.
void writeJob(const std::filesystem::path& dir, const Field& f, const std::string& model, const std::string& residual,
              int extra = 5) {
  std::ofstream(dir / "d.csv") << f.csv;
  std::ofstream(dir / "d.ks") << "Variance function sweep\n x !I " << f.rows << "\n g !I 3\n rep !I " << f.reps
                              << "\n yield\nd.csv !SKIP 1 !MAXIT " << 55 + extra << " !EXT " << extra << "\nyield ~ mu g " << model << '\n'
                              << (residual.empty() ? "" : "residual " + residual + "\n");
}

// The component table and the log-likelihood of a results file.
void readResults(Fit& fit) {
  std::istringstream lines(fit.ksr);
  // The Sigma column: a G-format field whose fixed form ends under the end of its heading and
  // whose exponent form takes the four places after it; the Z_ratio field (eight places)
  // ends under the end of its heading.
  std::size_t sigmaEnd = 0, zEnd = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Model_Term") != std::string::npos) {
      sigmaEnd = line.rfind("Sigma") + 9;
      zEnd = line.rfind("Z_ratio") + 7;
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
      fit.z.push_back(line.size() >= zEnd ? std::strtod(line.substr(zEnd - 8, 8).c_str(), nullptr) : 0.0);
    }
    if (line.find(" LogL=") != std::string::npos) fit.logl = std::stod(line.substr(line.find("LogL=") + 5));
  }
}

Fit runProgram(const Field& f, const std::string& tag, const std::string& model, const std::string& residual) {
  const auto dir = scratch("sweep_" + tag);
  writeJob(dir, f, model, residual);
  Fit fit;
  fit.run = korvane_test::runKorvane(dir, "d.ks");
  fit.ksr = korvane_test::fileText((dir / "d.ksr").string());
  readResults(fit);
  return fit;
}

// ----- the table of forms -------------------------------------------------------------------

// V of a case from the listed values; the last listed value may be the residual variance.
using Builder = std::function<Model(const Field&, const std::vector<double>&)>;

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
  Builder covariance;  // the model of V from the listed values
};

// Shorthands over the field's factors.
Product over(const Field& f, Matrix rows, Matrix cols) { return {{{std::move(rows), &f.row}, {std::move(cols), &f.col}}}; }

std::vector<Case> cases() {
  const int R = 6, P = 12, W = 30;  // rows of the data sets
  std::vector<Case> c;
  // Random direct products (G) over rows x columns, residual σ² I last.
  c.push_back({"g_ar1_id", kReplicated, "!r ar1(x).id(g)", "", 3, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, ar1(R, v[0]), scaled(identity(3), v[1]))}, v[2]};
               }});
  c.push_back({"g_ar1v_id", kReplicated, "!r ar1v(x).id(g)", "", 3, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, scaled(ar1(R, v[0]), v[1]), identity(3))}, v[2]};
               }});
  c.push_back({"g_ar1_diag", kReplicated, "!r ar1(x).diag(g)", "", 5, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, ar1(R, v[0]), diagonal(&v[1], 3))}, v[4]};
               }});
  c.push_back({"g_ar1_idh", kReplicated, "!r ar1(x).idh(g)", "", 5, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, ar1(R, v[0]), diagonal(&v[1], 3))}, v[4]};
               }});
  c.push_back({"g_coru_ar1v", kReplicated, "!r ar1v(x).coru(g)", "", 4, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, scaled(ar1(R, v[0]), v[1]), uniformCorrelation(3, v[2]))}, v[3]};
               }});
  c.push_back({"g_id_ar1h", kReplicated, "!r id(x).ar1h(g)", "", 5, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, identity(R), heterogeneous(ar1(3, v[0]), &v[1], 3))}, v[4]};
               }});
  c.push_back({"g_diag", kReplicated, "!r diag(g).x", "", 4, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, identity(R), diagonal(&v[0], 3))}, v[3]};
               }});
  c.push_back({"g_us", kWide, "!r us(g).x", "", 7, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, identity(W), unstructured(&v[0], 3))}, v[6]};
               }});
  c.push_back({"g_ar1_corh", kWide, "!r ar1(x).corh(g)", "", 6, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, ar1(W, v[0]), heterogeneous(uniformCorrelation(3, v[1]), &v[2], 3))}, v[5]};
               }});
  c.push_back({"g_ar1_us", kWideSecond, "!r ar1(x).us(g)", "", 8, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, ar1(W, v[0]), unstructured(&v[1], 3))}, v[7]};
               }});
  // The extended design xtd(g,1) adds a column per row that takes no data: its effects are
  // independent of the data, so V and the log-likelihood are those of g.x.
  c.push_back({"g_xtd", kReplicated, "!r xtd(g,1).x", "", 2, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, identity(R), scaled(identity(3), v[0]))}, v[1]};
               }});
  // Residual structures over the plots (rows x columns, one record each).
  c.push_back({"r_ar1_id", kPlots, "", "ar1(x).id(g)", 2, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, scaled(ar1(P, v[0]), v[1]), identity(3))}, 0.0};
               }});
  c.push_back({"r_ar1_ar1", kPlots, "", "ar1(x).ar1(g)", 3, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, scaled(ar1(P, v[0]), v[2]), ar1(3, v[1]))}, 0.0};
               }});
  c.push_back({"r_ar1_diag", kPlots, "", "ar1(x).diag(g)", 4, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, ar1(P, v[0]), diagonal(&v[1], 3))}, 0.0};
               }});
  c.push_back({"r_ar1_us", kPlots, "", "ar1(x).us(g)", 7, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, ar1(P, v[0]), unstructured(&v[1], 3))}, 0.0};
               }});
  c.push_back({"r_id_diag", kPlots, "", "id(x).diag(g)", 3, [=](const Field& f, const std::vector<double>& v) {
                 return Model{{over(f, identity(P), diagonal(&v[0], 3))}, 0.0};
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
    EXPECT_NEAR(remlLogL(f, c.covariance(f, fit.values)), fit.logl, 0.006);
    std::ostringstream listed;
    for (double v : fit.values) listed << ' ' << v;
    for (std::size_t k = 0; k < fit.values.size(); ++k) {
      const double h = 1e-4 * std::max(0.1, std::abs(fit.values[k]));
      std::vector<double> a = fit.values, b = fit.values;
      a[k] += h;
      b[k] -= h;
      EXPECT_NEAR((remlLogL(f, c.covariance(f, a)) - remlLogL(f, c.covariance(f, b))) / (2 * h), 0.0, 0.02)
          << "parameter " << k + 1 << " of" << listed.str();
    }
  }
}

// ----- the average-information matrix at the estimates ----------------------------------------

// The REML projection P = V^-1 - V^-1 X (X'V^-1 X)^-1 X'V^-1 in full, X the column means.
std::vector<double> projection(const Field& f, std::vector<double> V) {
  const int n = f.n(), k = 3;
  int info = 0;
  dpotrf_("L", &n, V.data(), &n, &info);
  dpotri_("L", &n, V.data(), &n, &info);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < j; ++i) V[static_cast<std::size_t>(j) * n + i] = V[static_cast<std::size_t>(i) * n + j];
  std::vector<double> VX(static_cast<std::size_t>(n) * k, 0.0), XVX(k * k, 0.0);  // V^-1 X, X'V^-1X
  for (int c = 0; c < k; ++c)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (f.col[j] == c) VX[static_cast<std::size_t>(c) * n + i] += V[static_cast<std::size_t>(j) * n + i];
  for (int c = 0; c < k; ++c)
    for (int i = 0; i < n; ++i) XVX[c * k + f.col[i]] += VX[static_cast<std::size_t>(c) * n + i];
  dpotrf_("L", &k, XVX.data(), &k, &info);
  dpotri_("L", &k, XVX.data(), &k, &info);
  for (int a = 0; a < k; ++a)
    for (int b = 0; b < a; ++b) XVX[a * k + b] = XVX[b * k + a];
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      double s = 0.0;
      for (int a = 0; a < k; ++a)
        for (int b = 0; b < k; ++b)
          s += VX[static_cast<std::size_t>(a) * n + i] * XVX[a * k + b] * VX[static_cast<std::size_t>(b) * n + j];
      V[static_cast<std::size_t>(j) * n + i] -= s;
    }
  return V;
}

std::vector<double> times(const std::vector<double>& A, const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<double> y(n, 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) y[i] += A[j * n + i] * x[j];
  return y;
}

// The dense average-information matrix of the parameters θ of V(θ), row by row in full:
// AI_ij = ½ (Py)' V_i P V_j (Py), V_i = ∂V/∂θ_i by central differences (V is linear in its
// variances and a polynomial in its correlations, so the differences are exact to rounding).
std::vector<double> denseInformation(const Field& f, const std::function<Model(const std::vector<double>&)>& model,
                                     const std::vector<double>& theta) {
  const std::size_t np = theta.size();
  const std::vector<double> P = projection(f, covariance(f, model(theta)));
  const std::vector<double> Py = times(P, f.y);
  std::vector<std::vector<double>> q(np), Pq(np);  // V_i P y and P V_i P y
  for (std::size_t i = 0; i < np; ++i) {
    const double h = 1e-5 * std::max(0.1, std::abs(theta[i]));
    std::vector<double> up = theta, down = theta;
    up[i] += h;
    down[i] -= h;
    std::vector<double> dV = covariance(f, model(up));
    const std::vector<double> Vdown = covariance(f, model(down));
    for (std::size_t k = 0; k < dV.size(); ++k) dV[k] = (dV[k] - Vdown[k]) / (2 * h);
    q[i] = times(dV, Py);
    Pq[i] = times(P, q[i]);
  }
  std::vector<double> AI(np * np);
  for (std::size_t i = 0; i < np; ++i)
    for (std::size_t j = 0; j < np; ++j) {
      double s = 0.0;
      for (std::size_t r = 0; r < q[i].size(); ++r) s += q[i][r] * Pq[j][r];
      AI[i * np + j] = 0.5 * s;
    }
  return AI;
}

// Makes a folder the current one for the life of the object.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The program run in this process on the job in `dir`, either fitted first (then its results
// file is read) or not: the AI matrix of a full pass at the parameters it has then (the
// program's γ scale), with their types and the residual scale the pass formed it at.
struct Information {
  Fit fit;
  std::vector<double> gammas, ai;  // ai: packed lower triangle by rows, order NGAMMA + 1, row 1 the scale
  std::vector<std::int32_t> types;
  double scale = 1.0;
  bool scaleFixed = false;
  int exitCode = -1;
};

Information informationInProcess(const std::filesystem::path& dir, bool fitFirst) {
  InFolder here(dir);
  Information info;
  driver::PHASES phases;
  phases.FIT = [&info, fitFirst](Job& job) {
    model::DESIGNSTORE& design = job.model.DESIGN;
    FITSTATE fit;
    if (!REMLSETUP(job, fit, design, true)) return;
    if (fitFirst) {
      REMLFIT(job, fit, design);
      report::FITREPORT(job, fit, design);
    }
    info.gammas.assign(job.fit.params.GAMMAS.begin(), job.fit.params.GAMMAS.begin() + job.fit.params.NGAMMA);
    info.types.assign(job.fit.params.GAMMATYPE.begin(), job.fit.params.GAMMATYPE.begin() + job.fit.params.NGAMMA);
    fit.ITERNO = std::max(fit.ITERNO, 1);
    FULLPASS(job, fit, design);
    info.ai = fit.AIM;
    info.scale = fit.SIGMA2;
    info.scaleFixed = fit.SCALEFIXED;
  };
  auto job = std::make_unique<Job>();
  driver::INSTALLROUTINES(*job);
  ::testing::internal::CaptureStdout();
  info.exitCode = driver::RUNPROGRAM(*job, "korvane d.ks", phases);
  ::testing::internal::GetCapturedStdout();
  graphics::KitRelease();
  if (fitFirst) {
    info.fit.ksr = korvane_test::fileText("d.ksr");
    readResults(info.fit);
  }
  return info;
}

// The program's AI matrix against the dense one of V(s, γ) at the parameters it was formed
// at; the scale's row and column only when the scale is estimated.
void expectDenseInformation(const Field& f, const Information& info,
                            const std::function<Model(double, const std::vector<double>&)>& byGamma) {
  const std::size_t n = info.gammas.size();
  ASSERT_GE(info.ai.size(), (n + 1) * (n + 2) / 2);
  std::vector<double> theta{info.scale};
  theta.insert(theta.end(), info.gammas.begin(), info.gammas.end());
  const std::vector<double> dense = denseInformation(
      f, [&](const std::vector<double>& t) { return byGamma(t[0], std::vector<double>(t.begin() + 1, t.end())); },
      theta);
  for (std::size_t i = info.scaleFixed ? 1 : 0; i <= n; ++i)
    for (std::size_t j = info.scaleFixed ? 1 : 0; j <= i; ++j) {
      const double size = std::sqrt(dense[i * (n + 1) + i] * dense[j * (n + 1) + j]);
      EXPECT_NEAR(info.ai[i * (i + 1) / 2 + j], dense[i * (n + 1) + j], 1e-6 * size) << "AI(" << i + 1 << ", " << j + 1 << ")";
    }
}

// Iterations after convergence in the fits whose z ratios are compared.
constexpr int kSettleIterations = 40;

// The listed values of a case from (s, γ): variances and covariances are γ s, other
// parameters γ; the residual variance s is listed last unless the scale is fixed.
std::vector<double> listedFromGammas(const Information& info, double s, const double* gamma) {
  std::vector<double> v;
  for (std::size_t k = 0; k < info.gammas.size(); ++k)
    v.push_back(info.types[k] == model::kVariance || info.types[k] == model::kCovariance ? gamma[k] * s : gamma[k]);
  if (!info.scaleFixed) v.push_back(s);
  return v;
}

// At the estimates, the AI matrix the program forms is the dense one of its own parameters
// (s, γ), and the z ratios of its results are the estimates over the square roots of the
// diagonal of the inverse of the dense AI matrix of the listed values.
TEST(VarianceFunctionSweep, AverageInformationIsTheDenseOneAtTheEstimates) {
  const Field data[] = {simulate(6, 4, 20261217), simulate(12, 1, 20261218), simulate(30, 2, 7),
                        simulate(30, 2, 8)};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.tag);
    const Field& f = data[c.data];
    const auto dir = scratch(std::string("ai_") + c.tag);
    // Iterations after convergence bring the slowly moving correlations to their limits, so
    // that the inverse AI matrix behind the listed ratios is the one at the listed values.
    writeJob(dir, f, c.model, c.residual, kSettleIterations);
    const Information info = informationInProcess(dir, true);
    ASSERT_EQ(info.exitCode, jobcontrol::kExitSuccess) << info.fit.ksr;
    ASSERT_EQ(info.fit.values.size(), c.nvalues) << info.fit.ksr;
    expectDenseInformation(f, info, [&](double s, const std::vector<double>& g) {
      return c.covariance(f, listedFromGammas(info, s, g.data()));
    });
    const std::vector<double>& v = info.fit.values;
    std::vector<double> inv = denseInformation(f, [&](const std::vector<double>& t) { return c.covariance(f, t); }, v);
    const int m = static_cast<int>(v.size());
    int status = 0;
    dpotrf_("L", &m, inv.data(), &m, &status);
    ASSERT_EQ(status, 0);
    dpotri_("L", &m, inv.data(), &m, &status);
    // The ratios are listed to two decimals, and the inverse behind them is that of the
    // update's system, whose diagonal is damped by 1.001 once a fit has gone slow (a few
    // parts in a thousand on the ratios where the parameters are strongly correlated).
    for (int k = 0; k < m; ++k) {
      const double z = v[k] / std::sqrt(inv[static_cast<std::size_t>(k) * m + k]);
      EXPECT_NEAR(info.fit.z[k], z, 0.006 + 0.004 * std::abs(z)) << "z ratio of value " << k + 1;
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

// A one-iteration job from the initial values in `model` over the field written to d.csv.
void writePointJob(const std::filesystem::path& dir, const Field& f, const std::string& model) {
  std::ofstream(dir / "d.csv") << f.csv;
  std::ofstream(dir / "d.ks") << "Scores at a given point\n x !I " << f.rows << "\n g !I 3\n rep !I " << f.reps
                              << "\n yield\nd.csv !SKIP 1 !MAXIT 1\nyield ~ mu g " << model << '\n';
}

Scored scoreProgram(const Field& f, const std::string& tag, const std::string& model) {
  const auto dir = scratch("score_" + tag);
  writePointJob(dir, f, model);
  Scored s;
  s.run = korvane_test::runKorvane(dir, "-ld1 d.ks");
  const std::string listing = korvane_test::fileText((dir / "d.ksl").string());
  s.gammas = listedValues(listing, "Gammas");
  s.scores = listedValues(listing, "Score ");
  return s;
}

// V of a case from the residual variance and the model's parameters in the program's own
// (gamma) scale: variance parameters relative to the residual variance, correlations as they are.
using GammaBuilder = std::function<Model(const Field&, double, const std::vector<double>&)>;

struct PointCase {
  const char* tag;
  DataSet data;
  const char* model;  // with the initial values that fix the point
  GammaBuilder covariance;  // the model of V from (s, γ)
};

std::vector<PointCase> pointCases() {
  const int R = 6, W = 30;
  std::vector<PointCase> c;
  c.push_back({"ar1_us", kReplicated, "!r ar1(x 0.5).us(g 1.0 0.4 1.5 0.2 0.5 1.2)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return Model{{over(f, ar1(R, g[0]), scaled(unstructured(&g[1], 3), s))}, s};
               }});
  c.push_back({"ar1_us_wide", kWide, "!r ar1(x -0.3).us(g 0.8 -0.2 1.1 0.3 0.1 0.6)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return Model{{over(f, ar1(W, g[0]), scaled(unstructured(&g[1], 3), s))}, s};
               }});
  c.push_back({"ar1_diag", kReplicated, "!r ar1(x 0.5).diag(g 1.0 1.5 1.2)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return Model{{over(f, ar1(R, g[0]), scaled(diagonal(&g[1], 3), s))}, s};
               }});
  // Components that carry their own variance, alone and in products.
  c.push_back({"ar1v_id", kReplicated, "!r ar1v(x 0.5 0.8).id(g)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return Model{{over(f, scaled(ar1(R, g[0]), s * g[1]), identity(3))}, s};
               }});
  c.push_back({"ar1v_coru", kReplicated, "!r ar1v(x -0.4 1.2).coru(g 0.3)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return Model{{over(f, scaled(ar1(R, g[0]), s * g[1]), uniformCorrelation(3, g[2]))}, s};
               }});
  // Near the maximum of a field on which the fit oscillates: there the curvature of the
  // log-likelihood is twice the AI matrix in one direction, which the AI matrix is not meant to be.
  c.push_back({"ar1v_id_wide", kWide, "!r ar1v(x 0.758 1.469).id(g)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return Model{{over(f, scaled(ar1(W, g[0]), s * g[1]), identity(3))}, s};
               }});
  c.push_back({"ar1v_alone", kReplicated, "!r ar1v(x 0.6 0.9)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 return Model{{Product{{{scaled(ar1(R, g[0]), s * g[1]), &f.row}}}}, s};
               }});
  c.push_back({"id_ar1h", kReplicated, "!r id(x).ar1h(g 0.4 0.5 1.2 0.8)",
               [=](const Field& f, double s, const std::vector<double>& g) {
                 const double v[3] = {s * g[1], s * g[2], s * g[3]};
                 return Model{{over(f, identity(R), heterogeneous(ar1(3, g[0]), v, 3))}, s};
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
      const double up = remlLogL(f, c.covariance(f, s2, a)), down = remlLogL(f, c.covariance(f, s2, b));
      const double dense = (up - down) / (2 * h);
      EXPECT_NEAR(s.scores[k], dense, 1e-3 * std::max(1.0, std::abs(dense))) << "parameter " << k;
    }
  }
}

// At given values, away from any estimate, the AI matrix of the program's first pass is the
// dense one of its parameters: every entry, including those of variances that sit inside a
// component with parameters of its own.
TEST(VarianceFunctionSweep, AverageInformationAtAGivenPointIsTheDenseOne) {
  const Field data[] = {simulate(6, 4, 20261217), simulate(12, 1, 20261218), simulate(30, 2, 7),
                        simulate(30, 2, 8)};
  for (const PointCase& c : pointCases()) {
    SCOPED_TRACE(c.tag);
    const Field& f = data[c.data];
    const auto dir = scratch(std::string("aipoint_") + c.tag);
    writePointJob(dir, f, c.model);
    const Information info = informationInProcess(dir, false);
    ASSERT_EQ(info.exitCode, jobcontrol::kExitSuccess);
    ASSERT_FALSE(info.scaleFixed);
    expectDenseInformation(f, info, [&](double s, const std::vector<double>& g) { return c.covariance(f, s, g); });
  }
}

}  // namespace
}  // namespace korvane::reml::testing
