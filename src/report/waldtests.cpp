// Wald F tests of the fixed terms: which later terms each test conditions on, and the
// conditional sums of squares from the solutions and the inverse dense block.
#include <algorithm>
#include <cmath>
#include <cstdint>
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

using datainput::VarWord;
using jobcontrol::CHANNEL;
using jobcontrol::fmtI;
using jobcontrol::padText;
using kernels::PACKEL;
using model::TermWord;

namespace {

constexpr std::int32_t kDesignFunction = 7, kInteraction = 6, kSubsetVector = 21;

struct Entries {
  Job& job;
  std::int32_t NFIXED, NT;
  std::vector<std::int32_t> size, first;  // per entry (1-based): size and first dense equation

  // The sign of a variable number is ignored; zero or a number past the table gives null, which
  // callers have to test.
  const datainput::VARREC* var(std::int32_t v) const {
    v = std::abs(v);
    if (v < 1 || v > static_cast<std::int32_t>(job.data.VARTABLE.size())) return nullptr;
    return &job.data.VARTABLE[v - 1];
  }
  std::string name(std::int32_t i) const {
    const auto* r = var(job.model.MODELTERMS[i - 1].word(TermWord::kVariable));
    return r ? r->NAME : std::string();
  }
};

Entries entries(Job& job) {
  const auto& terms = job.model.MODELTERMS;
  const std::int32_t nf = job.model.NFIXED;
  Entries e{job, nf, nf, std::vector<std::int32_t>(nf + 2, 0), std::vector<std::int32_t>(nf + 2, 0)};
  // A last fixed entry with a nonzero link is kept in the numbering but not tested.
  if (nf >= 1 && terms[nf - 1].word(TermWord::kLink) != 0) e.NT = nf - 1;
  std::int32_t eq = 2;
  for (std::int32_t i = 1; i <= nf; ++i) {
    e.size[i] = terms[i - 1].word(TermWord::kSize);
    e.first[i] = eq;
    eq += e.size[i];
  }
  return e;
}

// Base variable of a term component: a design function's variable, then a vector's.
std::int32_t baseVariable(const Entries& E, std::int32_t v) {
  // The order matters: the function is replaced by its variable first, and only then can a vector
  // be replaced by the variable it came from, so a function of a vector ends at that variable.
  const auto* r = E.var(v);
  if (r && r->word(VarWord::kKind) == kDesignFunction) {
    v = r->word(VarWord::kColumn);
    r = E.var(v);
  }
  if (r && r->word(VarWord::kKind) == kSubsetVector) v = r->word(VarWord::kColumn);
  return std::abs(v);
}

// Factor sets of the tested entries as bit masks over the distinct base variables met.
std::vector<std::uint32_t> factorSets(const Entries& E) {
  std::vector<std::uint32_t> sets(E.NT + 1, 0);
  std::vector<std::int32_t> bases;
  // Bits are given out in the order the base variables are met. Past 32 distinct ones no bit is
  // left, and a further variable does not count in the set comparisons.
  auto bit = [&](std::int32_t v) -> std::uint32_t {
    auto it = std::find(bases.begin(), bases.end(), v);
    if (it == bases.end()) {
      bases.push_back(v);
      it = bases.end() - 1;
    }
    const auto k = it - bases.begin();
    return k < 32 ? (1u << k) : 0u;
  };
  for (std::int32_t i = E.NT; i >= 1; --i) {
    const std::int32_t v = baseVariable(E, E.job.model.MODELTERMS[i - 1].word(TermWord::kVariable));
    const auto* r = E.var(v);
    if (!r) continue;
    const std::int32_t kind = r->word(VarWord::kKind);
    if (kind >= 0 && kind <= 4) {
      sets[i] = bit(v);
    } else if (kind == kInteraction) {
      // An interaction may itself have interactions as components, so a stack unfolds it down to
      // single variables. For A.(B.C) the set ends with the bits of A, B and C, whatever the
      // nesting.
      std::vector<std::int32_t> stack{r->word(VarWord::kColumn), r->word(VarWord::kTable)};
      while (!stack.empty()) {
        const std::int32_t c = stack.back();
        stack.pop_back();
        const auto* rc = E.var(c);
        if (rc && rc->word(VarWord::kKind) == kInteraction) {
          stack.push_back(rc->word(VarWord::kColumn));
          stack.push_back(rc->word(VarWord::kTable));
        } else if (c != 0) {
          sets[i] |= bit(baseVariable(E, c));
        }
      }
    }
  }
  return sets;
}

// Dense positions (equation numbers) of the entries in a mask, in equation order.
std::vector<std::int32_t> equationsOf(const Entries& E, std::uint32_t mask, bool kept) {
  // With `kept` true the entries in the mask are listed, otherwise the tested entries outside it.
  // Both lists rise with the equation number, which FCONTERM's row ranges depend on.
  std::vector<std::int32_t> eqs;
  for (std::int32_t i = 1; i <= E.NT; ++i)
    if (((mask >> (i - 1)) & 1u) == (kept ? 1u : 0u))
      for (std::int32_t k = 0; k < E.size[i]; ++k) eqs.push_back(E.first[i] + k);
  return eqs;
}

// The reduced model of one pattern: A (kept x kept, column 1 the solutions) after absorbing
// the excluded equations out of the inverse.
std::vector<double> WALDSS(const Entries& E, std::uint32_t mask, const double* soln, const double* dense) {
  // Equation 1 goes in front of the kept equations so that column 1 of A can carry the solutions;
  // A(1,1) itself stays zero.
  std::vector<std::int32_t> K{1};
  for (std::int32_t q : equationsOf(E, mask, true)) K.push_back(q);
  const std::vector<std::int32_t> X = equationsOf(E, mask, false);
  const std::int32_t NK = static_cast<std::int32_t>(K.size()), NX = static_cast<std::int32_t>(X.size());
  auto V = [&](std::int32_t i, std::int32_t j) { return PACKEL(dense, i, j); };
  std::vector<double> A(static_cast<std::size_t>(NK) * (NK + 1) / 2);
  for (std::int32_t p = 2; p <= NK; ++p) {
    PACKEL(A.data(), p, 1) = soln[K[p - 1] - 1];
    for (std::int32_t c = 2; c <= p; ++c) PACKEL(A.data(), p, c) = V(K[p - 1], K[c - 1]);
  }
  // B column by column (NK rows), first row the solutions on X.
  std::vector<double> B(static_cast<std::size_t>(NK) * NX);
  auto b = [&](std::int32_t p, std::int32_t q) -> double& { return B[static_cast<std::size_t>(q - 1) * NK + p - 1]; };
  std::vector<double> D(static_cast<std::size_t>(NX) * (NX + 1) / 2);
  for (std::int32_t q = 1; q <= NX; ++q) {
    b(1, q) = soln[X[q - 1] - 1];
    for (std::int32_t p = 2; p <= NK; ++p) b(p, q) = V(K[p - 1], X[q - 1]);
    for (std::int32_t c = 1; c <= q; ++c) PACKEL(D.data(), q, c) = V(X[q - 1], X[c - 1]);
  }
  // Absorbing the excluded equations from the inverse gives the inverse, and the solutions, that
  // the model would have without them. With kept variance 2, covariance 1, excluded variance 4 and
  // solutions 3 and 2, the variance becomes 2 - 1/4 = 1.75 and the solution 3 - 1 * 2 / 4 = 2.5.
  for (std::int32_t q = NX; q >= 1; --q) {
    const double e = PACKEL(D.data(), q, q);
    // An equation with a negligible pivot is singular or already accounted for by those absorbed
    // before it, so dividing by the pivot would only spread rounding error.
    if (e <= 1e-12) continue;
    for (std::int32_t p = 2; p <= NK; ++p)
      for (std::int32_t c = 1; c <= p; ++c) PACKEL(A.data(), p, c) -= b(p, q) * b(c, q) / e;
    for (std::int32_t q2 = 1; q2 < q; ++q2) {
      const double f = PACKEL(D.data(), q, q2) / e;
      for (std::int32_t p = 1; p <= NK; ++p) b(p, q2) -= f * b(p, q);
    }
    for (std::int32_t q2 = 1; q2 < q; ++q2)
      for (std::int32_t c = 1; c <= q2; ++c)
        PACKEL(D.data(), q2, c) -= PACKEL(D.data(), q, q2) * PACKEL(D.data(), q, c) / e;
  }
  return A;
}

void legend(std::ostream& ksx) {
  ksx << " F-inc tests the additional variation explained when the term (*)\n"
         "       is added to a model consisting of the I terms.\n"
         " F-con tests the additional variation explained when the term (*)\n"
         "       is added to a model consisting of the I and C/c terms.\n"
         "       The . terms are ignored for both F-inc and F-con tests.\n";
}

}  // namespace

