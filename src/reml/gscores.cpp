// Scores of direct-product G structures. For a parameter θ of component M_c,
// D_θ = M_1^-1 x .. x (M_c^-1 dM_c M_c^-1) x .. x M_k^-1, so tr(Czz D_θ) needs only the d x d
// partial trace of Czz weighted by the other components' inverses.
#include "reml/gscores.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/listing.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "reml/kronwv.h"
#include "relmat/relmat.h"

namespace korvane::reml {

using jobcontrol::QUEUEMESSAGE;
using model::kClassAR;
using model::kClassIdentity;
using model::kClassMRM;
using model::kClassUnstructured;
using model::StrucWord;

namespace {

// Rows of a component's partial trace in its trace listing.
constexpr std::int64_t kTracedTraceRows = 9;
// Rows of M^-1 S M^-1 in its trace listing.
constexpr std::int32_t kTracedProductRows = 6;
// Components with a tridiagonal inverse and at most this many parameters are scored from the
// ar1 form of their partial trace.
constexpr std::int32_t kAr1FormParameters = 2;
// Parameters of an ante-dependence component whose score parts are listed.
constexpr std::int32_t kTracedAnteParameters = 6;

// Calls f(i, j, Ci(K+1+i, K+1+j)) for every held element of the term's block with j <= i
// (0-based positions in the term). Pairs that the factorisation pattern does not hold are
// pairs that G^-1 does not couple, where D_θ is zero too.
template <class F>
void termBlock(FITSTATE& fit, std::int32_t K, std::int32_t q, F&& f) {
  solver::NODEPOOL& pool = fit.eq.pool;
  for (std::int32_t i = 0; i < q; ++i) {
    const std::int32_t r = K + 1 + i;
    if (r <= fit.eq.NDENSE) {
      for (std::int32_t j = 0; j <= i; ++j) f(i, j, fit.eq.D(r, K + 1 + j));
      continue;
    }
    if (fit.DINV[r - 1] == 0.0) continue;
    for (std::int64_t pos = fit.rows.CIROWPTR[r - 1] + 1; pos <= fit.rows.CIROWPTR[r]; ++pos) {
      const std::int32_t c = pool.NEXT(pos);
      if (c <= K || fit.DINV[c - 1] == 0.0) continue;
      f(i, c - K - 1, pool.A(pos));
    }
  }
}

// Whether the component is a parameter-free identity (weight 1 on the diagonal only).
bool plainIdentity(const model::STRUCREC& rec) {
  return rec.word(StrucWord::kClass) == kClassIdentity && rec.word(StrucWord::kNParameters) == 0;
}

}  // namespace

bool CZZPARTIAL(Job& job, FITSTATE& fit, std::int32_t s, std::int32_t k, std::int32_t K,
                std::int32_t q, std::int32_t c, std::vector<double>& S) {
  const model::STRUCREC* rec = &job.model.STRUC[s - 1];
  // Level of position x in component g: (x / stride_g) mod d_g.
  std::vector<std::int64_t> stride(k);
  std::vector<std::vector<double>> W(k);
  // Relationship components weigh by their stored sparse inverse.
  std::vector<std::unique_ptr<relmat::INVERSEROWS>> A(k);
  std::int64_t st = 1;
  for (std::int32_t g = k - 1; g >= 0; --g) {
    stride[g] = st;
    st *= rec[g].word(StrucWord::kDimension);
    if (g == c || plainIdentity(rec[g])) continue;
    if (rec[g].word(StrucWord::kClass) < kClassIdentity)
      A[g] = std::make_unique<relmat::INVERSEROWS>(job, -rec[g].word(StrucWord::kClass));
    else
      W[g] = COMPONENTMATRIX(job, fit.STRUCSTORE.data(), rec[g].B, 0, rec[g].word(StrucWord::kDimension));
  }
  if (st != q) {
    QUEUEMESSAGE(job, "Failed forming Gscore", jobcontrol::kAbort);
    return false;
  }
  const std::int32_t d = rec[c].word(StrucWord::kDimension);
  S.assign(static_cast<std::size_t>(d) * d, 0.0);
  termBlock(fit, K, q, [&](std::int32_t i, std::int32_t j, double v) {
    double w = v;
    for (std::int32_t g = 0; g < k && w != 0.0; ++g) {
      if (g == c) continue;
      const std::int32_t dg = rec[g].word(StrucWord::kDimension);
      const std::int32_t li = static_cast<std::int32_t>((i / stride[g]) % dg);
      const std::int32_t lj = static_cast<std::int32_t>((j / stride[g]) % dg);
      if (A[g]) w *= A[g]->value(li + 1, lj + 1);
      else w *= W[g].empty() ? (li == lj ? 1.0 : 0.0) : W[g][static_cast<std::size_t>(li) * dg + lj];
    }
    if (w == 0.0) return;
    const std::int32_t a = static_cast<std::int32_t>((i / stride[c]) % d);
    const std::int32_t b = static_cast<std::int32_t>((j / stride[c]) % d);
    S[static_cast<std::size_t>(a) * d + b] += w;
    if (i != j) S[static_cast<std::size_t>(b) * d + a] += w;  // the mirrored element
  });
  return true;
}

namespace {

// The lower triangle of a dense symmetric d x d row-major matrix, packed by rows.
std::vector<double> packedLower(const std::vector<double>& M, std::int32_t d) {
  std::vector<double> packed;
  packed.reserve(static_cast<std::size_t>(d) * (d + 1) / 2);
  for (std::int32_t i = 0; i < d; ++i)
    for (std::int32_t j = 0; j <= i; ++j) packed.push_back(M[static_cast<std::size_t>(i) * d + j]);
  return packed;
}

// Whether a component is scored through the rows of its parameters' derivatives (neither an
// unstructured, diagonal or ante-dependence matrix nor one with an identity or tridiagonal
// inverse, which have closed forms); its partial trace and, unless factor-analytic, its
// M^-1 S M^-1 are listed when tracing.
bool scoredByDerivativeRows(const model::STRUCREC& rec) {
  const std::int32_t cls = rec.word(StrucWord::kClass);
  const std::int64_t code = rec.B.CODE;
  return cls != kClassUnstructured && cls != model::kClassDiagonal && cls != model::kClassAnte &&
         code != varstruct::kRowScaledIdentity && code != varstruct::kRowTridiagonal;
}

// The score of a scaled identity: ½(λ tr(S) - m τ) with λ the scale of the derivative of its
// inverse. Lists tr(S) and λ, then the parameter, its value, its new score, m and τ.
void listIdentityScore(Job& job, FITSTATE& fit, const model::STRUCREC& rec, const std::vector<double>& S,
                       std::int64_t m) {
  using jobcontrol::fmtF;
  using jobcontrol::fmtI;
  const std::int32_t d = rec.word(StrucWord::kDimension), p = rec.word(StrucWord::kFirstParameter);
  double trS = 0.0;
  for (std::int32_t i = 0; i < d; ++i) trS += S[static_cast<std::size_t>(i) * d + i];
  const model::ROWDESC& inv = fit.gi.PARDERIVDESC[p].B;
  const double lambda = inv.W2 > 0 ? fit.STRUCSTORE[inv.W2 - 1] : 1.0;
  std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
  list << fmtF(trS, 12, 3) << fmtF(lambda, 12, 3) << '\n';
  list << " E71_708 IDV " << fmtI(p, 4) << fmtF(job.fit.params.GAMMAS[p - 1], 10, 3) << fmtF(fit.SCORE[p], 10, 3)
       << fmtI(m, 4) << fmtF(fit.gi.TRACETERMS[p - 1], 10, 3) << '\n';
}

// The ar1 form of a partial trace: the two end diagonals E, twice the first subdiagonal O2
// and the middle diagonals Mid, which the three values of a tridiagonal inverse weigh.
struct Ar1Form {
  double E = 0.0, O2 = 0.0, Mid = 0.0;
  Ar1Form(const std::vector<double>& S, std::int32_t d) {
    auto at = [&](std::int32_t i, std::int32_t j) { return S[static_cast<std::size_t>(i) * d + j]; };
    E = at(0, 0) + at(d - 1, d - 1);
    for (std::int32_t i = 1; i < d; ++i) O2 += 2.0 * at(i, i - 1);
    for (std::int32_t i = 1; i + 1 < d; ++i) Mid += at(i, i);
  }
};

// The score of a component with a tridiagonal inverse and at most two parameters,
// ½(λ (a1 E + a2 O2 + a3 Mid) - m τ) with a1..a3 the corner, off-diagonal and middle values
// of the derivative of its inverse and λ its scale. Lists E, O2, Mid; then the first
// parameter's a1..a3 and λ before its line, the second's after its line (λ on a line of its
// own).
void listAr1Score(Job& job, FITSTATE& fit, const model::STRUCREC& rec, const std::vector<double>& S,
                  std::int64_t m) {
  using jobcontrol::fmtF;
  using jobcontrol::fmtI;
  const Ar1Form form(S, rec.word(StrucWord::kDimension));
  std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
  list << fmtF(form.E, 12, 3) << fmtF(form.O2, 12, 3) << fmtF(form.Mid, 12, 3) << '\n';
  const std::int32_t p = rec.word(StrucWord::kFirstParameter);
  for (std::int32_t theta = p; theta < p + rec.word(StrucWord::kNParameters); ++theta) {
    const model::ROWDESC& inv = fit.gi.PARDERIVDESC[theta].B;
    const double* a = fit.STRUCSTORE.data() + std::abs(inv.W3) - 1;
    const double lambda = inv.W2 > 0 ? fit.STRUCSTORE[inv.W2 - 1] : 1.0;
    const std::string values = fmtF(a[0], 12, 3) + fmtF(a[1], 12, 3) + fmtF(a[2], 12, 3);
    if (theta == p) list << values << fmtF(lambda, 12, 3) << '\n';
    list << " E71_708 Ar1 " << fmtI(theta, 4) << fmtF(job.fit.params.GAMMAS[theta - 1], 10, 3)
         << fmtF(fit.SCORE[theta], 10, 3) << fmtI(m, 4) << fmtF(fit.gi.TRACETERMS[theta - 1], 10, 3) << '\n';
    if (theta != p) list << values << '\n' << fmtF(lambda, 12, 3) << '\n';
  }
}

// The score of an ar1 correlation with a variance per level (correlation p, variances
// p+1 .. p+n): with s and t the per-level scales of the derivatives of its inverse in the
// correlation and in the first variance, and the corner, off-diagonal and middle values a of
// the first and b of the second, the correlation's trace term is Off + ½ Dg, the first
// variance's ½ t1³ (b_c t1 S11 + b_o t2 S21), the last's ½ tn³ (b_c tn Snn + b_o tn-1 Sn,n-1).
// Lists the correlation's new score, Dg, Off, m and τ; the first variance's new score and
// trace term; the last variance's new score, trace term, τ and m.
void listHeterogeneousAr1Score(Job& job, FITSTATE& fit, const model::STRUCREC& rec, const std::vector<double>& S,
                               std::int64_t m) {
  using jobcontrol::fmtF;
  using jobcontrol::fmtI;
  const std::int32_t n = rec.word(StrucWord::kDimension), p = rec.word(StrucWord::kFirstParameter);
  const double* V = fit.STRUCSTORE.data();
  auto at = [&](std::int32_t i, std::int32_t j) { return S[static_cast<std::size_t>(i - 1) * n + j - 1]; };
  const model::ROWDESC& A = fit.gi.PARDERIVDESC[p].B;
  const model::ROWDESC& B = fit.gi.PARDERIVDESC[p + 1].B;
  auto s = [&](std::int32_t i) { return V[-A.W2 + i - 1]; };
  auto t = [&](std::int32_t i) { return V[-B.W2 + i - 1]; };
  const double* a = V + std::abs(A.W3) - 1;
  const double* b = V + std::abs(B.W3) - 1;
  double dg = s(1) * s(1) * a[0] * at(1, 1) + s(n) * s(n) * (a[0] - a[2]) * at(n, n), off = 0.0;
  for (std::int32_t i = 2; i <= n; ++i) {
    dg += s(i) * s(i) * a[2] * at(i, i);
    off += s(i) * s(i - 1) * a[1] * at(i, i - 1);
  }
  const double first = std::pow(t(1), 3) * (b[0] * t(1) * at(1, 1) + b[1] * t(2) * at(2, 1));
  const double last = std::pow(t(n), 3) * (b[0] * t(n) * at(n, n) + b[1] * t(n - 1) * at(n, n - 1));
  const double* tau = fit.gi.TRACETERMS.data();
  std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
  const char* tag = "E71_1371_ar1Score DG OD N2 tr";
  list << tag << fmtF(fit.SCORE[p], 12, 4) << fmtF(dg, 12, 4) << fmtF(off, 12, 4) << fmtI(m, 6)
       << fmtF(tau[p - 1], 12, 4) << '\n';
  list << tag << fmtF(fit.SCORE[p + 1], 12, 4) << fmtF(first, 12, 4) << '\n';
  list << tag << fmtF(fit.SCORE[p + n], 12, 4) << fmtF(last, 12, 4) << fmtF(tau[p + n - 1], 12, 4) << fmtI(m, 6)
       << '\n';
}

// The trace term of an ante-dependence parameter θ, ½ tr(D2 S) with D2 the derivative of the
// inverse, in two sums: below the diagonal (Off) and on it, halved (Dg). Lists, for the first
// kTracedAnteParameters of the component, the ordinal, the new score, τ, Off and Dg.
void listAnteScores(Job& job, FITSTATE& fit, const model::STRUCREC& rec, const std::vector<double>& S) {
  const std::int32_t d = rec.word(StrucWord::kDimension), p = rec.word(StrucWord::kFirstParameter);
  const std::int32_t listed = std::min(rec.word(StrucWord::kNParameters), kTracedAnteParameters);
  std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
  for (std::int32_t i = 1; i <= listed; ++i) {
    const std::int32_t theta = p + i - 1;
    if (job.fit.params.GAMMAS[theta - 1] == 0.0) continue;
    const auto D2 = COMPONENTMATRIX(job, fit.STRUCSTORE.data(), fit.gi.PARDERIVDESC[theta].B, 0, d);
    double off = 0.0, dg = 0.0;
    for (std::int32_t w = 0; w < d; ++w) {
      for (std::int32_t c = 0; c < w; ++c) off += D2[w * d + c] * S[static_cast<std::size_t>(w) * d + c];
      dg += 0.5 * D2[w * d + w] * S[static_cast<std::size_t>(w) * d + w];
    }
    const float tau = static_cast<float>(fit.gi.TRACETERMS[theta - 1]);
    list << " E71_930_ANTE_SC_" << i << jobcontrol::fmtG(static_cast<float>(fit.SCORE[theta]), 12, 5)
         << jobcontrol::fmtG(tau, 12, 5) << jobcontrol::fmtG(off, 12, 5) << jobcontrol::fmtG(dg, 12, 5) << '\n';
  }
}

}  // namespace

void SCORECOMPONENT(Job& job, FITSTATE& fit, const model::STRUCREC& rec,
                    const std::vector<double>& S, std::int64_t m) {
  const std::int32_t d = rec.word(StrucWord::kDimension);
  const bool tracing = (job.TRACEFLAG & 1) != 0;
  const bool derivativeRows = scoredByDerivativeRows(rec);
  std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
  if (tracing) jobcontrol::LISTTRIANGLE(list, "Czz_279", packedLower(S, d).data(), d, kTracedTraceRows);
  if (tracing && derivativeRows) jobcontrol::LISTTRIANGLE(list, "Czz_360", packedLower(S, d).data(), d, kTracedTraceRows);
  const double* V = fit.STRUCSTORE.data();
  const auto Minv = COMPONENTMATRIX(job, V, rec.B, 0, d);
  // Q = M^-1 S M^-1, so that tr(S M^-1 dM M^-1) = tr(Q dM). M^-1, S and Q are symmetric, so
  // the column-major product of the row-major arrays is Q itself.
  std::vector<double> T(static_cast<std::size_t>(d) * d), Q(T.size());
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &d, &d, &d, &one, Minv.data(), &d, S.data(), &d, &zero, T.data(), &d);
  dgemm_("N", "N", &d, &d, &d, &one, T.data(), &d, Minv.data(), &d, &zero, Q.data(), &d);
  if (tracing && derivativeRows && rec.B.CODE != varstruct::kRowXFAInverse &&
      rec.B.CODE != varstruct::kRowXFAFactors)
    jobcontrol::LISTTRIANGLE(list, "GCG", packedLower(Q, d).data(), std::min(d, kTracedProductRows),
                             std::min(d, kTracedProductRows));
  for (std::int32_t p = 1; p <= rec.word(StrucWord::kNParameters); ++p) {
    const std::int32_t theta = rec.word(StrucWord::kFirstParameter) + p - 1;
    if (rec.word(StrucWord::kClass) != kClassUnstructured && job.fit.params.GAMMAS[theta - 1] == 0.0) continue;
    const auto dM = COMPONENTMATRIX(job, V, fit.gi.PARDERIVDESC[theta].A, DERIVSELECTOR(rec, p), d);
    double trA = 0.0, trQ = 0.0;
    for (std::int32_t i = 0; i < d; ++i)
      for (std::int32_t j = 0; j < d; ++j) {
        trA += Minv[i * d + j] * dM[j * d + i];
        trQ += Q[i * d + j] * dM[j * d + i];
      }
    fit.SCORE[theta] += 0.5 * trQ - 0.5 * static_cast<double>(m) * trA;
  }
  if (!tracing) return;
  const std::int32_t np = rec.word(StrucWord::kNParameters);
  if (rec.B.CODE == varstruct::kRowScaledIdentity && np >= 1) listIdentityScore(job, fit, rec, S, m);
  if (rec.B.CODE == varstruct::kRowTridiagonal && np >= 1 && np <= kAr1FormParameters) listAr1Score(job, fit, rec, S, m);
  if (rec.B.CODE == varstruct::kRowTridiagonal && np > kAr1FormParameters && rec.word(StrucWord::kDimension) >= 2)
    listHeterogeneousAr1Score(job, fit, rec, S, m);
  if (rec.word(StrucWord::kClass) == model::kClassAnte) listAnteScores(job, fit, rec, S);
}

