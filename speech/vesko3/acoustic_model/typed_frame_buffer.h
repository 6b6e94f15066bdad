// vesko::TypedFrameBuffer: the frames of a frame source converted once per
// frame and regression class into the element type a scorer reads (float
// unchanged, or 8-bit values), held while the source holds them. A frame
// that does not fit the model is reported through status(), never fatal.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_TYPED_FRAME_BUFFER_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_TYPED_FRAME_BUFFER_H_

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/common/status.h"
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

  // The class-k values of frame t, which the source must still hold when it
  // is first read (the caches and the scorer stream read only held frames;
  // a fatal check otherwise). Null when frame t cannot give them: it holds
  // fewer values in class k than the model's dimension (a wider frame gives
  // its first dim values), it has no class k, or the source does not deliver
  // it. status() then says why; the frame's shape comes from the pipeline
  // definition, so this is the caller's error to report, not ours.
  const T* GetFrame(int32_t t, int32_t k) {
    while (discarded_ < in_->StartFrame() && !frames_.empty()) {
      frames_.pop_front();
      ++discarded_;
    }
    while (current_index_ < t) {
      ++current_index_;
      frames_.emplace_back();
      if (current_index_ < in_->StartFrame()) continue;
      Entry& entry = frames_.back();
      entry.held = true;
      const int32_t channels = in_->NumChannels();
      entry.classes.reserve(channels);
      for (int32_t rc = 0; rc < channels; ++rc) {
        // The copying read, since only it tells this frame's own size.
        if (in_->GetFrame(current_index_, rc, &scratch_) != 0) {
          Fail(absl::StrCat("the frame source does not deliver frame ",
                            current_index_, " in class ", rc));
          break;
        }
        if (static_cast<int64_t>(scratch_.size()) < dim_) {
          Fail(absl::StrCat("frame ", current_index_, " holds ",
                            scratch_.size(), " values in class ", rc,
                            ", the model needs ", dim_));
          break;
        }
        std::vector<T>& values = entry.classes.emplace_back(dim_);
        for (int32_t d = 0; d < dim_; ++d) {
          values[d] = ConvertFeature<T>(scratch_[d]);
        }
      }
    }
    CHECK(t >= discarded_) << "frame " << t << " is no longer held";
    const Entry& entry = frames_[t - discarded_];
    CHECK(entry.held) << "frame " << t << " was not held when first read";
    if (k < 0 || k >= static_cast<int32_t>(entry.classes.size())) {
      // A frame that failed above has fewer classes than it should.
      if (status_.ok()) {
        Fail(absl::StrCat("frame ", t, " has ", entry.classes.size(),
                          " regression classes, the model reads class ", k));
      }
      return nullptr;
    }
    return entry.classes[k].data();
  }

  // OK, or why the first frame that could not be read failed
  // (STREAM_INVALID_FRAME_DIMENSION).
  const speech::Res& status() const { return status_; }

 private:
  struct Entry {
    bool held = false;
    std::vector<std::vector<T>> classes;
  };

  void Fail(const std::string& message) {
    if (status_.ok()) {
      status_ = speech::Res(vesko::STREAM_INVALID_FRAME_DIMENSION, message);
    }
  }

  speech::FeatureInterface<float>* in_;
  int32_t dim_;
  int32_t current_index_ = -1;
  int32_t discarded_ = 0;
  std::deque<Entry> frames_;
  std::vector<float> scratch_;
  speech::Res status_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_TYPED_FRAME_BUFFER_H_
