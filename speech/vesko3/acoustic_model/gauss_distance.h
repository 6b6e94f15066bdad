// Precision-weighted squared distances between a frame and the mean of one
// diagonal Gaussian: the inner loop of every GMM scorer.
//
// Both kernels define their result by fixed lanes and a fixed order of
// additions, so that every implementation gives the same bits:
//
// DiagGaussDistanceFloat: four float lanes. Each full block of four elements
// j, j+1, j+2, j+3 adds, in lane l, ((a - b) * (a - b)) * prec as one fused
// multiply-add. A remainder of r = dim mod 4 elements is one more block over
// the last four elements, whose first 4 - r lanes have their weight
// multiplied by 0 (so only uncounted elements contribute). The result is
// (acc0 + acc2) + (acc1 + acc3).
//
// DiagGaussDistanceInt8: four uint32 lanes. Each full block of eight
// elements saturates a - b to [-128, 127], squares it in 16 bits,
// multiplies by prec (16 x 16 -> 32 bits) and shifts by shift[k] (left when
// >= 0, logically right by -shift[k] when < 0; 32 or more either way gives
// 0); element i of the block goes to lane i mod 4. The remainder block is
// the last eight elements with the first 8 - dim mod 8 precisions masked to
// 0. Sums wrap modulo 2^32; the result is (acc0 + acc2) + (acc1 + acc3) as
// the int32 of those bits.
//
// Vectors shorter than one block put each element in the lane it would have
// in the masked block and read nothing before the arrays. The arrays need no
// alignment.
//
// Two implementations exist: a portable reference that follows the lanes
// literally, and an AVX2/FMA one chosen at start-up when the processor has
// both; they agree bit for bit.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_GAUSS_DISTANCE_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_GAUSS_DISTANCE_H_

#include <cstdint>

namespace vesko {

float DiagGaussDistanceFloat(const float* a, const float* b, const float* prec,
                             int32_t dim);

int32_t DiagGaussDistanceInt8(const int8_t* a, const int8_t* b,
                              const uint16_t* prec, const int32_t* shift,
                              int32_t dim);

// The float distance of frames[0 … n-1] to one Gaussian, into out[0 … n-1]:
// each out[i] is exactly DiagGaussDistanceFloat(frames[i], mean, prec, dim).
void DiagGaussDistanceFloatFrames(const float* const* frames, int32_t n,
                                  const float* mean, const float* prec,
                                  int32_t dim, float* out);

// The same for the integer kernel.
void DiagGaussDistanceInt8Frames(const int8_t* const* frames, int32_t n,
                                 const int8_t* mean, const uint16_t* prec,
                                 const int32_t* shift, int32_t dim,
                                 int32_t* out);

// The component costs of m consecutive components (means and precisions
// dim apart, weights and constants one apart) on n frames:
// costs[c * n + i] = fma(0.5, dist, (-log_dets[i] - weights[c]) + consts[c])
// with dist = DiagGaussDistanceFloat(frames[i], component c), the
// multiply-add fused (one rounding).
void DiagGaussCostsFloatFrames(const float* const* frames, int32_t n,
                               const float* log_dets, const float* means,
                               const float* precs, const float* weights,
                               const float* consts, int32_t m, int32_t dim,
                               float* costs);

// The integer counterpart: costs[c * n + i] = consts[c] + (dist >> 1) -
// log_dets[i] - weights[c], wrapping in 32 bits, with dist =
// DiagGaussDistanceInt8(frames[i], component c) as a signed value.
void DiagGaussCostsInt8Frames(const int8_t* const* frames, int32_t n,
                              const int32_t* log_dets, const int8_t* means,
                              const uint16_t* precs, const int32_t* shift,
                              const int32_t* weights, const int32_t* consts,
                              int32_t m, int32_t dim, int32_t* costs);

// The best (lowest) cost per frame as the MAX scorers combine them: for each
// component c in order and each frame i, best[i] becomes costs[c * n + i]
// of DiagGaussCostsFloatFrames when that is lower (best[i] > cost); best
// holds the starting values on entry.
void DiagGaussMinCostsFloatFrames(const float* const* frames, int32_t n,
                                  const float* log_dets, const float* means,
                                  const float* precs, const float* weights,
                                  const float* consts, int32_t m, int32_t dim,
                                  float* best);

// The integer counterpart (best[i] becomes the cost when cost < best[i]).
void DiagGaussMinCostsInt8Frames(const int8_t* const* frames, int32_t n,
                                 const int32_t* log_dets, const int8_t* means,
                                 const uint16_t* precs, const int32_t* shift,
                                 const int32_t* weights, const int32_t* consts,
                                 int32_t m, int32_t dim, int32_t* best);

// Costs of items j = 0 … count-1, each component c = comps[j] of a state
// (means and precisions of component c at c * dim, weights and constants at
// c) on frame t = frame_of[j]: costs[j] = fma(0.5, dist, (-log_dets[t] -
// weights[c]) + consts[c]), as DiagGaussCostsFloatFrames gives it.
void DiagGaussCostsFloatItems(const float* const* frames,
                              const float* log_dets, const int32_t* frame_of,
                              const int32_t* comps, int32_t count,
                              const float* means, const float* precs,
                              const float* weights, const float* consts,
                              int32_t dim, float* costs);

struct GaussDistanceKernels {
  // Selects the reference kernels (false) or the AVX2/FMA ones (true) for
  // every later call; false when the AVX2/FMA kernels are not available
  // here. For tests; not for concurrent use.
  static bool UseWideKernelsForTesting(bool wide);
  // True when calls go to the AVX2/FMA kernels.
  static bool WideKernelsActive();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_GAUSS_DISTANCE_H_
