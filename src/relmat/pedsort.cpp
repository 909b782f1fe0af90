// Birth-order sort of the pedigree store: a permutation in which every known parent comes
// before its offspring, found in place on the order list (word 8) and the positions (word 3);
// then the store is renumbered so that an identifier's record and level code are its
// position, the sorted pedigree is written, and the depth of the pedigree is summarised.
#include <algorithm>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "relmat/pedigree.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::fmtI;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr int kMaxRepairPasses = 40;         // passes in a row that may all exchange
constexpr int kGenerationSlots = 100;        // counts kept per distribution
constexpr int kSireAndDamNotes = 19;         // "Used as Sire and Dam" lines written
constexpr std::size_t kExtractLines = 1000;  // lines of the sort-failure extract

// The order list and the positions of the store during the sort.
struct Order {
  PEDSTATE& P;
  std::int32_t n;

  std::int32_t& at(std::int32_t p) { return P.rec(p).word(kOrderList); }
  std::int32_t& pos(std::int32_t k) { return P.rec(k).word(kPosition); }
  std::int32_t parentPos(std::int32_t k, PedWord w) {
    const std::int32_t q = P.rec(k).word(w);
    return q > 0 ? pos(q) : 0;
  }
  bool ready(std::int32_t k, std::int32_t i) { return parentPos(k, kSire) < i && parentPos(k, kDam) < i; }
  void exchange(std::int32_t a, std::int32_t b) {
    const std::int32_t ka = at(a), kb = at(b);
    at(a) = kb;
    at(b) = ka;
    pos(kb) = a;
    pos(ka) = b;
  }
  std::int32_t firstReady(std::int32_t from, std::int32_t to, std::int32_t i) {
    for (std::int32_t j = from; j <= to; ++j)
      if (ready(at(j), i)) return j;
    return 0;
  }
};

// One repair pass: every identifier whose later parent stands after it changes places with
// that parent. True when any exchange was made.
bool repairPass(Order& o, std::int32_t i) {
  bool exchanged = false;
  for (std::int32_t k = i; k <= o.n; ++k) {
    const std::int32_t z = o.at(k);
    const std::int32_t ps = o.parentPos(z, kSire), pt = o.parentPos(z, kDam);
    const std::int32_t later = std::max(ps, pt);
    if (later > k) {
      o.exchange(k, later);
      exchanged = true;
    }
  }
  return exchanged;
}

// Orders positions i..n by parents first when they hold no cycle (positions kept where
// they allow it); false when some identifier is its own ancestor.
bool completeOrder(Order& o, std::int32_t i) {
  const std::int32_t n = o.n;
  std::vector<std::int32_t> waiting(static_cast<std::size_t>(n) + 1, 0);
  std::vector<std::vector<std::int32_t>> children(static_cast<std::size_t>(n) + 1);
  for (std::int32_t p = i; p <= n; ++p) {
    const std::int32_t z = o.at(p);
    for (const PedWord w : {kSire, kDam}) {
      const std::int32_t q = o.P.rec(z).word(w);
      if (q > 0 && o.pos(q) >= i && !(w == kDam && q == o.P.rec(z).word(kSire))) {
        ++waiting[z];
        children[q].push_back(z);
      }
    }
  }
  std::deque<std::int32_t> free;
  for (std::int32_t p = i; p <= n; ++p)
    if (waiting[o.at(p)] == 0) free.push_back(o.at(p));
  std::vector<std::int32_t> placed;
  while (!free.empty()) {
    const std::int32_t z = free.front();
    free.pop_front();
    placed.push_back(z);
    for (const std::int32_t y : children[z])
      if (--waiting[y] == 0) free.push_back(y);
  }
  if (static_cast<std::int32_t>(placed.size()) != n - i + 1) return false;
  for (std::int32_t k = 0; k < static_cast<std::int32_t>(placed.size()); ++k) {
    o.at(i + k) = placed[k];
    o.pos(placed[k]) = i + k;
  }
  return true;
}

