// Residual sections R = I_u x Σ with an unstructured trait matrix Σ and units that may miss
// traits: each unit uses the inverse of Σ restricted to its observed traits.
#include "reml/usresid.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "kernels/kernels.h"

namespace korvane::reml {

using model::kClassIdentity;
using model::kClassUnstructured;
using model::LINKFIRSTRECORD;
using model::LINKRECORDCOUNT;
using model::StrucWord;
using model::TermWord;

namespace {

const model::STRUCREC& traitRecord(const Job& job, const model::TERMREC& term) {
  return job.model.STRUC[LINKFIRSTRECORD(term.word(TermWord::kLink))];
}

inline std::int32_t packedKey(std::int32_t a, std::int32_t b) {  // 1-based (a, b), either triangle
  return static_cast<std::int32_t>(kernels::SYMPACKPOS(a, b) - 1);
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

bool activeEquation(FITSTATE& fit, std::int32_t c) {
  if (c <= 1 || c > fit.eq.NEXTEQN2) return false;
  return c <= fit.eq.NDENSE ? fit.eq.D(c, c) != 0.0 : fit.DINV[c - 1] != 0.0;
}


}  // namespace

bool USRESIDSECTION(const Job& job, const model::TERMREC& term) {
  const auto& m = job.model;
  const std::int32_t L = term.word(TermWord::kLink), s = LINKFIRSTRECORD(L);
  return LINKRECORDCOUNT(L) == 2 && s >= 1 && s < static_cast<std::int32_t>(m.STRUC.size()) &&
         m.STRUC[s - 1].word(StrucWord::kClass) == kClassIdentity &&
         m.STRUC[s].word(StrucWord::kClass) == kClassUnstructured;
}

void USPATTERNINVERSES(Job& job, const FITSTATE& fit, const model::TERMREC& term, std::int64_t off,
                       USPATTERNS& P) {
  const model::STRUCREC& tr = traitRecord(job, term);
  const std::int32_t m = tr.word(StrucWord::kDimension);
  const double* sigma = job.fit.params.GAMMAS.data() + tr.word(StrucWord::kFirstParameter) - 1;
  const std::int64_t units = term.word(TermWord::kSize) / m;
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
  const std::int32_t m = P.m, p0 = traitRecord(job, term).word(StrucWord::kFirstParameter);
  std::vector<double> c(m);
  for (std::size_t v = 0; v < P.unitPat.size(); ++v) {
    const double* S = P.S(static_cast<std::int32_t>(v));
    const std::int32_t mask = P.mask[P.unitPat[v]];
    const std::int64_t row0 = off + static_cast<std::int64_t>(v) * m;
    for (std::int32_t a = 0; a < m; ++a) {
      c[a] = 0.0;
      for (std::int32_t b = 0; b < m; ++b)
        if (mask >> b & 1) c[a] += S[a * m + b] * ROOTWEIGHT(fit.glm, row0 + b + 1) * fit.RESID[row0 + b];
    }
    // W^-1/2 (E_ab + E_ba) c: row a takes c(b) / √w_a under the key of (a, b).
    for (std::int32_t a = 0; a < m; ++a) {
      const double wa = ROOTWEIGHT(fit.glm, row0 + a + 1);
      if (!(mask >> a & 1) || wa == 0.0) continue;
      for (std::int32_t b = 0; b < m; ++b)
        if (mask >> b & 1) wv.at(row0 + a + 1, p0 + packedKey(a + 1, b + 1)) += c[b] / wa;
    }
  }
}

USUNITPRODUCTS::USUNITPRODUCTS(FITSTATE& fit, const model::DESIGNSTORE& design, std::ostream* missingTrace)
    : fit_(fit), design_(design), pos_(static_cast<std::size_t>(fit.eq.NEXTEQN2) + 1, -1), missing_(missingTrace) {}

void USUNITPRODUCTS::form(const std::vector<std::int64_t>& rows, std::vector<double>& A,
                          const std::vector<double>& rowScale) {
  activeEquations(rows);
  const int na = static_cast<int>(act_.size()), mo = static_cast<int>(rows.size());
  A.assign(static_cast<std::size_t>(mo) * mo, 0.0);
  if (na == 0) return;
  fillZ(rows, rowScale);
  productCiZ(na, mo);
  const double one = 1.0, zero = 0.0;
  dgemm_("T", "N", &mo, &mo, &na, &one, Z_.data(), &na, V_.data(), &na, &zero, A.data(), &mo);
  for (std::int32_t c : act_) pos_[c] = -1;
}

// Design row r holds its response at index DESIGNPTR[r-1]-1 and its model entries up to
// index DESIGNPTR[r]-2 (the positions are 1-based).
void USUNITPRODUCTS::activeEquations(const std::vector<std::int64_t>& rows) {
  act_.clear();
  for (std::int64_t r : rows)
    for (std::int64_t x = design_.DESIGNPTR[r - 1]; x < design_.DESIGNPTR[r] - 1; ++x) {
      const std::int32_t c = design_.DESIGNCOL[x];
      if (activeEquation(fit_, c)) act_.push_back(c);
    }
  std::sort(act_.begin(), act_.end());
  act_.erase(std::unique(act_.begin(), act_.end()), act_.end());
  for (std::size_t a = 0; a < act_.size(); ++a) pos_[act_[a]] = static_cast<std::int32_t>(a);
}

// Z(a, o): the value of observed row o at active equation a, times the row's scale.
void USUNITPRODUCTS::fillZ(const std::vector<std::int64_t>& rows, const std::vector<double>& rowScale) {
  const std::size_t na = act_.size();
  Z_.assign(na * rows.size(), 0.0);
  for (std::size_t o = 0; o < rows.size(); ++o) {
    const double f = rowScale.empty() ? 1.0 : rowScale[o];
    for (std::int64_t x = design_.DESIGNPTR[rows[o] - 1]; x < design_.DESIGNPTR[rows[o]] - 1; ++x) {
      const std::int32_t c = design_.DESIGNCOL[x];
      if (c >= 1 && c <= fit_.eq.NEXTEQN2 && pos_[c] >= 0) Z_[o * na + pos_[c]] += f * design_.DESIGNVAL[x];
    }
  }
}

// g(b) := Ci(act(ia), act(b)) for b <= ia, from the dense block or the stored lower row; an
// element the stored row lacks stays 0.
void USUNITPRODUCTS::gather(std::int32_t ia, double* g) {
  const std::int32_t e = act_[ia];
  if (e <= fit_.eq.NDENSE) {
    for (std::int32_t b = 0; b <= ia; ++b) g[b] = fit_.eq.D(e, act_[b]);
    return;
  }
  std::fill(g, g + ia + 1, 0.0);
  solver::NODEPOOL& p = fit_.eq.pool;
  if (missing_ != nullptr) found_.assign(static_cast<std::size_t>(ia) + 1, 0);
  for (std::int64_t k = fit_.rows.CIROWPTR[e - 1] + 1; k <= fit_.rows.CIROWPTR[e]; ++k) {
    const std::int32_t c = p.NEXT(k);
    if (c < 1 || c > e || pos_[c] < 0) continue;
    g[pos_[c]] = p.A(k);
    if (missing_ != nullptr) found_[pos_[c]] = 1;
  }
  if (missing_ == nullptr) return;
  for (std::int32_t b = 0; b < ia; ++b)
    if (!found_[b]) *missing_ << "E72_720 Ci[" << e << ", " << act_[b] << "] not present calculating Rscore\n";
}

// V := Ci_act Z from the lower rows only: each row's product gives V's row, and the same
// row, diagonal excluded, added as columns gives the upper part. Below 100 active
// equations one row at a time, else the remainder mod 20 one at a time and then panels of
// 20 rows with matrix products.
void USUNITPRODUCTS::productCiZ(int na, int mo) {
  V_.assign(static_cast<std::size_t>(na) * mo, 0.0);
  const double one = 1.0, zero = 0.0;
  const int inc = 1;
  const int single = na < kPanelFrom ? na : na % kPanel;
  g_.resize(na);
  for (int ia = 0; ia < single; ++ia) {
    gather(ia, g_.data());
    const int len = ia + 1;
    dgemv_("T", &len, &mo, &one, Z_.data(), &na, g_.data(), &inc, &zero, V_.data() + ia, &na);
    if (ia > 0) dger_(&ia, &mo, &one, g_.data(), &inc, Z_.data() + ia, &na, V_.data(), &na);
  }
  G_.resize(static_cast<std::size_t>(na) * kPanel);
  for (int a0 = single; a0 < na; a0 += kPanel) {
    const int rowsUsed = a0 + kPanel, above = rowsUsed - 1;
    std::fill(G_.begin(), G_.end(), 0.0);
    for (int i = 0; i < kPanel; ++i) gather(a0 + i, G_.data() + static_cast<std::size_t>(i) * na);
    dgemm_("T", "N", &kPanel, &mo, &rowsUsed, &one, G_.data(), &na, Z_.data(), &na, &zero,
           V_.data() + a0, &na);
    for (int i = 0; i < kPanel; ++i) G_[static_cast<std::size_t>(i) * na + a0 + i] = 0.0;
    dgemm_("N", "N", &above, &mo, &kPanel, &one, G_.data(), &na, Z_.data() + a0, &na, &one,
           V_.data(), &na);
  }
}

void DENSEBLOCKUPD(double* out, const double* S, const double* A, std::int32_t n, double* work) {
  const int k = n;
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  double *Sf = work, *Af = work + nn, *SA = work + 2 * nn;
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= i; ++j) {
      const std::size_t ij = static_cast<std::size_t>(j - 1) * n + i - 1, ji = static_cast<std::size_t>(i - 1) * n + j - 1;
      Sf[ij] = Sf[ji] = S[packedKey(i, j)];
      Af[ij] = Af[ji] = A[packedKey(i, j)];
    }
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &k, &k, &k, &one, Sf, &k, Af, &k, &zero, SA, &k);
  dgemm_("N", "N", &k, &k, &k, &one, SA, &k, Sf, &k, &zero, Af, &k);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j <= i; ++j) out[packedKey(i, j)] = Af[static_cast<std::size_t>(j - 1) * n + i - 1];
}

