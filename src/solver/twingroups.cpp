// Twin-row groups of the group orderings: rows of the middle group with the same closed
// neighbourhood (adjacent twins) or the same open neighbourhood (non-adjacent twins) are
// linked into groups that are eliminated as one row. A leader stays in the middle group; its
// members wait above NEMID and are placed right before it.
//
// Links live in ISZ: a leader L has ISZ(2, L) = its number of members and ISZ(1, L) a link to
// a member; a member M has ISZ(2, M) = -L and ISZ(1, M) the next member, the last linking back
// to L. The sign of the leader's link tells the kind: positive adjacent, negative non-adjacent.
#include <cstdlib>
#include <ostream>

#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/messages.h"
#include "solver/grouporder.h"

namespace korvane::solver::group {

using jobcontrol::fmtI;

// The columns of row e as ascending intervals, without column `skip`, touching intervals joined
// (so that two rows holding the same columns give the same list however their runs fall).
void GroupOrdering::intervalsOf(std::int32_t e, std::int32_t skip,
                                std::vector<std::pair<std::int32_t, std::int32_t>>& out) {
  out.clear();
  auto add = [&](std::int32_t a, std::int32_t b) {
    if (a > b) return;
    if (!out.empty() && out.back().second + 1 == a) out.back().second = b;
    else out.emplace_back(a, b);
  };
  forEachRun(e, [&](std::int32_t a, std::int32_t b) {
    if (skip >= a && skip <= b) {
      add(a, skip - 1);
      add(skip + 1, b);
    } else {
      add(a, b);
    }
  });
}

bool GroupOrdering::sameColumns(std::int32_t a, std::int32_t b, std::int32_t skipA,
                                std::int32_t skipB) {
  intervalsOf(a, skipA, runsA_);
  intervalsOf(b, skipB, runsB_);
  return runsA_ == runsB_;
}

std::vector<std::int32_t> GroupOrdering::membersOf(std::int32_t leader) {
  std::vector<std::int32_t> members;
  if (ISZ(2, leader) <= 0) return members;
  std::int32_t m = std::abs(ISZ(1, leader));
  // The circle holds ISZ(2, leader) members; a broken circle cannot hold the walk.
  for (std::int32_t k = 0; k < ISZ(2, leader) && m != leader && m > NDENSE && m <= NEXTEQN; ++k) {
    members.push_back(m);
    m = std::abs(ISZ(1, m));
  }
  return members;
}

void GroupOrdering::placeMembers(std::int32_t leader, bool report) {
  for (std::int32_t m : membersOf(leader)) {
    if (perm.POS(m) > NETOP) {
      if (report)
        ctx.out(kScreen) << "SHORT GROUP err DONE " << fmtI(m, 9)
                                          << fmtI(perm.POS(m), 9) << fmtI(NETOP, 9) << '\n';
      continue;
    }
    const bool waiting = perm.POS(m) > NEMID;
    if (!waiting) leaveGraph(m, 1);
    EORTAKEROW(m);
    if (waiting) --GRPD;
  }
  ISZ(2, leader) = 0;
  ISZ(1, leader) = leader;
}

// Finds the groups of the middle group, from NEMID down, and moves their members up into
// NEMID+1..NETOP. Leaves the number of non-adjacent groups in LMVC and CNTBOUND at 0.
void GroupOrdering::EORSORTGROUPS() {
  std::int32_t adjacentGroups = 0, adjacentMembers = 0, nonAdjacentMembers = 0;
  NONADJGROUPS = 0;
  GRPD = 0;
  for (std::int32_t pos = NEMID; pos >= NEBOT; --pos) {
    const std::int32_t o = perm.EQN(pos);
    ROWCOUNT(2, o) = o;
    if (ISZ(2, o) != 0 || ROWMARK(2, o) >= 1) continue;
    ISZ(1, o) = o;
    const std::int32_t count = ROWCOUNT(1, o);
    if (count < 3) continue;
    std::int32_t K = 0, v = NEXTEQN;
    bool twin = false;
    forEachColumn(o, [&](std::int32_t w) {
      if (w <= NDENSE || w == o || ISZ(2, w) != 0 || perm.POS(w) < NEBOT || ROWMARK(2, w) >= 1)
        return;
      if (ROWCOUNT(1, w) < v) {
        v = ROWCOUNT(1, w);
        K = w;
      }
      if (ROWCOUNT(1, w) != count || !sameColumns(o, w, 0, 0)) return;
      if (ISZ(2, o) == 0) ++adjacentGroups;
      ++ISZ(2, o);
      ISZ(2, w) = -o;
      ISZ(1, w) = ISZ(1, o);
      ISZ(1, o) = w;
      ++GRPD;
      ++adjacentMembers;
      twin = true;
      // The member's row is not read again: its nodes after the head are free.
      std::int64_t n = NXT(HEAD(w));
      NXT(HEAD(w)) = 0;
      while (n != 0) {
        const std::int64_t next = NXT(n);
        FREENODE(n);
        n = next;
      }
    });
    if (twin || K == 0 || K > o || v > NETOP / 2 || ISZ(2, K) < 0) continue;
    forEachColumn(K, [&](std::int32_t N) {
      if (N <= NDENSE || N == o || ISZ(2, N) != 0 || ROWMARK(2, N) >= 1) return;
      if (perm.POS(N) < NEBOT || perm.POS(N) > NEMID) return;
      if (ROWCOUNT(1, N) != count || !sameColumns(o, N, o, N)) return;
      if (ISZ(2, o) == 0) ++NONADJGROUPS;
      ++ISZ(2, o);
      ISZ(2, N) = -o;
      ISZ(1, N) = ISZ(1, o);
      ISZ(1, o) = -N;
      ++GRPD;
      ++nonAdjacentMembers;
    });
  }
  if (GRPD >= 1) {
    if (NETOP - NEBOT < GRPD) {
      ctx.out(ctx.listUnit()) << "a4eqor_B Bot Top MVGRPS" << fmtI(NEBOT, 9) << fmtI(NETOP, 9)
                                 << fmtI(GRPD, 9) << '\n';
      ctx.queue("Internal EQN sorting error 81377: Please report", jobcontrol::kError);
    }
    NEMID = NETOP - GRPD;
    // Members below NEMID change places with the rows above it that are not members.
    std::int32_t below = NEMID;
    for (std::int32_t i = NETOP; i > NEMID; --i) {
      if (ISZ(2, perm.EQN(i)) < 0) continue;
      while (below >= NEBOT && ISZ(2, perm.EQN(below)) >= 0) --below;
      std::int32_t found = below >= NEBOT ? below-- : 0;
      if (found == 0)
        for (std::int32_t j = NEMID + 1; j < i && found == 0; ++j)
          if (ISZ(2, perm.EQN(j)) < 0) found = j;
      if (found == 0) {
        if (listing())
          ctx.out(ctx.listUnit()) << "Reset NEMID" << fmtI(NEMID, 9) << fmtI(i, 9) << fmtI(i, 9) << '\n';
        NEMID = i;
        break;
      }
      swapPositions(i, found);
    }
    for (std::int32_t pos = NEBOT; pos <= NETOP; ++pos) {
      const std::int32_t e = perm.EQN(pos);
      if (ISZ(2, e) >= 0) continue;
      ROWMARK(1, e) = pos <= NEMID ? 0 : -1;
      if (pos <= NEMID) ROWMARK(2, e) = 0;
    }
    GRPD = NETOP - NEMID;
  }
  if (tracing() && nonAdjacentMembers > 0)
    ctx.out(ctx.listUnit()) << fmtI(adjacentGroups, 8) << fmtI(adjacentMembers, 8)
                               << fmtI(NONADJGROUPS, 8) << fmtI(nonAdjacentMembers, 8) << " groups\n";
  LMVC = NONADJGROUPS;
  CNTBOUND = 0;
}

}  // namespace korvane::solver::group
