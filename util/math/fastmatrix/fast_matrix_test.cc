#include "util/math/fastmatrix/fast_matrix.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/math/fastmatrix/fast_vector.h"

namespace util_math {
namespace {

// The bytes of a matrix's whole storage, padding included.
template <typename T>
std::vector<uint8_t> StorageBytes(const FastMatrix<T>& m) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(m.data());
  return std::vector<uint8_t>(p, p + m.NumBlocks() * m.block_stride());
}

TEST(FastMatrixTest, StrideAndEmptyStorage) {
  struct Case {
    const char* name;
    int64_t stride;
    int64_t expected;
  };
  FastMatrix<float> f5;
  f5.Allocate(2, 5);
  FastMatrix<int8_t> c16;
  c16.Allocate(2, 16);
  FastMatrix<int8_t> c17;
  c17.Allocate(2, 17);
  FastMatrix<int16_t> s1;
  s1.Allocate(1, 1);
  for (const Case& c : {Case{"5 floats", f5.block_stride(), 32},
                        Case{"16 int8", c16.block_stride(), 16},
                        Case{"17 int8", c17.block_stride(), 32},
                        Case{"1 int16", s1.block_stride(), 16}}) {
    EXPECT_EQ(c.stride, c.expected) << c.name;
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(f5.data()) % 16, 0u);
  EXPECT_EQ(StorageBytes(f5), std::vector<uint8_t>(64, 0));

  // No storage, and no error, for zero blocks or a zero block size; Zero and
  // CopyFrom then touch nothing.
  for (auto [blocks, size] : {std::pair<int64_t, int64_t>{0, 5}, {3, 0}}) {
    FastMatrix<float> m;
    m.Allocate(blocks, size);
    EXPECT_EQ(m.data(), nullptr);
    m.Zero();
    FastMatrix<float> copy;
    copy.CopyFrom(m);
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_EQ(copy.NumBlocks(), blocks);
  }
}

TEST(FastMatrixTest, ResizeCopiesAndViews) {
  FastMatrix<float> m;
  m.Resize(3, 5);
  m.MutableBlock(1)[2] = 7;
  const float* storage = m.data();
  m.Resize(3, 5);  // unchanged dimensions: same storage, zero-filled
  EXPECT_EQ(m.data(), storage);
  EXPECT_EQ(m.Block(1)[2], 0);
  m.MutableBlock(2)[4] = 9;

  FastMatrix<float> deep(m);
  EXPECT_FALSE(deep.is_reference());
  EXPECT_NE(deep.data(), m.data());
  EXPECT_EQ(StorageBytes(deep), StorageBytes(m));

  FastMatrix<float> view;
  view.Attach(3, 5, m.MutableBlock(0));
  EXPECT_EQ(view.ShortDebugString(), "3x5/32B/ref");
  EXPECT_EQ(m.ShortDebugString(), "3x5/32B");

  // Copies of a view are views of the same storage, by CopyFrom and by copy
  // construction; MakeOwned detaches one.
  FastMatrix<float> by_copy_from;
  by_copy_from.Resize(1, 1);
  by_copy_from.CopyFrom(view);
  FastMatrix<float> by_construction(view);
  for (const FastMatrix<float>* copy : {&by_copy_from, &by_construction}) {
    EXPECT_TRUE(copy->is_reference());
    EXPECT_EQ(copy->data(), m.data());
  }
  by_construction.MakeOwned();
  EXPECT_FALSE(by_construction.is_reference());
  EXPECT_NE(by_construction.data(), m.data());
  EXPECT_EQ(by_construction.Block(2)[4], 9);

  // Equal dimensions onto a view write through it.
  FastMatrix<float> source;
  source.Resize(3, 5);
  source.MutableBlock(0)[0] = 4;
  source.MutableBlock(2)[4] = 9;
  by_copy_from.CopyFrom(source);
  EXPECT_TRUE(by_copy_from.is_reference());
  EXPECT_EQ(m.Block(0)[0], 4);

  FastMatrix<float> range = m.BlockRange(1, 3);
  EXPECT_EQ(range.ShortDebugString(), "2x5/32B/ref");
  EXPECT_EQ(range.Block(1)[4], 9);

  FastVector<float> block;
  m.GetBlock(2, &block);
  EXPECT_EQ(block.ShortDebugString(), "5/32B/ref");
  EXPECT_EQ(block[4], 9);

  FastMatrix<int8_t> small;
  small.Resize(2, 2);
  small.MutableBlock(1)[0] = -3;
  EXPECT_EQ(small.DebugString(), "2x2\n0: 0 0 \n1: -3 0 \n");

  FastMatrix<int8_t> other;
  other.Swap(&small);
  EXPECT_EQ(small.data(), nullptr);
  EXPECT_EQ(other.Block(1)[0], -3);
}

TEST(FastMatrixDeathTest, FatalChecks) {
  FastMatrix<float> m;
  m.Resize(3, 2);
  EXPECT_DEATH(m.BlockRange(2, 2),
               "Check failed: end_block > start_block \\(2 vs\\. 2\\)");
  EXPECT_DEATH(m.BlockRange(0, 4),
               "Check failed: end_block <= NumBlocks\\(\\) \\(4 vs\\. 3\\)");
  EXPECT_DEATH(m.Swap(nullptr), "Check failed: other != NULL ");
}

// Sizes past an int64 are allocation failures, never a short buffer; the
// vector checks its allocation with the matrix's text.
TEST(FastMatrixDeathTest, OverflowingSizeIsAnAllocationFailure) {
  const int64_t big = std::numeric_limits<int64_t>::max() / 4;
  FastMatrix<float> m;
  EXPECT_DEATH(m.Allocate(big, 8),
               "Check failed: data_ couldn't allocate "
               "73786976294838206432 aligned bytes");
  EXPECT_DEATH(m.Resize(-2, 4), "Check failed: data_ couldn't allocate -32 "
                                "aligned bytes");
  FastVector<int32_t> v;
  EXPECT_DEATH(v.Resize(big), "Check failed: data_ couldn't allocate "
                              "9223372036854775808 aligned bytes");
  EXPECT_DEATH(v.Resize(std::numeric_limits<int64_t>::max()),
               "Check failed: data_ couldn't allocate 36893488147419103232 "
               "aligned bytes");
}

TEST(FastVectorTest, CopiesViewsAndPadding) {
  FastVector<int8_t> v;
  v.Resize(20);
  EXPECT_EQ(v.ShortDebugString(), "20/32B");
  for (int i = 0; i < 32; ++i) v.mutable_data()[i] = 0x55;  // dirty padding
  v.CopyFrom(std::vector<int8_t>(20, 1));  // same size: same storage
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(v.data()[i], i < 20 ? 1 : 0) << i;
  }
  // New storage from a std::vector is not zero-filled by Allocate, so the
  // padding must be cleared explicitly.
  FastVector<float> f;
  f.CopyFrom(std::vector<float>{1, 2, 3});
  EXPECT_EQ(f.DebugString(), "3: [1 2 3 ]");
  EXPECT_EQ(f.data()[3], 0.0f);

  FastVector<float> view;
  view.Attach(3, f.mutable_data());
  FastVector<float> copy(view);
  EXPECT_TRUE(copy.is_reference());
  EXPECT_EQ(copy.data(), f.data());
  copy.Assign(f);  // a view gets storage of its own
  EXPECT_FALSE(copy.is_reference());
  EXPECT_NE(copy.data(), f.data());
  EXPECT_EQ(copy[2], 3);

  FastVector<float> deep;
  deep.CopyFrom(f);
  EXPECT_FALSE(deep.is_reference());
  EXPECT_EQ(deep[1], 2);
}

TEST(FastVectorDeathTest, FatalChecks) {
  FastVector<float> a, b;
  a.Resize(2);
  b.Resize(3);
  EXPECT_DEATH(a.Assign(b), "Check failed: size_ == v.size_ \\(2 vs\\. 3\\)");
  EXPECT_DEATH(a.Swap(nullptr), "Check failed: other != NULL ");
}

}  // namespace
}  // namespace util_math