namespace {

// Sections of up to this many traits list their accumulated traces when tracing.
constexpr std::int32_t kTracedAccumulatorOrder = 3;
constexpr std::int32_t kAccumulatorValuesPerLine = 5;

// The accumulator's lower triangle by rows after the tag "E72RS_85", five values to a line,
// each line beginning with the tag.
void listAccumulator(Job& job, const std::vector<double>& acc, std::int32_t m) {
  std::ostream& list = jobcontrol::CHANNEL(job, job.LISTUNIT);
  std::int32_t onLine = 0;
  for (std::int32_t i = 1; i <= m; ++i)
    for (std::int32_t j = 1; j <= i; ++j) {
      if (onLine == kAccumulatorValuesPerLine) {
        list << '\n';
        onLine = 0;
      }
      if (onLine++ == 0) list << "E72RS_85";
      list << jobcontrol::fmtG(acc[(i - 1) * m + j - 1], 14, 6);
    }
  list << '\n';
}

}  // namespace

void USRESIDSCORE(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design,
                  const model::TERMREC& term, std::int64_t off) {
  USPATTERNS P;
  USPATTERNINVERSES(job, fit, term, off, P);
  const std::int32_t m = P.m, p0 = traitRecord(job, term).word(StrucWord::kFirstParameter);
  std::vector<double> acc(m * m, 0.0), tau(m * m, 0.0), A, Sp, Ap, work, rootw;
  std::vector<std::int64_t> rows;
  std::vector<std::int32_t> traits;
  // With tracing, an active column that a stored row of Ci lacks is reported on the listing
  // file whatever the listing unit.
  USUNITPRODUCTS products(fit, design, (job.TRACEFLAG & 1) ? &jobcontrol::CHANNEL(job, kKsl) : nullptr);
  for (std::size_t v = 0; v < P.unitPat.size(); ++v) {
    const double* S = P.S(static_cast<std::int32_t>(v));
    const std::int32_t mask = P.mask[P.unitPat[v]];
    const std::int64_t row0 = off + static_cast<std::int64_t>(v) * m;
    for (std::int32_t i = 0; i < m * m; ++i) tau[i] += S[i];
    rows.clear();
    traits.clear();
    rootw.clear();
    for (std::int32_t t = 0; t < m; ++t)
      if (mask >> t & 1) {
        traits.push_back(t);
        rows.push_back(row0 + t + 1);
        if (!fit.glm.ROOTWEIGHTS.empty()) rootw.push_back(ROOTWEIGHT(fit.glm, row0 + t + 1));
      }
    const std::int32_t mo = static_cast<std::int32_t>(traits.size());
    if (mo == 0) continue;
    products.form(rows, A, rootw);
    // B = S_oo A S_oo, packed; acc(t_i, t_j) += B(i, j).
    const std::size_t po = static_cast<std::size_t>(mo) * (mo + 1) / 2;
    Sp.resize(po);
    Ap.resize(po);
    work.resize(3 * static_cast<std::size_t>(mo) * mo);
    for (std::int32_t i = 1; i <= mo; ++i)
      for (std::int32_t j = 1; j <= i; ++j) {
        Sp[packedKey(i, j)] = S[traits[i - 1] * m + traits[j - 1]];
        Ap[packedKey(i, j)] = A[static_cast<std::size_t>(j - 1) * mo + i - 1];
      }
    DENSEBLOCKUPD(Ap.data(), Sp.data(), Ap.data(), mo, work.data());
    for (std::int32_t i = 1; i <= mo; ++i)
      for (std::int32_t j = 1; j <= i; ++j) acc[traits[i - 1] * m + traits[j - 1]] += Ap[packedKey(i, j)];
  }
  if ((job.TRACEFLAG & 1) && m <= kTracedAccumulatorOrder) listAccumulator(job, acc, m);
  for (std::int32_t i = 1; i <= m; ++i)
    for (std::int32_t j = 1; j <= i; ++j) {
      const std::int32_t p = p0 + packedKey(i, j);
      if (job.fit.params.GAMMAS[p - 1] == 0.0) continue;
      // tr(S dΣ/dσ_ij) = S(i,i) for i = j, 2 S(i,j) otherwise; B(i,j) stands for both (i,j), (j,i).
      const double a = acc[(i - 1) * m + j - 1], t = tau[(i - 1) * m + j - 1];
      fit.SCORE[p] += i == j ? 0.5 * a - 0.5 * t : a - t;
    }
}

}  // namespace korvane::reml
