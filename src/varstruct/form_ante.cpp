// Class former of the ante-dependence structures (class 11): G^-1 = U' I U with U unit lower
// triangular (the inverse of the factor L of G = L D L') and I = D^-1 diagonal; the
// parameters are the packed U (below the diagonal) and I (on it).
#include <cmath>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "jobcontrol/format.h"
#include "varstruct/formgi_internal.h"

namespace korvane::varstruct::detail {

using jobcontrol::kAbort;
using jobcontrol::fmtI;
using model::StrucWord;

namespace {

constexpr std::int32_t kConverted = 11;  // word 5 once the start values are U and I values
constexpr double kHeldI = 1000.0;        // I values at or above this are held

std::int64_t pk(std::int64_t i, std::int64_t j) { return kernels::PACKPOS(i, j); }

// The blocks of the record below the top T (each p positions): G, the L D L' factor of G,
// G^-1 and the parameter values of this pass. Scratch: the working matrix at 1..p, the
// factorisation's scratch vector after it, the Cholesky square at 3p+1..3p+n^2.
struct AnteLayout {
  std::int64_t g, factor, inverse, params;
  AnteLayout(std::int64_t T, std::int64_t p)
      : g(T - p + 1), factor(T - 2 * p + 1), inverse(T - 3 * p + 1), params(T - 4 * p + 1) {}
};

void writeNote(const RunContext& run) {
  std::ostream& out = run.out(kKsr);
  const std::string pad(7, ' ');
  out << '\n'
      << " Note: ANTEdependance parameterization: G=LDL'  where L has 1 on diagonal, \n"
      << pad << "0 above diagonal, U is the inverse of L, D is diagonal and I is inverse of D.\n"
      << pad << "The ANTE variance structure is parameterized in terms of values in U and I\n"
      << pad << "High lag elements in U are zeroed to reduce paramerization.\n"
      << pad << "However, initial values are provided as elements of G \n"
      << pad << "as reasonable values for U and I are very difficult to set.\n";
}

// Copies the parameters into the working matrix and the parameter block.
void loadParams(RecordCtx& c, const AnteLayout& at) {
  for (std::int32_t q = 0; q < c.p; ++q) {
    c.V(1 + q) = c.gamma(c.f + q);
    c.V(at.params + q) = c.gamma(c.f + q);
  }
}

// First iteration: marks types and held lags, and (when not done before) converts the G
// start values into U and I. Returns false when the start values cannot be factorised.
bool convertStartValues(RecordCtx& c, const AnteLayout& at) {
  const std::int32_t n = c.n, f = c.f, k = c.rec.word(StrucWord::kOrder);
  if (c.tracing()) writeNote(c.run);
  const std::int32_t diagCode = c.gstr(f);
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = 1; j <= i; ++j) {
      const auto q = static_cast<std::int32_t>(pk(i, j));
      c.V(q) = c.gamma(f + q - 1);
      c.gtype(f + q - 1) = i == j ? model::kTypeI : model::kTypeU;
      if (i - j > k) c.gstr(f + q - 1) = model::kFixed;
      if (i == j) c.gstr(f + q - 1) = diagCode;
    }
  }
  if (c.rec.word(StrucWord::kVariant) == 0) {
    if (c.tracing()) LISTPACKED(c.run, "ANTE init", &c.V(1), n);
    double logdet = 0.0;
    std::int32_t mode = -99, rank = n, count = 0;
    auto& iw = c.args.IWORKAREA;
    if (iw.size() < static_cast<std::size_t>(2 * n)) iw.resize(2 * n);
    kernels::PACKEDPIVOTLDL(c.args.STRUCVALUES, 0, c.p, logdet, iw.data(), iw.data() + n, mode,
                            rank, count);
    if (mode != 0 || count != 0) return false;
    c.logdet() = logdet;
    c.rec.word(StrucWord::kVariant) = kConverted;
  }
  if (c.tracing()) LISTPACKED(c.run, "ANTE U\\I", &c.V(1), n);
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = 1; j <= i; ++j) {
      const auto q = static_cast<std::int32_t>(pk(i, j));
      if (i - j > k) c.V(q) = 0.0;
      c.gamma(f + q - 1) = c.V(q);
      c.V(at.params + q - 1) = c.V(q);
      if (i == j && c.V(q) >= kHeldI) c.gstr(f + q - 1) = model::kFixed;
    }
  }
  return true;
}

// Later iterations: a free I value that reached 1000 is set to 1000 and held.
void holdLargeI(RecordCtx& c) {
  for (std::int32_t i = 1; i <= c.n; ++i) {
    const auto j = c.f + static_cast<std::int32_t>(pk(i, i)) - 1;
    if (c.gamma(j) >= kHeldI && c.gstr(j) != model::kFixed) {
      c.gamma(j) = kHeldI;
      c.gstr(j) = model::kFixed;
    }
  }
}

