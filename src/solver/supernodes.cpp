// Supernode partition of the factor pattern and the left-looking update lists.
//
// Found once per pattern (the factorisation builds the pattern once per order) and kept in the
// fit's factor tables, so later iterations only reload values and run the dense panel kernels.
#include "solver/supernodes.h"

#include <algorithm>

#include "jobcontrol/lapack.h"

namespace korvane::solver {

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

void partition(NODEPOOL& p, const FACTORROWS& rows, std::int32_t nd, std::int32_t ne,
               SUPERNODES& sn) {
  sn.LO.clear();
  sn.HI.clear();
  sn.BELOW.clear();
  sn.DENSECOLS.clear();
  sn.ELIMINATED.clear();
  sn.OF.assign(static_cast<std::size_t>(ne) + 1, -1);
  for (std::int64_t k = ne; k > nd;) {
    const std::int32_t t = sn.COUNT();
    std::int64_t lo = k;
    const bool elim = eliminable(p, rows, k);
    if (elim)
      while (lo - 1 > nd && k - lo + 1 < kSupernodeMax && eliminable(p, rows, lo - 1) &&
             extends(p, rows, lo - 1))
        --lo;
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

}  // namespace

void FINDSUPERNODES(NODEPOOL& pool, FACTORROWS& rows, std::int32_t ndense, std::int32_t nexteqn,
                    bool force) {
  SUPERNODES& sn = rows.SN;
  const std::int64_t key[4] = {ndense, nexteqn, rows.CROWPTR[ndense], rows.CROWPTR[0]};
  if (!force && std::equal(key, key + 4, sn.KEY)) return;
  partition(pool, rows, ndense, nexteqn, sn);
  updateLists(pool, rows, sn);
  std::copy(key, key + 4, sn.KEY);
  sn.MAP.assign(static_cast<std::size_t>(nexteqn) + 1, -1);
}

BLASTHREADS::BLASTHREADS(std::int32_t fitThreads)
    : saved_(openblas_get_num_threads()), wide_(std::max(1, fitThreads)), current_(1) {
  openblas_set_num_threads(1);
}

BLASTHREADS::~BLASTHREADS() { openblas_set_num_threads(saved_); }

void BLASTHREADS::FOR(double work) {
  const int want = work >= kSharedBlasWork ? wide_ : 1;
  if (want == current_) return;
  openblas_set_num_threads(want);
  current_ = want;
}

PANELVIEW GATHERPANEL(NODEPOOL& p, const FACTORROWS& rows, std::int32_t t,
                      std::int32_t firstShared, std::vector<double>& buffer) {
  const SUPERNODES& sn = rows.SN;
  const std::int64_t lo = sn.LO[t], hi = sn.HI[t], K = hi - lo + 1;
  const std::int64_t s = sn.BELOW[t];
  const std::int64_t m = K + s - firstShared;
  if (static_cast<std::int64_t>(buffer.size()) < m * K) buffer.resize(m * K);
  PANELVIEW X{buffer.data(), m};
  for (std::int64_t j = 0; j < K; ++j) {
    const std::int64_t pos = hi - j, f = first(rows, pos);
    double* col = X.x + j * m;
    for (std::int64_t i = 0; i < j; ++i) col[i] = 0.0;
    for (std::int64_t u = 0; u < pos - lo; ++u) col[K - 1 - u] = p.A(f + s + u);
    col[j] = p.A(last(rows, pos));
    for (std::int64_t c = firstShared; c < s; ++c) col[K + c - firstShared] = p.A(f + c);
  }
  return X;
}

}  // namespace korvane::solver
