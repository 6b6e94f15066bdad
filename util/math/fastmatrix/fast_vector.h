// util_math::FastVector: a 16-byte aligned run of elements, owned or a view.
//
// The storage is Size() elements rounded up to a multiple of 16 bytes (the
// padded length), so vector loops may read whole 16-byte groups. Storage the
// vector allocates itself is zero-filled where the operation says so; a view
// looks at someone else's storage and never frees it.
#ifndef UTIL_MATH_FASTMATRIX_FAST_VECTOR_H_
#define UTIL_MATH_FASTMATRIX_FAST_VECTOR_H_

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "speech/portable/core/aligned_alloc.h"

namespace util_math {

namespace fastmatrix_internal {

inline constexpr int64_t kAlignment = 16;

// count × element_size rounded up to a multiple of 16, exactly (128-bit
// arithmetic cannot overflow for int64 operands); a negative count gives the
// negative product unrounded.
inline __int128 PaddedBytes(int64_t count, int64_t element_size) {
  const __int128 bytes = static_cast<__int128>(count) * element_size;
  if (bytes <= 0) return bytes;
  return (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

// 16-byte aligned storage of bytes bytes (not 0), zero-filled when asked. A
// size that is negative or beyond an int64 (an overflowing computation) is
// an allocation failure like a refused request: the fatal
// "Check failed: data_ couldn't allocate <bytes> aligned bytes".
void* AllocateOrDie(__int128 bytes, bool zero_fill);

}  // namespace fastmatrix_internal

template <typename T>
class FastVector {
 public:
  FastVector() = default;
  // From a view, a view of the same storage; else a copy in new storage.
  FastVector(const FastVector& other) { CopyFrom(other); }
  FastVector& operator=(const FastVector& other) {
    CopyFrom(other);
    return *this;
  }

  // Assignment: a view of other's storage when other is a view, else a copy.
  virtual void CopyFrom(const FastVector& other) {
    if (&other == this) return;
    Free();
    if (other.is_reference_) {
      size_ = other.size_;
      data_ = other.data_;
      is_reference_ = true;
      return;
    }
    Allocate(other.size_, false);
    if (data_ != nullptr) std::memcpy(data_, other.data_, PaddedLength());
  }

  virtual ~FastVector() { Free(); }

  // Equal size: zero-fills; otherwise new zero-filled storage of n elements.
  virtual void Resize(int64_t n) {
    if (n == size_) {
      Zero();
      return;
    }
    Free();
    Allocate(n, true);
  }

  virtual void Clear() { Free(); }

  // Copies the elements of v, reallocating when the sizes differ (an equal
  // size writes through a view); the padding after them becomes zero.
  virtual void CopyFrom(const std::vector<T>& v) {
    const int64_t n = static_cast<int64_t>(v.size());
    if (n != size_) {
      Free();
      Allocate(n, false);
    }
    if (data_ == nullptr) return;
    std::memcpy(data_, v.data(), n * sizeof(T));
    std::memset(reinterpret_cast<char*>(data_) + n * sizeof(T), 0,
                PaddedLength() - n * sizeof(T));
  }

  // Becomes a view of n elements at data.
  virtual bool Attach(int64_t n, T* data) {
    Free();
    size_ = n;
    data_ = data;
    is_reference_ = true;
    return true;
  }

  virtual void Zero() {
    if (data_ != nullptr) std::memset(data_, 0, PaddedLength());
  }

  // Copies v's padded length into storage of this vector's own (a view gets
  // new storage first). The sizes must agree.
  virtual void Assign(const FastVector& v) {
    CHECK_EQ(size_, v.size_);
    const T* source = v.data_;
    if (is_reference_) Allocate(size_, false);
    if (data_ != nullptr && data_ != source) {
      std::memcpy(data_, source, PaddedLength());
    }
  }

  virtual FastVector* Clone() const { return new FastVector(*this); }

  // "3: [1 2 3 ]".
  virtual std::string DebugString() const {
    std::ostringstream out;
    out << size_ << ": [";
    for (int64_t i = 0; i < size_; ++i) out << +data_[i] << " ";
    out << "]";
    return out.str();
  }

  // "5/32B", with "/ref" for a view.
  virtual std::string ShortDebugString() const {
    std::ostringstream out;
    out << size_ << "/" << PaddedLength() << "B";
    if (is_reference_) out << "/ref";
    return out.str();
  }

  virtual void Swap(FastVector* other) {
    CHECK(other != NULL);
    std::swap(size_, other->size_);
    std::swap(data_, other->data_);
    std::swap(is_reference_, other->is_reference_);
  }

  // Owned storage of the padded length of n elements (null when that is 0),
  // zero-filled when asked. Earlier storage is not released.
  virtual void Allocate(int64_t n, bool zero_fill) {
    size_ = n;
    is_reference_ = false;
    const __int128 bytes = fastmatrix_internal::PaddedBytes(n, sizeof(T));
    data_ = bytes == 0 ? nullptr
                       : static_cast<T*>(fastmatrix_internal::AllocateOrDie(
                             bytes, zero_fill));
  }

  virtual void Free() {
    if (!is_reference_) AlignedFree(data_);
    size_ = 0;
    data_ = nullptr;
    is_reference_ = false;
  }

  int64_t Size() const { return size_; }
  bool is_reference() const { return is_reference_; }
  const T* data() const { return data_; }
  T* mutable_data() { return data_; }
  const T& operator[](int64_t i) const { return data_[i]; }
  T& operator[](int64_t i) { return data_[i]; }

  // Bytes of storage: Size() elements rounded up to 16 bytes.
  int64_t PaddedLength() const {
    return static_cast<int64_t>(
        fastmatrix_internal::PaddedBytes(size_, sizeof(T)));
  }

 private:
  int64_t size_ = 0;
  T* data_ = nullptr;
  bool is_reference_ = false;
};

extern template class FastVector<float>;
extern template class FastVector<int32_t>;
extern template class FastVector<int8_t>;

}  // namespace util_math

#endif  // UTIL_MATH_FASTMATRIX_FAST_VECTOR_H_
