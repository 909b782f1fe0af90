// Growth of the variance-parameter set: the four arrays grow together, so that an allocation
// that fails leaves every one of them as it was.
#include "model/paramset.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "model/records.h"

namespace korvane::model {

bool ParameterSet::grow(std::int32_t newSize) {
  if (MAXGAMMA >= newSize) return true;
  const auto n = static_cast<std::size_t>(newSize);
  const auto firstNew = static_cast<std::size_t>(std::max(NGAMMA, 0));
  try {
    std::vector<double> values(n), previous(n);
    std::vector<std::int32_t> types(n, kVariance), constraints(n, kFree);
    const auto keep = [&](const auto& from, auto& to, std::size_t upTo) {
      std::copy_n(from.begin(), std::min(from.size(), upTo), to.begin());
    };
    keep(GAMMAS, values, n);
    keep(PRVGAMMAS, previous, n);
    keep(GAMMATYPE, types, firstNew);
    keep(GAMMASTR, constraints, firstNew);
    GAMMAS.swap(values);
    PRVGAMMAS.swap(previous);
    GAMMATYPE.swap(types);
    GAMMASTR.swap(constraints);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  MAXGAMMA = newSize;
  return true;
}

void ParameterSet::clear() {
  NGAMMA = 0;
  MAXGAMMA = 0;
}

}  // namespace korvane::model
