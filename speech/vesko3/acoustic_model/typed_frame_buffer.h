// vesko::TypedFrameBuffer: the frames of a frame source converted once per
// frame and regression class into the element type a scorer reads (float
// unchanged, or 8-bit values), held while the source holds them.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_TYPED_FRAME_BUFFER_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_TYPED_FRAME_BUFFER_H_

#include <cmath>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <vector>

#include "base/logging.h"
#include "speech/decoder/interfaces/feature_interface.h"

namespace vesko {

// The 8-bit value of a feature: clamped to [-128, 127], then rounded to the
// nearest integer with halves away from zero (a NaN becomes 0).
inline int8_t ConvertToInt8(float v) {
  if (v > 127.0f) return 127;
  if (v < -128.0f) return -128;
  if (v != v) return 0;
  return static_cast<int8_t>(std::round(v));
}

template <typename T>
inline T ConvertFeature(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return ConvertToInt8(v);
  }
}

template <typename T>
class TypedFrameBuffer {
 public:
  // Reads dim values of every frame and class of in (not owned).
  TypedFrameBuffer(speech::FeatureInterface<float>* in, int32_t dim)
      : in_(in), dim_(dim) {}

  // The class-k values of frame t, which the source must still hold. A
  // source narrower than the model's dimension, or one that does not deliver
  // a held frame, is a fatal check failure.
  const T* GetFrame(int32_t t, int32_t k) {
    while (discarded_ < in_->StartFrame() && !frames_.empty()) {
      frames_.pop_front();
      ++discarded_;
    }
    while (current_index_ < t) {
      ++current_index_;
      frames_.emplace_back();
      if (current_index_ < in_->StartFrame()) continue;
      const int32_t channels = in_->NumChannels();
      CHECK(in_->Dimension() >= dim_)
          << "frame source of dimension " << in_->Dimension()
          << " for a model of dimension " << dim_;
      std::vector<std::vector<T>>& classes = frames_.back();
      classes.resize(channels);
      for (int32_t rc = 0; rc < channels; ++rc) {
        const float* ptr = nullptr;
        CHECK(in_->GetFrameWithRegressionClass(current_index_, rc, &ptr) == 0);
        classes[rc].resize(dim_);
        for (int32_t d = 0; d < dim_; ++d) {
          classes[rc][d] = ConvertFeature<T>(ptr[d]);
        }
      }
    }
    CHECK(t >= discarded_) << "frame " << t << " is no longer held";
    const std::vector<std::vector<T>>& entry = frames_[t - discarded_];
    CHECK(k >= 0 && k < static_cast<int32_t>(entry.size()))
        << "frame " << t << " has no class " << k;
    return entry[k].data();
  }

 private:
  speech::FeatureInterface<float>* in_;
  int32_t dim_;
  int32_t current_index_ = -1;
  int32_t discarded_ = 0;
  std::deque<std::vector<std::vector<T>>> frames_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_TYPED_FRAME_BUFFER_H_
