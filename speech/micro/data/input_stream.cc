#include "speech/micro/data/input_stream.h"

#include "speech/micro/data/log.h"
#include "speech/portable/core/aligned_alloc.h"

namespace speech_data {

void* AllocateArray(size_t bytes) { return AlignedAlloc(16, bytes); }

void FreeArray(void* array) { AlignedFree(array); }

bool InputStream::ReadPrimitiveArray(void** out, uint64_t count, size_t width,
                                     size_t alignment) {
  *out = nullptr;
  if (count == 0) return true;
  // Refused before allocating: a count that no stream of this size can fill.
  if (count > kMaxArrayBytes / width) {
    LogError("Failed to allocate memory for primitive array");
    return false;
  }
  const size_t bytes = static_cast<size_t>(count) * width;
  const size_t padding = (alignment - Tell() % alignment) % alignment;
  // The file ends inside the array: refused before allocating for it.
  if (bytes + padding > BytesLeft()) {
    LogError("Failed to read in primitive array.");
    return false;
  }
  void* buffer = AlignedAlloc(alignment, bytes);
  if (buffer == nullptr) {
    LogError("Failed to allocate memory for primitive array");
    return false;
  }
  if (padding != 0 && !Skip(padding)) {
    LogError("Failed to skip %zu bytes", padding);
    AlignedFree(buffer);
    return false;
  }
  if (!Read(buffer, bytes)) {
    LogError("Failed to read in primitive array.");
    AlignedFree(buffer);
    return false;
  }
  *out = buffer;
  return true;
}

}  // namespace speech_data
