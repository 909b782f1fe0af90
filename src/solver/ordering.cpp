// The elimination order of the sparse equations: the keyed grouping by row statistics with its
// minimum-degree refinement, model order, the reuse of a saved order, and the order file.
// Positions 1..NDENSE always hold the dense block; the factorisation eliminates from the
// highest position down, so the largest key is eliminated first.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <ostream>
#include <span>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/framedrecord.h"
#include "jobcontrol/resultfile.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/timer.h"
#include "jobcontrol/workspace.h"
#include "solver/grouporder.h"
#include "solver/solver.h"
#include "solver/xfaorder.h"

namespace korvane::solver {

using model::StrucWord;
using model::TermWord;

namespace {

void identityOrder(EQUATIONS& eq, EQPERMVIEW perm) {
  for (std::int32_t k = 1; k <= eq.NEXTEQN; ++k) perm.POS(k) = perm.EQN(k) = k;
}

// Class of a count: the number of the eleven bounds that are >= x (shorter rows, higher class).
std::int32_t rowClass(std::int32_t x, std::int32_t nexteqn) {
  const std::array<std::int64_t, 11> bounds{1, 2, 4, 7, 12, 18, 25, 35, 50, 100,
                                            4LL * (nexteqn / 3)};
  std::int32_t c = 0;
  for (std::int64_t b : bounds)
    if (b >= x) ++c;
  return c;
}

// Row statistics of the ordering, six fields per equation (1-based field and equation).
struct Stats {
  std::vector<std::int32_t> f;
  explicit Stats(std::int32_t n) : f(6 * static_cast<std::size_t>(n + 1), -1) {}
  std::int32_t& operator()(int field, std::int32_t e) { return f[6 * std::size_t(e) + field - 1]; }
};

void rowStatistics(EQUATIONS& eq, Stats& st) {
  NODEPOOL& p = eq.pool;
  for (std::int32_t e = eq.NDENSE + 1; e <= eq.NEXTEQN2; ++e) {
    const std::int64_t head = eq.HEAD(e);
    if (p.COL(head) < 1) continue;
    for (std::int64_t n = head; n != 0; n = p.NEXT(n)) {
      const std::int32_t c = p.COL(n);
      st(1, e) += 1;
      if (c <= eq.NDENSE) {
        st(2, e) += 1;
        st(5, e) += c;
      } else if (c != e && st(1, c) >= 0) {
        st(1, c) += 1;
        st(6, c) += e;
      }
      if (p.NEXT(n) == 0 && std::abs(p.A(n)) < 1e-8) st(4, e) = e;
    }
    if (p.A(head) != 0.0) st(3, e) = 1;
  }
}

// Two rows are identical when they have equal length and the same column in every node,
// walked together from the heads until either ends.
bool identicalRows(EQUATIONS& eq, Stats& st, std::int32_t a, std::int32_t b) {
  if (st(1, a) != st(1, b)) return false;
  NODEPOOL& p = eq.pool;
  std::int64_t x = eq.HEAD(a), y = eq.HEAD(b);
  while (x != 0 && y != 0) {
    if (p.COL(x) != p.COL(y)) return false;
    x = p.NEXT(x);
    y = p.NEXT(y);
  }
  return true;
}

// Genetic-group equations of relationship terms (at most 40 terms): the term's own relationship
// matrix, or the first or last factor of its direct product, with NGRP >= 1 groups. Their
// statistics field 3 becomes -4, so that their own number is their key.
void markGroupEquations(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, Stats& st) {
  const std::vector<RELMATENTRY>& relmat = in.relmat.RELMATTAB;
  const auto& struc = in.model.STRUC;
  if (struc.empty() || relmat.empty()) return;
  auto groups = [&](std::int32_t rec) -> std::int64_t {
    const std::int32_t cls = struc[rec - 1].word(StrucWord::kClass);
    if (cls >= 0 || -cls > static_cast<std::int32_t>(relmat.size())) return 0;
    return relmat[-cls - 1][11];
  };
  std::int64_t marked = 0;
  auto mark = [&](std::int64_t e) {
    if (e > eq.NDENSE && e <= eq.NEXTEQN2) {
      st(3, static_cast<std::int32_t>(e)) = -4;
      ++marked;
    }
  };
  // Each entry on the listing unit when tracing: m, the groups, and the term's shape words.
  const bool tracing = run.tracing() != 0;
  auto listEntry = [&](std::int64_t first, std::int64_t ngrp, std::int64_t a, std::int64_t b) {
    if (tracing)
      run.out(run.listUnit()) << "E64_PED" << jobcontrol::fmtI(first, 5) << jobcontrol::fmtI(ngrp, 5)
                                 << jobcontrol::fmtI(a, 5) << jobcontrol::fmtI(b, 8) << '\n';
  };
  std::int64_t m = 1;
  int entries = 0;
  for (const model::TERMREC& term : in.model.MODELTERMS) {
    const std::int32_t L = term.word(TermWord::kLink);
    const std::int64_t size = term.word(TermWord::kSize);
    if (L <= -2) continue;  // no equations of its own
    if (m + 1 > eq.NEXTEQN2) break;
    const std::int32_t K = L / 10000, s = L % 10000;
    if (L > in.params.count() && K >= 1 && entries < 40) {
      const std::int64_t gFirst = groups(s), gLast = K >= 2 ? groups(s + K - 1) : 0;
      if (K == 1 && gFirst >= 1) {
        for (std::int64_t e = m + 1; e <= m + gFirst; ++e) mark(e);
        listEntry(m, gFirst, -1, size);
        ++entries;
      } else if (K >= 2 && gFirst >= 1) {
        const std::int64_t D = struc[s - 1].word(StrucWord::kDimension);
        for (std::int64_t e = m + 1; e <= m + gFirst * (size / D); ++e) mark(e);
        listEntry(m, gFirst, D, -(size / D));
        ++entries;
      } else if (K >= 2 && gLast >= 1) {
        const std::int64_t D = struc[s + K - 2].word(StrucWord::kDimension);
        for (std::int64_t blk = 0; blk < size / D; ++blk)
          for (std::int64_t g = 1; g <= gLast; ++g) mark(m + blk * D + g);
        listEntry(m, gLast, -(size / D), D);
        ++entries;
      }
    }
    m += size;
  }
  if (tracing && entries > 0) run.out(run.listUnit()) << jobcontrol::fmtI(marked, 8) << " group equations\n";
}

// Categories of phase 1, in the order of its tests, for the trace.
enum KeyCategory : int {
  kOutside, kEmpty, kSamePattern, kGroupEquation, kSingle, kZeroDiagonal, kVeryShort,
  kNoDataGroup, kNoDataPartner, kStandard, kCategories
};

struct KeyCounts {
  std::int64_t outside = 0, empty = 0, single = 0, veryShort = 0, groupMembers = 0;
  // For the trace: rows and their nodes per category, groups of identical rows without data,
  // and the (class of the dense count, class of the sparse count) table.
  std::array<std::int64_t, kCategories> rows{}, nodes{};
  std::int64_t noDataGroups = 0;
  std::array<std::array<std::int64_t, 11>, 11> classes{};
  void count(KeyCategory c, std::int32_t P) {
    ++rows[c];
    nodes[c] += std::max(P, 0);
  }
};

// Key of a row without data and without dense columns (its neighbours decide).
void keyWithoutData(EQUATIONS& eq, Stats& st, std::vector<std::int64_t>& key, std::int32_t j,
                    std::int32_t P, std::int32_t v, std::int64_t b, KeyCounts& counts) {
  NODEPOOL& p = eq.pool;
  bool shorter = false;
  std::vector<std::int32_t> same;
  std::int32_t partner = 0;
  for (std::int64_t n = p.NEXT(eq.HEAD(j)); n != 0; n = p.NEXT(n)) {
    const std::int32_t c = p.COL(n);
    if (c <= eq.NDENSE) continue;
    const std::int32_t Pc = st(1, c);
    if (Pc < P) {
      shorter = true;
    } else if (Pc == P) {
      if (st(5, c) == st(5, j) && st(6, c) == st(6, j) && identicalRows(eq, st, c, j))
        same.push_back(c);
    } else if (st(3, c) == 1 && (partner == 0 || Pc < st(1, partner))) {
      partner = c;
    }
  }
  if (!shorter && same.size() >= 2) {
    for (std::size_t i = 0; i < same.size(); ++i) {
      key[same[i]] = 17 * b - P + static_cast<std::int64_t>(i) + 1;
      st(3, same[i]) = -3;
    }
    counts.groupMembers += static_cast<std::int64_t>(same.size());
    ++counts.noDataGroups;
    counts.count(kNoDataGroup, P);
    return;
  }
  if (!shorter && same.empty()) {  // a row without its diagonal: the standard key
    key[j] = rowClass(v, eq.NEXTEQN) * b + 2 * b - 1 - 2 * v;
    counts.count(kStandard, P);
    return;
  }
  const std::int32_t Pstar = partner != 0 ? st(1, partner) : P;
  key[j] = rowClass(v, eq.NEXTEQN) * b + 2 * b - (3 * static_cast<std::int64_t>(Pstar)) / 2;
  st(5, j) = -1;
  counts.count(kNoDataPartner, P);
}

void zeroDiagonalListing(const RunContext& run, Stats& st, std::int32_t j, int& listed) {
  if (++listed > 99) return;
  char buf[128];
  std::snprintf(buf, sizeof buf, "E64_GC%7d%7d%7d%7d%7d", j, st(1, j), st(2, j), st(3, j),
                st(4, j));
  run.out(kKsl) << buf << '\n';
}

// Phase 1: one key per sparse equation; returns the counts that bound the refinement.
KeyCounts phaseOneKeys(const RunContext& run, EQUATIONS& eq, Stats& st, std::vector<std::int64_t>& key,
                       std::int32_t T) {
  const std::int64_t b = eq.NEXTEQN;
  KeyCounts counts;
  int listed = 0;
  NODEPOOL& p = eq.pool;
  for (std::int32_t j = eq.NEXTEQN; j > eq.NDENSE; --j) {
    const std::int32_t P = st(1, j), u = st(2, j), v = P - u;
    if (j > eq.NEXTEQN2) {
      key[j] = j + 20 * b;
      ++counts.outside;
      counts.count(kOutside, P);
      continue;
    }
    if (P <= 0) {
      key[j] = j + 19 * b;
      ++counts.empty;
      counts.count(kEmpty, P);
      continue;
    }
    if (st(3, j) == -3) {
      // identical pattern of a later equation: its key was given with that one
      counts.count(kSamePattern, P);
      continue;
    }
    if (st(3, j) == -4) {
      key[j] = j;
      counts.count(kGroupEquation, P);
      continue;
    }
    ++counts.classes[std::max(rowClass(u, eq.NEXTEQN), 1) - 1][std::max(rowClass(v, eq.NEXTEQN), 1) - 1];
    if (v <= 1) {
      key[j] = 19 * b - P;
      ++counts.single;
      counts.count(kSingle, P);
    } else if (st(4, j) >= 1) {
      key[j] = b - P;
      zeroDiagonalListing(run, st, j, listed);
      counts.count(kZeroDiagonal, P);
    } else if (P <= 3) {
      key[j] = 18 * b - P;
      ++counts.veryShort;
      counts.count(kVeryShort, P);
    } else if (st(3, j) == -1 && p.NEXT(eq.HEAD(j)) != 0 &&
               p.COL(p.NEXT(eq.HEAD(j))) > eq.NDENSE) {
      keyWithoutData(eq, st, key, j, P, v, b, counts);
    } else {
      counts.count(kStandard, P);
      key[j] = rowClass(v, eq.NEXTEQN) * b + T + 2 * b - 1 - 2 * v;
      for (std::int64_t n = p.NEXT(eq.HEAD(j)); n != 0; n = p.NEXT(n)) {
        const std::int32_t c = p.COL(n);
        if (c > eq.NDENSE && c != j && st(5, c) == st(5, j) && st(6, c) == st(6, j)) {
          key[c] = key[j];
          st(3, c) = -3;
        }
      }
    }
  }
  return counts;
}

// The keys' summary on the listing file: the sizes, the rows and nodes per category, the
// groups, the (dense, sparse) class table, and the start of the sorted order.
void listKeys(const RunContext& run, const EQUATIONS& eq, EQPERMVIEW perm, std::int32_t method, std::int32_t T,
              const KeyCounts& counts) {
  std::ostream& out = run.out(kKsl);
  auto line = [&](const char* heading, auto&& values) {
    out << heading;
    for (const std::int64_t v : values) out << jobcontrol::fmtI(v, 8);
    out << '\n';
  };
  line("E64DHNQ", std::array<std::int64_t, 4>{eq.NDENSE, eq.NEXTEQN2, eq.NEXTEQN, method});
  line("E64grps", counts.rows);
  line("E64grps", counts.nodes);
  line("E64D0G1", std::array<std::int64_t, 4>{T - 1, counts.noDataGroups, counts.groupMembers, counts.rows[kStandard]});
  for (std::size_t c = 0; c < counts.classes.size(); ++c) {
    const auto& row = counts.classes[c];
    if (std::all_of(row.begin(), row.end(), [](std::int64_t x) { return x == 0; })) continue;
    out << "E64map" << c + 1;
    for (const std::int64_t x : row) out << jobcontrol::fmtI(x, 8);
    out << '\n';
  }
  if (eq.NEXTEQN <= eq.NDENSE + 11) return;
  std::array<std::int64_t, 11> first{};
  for (std::int32_t k = 0; k < 11; ++k) first[k] = perm.EQN(eq.NDENSE + 1 + k);
  line("E64_SORTIX", first);
}

// Minimum-degree refinement of positions t..o of the key order. The adjacency lists of the
// equations of the range live in the free integers above the equation store, each list in
// consecutive integers (ascending, containing its own equation). A list that the merges grow to
// the size of a bit set over all equations becomes one (see mergeInto); statistics fields take the meanings
//   1 weight (equations a group head stands for), 2 -1 with dense columns else 0,
//   3 state (0 live, -1 placed or fixed, +first member for a group head, -next for a member),
//   4 degree.
// The equation eliminated first takes position o; N is the next position filled from the top.
class Refinement {
 public:
  using Word = std::uint64_t;
  static constexpr std::int32_t kWordBits = 64;
  static constexpr std::int64_t kWordInts = sizeof(Word) / sizeof(std::int32_t);
  // Absorptions are listed in full only for steps with fewer neighbours than this.
  static constexpr std::int32_t kNestedListingLimit = 45;

