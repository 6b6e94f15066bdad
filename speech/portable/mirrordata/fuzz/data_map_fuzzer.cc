// Feeds arbitrary bytes to the chunk container's index and its typed chunk
// readers. The input is copied into an allocation of exactly its size, so
// AddressSanitizer reports any read past it; every chunk the index offers
// must lie inside the input, and no reader may crash or abort on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "speech/portable/core/aligned_alloc.h"
#include "speech/portable/mirrordata/data_map.h"
#include "speech/portable/mirrordata/string.h"

namespace {

// Nested containers are read to this depth.
constexpr int kMaxDepth = 3;

void Require(bool condition) {
  if (!condition) std::abort();
}

uint32_t Sum(const char* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += static_cast<unsigned char>(data[i]);
  return sum;
}

uint32_t ReadChunks(const DataMap& map, const char* begin, const char* end,
                    int depth) {
  uint32_t sum = 0;
  for (const auto& [name, chunk] : map.chunks()) {
    Require(chunk.size >= 0 && chunk.data >= begin &&
            chunk.size <= end - chunk.data);
    Require(mirrordata::IsAligned(chunk.data, 16));
    const char* data = nullptr;
    int32_t size = -1;
    Require(map.Find(name, &data, &size) && data == chunk.data &&
            size == chunk.size);
    sum += Sum(chunk.data, chunk.size);

    mirrordata::String text;
    if (DataMapReadChunk(map, name, &text)) {
      Require(text.length() >= 0 && text.c_str()[text.length()] == '\0');
      sum += Sum(text.c_str(), text.length());
    }
    const uint8_t* u8 = nullptr;
    if (DataMapReadScalar(map, name, &u8)) sum += *u8;
    const uint16_t* u16 = nullptr;
    if (DataMapReadScalar(map, name, &u16)) sum += *u16;
    const int32_t* i32 = nullptr;
    if (DataMapReadScalar32(map, name, &i32)) sum += *i32;
    const uint64_t* u64 = nullptr;
    if (DataMapReadScalar64(map, name, &u64))
      sum += static_cast<uint32_t>(*u64);

    if (depth < kMaxDepth) {
      DataMap inner;
      if (inner.Init(chunk.data, chunk.size)) {
        sum +=
            ReadChunks(inner, chunk.data, chunk.data + chunk.size, depth + 1);
      } else {
        Require(inner.empty());
      }
    }
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  char* buffer = static_cast<char*>(AlignedAlloc(16, size == 0 ? 1 : size));
  Require(buffer != nullptr);
  if (size > 0) std::memcpy(buffer, input, size);

  DataMap map;
  if (map.Init(buffer, size)) {
    ReadChunks(map, buffer, buffer + size, 1);
  } else {
    Require(map.empty());
  }

  // The views on their own, over the whole input.
  const int32_t whole =
      static_cast<int32_t>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
  mirrordata::String text;
  if (text.Init(buffer, whole)) {
    Require(text.c_str()[text.length()] == '\0');
  }
  mirrordata::Scalar<uint64_t> scalar;
  if (scalar.Init(buffer, whole)) Require(whole == 8);

  AlignedFree(buffer);
  return 0;
}
