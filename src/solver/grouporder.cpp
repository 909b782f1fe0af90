// The group orderings R7WEOR (!EQN 9) and R7WEOR7 (!EQN 7): the set-up of the middle group,
// the passes that bucket-sort it by row count and set the thresholds, the sweeps that
// eliminate the rows under the threshold from the top of the middle group down, and the
// finish. The adjacency store and the row elimination are in adjstore.cpp, the twin-row groups
// in twingroups.cpp.
//
// Termination: every sweep moves its scan position down or eliminates a row; a pass that
// leaves the boundaries where they were twice running finishes the ordering, so that no
// pattern can hold it in a loop.
#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>

#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/timer.h"
#include "model/records.h"
#include "solver/grouporder.h"

namespace korvane::solver::group {

using jobcontrol::fmtI;

namespace {

constexpr std::int32_t kWorkingMode = 2;   // the iteration's mode 3, less one
constexpr std::int32_t kSweepRows = 200;   // fewer rows left: the bucket order stands
constexpr std::int32_t kMaxRejects = 20;   // rejects before the statistics of a sweep
constexpr std::int32_t kStalledPasses = 2; // passes without progress before the finish

// Halves go up: 2.5 gives 3 and -2.5 gives -2. window() uses it to round the square root that
// widens CNTBOUND.
std::int32_t roundHalfUp(float x) { return static_cast<std::int32_t>(std::floor(x + 0.5f)); }

}  // namespace

// The ordering works on these plain integer lists instead of the model records. SIZES and LINKS
// run parallel, one entry per model term, in the order in which the terms take their equations;
// scanTerms and listAtEnd rely on that order to find a term's offset.
FLATTERMS FLATTENTERMS(const model::MODELSTATE& model) {
  FLATTERMS t;
  for (const model::TERMREC& term : model.MODELTERMS) {
    t.SIZES.push_back(term.word(model::TermWord::kSize));
    t.LINKS.push_back(term.word(model::TermWord::kLink));
  }
  using W = model::StrucWord;
  // scanTerms reads these words by index: 0 is the dimension, 2 the class and 5 the variant. A
  // change to the order or number of words here has to be matched there and in kWordsPerStruc.
  for (const model::STRUCREC& s : model.STRUC)
    for (W w : {W::kDimension, W::kNParameters, W::kClass, W::kFirstParameter, W::kOrder, W::kVariant})
      t.STRUCWORDS.push_back(s.word(w));
  return t;
}

// ----- set-up ---------------------------------------------------------------------------------

// Records of extended factor-analytic terms at one end of a direct product with an identity.
void GroupOrdering::scanTerms(const FLATTERMS& terms) {
  XFANEST.clear();
  const std::int32_t nstruc = static_cast<std::int32_t>(terms.STRUCWORDS.size()) / kWordsPerStruc;
  // Record numbers count from 1 and word numbers from 0: with six words to a record, word 2 of
  // record 3 is at index 14.
  auto word = [&](std::int32_t r, int k) { return terms.STRUCWORDS[kWordsPerStruc * (r - 1) + k]; };
  // A dimension below 1 is taken as 1, so the divisions of a term's size below never divide by
  // zero.
  auto dimension = [&](std::int32_t r) { return std::max(word(r, 0), 1); };
  auto isXfa = [&](std::int32_t r) {
    return word(r, 2) == model::kClassFactorAnalytic && word(r, 5) == 1;
  };
  // The offset is the equation just before a term's first one. Equation 1 precedes the terms, so a
  // first term of size 50 has the equations 2 to 51.
  std::int32_t offset = 1;
  for (std::size_t i = 0; i < terms.SIZES.size(); ++i) {
    const std::int32_t size = terms.SIZES[i], link = terms.LINKS[i];
    if (link <= model::kLinkOverlay) continue;  // no equations of its own
    // The link packs a run of structure records. Split by 10000, as ADDGINVERSE does, 20003 is k =
    // 2 records starting at record 3, so last is 4. A plain parameter number below the divisor
    // gives k = 0 and is passed over by the k >= 2 test.
    const std::int32_t k = link / model::kLinkRecordRun, first = link % model::kLinkRecordRun;
    const std::int32_t last = first + k - 1;
    if (k >= 2 && first >= 1 && last <= nstruc && XFANEST.size() < kMaxXfaRecords) {
      // The sign of the offset tells which end of the product is factor-analytic: negative for the
      // outer one, positive for the inner one. A term of size 50 with dimension 5 is stored as
      // outer 5, inner 10 in the first case and outer 10, inner 5 in the second. Both
      // delayFactorAnalyticRows and releaseDelays decode this sign.
      if (isXfa(first) && word(last, 2) == model::kClassIdentity)
        XFANEST.push_back({-offset, dimension(first), size / dimension(first), 1});
      else if (isXfa(last) && word(first, 2) == model::kClassIdentity)
        XFANEST.push_back({offset, size / dimension(last), dimension(last), 1});
    }
    offset += size;
  }
  if (listing() && !XFANEST.empty()) {
    std::ostream& out = ctx.out(ctx.listUnit());
    out << "EOR ";
    for (const XFARECORD& r : XFANEST)
      out << fmtI(r.offset, 8) << fmtI(r.outer, 8) << fmtI(r.inner, 8) << fmtI(r.levels, 8);
    out << '\n';
  }
}

// Rows without entries (absent, outside the solved system, or only a right-hand side) go to
// the top in ascending order; the others keep their order from NDENSE+1 up.
void GroupOrdering::placeEmptyRows() {
  NODEPOOL& p = eq.pool;
  std::int32_t top = NEXTEQN, up = NDENSE;
  for (std::int32_t e = NDENSE + 1; e <= NEXTEQN; ++e) {
    const std::int64_t h = HEAD(e);
    // A row is empty when its head holds a column below 1, such as the -1 that marks an inactive
    // equation, or when nothing follows the head.
    const std::int32_t pos = p.COL(h) < 1 || p.NEXT(h) < 1 ? top-- : ++up;
    perm.EQN(pos) = e;
    perm.POS(e) = pos;
  }
  // The empty rows were handed out from the top down and so stand in descending order; this
  // reversal puts them right. With NDENSE 2, NEXTEQN 8 and rows 4 and 7 empty, row 4 first gets
  // position 8 and row 7 position 7, and the swap leaves 4 at 7 and 7 at 8.
  for (std::int32_t a = top + 1, b = NEXTEQN; a < b; ++a, --b) swapPositions(a, b);
  NETOP = NEMID = up;
}

// Rows with no entry besides the right-hand side and the diagonal are placed at once, above
// the middle group.
void GroupOrdering::absorbShortRows() {
  const std::int32_t top = NETOP;
  std::int32_t fill = top, shortRows = 0;
  for (std::int32_t pos = top; pos >= NEBOT; --pos) {
    const std::int32_t e = perm.EQN(pos);
    // The count includes the right-hand side and the diagonal, hence the limit of 2.
    if (ROWCOUNT(1, e) > 2) continue;
    ROWMARK(1, e) = -1;
    // fill never drops below pos, and the positions between them hold rows already found too long.
    // The row that comes back to pos in the swap therefore needs no second look.
    swapPositions(pos, fill--);
    ++shortRows;
  }
  NETOP = NEMID = fill;
  // The mark is a tenth of the rows before the absorption, kept within 100 and 500, above NEBOT:
  // 3000 rows give 300, 20000 give 500. window() ends the ordering when no grouped rows are left
  // above the middle group and NETOP is below this mark.
  M0 = NEBOT + std::max(std::min((top - NEBOT) / 10, 500), 100);
  if (tracing()) ctx.out(ctx.listUnit()) << fmtI(shortRows, 9) << " short rows absorbed\n";
}

// The equations of the last level of each factor-analytic dimension are delayed.
void GroupOrdering::delayFactorAnalyticRows() {
  for (const XFARECORD& r : XFANEST) {
    auto delay = [&](std::int64_t e) {
      if (e > NDENSE && e <= NEXTEQN && ROWCOUNT(1, e) >= 4) ROWMARK(2, e) = CNTBOUND;
    };
    const std::int64_t off = std::abs(r.offset);
    // With outer 5 and inner 10 the outer dimension is factor-analytic and its last level is the
    // block off+41 to off+50. With outer 10 and inner 5 the last level is every fifth equation:
    // off+5, off+10, up to off+50.
    if (r.offset < 0)
      for (std::int32_t i = 1; i <= r.inner; ++i) delay(off + std::int64_t(r.inner) * (r.outer - 1) + i);
    else
      for (std::int32_t n = r.outer; n >= 1; --n) delay(off + std::int64_t(r.inner) * n);
  }
}

// Makes POS the inverse of EQN again for the positions NEBOT to NETOP. Positions of the dense
// part, the bottom group and the rows already placed are left as they are.
void GroupOrdering::rebuildPositions() {
  for (std::int32_t k = NEBOT; k <= NETOP; ++k) perm.POS(perm.EQN(k)) = k;
}

// The order of the steps matters. placeEmptyRows sets the boundaries, buildStore supplies the
// counts that absorbShortRows and the delays test, and ROWMARK is allocated before either writes a
// mark. A failure leaves through faultPath, which throws, so no later step runs on a half-built
// store.
void GroupOrdering::setUp() {
  // The dense equations keep their own numbers as positions; isPermutation rejects an ordering in
  // which one of them has moved.
  for (std::int32_t k = 1; k <= NDENSE; ++k) perm.POS(k) = perm.EQN(k) = k;
  scanTerms(*terms_);
  if (tracing())
    ctx.out(ctx.listUnit()) << "EOR " << fmtI(kWorkingMode, 6) << fmtI(NDENSE, 8) << '\n';
  NEBOT = NDENSE + 1;
  placeEmptyRows();
  if (!reserveStore()) faultPath(kFaultRoom, 0);
  buildStore();
  ROWMARK.assign(NEXTEQN);
  if (tracing())
    ctx.out(ctx.listUnit()) << "R7Weor 80" << fmtI(NDENSE, 9) << fmtI(NEXTEQN, 9) << fmtI(WORKLEN, 12)
                               << fmtI(kWorkingMode, 4) << fmtI(0, 4) << fmtI(0, 4) << fmtI(0, 4)
                               << fmtI(0, 4) << fmtI(0, 4) << fmtI(0, 4) << '\n';
  absorbShortRows();
  // This has to come before the delays are set: they are stored as the current CNTBOUND, and
  // releaseDelays recognises a delayed row by the value 1.
  CNTBOUND = 1;
  delayFactorAnalyticRows();
  BESTCOST = 1;
  LMVC = 0;
  for (std::int32_t e = 1; e <= NEXTEQN; ++e) ROWCOUNT(2, e) = 0;
  EORSORTGROUPS();
  if (GRPD >= 1) zeroRhsGroups();
}

// ----- groups without a right-hand side -------------------------------------------------------

bool GroupOrdering::zeroRhsGroupTaken(std::int32_t e) {
  // Only a group leader, with ISZ(2) above zero, whose right-hand side value at the row's head is
  // zero can qualify.
  if (ISZ(2, e) <= 0 || eq.pool.A(HEAD(e)) != 0.0) return false;
  const std::int32_t members = ISZ(2, e), count = ROWCOUNT(1, e);
  // For a negative ISZ(1) the size of the count alone decides, and the limit is tighter in the
  // sweep (3) than in the set-up (4).
  if (ISZ(1, e) < 0) return count <= (zeroMode_ ? 3 : 4);
  // With 12 members a count of 14 qualifies at once. A count of 300 qualifies only through the
  // second test, which needs the store to hold on average at least 15 entries per equation; all
  // the divisions are integer ones.
  return count == members + 2 ||
         (members >= 10 && count >= 100 && LL / NEXTEQN >= count / 20);
}

// A group is placed as it stands: members, then the leader; its neighbours lose the group's
// weight from their counts.
void GroupOrdering::eliminateGroupAtOnce(std::int32_t leader) {
  // Size and count are taken before any row is placed, since the neighbours below are adjusted by
  // the group as it was.
  const std::int32_t size = groupSize(leader), count = ROWCOUNT(1, leader);
  placeMembers(leader);
  EORTAKEROW(leader);
  forEachColumn(leader, [&](std::int32_t c) {
    if (c <= NDENSE || perm.POS(c) > NEMID || perm.POS(c) < NEBOT) return;
    // A neighbour whose count is below the leader's is left alone and only listed. For a group of
    // size 5 with count 20, a neighbour with count 30 goes to 25, while one with 18 stays at 18.
    if (ROWCOUNT(1, c) >= count) {
      ROWCOUNT(1, c) -= size;
    } else if (listing()) {
      ctx.out(ctx.listUnit()) << "GRPSZE" << fmtI(leader, 9) << fmtI(c, 9) << fmtI(ROWCOUNT(1, c), 9)
                                 << fmtI(count, 9) << '\n';
    }
  });
}

// The positions are rebuilt first because eliminateGroupAtOnce uses POS to tell whether a
// neighbour is still in the middle group.
void GroupOrdering::zeroRhsGroups() {
  rebuildPositions();
  for (std::int32_t pos = NEBOT; pos <= NEMID;) {
    const std::int32_t e = perm.EQN(pos);
    if (zeroRhsGroupTaken(e)) {
      eliminateGroupAtOnce(e);  // the row from NEMID takes this position: look at it too
      continue;
    }
    ++pos;
  }
  // Asks for the next call of sweeps() to begin with a round that takes just these groups, and
  // keeps window() from finishing before that round has run.
  zeroPending_ = true;
}

// ----- passes ---------------------------------------------------------------------------------

// Delays of factor-analytic rows end when at most one row of the other levels is left.
void GroupOrdering::releaseDelays() {
  auto pending = [&](std::int64_t e) {
    if (e <= NDENSE || e > NEXTEQN) return false;
    const std::int32_t pos = perm.POS(e);
    return pos > NEBOT && pos <= NETOP;
  };
  // With five or more records, the terms from the fifth record on hold back every release: as long
  // as one of their undelayed equations stands below NETOP, nothing is released in this pass.
  if (XFANEST.size() >= 5) {
    for (std::size_t r = 4; r < XFANEST.size(); ++r) {
      const std::int64_t off = std::abs(XFANEST[r].offset);
      const std::int64_t size = std::int64_t(XFANEST[r].outer) * XFANEST[r].inner;
      for (std::int64_t e = off + 1; e <= off + size && e <= NEXTEQN; ++e)
        if (e > NDENSE && ROWMARK(2, e) != 1 && perm.POS(e) < NETOP) return;
    }
  }
  std::int32_t delayed = 0;
  for (const XFARECORD& r : XFANEST) {
    const std::int64_t off = std::abs(r.offset);
    // others lists the equations at the same place in the remaining levels. With outer 5 and inner
    // 10, row off+43 waits for off+3, off+13, off+23 and off+33; with outer 10 and inner 5, row
    // off+10 waits for off+6 to off+9.
    auto release = [&](std::int64_t e, auto&& others) {
      if (e <= NDENSE || e > NEXTEQN || ROWMARK(2, e) != 1) return;
      std::int32_t left = 0;
      others([&](std::int64_t o) { left += pending(o) ? 1 : 0; });
      if (left <= 1) ROWMARK(2, e) = 0;
      else ++delayed;
    };
    if (r.offset < 0) {
      for (std::int32_t i = 1; i <= r.inner; ++i)
        release(off + std::int64_t(r.inner) * (r.outer - 1) + i, [&](auto&& f) {
          for (std::int32_t l = 1; l < r.outer; ++l) f(off + std::int64_t(r.inner) * (l - 1) + i);
        });
    } else {
      for (std::int32_t n = 1; n <= r.outer; ++n)
        release(off + std::int64_t(r.inner) * n, [&](auto&& f) {
          for (std::int32_t j = 1; j < r.inner; ++j) f(off + std::int64_t(r.inner) * (n - 1) + j);
        });
    }
  }
  if (tracing() && delayed > 0) ctx.out(ctx.listUnit()) << fmtI(delayed, 9) << " delayed\n";
}

// The plain store's bottom group: rows joined to most of the remaining rows.
void GroupOrdering::bottomByCount() {
  // The limit is four fifths of NETOP in integer arithmetic: at NETOP 1000 a row needs a count of
  // 800.
  for (std::int32_t pos = NEBOT; pos <= NEMID; ++pos)
    if (countFor(perm.EQN(pos), 4 * NETOP / 5) >= 4 * NETOP / 5) EORSWAP7(pos);
}

// Counting sort of the middle group by bucket: the rows with the fewest entries highest.
GroupOrdering::Next GroupOrdering::bucketSort() {
  const std::int32_t rows = NEMID - NEBOT + 1;
  if (rows <= 0) return Next::kFinish;
  // ORDLIST serves twice: first as the number of rows in a bucket, then, after the cursor loop, as
  // the next free position of that bucket.
  std::fill(ORDLIST.begin(), ORDLIST.end(), 0);
  scratch_.resize(2 * static_cast<std::size_t>(rows));
  std::int32_t* bucket = scratch_.data();
  std::int32_t* order = scratch_.data() + rows;
  B0_ = NEMID;
  unmarked_ = 0;
  std::int32_t highest = 0;
  for (std::int32_t pos = NEBOT; pos <= NEMID; ++pos) {
    const std::int32_t e = perm.EQN(pos);
    // A count outside 2 to NETOP is checked before it is used, and is read again afterwards.
    if (ROWCOUNT(1, e) < 2 || ROWCOUNT(1, e) > NETOP) EORVERIFYROW(e);
    const std::int32_t c = ROWCOUNT(1, e);
    std::int32_t b;
    // A higher bucket means a lower position and a later elimination, so delayed rows and rows
    // with a negative ISZ(2) get buckets near NETOP. A leader is favoured over a single row: with
    // count 20, ISZ(2) = 10 and ISZ(1) = 3 it gets bucket max(15, 4) - 1 = 14, where a single row
    // gets 20.
    if (ROWMARK(2, e) >= 1) b = NETOP - ROWMARK(2, e);
    else if (ISZ(2, e) > 0) b = ISZ(1, e) > 1 ? std::max(c - ISZ(2, e) / 2, 4) - 1 : c - 1;
    else if (ISZ(2, e) < 0) b = NETOP - 1;
    else b = c;
    // The cursors start at bucket 1 and ORDLIST is indexed by the bucket, so a value outside 1 to
    // NEXTEQN would lose the row or write out of range.
    b = std::clamp(b, 1, NEXTEQN);
    bucket[pos - NEBOT] = b;
    order[pos - NEBOT] = e;
    ++ORDLIST[b];
    highest = std::max(highest, b);
    // Rows not yet placed supply the two figures that window() works from: their number and their
    // lowest bucket.
    if (!placed(e)) {
      ++unmarked_;
      B0_ = std::min(B0_, b);
    }
  }
  // The finish is decided before the permutation is touched, so the rows keep the order of the
  // last pass.
  if (NETOP - NEBOT + 1 == ROWCOUNT(1, perm.EQN(NETOP))) return Next::kFinish;
  if (listing()) {
    std::int32_t first = 0;
    for (std::int32_t b = 1; b <= std::min(50, NEXTEQN) && first == 0; ++b)
      if (ORDLIST[b] > 0) first = b;
    if (first > 0) {
      std::ostream& out = ctx.out(ctx.listUnit());
      out << "\n";
      if (runs)
        out << " Bot MID TOP GRPD LMVC" << fmtI(NEBOT, 8) << fmtI(NEMID, 8) << fmtI(NETOP, 8)
            << fmtI(GRPD, 7) << fmtI(LMVC, 6) << '\n';
      out << " Counts:" << fmtI(first, 4) << ':';
      for (std::int32_t b = first; b < first + 30 && b <= NEXTEQN; ++b) out << ' ' << ORDLIST[b];
      out << '\n';
    }
    if (NEMID > 100000) ctx.stepTimer("EQN9 part");
  }
  // Bucket cursors: bucket 1 takes the positions from NEMID down, then bucket 2, ...
  std::int32_t next = NEMID;
  // With NEMID 50, three rows in bucket 2 and four in bucket 3, bucket 2 fills 50 down to 48 and
  // bucket 3 fills 47 down to 44.
  for (std::int32_t b = 1; b <= highest; ++b) {
    const std::int32_t n = ORDLIST[b];
    ORDLIST[b] = next;
    next -= n;
  }
  // The buckets together must use up the middle group exactly. A mismatch stops the ordering here,
  // before a row is written to a wrong position.
  if (next != NEBOT - 1) {
    if (tracing())
      ctx.out(ctx.listUnit()) << "R7WEOR ERROR AT 77 ,KK,NEBOT," << (runs ? "MID,TOP" : "NETOP")
                                 << fmtI(next, 9) << fmtI(NEBOT, 9) << (runs ? fmtI(NEMID, 9) : "")
                                 << fmtI(NETOP, 9) << '\n';
    faultPath(kFaultBuckets, perm.EQN(NEBOT));
  }
  // Going from the highest old position down while the cursors also go down keeps rows of the same
  // bucket in their former relative order.
  for (std::int32_t i = rows - 1; i >= 0; --i) {
    const std::int32_t pos = ORDLIST[bucket[i]]--;
    perm.EQN(pos) = order[i];
    perm.POS(order[i]) = pos;
  }
  return Next::kSweep;
}

// Rows joined to a large part of the rest go to the bottom group. True when the row at NEBOT
// is joined to nearly all of it, which sends the pass straight to the trimming of the window.
bool GroupOrdering::bottomGroup() {
  while (NEBOT < NETOP && NEBOT <= NEMID) {
    const std::int32_t e = perm.EQN(NEBOT);
    // Counts are bounds in the quotient graph: recounted before they send a row down.
    const std::int32_t c = countFor(e, std::min(NETOP - 99, NETOP / 3 + 5 * LMVC));
    if (c > NETOP - 100) return true;
    // LMVC still has its value from the previous pass. It is 0 in the first one, so no row is sent
    // down before a threshold has been set.
    if (LMVC < 100 || c < NETOP / 3 + 5 * LMVC) return false;
    // The kind of row is read before the move, because NEBOT can name another row afterwards.
    // Moving a leader ends the loop.
    const bool leader = ISZ(2, e) > 0;
    EORMOVEROW(NEBOT);
    if (leader) return false;
  }
  return false;
}

// The threshold of the sweeps from a window near the top of the sorted middle group.
GroupOrdering::Next GroupOrdering::window(bool trimOnly) {
  if (!trimOnly && NETOP - NEBOT < kSweepRows) return Next::kFinish;
  std::int32_t trimmed = 0;
  // Ungrouped rows that have shrunk to the right-hand side and the diagonal are placed directly.
  // The row that stood at NETOP lands just above the new NEMID, so the stretch between NEMID and
  // NETOP keeps its length.
  while (NEMID >= NEBOT) {
    const std::int32_t e = perm.EQN(NEMID);
    if (ROWCOUNT(1, e) >= 3 || ISZ(2, e) != 0) break;
    leaveGraph(e, 1);
    ROWMARK(1, e) = -1;
    swapPositions(NEMID, NETOP);
    --NETOP;
    --NEMID;
    ++trimmed;
  }
  if (NETOP == NEMID && NETOP < M0) return Next::kFinish;
  if (NEMID < NEBOT) return Next::kFinish;
  const std::int32_t a = std::max(unmarked_ - trimmed, 0);
  // With 3000 unplaced rows s is 300, with 1000 it is 200, and with 300 it is half of them, 150.
  const std::int32_t s = std::min(a / 2, std::max(a / 10, kSweepRows));
  IN = std::max(NEMID - s, NEBOT);
  const std::int32_t windowPos = std::max({NEMID - 25, (2 * NEMID - s) / 2, NEBOT});
  // The threshold is the count near the top of the sorted group plus about five per cent: a count
  // of 40 gives 840 / 20 + 1 = 43.
  LMVC = ROWCOUNT(1, perm.EQN(std::min(windowPos, NEMID))) * 21 / 20 + 1;
  if (tracing())
    ctx.out(ctx.listUnit()) << "EOR " << fmtI(NEBOT, 9) << fmtI(NEMID, 9) << fmtI(NETOP, 9)
                               << fmtI(GRPD, 9) << fmtI(LMVC, 9) << '\n';
  const std::int32_t r = roundHalfUp(std::sqrt(0.9f * static_cast<float>(B0_)));
  // With B0_ 40 the root of 36 gives r = 6 and a first candidate of 47. The term CNTBOUND + 1
  // makes the bound rise with every call that gets here, even when the counts have not changed.
  CNTBOUND = std::max({B0_ + r + 1, LMVC + 2, CNTBOUND + 1, ROWCOUNT(1, perm.EQN(IN))});
  rebuildPositions();
  // A moderate threshold goes straight to the sweeps. For a large one the delays no longer pay:
  // they are lifted, and the group is sorted again so that those rows are ranked by their own
  // counts.
  if (LMVC <= NEMID / 3.5 && LMVC < 1001) return Next::kSweep;
  bool released = false;
  for (std::int32_t pos = NEBOT; pos <= NEMID; ++pos) {
    std::int32_t& delay = ROWMARK(2, perm.EQN(pos));
    if (delay > 0) {
      delay = 0;
      released = true;
    }
  }
  if (released) return Next::kSortAgain;
  if (zeroPending_ || NETOP / 3 >= LMVC || GRPD != 0) return Next::kSweep;
  return Next::kFinish;
}

void GroupOrdering::passes() {
  std::int32_t stalled = 0;
  for (;;) {
    const auto before = std::make_tuple(NEBOT, NEMID, NETOP);
    if (WORKLEN < LL + NETOP) return;  // too little room left: the order stands as it is
    // Once NEMID falls below this mark the counts are sorted afresh. At 100000 it is 90000 and at
    // 20000 it is 15000; at 5000 or less it is not positive, so it never triggers.
    M1 = std::min(9 * (NEMID / 10), NEMID - 5000);
    if (!runs) bottomByCount();
    releaseDelays();
    Next step;
    do {
      step = bucketSort();
      if (step == Next::kFinish) break;
      const bool trimOnly = runs && bottomGroup();
      step = window(trimOnly);
    } while (step == Next::kSortAgain);
    if (step == Next::kSweep) step = sweeps();
    if (step == Next::kFinish) break;
    // A pass counts as stalled when none of the three boundaries has moved; any movement starts
    // the count again.
    stalled = std::make_tuple(NEBOT, NEMID, NETOP) == before ? stalled + 1 : 0;
    if (stalled >= kStalledPasses) break;
  }
  finish();
}

// ----- sweeps ---------------------------------------------------------------------------------

// Rows joined to nearly everything left go to the bottom group; true when that leaves too few
// rows to sweep.
void GroupOrdering::moveHugeRowsToBottom(bool& finish) {
  while (NEBOT <= NEMID && countFor(perm.EQN(NEBOT), NETOP - 10) >= NETOP - 10) EORMOVEROW(NEBOT);
  finish = runs ? NEBOT >= NEMID - 50 : NEBOT >= NEMID;
}

// The rows of the short list of the last elimination are placed, the smallest counts first.
void GroupOrdering::workOffShortList() {
  while (!SHORTLIST.empty()) {
    const std::int32_t r = SHORTLIST.back();
    SHORTLIST.pop_back();
    if (perm.POS(r) > NETOP) {  // already placed: placing it again would unplace another row
      ctx.out(kScreen) << "SHORT err DONE " << fmtI(r, 9) << '\n';
      continue;
    }
    leaveGraph(r, groupSize(r));
    placeMembers(r, true);
    EORTAKEROW(r);
  }
}

// Of the scanned row and the row five positions below it, the one to eliminate.
std::int32_t GroupOrdering::betterAt(std::int32_t scanPos) {
  // The alternative is five positions lower, but not below NEBOT. It is passed over if it is
  // placed, delayed or has a negative ISZ(2).
  const std::int32_t q = std::max(NEBOT, scanPos - 5);
  const std::int32_t e = perm.EQN(scanPos), f = perm.EQN(q);
  if (q == scanPos || placed(f) || ISZ(2, f) < 0 || ROWMARK(2, f) >= 1) return scanPos;
  // A leader with positive ISZ(1) is compared by its count less its members: count 30 with 8
  // members ranks as 22 and beats a single row with 25.
  auto lowered = [&](std::int32_t x) {
    return ISZ(2, x) > 0 && ISZ(1, x) > 0 ? ROWCOUNT(1, x) - ISZ(2, x) : ROWCOUNT(1, x);
  };
  if (ISZ(2, e) > 0 && ISZ(2, f) > 0 && ISZ(1, e) < 0) {
    if (ROWCOUNT(1, f) != ROWCOUNT(1, e)) return ROWCOUNT(1, f) < ROWCOUNT(1, e) ? q : scanPos;
    return ISZ(2, f) > ISZ(2, e) ? q : scanPos;
  }
  const std::int32_t ce = lowered(e), cf = lowered(f);
  if (cf != ce) return cf < ce ? q : scanPos;
  // On equal counts the lower equation number wins, which makes the choice repeatable.
  return f < e ? q : scanPos;
}

// Eliminates the row at pos with its group.
void GroupOrdering::eliminate(std::int32_t pos) {
  // Weight and kind are read while the group is intact. placeMembers may shift rows, so the row's
  // position is looked up again instead of reusing pos.
  const std::int32_t e = perm.EQN(pos);
  const std::int32_t weight = groupSize(e);
  const bool leader = ISZ(2, e) > 0;
  placeMembers(e);
  swapPositions(perm.POS(e), NEMID);
  ROWMARK(1, e) = -1;
  --NEMID;
  // NEMID has just been lowered, so NEMID + 1 is where the row now stands.
  if (!R7WEAB(NEMID + 1, weight)) faultPath(leader ? kFaultLeader : kFaultSingle, e);
  if (WORKLEN < LL + NETOP) faultPath(kFaultRoom, e);
  --NETOP;
  if (NEBOT + 1 >= NEMID) finished_ = true;
}

// Called when a sweep rejects too many rows. It takes stock of the counts and decides between
// finishing, sorting afresh, and sweeping on with higher thresholds; g is the smallest count above
// CNTBOUND and n the number of rows that have it.
GroupOrdering::Next GroupOrdering::statistics() {
  if (NEMID < M1) return Next::kNewPass;
  std::int32_t c3 = 0, c2 = 0, n = 0;
  std::int32_t g = std::numeric_limits<std::int32_t>::max();
  for (std::int32_t pos = NEBOT; pos <= NEMID; ++pos) {
    const std::int32_t c = ROWCOUNT(1, perm.EQN(pos));
    if (c <= LMVC) ++c3;
    if (c <= CNTBOUND) {
      ++c2;
    } else if (c < g) {
      g = c;
      n = 1;
    } else if (c == g) {
      ++n;
    }
  }
  if (listing())
    ctx.out(ctx.listUnit()) << " At " << NEMID << ": " << c3 << " <= " << LMVC << ", " << c2
                               << " <= " << CNTBOUND << " and " << n << " = " << g << '\n';
  // With no count above CNTBOUND, g still holds the largest integer, and the sums below would
  // overflow.
  if (n == 0) g = CNTBOUND + 1;
  if ((c2 == 0 && NEMID / 2 < g) || (runs && NEMID - NEBOT < 100)) return Next::kFinish;
  if (n + c2 < 100) return Next::kNewPass;
  // The middle group regrouped, each class in its order: counts up to LMVC at the top, then up
  // to CNTBOUND, then the count g, then the rest.
  const std::int32_t rows = NEMID - NEBOT + 1;
  scratch_.resize(rows);
  std::int32_t at = 0;
  auto cls = [&](std::int32_t c) { return c <= LMVC ? 0 : c <= CNTBOUND ? 1 : c == g ? 2 : 3; };
  // Classes are written from NEBOT upwards, so the class with the smallest counts comes last and
  // ends at the top, where the next scan starts.
  for (int k = 3; k >= 0; --k)
    for (std::int32_t pos = NEBOT; pos <= NEMID; ++pos)
      if (cls(ROWCOUNT(1, perm.EQN(pos))) == k) scratch_[at++] = perm.EQN(pos);
  for (std::int32_t i = 0; i < rows; ++i) {
    perm.EQN(NEBOT + i) = scratch_[i];
    perm.POS(scratch_[i]) = NEBOT + i;
  }
  if (NETOP < NDENSE + 200 && NETOP == NEMID) return Next::kFinish;
  std::int32_t t = CNTBOUND;
  // With few candidates the threshold is lifted past g: g = 50 gives LMVC 56 and CNTBOUND 5 + 50 +
  // 2 = 57. With more than 100, LMVC moves halfway towards CNTBOUND if between a third and a half
  // of them are already under it, and otherwise goes up to CNTBOUND.
  if (c2 <= 100) t = g + g / 10 + 1;
  else if (c2 / 3 <= c3 && c3 <= c2 / 2) t = (CNTBOUND + LMVC + 2) / 2;
  LMVC = t;
  CNTBOUND = t / 10 + g + 2;
  rejects_ /= 3;
  return Next::kSweep;
}

GroupOrdering::Next GroupOrdering::sweeps() {
  // The request is taken over and cleared at once, so the round for groups without a right-hand
  // side runs once per request.
  zeroMode_ = zeroPending_;
  zeroPending_ = false;
  std::int32_t start = NEMID;
  for (;;) {
    bool finish = false;
    moveHugeRowsToBottom(finish);
    if (finish) return Next::kFinish;
    SHORTLIST.clear();
    rejects_ = 0;
    sweepLimit_ = 12;
    sumRejected_ = 0;
    minRejected_ = CNTBOUND + 1;
    scan_ = std::min(start, NEMID);
    COSTCURSOR = scan_;
    bool restart = false;
    for (;;) {
      workOffShortList();
      // Eliminations lower NEMID, and the scan position must not stay above the middle group.
      scan_ = std::min(scan_, NEMID);
      if (scan_ < NEBOT) break;
      const std::int32_t e = perm.EQN(scan_);
      if (placed(e)) {
        --scan_;
        continue;
      }
      if (ISZ(2, e) < 0 && listing() && std::abs(ISZ(1, e)) != -ISZ(2, e))
        ctx.out(ctx.listUnit()) << "EQN ORDER" << fmtI(scan_, 9) << fmtI(e, 9) << fmtI(ISZ(1, e), 9)
                                   << fmtI(ISZ(2, e), 9) << fmtI(ROWCOUNT(1, e), 9) << '\n';
      if (zeroMode_) {
        if (zeroRhsGroupTaken(e)) {
          if (tracing())
            ctx.out(ctx.listUnit()) << " EQOR_808" << fmtI(e, 9) << fmtI(ROWCOUNT(1, e), 9)
                                       << fmtI(ISZ(1, e), 9) << fmtI(ISZ(2, e), 9) << '\n';
          ++counters_[ISZ(1, e) > 0 ? 0 : 1];
          eliminate(scan_);
          if (finished_) return Next::kFinish;
        }
        --scan_;
        continue;
      }
      const std::int32_t c = countFor(e, NETOP);
      // The row is joined to everything left, so it goes to the bottom group; the scan restarts at
      // the same position with fresh reject figures.
      if (c >= NETOP) {
        EORMOVEROW(scan_);
        start = scan_;
        restart = true;
        break;
      }
      if (LMVC < 2) {
        --scan_;
        continue;
      }
      if (c <= LMVC) {
        // A success lets the sweep go on for 30 more rejects and takes one off their number. After
        // 5 rejects the limit becomes 35 and the number 4.
        sweepLimit_ = rejects_ + 30;
        if (rejects_ > 1) --rejects_;
        minRejected_ = CNTBOUND + 1;
        std::int32_t pos = scan_;
        // A row clearly under the threshold is taken as it is. Only a count exactly at the
        // threshold is worth comparing with other rows: by EORROWCOST for small counts, by
        // betterAt for the rest.
        if (c < LMVC) {
          ++counters_[2];
        } else if (c <= std::min({40, NDENSE + 10, CNTBOUND})) {
          pos = EORROWCOST();
          ++counters_[3];
        } else {
          pos = betterAt(scan_);
          ++counters_[4];
        }
        eliminate(pos);
        if (finished_) return Next::kFinish;
        --scan_;
        continue;
      }
      // Reached only after the sweep has had a success: until then the limit of 12 ends the sweep
      // at the thirteenth reject.
      if (++rejects_ > kMaxRejects) {
        const Next next = statistics();
        if (next != Next::kSweep) return next;
        start = NEMID;
        restart = true;
        break;
      }
      sumRejected_ += c;
      minRejected_ = std::min(minRejected_, c);
      if (rejects_ > sweepLimit_) break;
      --scan_;
    }
    if (restart) continue;
    if (listing())
      ctx.out(ctx.listUnit()) << "CNTS" << fmtI(NEMID, 9) << fmtI(counters_[0], 7) << fmtI(counters_[1], 7)
                                 << fmtI(counters_[2], 7) << fmtI(counters_[3], 7) << fmtI(counters_[4], 7)
                                 << fmtI(LMVC, 7) << fmtI(CNTBOUND, 7) << '\n';
    start = NEMID;
    if (zeroMode_) {
      zeroMode_ = false;
      continue;
    }
    const std::int32_t r = rejects_, m = minRejected_;
    const std::int64_t v = r >= 2 ? sumRejected_ / r : sumRejected_;
    // minRejected_ starts at CNTBOUND + 1, so a sweep without rejects since its last success also
    // leads to a new pass.
    if (CNTBOUND < m) return Next::kNewPass;
    if (runs && NEMID - NEBOT < 100) return Next::kFinish;
    if (LMVC < CNTBOUND && r >= 11) {
      // With LMVC 40, smallest reject 45 and mean 50 the candidates are 45, 55 and 46, and 55 is
      // taken. The last candidate raises LMVC by at least 2, so these repeats end once it reaches
      // CNTBOUND.
      LMVC = static_cast<std::int32_t>(
          std::max<std::int64_t>({m, 2 * v - m, LMVC + LMVC / 10 + 2}));
      continue;
    }
    if (NEBOT + 100 < NEMID || NEMID < M1) return Next::kNewPass;
    return Next::kFinish;
  }
}

// ----- finish ---------------------------------------------------------------------------------

void GroupOrdering::finish() {
  std::ostream& out = ctx.out(ctx.listUnit());
  auto listRows = [&]() {
    for (std::int32_t pos = NETOP; pos >= NEBOT; --pos) {
      const std::int32_t e = perm.EQN(pos);
      out << fmtI(pos, 9) << fmtI(e, 9) << fmtI(ROWCOUNT(1, e), 9) << fmtI(ROWMARK(1, e), 4)
          << fmtI(ISZ(1, e), 9) << fmtI(ISZ(2, e), 9) << '\n';
    }
  };
  // GRPD should account for exactly the rows between NEMID and NETOP. If it does not, the
  // boundaries and the remaining rows are listed, whatever the listing option.
  if (GRPD + NEMID != NETOP) {
    out << "EOR " << fmtI(NEBOT, 9) << fmtI(NEMID, 9) << fmtI(NETOP, 9) << fmtI(GRPD, 9) << '\n';
    listRows();
  }
  if (NEMID < NETOP) {
    rebuildPositions();
    // Rows are taken with their groups from the top of the middle group until the two boundaries
    // meet. If the middle group runs out first, the rows left over are listed and keep their
    // positions.
    while (NEMID < NETOP) {
      if (NEMID < NEBOT) {
        listRows();
        break;
      }
      const std::int32_t e = perm.EQN(NEMID);
      placeMembers(e);
      EORTAKEROW(e);
    }
  }
  listAtEnd();
}

void GroupOrdering::listAtEnd() {
  if (!listing()) return;
  std::ostream& out = ctx.out(ctx.listUnit());
  std::int64_t offset = 1;
  for (std::size_t t = 0; t < terms_->SIZES.size(); ++t) {
    const std::int32_t size = terms_->SIZES[t];
    if (terms_->LINKS[t] <= model::kLinkOverlay) continue;
    if (offset + 1 >= NDENSE && size > 0 && offset + size <= NEXTEQN) {
      // Elimination runs from the highest position down, so a higher mean position means that the
      // term's equations go earlier.
      double sum = 0.0;
      for (std::int64_t e = offset + 1; e <= offset + size; ++e) sum += perm.POS(e);
      out << "E64AvePos" << fmtI(static_cast<std::int64_t>(t) + 1, 5) << fmtI(offset, 9) << fmtI(size, 9)
          << jobcontrol::fmtF(sum / size, 12, 1) << '\n';
    }
    offset += size;
  }
  if (NEXTEQN < 241) {
    int onLine = 0;
    for (std::int32_t pos = NDENSE + 1; pos <= NEXTEQN; ++pos) {
      const std::int32_t e = perm.EQN(pos);
      out << fmtI(ROWCOUNT(1, e), 5) << fmtI(e, 5);
      if (++onLine == 8) {
        out << '\n';
        onLine = 0;
      }
    }
    if (onLine > 0) out << '\n';
  }
}

// ----- faults ---------------------------------------------------------------------------------

void GroupOrdering::faultPath(std::int32_t code, std::int32_t row) {
  std::ostream& out = ctx.out(ctx.listUnit());
  if (row > 0 && row <= NEXTEQN) {
    if (code == kFaultSingle || code == kFaultBuckets)
      out << fmtI(code, 5) << fmtI(row, 9) << fmtI(ROWCOUNT(1, row), 9) << fmtI(ROWCOUNT(2, row), 9) << '\n';
    out << fmtI(row, 9) << fmtI(NEBOT, 9) << fmtI(NEMID, 9) << fmtI(NETOP, 9) << fmtI(NEXTEQN, 9)
        << fmtI(LL, 12) << fmtI(WORKLEN, 12) << '\n';
    if (tracing())
      out << "EQABORT,NEBOT,IN,INN,NEMID,KK, IW(1:2,KK),ISZ(1:2,KK),FAULT\n"
          << fmtI(NEBOT, 7) << fmtI(IN, 7) << fmtI(perm.POS(row), 7) << fmtI(NEMID, 7) << fmtI(row, 7)
          << fmtI(ROWCOUNT(1, row), 7) << fmtI(ROWCOUNT(2, row), 7) << fmtI(ISZ(1, row), 9)
          << fmtI(ISZ(2, row), 9) << fmtI(ctx.status() + code, 5) << '\n';
  }
  // The code and site are stored before the throw; GROUPORDER reads them for its message after
  // run() has returned false. Control never comes back to the caller of faultPath.
  fault.code = code;
  fault.site = "fault " + std::to_string(code);
  throw Stop{};
}

void GroupOrdering::inconsistent(const char* site) {
  fault.code = 0;
  fault.site = site;
  throw Stop{};
}

// Stop is caught here and goes no further. After a false return the permutation may be
// half-finished, so the caller has to check it before use.
bool GroupOrdering::run(const FLATTERMS& terms) {
  terms_ = &terms;
  try {
    setUp();
    buildQuotient();
    passes();
  } catch (const Stop&) {
    return false;
  }
  return true;
}

// ----- the ordering step ------------------------------------------------------------------------

namespace {

bool isPermutation(EQPERMVIEW perm, std::int32_t ndense, std::int32_t nexteqn) {
  std::vector<char> seen(static_cast<std::size_t>(nexteqn) + 1, 0);
  for (std::int32_t k = 1; k <= nexteqn; ++k) {
    const std::int32_t e = perm.EQN(k);
    // EQN must be in range and free of repeats, POS must be its inverse, and the dense part must
    // be unmoved. The range test comes first because e indexes both seen and POS.
    if (e < 1 || e > nexteqn || seen[e] || perm.POS(e) != k || (k <= ndense && e != k)) return false;
    seen[e] = 1;
  }
  return true;
}

}  // namespace

// A zero EQNFALLBACK means that no group ordering has failed so far. After a failure of either
// one, both 7 and 9 are replaced by 8; other methods pass unchanged.
void GROUPORDERFALLBACK(const RunContext& ctx, std::int32_t& method, std::int32_t EQNFALLBACK) {
  if ((method != 7 && method != 9) || EQNFALLBACK == 0) return;
  ctx.queue("!EQN " + std::to_string(EQNFALLBACK) +
                        " failed in an earlier job of this run; !EQN 8 is used instead.",
               jobcontrol::kNote);
  method = 8;
}

void GROUPORDER(const RunContext& ctx, const model::MODELSTATE& model, EQUATIONS& eq, EQPERMVIEW perm,
                std::int32_t method, std::int32_t& EQNFALLBACK) {
  const FLATTERMS terms = FLATTENTERMS(model);
  GroupOrdering order(ctx, eq, perm, method == 9);
  const bool done = order.run(terms);
  for (std::int32_t k = eq.NDENSE + 1; k <= eq.NEXTEQN; ++k) perm.POS(perm.EQN(k)) = k;
  const bool valid = isPermutation(perm, eq.NDENSE, eq.NEXTEQN);
  // Both are needed: a stopped run can leave a valid permutation and still counts as failed.
  if (done && valid) return;
  // An unusable permutation is replaced by the natural order, so that EQN and POS are at least
  // valid indices. One that is valid but unfinished is kept.
  if (!valid)
    for (std::int32_t k = 1; k <= eq.NEXTEQN; ++k) perm.POS(k) = perm.EQN(k) = k;
  const std::string what = !valid ? "not a permutation" : order.fault.site;
  ctx.queue("Equation ordering !EQN " + std::to_string(method) + " failed (" + what +
                        "); later jobs use !EQN 8",
               jobcontrol::kAbort);
  ctx.fail(order.fault.code);  // ends the job in any phase
  EQNFALLBACK = method;
}

}  // namespace korvane::solver::group
