#include "audio/aurl/musdet/music_classifier_network.h"

#include <Eigen/Core>
#include <cmath>

namespace audio_aurl {
namespace {

using RowMajorMatrix =
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMajorMatrix>;
using MatrixMap = Eigen::Map<RowMajorMatrix>;

constexpr float kLogOffset = 0.01f;
// The sums are divided by 4080 although the patch holds 4064 values.
constexpr float kReduction = 1.0f / 4080.0f;
constexpr float kVarianceFloor = 0.01f;
constexpr float kPoolStart = -3.4028235e38f;
constexpr float kSigmoidClamp = 88.376f;

// Largest intermediate tensors: the conv2 patch matrix (1016 x 72), the
// conv1 output (4064 x 8) and the first pool's output (1016 x 8).
constexpr int kPatchesSize = 1016 * 72;
constexpr int kConvSize = kMusicPatchSize * 8;
constexpr int kPooledSize = 1016 * 8;
constexpr int kDenseSize = 480 + 3 * 8;

struct ConvShape {
  int height;
  int width;
  int kh;
  int kw;
  int cin;
  int cout;
};

// Same-size convolution of input [H, W, cin] into out [H, W, cout], then
// bias and ReLU. patches receives the H*W x kh*kw*cin patch matrix.
// Inlined into each call so that the copy loops see that call's constant
// shape (clang does not inline it on its own, and ran the network about a
// quarter slower).
__attribute__((always_inline)) inline void Convolve(const ConvShape& s,
                                                    const float* input,
                                                    const float* filter,
                                                    const float* bias,
                                                    float* patches, float* out) {
  const int rows = s.height * s.width;
  const int depth = s.kh * s.kw * s.cin;
  const int top = (s.kh - 1) / 2;
  const int left = (s.kw - 1) / 2;
  // For one output position and filter row dy, the kw * cin inputs are
  // contiguous unless the filter crosses a border.
  const int run = s.kw * s.cin;
  for (int i = 0; i < s.height; ++i) {
    for (int j = 0; j < s.width; ++j) {
      float* row = patches + (static_cast<size_t>(i) * s.width + j) * depth;
      const int x0 = j - left;
      for (int dy = 0; dy < s.kh; ++dy, row += run) {
        const int y = i - top + dy;
        if (y < 0 || y >= s.height) {
          for (int k = 0; k < run; ++k) row[k] = 0.0f;
          continue;
        }
        const float* src = input + static_cast<size_t>(y) * s.width * s.cin;
        if (x0 >= 0 && x0 + s.kw <= s.width) {
          const float* from = src + static_cast<size_t>(x0) * s.cin;
          for (int k = 0; k < run; ++k) row[k] = from[k];
          continue;
        }
        for (int dx = 0; dx < s.kw; ++dx) {
          const int x = x0 + dx;
          float* to = row + dx * s.cin;
          if (x < 0 || x >= s.width) {
            for (int c = 0; c < s.cin; ++c) to[c] = 0.0f;
          } else {
            const float* from = src + static_cast<size_t>(x) * s.cin;
            for (int c = 0; c < s.cin; ++c) to[c] = from[c];
          }
        }
      }
    }
  }
  MatrixMap result(out, rows, s.cout);
  result.noalias() = ConstMatrixMap(patches, rows, depth) *
                     ConstMatrixMap(filter, depth, s.cout);
  const int count = rows * s.cout;
  for (int p = 0; p < count; p += s.cout) {
    for (int c = 0; c < s.cout; ++c) {
      const float v = out[p + c] + bias[c];
      out[p + c] = v > 0.0f ? v : 0.0f;  // NaN becomes 0
    }
  }
}

// 2x2 max pool with stride 2 of [H, W, C] into [H/2, W/2, C].
void MaxPool(int height, int width, int channels, const float* input,
             float* out) {
  const int out_height = height / 2;
  const int out_width = width / 2;
  for (int i = 0; i < out_height; ++i) {
    for (int j = 0; j < out_width; ++j) {
      float* o = out + (static_cast<size_t>(i) * out_width + j) * channels;
      for (int c = 0; c < channels; ++c) o[c] = kPoolStart;
      for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
          const float* in =
              input + (static_cast<size_t>(2 * i + a) * width + 2 * j + b) * channels;
          for (int c = 0; c < channels; ++c) o[c] = in[c] > o[c] ? in[c] : o[c];
        }
      }
    }
  }
}

