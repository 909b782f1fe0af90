// Residual sections units x unstructured traits, R = I_u x Σ, with units that may miss some
// traits: working variables, cross products with the pattern's inverse, and score trace
// parts. With record weights (several GLM traits) a unit's residual matrix is
// W^-1/2 Σ_o W^-1/2: its inverse W^1/2 Σ_o^-1 W^1/2 enters the cross products, the working
// variables are W^-1/2 (dΣ/dθ) Σ_o^-1 W^1/2 e, and the score trace parts take the design rows
// times √w (the trace term tr(Σ_o^-1 dΣ/dθ) does not change).
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "reml/reml.h"

namespace korvane::reml {

// True when residual term `term` is units x an unstructured trait matrix.
bool USRESIDSECTION(const Job& job, const model::TERMREC& term);

// Working variables (dΣ/dθ) Σ_o^-1 e_o of the section's observed rows (rows off+1 ..).
void USRESIDWV(Job& job, FITSTATE& fit, WVBLOCK& wv, const model::TERMREC& term, std::int64_t off);

// For every observed row j of the section: d := the row of R_o^-1 applied to the unit's
// working variables (all keys), then `step`(row, d) adds its cross products.
template <class Step>
void USRESIDROWS(Job& job, FITSTATE& fit, WVBLOCK& wv, const model::TERMREC& term,
                 std::int64_t off, std::vector<double>& d, Step&& step);

// Trace parts of the scores of Σ's parameters: per unit B = S A S, A = W_o C^-1 W_o',
// S = R_o^-1; score(σ_ij) += B(i,j) (halved for i = j) - 1/2 tr(S dΣ/dσ_ij). A is formed on
// dense blocks: each active equation's stored row of C^-1 (or a panel of 20 such rows) against
// the unit's design block with BLAS products; an element a stored row lacks counts as 0.
void USRESIDSCORE(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design,
                  const model::TERMREC& term, std::int64_t off);

// One sampling unit's W_o Ci W_o' on dense blocks. Active equations are the columns of the
// observed rows (response column excluded) up to NEXTEQN2 whose inverse diagonal is not 0;
// Ci is read from the dense block or the stored lower rows only, an element a stored row
// lacks counting as 0. The scratch is kept across the units of a section.
class USUNITPRODUCTS {
 public:
  // With `missingTrace`, each active column that a stored row lacks is reported there.
  USUNITPRODUCTS(FITSTATE& fit, const model::DESIGNSTORE& design, std::ostream* missingTrace = nullptr);
  // A := W_o Ci W_o' (mo x mo, column-major) for the observed design rows `rows` (1-based),
  // each design row multiplied by its entry of `rowScale` (all 1 when it is empty).
  void form(const std::vector<std::int64_t>& rows, std::vector<double>& A,
            const std::vector<double>& rowScale = {});

  static constexpr int kPanel = 20, kPanelFrom = 100;

 private:
  void activeEquations(const std::vector<std::int64_t>& rows);
  void fillZ(const std::vector<std::int64_t>& rows, const std::vector<double>& rowScale);
  void gather(std::int32_t ia, double* g);
  void productCiZ(int na, int mo);

  FITSTATE& fit_;
  const model::DESIGNSTORE& design_;
  std::vector<std::int32_t> pos_, act_;  // equation -> active index (-1 else); active equations
  std::vector<double> Z_, V_, G_, g_;    // column-major, leading dimension = active count
  std::ostream* missing_;
  std::vector<char> found_;              // with a missing-column trace: active columns met in a row
};

// out := S A S for packed symmetric S and A of order n (lower triangles by rows); out may be
// A. work: 3 n^2 reals.
void DENSEBLOCKUPD(double* out, const double* S, const double* A, std::int32_t n, double* work);

// ---------------------------------------------------------------------------------------
// The inverses of the section's missing-value patterns.
struct USPATTERNS {
  std::int32_t m = 0;
  std::vector<double> inv;            // per pattern an m x m matrix, zero at absent traits
  std::vector<std::int32_t> unitPat;  // per unit its pattern (0-based into inv)
  std::vector<std::int32_t> mask;     // per pattern: bit t-1 set when trait t is observed
  const double* S(std::int32_t unit) const { return inv.data() + static_cast<std::size_t>(unitPat[unit]) * m * m; }
};
void USPATTERNINVERSES(Job& job, const FITSTATE& fit, const model::TERMREC& term, std::int64_t off,
                       USPATTERNS& P);

template <class Step>
void USRESIDROWS(Job& job, FITSTATE& fit, WVBLOCK& wv, const model::TERMREC& term,
                 std::int64_t off, std::vector<double>& d, Step&& step) {
  USPATTERNS P;
  USPATTERNINVERSES(job, fit, term, off, P);
  const std::int32_t m = P.m, n = wv.n;
  for (std::size_t v = 0; v < P.unitPat.size(); ++v) {
    const double* S = P.S(static_cast<std::int32_t>(v));
    const std::int64_t row0 = off + static_cast<std::int64_t>(v) * m;
    for (std::int32_t j = 0; j < m; ++j) {
      if (!(P.mask[P.unitPat[v]] >> j & 1)) continue;
      std::fill(d.begin(), d.end(), 0.0);
      const double wj = ROOTWEIGHT(fit.glm, row0 + j + 1);
      for (std::int32_t k = 0; k < m; ++k) {
        const double s = S[j * m + k] * wj * ROOTWEIGHT(fit.glm, row0 + k + 1);
        if (s == 0.0) continue;
        for (std::int32_t g = 0; g <= n; ++g) d[g] += s * wv.at(row0 + k + 1, g);
      }
      step(row0 + j + 1);
    }
  }
}

}  // namespace korvane::reml
