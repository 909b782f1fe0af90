// Supernode partition of the factor pattern and the left-looking update lists.
//
// Found once per pattern (the factorisation builds the pattern once per order) and kept in the
// fit's factor tables, so later iterations only reload values and run the dense panel kernels.
#include "solver/supernodes.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "jobcontrol/lapack.h"
#include "solver/densetail.h"

namespace korvane::solver {

static_assert(kDenseTailMin == kSupernodeMax + 1, "a dense tail is wider than a panel");

namespace {

std::int64_t first(const FACTORROWS& rows, std::int64_t k) { return rows.CROWPTR[k - 1] + 1; }
std::int64_t last(const FACTORROWS& rows, std::int64_t k) { return rows.CROWPTR[k]; }

// A row that the elimination takes: it ends with its diagonal and starts with the response.
bool eliminable(NODEPOOL& p, const FACTORROWS& rows, std::int64_t k) {
  return p.COL(last(rows, k)) == k && p.COL(first(rows, k)) >= 1;
}

// Row r joins the supernode of row r+1 when row r+1 holds exactly row r's columns (row r's
// diagonal included) followed by its own diagonal.
bool extends(NODEPOOL& p, const FACTORROWS& rows, std::int64_t r) {
  const std::int64_t f = first(rows, r), len = last(rows, r) - f + 1;
  const std::int64_t f1 = first(rows, r + 1);
  if (last(rows, r + 1) - f1 + 1 != len + 1) return false;
  for (std::int64_t i = 0; i < len; ++i)
    if (p.COL(f1 + i) != p.COL(f + i)) return false;
  return true;
}

// Lowest position of the run of rows that extend one another down from row k.
std::int64_t runEnd(NODEPOOL& p, const FACTORROWS& rows, std::int32_t nd, std::int64_t k,
                    std::int64_t cap) {
  std::int64_t lo = k;
  while (lo - 1 > nd && k - lo + 1 < cap && eliminable(p, rows, lo - 1) && extends(p, rows, lo - 1))
    --lo;
  return lo;
}

// True when the run lo..k, reaching the last sparse position, is a dense tail.
bool denseTail(const FACTORROWS& rows, const SUPERNODES& sn, std::int32_t nd,
               std::int64_t lo, std::int64_t k) {
  const std::int64_t f = first(rows, lo);
  return lo - 1 == nd && k - lo + 1 >= sn.DENSETAILMIN &&
         DENSETAILFITS(f, k - lo + 1, last(rows, lo) - f);
}

// Runs of at most kSupernodeMax rows, but for the dense tail. A run cut by that width is
// followed down once to see whether it reaches the last sparse position as one triangle.
void partition(NODEPOOL& p, const FACTORROWS& rows, std::int32_t nd, std::int32_t ne,
               SUPERNODES& sn) {
  sn.LO.clear();
  sn.HI.clear();
  sn.BELOW.clear();
  sn.DENSECOLS.clear();
  sn.ELIMINATED.clear();
  sn.OF.assign(static_cast<std::size_t>(ne) + 1, -1);
  sn.TAIL = -1;
  std::int64_t followedTo = std::int64_t{ne} + 1;  // runs from here up were followed already
  for (std::int64_t k = ne; k > nd;) {
    const std::int32_t t = sn.COUNT();
    std::int64_t lo = k;
    const bool elim = eliminable(p, rows, k);
    if (elim) {
      lo = runEnd(p, rows, nd, k, kSupernodeMax);
      if (lo - 1 > nd && k - lo + 1 == kSupernodeMax && k < followedTo) {
        followedTo = runEnd(p, rows, nd, lo, std::numeric_limits<std::int64_t>::max());
        if (denseTail(rows, sn, nd, followedTo, k)) lo = followedTo;
      }
      if (denseTail(rows, sn, nd, lo, k)) sn.TAIL = t;
    }
    sn.LO.push_back(static_cast<std::int32_t>(lo));
    sn.HI.push_back(static_cast<std::int32_t>(k));
    sn.ELIMINATED.push_back(elim ? 1 : 0);
    const std::int64_t f = first(rows, lo), len = last(rows, lo) - f + 1;
    std::int32_t below = 0, dense = 0;
    if (elim) {
      below = static_cast<std::int32_t>(len - 1);
      while (dense < below && p.COL(f + dense) <= nd) ++dense;
    }
    sn.BELOW.push_back(below);
    sn.DENSECOLS.push_back(dense);
    for (std::int64_t r = lo; r <= k; ++r) sn.OF[r] = t;
    k = lo - 1;
  }
}

// For every eliminated supernode d, its below-columns fall into the supernodes of their
// positions in contiguous runs (the columns ascend and a supernode's positions are
// consecutive): each run above the dense block is one update of that supernode by d.
void updateLists(NODEPOOL& p, const FACTORROWS& rows, SUPERNODES& sn) {
  const std::int32_t n = sn.COUNT();
  sn.UPDPTR.assign(static_cast<std::size_t>(n) + 1, 0);
  auto forEachRun = [&](auto&& emit) {
    for (std::int32_t d = 0; d < n; ++d) {
      if (!sn.ELIMINATED[d]) continue;
      const std::int64_t f = first(rows, sn.LO[d]);
      std::int32_t i = sn.BELOW[d] - 1;
      while (i >= sn.DENSECOLS[d]) {
        const std::int32_t t = sn.OF[p.COL(f + i)];
        std::int32_t j = i;
        while (j - 1 >= sn.DENSECOLS[d] && sn.OF[p.COL(f + j - 1)] == t) --j;
        if (t >= 0 && sn.ELIMINATED[t]) emit(t, d, j, i + 1);
        i = j - 1;
      }
    }
  };
  forEachRun([&](std::int32_t t, std::int32_t, std::int32_t, std::int32_t) { ++sn.UPDPTR[t + 1]; });
  for (std::int32_t t = 0; t < n; ++t) sn.UPDPTR[t + 1] += sn.UPDPTR[t];
  const std::int64_t total = sn.UPDPTR[n];
  sn.UPDFROM.resize(total);
  sn.UPDBEGIN.resize(total);
  sn.UPDEND.resize(total);
  std::vector<std::int64_t> fill(sn.UPDPTR.begin(), sn.UPDPTR.end() - 1);
  forEachRun([&](std::int32_t t, std::int32_t d, std::int32_t b, std::int32_t e) {
    const std::int64_t at = fill[t]++;
    sn.UPDFROM[at] = d;
    sn.UPDBEGIN[at] = b;
    sn.UPDEND[at] = e;
  });
}

// Cuts the updates of every supernode of more than kUpdateShare positions by the shares of its
// panel columns (position hi-j is panel column j): the below-columns of an update ascend, so
// its shares descend along them, each a contiguous run.
void shareLists(NODEPOOL& p, const FACTORROWS& rows, SUPERNODES& sn) {
  const std::int32_t n = sn.COUNT();
  sn.SHAREFIRST.assign(n, -1);
  sn.SHAREPTR.assign(1, 0);
  sn.SHAREUPD.clear();
  sn.SHAREBEGIN.clear();
  sn.SHAREEND.clear();
  sn.SHAREWORK.assign(n, 0.0);
  struct Piece {
    std::int64_t share, update;
    std::int32_t begin, end;
  };
  std::vector<Piece> pieces;
  for (std::int32_t t = 0; t < n; ++t) {
    const std::int64_t hi = sn.HI[t], K = hi - sn.LO[t] + 1;
    if (!sn.ELIMINATED[t] || K <= kUpdateShare) continue;
    const std::int64_t shares = (K + kUpdateShare - 1) / kUpdateShare;
    pieces.clear();
    for (std::int64_t u = sn.UPDPTR[t]; u < sn.UPDPTR[t + 1]; ++u) {
      const std::int64_t f = first(rows, sn.LO[sn.UPDFROM[u]]);
      for (std::int32_t r = sn.UPDBEGIN[u]; r < sn.UPDEND[u];) {
        const std::int64_t k = (hi - p.COL(f + r)) / kUpdateShare;
        std::int32_t e = r + 1;
        while (e < sn.UPDEND[u] && (hi - p.COL(f + e)) / kUpdateShare == k) ++e;
        pieces.push_back({k, u, r, e});
        const double Kd = sn.HI[sn.UPDFROM[u]] - sn.LO[sn.UPDFROM[u]] + 1;
        sn.SHAREWORK[t] += Kd * (e - r) * e;
        r = e;
      }
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.share < b.share; });
    sn.SHAREFIRST[t] = static_cast<std::int64_t>(sn.SHAREPTR.size()) - 1;
    std::size_t at = 0;
    for (std::int64_t k = 0; k < shares; ++k) {
      for (; at < pieces.size() && pieces[at].share == k; ++at) {
        sn.SHAREUPD.push_back(pieces[at].update);
        sn.SHAREBEGIN.push_back(pieces[at].begin);
        sn.SHAREEND.push_back(pieces[at].end);
      }
      sn.SHAREPTR.push_back(static_cast<std::int64_t>(sn.SHAREUPD.size()));
    }
  }
}

// ----- relaxed amalgamation ---------------------------------------------------------------------
//
// A run of consecutive supernodes, each holding the parent of the one just above it, becomes one
// supernode when its rows are given the lowest supernode's columns, the missing ones as
// explicit zeros. The zeros stay zero through the factorisation (every
// product that reaches them has a structural zero factor) and receive the true elements of the
// inverse in the selected inverse. A merge is taken when the multiply-adds that its zeros add
// cost less than the work a supernode costs by itself: gathering its block of the inverse,
// mapping its updates and the small products.

// Work of one supernode of K positions over s shared columns, in multiply-adds: its own
// overhead for each of the s^2 elements it gathers and maps, and its dense products.
constexpr double kSupernodeOverhead = 16.0;

double supernodeWork(double K, double s) {
  return kSupernodeOverhead * s * s + K * s * s + K * K * s + K * K * K / 3.0;
}

// The columns of row `lo` below lo: the shared columns of a supernode whose lowest position is lo.
struct SharedColumns {
  std::int64_t first = 0;  // first node of the row
  std::int32_t count = 0;  // nodes before the first position of the supernode
};

SharedColumns sharedOf(const SUPERNODES& sn, const FACTORROWS& rows, std::int32_t t) {
  return {first(rows, sn.LO[t]), sn.BELOW[t]};
}

// The merged runs of supernodes: run r covers supernodes RUNFIRST[r]..RUNFIRST[r+1]-1.
struct MergePlan {
  std::vector<std::int32_t> RUNFIRST;
  std::int64_t zeros = 0;
};

// Runs are grown from their lowest positions up: the run holds positions lo..hi and the shared
// columns of its lowest supernode; the supernode just above it joins when its parent lies in
// the run and its columns are among the run's positions and shared columns. Every row of the
// run then holds those shared columns and the run's positions below it.
MergePlan planMerges(NODEPOOL& p, const FACTORROWS& rows, std::int32_t nd, std::int64_t budget,
                     std::vector<std::int32_t>& mark) {
  const SUPERNODES& sn = rows.SN;
  MergePlan plan;
  std::int32_t t = sn.COUNT() - 1;
  while (t >= 0) {
    plan.RUNFIRST.push_back(t + 1);
    if (!sn.ELIMINATED[t]) {
      --t;
      continue;
    }
    const SharedColumns S = sharedOf(sn, rows, t);
    const std::int32_t lo = sn.LO[t];
    // The run over the last sparse positions may grow past a panel's width into a dense tail,
    // while the tail can be worked in place.
    const bool mayBeTail = lo - 1 == nd;
    std::int64_t K = sn.HI[t] - lo + 1;
    for (std::int32_t i = 0; i < S.count; ++i) mark[p.COL(S.first + i)] = t + 1;
    std::int32_t top = t;  // highest supernode of the run
    while (top - 1 >= 0 && sn.ELIMINATED[top - 1]) {
      const std::int32_t c = top - 1;
      const SharedColumns C = sharedOf(sn, rows, c);
      const std::int64_t hi = sn.HI[top], Kc = sn.HI[c] - sn.LO[c] + 1;
      if (C.count == 0) break;
      if (K + Kc > kSupernodeMax && !(mayBeTail && DENSETAILFITS(S.first, K + Kc, S.count))) break;
      const std::int32_t parent = p.COL(C.first + C.count - 1);
      if (parent < lo || parent > hi) break;
      bool within = true;
      for (std::int32_t i = 0; i < C.count && within; ++i) {
        const std::int32_t col = p.COL(C.first + i);
        within = (col >= lo && col <= hi) || mark[col] == t + 1;
      }
      if (!within) break;
      const std::int64_t added = Kc * (S.count + K - C.count);
      const double apart = supernodeWork(K, S.count) + supernodeWork(Kc, C.count);
      if (supernodeWork(K + Kc, S.count) > apart || plan.zeros + added > budget) break;
      plan.zeros += added;
      K += Kc;
      top = c;
    }
    for (std::int32_t i = 0; i < S.count; ++i) mark[p.COL(S.first + i)] = 0;
    t = top - 1;
  }
  plan.RUNFIRST.push_back(0);
  std::reverse(plan.RUNFIRST.begin(), plan.RUNFIRST.end());
  return plan;
}

// Rewrites the rows of the merged runs with the run's shared columns and all its positions
// below each row, moving every row to its new place at the top of the pool. Rows move from
// the lowest position up: a row's new place ends no higher than its old one, so only rows
// already moved are overwritten; each row is copied out first.
void rewriteRows(NODEPOOL& p, FACTORROWS& rows, std::int32_t nd, std::int32_t ne,
                 const MergePlan& plan) {
  const SUPERNODES& sn = rows.SN;
  std::vector<std::int64_t> length(static_cast<std::size_t>(ne) + 1, 0);
  std::vector<std::int32_t> runOf(static_cast<std::size_t>(ne) + 1, -1);
  for (std::size_t r = 0; r + 1 < plan.RUNFIRST.size(); ++r) {
    const std::int32_t a = plan.RUNFIRST[r], b = plan.RUNFIRST[r + 1] - 1;
    const std::int32_t lo = sn.LO[b];
    for (std::int64_t k = lo; k <= sn.HI[a]; ++k) {
      if (a == b) {
        length[k] = last(rows, k) - first(rows, k) + 1;
      } else {
        length[k] = sn.BELOW[b] + (k - lo) + 1;
        runOf[k] = b;
      }
    }
  }
  std::vector<std::int64_t> newPtr(rows.CROWPTR);
  for (std::int64_t k = ne; k > nd; --k) newPtr[k - 1] = newPtr[k] - length[k];
  std::vector<std::int32_t> cols;
  std::vector<double> vals;
  for (std::int64_t k = nd + 1; k <= ne; ++k) {
    const std::int64_t f = first(rows, k), l = last(rows, k);
    cols.assign(p.iw + 2 * (f - 1), p.iw + 2 * l);
    vals.assign(p.a + (f - 1), p.a + l);
    const std::int64_t nf = newPtr[k - 1] + 1;
    const std::int32_t b = runOf[k];
    if (b < 0) {
      for (std::int64_t i = 0; i <= l - f; ++i) {
        p.COL(nf + i) = cols[2 * i];
        p.A(nf + i) = vals[i];
      }
      continue;
    }
    // The shared columns of the run come from row LO[b], which moved before row k (or is k).
    const std::int64_t lo = sn.LO[b];
    const std::int64_t sf = newPtr[lo - 1] + 1;
    std::int64_t at = 0, old = 0;
    const std::int64_t oldCount = l - f + 1;
    auto place = [&](std::int32_t c) {
      while (old < oldCount && cols[2 * old] < c) ++old;
      p.COL(nf + at) = c;
      p.A(nf + at) = (old < oldCount && cols[2 * old] == c) ? vals[old] : 0.0;
      ++at;
    };
    if (k == lo) {
      for (std::int64_t i = 0; i < oldCount; ++i) place(cols[2 * i]);
      continue;
    }
    p.COL(nf) = cols[0];  // the response node keeps its column
    p.A(nf) = vals[0];
    at = old = 1;
    for (std::int32_t i = 1; i < sn.BELOW[b]; ++i) place(p.COL(sf + i));
    for (std::int64_t c = lo; c <= k; ++c) place(static_cast<std::int32_t>(c));
  }
  rows.CROWPTR = std::move(newPtr);
  rows.CROWPTR[0] = rows.CROWPTR[ne] - rows.CROWPTR[nd];
}

// ----- independent subtrees ---------------------------------------------------------------------

// Subtrees planned per thread: enough that the largest ones, taken first, leave the threads
// evenly loaded at the end.
constexpr double kSubtreesPerThread = 4.0;
// The scratch of the threads that run subtrees beside the first takes at most this part of
// the machine's memory; a larger need keeps every supernode on the first thread.
constexpr double kScratchMemoryShare = 8.0;

// Parent of each eliminated supernode in the supernode tree: the first supernode it updates
// (supernodes are numbered in the order of elimination, so that is the lowest number among
// them); -1 for a root.
std::vector<std::int32_t> supernodeParents(const SUPERNODES& sn) {
  std::vector<std::int32_t> parent(sn.COUNT(), -1);
  for (std::int32_t t = 0; t < sn.COUNT(); ++t)
    for (std::int64_t u = sn.UPDPTR[t]; u < sn.UPDPTR[t + 1]; ++u)
      if (parent[sn.UPDFROM[u]] < 0) parent[sn.UPDFROM[u]] = t;
  return parent;
}

// Splits the tree from its roots down: while the subtree of most work holds more than `limit`
// (and `split`), its root moves to TOP and its children's subtrees take its place. Each
// subtree's supernodes are listed in ascending order.
void splitSubtrees(SUPERNODES& sn, const std::vector<std::int32_t>& parent,
                   const std::vector<double>& below, double limit, bool split) {
  const std::int32_t n = sn.COUNT();
  std::vector<std::int32_t> childPtr(n + 1, 0), children;
  for (std::int32_t t = 0; t < n; ++t)
    if (sn.ELIMINATED[t] && parent[t] >= 0) ++childPtr[parent[t] + 1];
  for (std::int32_t t = 0; t < n; ++t) childPtr[t + 1] += childPtr[t];
  children.resize(childPtr[n]);
  std::vector<std::int32_t> fill(childPtr.begin(), childPtr.end() - 1);
  for (std::int32_t t = 0; t < n; ++t)
    if (sn.ELIMINATED[t] && parent[t] >= 0) children[fill[parent[t]]++] = t;
  auto lighter = [&](std::int32_t a, std::int32_t b) {
    return below[a] < below[b] || (below[a] == below[b] && a > b);
  };
  std::vector<std::int32_t> roots;
  for (std::int32_t t = 0; t < n; ++t)
    if (sn.ELIMINATED[t] && parent[t] < 0) roots.push_back(t);
  sn.TOP.clear();
  if (!split) {
    for (std::int32_t t = 0; t < n; ++t)
      if (sn.ELIMINATED[t]) sn.TOP.push_back(t);
    roots.clear();
  }
  std::make_heap(roots.begin(), roots.end(), lighter);
  while (!roots.empty() && below[roots.front()] > limit) {
    std::pop_heap(roots.begin(), roots.end(), lighter);
    const std::int32_t r = roots.back();
    roots.pop_back();
    sn.TOP.push_back(r);
    for (std::int32_t c = childPtr[r]; c < childPtr[r + 1]; ++c) {
      roots.push_back(children[c]);
      std::push_heap(roots.begin(), roots.end(), lighter);
    }
  }
  std::sort(sn.TOP.begin(), sn.TOP.end());
  std::sort(roots.begin(), roots.end(), [&](std::int32_t a, std::int32_t b) { return lighter(b, a); });
  sn.SUBTREEPTR.assign(1, 0);
  sn.SUBTREENODES.clear();
  std::vector<std::int32_t> stack;
  for (const std::int32_t r : roots) {
    const std::size_t from = sn.SUBTREENODES.size();
    stack.assign(1, r);
    while (!stack.empty()) {
      const std::int32_t t = stack.back();
      stack.pop_back();
      sn.SUBTREENODES.push_back(t);
      for (std::int32_t c = childPtr[t]; c < childPtr[t + 1]; ++c) stack.push_back(children[c]);
    }
    std::sort(sn.SUBTREENODES.begin() + static_cast<std::ptrdiff_t>(from), sn.SUBTREENODES.end());
    sn.SUBTREEPTR.push_back(static_cast<std::int32_t>(sn.SUBTREENODES.size()));
  }
}

// True when every update reaches a supernode of TOP or of the subtree of the supernode it
// comes from: then the subtrees can run side by side. (It holds for every pattern the
// elimination builds; the check keeps an unforeseen pattern on one thread.)
bool subtreesIndependent(const SUPERNODES& sn) {
  std::vector<std::int32_t> subtree(sn.COUNT(), -1);
  for (std::size_t i = 0; i + 1 < sn.SUBTREEPTR.size(); ++i)
    for (std::int32_t a = sn.SUBTREEPTR[i]; a < sn.SUBTREEPTR[i + 1]; ++a)
      subtree[sn.SUBTREENODES[a]] = static_cast<std::int32_t>(i);
  for (std::int32_t t = 0; t < sn.COUNT(); ++t)
    for (std::int64_t u = sn.UPDPTR[t]; u < sn.UPDPTR[t + 1]; ++u)
      if (subtree[t] >= 0 && subtree[sn.UPDFROM[u]] != subtree[t]) return false;
  return true;
}

// Scratch of the panel kernels for the largest supernode a thread may meet: the panel, the
// products of an update from a supernode of K positions over s columns (at most s x K and
// s x s), the inverse's blocks and the pivots.
struct ScratchSizes {
  std::int64_t panel = 0, sk = 0, ss = 0, kk = 0, k = 0, s = 0;
  void take(std::int64_t K, std::int64_t s_) {
    panel = std::max(panel, (K + s_) * K);
    sk = std::max(sk, std::max(s_, kSupernodePanelBlock) * K);
    ss = std::max(ss, s_ * s_);
    kk = std::max(kk, K * K);
    k = std::max(k, K);
    s = std::max(s, s_);
  }
  double bytes() const {
    return sizeof(double) * (double(panel) + 2.0 * double(std::max(sk, ss)) + double(sk) + double(kk) + double(k)) +
           2.0 * sizeof(std::int32_t) * double(s);
  }
};

ScratchSizes subtreeScratch(const SUPERNODES& sn) {
  ScratchSizes z;
  for (const std::int32_t t : sn.SUBTREENODES) z.take(sn.HI[t] - sn.LO[t] + 1, sn.BELOW[t]);
  return z;
}

// True when the scratch of the threads beyond the first, each sized for the largest supernode
// of the subtrees, stays within its share of the machine's memory: in a crossed model a
// subtree may hold supernodes of the dense tail whose updates span thousands of columns.
bool subtreeScratchFits(const SUPERNODES& sn, std::int32_t threads) {
  const double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGE_SIZE));
  return (threads - 1) * subtreeScratch(sn).bytes() <= memory / kScratchMemoryShare;
}

