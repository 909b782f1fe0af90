// The factor-analytic pattern of the equations: the levels of an extended or reduced-rank
// factor-analytic term that have no specific variance carry no variance of their own, their
// effects being u_jl = Σ_t λ_jt f_tl. Their data move onto the factor equations (Z_f = Z_u Λ
// for those levels) and their own equations leave the elimination (head column 0).
#include <algorithm>
#include <tuple>
#include <vector>

#include "jobcontrol/runcontext.h"
#include "jobcontrol/messages.h"
#include "solver/solver.h"
#include "varstruct/varstruct.h"

namespace korvane::solver {

namespace {

constexpr std::int32_t kTracedRows = 11;  // rows of the term listed after the pattern is added

struct Entry {
  std::int32_t col;
  double value;
};

// The full symmetric row a(L, ·) of every dropped level equation L, gathered from its own row
// (columns up to L, the right-hand side as column 1) and from the rows after it (column L).
// Indexed by the term position of L (0-based); empty for the other equations.
std::vector<std::vector<Entry>> droppedRows(EQUATIONS& eq, const varstruct::FATERMLAYOUT& fa,
                                            const std::vector<char>& dropped) {
  NODEPOOL& p = eq.pool;
  const std::int32_t size = fa.n() * fa.q;
  std::vector<std::vector<Entry>> rows(size);
  auto slot = [&](std::int32_t c) { return fa.inTerm(c) && dropped[c - fa.base - 1] ? c - fa.base - 1 : -1; };
  for (std::int32_t e = fa.base + 1; e <= eq.NEXTEQN; ++e) {
    const std::int64_t head = eq.HEAD(e);
    const std::int32_t own = slot(e);
    if (own >= 0) rows[own].push_back({1, p.A(head)});
    for (std::int64_t n = p.NEXT(head); n != 0; n = p.NEXT(n)) {
      const std::int32_t c = p.COL(n);
      if (own >= 0) rows[own].push_back({c, p.A(n)});
      const std::int32_t other = c < e ? slot(c) : -1;
      if (other >= 0) rows[other].push_back({e, p.A(n)});
    }
  }
  return rows;
}

}  // namespace

void ADDFAPATTERN(const RunContext& run, const model::ParameterSet& params, EQUATIONS& eq, const varstruct::FATERMLAYOUT& fa) {
  const std::int32_t size = fa.n() * fa.q;
  if (fa.dropped.empty()) return;
  if (fa.base + 1 <= eq.NDENSE) {
    run.queue("Zero specific variances need a term outside the dense equations.",
                 jobcontrol::kAbort);
    return;
  }
  const double* G = params.values();
  // Every equation of the term ends with its diagonal, so that each factor row can take data.
  for (std::int32_t e = fa.base + 1; e <= fa.base + size; ++e)
    if (eq.pool.NEXT(eq.HEAD(e)) == 0 && !SPARSEAPPEND(eq, eq.HEAD(e), e)) return;
  std::vector<char> dropped(size, 0);
  for (std::int32_t l = 1; l <= fa.q; ++l)
    for (std::int32_t j : fa.dropped) dropped[fa.equation(j, l) - fa.base - 1] = 1;
  const std::vector<std::vector<Entry>> rows = droppedRows(eq, fa, dropped);
  auto isFactor = [&](std::int32_t c) { return fa.inTerm(c) && fa.positionOf(c) > fa.m; };

  // (row, column, value) additions, lower triangle: F(t,l) receives Σ_j λ_jt a(L(j,l), c) for
  // every equation c that is neither a factor nor a dropped level, and the factor pairs
  // Σ_j Σ_j' λ_jt λ_j't' a(L(j,l), L(j',l')).
  std::vector<std::tuple<std::int32_t, std::int32_t, double>> adds;
  for (std::int32_t s = 0; s < size; ++s) {
    if (!dropped[s]) continue;
    const std::int32_t L = fa.base + 1 + s, j = fa.positionOf(L), l = fa.otherLevelOf(L);
    for (std::int32_t t = 1; t <= fa.k; ++t) {
      const double lam = G[fa.loadingParam(j, t) - 1];
      if (lam == 0.0) continue;
      const std::int32_t F = fa.equation(fa.m + t, l);
      for (const Entry& a : rows[s]) {
        if (isFactor(a.col)) continue;
        if (fa.inTerm(a.col) && dropped[a.col - fa.base - 1]) {
          const std::int32_t j2 = fa.positionOf(a.col), l2 = fa.otherLevelOf(a.col);
          for (std::int32_t t2 = 1; t2 <= fa.k; ++t2) {
            const std::int32_t F2 = fa.equation(fa.m + t2, l2);
            const double v = lam * G[fa.loadingParam(j2, t2) - 1] * a.value;
            if (F2 <= F && v != 0.0) adds.emplace_back(F, F2, v);
          }
        } else if (a.value != 0.0) {
          adds.emplace_back(std::max(F, a.col), std::min(F, a.col), lam * a.value);
        }
      }
    }
  }
  std::sort(adds.begin(), adds.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
  });
  // Each row takes its additions in ascending columns through one forward cursor.
  std::int32_t row = 0;
  std::int64_t cursor = 0;
  for (const auto& [r, c, v] : adds) {
    if (r != row) row = r, cursor = eq.HEAD(r);
    if (!SSPINSERT(eq, cursor, c, v)) return;  // the caller reports the full pool
  }
  for (std::int32_t s = 0; s < size; ++s)
    if (dropped[s]) eq.pool.COL(eq.HEAD(fa.base + 1 + s)) = 0;
  PRINTSPARSEROWS(run, eq, fa.base + 1, std::min(fa.base + kTracedRows, fa.base + size));
}

}  // namespace korvane::solver
