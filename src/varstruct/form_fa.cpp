// Factor-analytic and reduced-rank components G = ΛΛ' + Ψ (class 15): the plain form (fa,
// facv: G formed densely and inverted), the extended form (xfa: the k factors are extra
// levels, only Ψ^-1 and Λ are stored) and the reduced-rank form (rr: no Ψ). Besides the
// values and descriptors of each pass, the former keeps the loadings identifiable: column
// signs are normalised, the loadings are rotated to orthogonal columns every fifth
// iteration, and k(k-1)/2 of them are held in each update (all but one factor held while the
// factors are brought in one at a time during the hold-off).
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/listing.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "varstruct/formgi_internal.h"

namespace korvane::varstruct {

using jobcontrol::fmtES;
using jobcontrol::fmtI;
using jobcontrol::kAbort;

namespace {

// A specific variance below this in magnitude is raised to it in the plain form.
constexpr double kPsiFloor = 1e-6;
// Rotation period of the loadings, in iterations.
constexpr std::int32_t kRotationPeriod = 5;
// xfa specific variances at most this (and small against the level's common variance) are
// fixed at zero.
constexpr double kPsiZeroAbs = static_cast<double>(1e-4f);
constexpr double kPsiZeroRel = static_cast<double>(0.001f);

std::int64_t packedAt(std::int64_t i, std::int64_t j) { return i * (i - 1) / 2 + j; }

// Rotations traced on the listing file: the loadings before and after for this shape, and,
// when the run lists its work, the leading rows of ΛΛ' with its singular values and vectors.
constexpr std::int32_t kTracedRotationLevels = 6, kTracedRotationFactors = 2;
constexpr std::int32_t kListedSRows = 5;

// With tracing and m = 6, k = 2: the loadings, 12 to a line headed "E61_rotate".
void traceLoadings(const RunContext& run, const double* L, std::int32_t m, std::int32_t k) {
  if (!run.tracing() || m != kTracedRotationLevels || k != kTracedRotationFactors) return;
  jobcontrol::LISTGENERAL(run.out(kKsl), "E61_rotate", std::vector<double>(L, L + m * k), m * k, 12, 5);
}

// When the run lists its work and k = 2: the first rows of S = ΛΛ' (m x m, column-major),
// then its singular values, descending, and the singular vectors of the two factors, in G15.6.
void listRotation(const RunContext& run, const std::vector<double>& S, const double* values, const double* vectors,
                  std::int32_t m, std::int32_t k) {
  if (run.listUnit() != kKsl || k != kTracedRotationFactors) return;
  std::ostream& out = run.out(kKsl);
  auto row = [&](std::int32_t i) {
    std::vector<double> r(m);
    for (std::int32_t j = 0; j < m; ++j) r[j] = S[static_cast<std::size_t>(j) * m + i];
    return r;
  };
  for (std::int32_t i = 0; i < std::min(m, kListedSRows); ++i) jobcontrol::LISTGENERAL(out, "", row(i), m, 15, 6);
  std::vector<double> descending(values, values + m);
  std::reverse(descending.begin(), descending.end());
  jobcontrol::LISTGENERAL(out, "", descending, m, 15, 6);
  for (std::int32_t c = 0; c < k; ++c) {
    const double* u = vectors + static_cast<std::size_t>(m - 1 - c) * m;
    jobcontrol::LISTGENERAL(out, "", std::vector<double>(u, u + m), m, 15, 6);
  }
}

}  // namespace

void FAFORMG(double* G, double* values, std::int32_t m, std::int32_t k) {
  const double* L = values + m;
  for (std::int32_t i = 1; i <= m; ++i) {
    double* row = G + packedAt(i, 1) - 1;
    std::fill(row, row + i, 0.0);
    double& psi = values[i - 1];
    if (std::abs(psi) < kPsiFloor) psi = kPsiFloor;
    row[i - 1] = psi;
    for (std::int32_t t = 0; t < k; ++t) {
      const double* col = L + static_cast<std::int64_t>(t) * m;
      for (std::int32_t j = 1; j <= i; ++j) row[j - 1] += col[i - 1] * col[j - 1];
    }
  }
}

void FADERIVBLOCKS(const double* S, const double* values, std::int32_t m, std::int32_t k,
                   double* TRACETERMS, PARDERIV* descriptors, double* V, std::int64_t fA,
                   std::int64_t& fB) {
  auto s = [&](std::int64_t i, std::int64_t j) { return i >= j ? S[packedAt(i, j) - 1] : S[packedAt(j, i) - 1]; };
  const double* L = values + m;
  for (std::int32_t i = 1; i <= m; ++i) {
    descriptors[i - 1] = {{kRowUnitDiagonal, fA, i}, {kRowUnitInvDeriv, fB, i}};
    TRACETERMS[i - 1] = s(i, i);
  }
  for (std::int32_t t = 1; t <= k; ++t) {
    const double* col = L + static_cast<std::int64_t>(t - 1) * m;
    const std::int64_t d = fB - static_cast<std::int64_t>(m) * t;
    std::copy(col, col + m, V + d - 1);
    for (std::int32_t i = 1; i <= m; ++i) {
      const std::int32_t p = m + (t - 1) * m + i;
      double sl = 0.0;
      for (std::int32_t j = 1; j <= m; ++j) sl += s(i, j) * col[j - 1];
      TRACETERMS[p - 1] = 2.0 * sl;
      descriptors[p - 1] = {{kRowFALoadingDeriv, d, i}, {kRowFALoadingDeriv, d, i}};
    }
  }
  fB -= static_cast<std::int64_t>(m) * k;
}

void FAPARDESC(const double* inverseValues, std::int32_t m, std::int32_t k, std::int32_t variant,
               double* TRACETERMS, PARDERIV* descriptors, std::int64_t f) {
  const std::int32_t v = variant == 1 ? 1 : 0;
  if (v == 1) {
    for (std::int32_t i = 1; i <= m; ++i) {
      const double p = inverseValues[i - 1];
      TRACETERMS[i - 1] = p;
      const std::int64_t w2 = -(1000 * static_cast<std::int64_t>(m) + i);
      descriptors[i - 1] = p != 0.0 ? PARDERIV{{kRowUnitDiagonal, -m, i}, {kRowXFAInvDeriv, w2, f}}
                                     : PARDERIV{{kRowNone, -m, i}, {kRowNone, w2, f}};
    }
    std::fill(TRACETERMS + m, TRACETERMS + m + static_cast<std::int64_t>(m) * k, 0.0);
  }
  for (std::int32_t t = 1; t <= k; ++t)
    for (std::int32_t i = 1; i <= m; ++i) {
      const std::int32_t c = v * m + (t - 1) * m + i;
      const std::int64_t w2 = -(1000 * static_cast<std::int64_t>(m) + c);
      descriptors[c - 1] = {{kRowRRLoadingDeriv - v, w2, f}, {kRowRRInvDeriv - v, w2, f}};
    }
}

void ROTATELOADINGS(const RunContext& run, double* L, std::int32_t m, std::int32_t k, std::vector<double>& work) {
  if (k < 2) return;
  // S = ΛΛ' is symmetric and semi-definite: its eigenvectors are its singular vectors.
  const std::size_t mm = static_cast<std::size_t>(m) * m;
  work.assign(mm + m + std::max<std::size_t>(17 * mm, 64), 0.0);
  double* S = work.data();
  double* sv = S + mm;
  double* w = sv + m;
  for (std::int32_t i = 0; i < m; ++i)
    for (std::int32_t j = 0; j < m; ++j) {
      double a = 0.0;
      for (std::int32_t t = 0; t < k; ++t)
        a += L[static_cast<std::size_t>(t) * m + i] * L[static_cast<std::size_t>(t) * m + j];
      S[static_cast<std::size_t>(j) * m + i] = a;
    }
  const std::vector<double> listedS = run.listUnit() == kKsl ? std::vector<double>(S, S + mm) : std::vector<double>();
  const std::int32_t lwork = static_cast<std::int32_t>(work.size() - mm - m);
  std::int32_t info = 0;
  dsyev_("V", "L", &m, S, &m, sv, w, &lwork, &info);
  if (info != 0) {
    run.out(kScreen) << " E61_555 DgeSVDx ERROR " << info << ' ' << 0 << ' ' << k << ' ' << m << '\n';
    return;
  }
  listRotation(run, listedS, sv, S, m, k);
  traceLoadings(run, L, m, k);
  // Eigenvalues come ascending: column c takes the c-th largest.
  for (std::int32_t c = 0; c < k; ++c) {
    const std::int32_t e = m - 1 - c;
    const double r = std::sqrt(std::max(sv[e], 0.0));
    for (std::int32_t i = 0; i < m; ++i)
      L[static_cast<std::size_t>(c) * m + i] = S[static_cast<std::size_t>(e) * m + i] * r;
  }
  traceLoadings(run, L, m, k);
}

namespace detail {

void NORMALISESIGNS(double* L, std::int32_t m, std::int32_t k) {
  for (std::int32_t t = 0; t < k; ++t) {
    double* col = L + static_cast<std::size_t>(t) * m;
    const auto negatives = std::count_if(col, col + m, [](double x) { return x < 0.0; });
    if (2 * negatives > m)
      for (std::int32_t i = 0; i < m; ++i) col[i] = -col[i];
  }
}

void FACTORUPDATES(const RunContext& run, const double* L, std::int32_t m, std::int32_t k, std::int32_t* codes,
                   std::int32_t ITERNO, std::int32_t HOLDOFF) {
  using model::kFixed;
  using model::kFree;
  auto code = [&](std::int32_t i, std::int32_t t) -> std::int32_t& {
    return codes[static_cast<std::size_t>(t - 1) * m + i - 1];
  };
  auto setColumns = [&](std::int32_t from, std::int32_t to, std::int32_t value) {
    for (std::int32_t t = from; t <= to; ++t)
      for (std::int32_t i = 1; i <= m; ++i) code(i, t) = value;
  };
  const bool listing = run.listUnit() >= kKsl;
  if (HOLDOFF < 0 && ITERNO == 1) {
    setColumns(1, k - 1, kFixed);
    setColumns(k, k, kFree);
    return;
  }
  if (HOLDOFF < 0 && ITERNO >= 2 && ITERNO <= k) {
    if (listing) run.out(run.listUnit()) << " Update Factors " << ITERNO - 1 << " and " << k << '\n';
    setColumns(1, k, kFixed);
    setColumns(ITERNO - 1, ITERNO - 1, kFree);
    setColumns(k, k, kFree);
    if (ITERNO <= m) code(ITERNO, k) = kFixed;
    return;
  }
  if (listing) run.out(run.listUnit()) << " Update all Factors\n";
  setColumns(1, k, kFree);
  for (std::int32_t j = 2; j <= k; ++j) {
    const double* col = L + static_cast<std::size_t>(j - 1) * m;
    double mean = 0.0;
    for (std::int32_t i = 0; i < m; ++i) mean += col[i];
    mean /= m;
    std::int32_t lowest = code(1, j), first = 1;
    for (std::int32_t i = 2; i <= m; ++i)
      if (code(i, j) < lowest) lowest = code(i, j), first = i;
    std::int32_t best = first;
    for (std::int32_t i = first + 1; i <= m; ++i)
      if (code(i, j) != kFixed && std::abs(col[i - 1] - mean) < std::abs(col[best - 1] - mean)) best = i;
    for (std::int32_t t = j; t <= k; ++t) code(best, t) = kFixed;
  }
}

namespace {

void traceLine(RecordCtx& c, std::string label, const double* a, std::int64_t count) {
  std::string line = label + fmtI(c.r, 4);
  for (std::int64_t q = 0; q < count; ++q) line += fmtES(a[q], 12, 4);
  LISTLINE(c.run, line);
}

// Whether the packed G (rows of the lower triangle, i.e. the upper triangle by columns) has a
// Cholesky factor; a negative specific variance can make ΛΛ' + Ψ indefinite.
bool positiveDefinite(RecordCtx& c, const double* G, std::int64_t q) {
  std::vector<double>& copy = c.args.RWORKAREA;
  copy.assign(G, G + q);
  std::int32_t info = 0;
  dpptrf_("U", &c.n, copy.data(), &info);
  return info == 0;
}

// The plain form: G packed at the top, its inverse below, the loading columns below that.
Next formPlain(RecordCtx& c, std::int32_t k) {
  const std::int32_t n = c.n;
  const std::int64_t q = static_cast<std::int64_t>(n) * (n + 1) / 2, T = c.args.STRUCTOP;
  const std::int64_t blocks = static_cast<std::int64_t>(n) * k;
  if (!TAKEVALUES(c, 2 * q + blocks, 3 * std::int64_t(n))) return Next::kReturn;
  const std::int64_t gpos = T - q + 1, ipos = T - 2 * q + 1;
  double* values = &c.gamma(c.f);
  FAFORMG(&c.V(gpos), values, n, k);
  if (!positiveDefinite(c, &c.V(gpos), q)) {
    c.run.queue("FACV structure is not positive definite: check the specific variances.", kAbort);
    return Next::kRecord;
  }
  std::copy(&c.V(gpos), &c.V(gpos) + q, &c.V(ipos));
  double* work = &c.V(c.args.STRUCTOP - 3 * std::int64_t(n) + 1);
  std::int32_t nsing = 0;
  double logdet = 0.0;
  kernels::SYMABA(c.run, &c.V(ipos), 1, n, nsing, logdet, work, work + n, work + 2 * n, -3);
  if (nsing > 0) {
    c.run.queue("Singularity in FACV structure", kAbort);
    return Next::kRecord;
  }
  c.rec.A = {kRowPacked, 0, gpos};
  c.rec.B = {kRowPacked, 0, ipos};
  c.logdet() = logdet;
  std::int64_t fB = ipos;
  FADERIVBLOCKS(&c.V(ipos), values, n, k, &c.trace(c.f), &c.deriv(c.f), c.args.STRUCVALUES, gpos, fB);
  if (c.tracing()) {
    traceLine(c, "FACV G ", &c.V(gpos), std::min<std::int64_t>(q, 10));
    traceLine(c, "FACV Gi", &c.V(ipos), std::min<std::int64_t>(q, 10));
    traceLine(c, "FACV tr", &c.trace(c.f), std::min<std::int32_t>(c.p, 12));
  }
  return Next::kRecord;
}

// xfa: specific variances that have become negligible are fixed at zero.
void fixSmallPsi(RecordCtx& c, std::int32_t m, std::int32_t k) {
  for (std::int32_t i = 1; i <= m; ++i) {
    const std::int32_t j = c.f + i - 1;
    if (c.gstr(j) == model::kUnrestricted || c.gstr(j) == model::kFixed) continue;
    const double psi = c.gamma(j);
    double common = 0.0;  // the level's common variance (ΛΛ')_ii, invariant under rotation
    for (std::int32_t t = 1; t <= k; ++t) common += c.gamma(c.f + t * m + i - 1) * c.gamma(c.f + t * m + i - 1);
    const bool small = std::abs(psi) <= kPsiZeroAbs &&
                       (c.gstr(j) != model::kFree || std::abs(psi) <= kPsiZeroRel * common);
    if (!small) continue;
    c.gstr(j) = model::kFixed;
    if (psi != 0.0) {
      c.gamma(j) = 0.0;
      if (j <= static_cast<std::int32_t>(c.params.PRVGAMMAS.size())) c.params.PRVGAMMAS[j - 1] = 0.0;
      c.args.REORDERFLAG = -1;
    }
  }
}

// Rotation every fifth iteration once the hold-off has run out; in the first iteration the
// hold-off is replaced so that no rotation happens there.
void rotateWhenDue(RecordCtx& c, std::int32_t m, std::int32_t k, std::int32_t first) {
  const std::int32_t t = c.args.ITERNO;
  std::int32_t H = c.args.HOLDOFF;
  if (t == 1) H = H == 0 ? -(c.args.MAXITER / 5) - 2 : H > 0 ? -H : -(c.args.MAXITER / 5) - 6;
  if (t + H < 0 || t % kRotationPeriod != 0) return;
  if (t + H == 0) c.run.out(kScreen) << " Start rotation\n";
  double* L = &c.gamma(first);
  ROTATELOADINGS(c.run, L, m, k, c.args.RWORKAREA);
  auto& prv = c.params.PRVGAMMAS;
  const std::int64_t count = static_cast<std::int64_t>(m) * k;
  if (first - 1 + count <= static_cast<std::int64_t>(prv.size()))
    std::copy(L, L + count, prv.begin() + (first - 1));
}

// The extended (xfa) and reduced-rank (rr) forms.
Next formExtended(RecordCtx& c, std::int32_t k, std::int32_t v) {
  const std::int32_t m = c.n - k, p = c.p;
  const std::int32_t first = c.f + (v == 1 ? m : 0);  // first loading
  if (v == 1) fixSmallPsi(c, m, k);
  if (k >= 2) {
    rotateWhenDue(c, m, k, first);
    FACTORUPDATES(c.run, &c.gamma(first), m, k, &c.gstr(first), c.args.ITERNO, c.args.HOLDOFF);
  }
  const std::int64_t T = c.args.STRUCTOP;
  if (!TAKEVALUES(c, p)) return Next::kReturn;
  const std::int64_t pos = T - p + 1;
  double logdet = 0.0;
  for (std::int32_t q = 0; q < p; ++q) c.V(pos + q) = c.gamma(c.f + q);
  if (v == 1) {
    for (std::int32_t i = 0; i < m; ++i) {
      double& x = c.V(pos + i);
      if (x == 0.0) {
        ++c.args.ZEROPSICOUNT;
      } else if (x < 0.0) {
        c.run.queue("Negative specific variance in XFA structure.", kAbort);
        return Next::kRecord;
      } else {
        logdet += std::log(x);
        x = 1.0 / x;
      }
    }
  } else {
    c.args.ZEROPSICOUNT += m;
  }
  if (c.tracing() && m <= 6) {
    if (v == 1) traceLine(c, "XFA Psi", &c.gamma(c.f), m);
    for (std::int32_t t = 0; t < k; ++t) traceLine(c, "XFA Ldg", &c.gamma(first + t * m), m);
  }
  c.rec.A = {v == 1 ? kRowXFAMatrix : kRowRRFactors, -m, pos};
  c.rec.B = {v == 1 ? kRowXFAInverse : kRowXFAFactors, -m, pos};
  c.logdet() = logdet;
  FAPARDESC(&c.V(pos), m, k, v, &c.trace(c.f), &c.deriv(c.f), pos);
  if (c.tracing()) traceLine(c, "FACV tr", &c.trace(c.f), std::min<std::int32_t>(p, 12));
  return Next::kRecord;
}

}  // namespace

Next FORMFA(RecordCtx& c) {
  const std::int32_t k = c.rec.word(model::StrucWord::kOrder);
  const std::int32_t v = c.rec.word(model::StrucWord::kVariant);
  const std::int32_t m = v == -1 ? c.n : c.n - k;
  if (k < 1 || m < 1 || c.p != (v == 0 ? k * m : (k + 1) * m)) {
    c.run.queue("Factor-analytic structure with more factors than levels.", kAbort);
    return Next::kReturn;
  }
  NORMALISESIGNS(&c.gamma(c.f + (v == 0 ? 0 : m)), m, k);
  for (std::int32_t i = 0; i < c.p; ++i)
    if (c.gtype(c.f + i) == 0) c.gtype(c.f + i) = (v != 0 && i < m) ? model::kVariance : model::kLoading;
  if (v == -1) return formPlain(c, k);
  return formExtended(c, k, v);
}

}  // namespace detail
}  // namespace korvane::varstruct
