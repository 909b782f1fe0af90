// Approximate stratum variance decomposition: the information matrix of the variance
// components, factorised as U'U, read as strata with coefficients, variances and df.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "kernels/kernels.h"
#include "report/wald.h"

namespace korvane::report {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtG;
using kernels::PACKEL;
using kernels::PACKPOS;
using model::TermWord;

// Splits the information on the variance components into strata, each with a variance, degrees of
// freedom and coefficients. W maps list entries to places in AII, and STRATUMVAR copies the matrix
// through it with the scale moved from first to last. The copy is brought to the component scale,
// inverted and factorised in place, and each row of the factor gives one stratum. The order
// matters because a row is divided by its element in the last column kept.
double DDFCONTEXT::W(std::int32_t a, std::int32_t b) const {
  // The scale (list entry 1) sits at position 1, parameter p at p + 1.
  auto pos = [&](std::int32_t k) { return k == 1 ? 1 : L[k - 1] + 1; };
  return PACKEL(AII, pos(a), pos(b));
}

namespace {

void listValues(std::ostream& out, const double* v, std::int32_t count) {
  for (std::int32_t k = 0; k < count; ++k) {
    out << fmtG(v[k], 12, 5);
    if (k % 8 == 7 || k == count - 1) out << '\n';
  }
}

std::string termName(Job& job, std::int32_t entry) {
  const auto& terms = job.model.MODELTERMS;
  if (entry < 1 || entry > static_cast<std::int32_t>(terms.size())) return std::string();
  const std::int32_t v = std::abs(terms[entry - 1].word(TermWord::kVariable));
  if (v < 1 || v > static_cast<std::int32_t>(job.data.VARTABLE.size())) return std::string();
  return job.data.VARTABLE[v - 1].NAME;
}

}  // namespace

STRATA STRATUMVAR(Job& job, const DDFCONTEXT& ctx) {
  const std::int32_t n = static_cast<std::int32_t>(ctx.L.size());
  const double S = ctx.SIGMA2;
  // With a separate residual parameter the scale is left out, and the last listed component takes
  // the residual's place.
  const std::int32_t N = ctx.RESIDPARAM == 0 ? n : n - 1;
  std::ostream& ksl = CHANNEL(job, kKsl);
  ksl << " Stratum Sigma^2 ";
  if (ctx.RESIDPARAM == 0)
    ksl << S << '\n';
  else
    ksl << ctx.VALUES[ctx.RESIDPARAM - 1] << ' ' << ctx.RESIDPARAM << '\n';

  // Components in the order (L(2)..L(n), scale); list position of component i is i + 1 for
  // i < n and 1 for the scale.
  auto listPos = [&](std::int32_t i) { return i < n ? i + 1 : 1; };
  std::vector<double> sigma(n + 1, 0.0);
  // A component whose diagonal in W is zero gets value 0 and so adds nothing to a stratum
  // variance.
  for (std::int32_t j = 1; j < n; ++j)
    sigma[j] = ctx.W(j + 1, j + 1) == 0.0 ? 0.0 : S * ctx.VALUES[ctx.L[j] - 1];
  sigma[n] = S;
  std::vector<double> G(static_cast<std::size_t>(n) * (n + 1) / 2 + 1);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= i; ++j) PACKEL(G.data(), i, j) = ctx.W(listPos(i), listPos(j));

  // Delta method from (SIGMA2, gamma) to (SIGMA2 gamma): G on the component scale.
  if (S != 1.0) {
    std::vector<double> b(n + 1);
    // The scale's covariances are copied first because both updates need the old values and the
    // second overwrites them.
    for (std::int32_t j = 1; j < n; ++j) b[j] = PACKEL(G.data(), n, j);
    const double v = PACKEL(G.data(), n, n);
    for (std::int32_t i = 1; i < n; ++i)
      for (std::int32_t j = 1; j <= i; ++j) {
        double& g = PACKEL(G.data(), i, j);
        // With S = 2, sigma 6 (ratio 3), g = 0.5, v = 0.1 and b = 0, a diagonal element becomes
        // 0.5 * 4 + 0.1 * 36 / 4 = 2.9. Exact zeros stay zero.
        if (g != 0.0) g = g * S * S + v * sigma[i] * sigma[j] / (S * S) + sigma[i] * b[j] + b[i] * sigma[j];
      }
    for (std::int32_t j = 1; j < n; ++j) PACKEL(G.data(), n, j) = S * b[j] + sigma[j] * v / S;
  }
  for (std::int32_t i = 1; i <= N; ++i) {
    ksl << fmtG(sigma[i], 12, 5);
    std::vector<double> row(n);
    for (std::int32_t j = 1; j <= n; ++j) row[j - 1] = PACKEL(G.data(), i, j);
    listValues(ksl, row.data(), n);
  }

