// Default starting values of factor-analytic and reduced-rank components.
#include "model/fainit.h"

#include <cstdlib>

namespace korvane::model {

bool FAINITVALUES(ParameterSet& params, const STRUCREC& rec) {
  const std::int32_t P = rec.word(StrucWord::kNParameters), v = rec.word(StrucWord::kVariant),
                     k = rec.word(StrucWord::kOrder);
  const std::int32_t a = params.count();  // parameters a+1 .. a+P, 1-based
  if (a + P >= params.capacity() && !params.grow(2 * (a + P))) return false;

  // Single-precision constants widened to double, as the starting values are defined.
  const double psi0 = static_cast<double>(0.04f);
  const double load0 = static_cast<double>(0.2f);
  const double loadAlt = static_cast<double>(-0.3f);
  auto set = [&](std::int32_t q, double value, std::int32_t type) {
    params.value(q) = value;
    params.type(q) = type;
    params.constraint(q) = kFree;
  };

  const std::int32_t c = P / (k + 1);  // the level count m for fa and xfa
  const std::int32_t av = std::abs(v);
  if (v != 0 && c > 0)
    for (std::int32_t q = a + 1; q <= a + c; ++q) set(q, psi0, kVariance);
  for (std::int32_t q = a + c * av + 1; q <= a + P; ++q) set(q, load0, kLoading);
  for (std::int32_t t = 2; t <= k; ++t) {
    const std::int32_t s = k - t + 2;
    const std::int32_t b = a + c * (av + t - 1);
    const std::int32_t count = (c + s - 1) / s;
    for (std::int32_t r = 0; r < count; ++r) {
      const std::int32_t q = b + 1 + r * s;
      if (q <= a + P) params.value(q) = loadAlt;
    }
  }
  return true;
}

}  // namespace korvane::model