// Computes r' H^ r, where r is column 1 of the rows and H^ the generalized inverse of their
// variance block. Leading rows with tiny diagonals are skipped, and the result is 0 when none
// remain.
double FCONTERM(Job& job, std::int32_t first, std::int32_t last, const double* A) {
  auto a = [&](std::int32_t i, std::int32_t j) { return PACKEL(A, i, j); };
  std::int32_t i = first;
  while (i <= last && a(i, i) < 2e-9) ++i;
  if (i > last) return 0.0;
  const std::int32_t rows = last - i + 1;
  if (rows == 2 && a(i + 1, i + 1) > 1e-10) {
    const double r1 = a(i, 1), r2 = a(i + 1, 1);
    const double h = a(i, i) * a(i + 1, i + 1) - a(i + 1, i) * a(i + 1, i);
    // Closed form for two rows: diagonals 2 and 1, covariance 1 and solutions 1 and 2 give h = 1
    // and ss = 1 - 4 + 8 = 5.
    const double ss = (a(i + 1, i + 1) * r1 * r1 - 2 * a(i + 1, i) * r1 * r2 + a(i, i) * r2 * r2) / h;
    if (h < 1e-10) jobcontrol::QUEUEMESSAGE(job, "Possible rounding error calculating F-con!", jobcontrol::kWarning);
    return ss;
  }
  // Reached with a single row, or with two when the second has a negligible diagonal; either way
  // one squared solution over its variance is the answer.
  if (rows <= 2) return a(i, 1) * a(i, 1) / a(i, i);
  // Generalized inverse of the block, rows with tiny diagonals dropped.
  std::vector<double> W(static_cast<std::size_t>(rows) * (rows + 1) / 2);
  for (std::int32_t p = 1; p <= rows; ++p)
    for (std::int32_t c = 1; c <= p; ++c) {
      // The row and the column are cleared together, so the block stays symmetric for the
      // inversion.
      const bool zero = a(i + p - 1, i + p - 1) < 1e-10 || a(i + c - 1, i + c - 1) < 1e-10;
      PACKEL(W.data(), p, c) = zero ? 0.0 : a(i + p - 1, i + c - 1);
    }
  std::vector<double> tol(rows), x(rows), work(rows);
  std::int32_t nsing = 0;
  double logdet = 0.0;
  kernels::SYMABA(job, W.data(), 1, rows, nsing, logdet, tol.data(), x.data(), work.data(), -3);
  double ss = 0.0;
  for (std::int32_t p = 1; p <= rows; ++p)
    for (std::int32_t c = 1; c <= rows; ++c) ss += a(i + p - 1, 1) * PACKEL(W.data(), p, c) * a(i + c - 1, 1);
  return ss;
}