// y = x W + b over an [in][out] weight table, with ReLU unless linear.
void Dense(int in, int out, const float* x, const float* weights,
           const float* bias, bool relu, float* y) {
  Eigen::Map<Eigen::Matrix<float, 1, Eigen::Dynamic>> result(y, out);
  result.noalias() =
      Eigen::Map<const Eigen::Matrix<float, 1, Eigen::Dynamic>>(x, in) *
      ConstMatrixMap(weights, in, out);
  for (int o = 0; o < out; ++o) {
    const float v = y[o] + bias[o];
    y[o] = relu ? (v > 0.0f ? v : 0.0f) : v;
  }
}

}  // namespace

MusicClassifierArena::MusicClassifierArena()
    : input_(kMusicPatchSize),
      patches_(kPatchesSize),
      conv_(kConvSize),
      pooled_(kPooledSize),
      dense_(kDenseSize) {}

void NormalizeMusicPatch(const float* input, float* out) {
  float sum = 0.0f;
  float sum_squares = 0.0f;
  for (int i = 0; i < kMusicPatchSize; ++i) {
    const float y = std::log(input[i] + kLogOffset);
    out[i] = y;
    sum += y;
    sum_squares += y * y;
  }
  const float mean = sum * kReduction;
  float variance = sum_squares * kReduction - mean * mean;
  variance = variance > kVarianceFloor ? variance : kVarianceFloor;
  const float scale = 1.0f / std::sqrt(variance);
  for (int i = 0; i < kMusicPatchSize; ++i) out[i] = (out[i] - mean) * scale;
}

float MusicSigmoid(float v) {
  if (v > kSigmoidClamp) v = kSigmoidClamp;
  if (v < -kSigmoidClamp) v = -kSigmoidClamp;
  return 1.0f / (1.0f + std::exp(-v));
}

float MusicClassifierLogit(const float* input,
                           const MusicClassifierWeights& w,
                           MusicClassifierArena* arena) {
  float* z = arena->input();
  float* patches = arena->patches();
  float* conv = arena->conv();
  float* pooled = arena->pooled();
  NormalizeMusicPatch(input, z);

  Convolve({16, 254, 3, 3, 1, 8}, z, w.conv1_filter, w.conv1_bias, patches, conv);
  MaxPool(16, 254, 8, conv, pooled);
  Convolve({8, 127, 3, 3, 8, 16}, pooled, w.conv2_filter, w.conv2_bias, patches, conv);
  MaxPool(8, 127, 16, conv, pooled);
  Convolve({4, 63, 3, 3, 16, 32}, pooled, w.conv3_filter, w.conv3_bias, patches, conv);
  MaxPool(4, 63, 32, conv, pooled);
  Convolve({2, 31, 2, 2, 32, 64}, pooled, w.conv4_filter, w.conv4_bias, patches, conv);
  MaxPool(2, 31, 64, conv, pooled);
  // conv5's [1, 15, 32] output in NHWC order is the flattened dense input.
  Convolve({1, 15, 2, 2, 64, 32}, pooled, w.conv5_filter, w.conv5_bias, patches, conv);

  float* hidden1 = arena->dense();
  float* hidden2 = hidden1 + 8;
  float* logit = hidden2 + 8;
  Dense(480, 8, conv, w.dense1_weights, w.dense1_bias, true, hidden1);
  Dense(8, 8, hidden1, w.dense2_weights, w.dense2_bias, true, hidden2);
  Dense(8, 1, hidden2, w.dense3_weights, w.dense3_bias, false, logit);
  return *logit;
}

void MusicClassifierNetwork(const float* input, float* output,
                            const MusicClassifierWeights& weights,
                            MusicClassifierArena* arena) {
  *output = MusicSigmoid(MusicClassifierLogit(input, weights, arena));
}

}  // namespace audio_aurl