namespace {

// The ar1 inverse (1 - ρ²) A^-1 pattern and its derivative in ρ: corner, off-diagonal and
// middle values.
struct Ar1Inverse {
  double a[3], d[3];
  explicit Ar1Inverse(double rho) {
    const double e = 1.0 - rho * rho;
    a[0] = 1.0 / e;
    a[1] = -rho / e;
    a[2] = (1.0 + rho * rho) / e;
    d[0] = 2.0 * rho / (e * e);
    d[1] = -(1.0 + rho * rho) / (e * e);
    d[2] = 4.0 * rho / (e * e);
  }
  // Type of the element (level, other level) in a dimension of n levels (1-based).
  static int type(std::int32_t level, std::int32_t other, std::int32_t n) {
    if (level != other) return 1;
    return level == 1 || level == n ? 0 : 2;
  }
};

}  // namespace

void SCOREAR1AR1(Job& job, FITSTATE& fit, std::int32_t s, std::int32_t k, std::int32_t K) {
  auto& m = job.model;
  if (k != 2) {
    QUEUEMESSAGE(job, "G Score not yet available for model term.", jobcontrol::kAbort);
    return;
  }
  const model::STRUCREC& V1 = m.STRUC[s - 1];
  const model::STRUCREC& V2 = m.STRUC[s];
  std::int32_t p1 = V1.word(StrucWord::kFirstParameter), p2 = V2.word(StrucWord::kFirstParameter), pv = 0;
  if (V1.word(StrucWord::kNParameters) == 2)
    pv = p1 + 1;
  else if (V2.word(StrucWord::kNParameters) == 2)
    pv = p2 + 1;
  if (pv == 0) {
    QUEUEMESSAGE(job, "Write the random model term as ar1().ar1v().", jobcontrol::kAbort);
    return;
  }
  const double sigma = job.fit.params.GAMMAS[pv - 1];
  if (sigma == 0.0) return;
  const Ar1Inverse A1(job.fit.params.GAMMAS[p1 - 1]), A2(job.fit.params.GAMMAS[p2 - 1]);
  const std::int32_t n1 = V1.word(StrucWord::kDimension), n2 = V2.word(StrucWord::kDimension);
  solver::NODEPOOL& pool = fit.eq.pool;
  double Sig = 0.0, T1 = 0.0, T2 = 0.0;
  // Element Ci(r, c) of the band: (i, j) the levels of r, c = K + (o-1) n2 + j'.
  auto use = [&](std::int32_t i, std::int32_t j, std::int32_t c, double v, double w) {
    const std::int32_t o = (c - K - 1) / n2 + 1, jj = (c - K - 1) % n2 + 1;
    if (jj < j - 1 || jj > j + 1) return;
    const int t1 = Ar1Inverse::type(i, o, n1), t2 = Ar1Inverse::type(j, jj, n2);
    Sig += w * A1.a[t1] * A2.a[t2] * v;
    T1 += w * A1.d[t1] * A2.a[t2] * v;
    T2 += w * A1.a[t1] * A2.d[t2] * v;
  };
  for (std::int32_t i = 1; i <= n1; ++i)
    for (std::int32_t j = 1; j <= n2; ++j) {
      const std::int32_t r = K + (i - 1) * n2 + j;
      const std::int32_t lowest = std::max(K + 1, K + (i - 2) * n2 + 1);  // first of level i-1
      if (r <= fit.eq.NDENSE) {
        for (std::int32_t c = r; c >= lowest; --c) use(i, j, c, fit.eq.D(r, c), c == r ? 1.0 : 2.0);
        continue;
      }
      for (std::int64_t pos = fit.rows.CIROWPTR[r]; pos > fit.rows.CIROWPTR[r - 1]; --pos) {
        const std::int32_t c = pool.NEXT(pos);
        if (c < lowest) break;
        use(i, j, c, pool.A(pos), c == r ? 1.0 : 2.0);
      }
    }
  const double* tau = fit.gi.TRACETERMS.data();
  fit.SCORE[pv] += 0.5 * (Sig / sigma - static_cast<double>(n1) * n2) / sigma;
  fit.SCORE[p1] += 0.5 * (-T1 / sigma - n2 * tau[p1 - 1]);
  fit.SCORE[p2] += 0.5 * (-T2 / sigma - n1 * tau[p2 - 1]);
  if (job.TRACEFLAG & 1) {
    using jobcontrol::fmtF;
    using jobcontrol::fmtI;
    std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
    list << "SCORE(LV)+(TRCiRi/V - N1*N2)/TWO/V" << fmtI(pv, 5) << fmtF(sigma, 12, 4)
         << fmtF(-static_cast<double>(n1) * n2, 12, 4) << '\n';
    list << "(-TRdciri /V - N2*TRDRRI(LK))/TWO" << fmtI(p1, 5) << fmtF(fit.SCORE[p1], 12, 4) << fmtF(n2, 12, 4)
         << fmtF(tau[p1 - 1], 12, 4) << '\n';
    list << "(-TRCidRi /V - N1*TRDRRI(LK))/TWO" << fmtI(p2, 5) << fmtF(fit.SCORE[p2], 12, 4) << fmtF(n1, 12, 4)
         << fmtF(tau[p2 - 1], 12, 4) << '\n';
  }
}