// Sizes scratch for the largest supernode each thread may meet, so that no iteration
// allocates: the first thread's for every supernode (it runs TOP, and all of them when the
// subtrees stay on one thread), the others' for those of the subtrees when these run side by
// side. The arrays are only overwritten, so nothing is filled but the column maps.
void sizeScratch(SUPERNODEWORK& w, const ScratchSizes& z, std::size_t positions) {
  room(w.PANEL, z.panel);
  room(w.WORK1, std::max(z.sk, z.ss));
  room(w.WORK2, z.sk);
  room(w.WORK3, std::max(z.sk, z.ss));
  room(w.WORK4, z.kk);
  room(w.PIVOTS, z.k);
  w.INDEX.resize(std::max<std::size_t>(w.INDEX.size(), z.s));
  w.COLS.resize(std::max<std::size_t>(w.COLS.size(), z.s));
  w.MAP.assign(positions, -1);
  w.FAILURES.clear();
}

void sizeWork(SUPERNODES& sn, std::int32_t threads) {
  const ScratchSizes inTrees = subtreeScratch(sn);
  ScratchSizes all = inTrees;
  for (const std::int32_t t : sn.TOP)
    if (t != sn.TAIL) all.take(sn.HI[t] - sn.LO[t] + 1, sn.BELOW[t]);  // the tail works in place
  sn.WORK.resize(threads);
  sn.PIVOTVALUE.resize(sn.OF.size());
  sizeScratch(sn.WORK[0], all, sn.OF.size());
  for (std::int32_t i = 1; i < threads; ++i) {
    if (sn.PARALLELSUBTREES) sizeScratch(sn.WORK[i], inTrees, sn.OF.size());
    sn.WORK[i].FAILURES.clear();
  }
}

}  // namespace

