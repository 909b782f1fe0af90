// Fitted order of the model terms and the numbering of the equations, with the dense block.
#include "model/fittedorder.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "model/deps.h"

namespace korvane::model {

using datainput::kInteraction;
using datainput::kVarianceFunction;
using datainput::VarWord;
using jobcontrol::kAbort;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr int kDefaultDenseLimit = 801;

bool isVarianceFunction(Job& job, int v) { return v > 0 && VKIND(job, v) == kVarianceFunction; }
bool isNamed(Job& job, int v, std::string_view name) { return v > 0 && VNAME(job, v) == name; }
int termVar(const TERMREC& t) { return std::abs(t.word(TermWord::kVariable)); }

// Pass 1: sizes and the dense block. Returns F, the position of the first term outside it.
int sizeAndDenseBlock(Job& job, int G, int L) {
  MODELSTATE& m = job.model;
  std::vector<TERMREC>& T = m.MODELTERMS;
  const int nt = static_cast<int>(T.size());
  int F = 0, D = 1;
  m.NDENSE = 1;
  if (m.NFIXED < 0) m.NFIXED = nt;
  for (int j = 1; j <= nt; ++j) {
    // An mv term among the fixed terms: with G it steps behind a following random term,
    // otherwise it ends the fixed part.
    for (int guard = 0; guard < nt && j <= m.NFIXED && isNamed(job, termVar(T[j - 1]), "mv"); ++guard) {
      if (G > 0 && F == 0 && j < nt &&
          (T[j].word(TermWord::kSize) > 0 || isVarianceFunction(job, termVar(T[j])))) {
        std::swap(T[j - 1], T[j]);
      } else {
        m.NFIXED = j - 1;
        break;
      }
    }
    TERMREC& t = T[j - 1];
    const int v = termVar(t);
    const int levels = VLEVELS(job, v);
    if (F == 0) {
      if (v == MVVARIABLE(job)) F = j;
      if (t.real(TermWord::kInitial) != 0.0f) {
        F = j;
        if (j <= m.NFIXED) m.NFIXED = j - 1;
      }
      if (t.word(TermWord::kSize) > 0 || isVarianceFunction(job, v)) {
        if (G == 0) {
          F = j;
        } else if (isVarianceFunction(job, v)) {
          F = j;
          m.NFIXED = j;
          L = D + levels;  // the term fills the dense block exactly and closes it
        }
      }
      if (j > m.NFIXED && m.NFIXED > 0) F = j;
    }
    if (t.word(TermWord::kSize) > 0) t.word(TermWord::kLink) = kLinkOwnScale;
    t.word(TermWord::kSize) = levels;
    if (j <= m.NFIXED) {
      if (D + levels > L) {
        F = j;
        m.NFIXED = j - 1;
      } else if (!VNAMEBEGINS(job, v, "and(")) {
        D += levels;
        m.NDENSE = D;
      }
    }
  }
  return F == 0 ? nt + 1 : F;
}

// Pass 3: terms of variance link -1 to the end (the order of the others is not kept).
int linkMinusOneLast(MODELSTATE& m) {
  std::vector<TERMREC>& T = m.MODELTERMS;
  int E = static_cast<int>(T.size());
  while (E >= 1 && T[E - 1].word(TermWord::kLink) == kLinkNone) --E;
  for (int i = E - 1; i >= m.NFIXED + 1; --i) {
    if (T[i - 1].word(TermWord::kLink) == kLinkNone) {
      std::swap(T[i - 1], T[E - 1]);
      --E;
    }
  }
  return E;
}

// Pass 4: ungrouped random terms by ascending size, the first of equal sizes first.
void ungroupedBySize(MODELSTATE& m, int E) {
  std::vector<TERMREC>& T = m.MODELTERMS;
  for (int p = m.NFIXED + 1; p <= E; ++p) {
    if (T[p - 1].word(TermWord::kGroup) > 0) continue;
    int best = p;
    for (int q = p + 1; q <= E; ++q)
      if (T[q - 1].word(TermWord::kGroup) <= 0 &&
          T[q - 1].word(TermWord::kSize) < T[best - 1].word(TermWord::kSize))
        best = q;
    if (best > p) std::rotate(T.begin() + (p - 1), T.begin() + (best - 1), T.begin() + best);
  }
}

// Pass 5: numbering of the equations.
// True when n more equations after the first `used` fit the workspace; else an Abort naming
// the term v that passes it (equation numbers are 32-bit words and each equation takes room).
bool equationsFit(Job& job, std::int64_t used, std::int64_t n, int v) {
  const std::int64_t limit = std::min<std::int64_t>(job.work.WORKSIZE, std::numeric_limits<std::int32_t>::max());
  if (used + n <= limit) return true;
  QUEUEMESSAGE(job, "The equations of the model pass the workspace at term " + VNAME(job, v).substr(0, 24), kAbort);
  QUEUEMESSAGE(job, "from equation " + std::to_string(used + 1) + " with " + std::to_string(n) +
                        " levels; the workspace holds " + std::to_string(limit),
               kAbort);
  return false;
}

void numberEquations(Job& job) {
  MODELSTATE& m = job.model;
  job.PHASECODE = 40120;
  const bool trace = job.TRACEFLAG & 1;
  if (trace) jobcontrol::CHANNEL(job, job.LISTUNIT) << " Design: Model terms in fitted order\n";
  for (TERMREC& t : m.MODELTERMS) {
    const int v = termVar(t);
    int n = VLEVELS(job, v);
    if (n <= 0) {
      if (isNamed(job, v, "mv")) {
        n = MISSINGCOUNT(job);
        VLEVELS(job, v) = n;
        t.word(TermWord::kSize) = n;
      } else {
        std::cout << ' ' << VNAME(job, v) << " is missing levels count!\n";
        job.JOBSTATUS = 40102;
      }
    }
    const int kind = VKIND(job, v);
    if (kind == kInteraction) {
      for (int k : {3, 4}) {
        const int c = VWORD(job, v, k);
        if (isVarianceFunction(job, c) && VWORD(job, c, VarWord::kColumn) == 0)
          t.word(TermWord::kLink) = kLinkOverlay;
      }
    }
    const bool overlay = t.word(TermWord::kLink) == kLinkOverlay;
    if (trace) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "E40%7d%7d%7d%7d%7d%7d ", v, m.NEXTEQN + 1, n, t.word(TermWord::kGroup),
                    t.word(TermWord::kLink), kind);
      jobcontrol::CHANNEL(job, job.LISTUNIT) << buf << VNAME(job, v) << '\n';
    }
    if (VNAMEBEGINS(job, v, "and(") || overlay) continue;
    if (!equationsFit(job, m.NEXTEQN, n, v)) return;
    m.NEXTEQN += n;
    if (t.word(TermWord::kLink) >= 0) m.NEXTEQN2 += n;
  }
}

