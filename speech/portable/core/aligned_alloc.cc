/*
 * Wraps posix_memalign, which requires a power-of-two alignment that is also a multiple of the
 * pointer size.
 */
#include "speech/portable/core/aligned_alloc.h"

#include <cstdlib>

void* AlignedAlloc(size_t alignment, size_t size) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* block = nullptr;
  if (posix_memalign(&block, alignment, size) != 0) return nullptr;
  return block;
}

void AlignedFree(void* block) { std::free(block); }
