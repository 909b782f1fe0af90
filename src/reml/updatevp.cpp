// One average-information step for all variance parameters: score completion, the AI system
// bordered by the scores with damping of its diagonal, the step size from the relative size
// of the proposed changes, the restraints, and the re-solve with held parameters.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/listing.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "reml/emupdate.h"
#include "reml/reml.h"

namespace korvane::reml {

using jobcontrol::CHANNEL;
using jobcontrol::CHANNELOPEN;
using jobcontrol::fmtE;
using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;
using jobcontrol::QUEUEMESSAGE;
using model::kBoundary;
using model::kBounded;
using model::kBoundHeld;
using model::kCorrelation;
using model::kEMReplaced;
using model::kEMReplacedHeld;
using model::kFixed;
using model::kFree;
using model::kHeldThisUpdate;
using model::kLoading;
using model::kUnrestricted;
using model::kVariance;

namespace {

// A score or a quadratic part above this size is listed ("Score bits") before the addition.
constexpr double kLargeScore = 1000000.0;
// The AI matrix is listed whole in the .ksl listing for fits of fewer parameters than this.
constexpr std::int32_t kListedAIOrder = 10;

// Packed lower triangle by rows, element (i, j) of either triangle.
inline double& at(double* A, std::int64_t i, std::int64_t j) {
  return kernels::PACKEL(A, i, j);
}

// Working state of one update, shared by the steps below. It refers to the job's and the fit's own
// arrays, so a change to a score or a gamma outlives the pass that made it. Indices of score() and
// AI() start at 1 for the scale, and parameter q sits at q + 1.
struct Update {
  Job& job;
  FITSTATE& fit;
  std::int32_t n;
  std::vector<double>& G;     // GAMMAS
  std::vector<std::int32_t>& code;
  std::vector<std::int32_t>& type;
  std::vector<double> g0;     // values on entry (1-based at [q-1])
  std::vector<double> M, tol, x, work;
  double VPen = 1.0;
  RESTRAINCTX rc;
  bool resolved = false;
  bool detailed = false;
  std::int32_t nL = 0;

