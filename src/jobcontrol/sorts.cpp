// Index sorts of integer and real keys (quicksort with a final insertion pass).
#include "jobcontrol/sorts.h"

#include <array>
#include <tuple>
#include <utility>

namespace korvane::jobcontrol {

namespace {

constexpr int kShortRange = 9;

// The sort over element numbers 1..n; less(a, b) compares the keys of elements a and b.
template <class Less>
void indexSort(std::int32_t n, std::int32_t* result, Less less) {
  if (n <= 0) return;
  for (std::int32_t i = 0; i < n; ++i) result[i] = i + 1;
  auto r = [result](std::int32_t k) -> std::int32_t& { return result[k - 1]; };

  std::array<std::pair<std::int32_t, std::int32_t>, 64> stack;
  int depth = 0;
  std::int32_t lo = 1, hi = n;
  for (bool partition = n > kShortRange; partition;) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    // Median of three: afterwards key(lo) <= key(mid) <= key(hi).
    if (less(r(mid), r(lo))) std::swap(r(mid), r(lo));
    if (less(r(hi), r(mid))) {
      const std::int32_t oldMid = r(mid);
      if (less(r(hi), r(lo))) {
        r(mid) = r(lo);
        r(lo) = r(hi);
      } else {
        r(mid) = r(hi);
      }
      r(hi) = oldMid;
    }
    const std::int32_t pivot = r(mid);
    std::int32_t i = lo, j = hi;
    for (;;) {
      do ++i; while (less(r(i), pivot));
      do --j; while (less(pivot, r(j)));
      if (i >= j) break;
      std::swap(r(i), r(j));
    }
    const std::int32_t leftSize = i - lo, rightSize = hi - j;
    const bool leftBig = leftSize > kShortRange, rightBig = rightSize > kShortRange;
    if (leftBig && rightBig) {
      if (rightSize >= leftSize) {
        stack[depth++] = {j + 1, hi};
        hi = i - 1;
      } else {
        stack[depth++] = {lo, i - 1};
        lo = j + 1;
      }
    } else if (leftBig) {
      hi = i - 1;
    } else if (rightBig) {
      lo = j + 1;
    } else if (depth > 0) {
      std::tie(lo, hi) = stack[--depth];
    } else {
      partition = false;
    }
  }
  // Straight insertion: each entry moves left past every entry with a strictly greater key.
  for (std::int32_t k = 2; k <= n; ++k) {
    const std::int32_t v = r(k);
    std::int32_t m = k - 1;
    while (m >= 1 && less(v, r(m))) {
      r(m + 1) = r(m);
      --m;
    }
    r(m + 1) = v;
  }
}

}  // namespace

void INDEXSORTINT(std::int32_t n, const std::int32_t* keys, std::int32_t* result) {
  indexSort(n, result, [keys](std::int32_t a, std::int32_t b) { return keys[a - 1] < keys[b - 1]; });
}

void INDEXSORTDBL(std::int32_t n, const double* keys, std::int32_t* result) {
  indexSort(n, result, [keys](std::int32_t a, std::int32_t b) { return keys[a - 1] < keys[b - 1]; });
}

void INDEXSORTDBL2(std::int32_t n, const double* keys, std::int32_t* result) {
  indexSort(n, result, [keys](std::int32_t a, std::int32_t b) {
    const double* ka = keys + 2 * (a - 1);
    const double* kb = keys + 2 * (b - 1);
    return ka[1] < kb[1] || (ka[1] == kb[1] && ka[0] < kb[0]);
  });
}

}  // namespace korvane::jobcontrol
