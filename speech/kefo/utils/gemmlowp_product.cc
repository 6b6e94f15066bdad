#include "speech/kefo/utils/gemmlowp_product.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <immintrin.h>

#include "gemmlowp/public/gemmlowp.h"
#include "speech/portable/core/kernel_dispatch.h"

namespace kefo {
namespace {

using BitDepth = gemmlowp::DefaultL8R8BitDepthParams;
// The kernel gemmlowp's GEMM picks for these operands on this processor.
using Kernel = gemmlowp::DefaultKernel<BitDepth>;
using Format = Kernel::Format;
using PackedLhs = gemmlowp::PackedSideBlock<Format::Lhs>;
using PackedRhs = gemmlowp::PackedSideBlock<Format::Rhs>;

// The calling thread's gemmlowp state. The context runs the GEMM on the
// calling thread alone (its default of one thread): the runner decides
// where more threads pay.
struct ThreadGemm {
  gemmlowp::GemmContext context;
  std::vector<int32_t> sums;
  int32_t* Sums(size_t count) {
    if (sums.size() < count) sums.resize(count);
    return sums.data();
  }
};

ThreadGemm& ThisThreadGemm() {
  thread_local ThreadGemm gemm;
  return gemm;
}

// The block sizes gemmlowp's single-threaded GEMM uses for a result of
// rows × cols over depth, with its default cache sizes.
gemmlowp::BlockParams Blocks(int rows, int cols, int depth) {
  gemmlowp::BlockParams params;
  params.Init<Format>(rows, cols, depth, 1, gemmlowp::kDefaultL1CacheSize,
                      gemmlowp::kDefaultL2CacheSize, gemmlowp::kDefaultL2RhsFactor);
  return params;
}

// Stores a 12-row column of sums, added onto what dst holds when
// `accumulate`.
inline void StoreColumn(std::int32_t* dst, __m128i rows0, __m128i rows1, __m128i rows2,
                        bool accumulate) {
  __m128i* out = reinterpret_cast<__m128i*>(dst);
  if (accumulate) {
    rows0 = _mm_add_epi32(rows0, _mm_loadu_si128(out));
    rows1 = _mm_add_epi32(rows1, _mm_loadu_si128(out + 1));
    rows2 = _mm_add_epi32(rows2, _mm_loadu_si128(out + 2));
  }
  _mm_storeu_si128(out, rows0);
  _mm_storeu_si128(out + 1, rows1);
  _mm_storeu_si128(out + 2, rows2);
}

// The one-column kernel's loop: dst holds 12 sums (accumulated onto when
// `accumulate`, else stored). Per depth pair the packed left operand has 24
// bytes (3 cells of 4 rows x 2 bytes), the right 2 bytes; byte pairs are
// multiplied and added in 16 bits (pmaddwd), exact for bytes.
void OneColumnRun(std::int32_t* dst, const std::uint8_t* lhs, const std::uint8_t* rhs,
                  bool accumulate, std::size_t run_depth) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc0 = zero, acc1 = zero, acc2 = zero;
  std::size_t d = 0;
  // Eight depth pairs at a time: 16 right-hand bytes, 192 left-hand.
  for (; d + 16 <= run_depth; d += 16, lhs += 192, rhs += 16) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rhs));
    const __m128i r_lo = _mm_cvtepu8_epi16(r);
    const __m128i r_hi = _mm_unpackhi_epi8(r, zero);
    const __m128i pairs[8] = {
        _mm_shuffle_epi32(r_lo, 0x00), _mm_shuffle_epi32(r_lo, 0x55),
        _mm_shuffle_epi32(r_lo, 0xaa), _mm_shuffle_epi32(r_lo, 0xff),
        _mm_shuffle_epi32(r_hi, 0x00), _mm_shuffle_epi32(r_hi, 0x55),
        _mm_shuffle_epi32(r_hi, 0xaa), _mm_shuffle_epi32(r_hi, 0xff)};
    // Two depth pairs are 48 bytes: cells (0, 1), (2, 0'), (1', 2').
    for (int p = 0; p < 8; p += 2) {
      const std::uint8_t* l = lhs + 24 * p;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + 32));
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_cvtepu8_epi16(a), pairs[p]));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), pairs[p]));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_cvtepu8_epi16(b), pairs[p]));
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), pairs[p + 1]));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_cvtepu8_epi16(c), pairs[p + 1]));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpackhi_epi8(c, zero), pairs[p + 1]));
    }
  }
  for (; d < run_depth; d += 2, lhs += 24, rhs += 2) {
    const __m128i pair = _mm_set1_epi32(rhs[0] | (rhs[1] << 16));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lhs));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lhs + 16));
    acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_cvtepu8_epi16(a), pair));
    acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), pair));
    acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_cvtepu8_epi16(b), pair));
  }
  StoreColumn(dst, acc0, acc1, acc2, accumulate);
}

