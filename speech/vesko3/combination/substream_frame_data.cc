#include "speech/vesko3/combination/substream_frame_data.h"

#include "base/logging.h"

namespace vesko {

int64_t SubStreamFrameData::Length() const {
  int64_t& feature_length_ = *length_;
  if (feature_length_ == 0 && source_->Dimension() > 0) {
    feature_length_ = source_->Dimension() - offset_;
    CHECK(feature_length_ > 0);
  }
  return feature_length_;
}

int32_t SubStreamFrameData::Dimension() const {
  return static_cast<int32_t>(Length());
}

int32_t SubStreamFrameData::GetFrame(int32_t k, int32_t channel,
                                     std::vector<float>* out) const {
  source_->GetFrame(k, channel, &temporary_);
  const int64_t length = Length();
  CHECK_LE(offset_ + length, static_cast<int64_t>(temporary_.size()))
      << "slice beyond the frame";
  out->assign(temporary_.begin() + offset_,
              temporary_.begin() + offset_ + length);
  return 0;
}

int32_t SubStreamFrameData::GetFrameWithRegressionClass(int32_t k,
                                                        int32_t channel,
                                                        const float** out) const {
  CHECK_LE(offset_ + Length(), int64_t{source_->Dimension()})
      << "slice beyond the frame";
  const float* values = nullptr;
  source_->GetFrameWithRegressionClass(k, channel, &values);
  *out = values + offset_;
  return 0;
}

}  // namespace vesko
