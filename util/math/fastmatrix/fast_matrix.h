// util_math::FastMatrix: a matrix stored as equally sized blocks, each block
// starting on a 16-byte boundary, owned or a view.
//
// Element j of block i lies i × block_stride + j × sizeof(T) bytes from the
// start, block_stride being BlockSize() × sizeof(T) rounded up to 16. The
// bytes after a block's elements are padding; storage the matrix allocates is
// zero-filled, padding included, so vector loops may read a block in whole
// 16-byte groups. A view (Attach, BlockRange, a copy of a view) looks at
// someone else's storage, never frees it and must not outlive it.
#ifndef UTIL_MATH_FASTMATRIX_FAST_MATRIX_H_
#define UTIL_MATH_FASTMATRIX_FAST_MATRIX_H_

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include "base/logging.h"
#include "speech/portable/core/aligned_alloc.h"
#include "util/math/fastmatrix/fast_vector.h"

namespace util_math {

template <typename T>
class FastMatrix {
 public:
  FastMatrix() = default;
  // From a view, a view of the same storage; else a deep copy.
  FastMatrix(const FastMatrix& other) {
    if (other.is_reference_) {
      TakeFields(other);
    } else {
      Allocate(other.num_blocks_, other.block_size_);
      CopyBytes(other);
    }
  }
  FastMatrix& operator=(const FastMatrix& other) {
    CopyFrom(other);
    return *this;
  }

  // Assignment. From a view this becomes a view of the same storage. From an
  // owner the bytes are copied, into new storage when the dimensions differ;
  // with equal dimensions they are written where this matrix points, through
  // a view too.
  virtual void CopyFrom(const FastMatrix& other) {
    if (&other == this) return;
    if (other.is_reference_) {
      Free();
      TakeFields(other);
      return;
    }
    if (num_blocks_ != other.num_blocks_ || block_size_ != other.block_size_) {
      Free();
      Allocate(other.num_blocks_, other.block_size_);
    }
    CopyBytes(other);
  }

  virtual ~FastMatrix() { Free(); }

  // Equal dimensions: zero-fills; otherwise new zero-filled storage.
  virtual void Resize(int64_t num_blocks, int64_t block_size) {
    if (num_blocks == num_blocks_ && block_size == block_size_) {
      Zero();
      return;
    }
    Free();
    Allocate(num_blocks, block_size);
  }

  virtual void Clear() { Free(); }

  // Becomes a view of num_blocks blocks of block_size elements at data.
  virtual bool Attach(int64_t num_blocks, int64_t block_size, T* data) {
    Free();
    num_blocks_ = num_blocks;
    block_size_ = block_size;
    block_stride_ = Stride(block_size);
    data_ = data;
    is_reference_ = true;
    return true;
  }

  virtual void Zero() {
    if (data_ != nullptr) std::memset(data_, 0, StorageBytes());
  }

  // Attaches block to the elements of block i.
  virtual void GetBlock(int64_t i, FastVector<T>* block) const {
    block->Attach(block_size_, const_cast<T*>(Block(i)));
  }
  virtual void GetMutableBlock(int64_t i, FastVector<T>* block) {
    block->Attach(block_size_, MutableBlock(i));
  }

  virtual FastMatrix* Clone() const { return new FastMatrix(*this); }

  // "2x3\n0: 1 2 3 \n1: 4 5 6 \n".
  virtual std::string DebugString() const {
    std::ostringstream out;
    out << num_blocks_ << "x" << block_size_ << "\n";
    for (int64_t i = 0; i < num_blocks_; ++i) {
      out << i << ": ";
      const T* block = Block(i);
      for (int64_t j = 0; j < block_size_; ++j) out << +block[j] << " ";
      out << "\n";
    }
    return out.str();
  }

  // "3x5/32B", with "/ref" for a view.
  virtual std::string ShortDebugString() const {
    std::ostringstream out;
    out << num_blocks_ << "x" << block_size_ << "/" << block_stride_ << "B";
    if (is_reference_) out << "/ref";
    return out.str();
  }