#ifdef SPEECH_HAVE_WIDE_KERNELS
SPEECH_WIDE_REGION_BEGIN
// The same loop 256 bits wide: two depth pairs (48 left-hand bytes) are
// three 16-byte loads widened to 16 words each, holding the cells (0, 1),
// (2, 0') and (1', 2'); their accumulators hold rows (0-3, 4-7), (8-11,
// 0-3) and (4-7, 8-11), summed per row at the end.
void OneColumnRunWide(std::int32_t* dst, const std::uint8_t* lhs, const std::uint8_t* rhs,
                      bool accumulate, std::size_t run_depth) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0;
  std::size_t d = 0;
  for (; d + 16 <= run_depth; d += 16, lhs += 192, rhs += 16) {
    // The eight right-hand byte pairs as eight words pairs, one per lane.
    const __m256i r =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rhs)));
    for (int g = 0; g < 4; ++g) {
      const std::uint8_t* l = lhs + 48 * g;
      const __m256i first = _mm256_permutevar8x32_epi32(r, _mm256_set1_epi32(2 * g));
      const __m256i second = _mm256_permutevar8x32_epi32(r, _mm256_set1_epi32(2 * g + 1));
      const __m256i mixed = _mm256_blend_epi32(first, second, 0xf0);
      const __m256i a =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l)));
      const __m256i b =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + 16)));
      const __m256i c =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + 32)));
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a, first));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(b, mixed));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(c, second));
    }
  }
  __m128i rows0 = _mm_add_epi32(_mm256_castsi256_si128(acc0), _mm256_extracti128_si256(acc1, 1));
  __m128i rows1 = _mm_add_epi32(_mm256_extracti128_si256(acc0, 1), _mm256_castsi256_si128(acc2));
  __m128i rows2 = _mm_add_epi32(_mm256_castsi256_si128(acc1), _mm256_extracti128_si256(acc2, 1));
  for (; d < run_depth; d += 2, lhs += 24, rhs += 2) {
    const __m128i pair = _mm_set1_epi32(rhs[0] | (rhs[1] << 16));
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lhs));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lhs + 16));
    rows0 = _mm_add_epi32(rows0, _mm_madd_epi16(_mm_cvtepu8_epi16(a), pair));
    rows1 = _mm_add_epi32(rows1, _mm_madd_epi16(_mm_unpackhi_epi8(a, _mm_setzero_si128()), pair));
    rows2 = _mm_add_epi32(rows2, _mm_madd_epi16(_mm_cvtepu8_epi16(b), pair));
  }
  StoreColumn(dst, rows0, rows1, rows2, accumulate);
}

// The default kernel's block (12 rows x 4 columns, depth pairs, the same
// packed operands) 256 bits wide: per depth pair, cells 0 and 1 widened to
// 16 words and cell 2 to 8, each multiplied with every column's byte pair.
// dst is column-major with column stride col_stride.
void FourColumnRunWide(std::int32_t* dst, std::size_t col_stride, const std::uint8_t* lhs,
                       const std::uint8_t* rhs, bool accumulate, std::size_t run_depth) {
  __m256i top[4];
  __m128i low[4];
  for (int j = 0; j < 4; ++j) {
    top[j] = _mm256_setzero_si256();
    low[j] = _mm_setzero_si128();
  }
  for (std::size_t d = 0; d < run_depth; d += 2, lhs += 24, rhs += 8) {
    const __m256i a =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lhs)));
    const __m128i b = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lhs + 16)));
    // The four columns' byte pairs as word pairs, in lanes 0-3 and again 4-7.
    const __m256i r = _mm256_broadcastsi128_si256(
        _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rhs))));
    for (int j = 0; j < 4; ++j) {
      const __m256i pair = _mm256_permutevar8x32_epi32(r, _mm256_set1_epi32(j));
      top[j] = _mm256_add_epi32(top[j], _mm256_madd_epi16(a, pair));
      low[j] = _mm_add_epi32(low[j], _mm_madd_epi16(b, _mm256_castsi256_si128(pair)));
    }
  }
  for (int j = 0; j < 4; ++j) {
    StoreColumn(dst + j * col_stride, _mm256_castsi256_si128(top[j]),
                _mm256_extracti128_si256(top[j], 1), low[j], accumulate);
  }
}
SPEECH_WIDE_REGION_END
#endif

