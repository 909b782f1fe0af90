// Structure derivative products D M D', kept where D has entries.
#include <algorithm>

#include "kernels/kernels.h"

namespace korvane::kernels {

void STRUCTDERIVS(const StructRowSource& rowOf, const double* M, double* R, std::int32_t n,
                  double* W, double* rowVals, std::int32_t* rowCols) {
  std::fill(R, R + PACKPOS(n, n), 0.0);
  for (std::int32_t i = 1; i <= n; ++i) {
    double* wi = W + std::int64_t(i - 1) * n;
    std::fill(wi, wi + n, 0.0);
    const std::int32_t count = rowOf(i, rowVals, rowCols);
    // Column i of W := M (row i of D)'.
    for (std::int32_t e = 0; e < count; ++e) {
      const std::int32_t c = rowCols[e];
      const double d = rowVals[e];
      for (std::int32_t l = 1; l <= n; ++l) wi[l - 1] += d * PACKEL(M, l, c);
    }
    // (D M D')(i, c_e) for the entries at or left of the diagonal: column c_e of W is
    // M (row c_e of D)', formed at step c_e.
    double* ri = R + PACKPOS(i, 1) - 1;
    for (std::int32_t e = 0; e < count && rowCols[e] <= i; ++e) {
      const double* wc = W + std::int64_t(rowCols[e] - 1) * n;
      double s = 0.0;
      for (std::int32_t f = 0; f < count; ++f) s += rowVals[f] * wc[rowCols[f] - 1];
      ri[rowCols[e] - 1] += s;
    }
  }
}

}  // namespace korvane::kernels
