// Class formers whose parameters are the elements of G itself: the diagonal (class 8) and
// the unstructured (class 9) structures, the latter with its residual pieces for units with
// missing traits.
#include <cmath>
#include <string>

#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "jobcontrol/format.h"
#include "varstruct/formgi_internal.h"

namespace korvane::varstruct::detail {

using jobcontrol::kAbort;
using jobcontrol::kNote;
using jobcontrol::fmtF;
using jobcontrol::fmtI;

Next FORMDIAG(RecordCtx& c) {
  const std::int32_t n = c.n, f = c.f;
  // Tiny positive variances are fixed at zero for the rest of the fit.
  for (std::int32_t j = f; j < f + n; ++j) {
    const double s = c.gamma(j);
    if (s < kTiny4 && c.run.listUnit() >= 13)
      LISTLINE(c.run, "E61diag" + fmtI(j, 6) + fmtI(c.gstr(j), 4) + fmtF(s, 14, 8) +
                          fmtF(c.prvgamma(j), 14, 8));
    if (c.gstr(j) != model::kFixed && s > 0 && s < kTiny5) {
      c.gstr(j) = model::kFixed;
      c.gamma(j) = 0.0;
      c.args.REORDERFLAG = -1;
      c.run.queue("A small diag() variance component has been fixed at zero.", kNote);
    }
  }
  const std::int64_t T = c.args.STRUCTOP;
  if (!TAKEVALUES(c, 2 * std::int64_t(n))) return Next::kReturn;
  const std::int64_t values = T - n + 1, inverse = T - 2 * n + 1;
  for (std::int32_t k = 0; k < n; ++k) c.V(values + k) = c.gamma(f + k);

  for (std::int32_t k = 1; k <= n; ++k) {
    const std::int32_t j = f + k - 1;
    double& s = c.V(values + k - 1);
    // A variance constrained to zero, or a negative one that is not unrestricted, is held
    // at zero.
    if (c.gstr(j) == model::kZero || (c.gstr(j) < model::kZero && s < 0)) {
      if (c.run.listUnit() == kKsl) LISTLINE(c.run, "E61_222 diag" + fmtI(j, 6) + fmtF(s, 14, 8));
      c.gstr(j) = model::kFixed;
      c.gamma(j) = 0.0;
      s = 0.0;
    }
    c.gtype(j) = model::kVariance;
    if (s != 0.0) {
      c.V(inverse + k - 1) = 1.0 / s;
      c.logdet() += std::log(std::abs(s));
      c.trace(j) = 1.0 / s;
    } else {
      c.V(inverse + k - 1) = 0.0;
      c.trace(j) = 0.0;
    }
    c.deriv(j) = {{kRowUnitDiagonal, c.v3pos, k}, {kRowUnitInvDeriv, c.v2pos, k}};
  }
  c.rec.A = {kRowDiagonal, c.v3pos, values};
  c.rec.B = {kRowDiagonal, c.v2pos, inverse};
  return Next::kRecord;
}

}  // namespace korvane::varstruct::detail