  virtual void Swap(FastMatrix* other) {
    CHECK(other != NULL);
    std::swap(num_blocks_, other->num_blocks_);
    std::swap(block_size_, other->block_size_);
    std::swap(block_stride_, other->block_stride_);
    std::swap(data_, other->data_);
    std::swap(is_reference_, other->is_reference_);
  }

  // Owned, zero-filled storage for the dimensions (null when it would be
  // empty). Earlier storage is not released: callers free first.
  virtual void Allocate(int64_t num_blocks, int64_t block_size) {
    num_blocks_ = num_blocks;
    block_size_ = block_size;
    block_stride_ = Stride(block_size);
    is_reference_ = false;
    // Blocks × stride in 128 bits: a product beyond an int64 is refused as
    // an allocation failure, never wrapped to a short buffer.
    __int128 bytes = static_cast<__int128>(num_blocks) *
                     fastmatrix_internal::PaddedBytes(block_size, sizeof(T));
    if ((num_blocks < 0 || block_size < 0) && bytes > 0) bytes = -bytes;
    data_ = bytes == 0 ? nullptr
                       : static_cast<T*>(
                             fastmatrix_internal::AllocateOrDie(bytes, true));
  }

  virtual void Free() {
    if (!is_reference_) AlignedFree(data_);
    num_blocks_ = 0;
    block_size_ = 0;
    block_stride_ = 0;
    data_ = nullptr;
    is_reference_ = false;
  }

  int64_t NumBlocks() const { return num_blocks_; }
  int64_t BlockSize() const { return block_size_; }
  // Bytes from one block's start to the next.
  int64_t block_stride() const { return block_stride_; }
  bool is_reference() const { return is_reference_; }
  const T* data() const { return data_; }

  const T* Block(int64_t i) const {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(data_) +
                                      i * block_stride_);
  }
  T* MutableBlock(int64_t i) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(data_) +
                                i * block_stride_);
  }

  // A view of blocks [start_block, end_block).
  FastMatrix BlockRange(int64_t start_block, int64_t end_block) const {
    CHECK_GT(end_block, start_block);
    CHECK_LE(end_block, NumBlocks());
    FastMatrix range;
    range.num_blocks_ = end_block - start_block;
    range.block_size_ = block_size_;
    range.block_stride_ = block_stride_;
    range.data_ = const_cast<T*>(Block(start_block));
    range.is_reference_ = true;
    return range;
  }

  // A view copies what it sees into storage of its own; an owner is
  // unchanged.
  void MakeOwned() {
    if (!is_reference_) return;
    FastMatrix view;
    view.TakeFields(*this);
    is_reference_ = false;
    Allocate(view.num_blocks_, view.block_size_);
    CopyBytes(view);
  }

 private:
  static int64_t Stride(int64_t block_size) {
    return static_cast<int64_t>(
        fastmatrix_internal::PaddedBytes(block_size, sizeof(T)));
  }
  int64_t StorageBytes() const { return num_blocks_ * block_stride_; }

  void TakeFields(const FastMatrix& other) {
    num_blocks_ = other.num_blocks_;
    block_size_ = other.block_size_;
    block_stride_ = other.block_stride_;
    data_ = other.data_;
    is_reference_ = other.is_reference_;
  }
  // Copies other's storage onto this one of the same dimensions.
  void CopyBytes(const FastMatrix& other) {
    if (data_ != nullptr && other.data_ != nullptr && data_ != other.data_) {
      std::memmove(data_, other.data_, StorageBytes());
    }
  }

  int64_t num_blocks_ = 0;
  int64_t block_size_ = 0;
  int64_t block_stride_ = 0;
  T* data_ = nullptr;
  bool is_reference_ = false;
};

extern template class FastMatrix<float>;
extern template class FastMatrix<int32_t>;
extern template class FastMatrix<uint8_t>;
extern template class FastMatrix<int8_t>;
extern template class FastMatrix<int16_t>;

}  // namespace util_math

#endif  // UTIL_MATH_FASTMATRIX_FAST_MATRIX_H_