  Refinement(const RunContext& run, EQUATIONS& eq, EQPERMVIEW perm, Stats& st, std::int32_t t,
             std::int32_t o, std::int32_t method, std::vector<XFATERM> xfa)
      : run_(run), eq_(eq), perm_(perm), st_(st), t_(t), o_(o), method_(method), xfa_(std::move(xfa)) {
    // The lists use the pool's integer pairs above the equation store, below its top sentinel.
    store_ = eq.pool.iw + 2 * eq.LL;
    storeLen_ = 2 * (eq.pool.TOPLIMIT - 1 - eq.LL);
    setWords_ = eq.NEXTEQN / kWordBits + 1;
    setRoom_ = setWords_ * kWordInts;
    setFrom_ = eq.ORDERSETFROM >= 0 ? eq.ORDERSETFROM : setRoom_;
  }

  void run() {
    run_.out(kScreen) << "Using !EQNORDER " << method_ << '\n';
    const std::int32_t groupEquations = countGroupEquations();
    if (tracing() && groupEquations > 0) listGroupPositions(eq_.NDENSE + groupEquations);
    if (!buildLists()) return;
    if (tracing()) checkPermutation();
    raiseFactorDegrees();
    lowDegreesAndGroups();
    if (!eliminate()) return;
    if (tracing()) listPhaseCounts();
    if (tracing() && run_.listUnit() == kKsl) {
      checkPermutation();
      if (groupEquations > 0) listGroupPositions(eq_.NDENSE + 40);
    }
    run_.out(kScreen) << jobcontrol::FreeLine().add("Equation ordering completed ").str() << '\n';
  }

