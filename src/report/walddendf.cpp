// Denominator degrees of freedom (and the scaling Lambda) of the conditional Wald tests from
// the re-solved dense blocks: each block is inverted row by row in the conditional model of
// its entry, differenced against the estimates' inverse, and the per-term quantities A1, A2
// give the df by moment matching.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"
#include "report/wald.h"

namespace korvane::report {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;
using jobcontrol::padText;
using kernels::PACKEL;
using model::kClassIdentity;
using model::kFixed;
using model::StrucWord;
using model::TermWord;

namespace {

// Places the fixed entries in the dense equations. Equation 1 is the response, so entry 1 starts
// at equation 2 and each entry follows the one before it; entries 1..NT are the tested ones.
struct Terms {
  std::int32_t NFIXED = 0, NT = 0, NDENSEINV = 0;
  std::vector<std::int32_t> size, first, last, q;  // 1-based by entry
  std::vector<std::string> name;
  // Returns 0 for an equation outside the tested entries, including the response; invertSlot
  // relies on this to keep its current flags there.
  std::int32_t entryOf(std::int32_t r) const {
    for (std::int32_t t = 1; t <= NT; ++t)
      if (r >= first[t] && r <= last[t]) return t;
    return 0;
  }
};

Terms fixedTerms(Job& job, std::int32_t ndense) {
  Terms T;
  const auto& terms = job.model.MODELTERMS;
  T.NFIXED = job.model.NFIXED;
  T.NT = T.NFIXED;
  T.NDENSEINV = ndense;
  // A last fixed entry with a nonzero link is not tested: NT drops by one and its size comes off
  // the range to invert. With 40 dense equations and such an entry of size 5, the inversion stops
  // at row 35.
  if (T.NFIXED >= 1 && terms[T.NFIXED - 1].word(TermWord::kLink) != 0) {
    T.NT = T.NFIXED - 1;
    T.NDENSEINV = ndense - terms[T.NFIXED - 1].word(TermWord::kSize);
  }
  T.size.assign(T.NFIXED + 1, 0);
  T.first = T.last = T.q = T.size;
  T.name.assign(T.NFIXED + 1, std::string());
  std::int32_t eq = 2;
  for (std::int32_t t = 1; t <= T.NFIXED; ++t) {
    T.size[t] = terms[t - 1].word(TermWord::kSize);
    T.first[t] = eq;
    T.last[t] = eq + T.size[t] - 1;
    eq += T.size[t];
    T.q[t] = terms[t - 1].word(TermWord::kConstraint);
    const std::int32_t v = std::abs(terms[t - 1].word(TermWord::kVariable));
    if (v >= 1 && v <= static_cast<std::int32_t>(job.data.VARTABLE.size())) T.name[t] = job.data.VARTABLE[v - 1].NAME;
  }
  return T;
}

// One line of the flag listing: (1X, A24, I5, I3, 50I2).
void flagLine(std::ostream& out, const std::string& name, std::int32_t df, const std::vector<std::int32_t>& flags) {
  out << ' ' << padText(name, 24) << fmtI(df, 5);
  for (std::size_t k = 0; k < flags.size(); ++k) out << fmtI(flags[k], k == 0 ? 3 : 2);
  out << '\n';
}

// Inverts a re-solved slot row by row, each entry's rows in the model of its conditional
// test (the response, the entries above it and those marked "C").
void invertSlot(Job& job, const Terms& T, FIXTERMVIEW tab, const double* slot, const double* Vhat,
                std::int32_t n, double* M, bool listFlags) {
  // M starts as the factorised slot and turns into the inverse from the top row down. Row r needs
  // only its own factor row and the finished rows above it, so the rows must be taken in
  // increasing order. Rows after NDENSEINV keep their factor values.
  std::copy(slot, slot + static_cast<std::int64_t>(n) * (n + 1) / 2, M);
  PACKEL(M, 2, 1) = 0.0;
  // A negligible diagonal in the converged inverse marks a singular equation. Its elements are set
  // to zero here instead of dividing by its pivot, and the same is done for later rows below.
  if (std::abs(PACKEL(Vhat, 2, 2)) < 1e-10)
    for (std::int32_t r = 2; r <= n; ++r) PACKEL(M, r, 2) = 0.0;
  else
    PACKEL(M, 2, 2) = 1.0 / PACKEL(M, 2, 2);
  std::vector<double> flag(n + 1, 1.0), c(n + 1);
  std::ostream& ksx = CHANNEL(job, kKsx);
  if (listFlags && T.NT >= 1) {
    const std::vector<std::int32_t> ones(T.NT, 1);
    flagLine(ksx, T.name[1], tab.at(2, 1), ones);
  }
  std::int32_t current = T.entryOf(2);
  for (std::int32_t r = 3; r <= T.NDENSEINV; ++r) {
    const std::int32_t t = T.entryOf(r);
    if (t != current && t >= 1) {
      current = t;
      // The flags of all earlier equations are reset before the new entry's exclusions are set,
      // since an entry left out for one test may belong to the model of the next. Exclusions come
      // from the zeros in row t + 1 of `tab`, so the -1 marks written by WALDFTESTS must already
      // be there.
      std::fill(flag.begin() + 1, flag.begin() + T.last[t - 1] + 1, 1.0);
      for (std::int32_t j = 1; j < t; ++j)
        if (tab.at(t + 1, j) == 0)
          for (std::int32_t e = T.first[j]; e <= T.last[j]; ++e) flag[e] = 0.0;
      if (listFlags) {
        std::vector<std::int32_t> shown;
        // Shows at most the last 50 flags, which is what the listing format has room for.
        for (std::int32_t e = std::max(1, T.last[t - 1] - 49); e <= T.last[t - 1]; ++e)
          shown.push_back(static_cast<std::int32_t>(flag[e]));
        flagLine(ksx, T.name[t], tab.at(t + 1, t), shown);
      }
    }
    if (std::abs(PACKEL(Vhat, r, r)) < 1e-25) {
      for (std::int32_t j = 1; j <= r; ++j) PACKEL(M, r, j) = 0.0;
      continue;
    }
    // Zeroing the factor element of an excluded equation removes its contribution to this row
    // before the multipliers are formed.
    for (std::int32_t k = 2; k < r; ++k) PACKEL(M, r, k) *= flag[k];
    const double d = PACKEL(M, r, r);
    // The multipliers must be saved first, because the next loop overwrites the row they come
    // from. With pivot d = 4, factor element 2 and a finished M(2,2) = 0.5, c = -0.5, so M(3,2) =
    // -0.25 and M(3,3) = 0.25 + 0.5 * 0.25 = 0.375, the inverse of (3, 2; 2, 4).
    for (std::int32_t k = 2; k < r; ++k) c[k] = -PACKEL(M, r, k) / d;
    for (std::int32_t j = 2; j < r; ++j) {
      double s = 0.0;
      for (std::int32_t k = 2; k < r; ++k) s += c[k] * PACKEL(M, k, j);
      PACKEL(M, r, j) = s;
    }
    double s = 1.0 / d;
    for (std::int32_t k = 2; k < r; ++k) s += c[k] * PACKEL(M, r, k);
    PACKEL(M, r, r) = s;
  }
}

// Packed diagonal block of equations first..first+size-1.
std::vector<double> block(const double* M, std::int32_t first, std::int32_t size) {
  std::vector<double> b(static_cast<std::size_t>(size) * (size + 1) / 2);
  for (std::int32_t i = 1; i <= size; ++i)
    for (std::int32_t j = 1; j <= i; ++j) PACKEL(b.data(), i, j) = PACKEL(M, first + i - 1, first + j - 1);
  return b;
}

// Full n x n product T P of two packed symmetric matrices (row-major).
std::vector<double> WALDDERIV(const std::vector<double>& T, const std::vector<double>& P, std::int32_t n) {
  std::vector<double> Q(static_cast<std::size_t>(n) * n, 0.0);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t k = 1; k <= n; ++k) {
      const double t = PACKEL(T.data(), i, k);
      // Negligible elements, such as those of dropped equations, are passed over, which also saves
      // the inner loop.
      if (std::abs(t) < 1e-12) continue;
      for (std::int32_t j = 1; j <= n; ++j) Q[(i - 1) * n + j - 1] += t * PACKEL(P.data(), k, j);
    }
  return Q;
}

double traceOf(const std::vector<double>& A, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i) s += A[static_cast<std::size_t>(i) * n + i];
  return s;
}