namespace {

// Values of a partial trace of two weighted components in its trace listing (five rows).
constexpr std::int64_t kTracedWeightedRows = 5;
constexpr int kWeightedDecimals = 4;

// Trace listing of the partial trace S of component c of a two-component term: for a
// component after a parameter-free one, its packed form ("Czz_220") or, for an ar1 component,
// its ar1 form ("CzzAr1"); for a component before a parameter-free one other than a
// relationship matrix, unless it is ar1 itself, its packed form ("Czz_377"); when both
// components have parameters, its leading rows on the listing file ("E71_888").
void listPartialTrace(Job& job, const model::STRUCREC* rec, std::int32_t c, const std::vector<double>& S) {
  const std::int32_t d = rec[c].word(StrucWord::kDimension);
  const model::STRUCREC& other = rec[1 - c];
  std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
  if (other.word(StrucWord::kNParameters) > 0) {
    jobcontrol::LISTTRIANGLE(jobcontrol::CHANNEL(job, kKsl), "  E71_888 ", packedLower(S, d).data(), d,
                             std::min<std::int64_t>(d, kTracedWeightedRows), kWeightedDecimals);
  } else if (c == 1 && rec[1].word(StrucWord::kClass) == kClassAR) {
    const Ar1Form form(S, d);
    list << "CzzAr1" << jobcontrol::fmtF(form.E, 12, 4) << jobcontrol::fmtF(form.O2, 12, 4)
         << jobcontrol::fmtF(form.Mid, 12, 4) << '\n';
  } else if (c == 1) {
    jobcontrol::LISTTRIANGLE(list, "Czz_220", packedLower(S, d).data(), d, kTracedTraceRows);
  } else if (rec[1].word(StrucWord::kClass) >= kClassIdentity && rec[0].word(StrucWord::kClass) != kClassAR) {
    jobcontrol::LISTTRIANGLE(list, "Czz_377", packedLower(S, d).data(), d, kTracedTraceRows);
  }
}

}  // namespace

