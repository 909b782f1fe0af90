// Growable arrays kept outside the workspaces (the variance-parameter arrays among them):
// grown with their contents kept; a failed allocation fails the phase under way.
#include "jobcontrol/growable.h"

#include <algorithm>

namespace korvane::jobcontrol {

void GROWGAMMAS(Job& job, std::int32_t newSize) {
  model::MODELSTATE& m = job.model;
  if (m.MAXGAMMA >= newSize) return;
  const std::int64_t old = m.MAXGAMMA;
  std::int64_t current = old;
  GROWDBL1D(job, m.GAMMAS, current, newSize);
  current = old;
  GROWINT1D(job, m.GAMMASTR, current, newSize);
  current = old;
  GROWDBL1D(job, m.PRVGAMMAS, current, newSize);
  current = old;
  GROWINT1D(job, m.GAMMATYPE, current, newSize);
  const auto n = static_cast<std::size_t>(newSize);
  if (m.GAMMAS.size() < n || m.GAMMASTR.size() < n || m.PRVGAMMAS.size() < n || m.GAMMATYPE.size() < n)
    return;  // an allocation failed: JOBSTATUS already records it
  const auto firstNew = static_cast<std::ptrdiff_t>(std::max(m.NGAMMA, 0));
  std::fill(m.GAMMASTR.begin() + firstNew, m.GAMMASTR.end(), model::kFree);
  std::fill(m.GAMMATYPE.begin() + firstNew, m.GAMMATYPE.end(), model::kVariance);
  m.MAXGAMMA = newSize;
}

}  // namespace korvane::jobcontrol
