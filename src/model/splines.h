// Cubic smoothing-spline terms spl(v,k): knot placement, the mixed-model form of the
// natural cubic spline basis, and the table of design values per distinct covariate value.
//
// A spline term's design has K - 2 columns Z = Q (Q'Q)^-1 L at the knots, where Q is the
// K x (K-2) second-difference band matrix, R the tridiagonal matrix of the roughness penalty
// and R = L L'. Its coefficients are independent with equal variance. Between knots each
// column is the natural cubic spline through its knot values; beyond the end knots it is
// continued linearly with the end slope.
//
// The helpers for distinct covariate values are shared by the other covariate bases
// (polynomial, Legendre and factor-function terms).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::model {

// The distinct non-missing values of a covariate, ascending, and for each data record the
// 1-based index of its value among them (0 when the value is missing).
struct DistinctValues {
  std::vector<double> u;
  std::vector<std::int32_t> recordIndex;  // one per data record
  double lo = 0.0;                        // smallest non-missing data-record value
  double hi = 0.0;                        // largest non-missing data-record value
  bool anyData = false;                   // some data record is not missing
};

// Collects the distinct values of `values`, whose first `nrecords` entries are the data
// records and the rest extra values (prediction points, knots) that join the distinct list
// but not the record map or the data range. MISSINGVALUE8 marks a missing value.
DistinctValues DISTINCTWALK(const std::vector<double>& values, std::int64_t nrecords);

// Places K knots among the distinct values u (ascending) at the targets lo + j (hi - lo)/(K-1):
// each knot is the nearer neighbour of its target (ties to the lower), and knots strictly
// increase. Returns false when the values run out before K knots are placed; the knots
// placed so far are in `knots`.
bool PLACESPLINEKNOTS(const std::vector<double>& u, double lo, double hi, int K,
                      std::vector<double>& knots);

// out = L'A as a full m x m matrix stored by columns, for L lower triangular and A symmetric,
// both packed by rows. Column i of out read as a vector is row i of A L. scratch: m values.
void SPLINEBAND(const double* L, const double* A, double* out, int m, double* scratch);

// Forms the spline basis for knots x[0..K-1] (strictly ascending, K >= 3) at the values
// u[0..n-1] (ascending): table holds n rows of K-1 values, the covariate value followed by
// its K-2 design values (the knot value itself for a value within 1e-10 scaled of a knot).
// Each row is echoed to the .ksx channel. Returns false, with an Abort queued, when the
// knots are not strictly ascending or Q'Q cannot be inverted.
bool SPLINEMATRICES(Job& job, const double* knots, int K, const double* u, std::int64_t n,
                    double* table);

// Values of the covariate v (data column `column`) for records 1..NRECORDS in double
// precision, followed by the prediction values that a !PVA qualifier attached to v.
std::vector<double> COVARIATEVALUES(Job& job, std::int32_t v, std::int32_t column);

// The three Warnings for a factor (or derived term) v used as the covariate of term e.
void FACTORORDERWARNINGS(Job& job, std::int32_t v, std::int32_t e);

// Stores a basis table's record map in IWORK and its header words in RWORK(P-1), RWORK(P);
// returns false (Abort queued) when IWORK is full.
bool STOREBASISMAP(Job& job, std::int64_t P, std::int64_t nrows,
                   const std::vector<std::int32_t>& recordIndex);

// !SPL spl(v,k) x1 x2 ...: the knot list of a spline term from the command line, from
// `pos` on; `pos` ends after the list.
void READSPLINEKNOTS(Job& job, int& pos);

// Forms the spline term e (a spl( entry of VARTABLE) after the data are read: knots (given
// or placed), the basis table and the record map.
void FORMSPLINE(Job& job, std::int32_t e);

// Writes "E39_spl" knot lines (eight knots of F10.3 a line) to `unit`.
void WRITEKNOTLINES(Job& job, int unit, const std::vector<double>& knots);

}  // namespace korvane::model
