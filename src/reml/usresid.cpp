// Residual sections R = I_u x Σ with an unstructured trait matrix Σ and units that may miss
// traits: each unit uses the inverse of Σ restricted to its observed traits.
#include "reml/usresid.h"

#include <algorithm>
#include <map>
#include <vector>

#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/messages.h"

namespace korvane::reml {

namespace {

const model::STRUCREC& traitRecord(const Job& job, const model::TERMREC& term) {
  return job.model.STRUC[term.word(4) % 10000];
}

inline std::int32_t packedKey(std::int32_t a, std::int32_t b) {  // 1-based (a, b), either triangle
  if (b > a) std::swap(a, b);
  return a * (a - 1) / 2 + b - 1;
}

// Inverse of Σ restricted to the traits of `mask`, spread to m x m with zeros elsewhere.
// A symmetric indefinite factorisation: a start or trial Σ that is not positive definite but
// is non-singular still has an inverse (the parameter update then restores definiteness);
// only a singular restriction leaves zeros.
void restrictedInverse(const double* sigma, std::int32_t m, std::int32_t mask, double* out) {
  std::vector<std::int32_t> t;
  for (std::int32_t k = 0; k < m; ++k)
    if (mask >> k & 1) t.push_back(k);
  const int n = static_cast<int>(t.size());
  std::fill(out, out + static_cast<std::size_t>(m) * m, 0.0);
  if (n == 0) return;
  std::vector<double> A(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) A[i * n + j] = sigma[packedKey(t[i] + 1, t[j] + 1)];
  int info = 0;
  const int lwork = 64 * n;
  std::vector<int> pivots(n);
  std::vector<double> work(lwork);
  dsytrf_("L", &n, A.data(), &n, pivots.data(), work.data(), &lwork, &info);
  if (info == 0) dsytri_("L", &n, A.data(), &n, pivots.data(), work.data(), &info);
  if (info != 0) return;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j)  // column-major lower = row-major upper: read (max, min)
      out[t[i] * m + t[j]] = out[t[j] * m + t[i]] = A[static_cast<std::size_t>(j) * n + i];
}

// Element Ci(e, f) of the selected inverse (dense block or the stored row of the larger
// equation); `found` false when the stored row lacks it.
double ciElement(FITSTATE& fit, std::int32_t e, std::int32_t f, bool& found) {
  if (f > e) std::swap(e, f);
  found = true;
  if (e <= fit.eq.NDENSE) return fit.eq.D(e, f);
  solver::NODEPOOL& p = fit.eq.pool;
  std::int64_t lo = fit.rows.CIROWPTR[e - 1] + 1, hi = fit.rows.CIROWPTR[e];
  while (lo <= hi) {
    const std::int64_t mid = (lo + hi) / 2;
    const std::int32_t c = p.NEXT(mid);
    if (c == f) return p.A(mid);
    if (c < f) lo = mid + 1; else hi = mid - 1;
  }
  found = false;
  return 0.0;
}

bool activeEquation(FITSTATE& fit, std::int32_t c) {
  if (c <= 1 || c > fit.eq.NEXTEQN2) return false;
  return c <= fit.eq.NDENSE ? fit.eq.D(c, c) != 0.0 : fit.DINV[c - 1] != 0.0;
}

}  // namespace

bool USRESIDSECTION(const Job& job, const model::TERMREC& term) {
  const auto& m = job.model;
  const std::int32_t L = term.word(4), s = L % 10000;
  return L / 10000 == 2 && s >= 1 && s < static_cast<std::int32_t>(m.STRUC.size()) &&
         m.STRUC[s - 1].word(2) == 0 && m.STRUC[s].word(2) == 9;
}

void USPATTERNINVERSES(Job& job, const FITSTATE& fit, const model::TERMREC& term, std::int64_t off,
                       USPATTERNS& P) {
  const model::STRUCREC& tr = traitRecord(job, term);
  const std::int32_t m = tr.word(1);
  const double* sigma = job.model.GAMMAS.data() + tr.word(4) - 1;
  const std::int64_t units = term.word(2) / m;
  P.m = m;
  std::map<std::int32_t, std::int32_t> index;
  for (std::int64_t v = 0; v < units; ++v) {
    std::int32_t mask = 0;
    for (std::int32_t t = 0; t < m; ++t)
      if (fit.RESID[off + v * m + t] != MISSINGVALUE8) mask |= 1 << t;
    auto [it, added] = index.emplace(mask, static_cast<std::int32_t>(P.mask.size()));
    if (added) {
      P.mask.push_back(mask);
      P.inv.resize(P.mask.size() * m * m);
      restrictedInverse(sigma, m, mask, P.inv.data() + (P.mask.size() - 1) * m * m);
    }
    P.unitPat.push_back(it->second);
  }
}

