// The fit's side of factor-analytic levels without a specific variance (every rr level, the
// xfa levels whose ψ is exactly 0). The equations carry such a level's data in its factor
// rows (Z_f = Z_u Λ) and leave its own equations out; here its effects are rebuilt from the
// factor solutions, and the working variables, the cross products and the scores of its
// loadings, which enter V through the design rather than through G, are formed:
//   dV/dλ_jt P y = Z_j f_t + Z_u (λ_t ⊗ w_j),  w_j = Z_j' P y = Z_j' R^-1 e,
//   tr(P dV/dλ_jt) = 2 Σ_l (C B)_{F(t,l), L(j,l)},  B = W' R^-1 Z_j,
// where W holds the solved equations and C is the inverse of their coefficient matrix.
#include <algorithm>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "reml/reml.h"
#include "relmat/relmat.h"

namespace korvane::reml {

using model::StrucWord;
using model::TermWord;

namespace {

// Ci(a, b) of two solved equations: the dense block, or the stored row of the later one
// (columns ascending); 0 for a singular equation or an element outside the pattern.
double ciElement(FITSTATE& fit, std::int32_t a, std::int32_t b) {
  if (a < b) std::swap(a, b);
  if (a <= fit.eq.NDENSE) return fit.eq.D(a, b);
  if (fit.DINV[a - 1] == 0.0 || fit.DINV[b - 1] == 0.0) return 0.0;
  if (a == b) return fit.DINV[a - 1];
  solver::NODEPOOL& pool = fit.eq.pool;
  std::int64_t lo = fit.rows.CIROWPTR[a - 1] + 1, hi = fit.rows.CIROWPTR[a];
  while (lo <= hi) {
    const std::int64_t mid = (lo + hi) / 2;
    const std::int32_t c = pool.NEXT(mid);
    if (c == b) return pool.A(mid);
    if (c < b) lo = mid + 1;
    else hi = mid - 1;
  }
  return 0.0;
}

// The model entries (equation, value) of design row r, after its response.
template <class F>
void rowEntries(const model::DESIGNSTORE& design, std::int64_t r, F&& f) {
  const std::int64_t b = design.DESIGNPTR[r - 1], e = design.DESIGNPTR[r] - 1;
  for (std::int64_t k = b; k < e; ++k) f(design.DESIGNCOL[k], design.DESIGNVAL[k]);
}

double loading(const Job& job, const varstruct::FATERMLAYOUT& fa, std::int32_t j, std::int32_t t) {
  return job.fit.params.GAMMAS[fa.loadingParam(j, t) - 1];
}

// Whether equation e is one of the term's level equations without a specific variance.
bool droppedLevel(const varstruct::FATERMLAYOUT& fa, const std::vector<char>& isDropped, std::int32_t e) {
  return fa.inTerm(e) && fa.positionOf(e) <= fa.m && isDropped[fa.positionOf(e) - 1];
}

std::vector<char> droppedMask(const varstruct::FATERMLAYOUT& fa) {
  std::vector<char> mask(fa.m, 0);
  for (std::int32_t j : fa.dropped) mask[j - 1] = 1;
  return mask;
}

// Over a relationship matrix K the factors of a term vary as K (x) I, so the working variable
// of a loading of a level without a specific variance carries K times that level's values:
// they are replaced in the term's block w (laid out as its equations).
void relationTimes(Job& job, const varstruct::FATERMLAYOUT& fa, double* w) {
  const model::STRUCREC* recs = job.model.STRUC.data();
  const std::int32_t s = model::LINKFIRSTRECORD(fa.link);
  const model::STRUCREC& other = recs[fa.faFirst ? s : s - 1];
  const std::int32_t cls = other.word(StrucWord::kClass);
  if (cls >= 0) return;
  const jobcontrol::Workspace& ws = job.work;
  const relmat::GRMBETAROOM room{(ws.WORKSIZE - ws.IWUSED) / 2, ws.WORKSIZE - ws.RWUSED};
  relmat::GRMBETA(job, -cls, w, &job.fit.params.GAMMAS[fa.firstParam - 1], fa.m, fa.variant == 0, fa.q, fa.n(),
                  !fa.faFirst, room);
}

}  // namespace

void FORZEROPSITERMS(Job& job, const std::function<void(const varstruct::FATERMLAYOUT&)>& f) {
  if (job.fit.params.NGAMMA == 0) return;
  std::int32_t u = 1;
  for (const model::TERMREC& term : job.model.MODELTERMS) {
    const std::int32_t size = term.word(TermWord::kSize), w = term.word(TermWord::kLink);
    varstruct::FATERMLAYOUT fa;
    if (varstruct::FAZEROLEVELS(job.model.STRUC, job.parameters(), w, u, fa) && fa.n() * fa.q == size) f(fa);
    if (w >= -2) u += size;
  }
}

void FAZEROSOLUTIONS(Job& job, FITSTATE& fit) {
  FORZEROPSITERMS(job, [&](const varstruct::FATERMLAYOUT& fa) {
    varstruct::RRSOLNPRODUCTS(job, job.parameters(), fa, fit.SOLN.data() + fa.base);
  });
}

void FASCORES(Job& job, FITSTATE& fit) {
  FORZEROPSITERMS(job, [&](const varstruct::FATERMLAYOUT& fa) {
    if (job.LISTUNIT == kKsl)
      jobcontrol::CHANNEL(job, kKsl) << "E91_ci" << jobcontrol::fmtI(fa.link, 8) << jobcontrol::fmtI(fa.base + 1, 8)
                                     << jobcontrol::fmtI(fa.m, 5) << jobcontrol::fmtI(fa.k, 3) << jobcontrol::fmtI(fa.q, 6)
                                     << jobcontrol::fmtI(static_cast<std::int64_t>(fa.dropped.size()), 5) << '\n';
    for (std::int32_t l = 1; l <= fa.q; ++l)
      for (std::int32_t j : fa.dropped) {
        double c = 0.0;
        for (std::int32_t t = 1; t <= fa.k; ++t)
          for (std::int32_t t2 = 1; t2 <= fa.k; ++t2)
            c += loading(job, fa, j, t) * loading(job, fa, j, t2) *
                 ciElement(fit, fa.equation(fa.m + t, l), fa.equation(fa.m + t2, l));
        fit.DINV[fa.equation(j, l) - 1] = c;
      }
  });
}

void FAZEROWV(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv) {
  std::vector<double> omega, w;
  bool ok = true;
  FORZEROPSITERMS(job, [&](const varstruct::FATERMLAYOUT& fa) {
    if (!ok || (omega.empty() && !(ok = DIAGONALRWEIGHTS(job, fit, design, omega)))) return;
    // w at every level equation of the term (the dropped ones are used).
    const std::int32_t size = fa.n() * fa.q;
    w.assign(size, 0.0);
    for (std::int64_t r = 1; r <= design.ROWS(); ++r) {
      const double re = omega[r - 1] * fit.RESID[r - 1];
      if (re == 0.0) continue;
      rowEntries(design, r, [&](std::int32_t e, double x) {
        if (fa.inTerm(e)) w[e - fa.base - 1] += x * re;
      });
    }
    relationTimes(job, fa, w.data());
    if (job.JOBSTATUS > 0) {
      ok = false;
      return;
    }
    const double* soln = fit.SOLN.data();
    for (std::int32_t j : fa.dropped)
      for (std::int32_t t = 1; t <= fa.k; ++t) {
        const std::int32_t theta = fa.loadingParam(j, t);
        for (std::int64_t r = 1; r <= design.ROWS(); ++r) {
          double v = 0.0;
          rowEntries(design, r, [&](std::int32_t e, double x) {
            if (!fa.inTerm(e)) return;
            const std::int32_t i = fa.positionOf(e), l = fa.otherLevelOf(e);
            if (i > fa.m) return;
            if (i == j) v += x * soln[fa.equation(fa.m + t, l) - 1];
            v += x * loading(job, fa, i, t) * w[fa.equation(j, l) - fa.base - 1];
          });
          wv.at(r, theta) = v;
        }
      }
  });
}

void FAAITERMS(Job& job, double* cprows) {
  const std::int64_t width = job.fit.params.NGAMMA + 1;
  auto row = [&](std::int32_t e) { return cprows + static_cast<std::int64_t>(e - 1) * width; };
  FORZEROPSITERMS(job, [&](const varstruct::FATERMLAYOUT& fa) {
    for (std::int32_t l = 1; l <= fa.q; ++l)
      for (std::int32_t j : fa.dropped) {
        const double* source = row(fa.equation(j, l));
        for (std::int32_t t = 1; t <= fa.k; ++t) {
          const double lam = loading(job, fa, j, t);
          double* target = row(fa.equation(fa.m + t, l));
          for (std::int64_t h = 0; h < width; ++h) target[h] += lam * source[h];
        }
      }
  });
}

void FAZEROSCORES(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design) {
  std::vector<double> omega, trace;
  bool ok = true;
  FORZEROPSITERMS(job, [&](const varstruct::FATERMLAYOUT& fa) {
    if (!ok || (omega.empty() && !(ok = DIAGONALRWEIGHTS(job, fit, design, omega)))) return;
    const std::vector<char> isDropped = droppedMask(fa);
    // trace(j, t) = Σ_r ω_r Σ_{L(j,l) in r} z_L Σ_{x in r} z_x Ci(F(t,l), x), a dropped level
    // x standing for Σ_t' λ_{x t'} F(t', l_x).
    trace.assign(static_cast<std::size_t>(fa.m) * fa.k, 0.0);
    for (std::int64_t r = 1; r <= design.ROWS(); ++r) {
      if (omega[r - 1] == 0.0) continue;
      rowEntries(design, r, [&](std::int32_t L, double zL) {
        if (!droppedLevel(fa, isDropped, L) || zL == 0.0) return;
        const std::int32_t j = fa.positionOf(L), l = fa.otherLevelOf(L);
        rowEntries(design, r, [&](std::int32_t x, double zx) {
          if (x <= 1 || x > fit.eq.NEXTEQN2 || zx == 0.0) return;
          const double f = omega[r - 1] * zL * zx;
          for (std::int32_t t = 1; t <= fa.k; ++t) {
            double& tr = trace[static_cast<std::size_t>(t - 1) * fa.m + j - 1];
            const std::int32_t F = fa.equation(fa.m + t, l);
            if (!droppedLevel(fa, isDropped, x)) {
              tr += f * ciElement(fit, F, x);
              continue;
            }
            // A dropped level's column is carried by the factor equations: Z_f = Z_d Λ_d.
            const std::int32_t j2 = fa.positionOf(x), l2 = fa.otherLevelOf(x);
            for (std::int32_t t2 = 1; t2 <= fa.k; ++t2)
              tr += f * loading(job, fa, j2, t2) * ciElement(fit, F, fa.equation(fa.m + t2, l2));
          }
        });
      });
    }
    for (std::int32_t j : fa.dropped)
      for (std::int32_t t = 1; t <= fa.k; ++t)
        fit.SCORE[fa.loadingParam(j, t)] -= trace[static_cast<std::size_t>(t - 1) * fa.m + j - 1];
  });
}

}  // namespace korvane::reml
