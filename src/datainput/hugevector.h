// Growth of the reader's large arrays (the data array, the label store) onto transparent huge
// pages. Filling a fresh array of a few megabytes costs a page fault per 4 KiB page, and on a
// virtual machine those faults take longer than reading the whole data file; an array that
// grows past kHugeArrayBytes is therefore moved into a new block whose whole 2 MiB pages are
// advised as huge before anything is written to them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "jobcontrol/workspace.h"

namespace korvane::datainput {

// Arrays from this size on are placed on huge pages.
inline constexpr std::size_t kHugeArrayBytes = std::size_t(1) << 20;
inline constexpr std::size_t kHugePageBytes = std::size_t(2) << 20;

// Resizes `v` to `count` elements, new ones set to `fill`, as std::vector::resize does. A block
// that must be replaced and holds kHugeArrayBytes or more is given room for at least half as
// many again (so a series of growths copies the contents a few times only) and a huge page
// more, and its whole huge pages are advised before the contents are copied in.
template <class T>
void resizeOnHugePages(std::vector<T>& v, std::size_t count, const T& fill) {
  if (count <= v.capacity() || count * sizeof(T) < kHugeArrayBytes) {
    v.resize(count, fill);
    return;
  }
  std::vector<T> fresh;
  fresh.reserve(std::max(count, v.capacity() + v.capacity() / 2) + kHugePageBytes / sizeof(T));
  jobcontrol::adviseHugePages(fresh.data(), fresh.capacity() * sizeof(T));
  fresh.assign(v.begin(), v.end());
  fresh.resize(count, fill);
  v.swap(fresh);
}

}  // namespace korvane::datainput
