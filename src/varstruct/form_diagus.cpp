// Class formers whose parameters are the elements of G itself: the diagonal (class 8) and
// the unstructured (class 9) structures, the latter with its residual pieces for units with
// missing traits.
#include <cmath>
#include <string>

#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "kernels/listing.h"
#include "varstruct/formgi_internal.h"

namespace korvane::varstruct::detail {

using jobcontrol::kAbort;
using jobcontrol::kNote;
using jobcontrol::QUEUEMESSAGE;
using kernels::detail::fmtF;
using kernels::detail::fmtI;

Next FORMDIAG(RecordCtx& c) {
  const std::int32_t n = c.n, f = c.f;
  // Tiny positive variances are fixed at zero for the rest of the fit.
  for (std::int32_t j = f; j < f + n; ++j) {
    const double s = c.gamma(j);
    if (s < kTiny4 && c.job.LISTUNIT >= 13)
      LISTLINE(c.job, "E61diag" + fmtI(j, 6) + fmtI(c.gstr(j), 4) + fmtF(s, 14, 8) +
                          fmtF(c.prvgamma(j), 14, 8));
    if (c.gstr(j) != model::kFixed && s > 0 && s < kTiny5) {
      c.gstr(j) = model::kFixed;
      c.gamma(j) = 0.0;
      c.args.REORDERFLAG = -1;
      QUEUEMESSAGE(c.job, "A small diag() variance component has been fixed at zero.", kNote);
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
      if (c.job.LISTUNIT == 13) LISTLINE(c.job, "E61_222 diag" + fmtI(j, 6) + fmtF(s, 14, 8));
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
