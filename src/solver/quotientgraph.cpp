// The quotient elimination graph of !EQN 7 and 9. From the first pass on, the orderings do not
// merge an eliminated row's columns into every neighbour's row (work that grows with the square
// of the row lengths, as a factorisation does); they keep the eliminated row as an element
// instead: the list of its live columns. A row is then its own remaining columns and the
// elements it belongs to; its columns are their union. Eliminating a pivot absorbs the elements
// it belongs to into its own, and each neighbour takes a reference to the new element.
//
// A neighbour's count after an elimination is the usual approximate bound of minimum-degree
// codes: its own columns outside the pivot's list, plus for every other element of the row the
// weight of that element's columns outside the pivot's list, plus the pivot's list; never more
// than the old count plus the new columns. An element whose columns all lie in the pivot's list
// is absorbed at once. Counts stay exact where the rows are small and the elements disjoint,
// and a row is recounted exactly (EORVERIFYROW) before its count sends it to the bottom group.
// !EQN 9 recounts its neighbours of small count exactly; what else sets it apart (the runs of
// its store, from which its twin groups are found, and its bottom-group rule) stays before and
// around the elimination.
//
// Weights: a live column counts with its group size (a group leader stands for its members), a
// dense column with one. A column is live while its row lies in the middle group; rows leave it
// for good (eliminated, placed, or moved into the bottom group), so lists shed dead columns
// whenever they are read. Each element keeps the total weight of its live columns, lowered as
// rows leave the graph.
#include <algorithm>
#include <limits>
#include <ostream>

#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "solver/grouporder.h"

