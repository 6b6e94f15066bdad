#include "speech/kefo/utils/gemmlowp_product.h"

#include <cstdint>
#include <tuple>
#include <vector>

#include "gemmlowp/public/gemmlowp.h"

namespace kefo {
namespace {

// The calling thread's gemmlowp state. The context runs the GEMM on the
// calling thread alone (its default of one thread): the runner decides
// where more threads pay.
struct ThreadGemm {
  gemmlowp::GemmContext context;
  std::vector<int32_t> sums;
};

ThreadGemm& ThisThreadGemm() {
  thread_local ThreadGemm gemm;
  return gemm;
}

}  // namespace

void GemmlowpProduct(int n_rows, int n_outputs, int depth, const uint8_t* inputs,
                     int32_t inputs_offset, const uint8_t* weights,
                     int32_t weights_offset, float multiplier, float* output) {
  ThreadGemm& gemm = ThisThreadGemm();
  const size_t count = static_cast<size_t>(n_rows) * static_cast<size_t>(n_outputs);
  if (gemm.sums.size() < count) gemm.sums.resize(count);
  // The inputs are the row-major left operand (one row per input vector),
  // the weights the column-major right one (one column of depth bytes per
  // output), the int32 sums row-major: EightBitIntGemm's (true, false,
  // true) case, with the empty output pipeline its float entry uses.
  const gemmlowp::MatrixMap<const std::uint8_t, gemmlowp::MapOrder::RowMajor> lhs(
      inputs, n_rows, depth, depth);
  const gemmlowp::MatrixMap<const std::uint8_t, gemmlowp::MapOrder::ColMajor> rhs(
      weights, depth, n_outputs, depth);
  gemmlowp::MatrixMap<std::int32_t, gemmlowp::MapOrder::RowMajor> result(
      gemm.sums.data(), n_rows, n_outputs, n_outputs);
  gemmlowp::GemmWithOutputPipeline<std::uint8_t, std::int32_t,
                                   gemmlowp::DefaultL8R8BitDepthParams>(
      &gemm.context, lhs, rhs, &result, inputs_offset, weights_offset, std::make_tuple());
  const int32_t* sums = gemm.sums.data();
  for (size_t i = 0; i < count; ++i) output[i] = static_cast<float>(sums[i]) * multiplier;
}

}  // namespace kefo
