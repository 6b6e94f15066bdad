/*
 * Cuts one range of values out of each frame a source delivers. Both reads settle the length
 * through Length(), test the range against the frame and turn to Fail when it does not fit.
 * GetFrame copies the slice by way of temporary_, while the pointer read returns an address inside
 * the source's own frame. Though const, the reads may write the shared length, temporary_ and
 * status_.
 */
#include "speech/vesko3/combination/substream_frame_data.h"

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"

namespace vesko {

int64_t SubStreamFrameData::Length() const {
  // The reference writes through to the owner's variable, so a later view over another source
  // starts with the length found here. With dimension 40 and offset 30 it becomes 10 and is not
  // computed again.
  int64_t& feature_length_ = *length_;
  // An empty slice leaves the length unknown: the first read reports it.
  if (feature_length_ == 0 && source_->Dimension() - offset_ > 0) {
    feature_length_ = source_->Dimension() - offset_;
  }
  return feature_length_;
}

int32_t SubStreamFrameData::Dimension() const {
  return static_cast<int32_t>(Length());
}

std::string SubStreamFrameData::SliceName(int64_t length) const {
  if (length == 0) return absl::StrCat("the slice from value ", offset_);
  return absl::StrCat("the slice of values ", offset_, " to ",
                      offset_ + length - 1);
}

int32_t SubStreamFrameData::Fail(int32_t k, int64_t values,
                                 int64_t length) const {
  // Only the first failure is worded and kept; later ones just return the code. Offset 30 and
  // length 10 give "the slice of values 30 to 39 needs 40".
  if (status_.ok()) {
    const std::string needs =
        length == 0 ? std::string("is empty")
                    : absl::StrCat("needs ", offset_ + length);
    status_ = Res(STREAM_INVALID_FRAME_DIMENSION,
                  absl::StrCat("frame ", k, " holds ", values, " values, ",
                               SliceName(length), " ", needs));
  }
  return STREAM_INVALID_FRAME_DIMENSION;
}

int32_t SubStreamFrameData::GetFrame(int32_t k, int32_t channel,
                                     std::vector<float>* out) const {
  out->clear();
  const int32_t read = source_->GetFrame(k, channel, &temporary_);
  if (read != 0) return read;
  const int64_t length = Length();
  const int64_t values = static_cast<int64_t>(temporary_.size());
  // Tests the size of the frame actually read, not the source's dimension. On failure out stays
  // empty, as it was cleared above.
  if (length == 0 || offset_ + length > values) return Fail(k, values, length);
  out->assign(temporary_.begin() + offset_,
              temporary_.begin() + offset_ + length);
  return 0;
}

int32_t SubStreamFrameData::GetFrameWithRegressionClass(int32_t k,
                                                        int32_t channel,
                                                        const float** out) const {
  *out = nullptr;
  // The pointer read cannot tell frame k's own size; the source's dimension
  // stands for it.
  const int64_t length = Length();
  const int64_t values = source_->Dimension();
  if (length == 0 || offset_ + length > values) return Fail(k, values, length);
  const float* frame = nullptr;
  const int32_t read = source_->GetFrameWithRegressionClass(k, channel, &frame);
  // The caller gets a pointer into the source's memory, valid no longer than the source keeps that
  // frame.
  if (read != 0) return read;
  *out = frame + offset_;
  return 0;
}

}  // namespace vesko