// G^-1 = U' I U from the working matrix (copied into its block), then G by Cholesky.
// G^-1 is positive definite exactly when every I is positive; otherwise the inverter is not
// called, so that a retry from damped values remains possible.
bool formInverseAndG(RecordCtx& c, const AnteLayout& at, std::int32_t& info) {
  bool positive = true;
  for (std::int32_t i = 1; i <= c.n; ++i) positive = positive && c.V(pk(i, i)) > 0.0;
  kernels::PACKEDLDLPRODUCT(&c.V(1), c.n);
  std::copy(&c.V(1), &c.V(1) + c.p, &c.V(at.inverse));
  if (c.tracing()) LISTPACKED(c.run, "ANTE U'IU", &c.V(1), c.n);
  info = 0;
  if (!positive) return false;
  double logdet = 0.0;
  kernels::SMILM(c.run, &c.V(1), &c.V(3 * std::int64_t(c.p) + 1), c.n, logdet, 0, info);
  return info == 0;
}

void writeDerivatives(RecordCtx& c, const AnteLayout& at) {
  const std::int32_t n = c.n, f = c.f;
  for (std::int32_t i = 1; i <= n; ++i) {
    c.trace(f + static_cast<std::int32_t>(pk(i, i)) - 1) = -c.V(at.factor + pk(i, i) - 1);
    for (std::int32_t j = 1; j <= i; ++j) {
      const auto q = static_cast<std::int32_t>(pk(i, j)) - 1;  // 0-based packed position
      const std::int32_t param = f + q;
      if (i != j) c.trace(param) = 0.0;  // |G| does not depend on U
      PARDERIV& d = c.deriv(param);
      if (c.gstr(param) == model::kFixed) {
        d = {{kRowAnteDerivBase + 1, -1, 0}, {kRowAnteDerivBase + 1, -1, 0}};
      } else {
        const std::int64_t code = kRowAnteDerivBase + 1 + q, s = i == j ? -i : i;
        d = {{code, s, at.factor}, {code, s, -at.params}};
      }
      if (c.tracing() && n <= 4)
        LISTLINE(c.run, " ANTE_LBRI" + fmtI(d.A.CODE, 6) + fmtI(d.A.W2, 6) + fmtI(d.A.W3, 10) +
                            fmtI(d.B.CODE, 6) + fmtI(d.B.W2, 6) + fmtI(d.B.W3, 10));
    }
  }
}

}  // namespace

Next FORMANTE(RecordCtx& c) {
  const std::int32_t n = c.n;
  if (n == 1) {
    // From the next pass an identity scaled by its one parameter, the 1 x 1 G itself.
    c.rec.word(StrucWord::kClass) = 0;
    c.rec.word(StrucWord::kVariant) = 1;
    return Next::kRecord;
  }
  const std::int64_t p = c.p;
  if (p != std::int64_t(n) * (n + 1) / 2) return Next::kErrorExit;
  const std::int64_t T = c.args.STRUCTOP;
  if (!TAKEVALUES(c, 4 * p, 3 * p + std::int64_t(n) * n)) return Next::kReturn;
  const AnteLayout at(T, p);

  if (c.args.ITERNO == 1) {
    if (!convertStartValues(c, at)) return Next::kErrorExit;
  } else {
    holdLargeI(c);
    loadParams(c, at);
  }

  for (int attempt = 0;; ++attempt) {
    std::int32_t info = 0;
    if (formInverseAndG(c, at, info)) break;
    if (c.args.ITERNO > 1 && attempt < 2) {
      // Step back two thirds of the way towards the previous parameters and try again.
      for (std::int32_t j = c.f; j < c.f + c.p; ++j)
        c.gamma(j) = (2.0 * c.prvgamma(j) + c.gamma(j)) / 3.0;
      loadParams(c, at);
      LISTPACKED(c.run, "ANTE mod", &c.V(1), n);
      continue;
    }
    c.run.queue("Failed to invert ANTE structure", kAbort);
    LISTPACKED(c.run, "ANTE UIU", &c.V(at.inverse), n);
    return Next::kErrorExit;
  }

  // G and its L D L' factor (pivots d_i) for the log-determinant and the derivatives.
  std::copy(&c.V(1), &c.V(1) + p, &c.V(at.g));
  double logdet = 0.0;
  std::int32_t mode = -98, rank = n, count = 0;
  auto& iw = c.args.IWORKAREA;
  if (iw.size() < static_cast<std::size_t>(2 * n)) iw.resize(2 * n);
  kernels::PACKEDPIVOTLDL(c.args.STRUCVALUES, 0, p, logdet, iw.data(), iw.data() + n, mode, rank,
                          count);
  c.logdet() = logdet;
  std::copy(&c.V(1), &c.V(1) + p, &c.V(at.factor));
  if (c.tracing()) LISTPACKED(c.run, "ANTE LDL", &c.V(at.g), n);

  c.rec.A = {kRowPacked, -1, at.g};
  c.rec.B = {kRowPacked, -1, at.inverse};
  writeDerivatives(c, at);
  return Next::kRecord;
}

}  // namespace korvane::varstruct::detail
