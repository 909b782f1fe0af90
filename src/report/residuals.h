// Residual file (.ksy) with its binary companion (_RES.bin), hat values, the fixed-effect
// variance file (.kvb) and the residual diagnostics.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {
struct Job;
}
namespace korvane::model {
struct DESIGNSTORE;
}
namespace korvane::reml {
struct GLMSTATE;
}

namespace korvane::report {

// The final iteration's state that the residual outputs read (all per equation or per design
// row, element k - 1 for number k).
struct RESIDINPUT {
  const model::DESIGNSTORE* design = nullptr;
  const std::int32_t* records = nullptr;  // data record of design row r at [r - 1], < 0 for a grid cell
  std::int32_t NDENSE = 0, NEXTEQN = 0;
  const double* dense = nullptr;          // inverse on the dense equations, packed
  const double* vdiag = nullptr;          // diagonal of the inverse by equation, 0 singular
  const double* soln = nullptr;
  // Stored rows of the inverse for equations above NDENSE: row c at positions
  // CIROWPTR[c-1]+1 .. CIROWPTR[c], value ciValue[k-1] and column ciColumn(k).
  const std::int64_t* CIROWPTR = nullptr;
  const double* ciValue = nullptr;
  const std::int32_t* ciIW = nullptr;     // pairs; the column of position k is ciIW[2k-1]
  double SIGMA2 = 1.0;
  double LOGDETX = 0.0;
  // The working variates of a GLM fit: the residual file adds the data-scale columns.
  const reml::GLMSTATE* glm = nullptr;
};

// Leverage of every design row, the diagonal element of the hat matrix W C^-1 W' / sigma^2:
// w' C^-1 w over the row's non-singular equations, with C the mixed-model equations on the
// scale of the residual variance (so a value between 0 and 1, as the standardised residual
// e / (sigma sqrt(1 - h)) needs it); 0 for a row whose residual is the missing code.
void HATVALUES(const RESIDINPUT& in, const double* resid, double* hat);

// Writes .ksy (and _RES.bin when r > 0), fills the fitted values and draws the character plot.
// For a GLM the response, fitted value and residual are the working variate, the linear
// predictor and the working residual, and each line adds the observed value, the fitted mean,
// their difference and the iterative weight.
void WRITERESID(Job& job, const RESIDINPUT& in, const double* resid, const double* hat,
                double* fitted, std::int32_t r);

// Writes .kvb (sigma^2 times the inverse on dense equations 2..NDENSE, six values a line) and
// the log-determinant line of .ksr.
void WRITEKVB(Job& job, const RESIDINPUT& in);

// Large residuals and a variance that changes with the mean (a single normal trait).
void RESIDDIAG(Job& job, const RESIDINPUT& in, std::int32_t NEDF, const double* resid, double* fitted);

}  // namespace korvane::report