  double& score(std::int32_t k) { return fit.SCORE[k - 1]; }
  double AI(std::int32_t i, std::int32_t j) { return at(fit.AIM.data(), i, j); }
  bool held(std::int32_t q) const { return code[q - 1] == kFixed || code[q - 1] >= kBoundary; }
};

void writeKsxIteration(Job& job, std::int32_t iter, double logl, double s, std::int32_t slo,
                       const std::vector<double>& tail) {
  if (!CHANNELOPEN(job, kKsx)) return;
  std::ostream& o = CHANNEL(job, kKsx);
  o << "\nIteration " << fmtI(iter, 5) << fmtF(logl, 12, 2) << fmtF(s, 10, 3);
  if (slo >= 0) o << fmtI(slo, 4);
  for (double v : tail) o << fmtF(v, 7, 3);
  o << '\n';
}

void writeGammas(Job& job, int unit, const std::vector<double>& G, std::int32_t count) {
  std::ostream& o = CHANNEL(job, unit);
  o << "Gammas_E73";
  for (std::int32_t q = 1; q <= count; ++q) {
    o << fmtF(G[q - 1], 12, 3);
    if (q % 6 == 0 && q < count) o << "\n";
  }
  o << '\n';
}

// Steps 8.2 - 8.5: builds and damps the bordered system. Returns false when the pass must be
// repeated (scores divided or the loading penalty raised).
bool buildSystem(Update& u) {
  const std::int32_t n = u.n;
  // The packed system has order n + 2: row 1 carries the scores, row 2 the scale, and row q + 2
  // parameter q. With three parameters that is 5 * 6 / 2 = 15 elements.
  u.M.assign(static_cast<std::size_t>(n + 2) * (n + 3) / 2, 0.0);
  double* M = u.M.data();
  if (!u.fit.SCALEFIXED) {
    at(M, 2, 1) = u.score(1);
    at(M, 2, 2) = u.AI(1, 1);
  }
  for (std::int32_t q = 1; q <= n; ++q) {
    // A held parameter gets no row, so its score and diagonal stay zero; solveSystem later
    // discounts the zero pivots that are expected.
    if (u.held(q)) continue;
    at(M, q + 2, 1) = u.score(q + 1);
    for (std::int32_t j = 1; j <= q + 1; ++j) at(M, q + 2, j + 1) = u.AI(q + 1, j);
  }
  double DL = 0, SL = 0, GL = 0, rho = 0;
  std::int32_t nP = 0;
  u.nL = 0;
  for (std::int32_t q = 1; q <= n; ++q) {
    double& d = at(M, q + 2, q + 2);
    const std::int32_t k = u.code[q - 1];
    if (u.type[q - 1] == kLoading && k >= kFree && k <= kUnrestricted) {
      // DL sums the diagonals before damping, so the listed score-to-information ratio does not
      // depend on LPen.
      DL += d;
      d *= u.rc.LPen;
      SL += std::abs(u.score(q + 1));
      GL += std::abs(u.G[q - 1]);
      ++u.nL;
    } else if (k == kFree && d > 0) {
      // d refers into M, so rho below divides by the damped diagonal. It gathers |score| / d /
      // |gamma|, a rough relative change for each free parameter that is not a loading.
      d *= u.VPen;
      ++nP;
      rho += std::abs(u.score(q + 1)) / d / std::abs(u.G[q - 1]);
    }
  }
  if (nP > 1) {
    rho /= nP;
    // Raising VPen to 1.01 also closes this test, so the scores are divided by 3 at most once in
    // an update. The count must exceed half of n + 1 in integer arithmetic: with n = 5, at least
    // four parameters.
    if (u.VPen < sp(1.001f) && rho > 10 && nP > (n + 1) / 2 && !u.resolved) {
      u.VPen = sp(1.01f);
      for (std::int32_t k = 1; k <= n + 1; ++k) u.score(k) /= 3.0;
      if (u.detailed) CHANNEL(u.job, kKsl) << " Scale Load Score/3 " << nP << ' ' << rho << '\n';
      return false;
    }
  }
  if (u.nL > 0) {
    if (u.detailed)
      CHANNEL(u.job, u.job.LISTUNIT)
          << " Loading Score Summary LD UP CV LC: " << fmtI(u.nL, 0) << fmtF(GL / u.nL, 12, 4)
          << fmtG((SL / u.nL) / (DL / u.nL), 12, 4) << fmtG(rho, 12, 4) << fmtG(u.rc.LPen, 12, 4)
          << '\n';
    // rho does not involve LPen, so once it passes 0.8 the passes go on until LPen reaches 1.25.
    // From 1.01 that takes five raises: 1.061, 1.114, 1.169, 1.228, 1.289.
    if (rho > sp(0.8f) && u.rc.LPen < 1.25) {
      u.rc.LPen *= sp(1.05f);
      return false;
    }
  }
  return true;
}

// Steps 8.6 - 8.8: solves and inverts the system, fills AII and reports singularities.
void solveSystem(Update& u) {
  const std::int32_t n = u.n;
  if (u.fit.vcc.read()) VCCFOLDAI(u.M.data(), n, u.fit.vcc);
  u.tol.assign(n + 2, 0.0);
  u.x.assign(n + 2, 0.0);
  u.work.assign(n + 2, 0.0);
  std::int32_t k = 0;
  double logdet = 0.0;
  kernels::SYMABA(u.job, u.M.data(), 2, n + 2, k, logdet, u.tol.data(), u.x.data(),
                  u.work.data(), -3);
  // With a fixed scale, row 2 was left with a zero diagonal by design, which is no fault of the
  // variance model.
  if (u.fit.SCALEFIXED) --k;
  double* AII = u.fit.AII.data();
  // Shifting both indices by one drops the score border, so AII is laid out like AIM, with the
  // scale first and parameter q at q + 1.
  for (std::int32_t i = 1; i <= n + 1; ++i)
    for (std::int32_t j = 1; j <= i; ++j) at(AII, i, j) = at(u.M.data(), i + 1, j + 1);
  for (std::int32_t q = 1; q <= n; ++q) {
    if (at(AII, q + 1, q + 1) != 0.0) continue;
    const std::int32_t c = u.code[q - 1];
    // A zero gamma or a fixed code explains the missing pivot, so it is taken off the count; what
    // remains in k is reported as a real singularity.
    if (u.G[q - 1] == 0.0 || c >= kFixed) --k;
    if (u.fit.ITERNO == 1 && c < kFixed && u.G[q - 1] != 0.0)
      CHANNEL(u.job, kKsr) << " Warn: No information available to update variance parameter " << fmtI(q, 0)
                           << " [" << fmtG(u.G[q - 1], 0, 5) << "]\n";
  }
  if (k > 0) {
    QUEUEMESSAGE(u.job,
                 fmtI(k, 0) + " singularity in AI matrix. Review and revise the variance structure.",
                 jobcontrol::kError);
    if (u.fit.ctl.AIS() == 0) {
      QUEUEMESSAGE(u.job, "Set !AISING to allow Korvane to proceed anyway", jobcontrol::kAbort);
      QUEUEMESSAGE(u.job, "but correcting the issue is better.", jobcontrol::kAbort);
    }
  }
}

double proposed(Update& u, std::int32_t q) { return u.x[q + 1]; }  // x(q+2)

void excessiveLine(Update& u, std::int32_t q, double r) {
  if (!CHANNELOPEN(u.job, kKsl)) return;
  CHANNEL(u.job, kKsl) << "Excessive update U/G U G I" << fmtI(q, 5) << fmtI(u.type[q - 1], 5)
                       << fmtG(r, 14, 6) << fmtG(proposed(u, q), 14, 6) << fmtG(u.G[q - 1], 14, 6)
                       << fmtG(at(u.fit.AII.data(), q + 1, q + 1), 14, 6) << '\n';
}

// Step 9: mean relative change u of the parameters more than half a standard error from zero;
// returns false when the pass must be repeated for a loading.
bool relativeChange(Update& u, double& mean) {
  // The sum starts at 0.2 and is divided by the count plus a half, which tempers a mean over few
  // parameters. One parameter with ratio 2 gives (0.2 + 2) / 1.5 = 1.47; with none counted the
  // result is 0.2.
  double sum = sp(0.2f);
  std::int32_t c = 0;
  std::int32_t& SLO = u.fit.ctl.SLO();
  for (std::int32_t q = 1; q <= u.n; ++q) {
    const double xq = proposed(u, q), g = u.G[q - 1];
    // The comparison is negated so that a NaN from the root of a negative diagonal also skips the
    // parameter.
    if (xq == 0.0 || !(std::abs(g) > 0.5 * std::sqrt(at(u.fit.AII.data(), q + 1, q + 1)))) continue;
    ++c;
    const double r = std::abs(xq / g);
    sum += r;
    if (u.type[q - 1] == 8 && r > 4) {
      excessiveLine(u, q, r);
      // SLO belongs to the fit's controls, not to this pass. VPen and the starting step were
      // already derived from it, so adding 25 does not alter them within this update.
      if (u.rc.STEPSIZE > sp(0.1f)) {
        u.rc.STEPSIZE /= 10;
        SLO += 25;
      }
    }
    if (r > 15) {
      excessiveLine(u, q, r);
      if (u.type[q - 1] == kLoading && u.rc.LPen < sp(1.2f)) {
        u.rc.LPen *= sp(1.1f);
        if (u.job.JOBSTATUS == 0) return false;
      }
      // The cut compounds over parameters. From iteration 3 it stops once the step is at or below
      // 0.1, as in 1, 0.2, 0.04; in the first two iterations there is no such floor.
      if ((u.fit.ITERNO < 3 || u.rc.STEPSIZE > sp(0.1f)) && r > 20) u.rc.STEPSIZE /= 5;
    }
  }
  mean = c > 0 ? sum / static_cast<double>(static_cast<float>(c) + 0.5f) : sum;
  return true;
}

// Re-solve with the held parameters fixed at their new values (after EM replacements).
void resolveHeld(Update& u) {
  // Moves the scores of the parameters not held to the new values of the held ones, to first
  // order: with AI 2 and a change of 0.5 the score drops by 1. The change must be taken before g0
  // is overwritten. Parameters not held return to their entry values, ready for the next step, and
  // the score of the scale is left as it is.
  for (std::int32_t q = 1; q <= u.n; ++q) {
    if (u.code[q - 1] > kHeldThisUpdate) {
      const double delta = u.G[q - 1] - u.g0[q - 1];
      u.g0[q - 1] = u.G[q - 1];
      for (std::int32_t j = 1; j <= u.n; ++j)
        if (u.code[j - 1] < kHeldThisUpdate) u.score(j + 1) -= u.AI(j + 1, q + 1) * delta;
    } else {
      u.G[q - 1] = u.g0[q - 1];
    }
  }
  u.resolved = true;
}

}  // namespace

// Shortens the step S according to the mean relative change; it never lengthens it. A step already
// cut elsewhere is not 1 and skips the first part, which matters because repeated passes call this
// again with the same S.
void STEPSIZERULE(double& S, double mean, std::int32_t iterno, std::int32_t nL, double LPen) {
  // For example, a mean of 20 gives 0.05, a mean of 4 gives 6 * 0.03 + 0.1 = 0.28, and 0.8 gives
  // 0.84. A mean of 0.5 or less keeps the full step.
  if (S == 1.0) {
    if (mean > 10)
      S = 1.0 / mean;
    else if (mean > 1)
      S = (10 - mean) * sp(0.03f) + sp(0.1f);
    else if (mean > 0.5)
      S = 1 - sp(0.2f) * mean;
  }
  // These cuts multiply: 0.84 in the first iteration becomes 0.42, and with loadings and LPen
  // above 1.25 it ends at 0.252.
  if (S > sp(0.6f)) {
    if (iterno == 1 && mean > 0.5) S *= 0.5;
    if (nL > 0) {
      if (LPen > 1.25)
        S *= sp(0.6f);
      else if (LPen > sp(1.02f))
        S *= sp(0.8f);
    }
  }
}

// Limits the new value of parameter q relative to `old`, by its code and type, and may change its
// code. True asks the caller to restore the values and repeat the pass with the shorter step left
// in c. Since the limits are ratios to `old`, they presuppose that it is not zero.
bool RESTRAIN(Job& job, RESTRAINCTX& c, std::int32_t q, double old) {
  double& g = job.fit.params.GAMMAS[q - 1];
  std::int32_t& code = job.fit.params.GAMMASTR[q - 1];
  const std::int32_t type = job.fit.params.GAMMATYPE[q - 1];
  const double unrestrained = g;
  const double r = g / old;
  bool repeat = false;
  if (code == kFree) {
    switch (type) {
      case kVariance:
        // With old 0.5, a proposal of 7 becomes 5 and one of -0.1 becomes 0.035, so a positive
        // variance stays positive. Ratios from 10 to 12 pass unchanged.
        if (r > 12) {
          g = 10 * old;
        } else {
          g = std::max(g, sp(0.07f) * old);
          // Judged on the proposal before the floor, since the floor has already lifted g. The
          // variance must also be tiny and below its previous value.
          if (unrestrained < sp(1e-6f) && job.fit.params.PRVGAMMAS[q - 1] > old && old < 0.0001) code = kBoundHeld;
        }
        break;
      case kCorrelation:
        // A proposal at or past 1 goes only part of the way, depending on the old value: 0.9 moves
        // to 0.957, 0.4 to 0.73, and 0.05 to 0.3. Above 0.996 it is set to 0.9999 and marked
        // bounded.
        if (g >= sp(0.9999f)) {
          if (old > sp(0.996f)) {
            g = sp(0.9999f);
            code = kBounded;
          } else if (old > sp(0.6f)) {
            g = sp(0.33f) * (old + 2);
          } else if (old > sp(0.1f)) {
            g = old + sp(0.33f);
          } else {
            g = sp(0.3f);
          }
        } else if (g > old + sp(0.2f)) {
          g = old + sp(0.2f);
        } else if (g < -0.991) {
          // The larger of the two limits keeps the result above -1: from -0.9 they are -1.1 and
          // -0.957, so -0.957 is taken.
          g = std::max(old - sp(0.2f), sp(0.33f) * (old - 2));
        } else if (g < old - sp(0.3f)) {
          g = old - sp(0.12f);
        } else if (r > 3) {
          g = 3 * old;
        }
        // Keeps the correlation off zero, so that ratios to it stay finite next time; a small
        // negative value also becomes +0.005.
        if (std::abs(g) < sp(0.005f)) g = sp(0.005f);
        break;
      case kLoading:
        if (r > 4 || r < -1) {
          g = r > 4 ? 4 * old : -old;
          if (c.LPen < sp(1.05f)) c.LPen = sp(1.1f);
        }
        // A step of at most 1 falls to 0.8 or less here, below the 0.81 tested, so this does not
        // ask for a second repeat. The limited value then stands.
        if (g != unrestrained && c.STEPSIZE > sp(0.81f)) {
          if (c.detailed)
            CHANNEL(job, job.LISTUNIT) << " E73_444_PRV_UPD_MOD" << fmtI(q, 5) << fmtI(6, 5)
                                       << fmtF(c.STEPSIZE, 12, 4) << fmtF(old, 12, 4)
                                       << fmtF(unrestrained, 12, 4) << fmtF(g, 12, 4) << '\n';
          c.STEPSIZE *= sp(0.8f);
          repeat = true;
        }
        break;
      case 77:
        // For a negative old value this keeps the result between half and double of it: from -1, a
        // proposal of -3 becomes -2 and 0.2 becomes -0.5.
        g = g > 0.5 * old ? 0.5 * old : std::max(g, 2 * old);
        break;
      case 78:
        if (r > 5)
          g = 5 * old;
        else if (r < sp(0.2f))
          g = sp(0.2f) * old;
        break;
      default:
        break;
    }
    if (c.detailed && g != unrestrained && !repeat)
      CHANNEL(job, job.LISTUNIT) << " E73_444_PRV_UPD_MOD" << fmtI(q, 5) << fmtI(type, 5)
                                 << fmtF(old, 12, 4) << fmtF(unrestrained, 12, 4)
                                 << fmtF(g, 12, 4) << '\n';
  } else if (code == kUnrestricted) {
    if (g / old > 12) g = 12 * old;
    if (g / old < -2) g = -2 * old;
  } else if (code == kEMReplaced) {
    // Replaced by the EM value in this update: held by the re-solve, free again afterwards.
    code = kEMReplacedHeld;
    ++c.Nadj;
  }
  return repeat;
}

void UPDATEVP(Job& job, FITSTATE& fit) {
  const std::int32_t n = job.fit.params.NGAMMA;
  Update u{job, fit, n, job.fit.params.GAMMAS, job.fit.params.GAMMASTR, job.fit.params.GAMMATYPE, {}, {}, {}, {}, {}, 1.0, {}};
  kernels::SETPACKOFF(n + 2);
  std::int32_t& SLO = fit.ctl.SLO();
  const double d = fit.LOGLSUM - fit.PREVLOGL;

  // 1. Damping factors.
  u.VPen = static_cast<float>(1.0f + 0.001f * static_cast<float>(SLO));
  u.rc.LPen = sp(1.01f);
  // Gives 1.40 in iteration 1 and 1.04 in iteration 10. Past iteration 11 the formula falls below
  // 1, which would weaken the diagonal; the start of each pass lifts such a value to 1.05.
  if (d > 9 || d < 0 || fit.ITERNO < std::max(10, fit.MAXITER - 10))
    u.rc.LPen = static_cast<float>(1.0f + 0.04f * static_cast<float>(11 - fit.ITERNO));

  // 2. Tracing.
  if (fit.ITERNO > 1 && job.LISTUNIT == kKsl) job.TRACEFLAG = -1;
  u.detailed = job.LISTUNIT == kKsl && fit.ITERNO <= 3;
  u.rc.detailed = u.detailed;

  if (job.TRACEFLAG & 1) jobcontrol::LISTGENERAL(CHANNEL(job, job.LISTUNIT), "Score_M", fit.SCORE, 6, 12, 5);

  // 3. Quadratic parts of the scores; a part that dwarfs the score is listed before it is added.
  const double s = fit.SIGMA2;
  auto scoreBits = [&](std::int32_t k, double part, double a, double b) {
    CHANNEL(job, job.LISTUNIT) << "Score bits" << fmtI(k, 4) << fmtE(u.score(k), 12, 4) << fmtE(part, 12, 4)
                               << fmtE(a, 12, 4) << fmtE(b, 12, 4) << '\n';
  };
  if (std::abs(u.score(1)) > kLargeScore || (u.detailed && std::abs(s * u.AI(1, 1)) > kLargeScore))
    scoreBits(1, s * u.AI(1, 1), s, 0.0);
  u.score(1) += s * u.AI(1, 1);
  for (std::int32_t q = 1; q <= n; ++q) {
    // A parameter at exactly zero gets no quadratic part, so its score stays as the trace step
    // left it.
    if (u.G[q - 1] == 0.0) continue;
    const double part = s * u.AI(q + 1, 1);
    if (u.detailed && (std::abs(u.score(q + 1)) > kLargeScore || std::abs(part) > kLargeScore))
      scoreBits(q + 1, part, job.fit.params.PRVGAMMAS[q - 1], u.G[q - 1]);
    u.score(q + 1) += part;
  }
  if (job.TRACEFLAG & 1) {
    std::ostream& o = CHANNEL(job, job.LISTUNIT);
    o << "Gammas " << fmtG(s, 12, 5);
    for (std::int32_t q = 1; q <= n; ++q) o << fmtG(u.G[q - 1], 12, 5);
    o << '\n';
  }

  // 4. Listings before the step.
  if (job.LISTUNIT == kKsl && n < 124) {
    std::ostream& o = CHANNEL(job, kKsl);
    o << "Score  ";
    for (std::int32_t k = 1; k <= n + 1; ++k) o << fmtG(u.score(k), 12, 5);
    o << '\n';
  }
  if (fit.ITERNO == 1 && CHANNELOPEN(job, kKsx)) {
    writeKsxIteration(job, 0, s, 0.0, -1, {});
    writeGammas(job, kKsx, u.G, n);
  }
  if (job.LISTUNIT == kKsl && n < kListedAIOrder)
    jobcontrol::LISTTRIANGLE(CHANNEL(job, kKsl), "AImatrix", fit.AIM.data(), n + 1, n + 1);

  // 5 - 7.
  if (!fit.SCALEFIXED) u.score(1) = 0.0;
  u.g0.assign(u.G.begin(), u.G.begin() + n);
  // SLO 0 gives 0.9 + 0.1 = 1, the full step that STEPSIZERULE tests for; SLO 25 gives about 0.21.
  u.rc.STEPSIZE = static_cast<float>(3.15f / (static_cast<float>(SLO) + 3.5f) + 0.1f);

  // 8 - 14: the pass, repeated as the damping, the restraints and the re-solve require.
  for (int guard = 0; guard < 1000; ++guard) {
    if (u.rc.LPen < sp(1.001f)) u.rc.LPen = sp(1.05f);
    if (!buildSystem(u)) continue;
    solveSystem(u);
    double mean = 0.0;
    if (!relativeChange(u, mean)) continue;
    STEPSIZERULE(u.rc.STEPSIZE, mean, fit.ITERNO, u.nL, u.rc.LPen);
    if (u.detailed)
      CHANNEL(job, job.LISTUNIT) << " IterNo LogL SLW Scale Step VPen LPen Nadj  "
                                 << fmtI(fit.ITERNO, 0) << fmtF(fit.LOGLSUM, 12, 3) << fmtI(SLO, 4)
                                 << fmtF(mean, 10, 3) << fmtF(u.rc.STEPSIZE, 7, 3)
                                 << fmtF(u.VPen, 7, 3) << fmtF(u.rc.LPen, 7, 3)
                                 << fmtI(u.rc.Nadj, 6) << '\n';
    // The solution is passed from its third element, so entry q - 1 there is the change of
    // parameter q. A false return leaves the loop before the step is added.
    USSAFEGUARD us{u.g0, u.x.data() + 2, u.rc.STEPSIZE, u.VPen, u.rc.Nadj, u.detailed};
    if (!USSAFEGUARDSTAGE(job, fit, us)) break;
    // The step is added to the entry values, so a path back to the top of the loop from here on
    // must first restore the gammas. Those with codes above kHeldThisUpdate keep their new values.
    for (std::int32_t q = 1; q <= n; ++q) u.G[q - 1] += u.rc.STEPSIZE * proposed(u, q);

    // 14. Restraints.
    bool repeat = false;
    // The first parameter that asks for a repeat ends the scan, and the restore also undoes the
    // limits applied to earlier ones. When the job already has a status, the restored values stand
    // and no further pass is made.
    for (std::int32_t q = 1; q <= n && !repeat; ++q) {
      if (!RESTRAIN(job, u.rc, q, u.g0[q - 1])) continue;
      for (std::int32_t j = 1; j <= n; ++j)
        if (u.code[j - 1] <= kHeldThisUpdate) u.G[j - 1] = u.g0[j - 1];
      repeat = job.JOBSTATUS == 0;
      if (!repeat) break;
    }
    if (repeat) continue;
    if (job.JOBSTATUS > 0) break;
    // The resolved flag allows a single re-solve. Without it the count of adjusted parameters,
    // which is not reset here, would start another one after each pass.
    if (u.rc.Nadj > 0 && !u.resolved) {
      resolveHeld(u);
      if (job.JOBSTATUS == 0) continue;
    }
    break;
  }

  // 15. End of the update.
  for (std::int32_t q = 1; q <= n; ++q)
    if (u.code[q - 1] > kHeldThisUpdate) u.code[q - 1] %= kHeldThisUpdate;
  fit.STEPSIZE = u.rc.STEPSIZE;
  writeKsxIteration(job, fit.ITERNO, fit.LOGLSUM, s, SLO, {fit.STEPSIZE, u.VPen, u.rc.LPen});
  if (fit.vcc.read()) VCCFOLDSCORE(fit.AII.data(), job.fit.params.PRVGAMMAS, job.fit.params.GAMMAS, n, fit.vcc);
  // Written after the constraint fold, so the listing shows the values with which the update ends.
  if (CHANNELOPEN(job, kKsx)) writeGammas(job, kKsx, u.G, n);
}

}  // namespace korvane::reml
