// Factor-analytic levels without a specific variance: which levels of a term they are, where
// their equations sit, and their effects rebuilt from the factor effects.
#include <algorithm>
#include <cstddef>
#include <ostream>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/listing.h"
#include "varstruct/varstruct.h"

namespace korvane::varstruct {

using model::StrucWord;

namespace {

// Whether record `rec` is an extended or reduced-rank factor-analytic component.
bool extendedFA(const model::STRUCREC& rec) {
  return rec.word(StrucWord::kClass) == model::kClassFactorAnalytic && rec.word(StrucWord::kVariant) >= 0;
}

// A reduced-rank block of this many effects is traced after its product: the first values of
// its first columns (kTracedValues of each).
constexpr std::int32_t kTracedBlockSize = 40;
constexpr std::int32_t kTracedValues = 4;

// With tracing, on the listing file: the leading values of the first columns of the block,
// a d2 x d1 matrix (d2 the inner dimension), one line "E91RRsoln" per column.
void traceBlock(const RunContext& run, const FATERMLAYOUT& fa, const double* block) {
  const std::int32_t d1 = fa.faFirst ? fa.n() : fa.q, d2 = fa.faFirst ? fa.q : fa.n();
  if (!run.tracing() || fa.variant != 0 || d1 * d2 != kTracedBlockSize) return;
  std::ostream& out = run.out(kKsl);
  for (std::int32_t c = 0; c < std::min(d1, kTracedValues); ++c) {
    const double* column = block + static_cast<std::ptrdiff_t>(c) * d2;
    jobcontrol::LISTREALS(out, "E91RRsoln", std::vector<double>(column, column + std::min(d2, kTracedValues)),
                          kTracedValues, 10, 4);
  }
}

}  // namespace

bool FAZEROLEVELS(const std::vector<STRUCREC>& STRUC, const model::ParameterSet& params, std::int32_t link,
                  std::int32_t base, FATERMLAYOUT& fa) {
  if (link <= params.count() || model::LINKRECORDCOUNT(link) != 2) return false;
  const std::int32_t s = model::LINKFIRSTRECORD(link);
  const model::STRUCREC& first = STRUC[s - 1];
  const model::STRUCREC& last = STRUC[s];
  const bool faFirst = extendedFA(first);
  if (!faFirst && !extendedFA(last)) return false;
  const model::STRUCREC& F = faFirst ? first : last;
  const model::STRUCREC& other = faFirst ? last : first;
  fa = FATERMLAYOUT{};
  fa.base = base;
  fa.link = link;
  fa.k = F.word(StrucWord::kOrder);
  fa.m = F.word(StrucWord::kDimension) - fa.k;
  fa.q = other.word(StrucWord::kDimension);
  fa.faFirst = faFirst;
  fa.firstParam = F.word(StrucWord::kFirstParameter);
  fa.variant = F.word(StrucWord::kVariant) == 0 ? 0 : 1;
  if (fa.m < 1 || fa.k < 1 || fa.q < 1 || fa.firstParam < 1) return false;
  for (std::int32_t j = 1; j <= fa.m; ++j)
    if (fa.variant == 0 || params.value(fa.firstParam + j - 1) == 0.0) fa.dropped.push_back(j);
  return !fa.dropped.empty();
}

void RRSOLNPRODUCTS(const RunContext& run, const model::ParameterSet& params, const FATERMLAYOUT& fa,
                    double* block) {
  const double* G = params.values();
  for (std::int32_t l = 1; l <= fa.q; ++l)
    for (std::int32_t j : fa.dropped) {
      double u = 0.0;
      for (std::int32_t t = 1; t <= fa.k; ++t)
        u += G[fa.loadingParam(j, t) - 1] * block[fa.equation(fa.m + t, l) - fa.base - 1];
      block[fa.equation(j, l) - fa.base - 1] = u;
    }
  traceBlock(run, fa, block);
}

}  // namespace korvane::varstruct