std::string wordsField(const Job& job, std::int32_t k) {
  if (k <= 0) return jobcontrol::padText("*", 8);
  const std::string text = PEDIDTEXT(job, job.ped.rec(k).word(kRecordOf));
  const std::size_t width = std::max<std::size_t>(8, (text.size() + 7) / 8 * 8);
  return jobcontrol::padText(text, static_cast<int>(width));
}

void sortFailure(Job& job, Order& o, std::int32_t i) {
  std::ostream& out = CHANNEL(job, kKsr);
  out << " Failed to put the pedigree into a coherant birth order. The inconsistency \n"
      << " may be discernable in the following partly sorted pedigree extract.\n"
      << " At least 1 individual is a descendent of itself.\n";
  std::size_t lines = 0, more = 0;
  for (std::int32_t p = i; p <= o.n; ++p) {
    const std::int32_t z = o.at(p);
    const std::int32_t ps = o.parentPos(z, kSire), pt = o.parentPos(z, kDam);
    if (ps <= p && pt <= p) continue;
    if (lines++ >= kExtractLines) {
      ++more;
      continue;
    }
    const PEDREC& r = o.P.rec(z);
    out << fmtI(p, 7) << fmtI(ps, 7) << fmtI(pt, 7) << ' ' << wordsField(job, z) << std::string(8, ' ')
        << wordsField(job, r.word(kSire)) << std::string(8, ' ') << wordsField(job, r.word(kDam)) << '\n';
  }
  if (more > 0) out << " ... and " << more << " further individuals with a later parent.\n";
  QUEUEMESSAGE(job, "Failed to sort pedigree ", jobcontrol::kAbort);
}

// The sort itself; false (reported) when no birth order exists.
bool sortOrder(Job& job, Order& o) {
  const std::int32_t n = o.n;
  std::int32_t L = 0, M = n;
  for (std::int32_t i = 1; i <= n;) {
    if (o.ready(o.at(i), i)) {
      ++i;
      continue;
    }
    const std::int32_t S = L <= i ? i : L;
    if (L <= i) M = n;
    std::int32_t j = o.firstReady(S, M, i);
    if (j == 0 && S > i && S <= n) {
      M = S;
      j = o.firstReady(i, S, i);
    }
    if (j != 0) {
      o.exchange(i, j);
      L = j;
      ++i;
      continue;
    }
    int passes = 0;
    while (repairPass(o, i)) {
      if (++passes < kMaxRepairPasses) continue;
      // Many passes: the rest is settled directly unless it holds a cycle.
      if (!completeOrder(o, i)) {
        sortFailure(job, o, i);
        return false;
      }
      break;
    }
    L = i;
    M = n;
  }
  return true;
}

// Parents become positions and word 7 of every identifier its position; then the records
// move so that record p holds the identifier at position p (words 3 and 7 stay indexed by
// identifier number). Parents beyond the kept count become unknown.
void renumber(PEDSTATE& P, std::int32_t n, std::int32_t nkeep) {
  for (std::int32_t k = 1; k <= n; ++k) {
    PEDREC& r = P.rec(k);
    r.word(kRecordOf) = r.word(kPosition);
    for (const PedWord w : {kSire, kDam})
      if (r.word(w) > 0) r.word(w) = P.rec(r.word(w)).word(kPosition);
  }
  std::vector<PEDREC> moved(P.PED.begin(), P.PED.begin() + n);
  for (std::int32_t p = 1; p <= n; ++p) {
    PEDREC r = P.rec(P.rec(p).word(kOrderList));
    r.word(kPosition) = P.rec(p).word(kPosition);
    r.word(kRecordOf) = P.rec(p).word(kRecordOf);
    r.word(kOrderList) = p;
    if (p <= nkeep)
      for (const PedWord w : {kSire, kDam})
        if (r.word(w) > nkeep) r.word(w) = 0;
    moved[p - 1] = r;
  }
  std::copy(moved.begin(), moved.end(), P.PED.begin());
}