// gemmlowp's own kernel for the default block.
void FourColumnRun(std::int32_t* dst, std::size_t col_stride, const std::uint8_t* lhs,
                   const std::uint8_t* rhs, bool accumulate, std::size_t run_depth) {
  static const Kernel kernel;
  kernel.Run(dst, 1, col_stride, lhs, rhs, accumulate ? 1 : 0, run_depth);
}

struct ProductKernels {
  void (*one_column)(std::int32_t*, const std::uint8_t*, const std::uint8_t*, bool,
                     std::size_t);
  void (*four_columns)(std::int32_t*, std::size_t, const std::uint8_t*, const std::uint8_t*,
                       bool, std::size_t);
};
constexpr ProductKernels kBaselineKernels{&OneColumnRun, &FourColumnRun};
#ifdef SPEECH_HAVE_WIDE_KERNELS
constexpr ProductKernels kWideKernels{&OneColumnRunWide, &FourColumnRunWide};
speech::KernelDispatch<ProductKernels> g_kernels(&kBaselineKernels, &kWideKernels);
#else
speech::KernelDispatch<ProductKernels> g_kernels(&kBaselineKernels, nullptr);
#endif

// A kernel for gemmlowp's GEMM with one input vector: the left operand in
// the default kernel's packed format (so the weights packed once serve
// both), the right operand packed one column wide. The default x86 kernel
// is four columns wide, so one vector would leave three quarters of its
// work on padding. It forms the same raw int32 sums of byte products (no
// product or partial sum can overflow at gemmlowp's depths), to which
// gemmlowp's unpacking adds the offset terms as for any kernel.
struct OneColumnKernel : gemmlowp::KernelBase {
  typedef gemmlowp::KernelFormat<
      kefo::Format::Lhs,
      gemmlowp::KernelSideFormat<gemmlowp::CellFormat<1, 2, gemmlowp::CellOrder::WidthMajor>, 1>>
      Format;
  static_assert(Format::Lhs::kCells == 3 && Format::Lhs::Cell::kWidth == 4 &&
                    Format::Lhs::Cell::kDepth == 2 &&
                    Format::Lhs::Cell::kOrder == gemmlowp::CellOrder::WidthMajor,
                "the packed left operand holds 3 cells of 4 rows x 2 depth, row by row");

  const char* Name() const override { return "one column, 12 rows, depth 2"; }

  void Run(std::int32_t* dst, std::size_t /*dst_row_stride*/, std::size_t /*dst_col_stride*/,
           const std::uint8_t* lhs, const std::uint8_t* rhs, std::size_t start_depth,
           std::size_t run_depth) const override {
    g_kernels.Get().one_column(dst, lhs, rhs, start_depth != 0, run_depth);
  }
};

// The default kernel's block on the dispatched loop: gemmlowp's SSE4.1
// kernel, or the same sums 256 bits wide.
struct FourColumnKernel : gemmlowp::KernelBase {
  const char* Name() const override { return "12 rows x 4 columns, depth 2"; }
  void Run(std::int32_t* dst, std::size_t dst_row_stride, std::size_t dst_col_stride,
           const std::uint8_t* lhs, const std::uint8_t* rhs, std::size_t start_depth,
           std::size_t run_depth) const override {
    (void)dst_row_stride;  // 1: the packed result is column-major.
    g_kernels.Get().four_columns(dst, dst_col_stride, lhs, rhs, start_depth != 0, run_depth);
  }
};

uint64_t Checksum(const uint8_t* bytes, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  return h;
}

}  // namespace

bool UseWideGemmlowpKernelForTesting(bool wide) { return g_kernels.UseWideForTesting(wide); }