namespace korvane::solver::group {

using jobcontrol::fmtI;

namespace {
// A row with more own columns and elements than this is a hub (a sire of many progeny): an
// elimination raises its count by the pivot's list without scanning it, and it is recounted
// exactly whenever its element list has doubled since the last count.
constexpr std::size_t kHubLists = 64;
// !EQN 9 recounts a neighbour exactly when its bound lies below this, as its merging store
// counted it. On the animal model of 10^5 equations the bound alone gave a factor 4 % larger
// than the merging order's, exact counts 2.3 %; exact counts of all rows made the crossed
// problem's 5 % larger, where the bound and this limit keep it within 0.3 %.
constexpr std::int32_t kExactBelow = 64;
}  // namespace

void GroupOrdering::buildQuotient() {
  const std::size_t n = static_cast<std::size_t>(NEXTEQN) + 1;
  qvars_.assign(n, {});
  qelems_.assign(n, {});
  elemWeight_.assign(n, 0);
  outside_.assign(n, 0);
  absorbed_.assign(n, 0);
  varMark_.assign(n, 0);
  elemMark_.assign(n, 0);
  recountAt_.assign(n, 0);
  exactCount_.assign(n, -1);
  qflat_.assign(n, 0);
  varStamp_ = elemStamp_ = 0;
  for (std::int32_t e = NDENSE + 1; e <= NEXTEQN; ++e) {
    if (!liveColumn(e)) continue;
    std::vector<std::int32_t>& vars = qvars_[e];
    forEachColumn(e, [&](std::int32_t c) {
      if (c != e) vars.push_back(c);
    });
  }
  quotient_ = true;
}

std::int32_t GroupOrdering::nextVarStamp() {
  if (varStamp_ == std::numeric_limits<std::int32_t>::max()) {
    std::fill(varMark_.begin(), varMark_.end(), 0);
    varStamp_ = 0;
  }
  return ++varStamp_;
}

std::int32_t GroupOrdering::nextElemStamp() {
  if (elemStamp_ == std::numeric_limits<std::int32_t>::max()) {
    std::fill(elemMark_.begin(), elemMark_.end(), 0);
    elemStamp_ = 0;
  }
  return ++elemStamp_;
}

void GroupOrdering::leaveGraph(std::int32_t e, std::int32_t weight) {
  if (!quotient_) return;
  for (std::int32_t el : qelems_[e])
    if (!absorbed_[el]) elemWeight_[el] -= weight;
}

void GroupOrdering::absorbElement(std::int32_t el) {
  absorbed_[el] = 1;
  std::vector<std::int32_t>().swap(qvars_[el]);
}

// Row e's count from its live columns: the head, its own weight beyond one when it leads
// adjacent twins (their columns stand in its row), the diagonal and every live column. The
// columns become the row's own list, standing for its elements so far, so that the next count
// reads each column once instead of once per element that holds it.
std::int32_t GroupOrdering::exactCount(std::int32_t e) {
  std::int64_t count = 2 + (ISZ(2, e) > 0 && ISZ(1, e) > 0 ? ISZ(2, e) : 0);
  unionScratch_.clear();
  forEachLive(e, [&](std::int32_t c) {
    count += columnWeight(c);
    unionScratch_.push_back(c);
  });
  qvars_[e].swap(unionScratch_);
  qflat_[e] = qelems_[e].size();
  const auto exact = static_cast<std::int32_t>(std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
  exactCount_[e] = exact;
  return exact;
}

void GroupOrdering::verifyQuotientRow(std::int32_t e) {
  const std::int32_t old = ROWCOUNT(1, e);
  if (old == exactCount_[e]) return;  // unchanged since it was last counted
  const std::int32_t count = exactCount(e);
  if (listing() && count != old)
    ctx.out(ctx.listUnit()) << "Adjust L_DEXk" << fmtI(e, 8) << fmtI(old, 8) << fmtI(count, 8)
                               << fmtI(0, 8) << fmtI(0, 8) << fmtI(0, 8) << fmtI(0, 8) << '\n';
  ROWCOUNT(1, e) = count;
}

// For the bottom-group rules: the count, recounted first in the quotient graph when its bound
// reaches `bound`.
std::int32_t GroupOrdering::countFor(std::int32_t e, std::int32_t bound) {
  if (quotient_ && ROWCOUNT(1, e) >= bound) verifyQuotientRow(e);
  return ROWCOUNT(1, e);
}

// The pivot's live columns become element `pivot`; the elements it belonged to are absorbed.
void GroupOrdering::formElement(std::int32_t pivot, const std::vector<std::int32_t>& list) {
  for (std::int32_t el : qelems_[pivot]) absorbElement(el);
  std::vector<std::int32_t>().swap(qelems_[pivot]);
  std::vector<std::int32_t>& vars = qvars_[pivot];
  vars.assign(list.begin(), list.end());
  std::int64_t weight = 0;
  for (std::int32_t c : list) weight += columnWeight(c);
  elemWeight_[pivot] = weight;
  absorbed_[pivot] = 0;
}

// The weight of element el's live columns outside the pivot's list (marked with `inList`),
// counted afresh; the element's total is corrected on the way.
std::int64_t GroupOrdering::recountOutside(std::int32_t el, std::int32_t inList) {
  std::vector<std::int32_t>& vars = qvars_[el];
  std::int64_t total = 0, outside = 0;
  std::size_t kept = 0;
  for (std::int32_t c : vars) {
    if (!liveColumn(c)) continue;
    vars[kept++] = c;
    const std::int32_t w = columnWeight(c);
    total += w;
    if (varMark_[c] != inList) outside += w;
  }
  vars.resize(kept);
  elemWeight_[el] = total;
  return outside;
}

// The counts of the sparse columns of the pivot's list after the pivot became an element.
void GroupOrdering::updateNeighbours(std::int32_t pivot, const std::vector<std::int32_t>& list,
                                     std::size_t dense) {
  const std::int32_t inList = nextVarStamp();
  for (std::int32_t c : list) varMark_[c] = inList;
  // Weight outside the list of every other element met: its total less its columns in the list.
  const std::int32_t met = nextElemStamp();
  auto hub = [&](std::int32_t v) { return qvars_[v].size() + qelems_[v].size() > kHubLists; };
  hubs_.clear();
  for (std::size_t i = dense; i < list.size(); ++i) {
    const std::int32_t v = list[i], w = columnWeight(v);
    if (hub(v)) {
      hubs_.push_back(v);
      continue;  // its elements keep this column in their outside weight: a bound still
    }
    for (std::int32_t el : qelems_[v]) {
      if (absorbed_[el]) continue;
      if (elemMark_[el] != met) {
        elemMark_[el] = met;
        outside_[el] = elemWeight_[el];
      }
      outside_[el] -= w;
    }
  }
  const std::int64_t listWeight = elemWeight_[pivot];
  auto limited = [](std::int64_t c) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(c, std::numeric_limits<std::int32_t>::max()));
  };
  std::size_t nextHub = 0;
  for (std::size_t i = dense; i < list.size(); ++i) {
    const std::int32_t v = list[i], w = columnWeight(v);
    if (nextHub < hubs_.size() && hubs_[nextHub] == v) {
      ++nextHub;
      qelems_[v].push_back(pivot);
      ROWCOUNT(1, v) = limited(static_cast<std::int64_t>(ROWCOUNT(1, v)) + listWeight - w);
      continue;
    }
    std::int64_t external = 0;
    std::vector<std::int32_t>& vars = qvars_[v];
    std::size_t kept = 0;
    for (std::int32_t x : vars) {
      if (x == v || varMark_[x] == inList || !liveColumn(x)) continue;  // covered by the element
      vars[kept++] = x;
      external += columnWeight(x);
    }
    vars.resize(kept);
    std::vector<std::int32_t>& elems = qelems_[v];
    const std::size_t flat = qflat_[v];
    std::size_t keptFlat = 0;
    kept = 0;
    for (std::size_t j = 0; j < elems.size(); ++j) {
      const std::int32_t el = elems[j];
      if (absorbed_[el]) continue;
      // An element that seems to lie inside the list is checked before it is absorbed.
      if (outside_[el] <= 0) outside_[el] = recountOutside(el, inList);
      if (outside_[el] <= 0) {
        absorbElement(el);
        continue;
      }
      elems[kept++] = el;
      if (j < flat) ++keptFlat;  // its columns are in the row's own list
      else external += outside_[el];
    }
    elems.resize(kept);
    qflat_[v] = keptFlat;
    elems.push_back(pivot);
    const std::int64_t twin = ISZ(2, v) > 0 && ISZ(1, v) > 0 ? ISZ(2, v) : 0;
    const std::int64_t bound = 2 + twin + external + listWeight - w;
    const std::int64_t grown = static_cast<std::int64_t>(ROWCOUNT(1, v)) + listWeight - w;
    ROWCOUNT(1, v) = limited(std::min(bound, grown));
    if (runs && ROWCOUNT(1, v) < kExactBelow) ROWCOUNT(1, v) = exactCount(v);
  }
  for (std::int32_t v : hubs_) {
    if (qelems_[v].size() < recountAt_[v]) continue;
    ROWCOUNT(1, v) = exactCount(v);
    recountAt_[v] = std::max(2 * qelems_[v].size(), kHubLists);
  }
}

