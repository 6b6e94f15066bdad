// vesko::FilterBank: maps each spectrum of the FFT stream onto triangular,
// mel-spaced channels and by default takes their natural logarithm, with an
// optional piecewise-linear vocal-tract-length warp. One spectrum in, one
// frame of channel_count values out.
#ifndef SPEECH_VESKO3_FRONTEND_FILTER_BANK_H_
#define SPEECH_VESKO3_FRONTEND_FILTER_BANK_H_

#include <cstdint>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/filter_bank.pb.h"

namespace vesko {

// 1127 ln(1 + f / 700), evaluated in double precision.
float HzToMel(float hz);
// 700 (exp(mel / 1127) - 1), evaluated in double precision.
float MelToHz(float mel);

class FilterBank : public SingleFrameProcessor {
 public:
  Res Init(const Params& params) override;
  Res ComputeFrame(const Frame& input, Frame* output) override;

  // The C + 1 mel values of the channel peaks and the upper edge (warped
  // when a warp applies).
  const std::vector<float>& centers() const { return centers_; }
  int32_t first_bin() const { return first_bin_; }
  int32_t last_bin() const { return last_bin_; }
  // Per spectrum bin: the channel whose falling edge covers it (-1 before
  // the first peak, -2 outside the range) and its weight.
  const std::vector<int32_t>& bin_channels() const { return bin_channels_; }
  const std::vector<float>& weights() const { return weights_; }
  float warp_factor() const { return warp_factor_; }
  const FilterBankParams& params() const { return params_; }

 private:
  // The piecewise-linear warp of a frequency in Hz.
  float Warp(float hz) const;

  FilterBankParams params_;
  float warp_factor_ = 1.0f;
  std::vector<float> centers_;
  int32_t num_bins_ = 0;
  float bin_width_ = 0.0f;
  int32_t first_bin_ = 0;
  int32_t last_bin_ = -1;
  std::vector<int32_t> bin_channels_;
  std::vector<float> weights_;
  // edges_[g + 1] (g = -1 … C) is the first bin of [first_bin_, last_bin_]
  // whose falling-edge channel is at least g (last_bin_ + 1 when none is):
  // channel g's falling edge covers bins [edges_[g + 1], edges_[g + 2]).
  std::vector<int32_t> edges_;
  // Per-frame work space, per bin: the share b of the falling edge and the
  // share a - b of the next channel's rising edge.
  std::vector<float> falling_;
  std::vector<float> rising_;
  bool configured_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_FILTER_BANK_H_
