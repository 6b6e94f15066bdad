/*
 * Builds and queries an index over one buffer of named chunks without copying a byte of it. Init
 * walks the buffer from front to back, reading a name, a size and then skipping the data, and
 * stores a view of the name and a pointer to the data in chunks_. Any failure empties chunks_
 * again, so lookups see either the whole container or nothing. Find then answers from chunks_
 * alone, and DataMapHasChunks is built on Find.
 */
#include "speech/portable/mirrordata/data_map.h"

#include <cstring>
#include <string>

#include "base/logging.h"

namespace {

// The 32-bit little-endian value at p, which need not be aligned.
int32_t ReadInt32(const char* p) {
  int32_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

}  // namespace

// Every step is checked against the end before anything is read there, and
// the arithmetic is 64-bit, so no size in the file can make the walk read
// outside the buffer or overflow.
bool DataMap::Init(const void* buffer, size_t length) {
  // Cleared before the first check, so even an early refusal leaves no entries that point into a
  // previously indexed buffer.
  chunks_.clear();
  const char* start = static_cast<const char*>(buffer);
  if (!mirrordata::IsAligned(start, 16)) {
    LOG(ERROR) << "Starting buffer was not 16-byte aligned: "
               << static_cast<const void*>(start);
    return false;
  }
  if (length > kMaxDataMapSize) {
    LOG(ERROR) << "Corrupted file: size of " << length
               << " bytes is beyond the container limit of " << kMaxDataMapSize
               << " bytes.";
    return false;
  }
  if (start == nullptr && length > 0) {
    LOG(ERROR) << "Null buffer for a container of " << length << " bytes.";
    return false;
  }
  const int64_t end = static_cast<int64_t>(length);
  int64_t offset = 0;
  while (offset < end) {
    const int64_t name_offset = offset;
    const char* name = start + offset;
    // The search is bounded by the bytes that remain, so a name with no NUL is reported rather
    // than followed past the end.
    const void* nul = std::memchr(name, '\0', end - offset);
    if (nul == nullptr) {
      LOG(ERROR) << "Corrupted file: name of the chunk at offset "
                 << name_offset << " has no NUL before the end of the file ("
                 << length << " bytes).";
      chunks_.clear();
      return false;
    }
    const std::string_view key(name, static_cast<const char*>(nul) - name);
    // Steps over the name and its NUL, then up to a multiple of 4: from offset 0, the name "a"
    // takes 2 bytes and the size field lies at 4.
    mirrordata::IncrementAndRealign(&offset,
                                    static_cast<int64_t>(key.size()) + 1, 4);
    const int64_t size_offset = offset;
    // Realigning may already have moved the offset past the end, so the whole 4-byte field is
    // tested before it is read.
    if (size_offset + 4 > end) {
      LOG(ERROR) << "Corrupted file: size of the chunk at offset "
                 << name_offset << " runs past file size of " << length
                 << " bytes.";
      chunks_.clear();
      return false;
    }
    const int32_t size = ReadInt32(start + size_offset);
    if (size < 0) {
      LOG(ERROR) << "Corrupted file: the chunk at offset " << name_offset
                 << " has negative size " << size << ".";
      chunks_.clear();
      return false;
    }
    mirrordata::IncrementAndRealign(&offset, int64_t{4}, 16);
    const int64_t data_offset = offset;
    mirrordata::IncrementAndRealign(&offset, int64_t{size}, 16);
    // One test covers the data's start, its bytes and its final padding, because the offset only
    // grows: 3 bytes of data at 16 need 32 bytes, so a 19-byte buffer fails.
    if (offset > end) {
      LOG(ERROR) << "Corrupted file: Final offset " << offset
                 << " past file size of " << length << " bytes.";
      chunks_.clear();
      return false;
    }
    // Verbose diagnostics (the phone recognizer enables them per source
    // file): the chunk's header bytes and the padding that aligned it.
    VLOG(1) << "DataMap chunk " << chunks_.size() << " \"" << key << "\": metadata "
            << data_offset - name_offset << " bytes, realigned by "
            << (data_offset - name_offset) - (static_cast<int64_t>(key.size()) + 1 + 4)
            << " bytes, data " << size << " bytes";
    // emplace keeps the existing entry and reports false when the key is taken, which is how a
    // repeated name is detected.
    if (!chunks_.emplace(key, Chunk{start + data_offset, size}).second) {
      LOG(ERROR) << "DataMap with duplicate keys: " << key;
      chunks_.clear();
      return false;
    }
  }
  return true;
}

bool DataMap::Find(std::string_view name, const char** data,
                   int32_t* size) const {
  const auto it = chunks_.find(name);
  if (it == chunks_.end()) {
    VLOG(1) << "DataMap element \"" << name << "\" not found";
    return false;
  }
  if (data != nullptr) *data = it->second.data;
  if (size != nullptr) *size = it->second.size;
  return true;
}

bool DataMapHasChunks(const DataMap& map, std::string_view what,
                      std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!map.Find(name, nullptr, nullptr)) {
      LOG(ERROR) << "No chunk \"" << name << "\": " << what << " needs one.";
      return false;
    }
  }
  return true;
}

namespace mirrordata {
namespace internal {

bool CheckScalarChunk(const char* data, int32_t size, int width) {
  // Alignment is tested first and returns at once, so a chunk wrong in both ways logs only the
  // alignment error.
  if (!IsAligned(data, width)) {
    LOG(ERROR) << "Starting buffer was not " << width
               << "-byte aligned: " << static_cast<const void*>(data);
    return false;
  }
  if (size != width) {
    LOG(ERROR) << "Scalar chunk of " << size << " bytes; expected " << width
               << " bytes.";
    return false;
  }
  return true;
}

}  // namespace internal
}  // namespace mirrordata