// The sorted pedigree file: one line "identifier,first parent,second parent" per kept record.
void writeSortedFile(Job& job, std::int32_t nkeep) {
  const std::string name = std::string(jobcontrol::trimRight(job.files.OUTSTEM)) + "_" + std::to_string(nkeep) + ".ped";
  jobcontrol::ResultFile out(name);
  auto text = [&](std::int32_t p) { return p > 0 ? PEDIDTEXT(job, p) : std::string("0"); };
  for (std::int32_t p = 1; p <= nkeep && !out.failed(); ++p) {
    const PEDREC& r = job.ped.rec(p);
    out << text(p) << ',' << text(r.word(kSire)) << ',' << text(r.word(kDam)) << '\n';
  }
  jobcontrol::FINISHRESULT(job, out);
  CHANNEL(job, kKsr) << " Pedigree was sorted into birth order.\n";
}

void writeDistribution(Job& job, const char* title, const std::vector<std::int64_t>& counts, std::int32_t last) {
  if (!jobcontrol::CHANNELOPEN(job, kKsl)) return;
  std::ostream& out = CHANNEL(job, kKsl);
  out << '\n' << title << '\n';
  for (std::int32_t g = 1; g <= last; ++g) out << fmtI(counts[g], 7) << (g % 10 == 0 || g == last ? "\n" : "");
}

std::int32_t slot(std::int32_t g) { return std::clamp(g, 1, kGenerationSlots); }

// Generation numbers bottom-up (words 3 and 4: generations of descendants through the
// first and the second parent slot), the counts of sires, dams and generations, and the
// identifiers used in both slots.
void bottomUp(Job& job, std::int32_t n, const PEDOPTIONS& o, SORTSUMMARY& summary) {
  PEDSTATE& P = job.ped;
  std::vector<std::int64_t> counts(kGenerationSlots + 1, 0);
  for (std::int32_t p = 1; p <= n; ++p) P.rec(p).word(kPosition) = P.rec(p).word(kGeneration) = 1;
  std::int64_t both = 0;
  std::int32_t deepest = 0;
  for (std::int32_t p = n; p >= 1; --p) {
    PEDREC& r = P.rec(p);
    if (r.word(kSire) > 0) {
      std::int32_t& w = P.rec(r.word(kSire)).word(kPosition);
      w = std::max(w, r.word(kPosition) + 1);
    }
    if (r.word(kDam) > 0) {
      std::int32_t& w = P.rec(r.word(kDam)).word(kGeneration);
      w = std::max(w, r.word(kGeneration) + 1);
    }
    if (r.word(kPosition) > 1 && r.word(kGeneration) > 1) {
      ++both;
      if (both <= kSireAndDamNotes && o.inverse.MGS == 0 && p > o.ngroups)
        CHANNEL(job, kKsr) << " Note: Used as Sire and Dam: " << PEDIDTEXT(job, p) << '\n';
    }
    const std::int32_t g = std::max(r.word(kPosition), r.word(kGeneration));
    ++counts[slot(g)];
    deepest = std::max(deepest, g);
  }
  summary.generations = deepest;
  writeDistribution(job, "Distribution of generations across individuals in Pedigree.", counts,
                    std::min(deepest, kGenerationSlots));
  if (both > 0 && o.inverse.MGS == 0)
    CHANNEL(job, kKsr) << fmtI(both, 10) << " parents appear as both male and female!\n";
  summary.sires = summary.dams = 0;
  for (std::int32_t p = 1; p <= n; ++p) {
    summary.sires += P.rec(p).word(kPosition) > 1;
    summary.dams += P.rec(p).word(kGeneration) > 1;
  }
}

