// Array payloads of the chunk container: one-dimensional arrays, row-major
// two-dimensional arrays, lists of arrays and nested containers. Every view
// reads in place and copies nothing, so the container must outlive it.
//
// Layouts, with offsets from the start of the chunk data (16-byte aligned):
//
//   1-D array   int32 count n at 0; 12 zero bytes; n elements of the element
//               width from 16. The data is exactly 16 + n * width bytes.
//   2-D array   int32 rows at 0; int32 cols at 4; 8 zero bytes; rows * cols
//               elements from 16, row by row. Exactly 16 + rows * cols * width
//               bytes.
//   list        int32 count N at 0; the running offset then stands at 4. Per
//               entry: an int32 byte size S at the running offset; the offset
//               advances by 4 and up to a multiple of 16; the entry (an array
//               as above, exactly S bytes) starts there; the offset advances
//               by S and up to a multiple of 4.
//
// Counts, rows, cols and entry sizes are never negative, and no entry may run
// past the chunk's recorded size: a view refuses such data, so everything a
// view offers lies inside its chunk.
#ifndef SPEECH_PORTABLE_MIRRORDATA_ARRAYS_H_
#define SPEECH_PORTABLE_MIRRORDATA_ARRAYS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "speech/portable/mirrordata/data_map.h"

namespace mirrordata {

namespace internal {
// Logs at ERROR and returns false when data is not 16-byte aligned
// ("Starting buffer was not 16-byte aligned: " + address).
bool CheckArrayAlignment(const char* data);
// Logs at ERROR and returns false when the header is shorter than 16 bytes.
bool CheckArrayHeader(const char* data, int32_t size);
// Logs at ERROR and returns false when a count is negative or the data size
// is not 16 + elements * width (computed in 64 bits).
bool CheckArraySize(const char* what, int64_t count, int64_t elements,
                    int width, int32_t size);
// The int32 at data + offset, which is 4-byte aligned.
int32_t ReadHeaderInt(const char* data, int offset);
// Logs at WARNING "Failed to initialize element <index> in list.".
void LogListElementFailure(int index);
// Logs at ERROR a list whose header or entry runs past the chunk.
void LogListOverrun(int index, int64_t end, int32_t size);
}  // namespace internal

// A one-dimensional array of 1-, 2- or 4-byte elements, or of plain records
// whose size is a multiple of 4 (such as the elements of a mapped FST).
template <typename T>
class Array {
 public:
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 16 &&
                    (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) % 4 == 0),
                "array chunks hold plain elements of 1, 2 or 4n bytes");
  using value_type = T;

  // Returns false, with the reason logged at ERROR and the view left empty,
  // when data is not 16-byte aligned, the count is negative, or size is not
  // 16 + count * sizeof(T).
  bool Init(const char* data, int32_t size) {
    data_ = nullptr;
    size_ = 0;
    if (!internal::CheckArrayAlignment(data) ||
        !internal::CheckArrayHeader(data, size)) {
      return false;
    }
    const int32_t count = internal::ReadHeaderInt(data, 0);
    if (!internal::CheckArraySize("array", count, count, sizeof(T), size)) {
      return false;
    }
    data_ = reinterpret_cast<const T*>(data + 16);
    size_ = count;
    return true;
  }

  int32_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T operator[](int32_t i) const { return data_[i]; }
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

 private:
  const T* data_ = nullptr;
  int32_t size_ = 0;
};