 private:
  // The values of a list kept as integers (every list until phase 4's merges).
  std::span<std::int32_t> list(std::int32_t e) {
    return {store_ + begin_[e], static_cast<std::size_t>(length_[e])};
  }
  bool isBitSet(std::int32_t e) const { return (flags_[e] & kBitSet) != 0; }
  // A bit set's 64-bit words in the integer store (copied in and out, as the store is of
  // 32-bit integers): bit v % 64 of word v / 64 stands for equation v.
  struct BitWords {
    std::int32_t* at;
    Word operator[](std::int64_t w) const {
      Word x;
      std::memcpy(&x, at + kWordInts * w, sizeof x);
      return x;
    }
    void set(std::int64_t w, Word x) const { std::memcpy(at + kWordInts * w, &x, sizeof x); }
  };
  BitWords bits(std::int32_t e) { return {store_ + begin_[e]}; }
  static std::int32_t wordOf(std::int32_t v) { return v / kWordBits; }
  static Word bitOf(std::int32_t v) { return Word{1} << (v % kWordBits); }
  // The bits set in x, by pairs, nibbles and bytes: the build targets processors without a
  // population-count instruction, where std::popcount is a library call.
  static std::int32_t bitCount(Word x) {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<std::int32_t>((x * 0x0101010101010101u) >> 56);
  }

  // Calls visit(v) for each value v of e's bit set, ascending; with liveOnly, for the values
  // that are live (the set keeps eliminated ones: the live set masks them out).
  template <class Visit>
  void forBits(std::int32_t e, bool liveOnly, Visit&& visit) {
    const BitWords b = bits(e);
    for (std::int64_t w = 0; w < setWords_; ++w) {
      Word x = liveOnly ? b[w] & liveBits_[w] : b[w];
      while (x != 0) {
        visit(static_cast<std::int32_t>(kWordBits * w + std::countr_zero(x)));
        x &= x - 1;
      }
    }
  }
  std::int32_t& F(int field, std::int32_t e) { return st_(field, e); }
  bool tracing() const { return run_.tracing() != 0; }

  // Counters of the elimination, for the trace: the element steps taken by the quick path and
  // in full, and the values merged into neighbours' lists.
  enum ElementCounter { kQuickSteps, kFullSteps, kMerged, kElementCounters };
  // Counters of the scan of phase 4.
  enum ScanCounter {
    kMembersPassed, kWindowSearches, kSmallerFound, kTieStops, kFloorRaises, kRecounts,
    kSwaps, kEliminations, kAbsorbed, kEqualDegreeNext, kNeighbourNext, kScanCounters
  };

  std::int32_t countGroupEquations() {
    std::int32_t g = 0;
    for (std::int32_t e = eq_.NDENSE + 1; e <= eq_.NEXTEQN2; ++e) g += F(3, e) == -4 ? 1 : 0;
    return g;
  }

  // "E64_910 Counts  " lines: eight integers on the first line, then ten to a line.
  void listCounts(const std::vector<std::int64_t>& values) {
    std::ostream& out = run_.out(run_.listUnit());
    out << "E64_910 Counts  ";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i == 8 || (i > 8 && (i - 8) % 10 == 0)) out << '\n';
      out << jobcontrol::fmtI(values[i], 8);
    }
    out << '\n';
  }

  // The equations at the positions after the dense block up to `last` (at most NEXTEQN2).
  void listGroupPositions(std::int32_t last) {
    std::vector<std::int64_t> eqns;
    for (std::int32_t k = eq_.NDENSE + 1; k <= std::min(last, eq_.NEXTEQN2); ++k) eqns.push_back(perm_.EQN(k));
    listCounts(eqns);
  }

  void listPhaseCounts() {
    std::vector<std::int64_t> values{307, N_, element_[kQuickSteps], element_[kFullSteps], element_[kMerged],
                                     used_, 0, window_};
    values.insert(values.end(), scan_.begin(), scan_.end());
    listCounts(values);
  }

  // Lists every position whose two rows of EQPERM disagree.
  void checkPermutation() {
    char buf[64];
    for (std::int32_t i = 1; i <= eq_.NEXTEQN; ++i) {
      const std::int32_t e = perm_.EQN(i);
      if (e < 1 || e > eq_.NEXTEQN) {
        std::snprintf(buf, sizeof buf, "E64_710%10d%10d", i, e);
      } else if (perm_.POS(e) != i) {
        std::snprintf(buf, sizeof buf, "E64_710%10d%10d", -i, perm_.POS(e));
      } else {
        continue;
      }
      run_.out(kScreen) << buf << '\n';
    }
  }

  bool inRange(std::int32_t e) { return perm_.POS(e) >= t_ && perm_.POS(e) <= o_; }
  // Field 3 is written only through setState, which keeps the liveness mirror: the merges test
  // every entry they pass, and a byte per equation stays in cache where the statistics do not.
  bool live(std::int32_t e) { return (flags_[e] & kDead) == 0; }
  void setState(std::int32_t e, std::int32_t state) {
    F(3, e) = state;
    flags_[e] = static_cast<std::uint8_t>((flags_[e] & ~kDead) | (state < 0 ? kDead : 0));
    if (state < 0) liveBits_[wordOf(e)] &= ~bitOf(e); else liveBits_[wordOf(e)] |= bitOf(e);
  }
  std::int32_t linkDegree(std::int32_t e) { return F(4, e) - F(2, e); }

  // Makes room for `size` integers at the top of the store, laying the live lists out again
  // first when the top would pass the end; false with the Abort when even that leaves too
  // little room.
  bool roomAtTop(std::int64_t size) {
    if (used_ + size > storeLen_) compactLists();
    if (used_ + size <= storeLen_) return true;
    run_.queue("Space overflow getting order.  Increase workspace", jobcontrol::kAbort);
    // How far the lists will grow is known only at the end: the hint doubles their room.
    run_.queue("the ordering's lists outgrew their room of " + std::to_string(storeLen_) + " integers",
               jobcontrol::kAbort);
    run_.queue(roomNeeded(storeLen_), jobcontrol::kAbort);
    return false;
  }

  // Moves e's list to `size` integers at the top of the store.
  bool relocate(std::int32_t e, std::int64_t size) {
    if (!roomAtTop(size)) return false;
    std::copy_n(store_ + begin_[e], length_[e], store_ + used_);
    begin_[e] = used_;
    capacity_[e] = static_cast<std::int32_t>(size);
    used_ += size;
    return true;
  }

  // Turns e's list into a bit set at the top of the store, one bit for each of its values.
  // Without room there the list stays (until a relocation lays the store out again).
  void toBitSet(std::int32_t e) {
    if (used_ + setRoom_ > storeLen_) return;
    const BitWords b{store_ + used_};
    std::fill_n(b.at, setRoom_, 0);
    for (const std::int32_t v : list(e)) b.set(wordOf(v), b[wordOf(v)] | bitOf(v));
    begin_[e] = used_;
    length_[e] = capacity_[e] = static_cast<std::int32_t>(setRoom_);
    used_ += setRoom_;
    flags_[e] |= kBitSet;
  }

  // The continuation line of a workspace Abort for `integers` more in the list store: two
  // integers to a pool node.
  std::string roomNeeded(std::int64_t integers) const { return run_.poolNodesNeeded((integers + 1) / 2); }

  // Room for a list of `length` values: a quarter more, so that most merges fit in place.
  static std::int64_t roomWithSlack(std::int64_t length) { return length + length / 4 + kListSlack; }

  void swapPositions(std::int32_t a, std::int32_t b) {
    const std::int32_t pa = perm_.POS(a), pb = perm_.POS(b);
    perm_.POS(a) = pb;
    perm_.POS(b) = pa;
    perm_.EQN(pa) = b;
    perm_.EQN(pb) = a;
  }

  // Puts e at the next top position.
  void placeTop(std::int32_t e) {
    if (perm_.POS(e) != N_) swapPositions(e, perm_.EQN(N_));
    --N_;
  }

  // Places the members of group head h after it, following the ring.
  void placeMembers(std::int32_t h) {
    if (F(3, h) <= 0) return;
    for (std::int32_t m = F(3, h); m != h;) {
      const std::int32_t next = -F(3, m);
      placeTop(m);
      setState(m, -1);
      m = next;
    }
  }

  // Row w's columns that take part in the refinement: sparse, in the range, below w.
  template <class Visit>
  void lowerColumns(std::int32_t w, Visit&& visit) {
    NODEPOOL& p = eq_.pool;
    for (std::int64_t n = p.NEXT(eq_.HEAD(w)); n != 0 && p.NEXT(n) != 0; n = p.NEXT(n)) {
      const std::int32_t c = p.COL(n);
      if (c > eq_.NDENSE && c != w && inRange(c)) visit(c);
    }
  }

