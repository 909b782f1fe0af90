// The structure row generator: one row of a structure matrix, its inverse or a derivative,
// produced from a three-word descriptor and the values of the structure value store.
#include <cstdlib>
#include <ostream>

#include "jobcontrol/channels.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/format.h"
#include "kernels/kernels.h"
#include "varstruct/varstruct.h"

namespace korvane::varstruct {

namespace {

using jobcontrol::fmtF;
using jobcontrol::fmtI;

// The output row: appends entries in column order.
struct Row {
  double* values;
  std::int32_t* columns;
  std::int32_t count = 0;
  void add(std::int32_t col, double v) {
    values[count] = v;
    columns[count] = col;
    ++count;
  }
};

// What every code reads of its descriptor: V(k) for 1-based store positions.
struct Ctx {
  const double* V;
  std::int32_t i;  // requested row
  std::int32_t n;
  std::int64_t W2;
  std::int64_t f;  // first-value index |W3|
  double at(std::int64_t k) const { return V[k - 1]; }
};

// Scale of codes 0-3: V(W2) when W2 > 0, else 1.
double scaleOf(const Ctx& c) { return c.W2 > 0 ? c.at(c.W2) : 1.0; }

// Heterogeneous form of codes 1-3: W2 < -2 gives h_i = V(|W2| + i).
bool heterogeneous(const Ctx& c) { return c.W2 < -2; }
double hOf(const Ctx& c, std::int32_t i) { return c.at(-c.W2 + i); }

void scaledIdentity(const Ctx& c, Row& out) { out.add(c.i, scaleOf(c)); }

void toeplitz(const Ctx& c, std::int32_t sel, Row& out) {
  const bool het = heterogeneous(c);
  if (het && sel > 0) {
    // Derivative of S R S with respect to the variance h_k^2 of level k = sel.
    const std::int32_t k = sel;
    const double hk = hOf(c, k);
    if (c.i == k) {
      for (std::int32_t j = 1; j <= c.n; ++j)
        out.add(j, j == k ? c.at(c.f) : 0.5 * c.at(c.f + std::abs(k - j)) * hOf(c, j) / hk);
    } else {
      out.add(k, 0.5 * c.at(c.f + std::abs(c.i - k)) * hOf(c, c.i) / hk);
    }
    return;
  }
  if (het) {
    const double hi = hOf(c, c.i);
    for (std::int32_t j = 1; j <= c.n; ++j)
      out.add(j, c.at(c.f + std::abs(c.i - j)) * hi * hOf(c, j));
  } else {
    const double s = scaleOf(c);
    for (std::int32_t j = 1; j <= c.n; ++j) out.add(j, s * c.at(c.f + std::abs(c.i - j)));
  }
}

// Derivative of the heterogeneous AR inverse S^-1 R^-1 S^-1 (h_i = 1/sqrt(sigma_i)) with
// respect to the variance of level k, negated: only rows k-1, k, k+1 have entries.
void tridiagonalVarianceDeriv(const Ctx& c, std::int32_t k, Row& out) {
  const double hk = hOf(c, k);
  const double hk3 = hk * hk * hk;
  const double off = 0.5 * c.at(c.f + 1) * hk3;
  if (c.i == k) {
    const double d = (k == 1 || k == c.n) ? c.at(c.f) : c.at(c.f + 2);
    if (k > 1) out.add(k - 1, off * hOf(c, k - 1));
    out.add(k, d * hk3 * hk);
    if (k < c.n) out.add(k + 1, off * hOf(c, k + 1));
  } else if (c.i == k - 1 || c.i == k + 1) {
    out.add(k, off * hOf(c, c.i));
  }
}

// Codes 2 and 3: the tridiagonal AR inverse, V(f) corner, V(f+1) off, V(f+2) interior.
void tridiagonal(const Ctx& c, std::int64_t code, std::int32_t sel, Row& out) {
  const bool het = heterogeneous(c);
  if (het && sel > 0 && code == kRowTridiagonalInvDeriv) {
    tridiagonalVarianceDeriv(c, sel, out);
    return;
  }
  // sel > 0 in the heterogeneous form asks for the unscaled row (scaleOf gives 1 there).
  const bool hFactors = het && sel <= 0;
  const double s = scaleOf(c);
  auto w = [&](std::int32_t j) { return hFactors ? hOf(c, c.i) * hOf(c, j) : s; };
  const std::int32_t i = c.i, n = c.n;
  if (n == 1) {  // the 1 x 1 matrix: FORMGI stores its single value as the corner
    out.add(1, c.at(c.f) * w(1));
    return;
  }
  const bool end = (i == 1 || i == n);
  if (i > 1) out.add(i - 1, c.at(c.f + 1) * w(i - 1));
  out.add(i, (end ? c.at(c.f) : c.at(c.f + 2)) * w(i));
  if (i < n) out.add(i + 1, c.at(c.f + 1) * w(i + 1));
}

void uniform(const Ctx& c, Row& out) {
  const double off = c.at(c.f), diag = c.at(c.f + 1);
  if (c.W2 < 0) {
    const double hi = c.at(c.f + 1 + c.i);
    for (std::int32_t j = 1; j <= c.n; ++j)
      out.add(j, (j == c.i ? diag : off) * hi * c.at(c.f + 1 + j));
    return;
  }
  const double s = c.W2 > 0 ? c.at(c.f + 2) : 1.0;
  for (std::int32_t j = 1; j <= c.n; ++j) out.add(j, (j == c.i ? diag : off) * s);
}

// Dense row with `off` off the diagonal and `diag` on it.
void denseOffDiag(const Ctx& c, double off, double diag, Row& out) {
  for (std::int32_t j = 1; j <= c.n; ++j) out.add(j, j == c.i ? diag : off);
}

// Row of the symmetric matrix that is non-zero only in row and column k:
// (k, j) = (j, k) = a * x_j for j != k and (k, k) = d, with x_j = V(xbase + j).
void rowColumnK(const Ctx& c, std::int32_t k, std::int64_t xbase, double a, double d, Row& out) {
  if (c.i == k) {
    for (std::int32_t j = 1; j <= c.n; ++j) out.add(j, j == k ? d : a * c.at(xbase + j));
  } else {
    out.add(k, a * c.at(xbase + c.i));
  }
}

// Code 15: derivatives of the uniform-correlation matrix; W2 is the derivative mode.
void uniformDeriv(const Ctx& c, Row& out) {
  const std::int64_t mode = c.W2;
  if (mode == 0) return denseOffDiag(c, 1.0, 0.0, out);
  if (mode == 1) return denseOffDiag(c, c.at(c.f + 2), 0.0, out);
  if (mode == 2) return denseOffDiag(c, c.at(c.f), c.at(c.f + 1), out);
  const std::int64_t hbase = c.f + 1;  // h_i = V(f+1+i)
  if (mode == -1) {
    const double hi = c.at(hbase + c.i);
    for (std::int32_t j = 1; j <= c.n; ++j) out.add(j, j == c.i ? 0.0 : hi * c.at(hbase + j));
    return;
  }
  // d(S R S)/d sigma_k: (k, j) = rho h_j / (2 h_k), (k, k) = 1.
  const auto k = static_cast<std::int32_t>(-mode - 1);
  const double hk = c.at(hbase + k);
  rowColumnK(c, k, hbase, 0.5 * c.at(c.f) / hk, c.at(c.f + 1), out);
}

// Code 25: the uniform-correlation forms used with the inverse, -dG^-1/dtheta. Block at f:
// off and diagonal of R^-1 (J-I) R^-1, off and diagonal of R^-1, then sigma (W2 = 1, 2) or
// q_i = 1/sqrt(sigma_i) (W2 < 0).
void uniformInvDeriv(const Ctx& c, Row& out) {
  const std::int64_t mode = c.W2;
  if (mode == 0) return denseOffDiag(c, c.at(c.f), c.at(c.f + 1), out);
  if (mode == 1) {
    const double s = c.at(c.f + 4);
    return denseOffDiag(c, c.at(c.f) / s, c.at(c.f + 1) / s, out);
  }
  if (mode == 2) {
    const double s2 = c.at(c.f + 4) * c.at(c.f + 4);
    return denseOffDiag(c, c.at(c.f + 2) / s2, c.at(c.f + 3) / s2, out);
  }
  const std::int64_t qbase = c.f + 3;  // q_i = V(f+3+i)
  const double qi = c.at(qbase + c.i);
  if (mode == -1) {  // S^-1 R^-1 (J-I) R^-1 S^-1
    for (std::int32_t j = 1; j <= c.n; ++j)
      out.add(j, (j == c.i ? c.at(c.f + 1) : c.at(c.f)) * qi * c.at(qbase + j));
    return;
  }
  // Variance of level k: (k, j) = R^-1_kj q_k^3 q_j / 2, (k, k) = R^-1_kk q_k^4.
  const auto k = static_cast<std::int32_t>(-mode - 1);
  const double qk = c.at(qbase + k);
  const double qk3 = qk * qk * qk;
  rowColumnK(c, k, qbase, 0.5 * c.at(c.f + 2) * qk3, c.at(c.f + 3) * qk3 * qk, out);
}

void diagonal(const Ctx& c, Row& out) { out.add(c.i, c.at(c.f + c.i - 1)); }

void packedRow(const Ctx& c, Row& out) {
  const std::int64_t i = c.i;
  for (std::int64_t j = 1; j <= i; ++j)
    out.add(static_cast<std::int32_t>(j), c.at(c.f - 1 + kernels::PACKPOS(i, j)));
  for (std::int64_t j = i + 1; j <= c.n; ++j)
    out.add(static_cast<std::int32_t>(j), c.at(c.f - 1 + kernels::PACKPOS(j, i)));
}

void unitDiagonal(const Ctx& c, Row& out) {
  if (c.i == c.f) out.add(c.i, 1.0);
}

void unitPair(const Ctx& c, Row& out) {
  const std::int64_t base = PAIRBASE(c.n);
  const std::int64_t a = c.f / base, b = c.f % base;
  if (c.i == a) {
    out.add(static_cast<std::int32_t>(b), 1.0);
  } else if (c.i == b) {
    out.add(static_cast<std::int32_t>(a), 1.0);
  }
}

// Factor-analytic forms. d(ΛΛ')/dλ_lt of the plain form, u = loading column t at V(W2).
void faLoadingDeriv(const Ctx& c, Row& out) {
  const std::int64_t l = c.f;
  auto u = [&](std::int64_t j) { return c.at(c.W2 + j - 1); };
  if (c.i == l) {
    for (std::int32_t j = 1; j <= c.n; ++j) out.add(j, j == l ? 2.0 * u(l) : u(j));
  } else {
    out.add(static_cast<std::int32_t>(l), u(c.i));
  }
}

// Extended forms: m levels then k = n - m factors; W2 = -m for the matrix forms.
struct Extended {
  std::int32_t m, k;
  std::int64_t f;
  const Ctx& c;
  double p(std::int32_t i) const { return c.at(f + i - 1); }  // 1/ψ_i, 0 for ψ_i = 0
  double lambda(std::int32_t i, std::int32_t t, std::int32_t base) const {
    return c.at(f + static_cast<std::int64_t>(m) * (t - 1 + base) + i - 1);
  }
};

// The inverse of the extended matrix [ΛΛ'+Ψ, Λ; Λ', I] from Ψ^-1 and Λ.
void xfaInverse(const Ctx& c, Row& out) {
  const Extended x{static_cast<std::int32_t>(-c.W2), c.n - static_cast<std::int32_t>(-c.W2), c.f, c};
  const std::int32_t i = c.i;
  if (i <= x.m) {
    const double p = x.p(i);
    if (p == 0.0) return;
    out.add(i, p);
    for (std::int32_t t = 1; t <= x.k; ++t) out.add(x.m + t, -p * x.lambda(i, t, 1));
    return;
  }
  const std::int32_t t = i - x.m;
  for (std::int32_t j = 1; j <= x.m; ++j)
    if (x.p(j) != 0.0) out.add(j, -x.p(j) * x.lambda(j, t, 1));
  for (std::int32_t s = 1; s <= x.k; ++s) {
    double a = s == t ? 1.0 : 0.0;
    for (std::int32_t j = 1; j <= x.m; ++j) a += x.p(j) * x.lambda(j, t, 1) * x.lambda(j, s, 1);
    out.add(x.m + s, a);
  }
}

void factorIdentity(const Ctx& c, Row& out) {
  if (c.i > -c.W2) out.add(c.i, 1.0);
}

// Level and loading column of a parameter descriptor W2 = -(1000 m + place).
struct Place {
  std::int32_t m, c, level, column;
  explicit Place(std::int64_t W2)
      : m(static_cast<std::int32_t>(-W2 / 1000)), c(static_cast<std::int32_t>(-W2 % 1000)),
        level((c - 1) % m + 1), column((c - 1) / m) {}
};

// d G*/dλ of the extended matrix (156, xfa) or of its level block (157, rr). Both triangles
// are listed so that the matrix built from the rows is the whole derivative.
void extendedLoadingDeriv(const Ctx& c, bool xfa, Row& out) {
  const Place q(c.W2);
  const std::int32_t i = q.level, row = c.i;
  if (xfa && c.at(c.f + q.c - 1) == 0.0) return;
  if (xfa && c.at(c.f + i - 1) == -1990.0) {
    if (row == i) out.add(q.m + q.column, 1.0);
    if (row == q.m + q.column) out.add(i, 1.0);
    return;
  }
  const std::int32_t factorRow = xfa ? q.m + q.column : 0;
  auto u = [&](std::int32_t j) { return c.at(c.f + static_cast<std::int64_t>(q.m) * q.column + j - 1); };
  if (row == i) {
    for (std::int32_t j = 1; j <= q.m; ++j) out.add(j, j == i ? 2.0 * u(i) : u(j));
    if (xfa) out.add(factorRow, 1.0);
  } else if (row <= q.m) {
    out.add(i, u(row));
  } else if (row == factorRow) {
    out.add(i, 1.0);
  }
}

// -d G*^-1/dθ of the extended inverse for a specific variance or a loading (xfa).
void xfaInverseDeriv(const Ctx& c, Row& out) {
  const Place q(c.W2);
  const std::int32_t m = q.m, k = c.n - m, row = c.i;
  const Extended x{m, k, c.f, c};
  const std::int32_t lev = q.c <= m ? q.c : q.level;
  const double p = x.p(lev);
  if (p == 0.0) return;
  if (q.c <= m) {
    const double p2 = p * p;
    if (row == lev) {
      out.add(lev, p2);
      for (std::int32_t t = 1; t <= k; ++t) out.add(m + t, -p2 * x.lambda(lev, t, 1));
    } else if (row > m) {
      const std::int32_t t = row - m;
      const double lt = x.lambda(lev, t, 1);
      out.add(lev, -p2 * lt);
      for (std::int32_t s = 1; s <= k; ++s) out.add(m + s, p2 * lt * x.lambda(lev, s, 1));
    }
    return;
  }
  const std::int32_t qf = q.column;  // factor of the loading
  if (row == lev) {
    out.add(m + qf, p);
  } else if (row == m + qf) {
    out.add(lev, p);
    for (std::int32_t s = 1; s <= k; ++s)
      out.add(m + s, s == qf ? -2.0 * p * x.lambda(lev, qf, 1) : -p * x.lambda(lev, s, 1));
  } else if (row > m) {
    out.add(m + qf, -p * x.lambda(lev, row - m, 1));
  }
}

// Ante-dependence: the derivative with respect to the parameter at packed position p of
// G^-1 = U' I U (W3 < 0, negated by factor) or of G = L D L' (W3 > 0).
void anteDeriv(const Ctx& c, std::int64_t code, std::int64_t W3, Row& out) {
  const bool inverseSide = W3 < 0;
  const std::int64_t p = code > kRowAnteDerivBase ? code - kRowAnteDerivBase : code - 6000;
  const double factor = code > kRowAnteDerivBase ? -1.0 : 1.0;
  const std::int64_t r = std::abs(c.W2);
  const bool diagonalParam = c.W2 < 0;
  const std::int64_t col = diagonalParam ? r : p - r * (r - 1) / 2;
  const std::int64_t i = c.i, n = c.n;
  auto pk = [](std::int64_t a, std::int64_t b) { return kernels::PACKPOS(a, b); };  // a >= b

  if (inverseSide) {
    // u_r = row r of U: U_rj (j < r), 1 at j = r, 0 beyond; I_r on the packed diagonal.
    auto u = [&](std::int64_t j) {
      return j < r ? c.at(c.f + pk(r, j) - 1) : (j == r ? 1.0 : 0.0);
    };
    if (i > r) return;
    if (diagonalParam) {
      const double ui = factor * u(i);
      for (std::int64_t j = 1; j <= r; ++j) out.add(static_cast<std::int32_t>(j), ui * u(j));
      return;
    }
    const double Ir = factor * c.at(c.f + pk(r, r) - 1);
    if (i == col) {
      for (std::int64_t j = 1; j <= r; ++j)
        out.add(static_cast<std::int32_t>(j), j == col ? 2.0 * Ir * u(col) : Ir * u(j));
    } else {
      out.add(static_cast<std::int32_t>(col), Ir * u(i));
    }
    return;
  }

  // Matrix side: L packed with d_r on its diagonal from V(f), G packed after it.
  const std::int64_t T = n * (n + 1) / 2;
  auto L = [&](std::int64_t a, std::int64_t b) {  // unit lower triangular factor
    return a < b ? 0.0 : (a == b ? 1.0 : c.at(c.f + pk(a, b) - 1));
  };
  auto G = [&](std::int64_t a, std::int64_t b) {
    return a >= b ? c.at(c.f + T + pk(a, b) - 1) : c.at(c.f + T + pk(b, a) - 1);
  };
  if (diagonalParam) {  // -d_r^2 l_r l_r'
    if (i < r) return;
    const double dr = c.at(c.f + pk(r, r) - 1);
    const double li = -dr * dr * L(i, r);
    for (std::int64_t j = r; j <= n; ++j) out.add(static_cast<std::int32_t>(j), li * L(j, r));
    return;
  }
  // -(L_ir G_cj + G_ic L_jr)
  const double lir = L(i, r), gic = G(i, col);
  for (std::int64_t j = (i < r ? r : 1); j <= n; ++j)
    out.add(static_cast<std::int32_t>(j), -(lir * G(col, j) + gic * L(j, r)));
}

void undefinedCode(const RunContext& run, const ROWDESC& d) {
#pragma omp critical(e61listing)
  run.out(kKsl) << "E61GetARow Undefined " << fmtI(d.CODE, 10) << fmtI(d.W2, 10) << fmtI(d.W3, 10)
                     << '\n';
}

// The "e61 coru" record of rows 1-3 of the uniform-correlation codes: the first four values
// of the row (as many as it has), or for a one-entry row of code 25 its column and value.
void uniformListing(const RunContext& run, std::int64_t code, const Row& row) {
  std::string line = "e61 coru ";
  if (code == kRowUniformInvDeriv && row.count == 1) {
    line += fmtI(row.columns[0], 3) + fmtF(row.values[0], 10, 4);
  } else {
    for (std::int32_t k = 0; k < row.count && k < 4; ++k) line += fmtF(row.values[k], 10, 4);
  }
#pragma omp critical(e61listing)
  run.out(kKsl) << line << '\n';
}

}  // namespace

std::int64_t PAIRBASE(std::int32_t n) {
  std::int64_t base = 100;
  while (base <= n) base *= 10;
  return base;
}

void E61GetARow(const RunContext& run, const double* V, std::int32_t row, std::int32_t n, double* values,
                std::int32_t* columns, std::int32_t& count, const ROWDESC& desc, std::int32_t sel) {
  const std::int64_t code = desc.CODE;
  Ctx c{V, row, n, desc.W2, std::abs(desc.W3)};
  Row out{values, columns};

  if (code >= kRowAnteFirst && code <= kRowAnteLast) {
    c.i = ((row - 1) % n) + 1;
    if (c.f == 0) return;  // a parameter held fixed: no row
    anteDeriv(c, code, desc.W3, out);
    count = out.count;
    return;
  }

  switch (code) {
    case kRowScaledIdentity: scaledIdentity(c, out); break;
    case kRowToeplitz: toeplitz(c, sel, out); break;
    case kRowTridiagonal:
    case kRowTridiagonalInvDeriv: tridiagonal(c, code, sel, out); break;
    case kRowUniform: uniform(c, out); break;
    case kRowUniformDeriv: uniformDeriv(c, out); break;
    case kRowUniformInvDeriv: uniformInvDeriv(c, out); break;
    case kRowDiagonal: diagonal(c, out); break;
    case kRowPacked: packedRow(c, out); break;
    case kRowUnitDiagonal: unitDiagonal(c, out); break;
    case kRowUnitPair: unitPair(c, out); break;
    case kRowFALoadingDeriv: faLoadingDeriv(c, out); break;
    case kRowXFAInverse: xfaInverse(c, out); break;
    case kRowXFAFactors:
    case kRowRRFactors: factorIdentity(c, out); break;
    case kRowXFALoadingDeriv: extendedLoadingDeriv(c, true, out); break;
    case kRowRRLoadingDeriv: extendedLoadingDeriv(c, false, out); break;
    case kRowXFAInvDeriv: xfaInverseDeriv(c, out); break;
    case 4:
    case 6:
    case 7:
    case kRowNone: return;  // no matrix: the caller's row stands
    default: undefinedCode(run, desc); return;
  }
  count = out.count;
  if ((code == kRowUniform || code == kRowUniformDeriv || code == kRowUniformInvDeriv) && row <= 3)
    uniformListing(run, code, out);
}

}  // namespace korvane::varstruct
