// Scratch memory of the dense kernels and the supernodal solver: arrays that are only
// overwritten, so never zero-filled, and large ones on transparent huge pages where the system
// offers them (a fresh array of many megabytes otherwise costs a page fault per 4 KiB page on
// first touch, which on a virtual machine can take longer than the work done in it).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace korvane::kernels {

struct FreeScratch {
  void operator()(double* p) const { std::free(p); }
};
using ScratchArray = std::unique_ptr<double[], FreeScratch>;

// `count` doubles, uninitialised; on huge pages from kHugeScratchBytes on. Null when the memory
// cannot be had.
ScratchArray allocateScratch(std::size_t count);

// Bytes from which scratch is put on huge pages: smaller arrays would each take a whole one.
constexpr std::size_t kHugeScratchBytes = std::size_t(2) << 20;

// A scratch array that grows on demand and keeps its memory between calls. Growing does not
// keep the contents.
class ScratchBuffer {
 public:
  // At least `count` doubles; throws std::bad_alloc when they cannot be had.
  double* room(std::size_t count);
  double* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  ScratchArray data_;
  std::size_t size_ = 0;
};

// Scratch of the dense kernels that a caller keeps between calls on matrices of one order
// (the dense tail of a factor is factorised and inverted in every iteration): the tiled copy
// and the panel buffer, so that later calls neither allocate nor first-touch them.
struct KeptTiles {
  ScratchBuffer tiles;
  ScratchBuffer panel;
};

}  // namespace korvane::kernels