  // Whether row w's columns enter the lists: w is in the range and its row is not absent.
  bool listsRow(std::int32_t w) {
    return w <= eq_.NEXTEQN2 && inRange(w) && eq_.pool.COL(eq_.HEAD(w)) >= 1;
  }

  // Adjacency lists of the range, each ascending with its own equation: the lengths are counted
  // first (the rows' columns kept in passing, so that the linked rows are walked once), then
  // each equation's list is filled with its row's columns, itself, and the later rows that hold
  // it, in that (ascending) order.
  bool buildLists() {
    const std::size_t size = static_cast<std::size_t>(eq_.NEXTEQN) + 1;
    flags_.assign(size, 0);
    liveBits_.assign(static_cast<std::size_t>(setWords_), 0);
    begin_.assign(size, 0);
    length_.assign(size, 0);
    capacity_.assign(size, 0);
    for (std::int32_t e = eq_.NDENSE + 1; e <= eq_.NEXTEQN; ++e) {
      length_[e] = 1;
      F(1, e) = 1;
      setState(e, 0);
      F(4, e) = 0;
    }
    std::vector<std::int32_t> rowColumns;                  // the rows' columns, from the last row
    std::vector<std::int64_t> rowFrom(size + 1, 0);  // row w's from rowFrom[w + 1] to rowFrom[w]
    for (std::int32_t w = eq_.NEXTEQN2; w > eq_.NDENSE; --w) {
      rowFrom[w + 1] = static_cast<std::int64_t>(rowColumns.size());
      F(2, w) = F(2, w) >= 1 ? -1 : 0;
      if (!inRange(w)) setState(w, -1);
      if (!listsRow(w)) continue;
      lowerColumns(w, [&](std::int32_t c) {
        rowColumns.push_back(c);
        ++length_[w];
        ++length_[c];
        ++F(4, w);
        ++F(4, c);
      });
    }
    rowFrom[eq_.NDENSE + 1] = static_cast<std::int64_t>(rowColumns.size());
    std::int64_t total = 0;
    for (std::int32_t e = eq_.NDENSE + 1; e <= eq_.NEXTEQN; ++e) total += roomWithSlack(length_[e]);
    if (total > storeLen_) {
      run_.queue("Space overflow getting order. Increase workspace", jobcontrol::kAbort);
      run_.queue("the ordering's lists need " + std::to_string(total - storeLen_) + " more integers",
                 jobcontrol::kAbort);
      run_.queue(roomNeeded(total - storeLen_), jobcontrol::kAbort);
      return false;
    }
    used_ = 0;
    for (std::int32_t e = eq_.NDENSE + 1; e <= eq_.NEXTEQN; ++e) {
      begin_[e] = used_;
      capacity_[e] = static_cast<std::int32_t>(roomWithSlack(length_[e]));
      used_ += capacity_[e];
      length_[e] = 0;
    }
    auto append = [&](std::int32_t e, std::int32_t v) { store_[begin_[e] + length_[e]++] = v; };
    for (std::int32_t w = eq_.NDENSE + 1; w <= eq_.NEXTEQN; ++w) {
      if (w <= eq_.NEXTEQN2)
        for (std::int64_t k = rowFrom[w + 1]; k < rowFrom[w]; ++k) append(w, rowColumns[k]);
      const std::int32_t lower = length_[w];
      append(w, w);
      for (std::int32_t i = 0; i < lower; ++i) {
        const std::int32_t c = store_[begin_[w] + i];
        // Each value enters a list once: a repeat means the rows were not in column order.
        if (length_[c] > 0 && store_[begin_[c] + length_[c] - 1] == w)
          run_.out(kScreen) << jobcontrol::FreeLine().add("EQN64_280  check ").add(c).add(w).str() << '\n';
        append(c, w);
      }
    }
    return true;
  }

  void raiseFactorDegrees() {
    XFADEGREES(xfa_, eq_.NDENSE, eq_.NEXTEQN, o_, [&](std::int32_t e) { return perm_.POS(e); },
               [&](std::int32_t e) { return linkDegree(e); },
               [&](std::int32_t e, std::int32_t P) { F(4, e) = F(2, e) + P + 1; });
  }