// Trace of A B taken directly as the sum of A(i,k) B(k,i), so the product matrix is never formed.
double traceProduct(const std::vector<double>& A, const std::vector<double>& B, std::int32_t n) {
  double s = 0.0;
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t k = 0; k < n; ++k) s += A[static_cast<std::size_t>(i) * n + k] * B[static_cast<std::size_t>(k) * n + i];
  return s;
}

// Simple variance-component model: single-parameter random terms held below code 4, and the
// residual the scale or one identity with one parameter (returned in r).
bool simpleComponents(Job& job, std::int32_t& r) {
  const auto& m = job.model;
  bool anyRandom = false;
  for (std::size_t i = m.NFIXED; i < m.MODELTERMS.size(); ++i) {
    const std::int32_t link = m.MODELTERMS[i].word(TermWord::kLink);
    // A link outside 1..10000 or past the parameter count is not a single parameter, and a
    // constraint code of kFixed or above rules the model out as well.
    if (link < 1 || link > 10000 || link > job.parameters().count() || job.parameters().constraint(link) >= kFixed) return false;
    anyRandom = true;
  }
  r = 0;
  if (m.RESIDTERMS.size() > 1) return false;
  if (m.RESIDTERMS.size() == 1) {
    const std::int32_t link = m.RESIDTERMS[0].word(TermWord::kLink);
    // Link 10001 means structure record 1, which is STRUC[0]. With no residual term at all, r
    // stays 0 and the scale is the residual variance.
    if (link != 10001 || m.STRUC.empty()) return false;
    const auto& s = m.STRUC[0];  // record link mod 10000
    if (s.word(StrucWord::kClass) != kClassIdentity || s.word(StrucWord::kNParameters) != 1) return false;
    r = s.word(StrucWord::kFirstParameter);
  }
  return anyRandom;
}

}  // namespace