namespace korvane::varstruct::detail {

namespace {

std::int64_t packedPos(std::int64_t i, std::int64_t j) { return kernels::PACKPOS(i, j); }

void listValues(const RunContext& run, const std::string& label, std::int32_t r, const double* a,
                std::int64_t count) {
  std::string line = label + fmtI(r, 5);
  for (std::int64_t k = 0; k < count; ++k) {
    if (k == 6 || k == 10 || k == 15) {  // lines of 6, 4, 5 and 6 values
      LISTLINE(run, line);
      line = std::string(label.size() + 5, ' ');
    }
    line += jobcontrol::fmtES(a[k], 12, 4);
  }
  LISTLINE(run, line);
}

// The residual pieces of a class-9 record for its missing-value patterns (the entries of
// RPATTERNTAB from the cursor on that belong to record r). T is the top before the record.
Next formPieces(RecordCtx& c, std::int64_t T, double logdetR, std::size_t& cursor) {
  const auto& tab = c.args.RPATTERNTAB;
  if (cursor >= tab.size() || tab[cursor].RECORD > c.r) return Next::kRecord;
  if (tab[cursor].RECORD < c.r) {
    c.run.queue("NECODE 1", kAbort);
    std::string line = "E61F_300_Ecode" + fmtI(std::int64_t(cursor) + 1, 6) +
                       fmtI(std::int64_t(tab.size()), 6) + fmtI(c.r, 6);
    for (const RPATTERN& e : tab) line += fmtI(e.MASK, 8) + fmtI(e.RECORD, 5) + fmtI(e.COUNT, 8);
    LISTLINE(c.run, line);
  }
  const std::int64_t p = c.p;
  const std::int32_t n = c.n;
  // The complete pattern: every unit contributes the full trace terms.
  for (std::int32_t j = c.f; j < c.f + c.p; ++j) c.trace(j) *= tab[cursor].COUNT;
  if (!TAKEVALUES(c, 1)) return Next::kReturn;
  c.V(T - 2 * p) = logdetR;
  ++cursor;

  if (c.args.RWORKAREA.size() < static_cast<std::size_t>(3 * p + n))
    c.args.RWORKAREA.resize(3 * p + n);
  if (c.args.IWORKAREA.size() < static_cast<std::size_t>(n)) c.args.IWORKAREA.resize(n);
  const double* R = &c.V(T - p + 1);
  for (; cursor < tab.size() && tab[cursor].RECORD == c.r; ++cursor) {
    if (!TAKEVALUES(c, p + 1)) return Next::kReturn;
    double* piece = &c.V(c.args.STRUCTOP + 1);
    std::fill(piece, piece + p + 1, 0.0);
    if (!FORMRPIECE(c.run, piece, R, n, tab[cursor], c.args.RWORKAREA.data(),
                    c.args.IWORKAREA.data(), &c.trace(c.f), c.args.NEDF))
      continue;
    if (c.run.listUnit() == kKsl && p <= 10) {
      std::string line = " Ecode" + fmtI(tab[cursor].MASK, 6) + fmtI(tab[cursor].COUNT, 8);
      for (std::int64_t k = 0; k <= p; ++k) line += fmtF(piece[k], 12, 5);
      LISTLINE(c.run, line);
    }
  }
  return Next::kRecord;
}

}  // namespace

Next FORMUS(RecordCtx& c, std::size_t& patternCursor) {
  const std::int32_t n = c.n, f = c.f;
  const std::int64_t p = c.p;
  if (p != std::int64_t(n) * (n + 1) / 2) return Next::kErrorExit;
  for (std::int32_t j = f; j < f + c.p; ++j) {
    if (c.gstr(j) == model::kZero) c.gamma(j) = 0.0;
    if (c.gamma(j) == 0.0) c.gstr(j) = model::kFixed;
  }
  const std::int64_t T = c.args.STRUCTOP;
  // The absorber's three work vectors lie just below the new top.
  if (!TAKEVALUES(c, 2 * p, 3 * std::int64_t(n))) return Next::kReturn;
  const std::int64_t values = T - p + 1, inverse = T - 2 * p + 1;
  for (std::int64_t q = 0; q < p; ++q) {
    c.V(values + q) = c.gamma(f + static_cast<std::int32_t>(q));
    c.V(inverse + q) = c.V(values + q);
  }
  double* work = &c.V(c.args.STRUCTOP - 3 * std::int64_t(n) + 1);
  std::int32_t nsing = 0;
  double logdet = 0.0;
  kernels::SYMABA(c.run, &c.V(inverse), 1, n, nsing, logdet, work, work + n, work + 2 * n, -3);
  if (nsing > 0) {
    c.run.queue("Singularity in US structure", kAbort);
    if (c.tracing()) listValues(c.run, "US err", c.r, &c.V(inverse), std::min<std::int64_t>(p, 6));
    return Next::kRecord;
  }
  if (c.tracing()) {
    listValues(c.run, "US ", c.r, &c.V(values), std::min<std::int64_t>(p, 21));
    listValues(c.run, "US inv", c.r, &c.V(inverse), std::min<std::int64_t>(p, 21));
  }
  // tr(G^-1 dG/dg_ij) = 2 (G^-1)_ij off the diagonal, (G^-1)_ii on it.
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = 1; j <= i; ++j) {
      const std::int64_t q = packedPos(i, j);
      const std::int32_t param = f + static_cast<std::int32_t>(q) - 1;
      const bool diag = i == j;
      c.trace(param) = (diag ? 1.0 : 2.0) * c.V(inverse + q - 1);
      c.gtype(param) = diag ? model::kVariance : model::kCovariance;
      if (c.gamma(param) != 0.0) {
        const std::int64_t pair = PAIRCODE(i, j, n);
        c.deriv(param) = {{kRowUnitPair, 0, pair}, {kRowUnitInvDeriv, 0, pair}};
      } else {
        c.deriv(param) = {{kRowUnitPair, 0, 0}, {kRowUnitPair, 0, 0}};
      }
    }
  }
  c.rec.A = {kRowPacked, 0, values};
  c.rec.B = {kRowPacked, 0, inverse};
  c.logdet() = logdet;
  if (c.args.RPATTERNTAB.empty()) return Next::kRecord;
  return formPieces(c, T, logdet, patternCursor);
}

}  // namespace korvane::varstruct::detail
