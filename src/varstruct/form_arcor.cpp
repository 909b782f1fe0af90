// Class formers of the first-order autoregressive (class 1) and uniform-correlation (class 5)
// structures: closed forms of the correlation matrix, its inverse and their derivatives.
#include <cmath>
#include <string>

#include "jobcontrol/messages.h"
#include "jobcontrol/format.h"
#include "varstruct/formgi_internal.h"

namespace korvane::varstruct::detail {

using jobcontrol::kAbort;
using jobcontrol::kWarning;
using jobcontrol::fmtF;
using jobcontrol::fmtI;

namespace {

// A correlation parameter: type R, at least free, and a start value 0.1f made exact.
void resetParam(RecordCtx& c, std::int32_t j) {
  c.gtype(j) = model::kCorrelation;
  c.gstr(j) = std::max(c.gstr(j), 1);
  if (c.gamma(j) == kStartPoint1) c.gamma(j) = 0.1;
}

// Normalises the !ARLIMIT word (below 10 -> 95, above 99 -> 99) and returns the limit on
// |rho| as the single-precision quotient.
double arLimit(std::int32_t& word) {
  if (word < 10) {
    word = 95;
  } else if (word > 99) {
    word = 99;
  }
  return static_cast<double>(static_cast<float>(word) / 100.0f);
}

// Sum of the logs of the trailing variances, counted n times when there is only one.
double varianceLogdet(RecordCtx& c) {
  if (c.NV == 1) return c.n * std::log(c.V(c.v3pos));
  double s = 0.0;
  for (std::int32_t k = 0; k < c.NV; ++k) s += std::log(c.V(c.v3pos + k));
  return s;
}

// Stores the AR(1) values below T: the first rows of R and dR/drho, and the three distinct
// values of R^-1 and of R^-1 (dR/drho) R^-1.
void storeARValues(RecordCtx& c, std::int64_t T, double rho) {
  const std::int32_t n = c.n;
  const std::int64_t row = T - n + 1, deriv = T - 2 * n - 2;
  double power = 1.0, previous = 0.0;  // rho^k and rho^(k-1)
  for (std::int32_t k = 0; k < n; ++k) {
    c.V(row + k) = power;
    c.V(deriv + k) = k * previous;
    previous = power;
    power *= rho;
  }
  const double q = 1.0 - rho * rho;
  const std::int64_t inv = T - n - 2, dinv = deriv - 3;
  if (n == 1) {
    // The 1 x 1 correlation matrix is 1 whatever rho: its inverse 1, its derivative 0.
    c.V(inv) = 1.0, c.V(inv + 1) = 0.0, c.V(inv + 2) = 1.0;
    c.V(dinv) = 0.0, c.V(dinv + 1) = 0.0, c.V(dinv + 2) = 0.0;
    return;
  }
  c.V(inv) = 1.0 / q;
  c.V(inv + 1) = -rho / q;
  c.V(inv + 2) = (1.0 + rho * rho) / q;
  c.V(dinv) = -2.0 * rho / (q * q);
  c.V(dinv + 1) = (1.0 + rho * rho) / (q * q);
  c.V(dinv + 2) = -4.0 * rho / (q * q);
}

void writeARDescriptors(RecordCtx& c, std::int64_t T) {
  const std::int32_t n = c.n, f = c.f;
  const std::int64_t row = T - n + 1, inv = T - n - 2, deriv = T - 2 * n - 2, dinv = deriv - 3;
  if (c.NV <= 1) {
    c.rec.A = {kRowToeplitz, c.v3pos, row};
    c.rec.B = {kRowTridiagonal, c.v2pos, inv};
    c.deriv(f) = {{kRowToeplitz, c.v3pos, deriv}, {kRowTridiagonal, c.v2pos, dinv}};
    if (c.p == 2) {
      c.deriv(f + 1) = {{kRowToeplitz, 0, row}, {kRowTridiagonal, c.v1pos, inv}};
      c.trace(f + 1) = n / c.V(c.v3pos);
    }
    return;
  }
  const std::int64_t h3 = -(c.v3pos - 1), h2 = -(c.v2pos - 1);
  c.rec.A = {kRowToeplitz, h3, row};
  c.rec.B = {kRowTridiagonal, h2, inv};
  c.deriv(f) = {{kRowToeplitz, h3, deriv}, {kRowTridiagonal, h2, dinv}};
  for (std::int32_t k = 1; k <= c.NV; ++k) {
    c.deriv(f + k) = {{kRowToeplitz, h3, row}, {kRowTridiagonalInvDeriv, h2, inv}};
    c.trace(f + k) = 1.0 / c.gamma(f + k);
  }
}

}  // namespace

void REPAIRARVARIANCES(RecordCtx& c) {
  for (std::int32_t j = c.f + c.p - c.NV; j < c.f + c.p; ++j) {
    const double s = c.gamma(j);
    if (s >= kTiny5) continue;
    if (c.run.listUnit() == kKsl)
      LISTLINE(c.run, " E61_97 -ve AR variance" + fmtI(c.r, 5) + fmtF(c.gamma(c.f), 12, 6) +
                          fmtF(c.prvgamma(j), 14, 6) + fmtF(s, 14, 6));
    // A tenth of the previous value; never zero, so that the inverse stays finite.
    c.gamma(j) = std::max(std::abs(c.prvgamma(j)) / 10.0, kTiny5);
  }
}

Next FORMAR(RecordCtx& c) {
  const double limit = arLimit(c.args.ARLIMIT);
  for (std::int32_t j = c.f; j < c.f + c.p - c.NV; ++j) resetParam(c, j);
  if (c.p - c.NV != 1) return Next::kErrorExit;  // only the first-order process is formed

  const std::int32_t f = c.f, n = c.n;
  double rho = c.gamma(f);
  if (c.gstr(f) == model::kFree && std::abs(rho) > limit) {
    c.gstr(f) = model::kBoundary;
    rho = rho < 0 ? -limit : limit;
    c.gamma(f) = rho;
    c.run.queue("An AR parameter restricted; see !ARLIMIT ", kWarning);
  }
  if (std::abs(rho) <= kTiny4) c.gstr(f) = model::kBoundary;
  if (std::abs(rho) >= 1.0) {
    // Only a held correlation gets here; the matrix would be singular or indefinite.
    c.run.queue("An AR correlation held at or beyond +-1 cannot be formed.", kAbort);
    return Next::kReturn;
  }

  const double q = 1.0 - rho * rho;
  c.logdet() = (n - 1) * std::log(q);
  if (c.NV > 0) c.logdet() += varianceLogdet(c);
  c.trace(f) = -(n - 1) * 2.0 * rho / q;

  const std::int64_t T = c.args.STRUCTOP;
  if (!TAKEVALUES(c, 2 * std::int64_t(n) + 6)) return Next::kReturn;
  storeARValues(c, T, rho);
  if (c.NV >= 2) {
    // Per-level variances enter as S R S with S = diag(sqrt(sigma_i)).
    for (std::int32_t k = 0; k < c.NV; ++k) {
      c.V(c.v3pos + k) = std::sqrt(c.V(c.v3pos + k));
      c.V(c.v2pos + k) = std::sqrt(c.V(c.v2pos + k));
      c.V(c.v1pos + k) = std::sqrt(c.V(c.v1pos + k));
    }
  }
  writeARDescriptors(c, T);
  if (c.tracing()) {
    const std::int64_t inv = T - n - 2, dinv = T - 2 * n - 5;
    LISTLINE(c.run, fmtI(f, 5) + fmtF(rho, 12, 6) + " Ri" + fmtF(c.V(inv), 12, 5) +
                        fmtF(c.V(inv + 1), 12, 5) + fmtF(c.V(inv + 2), 12, 5) + " dRi" +
                        fmtF(c.V(dinv), 12, 5) + fmtF(c.V(dinv + 1), 12, 5) +
                        fmtF(c.V(dinv + 2), 12, 5));
  }
  return Next::kRecord;
}

namespace {

// Keeps rho inside the range where the uniform correlation matrix is positive definite,
// -1/(n-1) < rho < 1, with the same margin 0.999 at both ends.
double clampUniform(RecordCtx& c, double rho) {
  const std::int32_t f = c.f;
  if (rho > kCorrLimit) {
    c.gamma(f) = kCorrLimit;
    c.gstr(f) = model::kBounded;
    return kCorrLimit;
  }
  if (c.n >= 2) {
    const double lower = -kCorrLimit / (c.n - 1);
    if (rho < lower) {
      c.gamma(f) = lower;
      c.gstr(f) = model::kBounded;
      c.run.queue("A CORU correlation was raised to keep the matrix positive definite.",
                   kWarning);
      return lower;
    }
  }
  return rho;
}

// A trailing variance of class 5, held at 1e-5 (bounded) when it falls below.
double uniformVariance(RecordCtx& c, std::int32_t j) {
  if (c.gamma(j) < kTiny5) {
    c.gamma(j) = kTiny5;
    c.gstr(j) = model::kBounded;
  }
  return c.gamma(j);
}

}  // namespace

Next FORMCORU(RecordCtx& c) {
  if (c.p != c.NV + 1) {
    c.run.queue("E61 Only CORU correlation models allowed.", kAbort);
    return Next::kErrorExit;
  }
  const std::int32_t f = c.f, n = c.n, p = c.p;
  c.gtype(f) = model::kCorrelation;
  for (std::int32_t j = f + 1; j <= f + c.NV; ++j) c.gtype(j) = model::kVariance;

  const double rho = clampUniform(c, c.gamma(f));
  const double a = 1.0 - rho, b = 1.0 + (n - 1) * rho, d = 1.0 + (n - 2) * rho;
  c.logdet() = (n - 1) * std::log(a) + std::log(b);

  const std::int64_t T = c.args.STRUCTOP;
  if (!TAKEVALUES(c, 3 * std::int64_t(p) + 6)) return Next::kReturn;
  const std::int64_t e = T - p - 1, h = T - 2 * p - 2, g = T - 3 * p - 5;
  const double off = -rho / (a * b), diag = d / (a * b);
  // R^-1 (J - I) R^-1 = -dR^-1/drho: with alpha = diag - off and r = 1/b the row sum of R^-1,
  // its off-diagonal is r^2 - 2 alpha off - n off^2 and its diagonal that minus alpha^2.
  const double alpha = diag - off, r = 1.0 / b;
  const double w = r * (r + rho / (a * b)) + (rho / (a * b)) * alpha;
  c.V(e) = rho, c.V(e + 1) = 1.0;
  c.V(h) = off, c.V(h + 1) = diag;
  c.V(g) = w, c.V(g + 1) = w - alpha * alpha;
  c.V(g + 2) = off, c.V(g + 3) = diag;
  c.trace(f) = double(n) * (n - 1) * off;
  if (c.tracing())
    LISTLINE(c.run, "CORU " + fmtI(n, 5) + " Rho=" + fmtF(rho, 10, 5) +
                        ", Inverse=" + fmtF(off, 12, 5) + fmtF(diag, 12, 5) + " LogDet=" +
                        fmtF(c.logdet(), 12, 5) + " trdRdRi=" + fmtF(c.trace(f), 12, 5));

  if (c.NV == 1) {
    const double s = uniformVariance(c, f + 1);
    c.V(e + 2) = s, c.V(g + 4) = s, c.V(h + 2) = 1.0 / s;
    c.logdet() += n * std::log(s);
    c.trace(f + 1) = n / s;
    c.rec.A = {kRowUniform, e + 2, e};
    c.rec.B = {kRowUniform, e + 2, h};
    c.deriv(f) = {{kRowUniformDeriv, 1, e}, {kRowUniformInvDeriv, 1, g}};
    c.deriv(f + 1) = {{kRowUniformDeriv, 2, e}, {kRowUniformInvDeriv, 2, g}};
  } else if (c.NV >= 2) {
    for (std::int32_t k = 1; k <= c.NV; ++k) {
      const double s = uniformVariance(c, f + k), root = std::sqrt(s);
      c.V(e + 1 + k) = root, c.V(h + 1 + k) = 1.0 / root, c.V(g + 3 + k) = 1.0 / root;
      c.logdet() += std::log(s);
      c.trace(f + k) = 1.0 / s;
      // The inverse-side forms read the block at g: derivative values, R^-1, 1/sqrt(sigma).
      c.deriv(f + k) = {{kRowUniformDeriv, -1 - k, e}, {kRowUniformInvDeriv, -1 - k, g}};
    }
    c.rec.A = {kRowUniform, -(e + 1), e};
    c.rec.B = {kRowUniform, -(e + 1), h};
    c.deriv(f) = {{kRowUniformDeriv, -1, e}, {kRowUniformInvDeriv, -1, g}};
  } else {
    c.rec.A = {kRowUniform, 0, e};
    c.rec.B = {kRowUniform, 0, h};
    c.deriv(f) = {{kRowUniformDeriv, 0, e}, {kRowUniformInvDeriv, 0, g}};
  }
  return Next::kRecord;
}

}  // namespace korvane::varstruct::detail
