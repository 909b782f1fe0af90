// Unstructured covariance matrices as the fit leaves them: the covariance listing with the
// correlations above the diagonal, and the principal components from a singular value
// decomposition of the whole matrix.
#include "report/pcomp.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "kernels/kernels.h"
#include "model/deps.h"
#include "report/textplot.h"
#include "varstruct/varstruct.h"

namespace korvane::report {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using model::kClassFactorAnalytic;
using model::kClassUnstructured;
using model::StrucWord;
using model::VNAME;

namespace {

// Element (i, j) of a lower triangle packed by rows, either triangle (1-based).
double tri(const double* g, std::int64_t i, std::int64_t j) {
  return kernels::PACKEL(g, i, j);
}

// Decimals of the covariance part: one setting for the whole matrix, from its (1,1) element.
int covarianceDecimals(double g11) {
  if (g11 < 1) return 6;
  if (g11 < 100) return 4;
  if (g11 < 10000) return 2;
  return 0;
}

// Covariances of row i in the lower part, correlations to its right.
void matrixListing(Job& job, const double* g, std::int32_t dim) {
  const std::int32_t m = std::min(dim, 8);
  std::vector<double> sd(m + 1);
  for (std::int32_t k = 1; k <= m; ++k) sd[k] = std::sqrt(std::abs(tri(g, k, k)));
  const int d = covarianceDecimals(g[0]);
  std::ostream& o = CHANNEL(job, kKsr);
  for (std::int32_t i = 1; i <= m; ++i) {
    for (std::int32_t j = 1; j <= i; ++j) o << fmtF(tri(g, i, j), 10, d);
    for (std::int32_t j = i + 1; j <= m; ++j) o << fmtF(tri(g, j, i) / (sd[i] * sd[j]), 10, 4);
    o << '\n';
  }
}

// One blank, the label, one blank and 8 values a line; later lines begin with 4 blanks.
void labelledList(std::ostream& o, const char* label, const std::vector<double>& v, int d) {
  o << ' ' << label << ' ';
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k > 0 && k % 8 == 0) o << "\n    ";
    o << fmtF(v[k], 9, d);
  }
  o << '\n';
}

// Row r of the listing: covariances up to the diagonal, correlations beyond it, as the
// heading line says; 8 values a line.
void pcRow(std::ostream& o, const std::vector<double>& A, std::int32_t n, std::int32_t r) {
  auto a = [&](std::int32_t i, std::int32_t j) { return A[static_cast<std::size_t>(j - 1) * n + i - 1]; };
  for (std::int32_t j = 1; j <= n; ++j) {
    const double v = j <= r ? a(r, j) : a(r, j) / std::sqrt(std::abs(a(r, r) * a(j, j)));
    o << fmtF(v, 12, 3);
    if (j % 8 == 0 && j < n) o << '\n';
  }
  o << '\n';
}

}  // namespace

void PRINCOMP(Job& job, const double* gamma, const model::STRUCREC& rec,
              const std::string& component, const std::string& term) {
  const int n = rec.word(StrucWord::kDimension);
  if (n < 3) return;
  std::ostream& o = CHANNEL(job, kKsx);
  o << "\n Principal components of " << term << ';' << component << '\n'
    << " First 2 and last rows of matrix; correlations above the diagonal.\n";
  std::vector<double> A(static_cast<std::size_t>(n) * n);
  double trace = 0.0;
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= n; ++i) A[static_cast<std::size_t>(j - 1) * n + i - 1] = tri(gamma, i, j);
    trace += tri(gamma, j, j);
  }
  pcRow(o, A, n, 1);
  pcRow(o, A, n, 2);
  o << " ...\n";
  pcRow(o, A, n, n);
  o << '\n';

  const char jobu = 'V', jobvt = 'N', range = 'A';
  const double vl = 0.0, vu = 0.0;
  const int il = 1, iu = n, lwork = 17 * n * n, ld = n, ldvt = 1;
  int ns = 0, info = 0;
  std::vector<double> s(n), u(static_cast<std::size_t>(n) * n), work(lwork), vt(1);
  std::vector<int> iwork(12 * static_cast<std::size_t>(n));
  dgesvdx_(&jobu, &jobvt, &range, &n, &n, A.data(), &ld, &vl, &vu, &il, &iu, &ns, s.data(),
           u.data(), &ld, vt.data(), &ldvt, work.data(), &lwork, iwork.data(), &info);
  if (info != 0) return;

  std::vector<double> pct(n), cum(n);
  double run = 0.0;
  for (int k = 0; k < n; ++k) {
    pct[k] = 100.0 * s[k] / trace;
    run += pct[k];
    cum[k] = run;
  }
  labelledList(o, "EV", s, s[0] > 999 ? 1 : 4);
  labelledList(o, "E%", pct, 4);
  labelledList(o, "EA", cum, 4);
  std::vector<double> row(n);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) row[c] = u[static_cast<std::size_t>(c) * n + r];
    labelledList(o, "U ", row, 4);
  }
}

// The loadings report of a factor-analytic record, its plot on the character plot file.
void factorLoadings(Job& job, const model::STRUCREC& rec, double SIGMA2) {
  const std::int32_t k = rec.word(StrucWord::kOrder), v = rec.word(StrucWord::kVariant);
  const std::int32_t m = v == -1 ? rec.word(StrucWord::kDimension) : rec.word(StrucWord::kDimension) - k;
  if (m < 1 || k < 1) return;
  std::vector<double> work(8 * 9, 0.0);
  const auto plot = [&](const std::vector<double>& x, const std::vector<double>& y, std::string_view xl,
                        std::string_view yl) { TEXTPLOT(job, x, y, m, xl, yl, "Factor Loadings", 0); };
  varstruct::WRITELOADINGS(job, job.parameters().values() + rec.word(StrucWord::kFirstParameter) - 1, m,
                           v == 0 ? 1 : 0, k, work.data(), SIGMA2, plot);
}

void STRUCMATRICES(Job& job, double SIGMA2) {
  const auto& m = job.model;
  for (const model::STRUCREC& rec : m.STRUC) {
    const std::int32_t cls = rec.word(StrucWord::kClass);
    if (cls != kClassUnstructured && cls != kClassFactorAnalytic) continue;
    const std::string comp = VNAME(job, rec.word(StrucWord::kComponent)),
                      term = VNAME(job, rec.word(StrucWord::kTerm));
    CHANNEL(job, kKsr) << "\nCovariance\\Variance\\Correlations for " << comp << " in " << term << ' '
                       << (rec.word(StrucWord::kDimension) > 8 ? "(top corner)" : "") << '\n';
    if (cls == kClassFactorAnalytic) {
      factorLoadings(job, rec, SIGMA2);
      continue;
    }
    const double* g = job.parameters().values() + rec.word(StrucWord::kFirstParameter) - 1;
    matrixListing(job, g, rec.word(StrucWord::kDimension));
    PRINCOMP(job, g, rec, comp, term);
  }
}

}  // namespace korvane::report
