/*
 * Holds the non-template checks and log messages behind the array and list views. A view tests
 * alignment first, then the header length, and only then reads counts and compares sizes, so no
 * header field is read from a chunk too short to hold it.
 */
#include "speech/portable/mirrordata/arrays.h"

#include <cstring>

#include "base/logging.h"

namespace mirrordata {
namespace internal {

bool CheckArrayAlignment(const char* data) {
  if (!IsAligned(data, 16)) {
    LOG(ERROR) << "Starting buffer was not 16-byte aligned: "
               << static_cast<const void*>(data);
    return false;
  }
  return true;
}

bool CheckArrayHeader(const char* data, int32_t size) {
  if (data == nullptr || size < 16) {
    LOG(ERROR) << "Array chunk of " << size
               << " bytes is shorter than its 16-byte header.";
    return false;
  }
  return true;
}

// Two int32 elements imply 16 + 2 * 4 = 24 bytes. Above the limit, INT64_MAX stands in for the
// product; no int32 size equals it, so the chunk is refused.
bool CheckArraySize(const char* what, int64_t count, int64_t elements,
                    int width, int32_t size) {
  if (count < 0) {
    LOG(ERROR) << "The " << what << " chunk has a negative count.";
    return false;
  }
  // Above the container limit the product could overflow; no chunk holds
  // that many elements anyway.
  const int64_t expected = elements > static_cast<int64_t>(kMaxDataMapSize)
                               ? INT64_MAX
                               : 16 + elements * width;
  if (expected != size) {
    LOG(ERROR) << "The " << what << " chunk holds " << size
               << " bytes; its header implies " << expected << " bytes.";
    return false;
  }
  return true;
}

int32_t ReadHeaderInt(const char* data, int offset) {
  int32_t value;
  std::memcpy(&value, data + offset, sizeof(value));
  return value;
}

// A negative index means the list's own header failed, before any entry was reached.
void LogListOverrun(int index, int64_t end, int32_t size) {
  if (index < 0) {
    LOG(ERROR) << "List chunk of " << size
               << " bytes: its count is negative or needs " << end
               << " bytes.";
  } else {
    LOG(ERROR) << "List chunk of " << size << " bytes: element " << index
               << " runs to byte " << end << ".";
  }
}

}  // namespace internal
}  // namespace mirrordata
