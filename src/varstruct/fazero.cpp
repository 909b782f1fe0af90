// Factor-analytic levels without a specific variance: which levels of a term they are, where
// their equations sit, and their effects rebuilt from the factor effects.
#include <vector>

#include "varstruct/varstruct.h"

namespace korvane::varstruct {

using model::StrucWord;

namespace {

// Whether record `rec` is an extended or reduced-rank factor-analytic component.
bool extendedFA(const model::STRUCREC& rec) {
  return rec.word(StrucWord::kClass) == model::kClassFactorAnalytic && rec.word(StrucWord::kVariant) >= 0;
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

void RRSOLNPRODUCTS(const model::ParameterSet& params, const FATERMLAYOUT& fa, double* block) {
  const double* G = params.values();
  for (std::int32_t l = 1; l <= fa.q; ++l)
    for (std::int32_t j : fa.dropped) {
      double u = 0.0;
      for (std::int32_t t = 1; t <= fa.k; ++t)
        u += G[fa.loadingParam(j, t) - 1] * block[fa.equation(fa.m + t, l) - fa.base - 1];
      block[fa.equation(j, l) - fa.base - 1] = u;
    }
}

}  // namespace korvane::varstruct
