// The adjacency store of the group orderings and the operations on it: building the full
// symmetric pattern from the equation store (with runs of consecutive columns for !EQN 9),
// verifying a row's count, the row cost, moving rows between positions, and the elimination
// of a row with the merge of its neighbour list into every neighbour's row.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <ostream>

#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/messages.h"
#include "solver/grouporder.h"

namespace korvane::solver::group {

using jobcontrol::fmtI;

namespace {
constexpr std::int32_t kLongRow = 64;     // rows from this count on merge through an index
constexpr std::size_t kMinPending = 16;   // columns waiting before a long row is written
}  // namespace

GroupOrdering::GroupOrdering(const RunContext& run_, EQUATIONS& eq_, EQPERMVIEW perm_, bool runs_)
    : ctx(run_), eq(eq_), perm(perm_), runs(runs_), NDENSE(eq_.NDENSE), NEXTEQN(eq_.NEXTEQN) {
  ROWCOUNT.assign(NEXTEQN);
  ISZ.assign(NEXTEQN);
  ROWMARK.assign(NEXTEQN);
  ORDLIST.assign(static_cast<std::size_t>(NEXTEQN) + 2, 0);
  longIndex_.assign(static_cast<std::size_t>(NEXTEQN) + 1, 0);
}

// ----- nodes --------------------------------------------------------------------------------

bool GroupOrdering::reserveStore() {
  // The integer pairs of the node pool above the equation store, below its top sentinel.
  ADJLIST = eq.pool.iw + 2 * eq.LL;
  WORKLEN = std::min<std::int64_t>(eq.pool.TOPLIMIT - 1 - eq.LL,
                                   std::numeric_limits<std::int32_t>::max() - 1);
  return WORKLEN > eq.LL;
}

std::int64_t GroupOrdering::NEWNODE() {
  if (ADJFREE != 0) {
    const std::int64_t k = ADJFREE;
    ADJFREE = NXT(k);
    return k;
  }
  if (LL + 1 > WORKLEN) faultPath(kFaultRoom, 0);
  return ++LL;
}

void GroupOrdering::FREENODE(std::int64_t k) {
  NXT(k) = static_cast<std::int32_t>(ADJFREE);
  ADJFREE = k;
}

// Run compression while a row is walked: `current` holds the column after the one that
// `previous` holds or ends. A plain previous node starts a run that the current node ends; a
// previous run end takes the current column and the current node is freed.
void GroupOrdering::EORFREENODE(std::int64_t& current, std::int64_t previous) {
  if (COL(previous) > 0) {
    COL(current) = -COL(current);
    return;
  }
  COL(previous) = -COL(current);
  NXT(previous) = NXT(current);
  FREENODE(current);
  current = previous;
}

// ----- building the store -------------------------------------------------------------------

void GroupOrdering::buildStore() {
  NODEPOOL& p = eq.pool;
  for (std::int64_t k = 1; k <= eq.LL; ++k) {
    COL(k) = p.COL(k);
    NXT(k) = p.NEXT(k);
  }
  LL = eq.LL;
  ADJFREE = 0;
  // The last node of every present row: the transposed entries go in after it.
  std::vector<std::int64_t>& last = lastNode_;
  last.assign(static_cast<std::size_t>(NEXTEQN) + 1, 0);
  for (std::int32_t e = NDENSE + 1; e <= NEXTEQN; ++e) {
    std::int64_t n = HEAD(e);
    while (NXT(n) > 0) n = NXT(n);
    last[e] = n;
  }
  auto absent = [&](std::int32_t c) { return c > NDENSE && COL(HEAD(c)) < 1; };
  std::int32_t absentRows = 0, headOnly = 0;
  for (std::int32_t e = NEXTEQN; e > NDENSE; --e) {
    const std::int64_t h = HEAD(e);
    if (COL(h) < 1) {
      // Absent row (not in the solved system): its nodes go, no other row keeps it.
      ROWCOUNT(1, e) += 1;
      for (std::int64_t n = NXT(h); n > 0;) {
        const std::int64_t next = NXT(n);
        FREENODE(n);
        n = next;
      }
      NXT(h) = 0;
      ++absentRows;
      continue;
    }
    if (NXT(h) == 0) ++headOnly;
    std::int64_t previous = 0;
    for (std::int64_t n = h; n != 0;) {
      const std::int32_t c = COL(n);
      const std::int64_t next = NXT(n);
      if (c > e && !runs) break;  // the plain store walks the lower part only
      if (c <= e) {
        if (c > NDENSE && c < e && absent(c)) {
          NXT(previous) = static_cast<std::int32_t>(next);
          FREENODE(n);
          n = next;
          continue;
        }
        if (c > NDENSE && c < e) {
          const std::int64_t k = NEWNODE();
          COL(k) = e;
          NXT(k) = NXT(last[c]);
          NXT(last[c]) = static_cast<std::int32_t>(k);
          ROWCOUNT(1, c) += 1;
        }
        ROWCOUNT(1, e) += 1;
      }
      std::int64_t current = n;
      if (runs && previous != 0 && c == std::abs(COL(previous)) + 1) EORFREENODE(current, previous);
      previous = current;
      n = next;
    }
  }
  if (tracing())
    ctx.out(ctx.listUnit()) << jobcontrol::FreeLine()
                                      .add("Rows with only a head")
                                      .add(headOnly)
                                      .add("absent")
                                      .add(absentRows)
                                      .str()
                               << '\n';
}

std::vector<std::int32_t> GroupOrdering::columnsOf(std::int32_t e) {
  std::vector<std::int32_t> cols;
  forEachRun(e, [&](std::int32_t a, std::int32_t b) {
    for (std::int32_t c = a; c <= b; ++c) cols.push_back(c);
  });
  return cols;
}

// ----- counts and costs -----------------------------------------------------------------------

// Recounts row e: the head and every column that is neither placed nor above NETOP. A column
// above NETOP that is not placed should not be there: its own count is spoilt (so that it is
// verified in turn), and a row with more than ten such columns is inconsistent. The plain store
// repairs repeats and falling pairs and unlinks columns above NETOP.
void GroupOrdering::EORVERIFYROW(std::int32_t e) {
  const std::int64_t h = HEAD(e);
  const std::int32_t old = ROWCOUNT(1, e);
  std::ostream& out = ctx.out(ctx.listUnit());
  if (NXT(h) == 0) {
    if (listing()) out << " E641_VFY_Empty  " << fmtI(e, 8) << fmtI(old, 8) << fmtI(1, 8) << fmtI(COL(h), 8) << '\n';
    return;
  }
  if (quotient_) {
    verifyQuotientRow(e);
    return;
  }
  std::int32_t count = 1, repeats = 0, extras = 0, falling = 0, lastExtra = 0;
  if (runs) {
    std::int32_t previous = COL(h);
    forEachColumn(e, [&](std::int32_t c) {
      if (c <= previous) {
        out << " E641_VFY_Repeat " << fmtI(e, 8) << fmtI(old, 8) << fmtI(previous, 8) << fmtI(c, 8)
            << fmtI(c, 8) << '\n';
        ++repeats;
      }
      previous = c;
      if (c <= NDENSE) {
        ++count;
        return;
      }
      if (placed(c)) return;
      if (perm.POS(c) <= NETOP) {
        ++count;
        return;
      }
      ROWCOUNT(1, c) = -1;
      if (listing()) out << "ExtraK " << fmtI(e, 8) << fmtI(c, 8) << fmtI(perm.POS(c), 8) << fmtI(NETOP, 8) << '\n';
      if (++extras > 10) inconsistent("ExtraK");
    });
    if (listing() && (count != old || repeats > 0 || extras > 0))
      out << "E641_VFY_Adjust L_DEXk" << fmtI(e, 8) << fmtI(old, 8) << fmtI(count, 8) << fmtI(repeats, 8)
          << fmtI(0, 8) << fmtI(extras, 8) << fmtI(0, 8) << '\n';
    ROWCOUNT(1, e) = count;
    return;
  }
  if (longIndex_[e] > 0) flushLongRow(e);
  std::int64_t previous = h;
  for (std::int64_t n = NXT(h); n != 0;) {
    const std::int32_t c = COL(n);
    const std::int64_t next = NXT(n);
    const std::int32_t before = COL(previous);
    if (c == before) {
      if (falling >= 3) inconsistent("Repeat");
      if (repeats++ == 0 && listing()) out << "Repeat " << fmtI(e, 8) << fmtI(c, 8) << '\n';
      NXT(previous) = static_cast<std::int32_t>(next);
      FREENODE(n);
      n = next;
      continue;
    }
    if (c < before && previous != h) {
      if (++falling >= 3) inconsistent("Falling");
      if (listing()) out << "Error  " << fmtI(e, 8) << fmtI(before, 8) << fmtI(c, 8) << '\n';
      COL(previous) = c;
      COL(n) = before;
    }
    const std::int32_t kept = COL(n);
    if (kept > NDENSE && perm.POS(kept) > NETOP) {
      ++extras;
      lastExtra = kept;
      NXT(previous) = static_cast<std::int32_t>(next);
      FREENODE(n);
      n = next;
      continue;
    }
    ++count;
    previous = n;
    n = next;
  }
  if (listing() && (count != old || repeats > 0 || falling > 0 || extras > 0))
    out << "Adjust L_DEXk" << fmtI(e, 8) << fmtI(old, 8) << fmtI(count, 8) << fmtI(repeats, 8)
        << fmtI(falling, 8) << fmtI(extras, 8) << fmtI(lastExtra, 8) << '\n';
  ROWCOUNT(1, e) = count;
}

// Live sparse entries times the count (the runs store leaves placed columns out).
std::int64_t GroupOrdering::rowCost(std::int32_t e) {
  std::int64_t live = 0;
  if (quotient_) {
    forEachLive(e, [&](std::int32_t c) { live += c > NDENSE ? 1 : 0; });
    return live * ROWCOUNT(1, e);
  }
  forEachColumn(e, [&](std::int32_t c) {
    if (c > NDENSE && (!runs || !placed(c))) ++live;
  });
  return live * ROWCOUNT(1, e);
}

// The position of the row to eliminate among rows of equal count: the cheapest by row cost
// near the top of the middle group, searched from a cursor that moves down over a sweep.
std::int32_t GroupOrdering::EORROWCOST() {
  auto fresh = [&](std::int32_t x, bool search) {
    std::int64_t c = search && ISZ(2, x) < 0 ? std::int64_t(ROWCOUNT(1, x)) * ROWCOUNT(1, x) : rowCost(x);
    c = std::min<std::int64_t>(c, std::numeric_limits<std::int32_t>::max());
    ROWCOUNT(2, x) = static_cast<std::int32_t>(c);
    return c;
  };
  auto cached = [&](std::int32_t x) -> std::int64_t {
    return ROWCOUNT(2, x) != 0 ? ROWCOUNT(2, x) : fresh(x, false);
  };
  std::int32_t candPos = NEMID;
  std::int64_t candCost = 0;
  auto search = [&](std::int32_t limit) {
    std::int32_t tie = 1;
    for (;;) {
      const std::int32_t pos = COSTCURSOR;
      if (pos < NEBOT) return candPos;
      const std::int32_t h = perm.EQN(pos);
      const std::int64_t c = fresh(h, true);
      if (c == 0) {
        BESTCOST = std::min(BESTCOST, candCost);
        return pos;
      }
      if (c <= BESTCOST) return pos;
      if (c < candCost) {
        candPos = pos;
        candCost = c;
        tie = (tie + 1) / 2;
      } else if (c == candCost) {
        if (ROWCOUNT(1, h) < ROWCOUNT(1, perm.EQN(candPos))) candPos = pos;
        if (++tie > 10) return candPos;
      }
      --COSTCURSOR;
      if (--limit <= 1 || COSTCURSOR <= NEBOT + NEMID / 5) return candPos;
    }
  };
  std::int32_t result = -1;
  if (COSTCURSOR >= NEMID) {
    candCost = fresh(perm.EQN(NEMID), false);
    if (candCost <= BESTCOST) {
      BESTCOST = candCost;
      result = NEMID;
    } else {
      COSTCURSOR = NEMID - 1;
      result = search(8);
    }
  } else {
    std::int64_t a = cached(perm.EQN(NEMID));
    candCost = a;
    std::int32_t tie = 1, p = NEMID;
    while (BESTCOST < a) {
      if (--p <= NEBOT) {
        result = candPos;
        break;
      }
      if (COSTCURSOR >= p) {
        result = search((COSTCURSOR - NEBOT) / 20);
        break;
      }
      const std::int32_t h = perm.EQN(p);
      a = cached(h);
      if (ROWCOUNT(1, h) < ROWCOUNT(1, perm.EQN(candPos))) {
        result = p;
        break;
      }
      if (a < candCost) {
        candPos = p;
        candCost = a;
        tie = (tie + 1) / 2;
      } else if (a == candCost && ++tie > 9) {
        result = candPos;
        break;
      }
    }
    if (result < 0) result = p;
  }
  const std::int32_t chosen = perm.EQN(result);
  if (ROWCOUNT(2, chosen) > 0) BESTCOST = ROWCOUNT(2, chosen);
  return result;
}

// ----- positions ------------------------------------------------------------------------------

void GroupOrdering::swapPositions(std::int32_t p, std::int32_t q) {
  if (p == q) return;
  const std::int32_t e = perm.EQN(p), f = perm.EQN(q);
  perm.EQN(p) = f;
  perm.EQN(q) = e;
  perm.POS(e) = q;
  perm.POS(f) = p;
}

// Places e at NETOP. A row of the middle group takes the place of the row at NEMID, which
// takes the place of the row at NETOP, so that the waiting members stay together above NEMID.
void GroupOrdering::EORTAKEROW(std::int32_t e) {
  ROWMARK(1, e) = -1;
  const std::int32_t p = perm.POS(e);
  if (p <= NEMID) {
    swapPositions(p, NEMID);
    swapPositions(NEMID, NETOP);
    --NEMID;
  } else {
    swapPositions(p, NETOP);
  }
  --NETOP;
}

// Moves a member of a group to NEBOT: from the member region through the bottom of it, so that
// the middle group shifts up by one.
void GroupOrdering::memberToBottom(std::int32_t m) {
  const std::int32_t p = perm.POS(m);
  if (p > NEMID && p <= NETOP) {
    swapPositions(p, NEMID + 1);
    swapPositions(NEMID + 1, NEBOT);
    ++NEMID;
    --GRPD;
  } else {
    swapPositions(p, NEBOT);
  }
  ++NEBOT;
}

// The row at position p joins the bottom group, its members after it. The plain store takes
// its column out of the rows of the middle group at once; the runs store marks it placed, so
// that it drops out of the rows as they are read.
void GroupOrdering::EORMOVEROW(std::int32_t p) {
  const std::int32_t e = perm.EQN(p);
  if (!runs && ROWCOUNT(1, e) >= 2) removeFromNeighbours(e);
  leaveGraph(e, groupSize(e));
  swapPositions(p, NEBOT);
  ++NEBOT;
  if (runs) ROWMARK(1, e) = -1;
  for (std::int32_t m : membersOf(e)) {
    if (perm.POS(m) > NETOP) continue;
    memberToBottom(m);
    if (runs) ROWMARK(1, m) = -1;
  }
  ISZ(2, e) = 0;
  ISZ(1, e) = e;
}

void GroupOrdering::EORSWAP7(std::int32_t p) {
  const std::int32_t e = perm.EQN(p);
  leaveGraph(e, groupSize(e));
  swapPositions(p, NEBOT);
  ++NEBOT;
  ROWMARK(1, e) = -1;
  for (std::int32_t m : membersOf(e)) {
    if (perm.POS(m) > NETOP) continue;
    memberToBottom(m);
    ROWMARK(1, m) = -1;
  }
  ISZ(2, e) = 0;
  ISZ(1, e) = e;
}

// Takes column e out of the row of every neighbour in the middle group (plain store).
void GroupOrdering::removeFromNeighbours(std::int32_t e) {
  const std::int32_t weight = groupSize(e);
  if (quotient_) {
    forEachLive(e, [&](std::int32_t c) {
      if (c > NDENSE) ROWCOUNT(1, c) -= weight;
    });
    return;
  }
  for (std::int64_t n = NXT(HEAD(e)); n != 0; n = NXT(n)) {
    const std::int32_t c = COL(n);
    if (c <= NDENSE || c == e || perm.POS(c) < NEBOT || perm.POS(c) > NEMID) continue;
    if (longIndex_[c] > 0) {
      flushLongRow(c);
      std::vector<std::int32_t>& cols = longRow(c).cols;
      const auto at = std::lower_bound(cols.begin(), cols.end(), e);
      if (at != cols.end() && *at == e) cols.erase(at);
    }
    std::int64_t previous = HEAD(c);
    for (std::int64_t m = NXT(previous); m != 0; previous = m, m = NXT(m)) {
      if (COL(m) < e) continue;
      if (COL(m) == e) {
        NXT(previous) = NXT(m);
        FREENODE(m);
        ROWCOUNT(1, c) -= weight;
      }
      break;
    }
  }
}

// ----- elimination ----------------------------------------------------------------------------

// Eliminates the row at pivotPos with `weight` (its group size): it moves to NETOP, its live
// columns are collected and merged into each live sparse neighbour's row, and the neighbours
// whose count does not exceed the pivot's are listed in SHORTLIST to be placed next (largest
// count first in the list, which is worked off from its end). False when the store is full.
bool GroupOrdering::R7WEAB(std::int32_t pivotPos, std::int32_t weight) {
  const std::int32_t pivot = perm.EQN(pivotPos);
  swapPositions(pivotPos, NETOP);
  SHORTLIST.clear();
  if (ROWCOUNT(1, pivot) < 2) {
    leaveGraph(pivot, weight);
    return true;
  }
  ROWCOUNT(1, pivot) -= weight;
  if (quotient_) {
    eliminateInQuotient(pivot, weight);
    return true;
  }
  std::vector<std::int32_t>& list = COLLECTED;
  list.clear();
  std::int32_t last = 0, dense = 0;
  forEachColumn(pivot, [&](std::int32_t c) {
    bool take;
    if (c <= NDENSE) {
      take = true;
    } else {
      const std::int32_t pos = perm.POS(c);
      take = runs ? pos <= NEMID && !placed(c) : pos <= NEMID && pos >= NEBOT && c != pivot;
    }
    if (!take) return;
    if (c <= last) {
      ctx.out(ctx.listUnit()) << "LLerr R N Ki Kj" << fmtI(pivot, 9) << fmtI(HEAD(pivot), 9)
                                 << fmtI(static_cast<std::int64_t>(list.size()), 9) << fmtI(last, 9)
                                 << fmtI(c, 9) << '\n';
      inconsistent("VEAB");
    }
    list.push_back(c);
    last = c;
    if (c <= NDENSE) ++dense;
    else ROWCOUNT(1, c) -= weight;
  });
  // The pivot's whole chain, head included, is free now.
  dropLongRow(pivot);
  for (std::int64_t n = HEAD(pivot); n != 0;) {
    const std::int64_t next = NXT(n);
    FREENODE(n);
    n = next;
  }
  const std::int64_t n = static_cast<std::int64_t>(list.size());
  if (n > dense) {
    for (std::int64_t i = dense; i < n; ++i)
      if (ROWCOUNT(1, list[i]) < n + 10) ROWCOUNT(2, list[i]) = 0;
    const std::int64_t longRow = runs ? 100 * n + 100 : 10 * n + 1000;
    for (std::int64_t i = dense; i < n; ++i) {
      if (LL + n >= WORKLEN) return false;
      const std::int32_t c = list[i];
      if (dense >= 2 || ROWCOUNT(1, c) < longRow) mergeList(list, c);
    }
  }
  listShortRows(pivot, list, dense);
  return true;
}

void GroupOrdering::listShortRows(std::int32_t pivot, const std::vector<std::int32_t>& list,
                                  std::int64_t dense) {
  const std::int64_t n = static_cast<std::int64_t>(list.size());
  for (std::int64_t i = n - 1; i >= dense; --i) {
    const std::int32_t c = list[i];
    ROWMARK(2, c) = 0;
    if (ROWCOUNT(1, c) <= ROWCOUNT(1, pivot) && static_cast<int>(SHORTLIST.size()) < kMaxShortList)
      SHORTLIST.push_back(c);
  }
  if (SHORTLIST.empty()) return;
  std::int32_t s = 0;
  for (std::int32_t c : SHORTLIST) s += std::max(ISZ(2, c), 0) + 1;
  for (std::int64_t i = dense; i < n; ++i) ROWCOUNT(1, list[i]) -= s;
  std::stable_sort(SHORTLIST.begin(), SHORTLIST.end(),
                   [&](std::int32_t a, std::int32_t b) { return ROWCOUNT(1, a) > ROWCOUNT(1, b); });
}

GroupOrdering::LongRow& GroupOrdering::longRow(std::int32_t e) {
  if (longIndex_[e] == 0) {
    std::int32_t slot;
    if (!freeLongRows_.empty()) {
      slot = freeLongRows_.back();
      freeLongRows_.pop_back();
    } else {
      slot = static_cast<std::int32_t>(longRows_.size());
      longRows_.emplace_back();
    }
    LongRow& r = longRows_[slot];
    r.cols = columnsOf(e);
    r.pending.clear();
    longIndex_[e] = slot + 1;
  }
  return longRows_[longIndex_[e] - 1];
}

void GroupOrdering::dropLongRow(std::int32_t e) {
  if (longIndex_[e] == 0) return;
  LongRow& r = longRows_[longIndex_[e] - 1];
  std::vector<std::int32_t>().swap(r.cols);
  std::vector<std::int32_t>().swap(r.pending);
  freeLongRows_.push_back(longIndex_[e] - 1);
  longIndex_[e] = 0;
}

void GroupOrdering::flushLongRow(std::int32_t e) {
  LongRow& r = longRows_[longIndex_[e] - 1];
  if (r.pending.empty()) return;
  const std::int32_t count = ROWCOUNT(1, e);
  if (runs) R7WEABDUMP(r.pending, e);
  else mergePlain(r.pending, e);
  ROWCOUNT(1, e) = count;  // counted when the columns were taken
  const std::size_t old = r.cols.size();
  r.cols.insert(r.cols.end(), r.pending.begin(), r.pending.end());
  std::inplace_merge(r.cols.begin(), r.cols.begin() + static_cast<std::ptrdiff_t>(old), r.cols.end());
  r.pending.clear();
}

void GroupOrdering::mergeList(const std::vector<std::int32_t>& list, std::int32_t target) {
  if (longIndex_[target] == 0 && ROWCOUNT(1, target) < kLongRow) {
    if (runs) R7WEABDUMP(list, target);
    else mergePlain(list, target);
    return;
  }
  LongRow& r = longRow(target);
  for (std::int32_t x : list) {
    if (x <= 0 || x == target || std::binary_search(r.cols.begin(), r.cols.end(), x)) continue;
    const auto at = std::lower_bound(r.pending.begin(), r.pending.end(), x);
    if (at != r.pending.end() && *at == x) continue;
    r.pending.insert(at, x);
    ROWCOUNT(1, target) += runs ? 1 : groupSize(x);
  }
  if (r.pending.size() >= std::max(kMinPending, r.cols.size() / 8)) flushLongRow(target);
}

// Merges the ascending list into the row of `target` (runs store), keeping the run form: an
// entry extends or joins the runs it touches or takes a new node. Placed single columns met on
// the way drop out. Each inserted column raises the target's count by one.
void GroupOrdering::R7WEABDUMP(const std::vector<std::int32_t>& list, std::int32_t target) {
  std::int64_t cur = HEAD(target), prevStart = 0, prevEnd = 0;
  for (std::int32_t x : list) {
    if (x <= 0 || x == target) continue;
    for (;;) {
      if (cur == 0) {  // past the last item: append after it
        insertBetween(prevStart, prevEnd, 0, x, cur);
        ++ROWCOUNT(1, target);
        break;
      }
      const std::int32_t a = COL(cur);
      if (a <= 0) {
        ctx.out(kScreen) << "E641A_3000" << fmtI(HEAD(target), 9) << fmtI(x, 9)
                                     << fmtI(a, 9) << fmtI(NXT(cur) > 0 ? COL(NXT(cur)) : 0, 9) << '\n';
        inconsistent("E641A_3000");
      }
      std::int64_t next = NXT(cur);
      if (next != 0 && COL(next) < 0) {  // a run a..b
        const std::int32_t b = -COL(next);
        if (x <= b) {
          if (x < a) {
            insertBetween(prevStart, prevEnd, cur, x, cur);
            ++ROWCOUNT(1, target);
          }
          break;
        }
        prevStart = cur;
        prevEnd = next;
        cur = NXT(next);
        continue;
      }
      if (a > NDENSE && placed(a) && next != 0 && COL(next) > 0) {
        // A placed column drops out: the node takes over the next one.
        COL(cur) = COL(next);
        NXT(cur) = NXT(next);
        FREENODE(next);
        continue;
      }
      if (x == a) break;
      if (x < a) {
        insertBetween(prevStart, prevEnd, cur, x, cur);
        ++ROWCOUNT(1, target);
        break;
      }
      prevStart = prevEnd = cur;
      cur = next;
    }
  }
}

// Inserts column x between the item ending at prevEnd (starting at prevStart) and the item
// starting at `next` (0: none), joining or extending runs it touches. On return `cur` is the
// first node of the item that holds x.
void GroupOrdering::insertBetween(std::int64_t prevStart, std::int64_t prevEnd, std::int64_t next,
                                  std::int32_t x, std::int64_t& cur) {
  const std::int32_t pb = std::abs(COL(prevEnd));
  const bool prevRun = COL(prevEnd) < 0;
  const bool touchPrev = pb == x - 1;
  const bool touchNext = next != 0 && COL(next) == x + 1;
  const std::int64_t nextEnd = next != 0 && NXT(next) != 0 && COL(NXT(next)) < 0 ? NXT(next) : 0;
  if (touchPrev && touchNext) {
    if (nextEnd != 0) {  // ... x | x+1..b  ->  one run up to b
      if (prevRun) {
        COL(prevEnd) = COL(nextEnd);
        NXT(prevEnd) = NXT(nextEnd);
        FREENODE(next);
        FREENODE(nextEnd);
      } else {
        NXT(prevEnd) = static_cast<std::int32_t>(nextEnd);
        FREENODE(next);
      }
    } else if (prevRun) {
      COL(prevEnd) = -COL(next);
      NXT(prevEnd) = NXT(next);
      FREENODE(next);
    } else {
      COL(next) = -COL(next);
    }
    cur = prevStart;
  } else if (touchPrev) {
    if (prevRun) {
      COL(prevEnd) = -x;
    } else {
      const std::int64_t k = NEWNODE();
      COL(k) = -x;
      NXT(k) = NXT(prevEnd);
      NXT(prevEnd) = static_cast<std::int32_t>(k);
    }
    cur = prevStart;
  } else if (touchNext) {
    if (nextEnd == 0) {
      const std::int64_t k = NEWNODE();
      COL(k) = -COL(next);
      NXT(k) = NXT(next);
      NXT(next) = static_cast<std::int32_t>(k);
    }
    COL(next) = x;
    cur = next;
  } else {
    const std::int64_t k = NEWNODE();
    COL(k) = x;
    NXT(k) = static_cast<std::int32_t>(next);
    NXT(prevEnd) = static_cast<std::int32_t>(k);
    cur = k;
  }
}

// Merges the ascending list into the row of `target` (plain store). A node of a placed column
// met on the way is reused for the new column or unlinked. Each inserted column raises the
// target's count by its group size.
void GroupOrdering::mergePlain(const std::vector<std::int32_t>& list, std::int32_t target) {
  std::int64_t previous = HEAD(target);
  for (std::int32_t x : list) {
    if (x <= 0 || x == target) continue;
    for (;;) {
      const std::int64_t n = NXT(previous);
      const std::int32_t c = n != 0 ? COL(n) : 0;
      const bool stale = n != 0 && c > NDENSE && perm.POS(c) > NETOP;
      if (n != 0 && c < x) {
        if (stale) {
          NXT(previous) = NXT(n);
          FREENODE(n);
        } else {
          previous = n;
        }
        continue;
      }
      if (n != 0 && c == x) {
        previous = n;
        break;
      }
      std::int64_t k = n;
      if (stale) {
        COL(n) = x;
      } else {
        k = NEWNODE();
        COL(k) = x;
        NXT(k) = static_cast<std::int32_t>(n);
        NXT(previous) = static_cast<std::int32_t>(k);
      }
      ROWCOUNT(1, target) += groupSize(x);
      previous = k;
      break;
    }
  }
}

}  // namespace korvane::solver::group