void GemmlowpProduct(int n_rows, int n_outputs, int depth, const uint8_t* inputs,
                     int32_t inputs_offset, const uint8_t* weights,
                     int32_t weights_offset, float multiplier, float* output) {
  ThreadGemm& gemm = ThisThreadGemm();
  const size_t count = static_cast<size_t>(n_rows) * static_cast<size_t>(n_outputs);
  int32_t* sums = gemm.Sums(count);
  // The inputs are the row-major left operand (one row per input vector),
  // the weights the column-major right one (one column of depth bytes per
  // output), the int32 sums row-major: EightBitIntGemm's (true, false,
  // true) case, with the empty output pipeline its float entry uses.
  const gemmlowp::MatrixMap<const std::uint8_t, gemmlowp::MapOrder::RowMajor> lhs(
      inputs, n_rows, depth, depth);
  const gemmlowp::MatrixMap<const std::uint8_t, gemmlowp::MapOrder::ColMajor> rhs(
      weights, depth, n_outputs, depth);
  gemmlowp::MatrixMap<std::int32_t, gemmlowp::MapOrder::RowMajor> result(sums, n_rows,
                                                                         n_outputs, n_outputs);
  gemmlowp::GemmWithOutputPipeline<std::uint8_t, std::int32_t, BitDepth>(
      &gemm.context, lhs, rhs, &result, inputs_offset, weights_offset, std::make_tuple());
  for (size_t i = 0; i < count; ++i) output[i] = static_cast<float>(sums[i]) * multiplier;
}

// The weights as the left operand of gemmlowp's GEMM (one row per output),
// packed whole: on one thread gemmlowp packs the whole left operand as one
// block whose layout depends only on its rows and depth, so the block packed
// here is the one its GEMM would pack on every call, for any number of
// input vectors.
struct GemmlowpWeights::Packed {
  gemmlowp::Allocator allocator;
  gemmlowp::BlockParams params;
  std::unique_ptr<PackedLhs> block;
};

GemmlowpWeights::GemmlowpWeights(const uint8_t* weights, int n_outputs, int depth)
    : weights_(weights),
      n_outputs_(n_outputs),
      depth_(depth),
      checksum_(Checksum(weights, static_cast<size_t>(n_outputs) * depth)),
      packed_(new Packed) {
  packed_->params = Blocks(n_outputs, 1, depth);
  // Packed whole only where gemmlowp keeps the left operand in one block.
  if (packed_->params.l2_rows < n_outputs) return;
  packed_->block =
      std::make_unique<PackedLhs>(gemmlowp::Side::Lhs, &packed_->allocator, packed_->params);
  // Committed for the life of the object: the block's storage never moves.
  packed_->allocator.Commit();
  const gemmlowp::MatrixMap<const std::uint8_t, gemmlowp::MapOrder::RowMajor> lhs(
      weights, n_outputs, depth, depth);
  gemmlowp::PackLhs(packed_->block.get(), lhs);
}

GemmlowpWeights::~GemmlowpWeights() {
  if (packed_->block == nullptr) return;
  packed_->block.reset();
  packed_->allocator.Decommit();
}

std::shared_ptr<const GemmlowpWeights> GemmlowpWeights::Shared(const uint8_t* weights,
                                                               int n_outputs, int depth) {
  static std::mutex mutex;
  static std::map<std::tuple<const uint8_t*, int, int>, std::weak_ptr<const GemmlowpWeights>>
      cache;
  const auto key = std::make_tuple(weights, n_outputs, depth);
  const uint64_t checksum = Checksum(weights, static_cast<size_t>(n_outputs) * depth);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(key);
  if (it != cache.end()) {
    std::shared_ptr<const GemmlowpWeights> held = it->second.lock();
    // Bytes that changed under the same address are packed afresh.
    if (held != nullptr && held->checksum_ == checksum) return held;
  }
  for (auto e = cache.begin(); e != cache.end();) {
    e = e->second.expired() ? cache.erase(e) : std::next(e);
  }
  std::shared_ptr<const GemmlowpWeights> packed(new GemmlowpWeights(weights, n_outputs, depth));
  cache[key] = packed;
  return packed;
}