void WALDFTESTS(Job& job, double* ftest, FIXTERMVIEW tab, const double* soln, const double* dense) {
  const Entries E = entries(job);
  const std::int32_t nf = E.NFIXED;
  std::ostream& ksx = CHANNEL(job, kKsx);
  ksx << "\n Reduction in degrees of freedom as each fixed term is absorbed.\n";
  for (std::int32_t n = nf; n >= 1; --n) {
    if (job.model.MODELTERMS[n - 1].word(TermWord::kLink) != 0) continue;
    std::string line(1, ' ');
    line += padText(E.name(n), 20);
    for (std::int32_t r = 1; r <= n + 1; ++r) {
      // Starts a new indented line after every 25 values.
      if (r > 1 && (r - 1) % 25 == 0) line.append(1, '\n').append(21, ' ');
      line += fmtI(tab.at(r, n), 4);
    }
    ksx << line << '\n';
  }
  // The missing value also serves as the "not yet computed" mark that the last loop tests.
  for (std::int32_t i = 0; i < nf; ++i) ftest[i] = MISSINGVALUE8;
  // A mask has one bit per entry in 32 bits. With more entries the sums of squares stay missing.
  if (nf > 32) return;

  const std::vector<std::uint32_t> sets = factorSets(E);
  std::vector<std::uint32_t> mask(E.NT + 1, 0);
  ksx << "\n          Marginality pattern for F-con calculation \n Source            DF\n";
  for (std::int32_t s = E.NT; s >= 1; --s) {
    std::string pattern;
    mask[s] = 1u << (s - 1);
    for (std::int32_t u = E.NT; u >= 1; --u) {
      char c = 'I';
      if (u == s) {
        c = '*';
      } else if (u < s) {
        // An earlier-numbered entry containing all factors of s is marginal to it and is ignored.
        // For s = A (bit 1) and u = A.B (bits 3), 1 & 3 = 1 gives "."; with the roles exchanged 3
        // & 1 = 1 differs from 3 and gives "C".
        if ((sets[s] & sets[u]) == sets[s]) {
          c = '.';
        } else {
          c = 'C';
          mask[s] |= 1u << (u - 1);
          // u < s puts the mark at a row beyond u + 1, a part of the column the reduction table
          // does not print. invertSlot reads it to find the conditional model.
          tab.at(s + 1, u) = -1;
        }
      } else {
        mask[s] |= 1u << (u - 1);
      }
      pattern += ' ';
      pattern += c;
    }
    ksx << ' ' << padText(E.name(s), 20) << fmtI(tab.at(s + 1, s), 4) << pattern << '\n';
  }
  legend(ksx);
  if (E.NT >= 1) ftest[0] = job.model.MODELTERMS[0].real(TermWord::kResult2);
  if (E.NT < 2) return;

  for (std::int32_t j = 2; j <= E.NT; ++j) {
    if (ftest[j - 1] != MISSINGVALUE8) continue;
    if (tab.at(j + 1, j) == 0) {
      ftest[j - 1] = 0.0;
      continue;
    }
    const std::vector<double> A = WALDSS(E, mask[j], soln, dense);
    // Entries with equal masks share one reduced model, so the absorption is done once for them.
    // With entries 3 = A, 2 = B and 1 = A.B, both main effects get mask 6.
    for (std::int32_t j2 = j; j2 <= E.NT; ++j2) {
      if (mask[j2] != mask[j] || (j2 > j && ftest[j2 - 1] != MISSINGVALUE8)) continue;
      // Row 1 of A holds no equation, so entries start at row 2, after the sizes of the kept
      // entries numbered below j2. In that example A starts at row 2 + size of B.
      std::int32_t row = 2;
      for (std::int32_t i = 1; i < j2; ++i)
        if ((mask[j] >> (i - 1)) & 1u) row += E.size[i];
      ftest[j2 - 1] = FCONTERM(job, row, row + E.size[j2] - 1, A.data());
    }
  }
}

}  // namespace korvane::report
