// A fixed-size record allocator: records are carved from blocks of
// `objects_per_block` records and recycled through a free list. Blocks are
// returned to the system only by Clear and the destructor, so a long run that
// frees and allocates reuses the same memory.
//
// Records are raw, uninitialised memory aligned for pointers (blocks start
// on a 64-byte cache line, so records of 64 bytes take one line each); callers
// construct and destroy their objects in place.
#ifndef SPEECH_DECODER2_INTERNAL_MEM_CHUNK_H_
#define SPEECH_DECODER2_INTERNAL_MEM_CHUNK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace speech_decoder {

class MemChunk {
 public:
  // `object_size` is rounded up to a multiple of the pointer size.
  MemChunk(int32_t object_size, int32_t objects_per_block);
  ~MemChunk();
  MemChunk(const MemChunk&) = delete;
  MemChunk& operator=(const MemChunk&) = delete;

  // A record from the free list, else the next one of the current block (a
  // new block when it is used up). Exhausted memory is fatal.
  void* Alloc();
  // Puts `record` at the head of the free list.
  void Free(void* record);
  // Releases every block; the free list, the current block and the live
  // count start again from nothing. Records handed out become invalid.
  void Clear();

  uint32_t live() const { return live_; }
  int32_t object_size() const { return object_size_; }
  size_t num_blocks() const { return blocks_.size(); }

 private:
  int32_t object_size_;
  int32_t objects_per_block_;
  void* free_list_ = nullptr;  // first word of a free record links the next
  char* next_free_ = nullptr;
  char* block_end_ = nullptr;
  std::vector<char*> blocks_;
  uint32_t live_ = 0;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_MEM_CHUNK_H_