  // Equal degrees and the same values as far as the shorter list goes.
  bool identicalLists(std::int32_t a, std::int32_t b) {
    if (F(4, a) != F(4, b)) return false;
    const std::span<std::int32_t> x = list(a), y = list(b);
    const std::size_t n = std::min(x.size(), y.size());
    return std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin());
  }

  std::int32_t firstNeighbour(std::int32_t e) {
    for (const std::int32_t v : list(e))
      if (v != e) return v;
    return 0;
  }

  // Rows of degree 0 or 1 go to the top at once; equations with identical neighbourhoods form
  // groups whose members are gathered above the rest of the range.
  void lowDegreesAndGroups() {
    const std::int32_t R = (o_ - t_) / 10;
    std::int32_t groups = 0, members = 0;
    N_ = o_;
    for (std::int32_t pos = o_; pos >= t_; --pos) {
      const std::int32_t e = perm_.EQN(pos);
      if (F(3, e) != 0) continue;
      const std::int32_t d = F(4, e);
      if (d <= 1) {
        placeTop(e);
        setState(e, -1);
        if (d == 1) {
          const std::int32_t c = firstNeighbour(e);
          for (const std::int32_t x : list(c)) {
            if (F(4, x) == 1 && F(3, x) == 0) {
              placeTop(x);
              setState(x, -1);
            }
          }
        }
      } else if (d - F(2, e) <= R) {
        std::int32_t last = e;
        for (const std::int32_t c : list(e)) {
          if (c == e || F(4, c) != d || F(3, c) != 0 || !identicalLists(e, c)) continue;
          if (last == e) setState(e, c); else setState(last, -c);
          setState(c, -e);
          last = c;
          ++F(1, e);
          ++members;
        }
        if (last != e) ++groups;
      }
    }
    if (tracing())
      run_.out(run_.listUnit()) << jobcontrol::FreeLine()
                                          .add("E64_300")
                                          .add(groups)
                                          .add("groups covering")
                                          .add(groups + members)
                                          .add(" rows.")
                                          .str()
                                   << '\n';
    // Gather the members into the top positions, in the order met from N down.
    std::vector<std::int32_t> top, rest;
    for (std::int32_t pos = N_; pos >= t_; --pos) {
      const std::int32_t e = perm_.EQN(pos);
      (F(3, e) < 0 ? top : rest).push_back(e);
    }
    std::int32_t pos = N_;
    for (auto* list : {&top, &rest})
      for (std::int32_t e : *list) {
        perm_.EQN(pos) = e;
        perm_.POS(e) = pos--;
      }
    e8_ = N_ - static_cast<std::int32_t>(top.size());
    if (!top.empty()) listMembersOutside();
  }

  // The positions just below the gathered members that still hold a member (none should):
  // "See" with the offset k, position N - k in the member block and the state there, the
  // position and state of the member found, the member and its fields 3 to 6.
  void listMembersOutside() {
    for (std::int32_t k = 0; k <= 10 && e8_ - k >= t_; ++k) {
      const std::int32_t pos = e8_ - k, e = perm_.EQN(pos);
      if (F(3, e) >= 0) continue;
      const std::int32_t there = perm_.EQN(N_ - k);
      std::ostream& out = run_.out(kKsl);
      out << "See";
      for (const std::int64_t v : {std::int64_t{k}, std::int64_t{N_ - k}, std::int64_t{F(3, there)},
                                   std::int64_t{pos}, std::int64_t{F(3, e)}, std::int64_t{e}, std::int64_t{F(3, e)},
                                   std::int64_t{F(4, e)}, std::int64_t{F(5, e)}, std::int64_t{F(6, e)}})
        out << jobcontrol::fmtI(v, 7);
      out << '\n';
    }
  }

  // Minimum-degree elimination with a bounded search window and a rising degree floor.
  bool eliminate() {
    std::int32_t g = 2, tieLimit = 3, s = 3;
    const std::int32_t W = (e8_ - t_) / 10 + 5;
    window_ = W;
    std::int32_t recountBound = e8_ - ((o_ - t_) / 10) / 3;
    std::int32_t windowStart = e8_;
    compactedUsed_ = used_;
    for (std::int32_t M = e8_; M - 1 > t_ + 2; --M) {
      const std::int32_t e = perm_.EQN(M);
      if (F(3, e) < 0) {
        ++scan_[kMembersPassed];
        continue;
      }
      std::int32_t cand = e;
      if (linkDegree(e) >= g) cand = searchWindow(M, W, g, tieLimit, windowStart);
      if (F(4, cand) > g) {
        if (F(4, cand) <= g + s || M >= recountBound) {
          g = F(4, cand);
          tieLimit = std::min(tieLimit + 1, 25);
          ++scan_[kFloorRaises];
        } else {
          ++scan_[kRecounts];
          g = recount(M, g, F(4, cand));
          recountBound = M - W / s;
          ++s;
          tieLimit = 20;
          cand = perm_.EQN(M);
        }
        windowStart = M;
      }
      if (live(cand) && perm_.POS(cand) <= N_) {
        if (used_ - compactedUsed_ > kCompactShare * compactedUsed_ + kCompactSlack) compactLists();
        if (cand != e) {
          swapPositions(cand, e);
          ++scan_[kSwaps];
        }
        placeTop(cand);
        if (!elementStep(cand)) return false;
        if (perm_.EQN(1) != 1) run_.out(kScreen) << ' ' << M << ' ' << N_ << ' ' << perm_.POS(1) << '\n';
      }
      const std::int32_t half = (M - eq_.NDENSE) / 2;
      if (half < g) break;
      while (t_ < M && F(4, perm_.EQN(t_)) > half && F(3, perm_.EQN(t_)) == 0) {
        setState(perm_.EQN(t_), -1);
        ++t_;
      }
    }
    return true;
  }

  // Lays the lists of the live equations out again from the bottom of the store, without the
  // eliminated equations' lists and the entries of eliminated neighbours, which no later step
  // reads; the space of lists moved by the merges is taken back. Contents, and so the order,
  // stay as they were (bit sets are copied whole).
  void compactLists() {
    std::vector<std::int32_t>& vals = compactValues_;
    vals.clear();
    for (std::int32_t e = eq_.NDENSE + 1; e <= eq_.NEXTEQN; ++e) {
      const std::int64_t from = static_cast<std::int64_t>(vals.size());
      if (!live(e)) {
        flags_[e] &= static_cast<std::uint8_t>(~kBitSet);
      } else if (isBitSet(e)) {
        vals.insert(vals.end(), store_ + begin_[e], store_ + begin_[e] + setRoom_);
      } else {
        for (const std::int32_t v : list(e))
          if (v == e || live(v)) vals.push_back(v);
      }
      length_[e] = static_cast<std::int32_t>(static_cast<std::int64_t>(vals.size()) - from);
    }
    std::int64_t from = 0, next = 0;
    for (std::int32_t e = eq_.NDENSE + 1; e <= eq_.NEXTEQN; ++e) {
      const std::int64_t room = length_[e] == 0 ? 0 : isBitSet(e) ? setRoom_ : roomWithSlack(length_[e]);
      std::copy_n(vals.begin() + from, length_[e], store_ + next);
      begin_[e] = next;
      capacity_[e] = static_cast<std::int32_t>(room);
      from += length_[e];
      next += room;
    }
    used_ = compactedUsed_ = next;
  }

  // Looks below the scan position for an equation of smaller degree; returns the candidate.
  std::int32_t searchWindow(std::int32_t M, std::int32_t W, std::int32_t g, std::int32_t tieLimit,
                            std::int32_t& windowStart) {
    ++scan_[kWindowSearches];
    const std::int32_t S = windowStart < t_ + 50 ? M : std::min(M, windowStart);
    std::int32_t cand = perm_.EQN(M), best = linkDegree(cand), ties = 0, firstTie = 0;
    const std::int32_t last = std::max(S - W, t_);
    for (std::int32_t P = S - 1; P >= last; --P) {
      if (P - kScanAhead >= last) __builtin_prefetch(&F(1, perm_.EQN(P - kScanAhead)));
      const std::int32_t x = perm_.EQN(P);
      if (F(3, x) < 0) continue;
      const std::int32_t v = linkDegree(x);
      if (v < best) {
        cand = x;
        best = v;
        ties = 0;
        firstTie = 0;
        ++scan_[kSmallerFound];
        if (v <= g) break;
      } else if (v == best) {
        if (firstTie == 0) firstTie = P;
        if (++ties > tieLimit) {
          ++scan_[kTieStops];
          break;
        }
      }
    }
    windowStart = firstTie != 0 ? firstTie : S - W / 2;
    return cand;
  }

  // Sorts positions t..M by degree (lowest at the highest positions) and returns the new floor.
  std::int32_t recount(std::int32_t M, std::int32_t g, std::int32_t candDegree) {
    const std::int32_t len = M - t_ + 1;
    std::vector<std::int32_t> count(M + 2, 0);
    auto cut = [&](std::int32_t e) { return std::clamp(F(4, e), 0, M); };
    for (std::int32_t pos = t_; pos <= M; ++pos) ++count[cut(perm_.EQN(pos))];
    const std::int32_t need = std::max(100, (M - t_) / 1000);
    std::int32_t newG = candDegree, below = 0;
    for (std::int32_t d = 0; d <= M; ++d) {
      below += count[d];
      if (d >= g && below > need) {
        newG = d + 2;
        break;
      }
    }
    // Counting sort, stable: degree d starts at the top below all lower degrees.
    std::vector<std::int32_t> start(M + 2, 0);
    std::int32_t top = M;
    for (std::int32_t d = 0; d <= M; ++d) {
      start[d] = top;
      top -= count[d];
    }
    std::vector<std::int32_t> eqns(len);
    for (std::int32_t i = 0; i < len; ++i) eqns[i] = perm_.EQN(M - i);
    for (std::int32_t e : eqns) {
      const std::int32_t pos = start[cut(e)]--;
      perm_.EQN(pos) = e;
      perm_.POS(e) = pos;
    }
    std::ostream& out = run_.out(kKsl);
    for (std::int32_t pos = t_; pos <= M; ++pos)
      if (perm_.POS(perm_.EQN(pos)) != pos)
        out << "E64_710" << jobcontrol::fmtI(pos, 7) << jobcontrol::fmtI(perm_.EQN(pos), 7)
            << jobcontrol::fmtI(perm_.POS(perm_.EQN(pos)), 7) << '\n';
    if (tracing()) listDegreeCounts(count, g);
    return newG;
  }

  // "Ecounts": the degrees below the floor g, equal to it, then the count of each larger
  // degree up to the largest met, ten to a line.
  void listDegreeCounts(const std::vector<std::int32_t>& count, std::int32_t g) {
    std::vector<std::int64_t> values(2, 0);
    for (std::int32_t d = 0; d < static_cast<std::int32_t>(count.size()); ++d) {
      if (d < g) values[0] += count[d];
      else if (d == g) values[1] += count[d];
    }
    std::int32_t highest = static_cast<std::int32_t>(count.size()) - 1;
    while (highest > g && count[highest] == 0) --highest;
    for (std::int32_t d = g + 1; d <= highest; ++d) values.push_back(count[d]);
    std::ostream& out = run_.out(kKsl);
    for (std::size_t i = 0; i < values.size(); i += 10) {
      out << "Ecounts";
      for (std::size_t j = i; j < std::min(values.size(), i + 10); ++j) out << jobcontrol::fmtI(values[j], 7);
      out << '\n';
    }
  }

  // Live neighbours of e other than e, in list (ascending) order.
  void liveNeighbours(std::int32_t e, std::vector<std::int32_t>& out) {
    out.clear();
    if (isBitSet(e)) {
      forBits(e, true, [&](std::int32_t v) {
        if (v != e) out.push_back(v);
      });
      return;
    }
    for (const std::int32_t v : list(e))
      if (v != e && live(v)) {
        out.push_back(v);
        __builtin_prefetch(&F(1, v));  // the step reads each neighbour's degree next
      }
  }

  std::int32_t liveCount(std::int32_t e) {
    std::int32_t n = 0;
    if (isBitSet(e)) {
      const BitWords b = bits(e);
      for (std::int64_t w = 0; w < setWords_; ++w) n += bitCount(b[w] & liveBits_[w]);
      return n - ((b[wordOf(e)] & liveBits_[wordOf(e)] & bitOf(e)) != 0 ? 1 : 0);
    }
    for (const std::int32_t v : list(e))
      if (v != e && live(v)) ++n;
    return n;
  }

  // Merges the eliminated q's neighbours nb (live, ascending) into c's list (ascending, c among
  // its values); each value added raises c's degree by q's weight. A list whose room with nb
  // added would reach setFrom_ becomes a bit set first: a merge then costs the words that hold
  // nb, not the length of c's list, as the lists of a near-clique grow to hold most equations.
  // A list keeps the eliminated equations it holds until it must grow past its room or the
  // store is laid out again: nb holds only live equations, so an eliminated value is never
  // found among them, and every reader of a list tests liveness. The values of nb are looked up
  // in one pass along the list, comparing values only, and the missing ones go in by moving the
  // values above them: the usual merge puts a few dozen neighbours, nearly all held already,
  // into a list of hundreds, where testing each value's liveness cost a load from far away.
  bool mergeInto(std::int32_t c, std::int32_t q, const std::vector<std::int32_t>& nb) {
    const std::int64_t n = static_cast<std::int64_t>(nb.size());
    if (!isBitSet(c) && roomWithSlack(length_[c] + n) >= setFrom_) {
      dropEliminated(c);
      if (roomWithSlack(length_[c] + n) >= setFrom_) toBitSet(c);
    }
    if (isBitSet(c)) {
      mergeIntoBits(c, q);
      return true;
    }
    const std::int64_t added = findMissing(c, nb);
    if (added == 0) return true;
    if (length_[c] + added > capacity_[c]) {
      dropEliminated(c);
      if (length_[c] + added > capacity_[c] && !relocate(c, roomWithSlack(length_[c] + added))) return false;
      findMissing(c, nb);
    }
    insertMissing(c);
    F(4, c) += static_cast<std::int32_t>(added) * F(1, q);
    element_[kMerged] += added;
    return true;
  }

  // Lists in missing_ the values of nb that c's list lacks, ascending, each with the position
  // it goes in; returns how many.
  std::int64_t findMissing(std::int32_t c, const std::vector<std::int32_t>& nb) {
    missing_.clear();
    const std::int32_t* a = store_ + begin_[c];
    const std::int32_t* end = a + length_[c];
    const std::int32_t* at = a;
    for (const std::int32_t v : nb) {
      while (at != end && *at < v) ++at;
      if (at == end || *at != v) missing_.emplace_back(static_cast<std::int32_t>(at - a), v);
    }
    return static_cast<std::int64_t>(missing_.size());
  }

  // Puts the values of missing_ into c's list (which has room for them), from the highest: the
  // values above each position move up by the number of values still to go in below them.
  void insertMissing(std::int32_t c) {
    std::int32_t* a = store_ + begin_[c];
    std::int64_t end = length_[c], shift = static_cast<std::int64_t>(missing_.size());
    for (auto it = missing_.rbegin(); it != missing_.rend(); ++it, --shift) {
      const std::int64_t at = it->first;
      std::copy_backward(a + at, a + end, a + end + shift);
      a[at + shift - 1] = it->second;
      end = at;
    }
    length_[c] += static_cast<std::int32_t>(missing_.size());
  }

  // Drops the eliminated equations from c's list, in place.
  void dropEliminated(std::int32_t c) {
    std::int32_t* a = store_ + begin_[c];
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < length_[c]; ++i) {
      const std::int32_t x = a[i];
      a[kept] = x;
      kept += (flags_[x] & kDead) == 0;
    }
    length_[c] = kept;
  }

  // Asks for the first cache lines of e's list (and its row of statistics), so that the merge
  // into e finds them loaded while the merge before it runs.
  void prefetchList(std::int32_t e) {
    const std::int32_t* at = store_ + begin_[e];
    for (std::int32_t i = 0; i < std::min(length_[e], kPrefetchInts); i += kIntsPerLine)
      __builtin_prefetch(at + i);
    __builtin_prefetch(&F(1, e));
  }

  // The neighbours nb as bit-set words: each word that holds one, with the neighbours' bits.
  void neighbourWords(const std::vector<std::int32_t>& nb) {
    nbWords_.clear();
    for (const std::int32_t v : nb) {
      const std::int32_t w = wordOf(v);
      if (nbWords_.empty() || nbWords_.back().first != w) nbWords_.emplace_back(w, 0);
      nbWords_.back().second |= bitOf(v);
    }
  }

  // The bit-set form of the merge, a word at a time: the neighbours whose bit was clear are
  // the values added.
  void mergeIntoBits(std::int32_t c, std::int32_t q) {
    const BitWords b = bits(c);
    std::int64_t added = 0;
    for (const auto& [w, mask] : nbWords_) {
      const Word held = b[w], fresh = mask & ~held;
      if (fresh == 0) continue;  // the usual case once the lists near a clique
      added += bitCount(fresh);
      b.set(w, held | fresh);
    }
    F(4, c) += static_cast<std::int32_t>(added) * F(1, q);
    element_[kMerged] += added;
  }

  // Eliminates q (already at its top position) and whatever the step takes with it.
  bool elementStep(std::int32_t q) {
    std::vector<std::int32_t>& nb = stepNeighbours_;
    std::vector<std::int32_t>& kept = stepKept_;
    std::vector<std::int32_t>& around = stepAround_;
    bool evenRuleDone = false;
    while (q != 0) {
      ++scan_[kEliminations];
      const std::int32_t startDegree = F(4, q);
      liveNeighbours(q, nb);
      const std::int32_t n = static_cast<std::int32_t>(nb.size());
      if (n <= 1 || perm_.POS(nb[n - 2]) <= t_) {
        ++element_[kQuickSteps];
        if (n >= 1) F(4, nb.back()) -= F(1, q);
        placeMembers(q);
        setState(q, -1);
        return true;
      }
      if (F(4, q) != n + F(1, q) - 1) F(4, q) = n;
      if (method_ % 2 == 0 && !evenRuleDone) {
        evenRuleDone = true;
        const std::int32_t r = denseLinkedReplacement(nb);
        if (r != 0 && r != q && F(3, r) == 0) {
          swapPositions(r, q);
          q = r;
          continue;
        }
      }
      neighbourWords(nb);
      for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t c = nb[i];
        if (i + 1 < n) prefetchList(nb[i + 1]);
        F(4, c) -= F(1, q);
        if (F(4, c) >= 10 * n + 200) continue;
        if (!mergeInto(c, q, nb)) return false;
      }
      placeMembers(q);
      setState(q, -1);
      ++element_[kFullSteps];
      q = absorbAndChooseNext(q, nb, startDegree, kept, around);
    }
    return true;
  }

  // The even methods may eliminate instead a neighbour with a dense column and a smaller degree.
  std::int32_t denseLinkedReplacement(const std::vector<std::int32_t>& nb) {
    const std::int32_t n = static_cast<std::int32_t>(nb.size());
    std::int32_t d = 1;
    while (d <= n - 1 && perm_.POS(nb[d - 1]) < t_) ++d;
    d = std::min(d, n);
    std::int32_t r = 0;
    for (std::int32_t c : nb)
      if (F(5, c) > 0 && linkDegree(c) < n - d + 1 && (r == 0 || linkDegree(c) <= linkDegree(r)))
        r = c;
    return r;
  }

  // Absorbs the neighbours whose neighbourhood is now contained in q's and returns the
  // equation to eliminate next in the same step (0 for none).
  std::int32_t absorbAndChooseNext(std::int32_t q, const std::vector<std::int32_t>& nb,
                                   std::int32_t startDegree, std::vector<std::int32_t>& kept,
                                   std::vector<std::int32_t>& around) {
    const std::int32_t n = static_cast<std::int32_t>(nb.size());
    std::int32_t absorbed = 0, equalN = 0, m = 0;
    for (std::int32_t c : nb) {
      if (F(3, c) < 0) continue;
      if (F(4, c) <= startDegree) F(4, c) = liveCount(c) + absorbed;
      if (F(4, c) < n && tracing() && n < kNestedListingLimit && F(4, c) != n - 1) listNested(q, c);
      if (F(4, c) < n) {
        placeTop(c);
        placeMembers(c);
        setState(c, -1);
        ++absorbed;
        ++scan_[kAbsorbed];
      } else if (F(4, c) == n) {
        ++equalN;
      } else if (m == 0 || F(4, c) < F(4, m)) {
        m = c;
      }
    }
    kept.clear();
    for (std::int32_t c : nb)
      if (F(3, c) >= 0) {
        F(4, c) -= absorbed;
        kept.push_back(c);
      }
    const std::int32_t nk = static_cast<std::int32_t>(kept.size());
    if ((method_ == 3 || method_ == 4) && nk > 1 && equalN > 0)
      for (std::int32_t c : kept)
        if (F(4, c) == nk && F(2, c) == F(2, q) && liveCount(c) <= nk) {
          ++scan_[kEqualDegreeNext];
          return takeNext(c);
        }
    if (m == 0 || !live(m)) return 0;
    liveNeighbours(m, around);
    std::int32_t y = 0;
    for (std::int32_t c : around)
      if (y == 0 || F(4, c) < F(4, y)) y = c;
    if (y == 0 || F(4, y) >= startDegree) return 0;
    ++scan_[kNeighbourNext];
    return takeNext(y);
  }

  // "Nested": q and the neighbour it absorbs with their degrees, then both lists.
  void listNested(std::int32_t q, std::int32_t c) {
    run_.out(kKsl) << "Nested" << jobcontrol::fmtI(q, 8) << jobcontrol::fmtI(c, 8) << jobcontrol::fmtI(F(4, q), 8)
                        << jobcontrol::fmtI(F(4, c), 8) << '\n';
    showList(q);
    showList(c);
  }

  // "e64_SHOW": the list of e, its head first, ten values to a line, eliminated values negated.
  void showList(std::int32_t e) {
    std::ostream& out = run_.out(kKsl);
    int onLine = 0;
    auto show = [&](std::int32_t v) {
      if (onLine == 0) out << "e64_SHOW";
      out << jobcontrol::fmtI(live(v) ? v : -v, 8);
      if (++onLine == 10) {
        out << '\n';
        onLine = 0;
      }
    };
    if (isBitSet(e)) {
      forBits(e, false, show);
    } else {
      for (const std::int32_t v : list(e)) show(v);
    }
    if (onLine > 0) out << '\n';
  }

  std::int32_t takeNext(std::int32_t e) {
    placeTop(e);
    return e;
  }

  const RunContext run_;  // held by value: a context made from the job at the call is a temporary
  EQUATIONS& eq_;
  EQPERMVIEW perm_;
  Stats& st_;
  std::int32_t t_, o_, method_;
  std::vector<XFATERM> xfa_;
  // The lists' values: list e holds length_[e] values from store_[begin_[e]], with room for
  // capacity_[e]; used_ integers of the store are taken. A bit set takes setRoom_ integers
  // (setWords_ words of 64 bits, see BitWords); lists become bit sets from setFrom_ integers.
  std::int32_t* store_ = nullptr;
  std::int64_t storeLen_ = 0, used_ = 0, setWords_ = 0, setRoom_ = 0, setFrom_ = 0;
  std::vector<std::int64_t> begin_;
  std::vector<std::int32_t> length_, capacity_;
  std::vector<Word> liveBits_;  // the live equations, as a bit set
  std::vector<std::int32_t> stepNeighbours_, stepKept_, stepAround_;  // an element step's lists
  std::vector<std::pair<std::int32_t, Word>> nbWords_;                 // and its neighbours' bits
  std::vector<std::pair<std::int32_t, std::int32_t>> missing_;          // a merge's (position, value)
  std::int32_t N_ = 0, e8_ = 0, window_ = 0;
  std::array<std::int64_t, kElementCounters> element_{};
  std::array<std::int64_t, kScanCounters> scan_{};
  // Lists grow by a quarter plus kListSlack when a merge outgrows their room. The store is laid
  // out again when the integers taken since the last layout pass kCompactShare times what it
  // left plus kCompactSlack, to keep the memory walked small, or when it is full.
  static constexpr std::int64_t kListSlack = 4;
  // A merge asks for the next list's first kPrefetchInts integers, a cache line at a time.
  static constexpr std::int32_t kPrefetchInts = 64, kIntsPerLine = 16;
  // The window search asks for the statistics of the equation kScanAhead positions further on.
  static constexpr std::int32_t kScanAhead = 8;
  static constexpr std::int64_t kCompactShare = 1;
  static constexpr std::int64_t kCompactSlack = 1000000;
  std::int64_t compactedUsed_ = 0;
  std::vector<std::int32_t> compactValues_;
  // Per equation: kDead where field 3 is negative (placed, fixed or a member); kBitSet where the
  // list is a bit set.
  static constexpr std::uint8_t kDead = 1, kBitSet = 2;
  std::vector<std::uint8_t> flags_;
};

}  // namespace

