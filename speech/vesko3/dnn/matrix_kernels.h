// The matrix products of the matrix cores, as plain-pointer kernels with a
// scalar (baseline) table and an AVX2/FMA (wide) table chosen at run time.
//
// Every kernel computes, for frames f < num_frames and units j < num_units,
//   out[f][j] = bias[j] + Σ_{k < depth} x[f][k] × w[j][k]
// where rows are reached through byte strides (x_stride, w_stride,
// out_stride), so FastMatrix blocks and exactly packed buffers both fit. A
// kernel reads only the depth elements of each row: no padding is assumed.
//
// Float: sum starts at 0.0f and runs sum = fma(x[f][k], w[j][k], sum) over
// ascending k, then the bias is added; the wide table keeps this chain per sum
// (its lanes are other units), so both tables give identical bits.
// Integer: each product and the running sum wrap in 32 bits; the order of
// additions is free, so both tables give identical values.
#ifndef SPEECH_VESKO3_DNN_MATRIX_KERNELS_H_
#define SPEECH_VESKO3_DNN_MATRIX_KERNELS_H_

#include <cstdint>

namespace vesko {

struct MatrixKernels {
  void (*float_product)(const float* x, int64_t x_stride, int64_t num_frames,
                        const float* w, int64_t w_stride, int64_t num_units,
                        int64_t depth, const float* bias, float* out,
                        int64_t out_stride);
  void (*uint8_product)(const uint8_t* x, int64_t x_stride, int64_t num_frames,
                        const int8_t* w, int64_t w_stride, int64_t num_units,
                        int64_t depth, const int32_t* bias, int32_t* out,
                        int64_t out_stride);
  void (*int8_product)(const int8_t* x, int64_t x_stride, int64_t num_frames,
                       const int8_t* w, int64_t w_stride, int64_t num_units,
                       int64_t depth, const int32_t* bias, int32_t* out,
                       int64_t out_stride);
  void (*int16_product)(const int16_t* x, int64_t x_stride, int64_t num_frames,
                        const int8_t* w, int64_t w_stride, int64_t num_units,
                        int64_t depth, const int32_t* bias, int32_t* out,
                        int64_t out_stride);
};

// The table in use: wide where the processor runs AVX2 and FMA.
const MatrixKernels& GetMatrixKernels();

// Makes the wide (true) or scalar (false) table the one in use; false when
// the wide kernels cannot run here. For tests and benchmarks.
bool UseWideMatrixKernelsForTesting(bool wide);

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_MATRIX_KERNELS_H_
