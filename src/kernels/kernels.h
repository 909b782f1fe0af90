// Dense matrix kernels: packed symmetric storage and the dense and packed factorisations,
// inverters and products that the rest of the program uses.
//
// Packed symmetric storage (the convention of the whole program): a symmetric matrix of
// order n is n(n+1)/2 doubles holding its lower triangle row by row; element (i, j), j <= i,
// both 1-based, is at 1-based position i(i-1)/2 + j. Routines here take a pointer to the
// first element (position 1 is A[0]); row and column numbers in their arguments are 1-based.
// Positions are 64-bit, so orders above 65535 are held without overflow.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "jobcontrol/runcontext.h"

namespace korvane::kernels {

// Kernels that report, list or share out their work take the run's narrow view (made from the
// job where they are called).
using jobcontrol::RunContext;

// ---------------------------------------------------------------------------------------
// Packed storage, the row-offset table and the sandwich products.

// 1-based position of element (i, j), j <= i, of a packed symmetric matrix.
constexpr std::int64_t PACKPOS(std::int64_t i, std::int64_t j) { return i * (i - 1) / 2 + j; }

// 1-based position of element (i, j) of a packed symmetric matrix, i and j in either order.
constexpr std::int64_t SYMPACKPOS(std::int64_t i, std::int64_t j) {
  return i >= j ? PACKPOS(i, j) : PACKPOS(j, i);
}

// Reference to element (i, j) of the packed matrix `a` (1-based i, j, either order).
inline double& PACKEL(double* a, std::int64_t i, std::int64_t j) {
  return i >= j ? a[PACKPOS(i, j) - 1] : a[PACKPOS(j, i) - 1];
}
inline double PACKEL(const double* a, std::int64_t i, std::int64_t j) {
  return i >= j ? a[PACKPOS(i, j) - 1] : a[PACKPOS(j, i) - 1];
}

// The program-wide row-offset table: PACKOFF(i) = i(i+1)/2 for i = 0..PACKOFFN. Element
// (i, j), j <= i, is at 1-based position PACKOFF(i-1) + j. The table only grows and is
// re-allocated when it does, so keep no pointer into it across a call that may enlarge it.
struct PackOffTable {
  std::vector<std::int64_t> offsets;  // entries 0..PACKOFFN
  std::int32_t covered = 0;           // PACKOFFN
};
extern PackOffTable PACKOFFTABLE;

inline std::int64_t PACKOFF(std::int32_t i) { return PACKOFFTABLE.offsets[i]; }
inline std::int32_t PACKOFFN() { return PACKOFFTABLE.covered; }

// Makes PACKOFF cover order n; a smaller order keeps the larger table.
void SETPACKOFF(std::int32_t n);

// R := lower triangle of A*B*A (all packed, order n; R must not overlap A or B), formed
// column by column. W1, W2: n reals of scratch each. For n <= 3 the intermediate columns
// and the result are listed on unit 13 under the label "SYMABA_E78".
void PACKEDPRODUCT(const RunContext& run, const double* A, const double* B, double* R,
                   std::int32_t n, double* W1, double* W2);

// The same product formed one row of R at a time through PACKOFF; no listing.
void PACKEDPRODUCT2(const double* A, const double* B, double* R, std::int32_t n, double* W1,
                    double* W2);

// Q(i, j) := d(i) * P(i, j) * d(j) for j <= i: A*B*A for a diagonal A = diag(d).
void PACKEDDSCALE(const double* d, const double* P, double* Q, std::int32_t n);

// Listing of a packed matrix of order n: element (1,1) with `label`, then rows 2..min(n,19),
// full rows up to 9 elements, longer rows as 9 elements, " ..." and the diagonal.
void PRINTPACKED(std::ostream& out, std::string_view label, const double* packed, std::int32_t n);

// ---------------------------------------------------------------------------------------
// Absorption with log-determinant.

// Absorbs equations first..n of the packed matrix A (order n) into 1..first-1, eliminating
// from the last upwards, with singular pivots counted and zeroed; depending on `mode` it
// sets the tolerances from the diagonal (mode < 0), resets the counts (mode <= -2), solves
// x(2..n) when first = 2 (equation 1 holding the right-hand side) and inverts the absorbed
// block in place (|mode| >= 3 or mode = 2; mode 2 inverts without absorbing).
//   tol: n reals, tolerances in, 1/pivot (0 when singular) out; x, work: n reals each.
void SYMABA(const RunContext& run, double* A, std::int32_t first, std::int32_t n,
            std::int32_t& nsing, double& logdet, double* tol, double* x, double* work,
            std::int32_t mode);

// ---------------------------------------------------------------------------------------
// Dense inverters with a digit tolerance.

// Factorises the packed symmetric A (order n >= 1) and, when mode <= 0, replaces it by its
// inverse. Singular pivots (tol(k) > |pivot|, tol(i) = |A(i,i)| t + 1e-10 with t from
// `digits`) are counted and their rows and columns zeroed; negative pivots are counted and
// accepted. On return tol holds 1/pivot (mode > 0) or the inverse's diagonal (mode <= 0).
// work: max(160, P) * n reals when n >= 100 (P = min(NTHREADS, 8)), n reals below.
void SMIDENSE(const RunContext& run, double* A, std::int32_t n, double& logdet, double* tol,
              double* work, std::int32_t& zero, std::int32_t& nsing, std::int32_t& nneg,
              std::int32_t mode, std::int32_t digits);

// The same inverter with its blocked steps written as the program's own parallel loops
// instead of BLAS calls (node panels of 80 rows, inversion nodes of 8 rows). work: at least
// max(80, P) * n reals when n >= 100, n reals below.
void SMIDENSE17(const RunContext& run, double* A, std::int32_t n, double& logdet, double* tol,
                double* work, std::int32_t& zero, std::int32_t& nsing, std::int32_t& nneg,
                std::int32_t mode, std::int32_t digits);

// The tolerance factor t of a digit count: 10^-digits for digits >= 5 (the power formed in
// single precision), 1e-4 for 1..4, 1e-10 for digits <= 0.
double DIGITTOLERANCE(std::int32_t digits);

// ---------------------------------------------------------------------------------------
// Structure derivative products.

// Delivers row `row` (1-based) of a structure matrix as `count` entries (column, value) with
// ascending columns into cols/vals (room for n each) and returns count; 0 when the row is
// not served. The structure-matrix owner wraps its row generator in this form.
using StructRowSource = std::function<std::int32_t(std::int32_t row, double* vals,
                                                   std::int32_t* cols)>;

// R := D*M*D' (packed, order n) kept only where row i of D has an entry in column j; the rows
// of D come from `rowOf`. W: n*n reals; rowVals, rowCols: n entries each.
void STRUCTDERIVS(const StructRowSource& rowOf, const double* M, double* R, std::int32_t n,
                  double* W, double* rowVals, std::int32_t* rowCols);

// ---------------------------------------------------------------------------------------
// Cholesky, singular-tolerant and packed inverters.

// A := A^-1 through a full-storage Cholesky factorisation in W (n*n reals, column-major;
// W may be the same storage as A, which then needs n*n elements). logdet = 2 sum ln u_ii.
// Bit 0 of `flag` stops after the factorisation (W holds U, A is not rewritten).
// info = 0 on success. A matrix that is not positive definite queues an Abort; a failure of
// the triangular inversion or product queues an Abort too and leaves A zero, never a
// partial inverse.
void SMILM(const RunContext& run, double* A, double* W, std::int32_t n, double& logdet,
           std::int32_t flag, std::int32_t& info);

// Gauss-Jordan inverse of a possibly singular or indefinite packed A (order n) with the digit
// tolerance of SMIDENSE: on return A (room for (n+g)(n+g+1)/2 elements) holds the inverse of
// the accepted submatrix at the input's equation numbers and g Lagrangian rows n+1..n+g, one
// null vector per singular equation. tol, buffer: n reals; W: n*n reals; perm: n integers
// (position -> equation). logdet is that of the accepted submatrix.
void SMISING(const RunContext& run, double* A, std::int32_t n, double& logdet, double* tol,
             double* buffer, double* W, std::int32_t* perm, std::int32_t& zero, std::int32_t& nsing,
             std::int32_t& nneg, std::int32_t digits);

// A := A^-1 in packed storage for a positive definite A (order n); logdet = 2 sum ln u_ii.
// info != 0 (and an Abort) when A is not positive definite.
void PACKEDPDINV(const RunContext& run, double* A, std::int32_t n, double& logdet,
                 std::int32_t& info);

// ---------------------------------------------------------------------------------------
// Relationship-model score products.

// R := lower triangle of A*B*A (packed, order n), rows formed in parallel with the inner
// matrix-vector product in single precision. Work arrays are kept between calls. A failed
// allocation queues the Abort "Insufficient workspace for calculating MRM scores".
void SYMABA20(const RunContext& run, const double* A, const double* B, double* R, std::int32_t n);

// A second parallel form of the same product with its work vectors on the stack.
void SYMABA21(const double* A, const double* B, double* R, std::int32_t n);

// ---------------------------------------------------------------------------------------
// Pivoted packed LDL factorisation.

// Factorises the packed matrix that starts after position `matOffset` of `arr` as L D L' with
// row exchanges; the scratch vector of 2n-1 reals starts after position `scratchOffset`.
// mode in: -98 factorise only, -99 also L^-1 and D^-1, else go on to the inverse; mode out:
// rows left unfactorised. n out: the rank for -98/-99. count: negative pivots, complemented
// when an exchange took place. perm(n): position -> equation; order(n): the factor order.
void PACKEDPIVOTLDL(double* arr, std::int64_t matOffset, std::int64_t scratchOffset,
                    double& logdet, std::int32_t* perm, std::int32_t* order, std::int32_t& mode,
                    std::int32_t& n, std::int32_t& count);

// A holds a unit lower triangular U (strictly lower part) and a diagonal D: A := U' D U.
void PACKEDLDLPRODUCT(double* A, std::int32_t n);

// A holds a unit lower triangular L and a diagonal D: the strictly lower part becomes L^-1,
// each |d| > 1e-20 becomes 1/d; logdet = sum ln|d| over those.
void PACKEDUNITLINV(double* A, double& logdet, std::int32_t n);

// ---------------------------------------------------------------------------------------
// Packed row operations (row together with its column; the matrix stays symmetric).

// Row and column k := 0, the diagonal included.
void PACKEDZEROROW(double* A, std::int32_t n, std::int32_t k);
// For i != j: A := E A E' with E = I + f e_i e_j' (row and column i += f * row and column j).
void PACKEDADDROW(double* A, std::int32_t n, std::int32_t i, std::int32_t j, double f);
// For i != j: row and column i become those of j (A(i,i) := A(j,j); A(i,j) unchanged).
void PACKEDCOPYROW(double* A, std::int32_t n, std::int32_t i, std::int32_t j);
// Rows and columns i and j exchanged, for the matrix starting after position `base` of A.
void PACKEDSWAP(double* A, std::int64_t base, std::int32_t i, std::int32_t j, std::int32_t n);
// Self-test: writes a 14 x 14 matrix on unit 13 after each row operation.
void PACKEDROWTEST(const RunContext& run);

}  // namespace korvane::kernels