void EQORDER(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, EQPERMVIEW perm,
             std::int32_t& method, const std::string& orderfile) {
  if (method == 77) {
    run.out(kScreen) << "Check " << orderfile << '\n';
    const int got = READORDERFILE(run, static_cast<std::int32_t>(in.model.MODELTERMS.size()),
                                  eq.NDENSE, eq.NEXTEQN, perm, orderfile);
    if (got < 0) return;
    method = 1;
    if (got == 1) {
      std::ostream& out = run.out(kScreen);
      out << " Order ... ";
      for (std::int32_t k = eq.NDENSE; k <= std::min(eq.NDENSE + 10, eq.NEXTEQN); ++k) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%8d", perm.EQN(k));
        out << buf;
      }
      out << " ...\n";
      return;
    }
    const std::filesystem::path stem = std::filesystem::path(orderfile).replace_extension();
    run.out(kScreen) << stem.string() << ".kqo does not match current model; ignored\n";
  }
  const std::int32_t U = method % 10, T = method / 10;
  const std::vector<XFATERM> xfaTerms = XFALIST(run, in, eq);  // listed when tracing, whatever the method
  if (U >= 5) {
    identityOrder(eq, perm);
    if (run.tracing())
      run.out(run.listUnit()) << " Solving equations in Model order !EQN 6\n";
    return;
  }
  for (std::int32_t k = 1; k <= eq.NDENSE; ++k) perm.POS(k) = perm.EQN(k) = k;
  if (eq.NEXTEQN <= eq.NDENSE) return;
  Stats st(eq.NEXTEQN);
  rowStatistics(eq, st);
  markGroupEquations(run, in, eq, st);
  std::vector<std::int64_t> key(eq.NEXTEQN + 1, 0);
  const KeyCounts counts = phaseOneKeys(run, eq, st, key, T);
  std::vector<std::int32_t> sorted(eq.NEXTEQN - eq.NDENSE);
  std::iota(sorted.begin(), sorted.end(), eq.NDENSE + 1);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](std::int32_t a, std::int32_t b) { return key[a] < key[b]; });
  std::int32_t t = eq.NDENSE + 1;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::int32_t k = eq.NDENSE + 1 + static_cast<std::int32_t>(i);
    perm.EQN(k) = sorted[i];
    perm.POS(sorted[i]) = k;
    if (key[sorted[i]] < eq.NEXTEQN) t = k;
  }
  if (run.tracing() && run.listUnit() == kKsl) listKeys(run, eq, perm, method, T, counts);
  const std::int64_t o = eq.NEXTEQN - 1 - counts.outside - counts.empty - counts.single -
                         counts.veryShort - counts.groupMembers;
  if (o - t < 100 || U <= 1) return;
  Refinement(run, eq, perm, st, t, static_cast<std::int32_t>(o), method, xfaTerms).run();
}

