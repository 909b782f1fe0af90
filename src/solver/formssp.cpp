// The data part of the mixed-model equations: W'R^-1 W of the design W = [y X Z], with the
// response as equation 1 so that the right-hand sides and y'R^-1 y come from the same sums,
// and the residual log-determinant and log-weight terms of the likelihood.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "kernels/kernels.h"
#include "solver/solver.h"
#include "varstruct/varstruct.h"

namespace korvane::solver {

using model::kClassAnte;
using model::kClassDiagonal;
using model::kClassIdentity;
using model::kClassUnstructured;
using model::StrucWord;
using model::TermWord;

namespace {

struct Accumulate {
  const RunContext run;  // held by value: a context made from the job at the call is a temporary
  const MODELINPUT& in;
  EQUATIONS& eq;
  const DESIGNSTORE& design;
  PASSSTATE& pass;

  std::int64_t begin(std::int64_t r) const { return design.DESIGNPTR[r - 1]; }
  std::int64_t end(std::int64_t r) const { return design.DESIGNPTR[r]; }  // one past the last
  const std::int32_t* cols(std::int64_t r) const { return design.DESIGNCOL.data() + begin(r) - 1; }
  const double* vals(std::int64_t r) const { return design.DESIGNVAL.data() + begin(r) - 1; }
  std::int64_t count(std::int64_t r) const { return end(r) - begin(r); }
};

// Adds f * x x' of one design row: dense products into DENSETRI, sparse ones into the row of
// the larger equation (products that are exactly 0 are not added).
void addRow(Accumulate& a, std::int64_t r, double f) {
  EQUATIONS& eq = a.eq;
  const std::int32_t* c = a.cols(r);
  const double* x = a.vals(r);
  const std::int64_t m = a.count(r);
  for (std::int64_t k = 0; k < m; ++k) {
    const std::int32_t ck = c[k];
    if (ck > eq.NEXTEQN2) continue;
    if (ck <= eq.NDENSE) {
      const double fx = f * x[k];
      for (std::int64_t l = 0; l <= k; ++l) eq.D(ck, c[l]) += fx * x[l];
    } else {
      std::int64_t cursor = eq.HEAD(ck);
      SSPADDRANGENZ(eq, cursor, c, x, 1, k + 1, f * x[k]);
    }
  }
}

bool skipWeight(double w) { return w == 0.0 || w == MISSINGVALUE8; }

// Rows first..last under f, each weighted when weights exist (log f_r taken off LOGLSUM).
void addRows(Accumulate& a, std::int64_t first, std::int64_t last, double f) {
  const bool weighted = a.in.model.GLMTRAITS > 0 && a.pass.ROWWEIGHT != nullptr;
  for (std::int64_t r = first; r <= last; ++r) {
    if (!weighted) {
      addRow(a, r, f);
      continue;
    }
    const double w = a.pass.ROWWEIGHT[r - 1];
    if (skipWeight(w)) continue;
    a.pass.LOGLSUM -= std::log(w * f);
    addRow(a, r, w * f);
  }
}

double structLogdet(Accumulate& a, std::int32_t c) {
  return a.pass.STRUCLOGDET != nullptr ? a.pass.STRUCLOGDET[c - 1] : 0.0;
}

const model::STRUCREC& struc(Accumulate& a, std::int32_t s) { return a.in.model.STRUC[s - 1]; }

// Units x traits with a diagonal trait matrix: trait j of every unit under its inverse variance.
void diagonalTraits(Accumulate& a, std::int64_t off, std::int32_t unitRec, std::int32_t traitRec) {
  const std::int32_t t = struc(a, traitRec).word(StrucWord::kDimension),
                     U = struc(a, unitRec).word(StrucWord::kDimension);
  const std::int64_t b = struc(a, traitRec).B.W3;
  const bool weighted = a.in.model.GLMTRAITS >= 2 && a.pass.ROWWEIGHT != nullptr;
  for (std::int32_t j = 1; j <= t; ++j) {
    const double cj = a.pass.STRUCVALUES[b + j - 2];
    std::int32_t observed = 0;
    for (std::int32_t u = 1; u <= U; ++u) {
      const std::int64_t r = off + static_cast<std::int64_t>(u - 1) * t + j;
      if (a.count(r) == 0 || a.vals(r)[0] == MISSINGVALUE8) continue;
      ++observed;
      addRow(a, r, weighted ? cj * a.pass.ROWWEIGHT[r - 1] : cj);
    }
    // With missing traits R is the diagonal of the observed rows: trait j's variance enters
    // log|R| once per unit that has it, and each missing value takes a degree of freedom.
    if (a.pass.NRPATTERNS >= 1) {
      a.pass.LOGLSUM -= observed * std::log(cj);
      a.pass.NEDF -= U - observed;
    }
  }
}

// The missing-value patterns of one trait record: its entries first..first+count-1 of the
// pattern table; pattern q's inverse block starts q-1 blocks of t(t+1)/2+1 values below the
// complete one (at b), the log-determinant just before each block.
struct PatternGroup {
  std::int32_t first = 0, count = 0;
};

PatternGroup patternGroup(Accumulate& a, std::int32_t traitRec) {
  PatternGroup g;
  for (std::int32_t i = 1; i <= a.pass.NRPATTERNS; ++i) {
    if (a.pass.PATTERNRECORD[i - 1] != traitRec) continue;
    if (g.count == 0) g.first = i;
    ++g.count;
  }
  return g;
}

// Row j of pattern q's inverse spread to the t traits (0 for absent traits, all 0 when trait
// j itself is absent).
void PATTERNROW(Accumulate& a, std::int64_t b, std::int32_t t, std::int32_t mask, std::int32_t q,
                std::int32_t j, double* out) {
  std::fill(out, out + t, 0.0);
  if (!(mask >> (j - 1) & 1)) return;
  const double* block = a.pass.STRUCVALUES + (b - 1) - static_cast<std::int64_t>(q - 1) * (t * (t + 1) / 2 + 1);
  std::vector<std::int32_t> rank(t + 1, 0);
  std::int32_t present = 0;
  for (std::int32_t k = 1; k <= t; ++k)
    if (mask >> (k - 1) & 1) rank[k] = ++present;
  const std::int64_t g = rank[j];
  for (std::int32_t k = 1; k <= t; ++k) {
    if (!rank[k]) continue;
    const std::int64_t h = rank[k];
    out[k - 1] = kernels::PACKEL(block, g, h);
  }
}

// Units x traits with an unstructured trait matrix: for trait j, the unit's combined row
// sum_k e_jk x_k is multiplied into trait j's design row; with missing-value patterns the
// coefficients e come from the inverse of the unit's pattern. With a weight per trait record
// the unit's residual matrix is W^-1/2 Σ W^-1/2, whose inverse W^1/2 Σ^-1 W^1/2 these sums take.
// The first units of each trait are traced: trait, unit, the unit's first design row and the
// coefficients of its pattern row.
constexpr std::int32_t kTracedUnits = 4;

void traceUnit(const RunContext& run, std::int32_t j, std::int32_t u, std::int64_t row, const double* e, std::int32_t t) {
  std::ostream& out = run.out(kKsl);
  out << jobcontrol::fmtI(j, 5) << jobcontrol::fmtI(u, 5) << jobcontrol::fmtI(row, 5);
  for (std::int32_t k = 0; k < t; ++k) out << jobcontrol::fmtF(e[k], 8, 4);
  out << '\n';
}

// Lines of ten 9-character integers headed 62 and 144 (the correlated-records trace).
void traceColumns(const RunContext& run, const std::int32_t* columns, std::int64_t count) {
  std::ostream& out = run.out(run.listUnit());
  for (std::int64_t i = 0; i < count; i += 10) {
    out << jobcontrol::fmtI(62, 9) << jobcontrol::fmtI(144, 9);
    for (std::int64_t k = i; k < std::min(count, i + 10); ++k) out << jobcontrol::fmtI(columns[k], 9);
    out << '\n';
  }
}

void unstructuredTraits(Accumulate& a, std::int64_t off, std::int32_t unitRec,
                        std::int32_t traitRec) {
  EQUATIONS& eq = a.eq;
  const std::int32_t t = struc(a, traitRec).word(StrucWord::kDimension),
                     U = struc(a, unitRec).word(StrucWord::kDimension);
  const std::int64_t b = struc(a, traitRec).B.W3;
  const double* inv = a.pass.STRUCVALUES + b - 1;  // packed lower triangle by rows
  auto packed = [&](std::int64_t i, std::int64_t j) {
    return kernels::PACKEL(inv, i, j);
  };
  const bool patterns = a.pass.NRPATTERNS >= 1;
  const bool weighted = a.in.model.GLMTRAITS == t && a.pass.ROWWEIGHT != nullptr && a.pass.SQRTWEIGHT != nullptr;
  const PatternGroup group = patterns ? patternGroup(a, traitRec) : PatternGroup{};
  auto unitPattern = [&](std::int32_t u) {  // local pattern number (1 = complete)
    if (!patterns) return 1;
    return a.pass.UNITPATTERN[off / t + u - 1] - group.first + 1;
  };
  if (patterns)
    for (std::int32_t u = 1; u <= U; ++u) {
      const std::int64_t q = unitPattern(u);
      a.pass.LOGLSUM += a.pass.STRUCVALUES[(b - 1) - (q - 1) * (t * (t + 1) / 2 + 1) - 1];
    }
  std::vector<double> E(static_cast<std::size_t>(t) * std::max(group.count, 1));
  std::vector<std::int32_t> Q;
  std::vector<double> F;
  for (std::int32_t j = 1; j <= t; ++j) {
    for (std::int32_t q = 1; q <= std::max(group.count, 1); ++q) {
      if (patterns) {
        PATTERNROW(a, b, t, a.pass.PATTERNMASK[group.first + q - 2], q, j, E.data() + (q - 1) * t);
      } else {
        for (std::int32_t k = 1; k <= t; ++k) E[k - 1] = packed(j, k);
      }
    }
    for (std::int32_t u = 1; u <= U; ++u) {
      const double* e = E.data() + static_cast<std::int64_t>(unitPattern(u) - 1) * t;
      if (e[j - 1] == 0.0) continue;
      const std::int64_t row0 = off + static_cast<std::int64_t>(u - 1) * t;
      if (u <= kTracedUnits && a.run.tracing()) traceUnit(a.run, j, u, row0 + 1, e, t);
      Q.clear();
      for (std::int32_t k = 1; k <= t; ++k) {
        const std::int64_t r = row0 + k;
        for (std::int64_t i = 0; i < a.count(r); ++i) {
          const std::int32_t c = a.cols(r)[i];
          if (k == 1 || (c <= eq.NEXTEQN2 && a.vals(r)[i] != 0.0)) Q.push_back(c);
        }
      }
      std::sort(Q.begin(), Q.end());
      Q.erase(std::unique(Q.begin(), Q.end()), Q.end());
      F.assign(Q.size(), 0.0);
      for (std::int32_t k = 1; k <= t; ++k) {
        const std::int64_t r = row0 + k;
        // R = W^-1/2 Σ W^-1/2: the inverse's element (j, k) takes √(w_j w_k).
        const double ek = !weighted ? e[k - 1]
                          : k == j  ? e[k - 1] * a.pass.ROWWEIGHT[r - 1]
                                    : e[k - 1] * a.pass.SQRTWEIGHT[row0 + j - 1] * a.pass.SQRTWEIGHT[r - 1];
        for (std::int64_t i = 0; i < a.count(r); ++i) {
          const std::int32_t c = a.cols(r)[i];
          const double x = a.vals(r)[i];
          if (c > eq.NEXTEQN2 || x == 0.0 || x == MISSINGVALUE8) continue;
          F[std::lower_bound(Q.begin(), Q.end(), c) - Q.begin()] += x * ek;
        }
      }
      const std::int64_t rj = row0 + j;
      for (std::int64_t i = 0; i < a.count(rj); ++i) {
        const std::int32_t c = a.cols(rj)[i];
        const double x = a.vals(rj)[i];
        if (c > eq.NEXTEQN2 || x == 0.0) continue;
        const std::int64_t q = std::upper_bound(Q.begin(), Q.end(), c) - Q.begin();
        if (c <= eq.NDENSE) {
          for (std::int64_t l = 0; l < q; ++l) eq.D(c, Q[l]) += x * F[l];
          continue;
        }
        const std::int64_t head = eq.HEAD(c);
        if (eq.pool.NEXT(head) == 0) SPARSEAPPEND(eq, head, c);
        std::int64_t cursor = head;
        SSPADDNONZERO(eq, cursor, Q.data(), F.data(), q, x);
      }
    }
  }
}

// √w of design row r (0 for a weight of 0 or less or missing).
double rootWeight(const Accumulate& a, std::int64_t r) {
  if (a.pass.SQRTWEIGHT != nullptr) return a.pass.SQRTWEIGHT[r - 1];
  const double w = a.pass.ROWWEIGHT[r - 1];
  return w > 0.0 ? std::sqrt(w) : 0.0;
}

// Records correlated through R = R_1 (x) ... (x) R_K: record j's design row is multiplied by
// the combined row sum_k R^-1(j, k) x_k of the records its R^-1 row reaches. With weights the
// residual matrix is S W^-1/2 R W^-1/2: record j's row takes √w_j and record k's √w_k.
// `logWeightsTaken`: the section's -Σ log w is already in LOGLSUM (then only log S is added).
// Design rows whose R^-1 row, and whose correlated records' design rows, are traced.
constexpr std::int64_t kTracedRInverseRow = 1, kTracedDesignRow = 8;

void correlatedRecords(Accumulate& a, std::int64_t off, std::int64_t n, std::int32_t s,
                       std::int32_t K, bool logWeightsTaken) {
  EQUATIONS& eq = a.eq;
  const bool weighted = a.in.model.GLMTRAITS > 0 && a.pass.ROWWEIGHT != nullptr;
  std::vector<double> E(n), wE(n), CV;
  std::vector<std::int32_t> D(n), wD(n), CC;
  std::vector<std::pair<std::int32_t, double>> combined;
  const model::STRUCREC* recs = a.in.model.STRUC.data() + (s - 1);
  for (std::int64_t j = 1; j <= n; ++j) {
    double f = 1.0 / a.pass.SCALEVALUE;
    if (weighted) {
      const double w = a.pass.ROWWEIGHT[off + j - 1];
      if (skipWeight(w)) continue;
      a.pass.LOGLSUM -= logWeightsTaken ? std::log(f) : std::log(w * f);
      f *= rootWeight(a, off + j);
    }
    std::int32_t m = 0;
    varstruct::KRONROW(a.run, static_cast<std::int32_t>(j), a.pass.STRUCVALUES, recs, K, E.data(),
                       D.data(), m, wE.data(), wD.data());
    if (m == 0) continue;
    const bool tracing = a.run.tracing() != 0;
    if (tracing && off + j == kTracedRInverseRow) traceColumns(a.run, D.data(), m);
    combined.assign(1, {1, 0.0});
    for (std::int32_t k = 0; k < m; ++k) {
      const std::int64_t r = off + D[k];
      if (tracing && off + j == kTracedDesignRow) traceColumns(a.run, a.cols(r), a.count(r));
      const double e = weighted ? E[k] * rootWeight(a, r) : E[k];
      for (std::int64_t i = 0; i < a.count(r) && a.cols(r)[i] <= eq.NEXTEQN2; ++i)
        combined.push_back({a.cols(r)[i], e * a.vals(r)[i]});
    }
    std::stable_sort(combined.begin(), combined.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    CC.clear();
    CV.clear();
    for (const auto& [c, v] : combined) {
      if (!CC.empty() && CC.back() == c) {
        CV.back() += v;
      } else {
        CC.push_back(c);
        CV.push_back(v);
      }
    }
    const std::int64_t r = off + j;
    for (std::int64_t i = 0; i < a.count(r); ++i) {
      const std::int32_t c = a.cols(r)[i];
      const double x = a.vals(r)[i];
      if (c > eq.NEXTEQN2) break;
      const std::int64_t q = std::upper_bound(CC.begin(), CC.end(), c) - CC.begin();
      if (c <= eq.NDENSE) {
        for (std::int64_t l = 0; l < q; ++l) eq.D(c, CC[l]) += f * x * CV[l];
      } else if (x != 0.0) {
        std::int64_t cursor = eq.HEAD(c);
        SSPADDROW(eq, cursor, CC.data(), CV.data(), q, f * x);
      }
    }
  }
}

void residualSection(Accumulate& a, std::int32_t i, std::int64_t off) {
  const model::TERMREC& term = a.in.model.RESIDTERMS[i - 1];
  const std::int64_t n = term.word(TermWord::kSize);
  const std::int32_t L = term.word(TermWord::kLink);
  const std::int32_t K = L / 10000, s = L % 10000;
  const double S = a.pass.SCALEVALUE;
  if (K <= 0) {
    const double gamma = a.in.params.value(s);
    if (a.pass.SCALEFIXED) a.pass.LOGLSUM -= 0.5 * n * gamma;
    addRows(a, off + 1, off + n, 1.0 / (S * gamma));
    return;
  }
  if (a.pass.NRPATTERNS == 0)
    for (std::int32_t c = s; c < s + K; ++c)
      a.pass.LOGLSUM += n * structLogdet(a, c) / struc(a, c).word(StrucWord::kDimension);
  const bool logWeightsTaken = K == 2 && a.in.model.GLMTRAITS >= 2 && a.pass.ROWWEIGHT != nullptr;
  if (K == 2) {
    if (logWeightsTaken)
      for (std::int64_t r = off + 1; r <= off + n; ++r)
        if (a.pass.ROWWEIGHT[r - 1] > 0) a.pass.LOGLSUM -= std::log(a.pass.ROWWEIGHT[r - 1]);
    // A trait (or level) matrix after plain units; after a correlated first component, such as
    // ar1(x).diag(g), R^-1 is the general direct product below.
    const std::int32_t cls = struc(a, s + 1).word(StrucWord::kClass);
    const bool afterUnits = struc(a, s).word(StrucWord::kClass) == kClassIdentity;
    if (afterUnits && cls == kClassDiagonal) return diagonalTraits(a, off, s, s + 1);
    if (afterUnits && (cls == kClassUnstructured || cls == kClassAnte)) return unstructuredTraits(a, off, s, s + 1);
  } else if (K == 1) {
    const model::STRUCREC& rec = a.in.model.STRUC[s - 1];
    if (n != rec.word(StrucWord::kDimension) && a.in.model.RESIDTERMS.size() == 1 && a.run.tracing()) {
      a.run.out(a.run.listUnit()) << "Error in Residual structure size: " << n << ' '
                                     << rec.word(StrucWord::kDimension) << '\n';
    }
    if (rec.word(StrucWord::kClass) == kClassIdentity) {
      const double f = rec.word(StrucWord::kNParameters) == 1
                           ? 1.0 / (S * a.in.params.value(rec.word(StrucWord::kFirstParameter)))
                           : 1.0 / S;
      return addRows(a, off + 1, off + n, f);
    }
  }
  correlatedRecords(a, off, n, s, K, logWeightsTaken);
}

bool keptMatches(const DATAPART& kept, const EQUATIONS& eq, double f) {
  return kept.SCALE == f && kept.NDENSE == eq.NDENSE && kept.NEXTEQN2 == eq.NEXTEQN2 &&
         kept.NEXTEQN == eq.NEXTEQN && kept.LL <= eq.NODELIMIT;
}

// Copies the kept store nodes and dense block into the equations set up by SSPSETUP.
void restoreDataPart(const DATAPART& kept, EQUATIONS& eq) {
  std::copy(kept.IW.begin(), kept.IW.end(), eq.pool.iw);
  std::copy(kept.A.begin(), kept.A.end(), eq.pool.a);
  std::copy(kept.DENSE.begin(), kept.DENSE.end(), eq.DENSETRI);
  eq.LL = kept.LL;
}

void keepDataPart(DATAPART& kept, const EQUATIONS& eq, double f) {
  kept.SCALE = f;
  kept.LL = eq.LL;
  kept.NDENSE = eq.NDENSE;
  kept.NEXTEQN2 = eq.NEXTEQN2;
  kept.NEXTEQN = eq.NEXTEQN;
  kept.IW.assign(eq.pool.iw, eq.pool.iw + 2 * eq.LL);
  kept.A.assign(eq.pool.a, eq.pool.a + eq.LL);
  kept.DENSE.assign(eq.DENSETRI, eq.DENSETRI + eq.DENSELEN);
}

// The whole design under the one factor f, taken from `kept` when it was formed with f. A
// generalised model changes its working variate (the response column) every pass: never kept.
void singleScale(Accumulate& a, double f, DATAPART* kept) {
  if (a.in.model.GLMTRAITS != 0 || a.in.model.GLMFLAG != 0) kept = nullptr;
  if (kept != nullptr && keptMatches(*kept, a.eq, f)) return restoreDataPart(*kept, a.eq);
  addRows(a, 1, a.design.ROWS(), f);
  if (kept != nullptr && !a.eq.OVERFLOW) keepDataPart(*kept, a.eq, f);
}

}  // namespace

void FORMSSP(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, const DESIGNSTORE& design,
             PASSSTATE& pass, DATAPART* kept) {
  if (!SSPSETUP(run, eq)) return;
  Accumulate a{run, in, eq, design, pass};
  const auto& terms = in.model.RESIDTERMS;
  const bool oneScale = terms.empty() || (terms.size() == 1 && terms[0].word(TermWord::kLink) >= -9999 &&
                                          terms[0].word(TermWord::kLink) <= 9999);
  if (oneScale) {
    singleScale(a, 1.0 / pass.SCALEVALUE, kept);
  } else {
    std::int64_t off = 0;
    for (std::size_t i = 1; i <= terms.size() && !run.failed(); ++i) {
      residualSection(a, static_cast<std::int32_t>(i), off);
      off += terms[i - 1].word(TermWord::kSize);
    }
  }
  if (!SSPCHECKROOM(run, eq)) return;
  if (run.tracing()) PRINTEQUATIONS(run, "SSP", eq, eq.NDENSE);
}

}  // namespace korvane::solver