// Generation numbers top-down (1 for a base individual, one more than the parent in each
// slot), their ranges over the individuals without progeny (or with data after trimming)
// and the average generation of the individuals with data.
void topDown(Job& job, std::int32_t n, const PEDOPTIONS& o, SORTSUMMARY& summary) {
  PEDSTATE& P = job.ped;
  const bool pruned = o.trim != -1;
  std::vector<std::int64_t> maxCounts(kGenerationSlots + 1, 0), avgCounts(kGenerationSlots + 1, 0);
  std::int32_t min3 = n, max3 = 0, min4 = n, max4 = 0, deepest = 0;
  for (std::int32_t p = 1; p <= n; ++p) {
    PEDREC& r = P.rec(p);
    r.word(kPosition) = r.word(kSire) > 0 ? P.rec(r.word(kSire)).word(kPosition) + 1 : 1;
    r.word(kGeneration) = r.word(kDam) > 0 ? P.rec(r.word(kDam)).word(kGeneration) + 1 : 1;
    const std::int32_t g3 = r.word(kPosition), g4 = r.word(kGeneration), g = std::max(g3, g4);
    deepest = std::max(deepest, g);
    const bool counted = pruned ? r.word(kMark) == 1 : r.word(kMark) < 2;
    if (!pruned) ++maxCounts[slot(g)];
    if (!counted) continue;
    if (pruned) {
      ++maxCounts[slot(g)];
      ++avgCounts[slot((g3 + g4 + 1) / 2)];
    }
    min3 = std::min(min3, g3);
    max3 = std::max(max3, g3);
    min4 = std::min(min4, g4);
    max4 = std::max(max4, g4);
  }
  if (pruned && (job.TRACEFLAG & 1) != 0) {
    const std::int32_t last = std::min(deepest, kGenerationSlots);
    writeDistribution(job, "Distribution of maximum Generation numbers", maxCounts, last);
    writeDistribution(job, "Distribution of average Generation numbers", avgCounts, last);
  }
  CHANNEL(job, kKsr) << " Generation of individuals " << (pruned ? "  with  data   " : "without progeny") << " range "
                     << min3 << " to " << max3 << " on the Sire side,\n"
                     << std::string(49, ' ') << min4 << " to " << max4 << " on the Dam side,\n";
  double weighted = 0.0, total = 0.0;
  for (std::int32_t g = 1; g <= kGenerationSlots; ++g) {
    weighted += static_cast<double>(g) * avgCounts[g];
    total += static_cast<double>(avgCounts[g]);
  }
  summary.averageGeneration = total > 0.0 ? static_cast<float>(weighted / total) : 0.0f;
}

}  // namespace

void SORTPEDIGREE(Job& job, PEDOPTIONS& options, SORTSUMMARY& summary) {
  PEDSTATE& P = job.ped;
  if (options.trim != -1) {
    TRIMREADDATA(job, options);
    if (job.ERRORCOUNT >= 1 || job.JOBSTATUS > 0) return;
  }
  const std::int32_t n = P.tree.COUNT;
  if (options.trim == -1)
    for (std::int32_t k = 1; k <= n; ++k) {
      const PEDREC& r = P.rec(k);
      if (r.word(kSire) > 0) P.rec(r.word(kSire)).word(kMark) = 2;
      if (r.word(kDam) > 0) P.rec(r.word(kDam)).word(kMark) = 3;
    }
  std::int64_t late = 0;
  for (std::int32_t k = 1; k <= n; ++k) {
    PEDREC& r = P.rec(k);
    r.word(kOrderList) = r.word(kPosition) = k;
    late += r.word(kSire) >= k;
    late += r.word(kDam) >= k;
  }
  std::int32_t nkeep = n;
  if (late > 0 || options.trim != -1) {
    Order order{P, n};
    if (!sortOrder(job, order)) return;
    if (options.trim != -1) nkeep = TRIMPRUNE(job, options, n);
    renumber(P, n, nkeep);
    writeSortedFile(job, nkeep);
  }
  P.tree.COUNT = nkeep;
  bottomUp(job, nkeep, options, summary);
  topDown(job, nkeep, options, summary);
}

}  // namespace korvane::relmat
