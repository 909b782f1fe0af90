// The positive-definiteness safeguard of unstructured (us) matrices and their EM update.
#include "reml/emupdate.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "reml/reml.h"

namespace korvane::reml {

using jobcontrol::CHANNEL;
using jobcontrol::CHANNELOPEN;
using jobcontrol::fmtF;
using jobcontrol::fmtI;
using jobcontrol::QUEUEMESSAGE;
using model::kClassUnstructured;
using model::kEMReplaced;
using model::kFixed;
using model::kFree;
using model::StrucWord;

namespace {

// Zero-based index into a lower triangle packed by rows: (2,1) is position 2, so index 1.
// EMUPDATEUS passes the indices in either order and relies on both naming the same element.
inline std::int64_t tri(std::int64_t a, std::int64_t b) {
  return kernels::SYMPACKPOS(a, b) - 1;
}

// ' E73_US_190 ', label, then the values six to a line in 11.3 fixed notation.
void traceValues(Job& job, const char* label, const double* v, std::int32_t count) {
  std::ostream& o = CHANNEL(job, job.LISTUNIT);
  o << " E73_US_190 " << label << '\n';
  for (std::int32_t k = 0; k < count; ++k) {
    o << fmtF(v[k], 11, 3);
    // A break goes only between full lines, so exactly six values end with a single newline; a
    // count of 0 prints just the label and an empty line.
    if ((k + 1) % 6 == 0 && k + 1 < count) o << '\n';
  }
  o << '\n';
}

// The 2 x 2 listing line of the EM update: three values of each packed matrix and EMfac.
void emLine(Job& job, const double* a, const double* b, std::int32_t EMfac) {
  if (!CHANNELOPEN(job, kKsl)) return;
  std::ostream& o = CHANNEL(job, kKsl);
  o << "E74SSEM";
  for (int k = 0; k < 3; ++k) o << fmtF(a[k], 12, 3);
  for (int k = 0; k < 3; ++k) o << fmtF(b[k], 12, 3);
  o << fmtI(EMfac, 8) << '\n';
}

// Number of singular, zero or negative pivots of the packed matrix T (order m).
std::int32_t badPivots(Job& job, std::vector<double> T, std::int32_t m) {
  // T arrives by value, so the factorisation works on a copy and the caller's trial matrix stays
  // intact.
  std::vector<double> tol(m), x(m), work(m);
  std::int32_t nsing = 0;
  double logdet = 0.0;
  kernels::SYMABA(job, T.data(), 1, m, nsing, logdet, tol.data(), x.data(), work.data(), -1);
  std::int32_t bad = nsing;
  for (double t : tol)
    if (t < 0.0) ++bad;
  return bad;
}

// How a trial ends: only kEM makes the stage replace the record; the other two leave its
// parameters and proposed step alone.
enum class Outcome { kAccepted, kEM, kSkip };

// Steps at the current step size until the trial is positive definite (the step shortened as
// needed) or the EM update must take over.
Outcome trial(Job& job, USSAFEGUARD& u, const model::STRUCREC& rec, std::int32_t j, double S0) {
  const std::int32_t dim = rec.word(StrucWord::kDimension), p = rec.word(StrucWord::kNParameters),
                     f = rec.word(StrucWord::kFirstParameter);
  const double* G = job.fit.params.GAMMAS.data() + f - 1;
  const double* x = u.x + f - 1;
  std::vector<double> T(p);
  for (;;) {
    // Each pass starts again from the current parameters, so a shortened step replaces the earlier
    // trial instead of adding to it.
    for (std::int32_t k = 0; k < p; ++k) T[k] = G[k] + u.STEPSIZE * x[k];
    if (u.detailed) {
      const double sv[2] = {u.STEPSIZE, u.VPen};
      traceValues(job, "StepSZ, VC", sv, 2);
      traceValues(job, "G+sU", T.data(), std::min(6, p));
    }
    // The code of the record's first parameter decides for the whole matrix, and does so before
    // the step has been shortened.
    if (job.fit.params.GAMMASTR[f - 1] != kFree) return Outcome::kSkip;
    if (u.STEPSIZE > sp(0.95f)) {
      double a = sp(0.95f);
      for (std::int32_t d = 1; d <= dim; ++d) {
        const std::int64_t k = tri(d, d);
        // The step that would leave this diagonal 5% of its value: G = 1 and x = -2 give 0.475.
        // With a positive step, x is negative here because G is positive and T is not, so the
        // division is defined.
        if (G[k] > 0.01 && T[k] < sp(-1e-4f)) a = std::min(a, -sp(0.95f) * G[k] / x[k]);
      }
      if (a > sp(0.4f)) {
        u.STEPSIZE *= sp(0.7f);
        continue;
      }
    }
    // A leading variance this small goes straight to EM, with no shorter step tried.
    if (T[0] < 0.0001) return Outcome::kEM;
    const std::int32_t bad = badPivots(job, T, dim);
    if (bad == 0) {
      if (job.LISTUNIT > 6 && u.STEPSIZE < S0)
        CHANNEL(job, job.LISTUNIT) << " US adjust StepSZ EMfac" << fmtI(j, 3)
                                   << fmtF(u.STEPSIZE, 8, 3) << fmtF(-1.0, 8, 1) << '\n';
      return Outcome::kAccepted;
    }
    // This bound ends the loop: from 0.7 one cut gives 0.28, and a further failure then goes to
    // EM.
    if (u.STEPSIZE > sp(0.31f)) {
      u.STEPSIZE *= sp(0.4f);
      u.VPen = sp(1.01f);
      continue;
    }
    if (u.detailed)
      CHANNEL(job, job.LISTUNIT) << " STR LEV Sing StepSz EMfac " << j << ' ' << dim << ' '
                                 << bad << ' ' << static_cast<float>(S0) << ' ' << 1.0f << '\n';
    return Outcome::kEM;
  }
}

}  // namespace

// G is written while G0 is still being read, so the two must not overlap.
void EMUPDATEUS(Job& job, double* G, const double* G0, double* S, double* W, std::int32_t m,
                std::int32_t EMfac) {
  kernels::SETPACKOFF(m);
  const std::int32_t p = m * (m + 1) / 2;
  // An off-diagonal score already covers both symmetric elements, a diagonal one only itself;
  // doubling puts them on one scale. For m = 1, G0 = 2, S = 0.5 and EMfac = 4, S* = 1, the product
  // is 4 and G becomes 3.
  for (std::int32_t a = 1; a <= m; ++a) S[tri(a, a)] *= 2.0;
  // Row a of G0 S*, then its products with the columns of G0 up to the diagonal.
  for (std::int32_t a = 1; a <= m; ++a) {
    for (std::int32_t c = 1; c <= m; ++c) {
      double s = 0.0;
      for (std::int32_t b = 1; b <= m; ++b) s += G0[tri(a, b)] * S[tri(b, c)];
      W[c - 1] = s;
    }
    for (std::int32_t d = 1; d <= a; ++d) {
      double s = 0.0;
      for (std::int32_t c = 1; c <= m; ++c) s += W[c - 1] * G0[tri(c, d)];
      G[tri(a, d)] = s;
    }
  }
  // At this point G holds the undivided product G0 S* G0.
  if (m == 2) emLine(job, S, G, EMfac);
  // A term smaller than its matrix still takes the update as if it had one level.
  const double levels = std::max(EMfac, 1);
  for (std::int32_t k = 0; k < p; ++k) G[k] = G[k] / levels + G0[k];
  if (m == 2) emLine(job, G0, G, EMfac);
  // For example, a leading value of 1 that came out as -0.4 becomes 0.3.
  if (G[0] < 0.0) {
    for (std::int32_t k = 0; k < p; ++k) G[k] = 0.5 * (G0[k] + G[k]);
    QUEUEMESSAGE(job, std::string("Please send this job to ") + kSupportAddress + " ref  E74EM",
                 jobcontrol::kWarning);
  }
  QUEUEMESSAGE(job, "EM update of US structure to keep it positive definite", jobcontrol::kWarning);
}

bool USSAFEGUARDSTAGE(Job& job, FITSTATE& fit, USSAFEGUARD& u) {
  auto& m = job.model;
  for (std::int32_t j = 1; j <= static_cast<std::int32_t>(m.STRUC.size()); ++j) {
    const model::STRUCREC& rec = m.STRUC[j - 1];
    if (rec.word(StrucWord::kClass) != kClassUnstructured) continue;
    const std::int32_t dim = rec.word(StrucWord::kDimension), p = rec.word(StrucWord::kNParameters),
                       f = rec.word(StrucWord::kFirstParameter);
    if (p <= 0 || f < 1 || job.fit.params.GAMMASTR[f - 1] == kEMReplaced) continue;
    // Taken per record, so it includes any shortening kept from records accepted earlier in the
    // loop.
    const double S0 = u.STEPSIZE;
    if (u.detailed) {
      traceValues(job, "Gam", job.fit.params.GAMMAS.data() + f - 1, std::min(6, p));
      traceValues(job, "Upd", u.x + f - 1, std::min(6, p));
    }
    if (trial(job, u, rec, j, S0) != Outcome::kEM) continue;

    // The replaced record takes no step, so its failed shortening must not hold back the other
    // parameters.
    u.STEPSIZE = S0;
    // Scores sit at [q], parameters and steps at [q-1], hence f without the -1. A copy is needed
    // because the update doubles the diagonals in place.
    std::vector<double> S(fit.SCORE.begin() + f, fit.SCORE.begin() + f + p), W(dim);
    // Tested before the update writes anything, so this record keeps its values when the job
    // stops.
    if (job.JOBSTATUS > 0) return false;
    // The divisor is the number of levels: a term of size 30 with dimension 3 gives 10. Integer
    // division can give 0, which the update raises to 1.
    EMUPDATEUS(job, job.fit.params.GAMMAS.data() + f - 1, u.g0.data() + f - 1, S.data(), W.data(), dim,
               rec.word(StrucWord::kTermSize) / dim);
    if (u.detailed) {
      traceValues(job, "Gem", job.fit.params.GAMMAS.data() + f - 1, std::min(6, p));
      traceValues(job, "", nullptr, 0);
    }
    // The update wrote all p elements, so fixed ones get their starting values back. Zero steps
    // keep the later parameter step from moving the new matrix.
    for (std::int32_t q = f; q < f + p; ++q) {
      std::int32_t& code = job.fit.params.GAMMASTR[q - 1];
      if (code == kFree)
        code = kEMReplaced;
      else if (code >= kFixed)
        job.fit.params.GAMMAS[q - 1] = u.g0[q - 1];
      u.x[q - 1] = 0.0;
    }
    // Counts parameters, not matrices: a 3 x 3 record adds 6.
    u.Nadj += p;
  }
  return true;
}

}  // namespace korvane::reml
