// The 8-bit product that kefo::QuantizedMatrixProduct hands to gemmlowp,
// run on gemmlowp's GEMM with a context of the calling thread's own.
#ifndef SPEECH_KEFO_UTILS_GEMMLOWP_PRODUCT_H_
#define SPEECH_KEFO_UTILS_GEMMLOWP_PRODUCT_H_

#include <cstdint>

namespace kefo {

// output[i * n_outputs + j] = float(Σ_k (inputs[i * depth + k] + inputs_offset)
// × (weights[j * depth + k] + weights_offset)) × multiplier, the int32 sum
// wrapping, for i < n_rows and j < n_outputs: what gemmlowp's
// EightBitIntGemm gives with float result for (transpose_a, transpose_b,
// transpose_c) = (true, false, true), bit for bit, on the same GEMM. Unlike
// that entry it takes no global lock: each calling thread has its own
// gemmlowp context (one worker, its packing storage kept between calls) and
// its own int32 result buffer, so that concurrent callers run in parallel
// and a call allocates nothing once the buffers have grown to its shape.
void GemmlowpProduct(int n_rows, int n_outputs, int depth, const uint8_t* inputs,
                     int32_t inputs_offset, const uint8_t* weights,
                     int32_t weights_offset, float multiplier, float* output);

}  // namespace kefo

#endif  // SPEECH_KEFO_UTILS_GEMMLOWP_PRODUCT_H_