// ----- the order file --------------------------------------------------------------------------
// Sequential records of 32-bit integers, each framed by its byte length before and after.

namespace {

constexpr std::int32_t kRecordLength = 2000;

// Reads one record of exactly n integers; false when the framing or the length is wrong.
bool readRecord(std::ifstream& in, std::int32_t* v, std::int32_t n) {
  std::int32_t head = 0, tail = 0;
  if (!in.read(reinterpret_cast<char*>(&head), 4) || head != n * 4) return false;
  if (!in.read(reinterpret_cast<char*>(v), head)) return false;
  if (!in.read(reinterpret_cast<char*>(&tail), 4) || tail != head) return false;
  return true;
}

}  // namespace

void WRITEORDERFILE(const RunContext& run, std::int32_t nmodelterms, std::int32_t ndense, std::int32_t nexteqn,
                    EQPERMVIEW perm, const std::string& orderfile) {
  jobcontrol::ResultFile out(orderfile);
  if (!out.opened()) return run.resultFailed(orderfile, out.failure());
  const std::int32_t header[3] = {nmodelterms, ndense, nexteqn};
  jobcontrol::WRITEFRAMEDRECORD(out, header, 3 * 4);
  std::vector<std::int32_t> buf(kRecordLength);
  for (std::int32_t k = 1; k <= nexteqn && !out.failed(); k += kRecordLength) {
    const std::int32_t n = std::min(kRecordLength, nexteqn - k + 1);
    for (std::int32_t i = 0; i < n; ++i) buf[i] = perm.EQN(k + i);
    jobcontrol::WRITEFRAMEDRECORD(out, buf.data(), n * 4);
  }
  if (!out.commit()) return run.resultFailed(orderfile, out.failure());
  const std::filesystem::path stem = std::filesystem::path(orderfile).replace_extension();
  run.out(kScreen) << stem.string() << ".kqo written\n";
}

