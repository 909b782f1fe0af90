#include "model/structures.h"

#include <algorithm>
#include <vector>

#include "jobcontrol/job.h"

namespace korvane::model {

void GROWGAMMAROOM(Job& job, std::int32_t newSize) {
  MODELSTATE& ms = job.model;
  if (ms.MAXGAMMA >= newSize) return;
  ms.GAMMAS.resize(newSize, 0.0);
  ms.PRVGAMMAS.resize(newSize, 0.0);
  ms.GAMMATYPE.resize(newSize, kVariance);
  ms.GAMMASTR.resize(newSize, kFree);
  std::fill(ms.GAMMATYPE.begin() + ms.NGAMMA, ms.GAMMATYPE.end(), kVariance);
  std::fill(ms.GAMMASTR.begin() + ms.NGAMMA, ms.GAMMASTR.end(), kFree);
  ms.MAXGAMMA = newSize;
}

void RESPCOVAR(double* varY, const std::int64_t* rowStart, const double* designValues,
               std::int64_t ndesignRows, std::int32_t T, double missing) {
  const std::size_t tri = static_cast<std::size_t>(T) * (T + 1) / 2;
  std::vector<double> count(tri, 0.0), sumRow(tri, 0.0), sumCol(tri, 0.0);
  std::fill(varY, varY + tri, 0.0);
  auto packed = [](std::int32_t k, std::int32_t l) {  // 1-based (k, l), l <= k
    return static_cast<std::size_t>(k) * (k - 1) / 2 + l - 1;
  };
  const std::int64_t units = ndesignRows / T;
  std::vector<double> y(T);
  for (std::int64_t u = 0; u < units; ++u) {
    for (std::int32_t k = 0; k < T; ++k) y[k] = designValues[rowStart[u * T + k] - 1];
    for (std::int32_t k = 1; k <= T; ++k) {
      if (y[k - 1] == missing) continue;
      for (std::int32_t l = 1; l <= k; ++l) {
        if (y[l - 1] == missing) continue;
        const std::size_t e = packed(k, l);
        count[e] += 1.0;
        sumRow[e] += y[k - 1];
        sumCol[e] += y[l - 1];
        varY[e] += y[k - 1] * y[l - 1];
      }
    }
  }
  for (std::int32_t k = 1; k <= T; ++k) {
    for (std::int32_t l = 1; l <= k; ++l) {
      const std::size_t e = packed(k, l);
      const double c = count[e];
      if (c < 1.5) {
        varY[e] = k == l ? 1.0 : 0.0;
        continue;
      }
      varY[e] = (varY[e] - sumCol[e] * sumRow[e] / c) / (c - 1.0);
      if (k != l) varY[e] *= 0.5;
    }
  }
}

}  // namespace korvane::model
