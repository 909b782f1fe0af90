// Trace parts of the scores: ½ tr(C^-1 dC/dθ) - ½ tr(V^-1 dV/dθ) terms from the selected
// inverse of the coefficient matrix, for G-structure and residual-structure parameters.
#include <algorithm>
#include <cmath>
#include <vector>
#include <ostream>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/messages.h"
#include "reml/gscores.h"
#include "reml/kronwv.h"
#include "reml/reml.h"
#include "reml/usresid.h"
#include "relmat/relmat.h"

namespace korvane::reml {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;
using model::kClassDiagonal;
using model::kClassIdentity;
using model::kClassMRM;
using model::kFixed;
using model::LINKFIRSTRECORD;
using model::LINKRECORDCOUNT;
using model::StrucWord;
using model::TermWord;

namespace {

// Scaled identity γ I over the equations K+1..K+q: ½(1/γ)(s/γ - q), s the sum of Ci(e,e).
void identityScore(FITSTATE& fit, std::int32_t K, std::int32_t q, std::int32_t p, double g) {
  if (g == 0.0) return;
  double s = 0.0;
  for (std::int32_t i = 1; i <= q; ++i) s += fit.DINV[K + i - 1];
  fit.SCORE[p] -= 0.5 * (1.0 / g) * (q - s / g);
}

// Element Ci(c, j), j <= c, of the selected inverse: the dense block or the stored row of c
// scanned forward from `cursor` (a position in that row, advanced).
struct CiReader {
  FITSTATE& fit;
  double dense(std::int32_t c, std::int32_t j) { return fit.eq.D(c, j); }
  double sparse(std::int32_t c, std::int32_t j, std::int64_t& cursor, bool& found) {
    solver::NODEPOOL& p = fit.eq.pool;
    const std::int64_t hi = fit.rows.CIROWPTR[c];
    while (cursor <= hi && p.NEXT(cursor) < j) ++cursor;
    found = cursor <= hi && p.NEXT(cursor) == j;
    return found ? p.A(cursor) : 0.0;
  }
};

// One design row's part of tr(C^-1 w x x'), x the row's entries after the response: the
// products of distinct entries to O, the squares to Dg. False (with the Abort queued) when the
// selected inverse lacks a needed element.
bool rowTrace(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, std::int64_t r, double w,
              double& O, double& Dg) {
  const solver::EQUATIONS& eq = fit.eq;
  CiReader ci{fit};
  const std::int64_t b = design.DESIGNPTR[r - 1], e = design.DESIGNPTR[r];
  const std::int32_t* col = design.DESIGNCOL.data() + b;  // entries after the response
  const double* val = design.DESIGNVAL.data() + b;
  const std::int64_t cnt = e - b - 1;
  for (std::int64_t a = 0; a < cnt; ++a) {
    const std::int32_t ca = col[a];
    const double va = val[a];
    if (va == 0.0 || ca > eq.NEXTEQN2) continue;
    if (ca <= eq.NDENSE) {
      for (std::int64_t bb = 0; bb < a; ++bb) O += w * va * val[bb] * ci.dense(ca, col[bb]);
      Dg += w * va * va * ci.dense(ca, ca);
      continue;
    }
    if (fit.DINV[ca - 1] == 0.0) continue;
    std::int64_t cursor = fit.rows.CIROWPTR[ca - 1] + 1;
    for (std::int64_t bb = 0; bb <= a; ++bb) {
      const std::int32_t cb = col[bb];
      if (cb > eq.NEXTEQN2) break;
      if (val[bb] == 0.0 || fit.DINV[cb - 1] == 0.0) continue;
      bool found = false;
      const double c = ci.sparse(ca, cb, cursor, found);
      if (!found) {
        QUEUEMESSAGE(job, "Failed forming Rscore", jobcontrol::kAbort);
        return false;
      }
      (bb == a ? Dg : O) += w * va * val[bb] * c;
    }
  }
  return true;
}

// ½ tr(C^-1 W_S' W_S) w over the records first..last of an identity section, times f², less
// ½ n f; false (with the Abort queued) when the selected inverse lacks a needed element.
bool identitySection(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design,
                     std::int64_t first, std::int64_t last, double f, double& result) {
  const double* weights = fit.glm.GLMWEIGHTS;
  double O = 0.0, Dg = 0.0;
  for (std::int64_t r = first; r <= last; ++r) {
    // Record weight over the scale; a record of weight 0 or missing is skipped.
    double w = 1.0 / fit.SCALEVALUE;
    if (weights != nullptr) {
      if (weights[r - 1] == 0.0 || weights[r - 1] == MISSINGVALUE8) continue;
      w *= weights[r - 1];
    }
    if (!rowTrace(job, fit, design, r, w, O, Dg)) return false;
  }
  result = f * f * (O + 0.5 * Dg) - 0.5 * static_cast<double>(last - first + 1) * f;
  if (job.TRACEFLAG & 1)
    CHANNEL(job, job.LISTUNIT) << "ScoreI_E72" << jobcontrol::fmtF(result, 15, 3)
                               << jobcontrol::fmtF(O, 15, 3) << jobcontrol::fmtF(Dg, 15, 3)
                               << jobcontrol::fmtI(last - first + 1, 7) << '\n';
  return true;
}

// Units x diag(γ_1..γ_m) over traits (rows unit by unit, traits fastest): trait j's score
// gains (O_j + ½ Dg_j) / γ_j² - ½ N_j τ_j over its N_j observed rows; a row whose response
// is missing is not in R and adds nothing.
void diagonalTraitsScore(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, std::int64_t off,
                         std::int64_t nt, const model::STRUCREC& traits) {
  const std::int32_t ntraits = traits.word(StrucWord::kDimension);
  const std::int32_t p0 = traits.word(StrucWord::kFirstParameter);
  const double* weights = fit.glm.GLMWEIGHTS;
  std::vector<double> O(ntraits, 0.0), Dg(ntraits, 0.0);
  std::vector<std::int64_t> N(ntraits, 0);
  for (std::int64_t i = 0; i < nt; ++i) {
    const std::int64_t q = off + i + 1;
    const std::int32_t j = static_cast<std::int32_t>(i % ntraits);
    if (design.DESIGNVAL[design.DESIGNPTR[q - 1] - 1] == MISSINGVALUE8) continue;
    const double w = weights != nullptr ? weights[q - 1] : 1.0;
    if (!rowTrace(job, fit, design, q, w, O[j], Dg[j])) return;
    ++N[j];
  }
  for (std::int32_t j = 0; j < ntraits; ++j) {
    const std::int32_t p = p0 + j;
    const double g = job.fit.params.GAMMAS[p - 1];
    if (g == 0.0) continue;
    fit.SCORE[p] += -0.5 * static_cast<double>(N[j]) * fit.gi.TRACETERMS[p - 1] + (0.5 * Dg[j] + O[j]) / (g * g);
  }
}

// M^-1 (dM/dθ) M^-1 of component `rec` for its parameter θ, dense d x d, for the forms whose
// inverse-side derivative has no rows of its own (diag, us): empty for the others.
std::vector<double> inverseDerivative(Job& job, FITSTATE& fit, const model::STRUCREC& rec, std::int32_t theta) {
  if (fit.gi.PARDERIVDESC[theta].B.CODE != varstruct::kRowUnitInvDeriv) return {};
  const std::int32_t d = rec.word(StrucWord::kDimension);
  const double* V = fit.STRUCSTORE.data();
  const auto Minv = COMPONENTMATRIX(job, V, rec.B, 0, d);
  const auto dM = COMPONENTMATRIX(job, V, fit.gi.PARDERIVDESC[theta].A,
                                  DERIVSELECTOR(rec, theta - rec.word(StrucWord::kFirstParameter) + 1), d);
  std::vector<double> T(static_cast<std::size_t>(d) * d), Q(T.size());
  const double one = 1.0, zero = 0.0;
  dgemm_("N", "N", &d, &d, &d, &one, Minv.data(), &d, dM.data(), &d, &zero, T.data(), &d);
  dgemm_("N", "N", &d, &d, &d, &one, T.data(), &d, Minv.data(), &d, &zero, Q.data(), &d);
  return Q;  // symmetric, so the column-major products give it row-major too
}

// Trace part of the score of parameter θ of component `owner` of a general residual section
// (records off+1..off+nt): O + ½ Dg = ½ tr(C^-1 W' D_θ W), D_θ = R^-1 (dR/dθ) R^-1 from the
// derivative rows, less ½ (nt / d) τ_θ.
bool generalSection(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, std::int64_t off,
                    std::int64_t nt, std::int32_t s, std::int32_t k, std::int32_t owner,
                    std::int32_t theta, double& result) {
  auto& m = job.model;
  const solver::EQUATIONS& eq = fit.eq;
  CiReader ci{fit};
  std::vector<double> vals(nt), wvals(nt), x(eq.NEXTEQN + 1, 0.0);
  std::vector<std::int32_t> cols(nt), wcols(nt), used;
  std::vector<char> present(eq.NEXTEQN + 1, 0);
  double O = 0.0, Dg = 0.0;
  auto active = [&](std::int32_t c) { return c >= 2 && c <= eq.NEXTEQN2 && fit.DINV[c - 1] != 0.0; };
  const double* weights = fit.glm.GLMWEIGHTS;
  const std::vector<double> Q = inverseDerivative(job, fit, m.STRUC[s + owner - 2], theta);
  for (std::int64_t r = 1; r <= nt; ++r) {
    // Row weight: with weights D = W^1/2 D0 W^1/2 / S, so the row takes √w over the scale and
    // each record it reaches its own √w; the row is skipped when its weight is 0 or missing.
    double w = 1.0;
    if (weights != nullptr) {
      const double wr = weights[off + r - 1];
      if (wr == 0.0 || wr == MISSINGVALUE8) continue;
      w = ROOTWEIGHT(fit.glm, off + r) / fit.SCALEVALUE;
    }
    std::int32_t cnt = 0;
    if (!Q.empty())
      varstruct::KRONDENSEROW(job, static_cast<std::int32_t>(r), fit.STRUCSTORE.data(), &m.STRUC[s - 1], k,
                              vals.data(), cols.data(), cnt, wvals.data(), wcols.data(), owner, Q.data());
    else
      varstruct::KRONDERIVROW(job, static_cast<std::int32_t>(r), fit.STRUCSTORE.data(),
                              &m.STRUC[s - 1], k, vals.data(), cols.data(), cnt, wvals.data(),
                              wcols.data(), fit.gi.PARDERIVDESC.data(), theta, owner);
    if (cnt == 0) continue;
    // x = sum of D-row entries times the design rows they name, merged by equation.
    for (std::int32_t c : used) {
      x[c] = 0.0;
      present[c] = 0;
    }
    used.clear();
    for (std::int32_t t = 0; t < cnt; ++t) {
      const std::int64_t rec = off + cols[t];
      const double v = weights != nullptr ? vals[t] * ROOTWEIGHT(fit.glm, rec) : vals[t];
      for (std::int64_t e = design.DESIGNPTR[rec - 1]; e < design.DESIGNPTR[rec] - 1; ++e) {
        const std::int32_t c = design.DESIGNCOL[e];
        if (!active(c)) continue;
        if (!present[c]) {
          present[c] = 1;
          used.push_back(c);
        }
        x[c] += v * design.DESIGNVAL[e];
      }
    }
    std::sort(used.begin(), used.end());
    const std::int64_t q = off + r;
    for (std::int64_t e = design.DESIGNPTR[q - 1]; e < design.DESIGNPTR[q] - 1; ++e) {
      const std::int32_t c = design.DESIGNCOL[e];
      const double va = design.DESIGNVAL[e];
      if (c > eq.NEXTEQN2) break;
      if (!active(c) || va == 0.0) continue;
      if (c <= eq.NDENSE) {
        for (std::int32_t j : used) {
          if (j >= c) break;
          O += w * va * x[j] * ci.dense(c, j);
        }
        if (present[c]) Dg += w * va * x[c] * ci.dense(c, c);
        continue;
      }
      std::int64_t cursor = fit.rows.CIROWPTR[c - 1] + 1;
      for (std::int32_t j : used) {
        if (j > c) break;
        bool found = false;
        const double v = ci.sparse(c, j, cursor, found);
        (j == c ? Dg : O) += w * va * x[j] * v;
      }
    }
  }
  const double d = m.STRUC[s + owner - 2].word(StrucWord::kDimension);
  result = O + 0.5 * Dg - 0.5 * (static_cast<double>(nt) / d) * fit.gi.TRACETERMS[theta - 1];
  if (job.TRACEFLAG & 1)
    CHANNEL(job, job.LISTUNIT) << "\nE72_Rscore_101" << jobcontrol::fmtI(theta, 4)
                               << jobcontrol::fmtF(result, 11, 3) << jobcontrol::fmtF(O, 11, 3)
                               << jobcontrol::fmtF(0.5 * Dg, 11, 3) << jobcontrol::fmtI(nt, 8)
                               << jobcontrol::fmtI(static_cast<std::int64_t>(d), 8)
                               << jobcontrol::fmtF(fit.gi.TRACETERMS[theta - 1], 10, 4) << '\n';
  return true;
}

// diag(γ_1..γ_L) x I_b, a variance per level of a factor over blocks of b records (rows in
// level order): level v's block is the identity section γ_v I_b, scored as such.
void levelBlocksScore(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, std::int64_t off,
                      const model::STRUCREC& levels, const model::STRUCREC& block) {
  const std::int64_t b = block.word(StrucWord::kDimension);
  for (std::int32_t v = 0; v < levels.word(StrucWord::kDimension); ++v) {
    const std::int32_t p = levels.word(StrucWord::kFirstParameter) + v;
    const double g = job.fit.params.GAMMAS[p - 1];
    double score = 0.0;
    if (g != 0.0 && identitySection(job, fit, design, off + v * b + 1, off + (v + 1) * b, 1.0 / g, score))
      fit.SCORE[p] = score;
  }
}

// Relationship matrix γ A of entry e over the equations K+1..K+q: with T = tr(Czz A^-1) from
// the stored rows of A^-1 and of Ci, ½(1/γ)(T/γ - (order - groups)).
void relationshipScore(Job& job, FITSTATE& fit, const model::STRUCREC& rec, std::int32_t K, std::int32_t q) {
  using model::StrucWord;
  const std::int32_t p = rec.word(StrucWord::kFirstParameter);
  if (rec.word(StrucWord::kNParameters) < 1 || job.fit.params.GAMMAS[p - 1] == 0.0) return;
  const double g = job.fit.params.GAMMAS[p - 1];
  const relmat::INVERSEROWS A(job, -rec.word(StrucWord::kClass));
  const std::int64_t rows = A.kind() == relmat::kSparseRows ? A.order() : std::min<std::int64_t>(A.order(), q);
  CiReader ci{fit};
  double Tdiag = 0.0, Toff = 0.0;
  for (std::int64_t i = 1; i <= rows && i <= q; ++i) {
    const std::int32_t r = K + static_cast<std::int32_t>(i);
    const bool dense = r <= fit.eq.NDENSE;
    if (!dense && fit.DINV[r - 1] == 0.0) continue;
    std::int64_t cursor = dense ? 0 : fit.rows.CIROWPTR[r - 1] + 1;
    A.row(i, [&](std::int64_t j, double a) {
      if (a == 0.0) return;
      const std::int32_t c = K + static_cast<std::int32_t>(j);
      bool found = true;
      const double v = dense ? ci.dense(r, c) : (fit.DINV[c - 1] == 0.0 ? 0.0 : ci.sparse(r, c, cursor, found));
      (j == i ? Tdiag : Toff) += a * v;
    });
  }
  fit.SCORE[p] -= 0.5 * (1.0 / g) * (static_cast<double>(A.order() - A.groups()) - (Tdiag + 2.0 * Toff) / g);
  if (job.TRACEFLAG & 1)
    CHANNEL(job, job.LISTUNIT) << "GScore" << jobcontrol::fmtI(p, 4) << jobcontrol::fmtI(q, 7)
                               << jobcontrol::fmtF(Tdiag, 10, 3) << jobcontrol::fmtF(Toff, 10, 3)
                               << jobcontrol::fmtF(1.0 / g, 10, 3) << '\n';
}

}  // namespace

void FORMSCOREG(Job& job, FITSTATE& fit) {
  auto& m = job.model;
  const std::int32_t n = job.fit.params.NGAMMA;
  std::int32_t K = 1;
  for (const model::TERMREC& term : m.MODELTERMS) {
    const std::int32_t q = term.word(TermWord::kSize), L = term.word(TermWord::kLink);
    if (L <= -3) continue;
    if (L >= 1 && L <= n) {
      identityScore(fit, K, q, L, job.fit.params.GAMMAS[L - 1]);
    } else if (L > n) {
      const std::int32_t k = LINKRECORDCOUNT(L), s = LINKFIRSTRECORD(L);
      const model::STRUCREC& rec = m.STRUC[s - 1];
      if (k == 1 && rec.word(StrucWord::kClass) == kClassIdentity) {
        if (rec.word(StrucWord::kNParameters) >= 1)
          identityScore(fit, K, q, rec.word(StrucWord::kFirstParameter),
                        job.fit.params.GAMMAS[rec.word(StrucWord::kFirstParameter) - 1]);
      } else if (k == 1 && rec.word(StrucWord::kClass) < kClassIdentity) {
        relationshipScore(job, fit, rec, K, q);
      } else if (k == 1 && rec.word(StrucWord::kClass) == kClassMRM) {
        MRMSCORE(job, fit, rec, 1, K);
      } else if (k == 2 && rec.word(StrucWord::kClass) == kClassIdentity &&
                 rec.word(StrucWord::kNParameters) == 0 && m.STRUC[s].word(StrucWord::kClass) == kClassMRM) {
        MRMSCORE(job, fit, m.STRUC[s], rec.word(StrucWord::kDimension), K);
      } else if (!KRONSCOREG(job, fit, s, k, K, q)) {
        if (job.JOBSTATUS <= 0)
          QUEUEMESSAGE(job, " 1d score Function structures not yet available", jobcontrol::kAbort);
      }
    }
    K += q;
  }
}

void FORMSCORER(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design) {
  auto& m = job.model;
  fit.SCORE[0] = -0.5 * fit.NEDF;
  if (job.fit.params.NGAMMA == 0) return;
  // The scale's own score is replaced by zero in the update when the scale is estimated, so
  // its trace part is formed only for a fixed scale.
  if (fit.SCALEFIXED && m.RESIDTERMS.empty()) {
    double v = 0.0;
    if (identitySection(job, fit, design, 1, m.NDESIGNROWS, 1.0, v)) fit.SCORE[0] = v;
  }
  std::int64_t off = 0;
  for (const model::TERMREC& term : m.RESIDTERMS) {
    const std::int64_t nt = term.word(TermWord::kSize);
    const std::int32_t L = term.word(TermWord::kLink), k = LINKRECORDCOUNT(L), s = LINKFIRSTRECORD(L);
    double v = 0.0;
    // A section variance of exactly zero has no working variable and keeps a zero score, so
    // that the update leaves it at its bound instead of dividing by it.
    if (k == 0 && s >= 1 && m.RESIDTERMS.size() >= 2) {
      if (job.fit.params.GAMMAS[s - 1] != 0.0 &&
          identitySection(job, fit, design, off + 1, off + nt, 1.0 / job.fit.params.GAMMAS[s - 1], v))
        fit.SCORE[s] = v;
    } else if (k == 1 && m.STRUC[s - 1].word(StrucWord::kClass) == kClassIdentity) {
      const model::STRUCREC& rec = m.STRUC[s - 1];
      const std::int32_t p = rec.word(StrucWord::kFirstParameter);
      if (rec.word(StrucWord::kNParameters) >= 1 && job.fit.params.GAMMASTR[p - 1] != kFixed && job.fit.params.GAMMAS[p - 1] != 0.0 &&
          identitySection(job, fit, design, off + 1, off + nt, 1.0 / job.fit.params.GAMMAS[p - 1], v))
        fit.SCORE[p] = v;
    } else if (USRESIDSECTION(job, term)) {
      USRESIDSCORE(job, fit, design, term, off);
    } else if (k == 2 && m.STRUC[s - 1].word(StrucWord::kClass) == kClassIdentity &&
               m.STRUC[s].word(StrucWord::kClass) == kClassDiagonal) {
      diagonalTraitsScore(job, fit, design, off, nt, m.STRUC[s]);
    } else if (k == 2 && m.STRUC[s - 1].word(StrucWord::kClass) == kClassDiagonal &&
               m.STRUC[s].word(StrucWord::kClass) == kClassIdentity &&
               m.STRUC[s].word(StrucWord::kNParameters) == 0) {
      levelBlocksScore(job, fit, design, off, m.STRUC[s - 1], m.STRUC[s]);
    } else if (k >= 1) {
      for (std::int32_t c = 1; c <= k; ++c) {
        const model::STRUCREC& rec = m.STRUC[s + c - 2];
        for (std::int32_t i = 0; i < rec.word(StrucWord::kNParameters); ++i) {
          const std::int32_t theta = rec.word(StrucWord::kFirstParameter) + i;
          if (job.fit.params.GAMMAS[theta - 1] == 0.0) continue;
          if (generalSection(job, fit, design, off, nt, s, k, c, theta, v)) fit.SCORE[theta] = v;
        }
      }
    }
    off += nt;
  }
}

}  // namespace korvane::reml