int READORDERFILE(const RunContext& run, std::int32_t nmodelterms, std::int32_t ndense, std::int32_t nexteqn,
                  EQPERMVIEW perm, const std::string& orderfile) {
  std::ifstream in(orderfile, std::ios::binary);
  if (!in) return 0;
  std::int32_t header[3] = {0, 0, 0};
  if (!readRecord(in, header, 3)) return 0;
  if (header[0] != nmodelterms || header[1] != ndense || header[2] != nexteqn) return 0;
  std::vector<std::int32_t> order(nexteqn + 1, 0);
  std::vector<char> seen(nexteqn + 1, 0);
  bool valid = true;
  for (std::int32_t k = 1; k <= nexteqn && valid; k += kRecordLength) {
    const std::int32_t n = std::min(kRecordLength, nexteqn - k + 1);
    valid = readRecord(in, order.data() + k, n);
  }
  // A permutation of 1..NEXTEQN with the dense block in place, and nothing after it.
  for (std::int32_t k = 1; k <= nexteqn && valid; ++k) {
    const std::int32_t e = order[k];
    valid = e >= 1 && e <= nexteqn && !seen[e] && (k > ndense || e == k);
    if (valid) seen[e] = 1;
  }
  if (valid) valid = in.peek() == std::ifstream::traits_type::eof();
  if (!valid) {
    const std::string name = std::filesystem::path(orderfile).filename().string();
    run.queue("Equation order file " + name + " is short or corrupt", jobcontrol::kAbort);
    return -1;
  }
  for (std::int32_t k = 1; k <= nexteqn; ++k) {
    perm.EQN(k) = order[k];
    perm.POS(order[k]) = k;
  }
  return 1;
}

// ----- the ordering step of an iteration -------------------------------------------------------

void FORMORDER(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, EQPERMVIEW perm,
               FACTORROWS& rows, std::int32_t& method, std::int32_t& EQNFALLBACK,
               const std::string& orderfile) {
  const bool none = perm.POS(1) == -1;
  if (!none && perm.POS(eq.NDENSE) == eq.NDENSE) {
    if (run.tracing()) run.stepTimer("Get Order");
    return;
  }
  // Any new order needs new factor rows.
  rows.CROWPTR[eq.NEXTEQN] = -1;
  if (method == 0) {
    const std::int64_t d = eq.NEXTEQN2 - eq.NDENSE;
    method = (eq.LL / (d + 10)) / 4 > d ? 1 : 4;
  }
  group::GROUPORDERFALLBACK(run, method, EQNFALLBACK);
  if (method == 8) {
    run.queue("Using a METIS routine (2020 UNproven, !EQN 8) for equation ordering.",
                 jobcontrol::kNote);
    METISORDER(run, eq, perm);
    run.out(kScreen) << "Metis " << run.status() << '\n';
    if (run.failed()) return;
  } else if (method == 7 || method == 9) {
    group::GROUPORDER(run, in.model, eq, perm, method, EQNFALLBACK);
    if (run.failed()) return;
  } else {
    EQORDER(run, in, eq, perm, method, orderfile);
    if (run.failed() || method == 77) return;  // a corrupt order file: no order formed
    if (run.tracing() && eq.NEXTEQN2 < 7) {
      std::ostream& out = run.out(kKsl);
      for (std::int32_t k = 1; k <= eq.NEXTEQN; ++k)
        out << jobcontrol::fmtI(perm.EQN(k), 4) << (k % 20 == 0 || k == eq.NEXTEQN ? "\n" : "");
    }
  }
  if (run.tracing() && eq.NEXTEQN2 < 50) {
    std::ostream& out = run.out(run.listUnit());
    out << "EQNO ";
    for (std::int32_t k = eq.NDENSE, i = 0; k <= eq.NEXTEQN2; ++k, ++i) {
      if (i > 0 && i % 12 == 0) out << "\n     ";
      char buf[16];
      std::snprintf(buf, sizeof buf, "%5d", perm.EQN(k));
      out << buf;
    }
    out << '\n';
  }
  if (method > 1)
    WRITEORDERFILE(run, static_cast<std::int32_t>(in.model.MODELTERMS.size()), eq.NDENSE,
                   eq.NEXTEQN, perm, orderfile);
  if (run.failed()) return;
  if (run.tracing()) run.stepTimer("Get Order");
}


// ----- extended factor-analytic terms in the refinement -----------------------------------------

std::vector<XFATERM> XFALIST(const RunContext& run, const MODELINPUT& in, const EQUATIONS& eq) {
  const auto& struc = in.model.STRUC;
  std::vector<XFATERM> out;
  if (struc.empty()) return out;
  auto extended = [&](std::int32_t rec) {
    return struc[rec - 1].word(StrucWord::kClass) == model::kClassFactorAnalytic &&
           struc[rec - 1].word(StrucWord::kVariant) == 1;
  };
  std::int32_t m = 1;
  for (const model::TERMREC& term : in.model.MODELTERMS) {
    const std::int32_t L = term.word(TermWord::kLink), size = term.word(TermWord::kSize);
    if (L <= -2) continue;  // no equations of its own
    if (m + 1 > eq.NEXTEQN2) break;
    const std::int32_t K = L / 10000, s = L % 10000;
    if (L > in.params.count() && K >= 2 && s + K - 1 <= static_cast<std::int32_t>(struc.size())) {
      const std::int32_t r = extended(s) ? s : extended(s + K - 1) ? s + K - 1 : 0;
      const std::int32_t D = r > 0 ? struc[r - 1].word(StrucWord::kDimension) : 0;
      if (D > 0) out.push_back({m, r == s ? D : -D, struc[r - 1].word(StrucWord::kOrder), size / D});
    }
    m += size;
  }
  if (run.tracing())
    for (const XFATERM& x : out)
      run.out(run.listUnit()) << "E64_XFA" << jobcontrol::fmtI(x.m, 5) << jobcontrol::fmtI(x.D, 5)
                                 << jobcontrol::fmtI(x.k, 5) << jobcontrol::fmtI(x.blocks, 8) << '\n';
  return out;
}

void XFADEGREES(const std::vector<XFATERM>& list, std::int32_t ndense, std::int32_t nexteqn, std::int32_t o,
                const std::function<std::int32_t(std::int32_t)>& position,
                const std::function<std::int32_t(std::int32_t)>& degree,
                const std::function<void(std::int32_t, std::int32_t)>& raise) {
  for (const XFATERM& x : list) {
    const std::int32_t D = std::abs(x.D);
    auto equation = [&](std::int32_t block, std::int32_t l) {
      return x.D > 0 ? x.m + block + 1 + (l - 1) * x.blocks : x.m + block * D + l;
    };
    auto sparse = [&](std::int32_t e) { return e > ndense && e <= nexteqn; };
    for (std::int32_t b = 0; b < x.blocks; ++b) {
      std::int32_t P = 0;
      for (std::int32_t l = 1; l <= D - x.k; ++l) {
        const std::int32_t e = equation(b, l);
        if (sparse(e) && position(e) <= o) P = std::max(P, degree(e));
      }
      if (P < 1) continue;
      for (std::int32_t l = D - x.k + 1; l <= D; ++l) {
        const std::int32_t e = equation(b, l);
        if (sparse(e) && degree(e) < P) raise(e, P);
      }
    }
  }
}

}  // namespace korvane::solver
