// Scores of direct-product G structures. For a parameter θ of component M_c,
// D_θ = M_1^-1 x .. x (M_c^-1 dM_c M_c^-1) x .. x M_k^-1, so tr(Czz D_θ) needs only the d x d
// partial trace of Czz weighted by the other components' inverses.
#include "reml/gscores.h"

#include <algorithm>
#include <memory>
#include <ostream>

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

void SCORECOMPONENT(Job& job, FITSTATE& fit, const model::STRUCREC& rec,
                    const std::vector<double>& S, std::int64_t m) {
  const std::int32_t d = rec.word(StrucWord::kDimension);
  if (job.TRACEFLAG & 1) {
    std::vector<double> packed;
    for (std::int32_t i = 0; i < d; ++i)
      for (std::int32_t j = 0; j <= i; ++j) packed.push_back(S[static_cast<std::size_t>(i) * d + j]);
    jobcontrol::LISTTRIANGLE(jobcontrol::CHANNEL(job, job.LISTUNIT), "Czz_279", packed.data(), d, kTracedTraceRows);
  }
  const double* V = fit.STRUCSTORE.data();
  const auto Minv = COMPONENTMATRIX(job, V, rec.B, 0, d);
  // Q = M^-1 S M^-1, so that tr(S M^-1 dM M^-1) = tr(Q dM). M^-1, S and Q are symmetric, so
  // the column-major product of the row-major arrays is Q itself.
  std::vector<double> T(static_cast<std::size_t>(d) * d), Q(T.size());
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &d, &d, &d, &one, Minv.data(), &d, S.data(), &d, &zero, T.data(), &d);
  dgemm_("N", "N", &d, &d, &d, &one, T.data(), &d, Minv.data(), &d, &zero, Q.data(), &d);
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
}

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