// A two-dimensional array of 4-byte elements, row by row.
template <typename T>
class Array2D {
 public:
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) == 4,
                "two-dimensional array chunks hold 4-byte elements");
  using value_type = T;

  // Returns false, with the reason logged at ERROR and the view left empty,
  // when data is not 16-byte aligned, rows or cols is negative, or size is
  // not 16 + rows * cols * 4.
  bool Init(const char* data, int32_t size) {
    data_ = nullptr;
    rows_ = cols_ = 0;
    if (!internal::CheckArrayAlignment(data) ||
        !internal::CheckArrayHeader(data, size)) {
      return false;
    }
    const int32_t rows = internal::ReadHeaderInt(data, 0);
    const int32_t cols = internal::ReadHeaderInt(data, 4);
    const int64_t count = rows < 0 || cols < 0 ? -1 : int64_t{rows} * cols;
    if (!internal::CheckArraySize("two-dimensional array", count, count,
                                  sizeof(T), size)) {
      return false;
    }
    data_ = reinterpret_cast<const T*>(data + 16);
    rows_ = rows;
    cols_ = cols;
    return true;
  }

  int32_t rows() const { return rows_; }
  int32_t cols() const { return cols_; }
  const T* data() const { return data_; }
  // Row j: cols() elements.
  const T* row(int32_t j) const { return data_ + int64_t{j} * cols_; }
  T at(int32_t j, int32_t k) const { return row(j)[k]; }

 private:
  const T* data_ = nullptr;
  int32_t rows_ = 0;
  int32_t cols_ = 0;
};

// A list of entries, each read by the view Element (Array or Array2D).
template <typename Element>
class List {
 public:
  // Returns false, with the view left empty, when data is not 16-byte
  // aligned (logged at ERROR), the count is negative, a size field or an
  // entry runs past size, or an entry is refused by its view (logged at
  // WARNING "Failed to initialize element <i> in list.").
  bool Init(const char* data, int32_t size) {
    elements_.clear();
    if (!internal::CheckArrayAlignment(data)) return false;
    if (size < 4) {
      internal::LogListOverrun(-1, 4, size);
      return false;
    }
    const int32_t count = internal::ReadHeaderInt(data, 0);
    // Each entry takes at least its 4-byte size field.
    if (count < 0 || count > (size - 4) / 4) {
      internal::LogListOverrun(-1, 4 + 4 * int64_t{count}, size);
      return false;
    }
    elements_.reserve(count);
    int64_t offset = 4;
    for (int i = 0; i < count; ++i) {
      if (offset + 4 > size) {
        internal::LogListOverrun(i, offset + 4, size);
        elements_.clear();
        return false;
      }
      const int32_t entry_size = internal::ReadHeaderInt(data, offset);
      IncrementAndRealign(&offset, int64_t{4}, int64_t{16});
      if (entry_size < 0 || offset + entry_size > size) {
        internal::LogListOverrun(i, offset + entry_size, size);
        elements_.clear();
        return false;
      }
      Element element;
      if (!element.Init(data + offset, entry_size)) {
        internal::LogListElementFailure(i);
        elements_.clear();
        return false;
      }
      elements_.push_back(element);
      IncrementAndRealign(&offset, int64_t{entry_size}, int64_t{4});
    }
    return true;
  }

  int32_t size() const { return static_cast<int32_t>(elements_.size()); }
  bool empty() const { return elements_.empty(); }
  const Element& operator[](int32_t i) const { return elements_[i]; }
  typename std::vector<Element>::const_iterator begin() const {
    return elements_.begin();
  }
  typename std::vector<Element>::const_iterator end() const {
    return elements_.end();
  }

 private:
  std::vector<Element> elements_;
};

}  // namespace mirrordata

// Reads the chunk called name as a nested container into *inner, as
// DataMapReadChunk does (absent: false silently; unparsable: the chunk
// warning and false).
inline bool DataMapReadNested(const DataMap& map, std::string_view name,
                              DataMap* inner) {
  return DataMapReadChunk(map, name, inner);
}

// Reads a one-dimensional array chunk as DataMapReadChunk does.
template <typename T>
bool DataMapReadArray(const DataMap& map, std::string_view name,
                      mirrordata::Array<T>* array) {
  return DataMapReadChunk(map, name, array);
}

#endif  // SPEECH_PORTABLE_MIRRORDATA_ARRAYS_H_