bool KRONSCOREG(Job& job, FITSTATE& fit, std::int32_t s, std::int32_t k, std::int32_t K,
                std::int32_t q) {
  const model::STRUCREC* rec = &job.model.STRUC[s - 1];
  std::int32_t withParams = 0;
  // Levels that carry variance: a relationship matrix's genetic-group rows carry none.
  std::vector<std::int64_t> levels(k);
  for (std::int32_t c = 0; c < k; ++c) {
    const std::int32_t cls = rec[c].word(StrucWord::kClass);
    if (cls == kClassMRM) return false;
    const bool relationship = cls < kClassIdentity;
    if (relationship && rec[c].word(StrucWord::kNParameters) > 0) return false;
    if (rec[c].word(StrucWord::kNParameters) > 0) ++withParams;
    levels[c] = rec[c].word(StrucWord::kDimension);
    if (relationship) levels[c] -= relmat::field(job.relmat.entry(-cls), relmat::kNoVariance);
  }
  if (withParams >= 2) {
    QUEUEMESSAGE(job, " 2D score G Function structures under test", jobcontrol::kWarning);
    // Longer products with ar1 ends go through the general partial traces.
    if (k == 2 && rec[0].word(StrucWord::kClass) == kClassAR && rec[1].word(StrucWord::kClass) == kClassAR) {
      SCOREAR1AR1(job, fit, s, k, K);
      return true;
    }
  }
  std::vector<double> S;
  for (std::int32_t c = 0; c < k; ++c) {
    if (rec[c].word(StrucWord::kNParameters) == 0) continue;
    if (!CZZPARTIAL(job, fit, s, k, K, q, c, S)) return false;
    if ((job.TRACEFLAG & 1) && k == 2) listPartialTrace(job, rec, c, S);
    std::int64_t m = 1;
    for (std::int32_t g = 0; g < k; ++g)
      if (g != c) m *= levels[g];
    SCORECOMPONENT(job, fit, rec[c], S, m);
  }
  return true;
}

