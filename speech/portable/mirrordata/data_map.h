// DataMap: the index of a chunk container, and the typed chunk readers.
//
// A container is a byte string, 16-byte aligned in memory, that holds named
// chunks back to back and nothing else (no header, count or checksum). Each
// chunk is, with offsets counted from the start of the container:
//
//   name      n + 1 bytes   the name and its NUL (no NUL inside the name)
//   padding   0-3 bytes     zero bytes up to a multiple of 4
//   size      4 bytes       signed 32-bit little-endian data size s >= 0
//   padding   0-15 bytes    zero bytes up to a multiple of 16
//   data      s bytes       the chunk's contents
//   padding   0-15 bytes    zero bytes up to a multiple of 16
//
// so chunk data always starts 16-byte aligned and a container is a multiple
// of 16 bytes long. Names are unique in a container. Offsets are 32-bit, so a
// container holds at most 2^31 - 1 bytes. Each file format built on the
// container defines its own chunk names and contents; writer.h writes them.
#ifndef SPEECH_PORTABLE_MIRRORDATA_DATA_MAP_H_
#define SPEECH_PORTABLE_MIRRORDATA_DATA_MAP_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string_view>
#include <type_traits>

#include "speech/portable/mirrordata/alignment.h"

// Chunk sizes and scalars are read in place as little-endian values.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the chunk container is read in place as little-endian");

// Indexes the chunks of one container by name. It points into the container
// and copies nothing, so the container must outlive it. Built by one thread;
// afterwards any number of threads may call Find.
class DataMap {
 public:
  // Where a chunk's data lies: its first byte, inside the container, and its
  // size in bytes.
  struct Chunk {
    const char* data;
    int32_t size;
  };
  // Chunks by name, compared byte-wise; the names point into the container.
  using ChunkMap = std::map<std::string_view, Chunk>;

  DataMap() = default;

  // Indexes the container of length bytes at buffer (which may be null when
  // length is 0). Returns false, with the reason logged at ERROR and an
  // empty index, when the buffer is not 16-byte aligned, when the length is
  // beyond the container limit, when two chunks share a name, or when the
  // container is corrupt: a name without its NUL before the end, a size field
  // or chunk data or padding running past the end, or a negative size. So
  // every chunk offered afterwards lies inside the buffer.
  bool Init(const void* buffer, size_t length);

  // When a chunk has the name, sets *data and *size (either may be null) and
  // returns true; otherwise returns false and leaves them alone.
  bool Find(std::string_view name, const char** data, int32_t* size) const;

  // The number of chunks indexed.
  size_t size() const { return chunks_.size(); }
  bool empty() const { return chunks_.empty(); }
  const ChunkMap& chunks() const { return chunks_; }

 private:
  ChunkMap chunks_;
};

// The limit of a container's length: its offsets are signed 32-bit.
inline constexpr size_t kMaxDataMapSize = 0x7FFFFFFF;

namespace mirrordata {

namespace internal {
// Logs at ERROR and returns false when the scalar chunk at data is not
// aligned to width or its size is not width.
bool CheckScalarChunk(const char* data, int32_t size, int width);
// Logs the failure of a typed chunk read at WARNING.
void LogChunkInitFailure(std::string_view name);
}  // namespace internal

// A view of a scalar chunk: exactly the bytes of one value of T, aligned to
// its size, read in place.
template <typename T>
class Scalar {
 public:
  static_assert(std::is_trivially_copyable_v<T> &&
                    (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 ||
                     sizeof(T) == 8),
                "a scalar chunk holds a plain value of 1, 2, 4 or 8 bytes");

  // Returns false, with the reason logged at ERROR, when data is not aligned
  // to sizeof(T) ("Starting buffer was not N-byte aligned: " + address) or
  // size is not sizeof(T).
  bool Init(const char* data, int32_t size) {
    if (!internal::CheckScalarChunk(data, size, sizeof(T))) return false;
    value_ = reinterpret_cast<const T*>(data);
    return true;
  }

  // The value inside the container; null before a successful Init.
  const T* pointer() const { return value_; }
  T value() const { return *value_; }

 private:
  const T* value_ = nullptr;
};

}  // namespace mirrordata

// Whether map holds a chunk of each of names. The first one it lacks is
// logged at ERROR, "No chunk \"<name>\": <what> needs one.", so that a
// format's reader can name what its file lacks before it reads the chunks
// (which are absent silently).
bool DataMapHasChunks(const DataMap& map, std::string_view what,
                      std::initializer_list<std::string_view> names);

// Reads the chunk called name into a view: any type with
// bool Init(const char* data, int32_t size), such as mirrordata::Scalar or
// mirrordata::String. An absent chunk returns false silently; a chunk that
// the view refuses logs at WARNING "Failed to initialize chunk \"<name>\"."
// and returns false.
template <typename View>
bool DataMapReadChunk(const DataMap& map, std::string_view name, View* view) {
  const char* data = nullptr;
  int32_t size = 0;
  if (!map.Find(name, &data, &size)) return false;
  if (!view->Init(data, size)) {
    mirrordata::internal::LogChunkInitFailure(name);
    return false;
  }
  return true;
}

// Reads a scalar chunk as DataMapReadChunk does; on success *value points at
// the value inside the container.
template <typename T>
bool DataMapReadScalar(const DataMap& map, std::string_view name,
                       const T** value) {
  mirrordata::Scalar<T> scalar;
  if (!DataMapReadChunk(map, name, &scalar)) return false;
  *value = scalar.pointer();
  return true;
}

// DataMapReadScalar for 4-byte values (int32_t, uint32_t, float).
template <typename T>
bool DataMapReadScalar32(const DataMap& map, std::string_view name,
                         const T** value) {
  static_assert(sizeof(T) == 4, "DataMapReadScalar32 reads 4-byte values");
  return DataMapReadScalar(map, name, value);
}

// DataMapReadScalar for 8-byte values (int64_t, uint64_t, double).
template <typename T>
bool DataMapReadScalar64(const DataMap& map, std::string_view name,
                         const T** value) {
  static_assert(sizeof(T) == 8, "DataMapReadScalar64 reads 8-byte values");
  return DataMapReadScalar(map, name, value);
}

#endif  // SPEECH_PORTABLE_MIRRORDATA_DATA_MAP_H_
