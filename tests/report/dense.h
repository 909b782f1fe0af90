// Small dense helpers for the report tests: full symmetric matrices as vector<vector<double>>,
// inverted with plain LAPACK Cholesky calls.
#pragma once

#include <vector>

#include "jobcontrol/lapack.h"

namespace korvane::testdense {

using Matrix = std::vector<std::vector<double>>;

// Factors A = LL' and inverts from the factor, so A must be symmetric positive definite; only its
// lower triangle affects the result.
inline Matrix inverse(const Matrix& A) {
  const int n = static_cast<int>(A.size());
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[static_cast<std::size_t>(j) * n + i] = A[i][j];
  int info = 0;
  const char lo = 'L';
  dpotrf_(&lo, &n, a.data(), &n, &info);
  dpotri_(&lo, &n, a.data(), &n, &info);
  Matrix R(n, std::vector<double>(n));
  // dpotri writes just the lower triangle, and the upper one still holds A's entries, so each
  // element is mirrored.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) R[i][j] = R[j][i] = a[static_cast<std::size_t>(j) * n + i];
  return R;
}

// X'X over the chosen columns, indexed by position in cols: with cols {0, 2}, C[0][1] sums row[0]
// * row[2].
inline Matrix crossprod(const Matrix& X, const std::vector<int>& cols) {
  Matrix C(cols.size(), std::vector<double>(cols.size(), 0.0));
  for (const auto& row : X)
    for (std::size_t i = 0; i < cols.size(); ++i)
      for (std::size_t j = 0; j < cols.size(); ++j) C[i][j] += row[cols[i]] * row[cols[j]];
  return C;
}

// X'y in the same order as crossprod, so mult(inverse(crossprod(X, cols)), xty(X, cols, y)) gives
// least-squares coefficients. y needs an entry per row of X.
inline std::vector<double> xty(const Matrix& X, const std::vector<int>& cols, const std::vector<double>& y) {
  std::vector<double> r(cols.size(), 0.0);
  for (std::size_t k = 0; k < X.size(); ++k)
    for (std::size_t i = 0; i < cols.size(); ++i) r[i] += X[k][cols[i]] * y[k];
  return r;
}

// The length of v sets the columns used, so no row of A may be shorter.
inline std::vector<double> mult(const Matrix& A, const std::vector<double>& v) {
  std::vector<double> r(A.size(), 0.0);
  for (std::size_t i = 0; i < A.size(); ++i)
    for (std::size_t j = 0; j < v.size(); ++j) r[i] += A[i][j] * v[j];
  return r;
}

}  // namespace korvane::testdense