std::int64_t AMALGAMATE(NODEPOOL& pool, FACTORROWS& rows, std::int32_t ndense,
                        std::int32_t nexteqn, std::int64_t budget) {
  if (budget <= 0 || nexteqn <= ndense) return 0;
  SUPERNODES& sn = rows.SN;
  partition(pool, rows, ndense, nexteqn, sn);
  std::vector<std::int32_t> mark(static_cast<std::size_t>(nexteqn) + 1, 0);
  const MergePlan plan = planMerges(pool, rows, ndense, budget, mark);
  sn.KEY[0] = -1;  // the partition no longer describes the rows
  if (plan.zeros == 0) return 0;
  rewriteRows(pool, rows, ndense, nexteqn, plan);
  return plan.zeros;
}

void FINDSUPERNODES(NODEPOOL& pool, FACTORROWS& rows, std::int32_t ndense, std::int32_t nexteqn,
                    bool force) {
  SUPERNODES& sn = rows.SN;
  const std::int64_t key[4] = {ndense, nexteqn, rows.CROWPTR[ndense], rows.CROWPTR[0]};
  if (!force && std::equal(key, key + 4, sn.KEY)) return;
  partition(pool, rows, ndense, nexteqn, sn);
  updateLists(pool, rows, sn);
  shareLists(pool, rows, sn);
  std::copy(key, key + 4, sn.KEY);
  sn.SCHEDTHREADS = 0;
}

