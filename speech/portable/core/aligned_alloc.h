// Heap blocks with a chosen alignment, for model data read by vector code.
#ifndef SPEECH_PORTABLE_CORE_ALIGNED_ALLOC_H_
#define SPEECH_PORTABLE_CORE_ALIGNED_ALLOC_H_

#include <cstddef>

// A block of size bytes whose address is a multiple of alignment, or null
// when the alignment is not a power of two or memory is short. Alignments
// below the pointer size are raised to it. Release with AlignedFree.
void* AlignedAlloc(size_t alignment, size_t size);

// Releases a block from AlignedAlloc; null is ignored.
void AlignedFree(void* block);

#endif  // SPEECH_PORTABLE_CORE_ALIGNED_ALLOC_H_