// Elimination of the pivot in the quotient graph (the store's R7WEAB from the first pass
// on): its live columns are collected in ascending order, their counts lowered by the weight,
// the pivot becomes an element and its neighbours' counts follow.
void GroupOrdering::eliminateInQuotient(std::int32_t pivot, std::int32_t weight) {
  std::vector<std::int32_t>& list = COLLECTED;
  list.clear();
  forEachLive(pivot, [&](std::int32_t c) { list.push_back(c); });
  std::sort(list.begin(), list.end());
  const std::size_t dense =
      static_cast<std::size_t>(std::upper_bound(list.begin(), list.end(), NDENSE) - list.begin());
  for (std::size_t i = dense; i < list.size(); ++i) ROWCOUNT(1, list[i]) -= weight;
  formElement(pivot, list);
  // The pivot's count without its own weight, from its exact list: a neighbour whose count
  // does not exceed it has no column outside the list and is placed right after the pivot.
  ROWCOUNT(1, pivot) = static_cast<std::int32_t>(
      std::min<std::int64_t>(1 + elemWeight_[pivot], std::numeric_limits<std::int32_t>::max()));
  const std::int64_t n = static_cast<std::int64_t>(list.size());
  if (n > static_cast<std::int64_t>(dense)) {
    for (std::size_t i = dense; i < list.size(); ++i)
      if (ROWCOUNT(1, list[i]) < n + 10) ROWCOUNT(2, list[i]) = 0;
    updateNeighbours(pivot, list, dense);
  }
  listShortRows(pivot, list, static_cast<std::int64_t>(dense));
}

}  // namespace korvane::solver::group