void PLANSUBTREES(SUPERNODES& sn, std::int32_t threads) {
  threads = std::max(1, threads);
  if (sn.SCHEDTHREADS == threads) return;
  const std::vector<std::int32_t> parent = supernodeParents(sn);
  std::vector<double> work(sn.COUNT(), 0.0), below(sn.COUNT(), 0.0);
  double total = 0.0;
  for (std::int32_t t = 0; t < sn.COUNT(); ++t) {
    if (!sn.ELIMINATED[t]) continue;
    work[t] = supernodeWork(sn.HI[t] - sn.LO[t] + 1, sn.BELOW[t]);
    total += work[t];
    below[t] += work[t];  // children come before their parent
    if (parent[t] >= 0) below[parent[t]] += below[t];
  }
  splitSubtrees(sn, parent, below, total / (threads * kSubtreesPerThread), threads > 1);
  if (!subtreesIndependent(sn) || !subtreeScratchFits(sn, threads))
    splitSubtrees(sn, parent, below, 0.0, false);
  sn.SUBTREEWORK = 0.0;
  for (const std::int32_t t : sn.SUBTREENODES) sn.SUBTREEWORK += work[t];
  sn.PARALLELSUBTREES =
      threads > 1 && sn.SUBTREEPTR.size() > 2 && sn.SUBTREEWORK >= sn.PARALLELWORK;
  sizeWork(sn, threads);
  sn.SCHEDTHREADS = threads;
}

PANELVIEW GATHERPANEL(NODEPOOL& p, const FACTORROWS& rows, std::int32_t t,
                      std::int32_t firstShared, kernels::ScratchBuffer& buffer) {
  const SUPERNODES& sn = rows.SN;
  const std::int64_t lo = sn.LO[t], hi = sn.HI[t], K = hi - lo + 1;
  const std::int64_t s = sn.BELOW[t];
  const std::int64_t m = K + s - firstShared;
  PANELVIEW X{room(buffer, m * K), m};
  for (std::int64_t j = 0; j < K; ++j) {
    const std::int64_t pos = hi - j, f = first(rows, pos);
    double* col = X.x + j * m;  // rows above j stay as they are: nothing reads them
    for (std::int64_t u = 0; u < pos - lo; ++u) col[K - 1 - u] = p.A(f + s + u);
    col[j] = p.A(last(rows, pos));
    for (std::int64_t c = firstShared; c < s; ++c) col[K + c - firstShared] = p.A(f + c);
  }
  return X;
}

}  // namespace korvane::solver
