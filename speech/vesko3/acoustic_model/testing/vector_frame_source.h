// Test support: a frame source over frames held in memory, with one vector
// per regression class and a per-class log-determinant, whose window of held
// frames a test can move.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_VECTOR_FRAME_SOURCE_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_VECTOR_FRAME_SOURCE_H_

#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "speech/decoder/interfaces/feature_interface.h"

namespace vesko {
namespace testing {

class VectorFrameSource : public speech::FeatureInterface<float> {
 public:
  // frames[t][k] is class k of frame t; log_dets[t][k] its log-determinant
  // (0 when log_dets is shorter).
  VectorFrameSource(std::vector<std::vector<std::vector<float>>> frames,
                    std::vector<std::vector<float>> log_dets = {})
      : frames_(std::move(frames)), log_dets_(std::move(log_dets)) {}

  // Frames before start are no longer held.
  void set_start_frame(int32_t start) { start_ = start; }
  // How many frame reads the source answered.
  int reads() const { return reads_; }

  int32_t NumFrames() const override {
    return static_cast<int32_t>(frames_.size());
  }
  int32_t Dimension() const override {
    return frames_.empty() ? 0 : static_cast<int32_t>(frames_[0][0].size());
  }
  int32_t StartFrame() const override { return start_; }
  int32_t EndFrame() const override { return NumFrames(); }
  float FramePeriod() const override { return 0.01f; }
  int32_t GetFrame(int32_t k, std::vector<float>* out) const override {
    return GetFrame(k, 0, out);
  }
  int32_t GetFrame(int32_t k, int32_t channel,
                   std::vector<float>* out) const override {
    CHECK(k >= start_ && k < NumFrames()) << "frame " << k << " not held";
    ++reads_;
    *out = frames_[k][channel];
    return 0;
  }
  int32_t GetFramePointer(int32_t k, const float** out) const override {
    return GetFrameWithRegressionClass(k, 0, out);
  }
  int32_t GetFrameWithRegressionClass(int32_t k, int32_t channel,
                                      const float** out) const override {
    CHECK(k >= start_ && k < NumFrames()) << "frame " << k << " not held";
    ++reads_;
    *out = frames_[k][channel].data();
    return 0;
  }
  float GetChannelValue(int32_t k, int32_t channel) const override {
    if (k < static_cast<int32_t>(log_dets_.size())) return log_dets_[k][channel];
    return 0.0f;
  }
  int32_t NumChannels() const override {
    return frames_.empty() ? 0 : static_cast<int32_t>(frames_[0].size());
  }

 private:
  std::vector<std::vector<std::vector<float>>> frames_;
  std::vector<std::vector<float>> log_dets_;
  int32_t start_ = 0;
  mutable int reads_ = 0;
};

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_VECTOR_FRAME_SOURCE_H_