namespace {

// Czz: the sum of the d diagonal b x b blocks of the term's block of Ci, packed.
void diagonalBlocks(FITSTATE& fit, std::int32_t K, std::int32_t b, std::int32_t d, double* Czz) {
  std::fill(Czz, Czz + std::int64_t(b) * (b + 1) / 2, 0.0);
  termBlock(fit, K, b * d, [&](std::int32_t i, std::int32_t j, double v) {
    if (i / b != j / b) return;
    Czz[kernels::PACKPOS(i % b + 1, j % b + 1) - 1] += v;
  });
}

// tr(P K) for packed symmetric P and K: the diagonal part s and the part o below it.
void packedTraceParts(const double* P, const double* K, std::int32_t b, double& s, double& o) {
  s = o = 0.0;
  for (std::int64_t i = 1; i <= b; ++i) {
    const double* Pi = P + kernels::PACKPOS(i, 1) - 1;
    const double* Ki = K + kernels::PACKPOS(i, 1) - 1;
    for (std::int64_t j = 0; j < i - 1; ++j) o += Pi[j] * Ki[j];
    s += Pi[i - 1] * Ki[i - 1];
  }
}

}  // namespace

void MRMSCORE(Job& job, FITSTATE& fit, const model::STRUCREC& rec, std::int32_t d, std::int32_t K) {
  const std::int32_t b = rec.word(StrucWord::kDimension);
  const std::int64_t m = std::int64_t(b) * (b + 1) / 2;
  const double* Minv = fit.STRUCSTORE.data() + rec.B.W3 - 1;
  std::vector<double> Czz(m), P(m);
  diagonalBlocks(fit, K, b, d, Czz.data());
  const bool tracing = (job.TRACEFLAG & 1) != 0;
  std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
  if (tracing) {
    kernels::PRINTPACKED(list, "E92Czz", Czz.data(), std::min(b, 3));
    kernels::PRINTPACKED(list, "E92Gi", Minv, std::min(b, 3));
  }
  kernels::SETPACKOFF(b);
  if (b > kSerialProductOrder) {
    kernels::SYMABA20(job, Minv, Czz.data(), P.data(), b);
    if (job.JOBSTATUS > 0) return;
  } else {
    std::vector<double> w1(b), w2(b);
    kernels::PACKEDPRODUCT2(Minv, Czz.data(), P.data(), b, w1.data(), w2.data());
  }
  if (tracing) kernels::PRINTPACKED(list, "E92GiCzzGi", P.data(), std::min(b, 4));
  const auto& G = job.fit.params.GAMMAS;
  for (std::int32_t t = 0; t < rec.word(StrucWord::kNParameters); ++t) {
    const std::int32_t theta = rec.word(StrucWord::kFirstParameter) + t;
    const model::ROWDESC& dK = fit.gi.PARDERIVDESC[theta].A;
    double s = 0.0, o = 0.0;
    if (dK.CODE == varstruct::kRowScaledIdentity) {
      for (std::int64_t j = 1; j <= b; ++j) s += P[kernels::PACKPOS(j, j) - 1];
    } else if (dK.CODE == varstruct::kRowPacked) {
      packedTraceParts(P.data(), job.work.RPTR(dK.W3), b, s, o);
    } else {
      QUEUEMESSAGE(job, "E92 MRM score error", jobcontrol::kAbort);
    }
    const double L = 2.0 * o + s, tau = fit.gi.TRACETERMS[theta - 1];
    fit.SCORE[theta] += 0.5 * (L - d * tau);
    if (tracing)
      list << "E92_MRMscore" << jobcontrol::fmtI(theta, 4) << jobcontrol::fmtI(b, 7)
           << jobcontrol::fmtF(fit.SCORE[theta], 12, 3) << jobcontrol::fmtF(L, 12, 3)
           << jobcontrol::fmtF(0.5 * tau, 12, 3) << jobcontrol::fmtF(o, 12, 3) << jobcontrol::fmtF(s, 12, 3)
           << jobcontrol::fmtF(G[theta - 1], 12, 3) << '\n';
  }
}

}  // namespace korvane::reml