void USRESIDWV(Job& job, FITSTATE& fit, WVBLOCK& wv, const model::TERMREC& term, std::int64_t off) {
  USPATTERNS P;
  USPATTERNINVERSES(job, fit, term, off, P);
  const std::int32_t m = P.m, p0 = traitRecord(job, term).word(4);
  std::vector<double> c(m);
  for (std::size_t v = 0; v < P.unitPat.size(); ++v) {
    const double* S = P.S(static_cast<std::int32_t>(v));
    const std::int32_t mask = P.mask[P.unitPat[v]];
    const std::int64_t row0 = off + static_cast<std::int64_t>(v) * m;
    for (std::int32_t a = 0; a < m; ++a) {
      c[a] = 0.0;
      for (std::int32_t b = 0; b < m; ++b)
        if (mask >> b & 1) c[a] += S[a * m + b] * fit.RESID[row0 + b];
    }
    // (E_ab + E_ba) c: row a takes c(b) under the key of (a, b).
    for (std::int32_t a = 0; a < m; ++a) {
      if (!(mask >> a & 1)) continue;
      for (std::int32_t b = 0; b < m; ++b)
        if (mask >> b & 1) wv.at(row0 + a + 1, p0 + packedKey(a + 1, b + 1)) += c[b];
    }
  }
}

bool USRESIDSCORE(Job& job, FITSTATE& fit, const solver::DESIGNSTORE& design,
                  const model::TERMREC& term, std::int64_t off) {
  USPATTERNS P;
  USPATTERNINVERSES(job, fit, term, off, P);
  const std::int32_t m = P.m, p0 = traitRecord(job, term).word(4);
  const double w = 1.0 / fit.SCALEVALUE;
  std::vector<double> acc(m * m, 0.0), tau(m * m, 0.0), A(m * m), SA(m * m);
  for (std::size_t v = 0; v < P.unitPat.size(); ++v) {
    const double* S = P.S(static_cast<std::int32_t>(v));
    const std::int32_t mask = P.mask[P.unitPat[v]];
    const std::int64_t row0 = off + static_cast<std::int64_t>(v) * m;
    // A = W_o C^-1 W_o' over the active equations of the observed rows.
    std::fill(A.begin(), A.end(), 0.0);
    for (std::int32_t i = 0; i < m; ++i) {
      if (!(mask >> i & 1)) continue;
      const std::int64_t ri = row0 + i + 1;
      for (std::int32_t j = 0; j <= i; ++j) {
        if (!(mask >> j & 1)) continue;
        const std::int64_t rj = row0 + j + 1;
        double s = 0.0;
        for (std::int64_t x = design.DESIGNPTR[ri - 1]; x < design.DESIGNPTR[ri]; ++x) {
          const std::int32_t e = design.DESIGNCOL[x];
          if (!activeEquation(fit, e) || design.DESIGNVAL[x] == 0.0) continue;
          for (std::int64_t y = design.DESIGNPTR[rj - 1]; y < design.DESIGNPTR[rj]; ++y) {
            const std::int32_t f = design.DESIGNCOL[y];
            if (!activeEquation(fit, f) || design.DESIGNVAL[y] == 0.0) continue;
            bool found = false;
            const double c = ciElement(fit, e, f, found);
            if (!found) {
              jobcontrol::QUEUEMESSAGE(job, "Failed forming Rscore", jobcontrol::kAbort);
              return false;
            }
            s += design.DESIGNVAL[x] * design.DESIGNVAL[y] * c;
          }
        }
        A[i * m + j] = A[j * m + i] = s;
      }
    }
    // acc += S A S (zero outside the observed traits); tau += S.
    std::fill(SA.begin(), SA.end(), 0.0);
    for (std::int32_t i = 0; i < m; ++i)
      for (std::int32_t k = 0; k < m; ++k)
        for (std::int32_t j = 0; j < m; ++j) SA[i * m + j] += S[i * m + k] * A[k * m + j];
    for (std::int32_t i = 0; i < m; ++i)
      for (std::int32_t j = 0; j < m; ++j) {
        double s = 0.0;
        for (std::int32_t k = 0; k < m; ++k) s += SA[i * m + k] * S[k * m + j];
        acc[i * m + j] += w * s;
        tau[i * m + j] += S[i * m + j];
      }
  }
  for (std::int32_t i = 1; i <= m; ++i)
    for (std::int32_t j = 1; j <= i; ++j) {
      const std::int32_t p = p0 + packedKey(i, j);
      if (job.model.GAMMAS[p - 1] == 0.0) continue;
      // tr(S dΣ/dσ_ij) = S(i,i) for i = j, 2 S(i,j) otherwise; B(i,j) stands for both (i,j), (j,i).
      const double a = acc[(i - 1) * m + j - 1], t = tau[(i - 1) * m + j - 1];
      fit.SCORE[p] += i == j ? 0.5 * a - 0.5 * t : a - t;
    }
  return true;
}

}  // namespace korvane::reml
