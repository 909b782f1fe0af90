// Relationship-model structures (class 13): M = θ1 K1 + ... + θq Kq, each K the identity or
// the matrix itself of a relationship-matrix entry (dense packed, or diagonal), named by the
// decimal digits of the record's component code, the first component in the units place.
// The pass forms M, inverts it in the value store, and gives each θ its derivative descriptor
// (the component's rows in RWORK) and its trace term tr(M^-1 K).
#include <algorithm>
#include <ostream>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "kernels/kernels.h"
#include "varstruct/formgi_internal.h"

namespace korvane::varstruct {

using jobcontrol::kAbort;

namespace {

// Work reals per row of the dense inverter in its blocked form (from order 100 on).
constexpr std::int64_t kBlockedInverterWidth = 160;
constexpr std::int64_t kBlockedInverterOrder = 100;

// The next component of `code` (its last digit, which is removed).
std::int32_t nextComponent(std::int32_t& code) {
  const std::int32_t g = code % 10;
  code /= 10;
  return g;
}

// The relationship entry g when its matrix can serve as a component of order b, else nullptr
// with the Abort queued (`addLine`: also the entry's fields on the primary results file).
const RELMATENTRY* usableEntry(const RunContext& run, const RELMATINPUT& relmat, std::int32_t g, std::int32_t b,
                               bool addLine) {
  if (g > relmat.NRELMAT || field(relmat.entry(g), kOrder) != b) {
    run.queue("MRM components do not agree in size", kAbort);
    return nullptr;
  }
  const RELMATENTRY& t = relmat.entry(g);
  const std::int64_t kind = field(t, kMatKind);
  if (kind == kDiagonal || kind == kDensePacked) return &t;
  if (kind == kSparseRows) {
    run.queue("MRM sparse component matrix not available", kAbort);
    if (addLine) {
      std::ostream& ksr = run.out(kKsr);
      ksr << " MRM component " << g << " not available or wrong format.!";
      for (std::int64_t w : t) ksr << ' ' << w;
      ksr << '\n';
    }
  } else {
    run.queue("MRM component matrix not available", kAbort);
  }
  return nullptr;
}

}  // namespace

void MRMADD(const RunContext& run, const RELMATINPUT& relmat, double* A, std::int32_t b, std::int32_t first, double w, std::int32_t& code) {
  const std::int64_t m = std::int64_t(b) * (b + 1) / 2;
  if (first == 1) std::fill(A, A + m, 0.0);
  const std::int32_t g = nextComponent(code);
  if (g == 0) {
    for (std::int64_t i = 1; i <= b; ++i) A[kernels::PACKPOS(i, i) - 1] += w;
  } else {
    const RELMATENTRY* t = usableEntry(run, relmat, g, b, true);
    if (t == nullptr) return;
    const double* K = relmat.work.RPTR(field(*t, kMatValues));
    if (field(*t, kMatKind) == kDiagonal) {
      for (std::int64_t i = 1; i <= b; ++i) A[kernels::PACKPOS(i, i) - 1] += w * K[i - 1];
    } else {
      for (std::int64_t e = 0; e < m; ++e) A[e] += w * K[e];
    }
  }
  if (run.tracing() != 0) kernels::PRINTPACKED(run.out(run.listUnit()), "E92_MRM", A, std::min(b, 4));
}

void MRMINFO(const RunContext& run, const RELMATINPUT& relmat, const double* B, std::int32_t b, double& trace, std::int32_t& code, PARDERIV& desc) {
  const std::int32_t g = nextComponent(code);
  trace = 0.0;
  if (g == 0) {
    for (std::int64_t i = 1; i <= b; ++i) trace += B[kernels::PACKPOS(i, i) - 1];
    return;
  }
  const RELMATENTRY* t = usableEntry(run, relmat, g, b, false);
  if (t == nullptr) return;
  const std::int64_t at = field(*t, kMatValues);
  const double* K = relmat.work.RPTR(at);
  if (field(*t, kMatKind) == kDiagonal) {
    desc.A = {kRowDiagonal, 0, at};
    for (std::int64_t i = 1; i <= b; ++i) trace += B[kernels::PACKPOS(i, i) - 1] * K[i - 1];
    return;
  }
  if (run.tracing() != 0) kernels::PRINTPACKED(run.out(run.listUnit()), "E92G", K, std::min(b, 4));
  desc.A = {kRowPacked, 0, at};
  double diag = 0.0, off = 0.0;
  for (std::int64_t i = 1; i <= b; ++i) {
    const double* Bi = B + kernels::PACKPOS(i, 1) - 1;
    const double* Ki = K + kernels::PACKPOS(i, 1) - 1;
    for (std::int64_t j = 0; j < i - 1; ++j) off += Bi[j] * Ki[j];
    diag += Bi[i - 1] * Ki[i - 1];
  }
  trace = diag + 2.0 * off;
}

namespace detail {

Next FORMMRM(RecordCtx& c) {
  const std::int32_t b = c.n;
  const std::int64_t m = std::int64_t(b) * (b + 1) / 2;
  const std::int64_t T = c.args.STRUCTOP;
  if (!TAKEVALUES(c, m)) return Next::kReturn;
  const std::int64_t at = T - m + 1;
  double* M = &c.V(at);
  const std::int32_t stored = c.rec.word(model::StrucWord::kOrder);
  std::int32_t code = stored;
  for (std::int32_t t = 1; t <= c.p; ++t) MRMADD(c.run, c.relmat, M, b, t, c.gamma(c.f + t - 1), code);
  if (c.run.status() != 0) return Next::kReturn;
  std::vector<double> tol(b), work(b >= kBlockedInverterOrder ? kBlockedInverterWidth * b : b);
  double logdet = 0.0;
  std::int32_t zero = 0, nsing = 0, nneg = 0;
  kernels::SMIDENSE(c.run, M, b, logdet, tol.data(), work.data(), zero, nsing, nneg, 0, 0);
  if (zero > 0 || nsing > 0) {
    c.run.queue("Failed to invert mrm() term.", kAbort);
    return Next::kReturn;
  }
  c.rec.A = {kRowNone, 0, 0};  // the rows of M itself are not generated
  c.rec.B = {kRowPacked, 0, at};
  c.logdet() = logdet;
  code = stored;
  for (std::int32_t t = 1; t <= c.p; ++t) {
    const std::int32_t j = c.f + t - 1;
    c.deriv(j) = PARDERIV{};
    MRMINFO(c.run, c.relmat, M, b, c.trace(j), code, c.deriv(j));
  }
  return Next::kRecord;
}

}  // namespace detail

}  // namespace korvane::varstruct