void GemmlowpWeights::Product(int n_rows, const uint8_t* inputs, const int32_t* inputs_offsets,
                              int32_t weights_offset, const float* multipliers,
                              float* output) const {
  if (n_rows <= 0 || n_outputs_ <= 0 || depth_ <= 0) return;
  ThreadGemm& gemm = ThisThreadGemm();
  int32_t* sums = gemm.Sums(static_cast<size_t>(n_rows) * n_outputs_);
  // SingleThreadGemm's steps with the left operand already packed: the
  // weights are the rows of the result, the input vectors its columns (the
  // orientation gemmlowp's GEMM takes for this product whenever there are
  // fewer input vectors than outputs), the sums column-major, so that input
  // vector i's sums are row i of the row-major result.
  const gemmlowp::BlockParams params = Blocks(n_outputs_, n_rows, depth_);
  if (packed_->block == nullptr || params.l2_rows != packed_->params.l2_rows || params.l2_depth != packed_->params.l2_depth ||
      params.l1_depth != packed_->params.l1_depth) {
    // Where gemmlowp's blocking splits the weights for this many inputs
    // (not on x86, whose blocks keep the left operand whole), the rows run
    // one by one on the plain GEMM: the same sums.
    for (int i = 0; i < n_rows; ++i) {
      GemmlowpProduct(1, n_outputs_, depth_, inputs + static_cast<size_t>(i) * depth_,
                      inputs_offsets[i], weights_, weights_offset, multipliers[i],
                      output + static_cast<size_t>(i) * n_outputs_);
    }
    return;
  }
  const gemmlowp::MatrixMap<const std::uint8_t, gemmlowp::MapOrder::ColMajor> rhs(
      inputs, depth_, n_rows, depth_);
  gemmlowp::MatrixMap<std::int32_t, gemmlowp::MapOrder::ColMajor> result(sums, n_outputs_,
                                                                         n_rows, n_outputs_);
  const gemmlowp::VectorDup<const std::int32_t, gemmlowp::VectorShape::Col> lhs_offset(
      weights_offset, n_outputs_);
  const gemmlowp::VectorMap<const std::int32_t, gemmlowp::VectorShape::Row> rhs_offset(
      inputs_offsets, n_rows);
  gemmlowp::Allocator* allocator = gemm.context.allocator();
  if (n_rows == 1) {
    // One vector: the same steps with the one-column kernel, on the same
    // packed weights and blocks, the right operand one column wide.
    using OnePackedRhs = gemmlowp::PackedSideBlock<OneColumnKernel::Format::Rhs>;
    gemmlowp::BlockParams one = packed_->params;
    one.l1_cols = one.l2_cols = 1;
    OnePackedRhs packed_rhs(gemmlowp::Side::Rhs, allocator, one);
    gemmlowp::PackedResult packed_result(allocator, one);
    allocator->Commit();
    const PackedLhs packed_lhs = *packed_->block;
    const OneColumnKernel kernel;
    gemmlowp::PackRhs(&packed_rhs, rhs);
    gemmlowp::Compute(kernel, one, &packed_result, packed_lhs, packed_rhs, depth_);
    gemmlowp::UnpackResult<OneColumnKernel::Format>(
        &result, gemmlowp::MatrixBlockBounds(0, 0, n_outputs_, 1), packed_result, depth_,
        packed_lhs.sums_of_each_slice(), packed_rhs.sums_of_each_slice(),
        lhs_offset.block(0, n_outputs_), rhs_offset.block(0, 1), std::make_tuple());
    allocator->Decommit();
    const float m = multipliers[0];
    for (int j = 0; j < n_outputs_; ++j) output[j] = static_cast<float>(sums[j]) * m;
    return;
  }
  PackedRhs packed_rhs(gemmlowp::Side::Rhs, allocator, params);
  gemmlowp::PackedResult packed_result(allocator, params);
  allocator->Commit();
  // A copy of the block's handle: its read position moves as the kernel
  // walks it, so each call walks a copy of its own (the bytes are shared).
  const PackedLhs packed_lhs = *packed_->block;
  const FourColumnKernel kernel;
  for (int c = 0; c < n_rows; c += params.l2_cols) {
    const int cs = std::min(params.l2_cols, n_rows - c);
    gemmlowp::PackRhs(&packed_rhs, rhs.block(0, c, depth_, cs));
    gemmlowp::Compute(kernel, params, &packed_result, packed_lhs, packed_rhs, depth_);
    gemmlowp::UnpackResult<Format>(&result, gemmlowp::MatrixBlockBounds(0, c, n_outputs_, cs),
                                   packed_result, depth_, packed_lhs.sums_of_each_slice(),
                                   packed_rhs.sums_of_each_slice(), lhs_offset.block(0, n_outputs_),
                                   rhs_offset.block(c, cs), std::make_tuple());
  }
  allocator->Decommit();
  for (int i = 0; i < n_rows; ++i) {
    const float m = multipliers[i];
    const int32_t* s = sums + static_cast<size_t>(i) * n_outputs_;
    float* o = output + static_cast<size_t>(i) * n_outputs_;
    for (int j = 0; j < n_outputs_; ++j) o[j] = static_cast<float>(s[j]) * m;
  }
}

}  // namespace kefo