  // Dividing the matrix by M multiplies its inverse, the information, by M. The degrees of freedom
  // are divided by M later to undo this; the coefficients are ratios and do not change.
  double M = 1.0;
  for (std::int32_t i = 1; i < n; ++i) M = std::max(M, PACKEL(G.data(), i, i));
  const std::int64_t lenN = static_cast<std::int64_t>(N) * (N + 1) / 2;
  if (M > 1000)
    for (std::int64_t k = 0; k < lenN; ++k) G[k] /= M;

  // Information matrix of the components (generalized inverse), factorised as U'U.
  std::vector<double> tol(N + 1), x(N + 1), work(N + 1);
  std::int32_t nsing = 0;
  double logdet = 0.0;
  kernels::SYMABA(job, G.data(), 1, N, nsing, logdet, tol.data(), x.data(), work.data(), -3);
  // Packed rows of the lower triangle are the packed columns of the upper triangle.
  const char uplo = 'U';
  int info = 0;
  dpptrf_(&uplo, &N, G.data(), &info);
  listValues(ksl, G.data(), static_cast<std::int32_t>(lenN));
  auto U = [&](std::int32_t i, std::int32_t j) { return G[PACKPOS(j, i) - 1]; };  // i <= j

  STRATA st;
  st.N = N;
  st.COEF.assign(N, std::vector<double>(N, 0.0));
  st.VARIANCE.assign(N, 0.0);
  st.DF.assign(N, 0.0);
  for (std::int32_t s = 1; s <= N; ++s) {
    const double u = U(s, N);
    // Dividing by the last column makes the last coefficient 1. A row of 0.6 and 0.2 gives R = 5
    // and coefficients 3 and 1; with sigma 4 and 2, xi is 14 and df is 2 * 2.8 * 2.8 = 15.68. If u
    // is not positive, the stratum is all zeros.
    const double R = u > 0 ? 1.0 / u : 0.0;
    double xi = 0.0;
    for (std::int32_t j = s; j <= N; ++j) {
      st.COEF[s - 1][j - 1] = U(s, j) * R;
      xi += st.COEF[s - 1][j - 1] * sigma[j];
    }
    st.VARIANCE[s - 1] = xi;
    double df = R > 0 ? 2 * (xi / R) * (xi / R) : 0.0;
    if (M > 1000) df /= M;
    st.DF[s - 1] = df;
    listValues(ksl, st.COEF[s - 1].data(), N);
  }

  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << "\n          Approximate stratum variance decomposition\n"
      << " Stratum     Degrees-Freedom   Variance      Component Coefficients\n";
  for (std::int32_t s = 1; s <= N; ++s) {
    const std::string label = s == N ? "Residual Variance" : termName(job, ctx.NT + s);
    if (s < N && ctx.NT + s <= static_cast<std::int32_t>(job.model.MODELTERMS.size())) {
      auto& t = job.model.MODELTERMS[ctx.NT + s - 1];
      t.setReal(TermWord::kResult1, static_cast<float>(st.DF[s - 1]));
      t.setReal(TermWord::kResult2, static_cast<float>(st.VARIANCE[s - 1]));
    }
    // The negated comparison skips NaN as well as tiny variances. The term words above are already
    // set for such strata.
    if (!(st.VARIANCE[s - 1] > 1e-8)) continue;
    std::string line(1, ' ');
    line += jobcontrol::padText(label, 17);
    line += fmtF(st.DF[s - 1], 10, 2);
    line += fmtG(st.VARIANCE[s - 1], 15, 6);
    for (std::int32_t j = 1; j <= N; ++j) {
      // The 43 blanks match the 1 + 17 + 10 + 15 columns before the first coefficient, so the
      // eleventh starts under it.
      if (j > 1 && (j - 1) % 10 == 0) line.append(1, '\n').append(43, ' ');
      line += fmtF(st.COEF[s - 1][j - 1], 8, 1);
    }
    ksr << line << '\n';
    CHANNEL(job, kScreen) << line << '\n';
  }
  st.RESSTRATDF = st.DF[N - 1];
  return st;
}

}  // namespace korvane::report