// Gets the df of each entry from the inverse blocks at the estimates and at the raised parameters.
// The F column is built from words 1..NFIXED of `ftest`, and the inversion reads the marks in
// `tab`, so WALDFTESTS has to run first.
void WALDDENDF(Job& job, const DDFAREA& area, const double* aii, double* ftest, FIXTERMVIEW tab,
               const double* converged, double sigma2, std::int32_t nedf, double step) {
  const std::int32_t n = area.NDENSE, ng = job.parameters().count();
  DDFCONTEXT ctx;
  ctx.NGAMMA = ng;
  ctx.SIGMA2 = sigma2;
  ctx.VALUES = job.parameters().values();
  ctx.AII = aii;
  // The scale comes first with number NGAMMA + 1, which is also the slot of the estimates, so the
  // first pass of the loop below yields the reference inverse.
  ctx.L.push_back(ng + 1);
  // The step is relative to the parameter value, so a parameter at zero would give a zero divisor
  // in the difference quotient; it is left out, as is a missing one.
  for (std::int32_t p = 1; p <= ng; ++p)
    if (job.parameters().value(p) != 0.0 && job.parameters().value(p) != MISSINGVALUE8) ctx.L.push_back(p);
  const std::int32_t NP = static_cast<std::int32_t>(ctx.L.size());
  // On this return nothing is written to the DenDF words of `ftest`.
  if (ng > 100 || NP > 99 || ng == 0) return;
  const Terms T = fixedTerms(job, n);
  ctx.NT = T.NT;
  std::ostream& ksx = CHANNEL(job, kKsx);

  // Reference: the converged inverse with its first column cleared.
  std::vector<double> ref(converged, converged + area.DENSELEN);
  for (std::int32_t r = 1; r <= n; ++r) PACKEL(ref.data(), r, 1) = 0.0;
  std::vector<std::vector<double>> inv(NP, std::vector<double>(area.DENSELEN, 0.0));
  for (std::int32_t k = 1; k <= NP; ++k) {
    const std::int32_t p = ctx.L[k - 1];
    const double* slot = area.slot(p);
    std::vector<double>& M = inv[k - 1];
    // An empty slot leaves its matrix at zero, so a parameter without a re-solved block adds
    // nothing to A1 and A2.
    if (slot[0] == 0.0 || slot[0] == MISSINGVALUE8) continue;
    invertSlot(job, T, tab, slot, converged, n, M.data(), k == 1);
    if (k >= 2) {
      // Up to 50000 packed elements (n = 315 gives 49770) the difference is taken against the
      // estimates' slot inverted in the same conditional way; larger blocks use the converged
      // inverse.
      const double* R = area.DENSELEN <= 50000 ? inv[0].data() : ref.data();
      // The slot was solved at value * (1 + step), so the change in the parameter is step * value:
      // 0.005 for a value of 0.5 and a step of 0.01.
      const double h = step * job.parameters().value(p);
      for (std::int64_t i = 0; i < area.DENSELEN; ++i) M[i] = (M[i] - R[i]) / h;
    }
    if (n < 120) ksx << fmtG(M[area.DENSELEN - 1], 12, 4) << "\n\n";
  }

  std::int32_t r = 0;
  if (simpleComponents(job, r)) {
    // RESIDPARAM must be set before the call, since STRATUMVAR receives it through the context.
    ctx.RESIDPARAM = r;
    job.reportwords.RESSTRATDF = STRATUMVAR(job, ctx).RESSTRATDF;
  }
  if (ng <= 3) {
    const std::int32_t len = (ng + 1) * (ng + 2) / 2;
    std::int32_t k = 0;
    for (std::int32_t row = 1; row <= ng + 1 && k < len; ++row) {
      for (std::int32_t j = 1; j <= row && k < len; ++j, ++k) ksx << fmtF(aii[k], 12, 5);
      if (row == 1) ksx << " AIinv";
      ksx << '\n';
    }
  }

  std::vector<double> lambda(T.NT + 1, 1.0), ddf(T.NT + 1, 0.0);
  double biggest = nedf;
  for (std::int32_t t = 1; t <= T.NT; ++t) {
    const std::int32_t q = T.q[t], sz = T.size[t];
    // Entries without numerator df keep df 0 and Lambda 1, and the table below skips them too.
    if (q <= 0) continue;
    bool rounding = false;
    std::vector<double> Tb = block(inv[0].data(), T.first[t], sz);
    if (sz == 1) {
      if (Tb[0] < 1e-20) {
        CHANNEL(job, kKsl) << "KNWD296 " << Tb[0] << '\n';
        jobcontrol::QUEUEMESSAGE(job, "Scale problem calculating DenDF for " + padText(T.name[t], 40), jobcontrol::kWarning);
      } else {
        Tb[0] = 1.0 / Tb[0];
      }
    } else {
      std::vector<double> tol(sz), work(std::max<std::int32_t>(sz, 160) * sz);
      double logdet = 0.0;
      std::int32_t zero = 0, nsing = 0, nneg = 0;
      kernels::SMIDENSE(job, Tb.data(), sz, logdet, tol.data(), work.data(), zero, nsing, nneg, 0, 10);
      // An entry of size sz with q numerator df may have sz - q singular rows: size 4 with q = 3
      // allows one, and a second sends the entry to the fallback.
      rounding = nsing > sz - q;
    }
    double A1 = 0.0, A2 = 0.0, mdf = 0.0, lam = 1.0, rho = 0.0;
    if (!rounding) {
      std::vector<std::vector<double>> Q(NP);
      std::vector<double> tr(NP);
      for (std::int32_t a = 1; a <= NP; ++a) {
        std::vector<double> P = block(inv[a - 1].data(), T.first[t], sz);
        // The variance matrix is sigma2 times the block. In Tb times a parameter derivative sigma2
        // cancels, while the derivative for the scale is the block itself, which leaves a division
        // by sigma2.
        if (a == 1)
          for (double& v : P) v /= sigma2;
        Q[a - 1] = WALDDERIV(Tb, P, sz);
        tr[a - 1] = traceOf(Q[a - 1], sz);
        for (std::int32_t b = 1; b <= a; ++b) {
          // Only pairs with b <= a are visited, so the off-diagonal ones count twice: three listed
          // parameters need six pairs, not nine.
          const double f = b < a ? 2.0 : 1.0;
          const double w = ctx.W(a, b);
          A1 += tr[a - 1] * w * tr[b - 1] * f;
          A2 += f * w * traceProduct(Q[b - 1], Q[a - 1], sz);
        }
      }
      rounding = std::abs(A2) <= 1e-10;
      if (!rounding) {
        // Kenward-Roger moment matching. For q = 1, A1 equals A2 and g = -1; with A1 = A2 = 0.1
        // this gives D = 7, B = 0.35 and e = 0.9.
        const double g = ((q + 1) * A1 - (q + 4) * A2) / ((q + 2) * A2);
        const double D = 3 * q + 2 * (1 - g);
        rounding = std::abs(D) <= 1e-10;
        if (!rounding) {
          const double c1 = g / D, c2 = (q - g) / D, c3 = (q + 2 - g) / D;
          const double e = 1 - A2 / q, B = (A1 + 6 * A2) / (2 * q);
          bool fixedM = false;
          // As 1 - c3 B goes to zero rho grows without limit and the df tends to 4, where Lambda =
          // e * 4 / 2 = 2e. The limit is set directly to avoid the division, and fixedM keeps the
          // later steps from replacing it.
          if (std::abs(1 - c3 * B) <= 1e-10) {
            mdf = 4;
            lam = 2 * e;
            fixedM = true;
          } else if (std::abs(std::abs(1 - c2 * B) - e) <= 1e-10) {
            // Here e and 1 - c2 B agree in size, so their squares cancel from rho. An entry with q
            // = 1 lands here: in the example rho = 0.95 / 0.8 = 1.1875, the df is 4 + 3 / 0.1875 =
            // 20 and Lambda is 1.
            rho = (1 + c1 * B) / (q * (1 - c3 * B));
            mdf = 4 + (q + 2) / (q * rho - 1);
            // The value is recorded before the cap, so that the warning after the table can quote
            // it.
            biggest = std::max(biggest, mdf);
            mdf = std::min(mdf, static_cast<double>(nedf));
          } else if (std::abs(1 - c2 * B) <= 1e-10) {
            mdf = 4;
            lam = 2 * e;
            fixedM = true;
          } else {
            rho = e * e * (1 + c1 * B) / (q * (1 - c2 * B) * (1 - c2 * B) * (1 - c3 * B));
            mdf = 4 + (q + 2) / (q * rho - 1);
          }
          if (!fixedM) {
            // q rho = 1 makes the df formula divide by zero; the fallback then replaces the
            // result.
            rounding = std::abs(1 - q * rho) <= 1e-10;
            // The mean of an F distribution exists only for denominator df above 2, so Lambda
            // stays 1 otherwise.
            lam = mdf - 2 > 1e-10 ? e * mdf / (mdf - 2) : 1.0;
          }
        }
      }
    }
    if (rounding) {
      lam = 1.0;
      // The fallback takes one df off the residual df for the scale and for each listed parameter.
      mdf = nedf - NP;
      jobcontrol::QUEUEMESSAGE(job, "Rounding errors calculating DenDF for " + padText(T.name[t], 40), jobcontrol::kWarning);
    }
    ftest[T.NFIXED + t - 1] = mdf;
    lambda[t] = lam;
    ddf[t] = mdf;
  }

  ksx << "\n     Conditional Wald F statistics - calculation of Denominator degrees of freedom\n"
      << " Source" << std::string(16, ' ') << "Size NumDF   F-value  Lambda*F    Lambda   DenDF\n";
  for (std::int32_t t = T.NT; t >= 1; --t) {
    const std::int32_t q = T.q[t];
    if (q <= 0) continue;
    // A sum of squares still marked missing is shown as F = 0.
    const double F = ftest[t - 1] == MISSINGVALUE8 ? 0.0 : ftest[t - 1] / q / sigma2;
    ksx << ' ' << padText(T.name[t], 20) << fmtI(T.size[t], 6) << fmtI(q, 6) << fmtF(F, 10, 4)
        << fmtF(lambda[t] * F, 10, 4) << fmtF(lambda[t], 10, 4) << fmtF(ddf[t], 10, 4) << '\n';
  }
  ksx << " Notice: These Denominator degrees of freedom were calculated using numerical\n"
         "         derivatives.  They relate to a maximal conditional incremental model \n"
         "         (MCIM) which includes I, * and C terms indicated in the Marginality Pattern.\n"
         "         It may not always coincide with the maximal conditional model (MCM)\n"
         "         (which also includes c terms) used to define the conditional F statistic.\n";
  // `biggest` starts at nedf, so the warning needs a value more than one df above it; small
  // excesses pass silently.
  if (biggest > nedf + 1) {
    ksx << "\n Warning: The DenDF calculation has generated at least one value (" << fmtG(biggest, 12, 4)
        << ")\n          greater than the true maximum.\n Extreme values were reduced to " << fmtI(nedf, 0)
        << "\n          Check the convergence.\n";
    CHANNEL(job, kKsl) << " Warning: Some DenDF overestimated: " << fmtF(biggest, 10, 0) << ' '
                       << fmtI(nedf, 0) << '\n';
  }
}

}  // namespace korvane::report
