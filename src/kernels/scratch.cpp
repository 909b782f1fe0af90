// Scratch arrays: uninitialised, large ones on transparent huge pages (see scratch.h).
#include "kernels/scratch.h"

#include <sys/mman.h>

#include <new>

namespace korvane::kernels {

ScratchArray allocateScratch(std::size_t count) {
  const std::size_t bytes = count * sizeof(double);
  if (bytes < kHugeScratchBytes) return ScratchArray(static_cast<double*>(std::malloc(bytes == 0 ? 1 : bytes)));
  const std::size_t rounded = (bytes + kHugeScratchBytes - 1) / kHugeScratchBytes * kHugeScratchBytes;
  void* p = std::aligned_alloc(kHugeScratchBytes, rounded);
  if (p) madvise(p, rounded, MADV_HUGEPAGE);
  return ScratchArray(static_cast<double*>(p));
}

double* ScratchBuffer::room(std::size_t count) {
  if (count <= size_) return data_.get();
  data_.reset();  // the old array goes first: growing keeps no contents
  data_ = allocateScratch(count);
  if (!data_) {
    size_ = 0;
    throw std::bad_alloc();
  }
  size_ = count;
  return data_.get();
}

}  // namespace korvane::kernels
