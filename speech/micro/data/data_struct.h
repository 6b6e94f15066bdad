// The base of every MicroData structure, the allocation classes of arrays of
// structures, and the readers of those arrays.
#ifndef SPEECH_MICRO_DATA_DATA_STRUCT_H_
#define SPEECH_MICRO_DATA_DATA_STRUCT_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "speech/micro/data/input_stream.h"
#include "speech/micro/data/log.h"

namespace speech_data {

// A structure read once from a stream, right after construction. Read
// returns true when the whole structure was read and all its rules hold;
// after a failure the structure may hold partly read values, which its
// destructor frees.
class DataStruct {
 public:
  virtual ~DataStruct() = default;
  virtual bool Read(InputStream* stream) = 0;
  // No structure of this system gives this operation a meaning.
  virtual bool Unused() { return false; }
};

// Creates and destroys structures of one type and arrays of them.
class DataStructHelper {
 public:
  virtual ~DataStructHelper() = default;
  virtual DataStruct* New() const = 0;
  virtual DataStruct* NewArray(size_t n) const = 0;
  virtual void DeleteArray(DataStruct*& array) const = 0;
  virtual size_t ElementSize() const = 0;
};

// The helper of structure type T. Arrays are new[] arrays, which keep their
// element count with the allocation.
template <typename T>
class AutoDataStructHelper : public DataStructHelper {
 public:
  T* New() const override { return new (std::nothrow) T(); }
  T* NewArray(size_t n) const override {
    return n == 0 ? nullptr : new (std::nothrow) T[n];
  }
  void DeleteArray(DataStruct*& array) const override {
    delete[] static_cast<T*>(array);
    array = nullptr;
  }
  size_t ElementSize() const override { return sizeof(T); }

  static const AutoDataStructHelper& Get() {
    static const AutoDataStructHelper helper;
    return helper;
  }
};

// Reads `count` consecutive structures into a new array *out (null for 0).
// On failure *out keeps what was allocated, for the owner to delete.
template <typename T>
bool ReadStructArray(InputStream* stream, T** out, uint64_t count,
                     const AutoDataStructHelper<T>& helper) {
  *out = nullptr;
  if (count == 0) return true;
  // Every structure takes at least its field_count byte.
  if (count > stream->BytesLeft() || count > SIZE_MAX / sizeof(T)) {
    LogError("Failed to allocate array");
    return false;
  }
  *out = helper.NewArray(static_cast<size_t>(count));
  if (*out == nullptr) {
    LogError("Failed to allocate array");
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!(*out)[i].Read(stream)) {
      LogError("Failed to read element %zu of a struct array", i);
      return false;
    }
  }
  return true;
}

// Reads `count` structures, each created with New, into a new zero-filled
// array of owning pointers *out (null for 0). On failure *out keeps what was
// created, for the owner to delete.
template <typename T>
bool ReadStructPointerArray(InputStream* stream, T*** out, uint64_t count,
                            const AutoDataStructHelper<T>& helper) {
  *out = nullptr;
  if (count == 0) return true;
  if (count > stream->BytesLeft() || count > SIZE_MAX / sizeof(T*)) {
    LogError("Failed to allocate array");
    return false;
  }
  *out = new (std::nothrow) T*[static_cast<size_t>(count)]();
  if (*out == nullptr) {
    LogError("Failed to allocate array");
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    T* element = helper.New();
    if (element == nullptr) {
      LogError("Failed to allocate array");
      return false;
    }
    (*out)[i] = element;
    if (!element->Read(stream)) {
      LogError("Failed to read element %zu of a struct array", i);
      return false;
    }
  }
  return true;
}

}  // namespace speech_data

#endif  // SPEECH_MICRO_DATA_DATA_STRUCT_H_
