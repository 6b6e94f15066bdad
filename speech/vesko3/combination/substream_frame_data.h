// vesko::SubStreamFrameData: a view of one slice of every frame of a frame
// source, values offset … offset + length - 1 of channel 0 (or of the
// channel asked for). Frame numbers, counts and the period are the source's.
//
// The length may be left to the first frame: a view made over a source that
// holds no frame yet with an unknown length (0) takes the rest of the frame
// (the source's dimension minus the offset) once the source holds a frame,
// and writes it to the shared length, which stays fixed from then on. An
// empty slice, and a slice that reaches beyond a frame, come from the
// pipeline definition: the read fails with STREAM_INVALID_FRAME_DIMENSION,
// and status() keeps the first such failure for the score cache to report.
#ifndef SPEECH_VESKO3_COMBINATION_SUBSTREAM_FRAME_DATA_H_
#define SPEECH_VESKO3_COMBINATION_SUBSTREAM_FRAME_DATA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/interfaces/feature_interface.h"

namespace vesko {

class SubStreamFrameData : public speech::FeatureInterface<float> {
 public:
  // source is not owned; *length (0: not yet known) is shared with the
  // owner and outlives the view.
  SubStreamFrameData(speech::FeatureInterface<float>* source, int64_t offset,
                     int64_t* length)
      : source_(source), offset_(offset), length_(length) {}

  int32_t NumFrames() const override { return source_->NumFrames(); }
  // The slice's length; 0 while it is not yet known.
  int32_t Dimension() const override;
  int32_t StartFrame() const override { return source_->StartFrame(); }
  int32_t EndFrame() const override { return source_->EndFrame(); }
  float FramePeriod() const override { return source_->FramePeriod(); }
  int32_t GetFrame(int32_t k, std::vector<float>* out) const override {
    return GetFrame(k, 0, out);
  }
  int32_t GetFrame(int32_t k, int32_t channel,
                   std::vector<float>* out) const override;
  int32_t GetFramePointer(int32_t k, const float** out) const override {
    return GetFrameWithRegressionClass(k, 0, out);
  }
  int32_t GetFrameWithRegressionClass(int32_t k, int32_t channel,
                                      const float** out) const override;
  float GetChannelValue(int32_t k, int32_t channel) const override { return 0.0f; }
  int32_t NumChannels() const override { return 1; }

  // OK, or the first read that failed because the frame did not hold the
  // slice.
  const Res& status() const { return status_; }

 private:
  // Takes the length from the source once it holds a frame that leaves a
  // non-empty slice.
  int64_t Length() const;
  std::string SliceName(int64_t length) const;
  // Records why frame k (of values values) does not hold the slice; returns
  // the failure code of the read.
  int32_t Fail(int32_t k, int64_t values, int64_t length) const;

  speech::FeatureInterface<float>* source_;
  int64_t offset_;
  int64_t* length_;
  mutable std::vector<float> temporary_;
  mutable Res status_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_COMBINATION_SUBSTREAM_FRAME_DATA_H_