// The term each and() term adds its entries to: the term written before it in the model line.
std::vector<std::pair<std::int32_t, std::int32_t>> andTargets(Job& job) {
  std::vector<std::pair<std::int32_t, std::int32_t>> targets;
  const std::vector<TERMREC>& T = job.model.MODELTERMS;
  for (std::size_t j = 1; j < T.size(); ++j)
    if (VNAMEBEGINS(job, termVar(T[j]), "and(")) targets.emplace_back(termVar(T[j]), termVar(T[j - 1]));
  return targets;
}

// The reordering may separate an and() term from its target (the dense block is reversed);
// as it owns no equations it is moved back to directly after the target.
void keepAndTermsWithTargets(MODELSTATE& m, const std::vector<std::pair<std::int32_t, std::int32_t>>& targets) {
  std::vector<TERMREC>& T = m.MODELTERMS;
  auto position = [&](std::int32_t v) {
    for (std::size_t j = 0; j < T.size(); ++j)
      if (termVar(T[j]) == v) return static_cast<std::ptrdiff_t>(j);
    return std::ptrdiff_t{-1};
  };
  for (const auto& [andVar, target] : targets) {
    const std::ptrdiff_t a = position(andVar), t = position(target);
    if (a < 0 || t < 0 || a == t + 1) continue;
    const TERMREC moved = T[a];
    T.erase(T.begin() + a);
    const std::ptrdiff_t at = position(target) + 1;
    T.insert(T.begin() + at, moved);
    // A fixed and() term stays among the fixed terms, whichever side of NFIXED it left.
    if (a < m.NFIXED && at >= m.NFIXED) ++m.NFIXED;
    if (a >= m.NFIXED && at < m.NFIXED) --m.NFIXED;
  }
}

}  // namespace

int MISSINGCOUNT(Job& job) {
  int count = job.model.spatial.NCELLSADDED;
  for (const RESPONSEREC& r : job.model.RESPONSES)
    count += VWORD(job, r.word(ResponseWord::kVariable), VarWord::kMissing);
  return count;
}

void FITTEDORDER(Job& job) {
  MODELSTATE& m = job.model;
  job.PHASECODE = 40000;
  const int den = QUALIFIER(job, "DEN");
  const int L = den >= 10 ? den : kDefaultDenseLimit;
  const int G = std::max(0, QUALIFIER(job, "GDE"));

  const auto targets = andTargets(job);
  const int F = sizeAndDenseBlock(job, G, L);
  const int n = (F - G - 1) / 2;
  for (int k = 0; k < n; ++k) std::swap(m.MODELTERMS[k], m.MODELTERMS[F - 2 - k]);

  m.NEXTEQN = 1;
  m.NEXTEQN2 = 1;
  if (m.NFIXED <= 0 || m.NFIXED >= F + G) m.NFIXED = F - 1;

  const int E = linkMinusOneLast(m);
  ungroupedBySize(m, E);
  keepAndTermsWithTargets(m, targets);
  numberEquations(job);
}

}  // namespace korvane::model
