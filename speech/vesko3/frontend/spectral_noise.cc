/*
 * Appends per-bin quantiles of a running history to each spectrum. ProcessData adds the input to
 * history_, copies it into a pooled frame, then either completes that frame at once or parks it in
 * held_, depending on ready_. Fill reads the quantiles at release, so frames released together
 * carry the levels of one history. Init has to succeed before data is accepted.
 */
#include "speech/vesko3/frontend/spectral_noise.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/fft.h"

namespace vesko {

Res SpectralNoise::Init(const Params& params) {
  // Set again only at the very end, so after a failed Init ProcessData refuses frames instead of
  // working with half-updated sizes.
  configured_ = false;
  if (!params.HasExtension(SpectralNoiseParams::id)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": Invalid base params. Does not ",
                            "contain SpectralNoiseParams extension."));
  }
  params_ = params.GetExtension(SpectralNoiseParams::id);
  if (!params_.auto_input_size()) {
    num_bins_ = params_.input_size();
  } else {
    RETURN_IF_ERROR(ComputeAutoInputBins(params, params_.sample_rate_override(), name(),
                                         "SpectralNoise", &num_bins_));
  }
  if (!history_.Init(num_bins_, params_.num_frames_start_downsampling(),
                     params_.sample_every_n_frames())) {
    return Res(INITIALIZATION_ERROR, "DataHistoryCDF initialization error");
  }
  levels_.clear();
  if (params_.output_feature_noise_level_peak()) {
    levels_.push_back(params_.noise_percentile_peak());
  }
  if (params_.output_feature_noise_level_median()) {
    levels_.push_back(params_.noise_percentile_median());
  }
  if (params_.output_feature_noise_level_background()) {
    levels_.push_back(params_.noise_percentile_background());
  }
  if (params_.output_feature_noise_level_floor()) {
    levels_.push_back(params_.noise_percentile_floor());
  }
  // With 257 bins, two levels and the input kept: 257 * (2 + 1) = 771 values.
  output_size_ = num_bins_ * (static_cast<int32_t>(levels_.size()) +
                              (params_.add_input_to_output() ? 1 : 0));
  Reset();
  configured_ = true;
  return Res();
}

void SpectralNoise::Reset() {
  ClearHeld();
  history_.Reset();
  frames_seen_ = 0;
  frames_output_ = 0;
}

void SpectralNoise::ClearHeld() {
  held_.clear();
  ready_ = false;
}

void SpectralNoise::Fill(Frame* frame) const {
  std::vector<float>& values = frame->channels[0];
  // Growing the vector keeps the input in the first num_bins_ values and the levels go behind it;
  // without add_input_to_output they start at 0 and overwrite it.
  values.resize(output_size_);
  float* level = values.data() + (params_.add_input_to_output() ? num_bins_ : 0);
  for (float p : levels_) {
    history_.GetQuantiles(p, level);
    level += num_bins_;
  }
  frame->dimension = output_size_;
}

void SpectralNoise::ReleaseHeld(OutputQueue* queue) {
  for (std::shared_ptr<Frame>& frame : held_) {
    Fill(frame.get());
    queue->push_back(std::move(frame));
    ++frames_output_;
  }
  held_.clear();
  // Set even when nothing was held, so an utterance end without frames also ends the holding.
  ready_ = true;
}

Res SpectralNoise::ProcessData(InputPtr input, OutputQueue* queue) {
  if (!configured_) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  const std::vector<float>* x =
      input->channels.empty() ? nullptr : &input->channels[0];
  const size_t size = x == nullptr ? 0 : x->size();
  if (size != static_cast<size_t>(num_bins_)) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat(name(), ": input frame of ", size,
                            " values, expected ", num_bins_));
  }
  ++frames_seen_;
  // Added before Fill runs, so a frame's levels include the frame itself.
  history_.AddFrame(*x);
  std::shared_ptr<Frame> frame = frame_pool_.New("");
  frame->index = input->index;
  frame->timestamp = input->timestamp;
  frame->channels[0].assign(x->begin(), x->end());
  if (ready_) {
    Fill(frame.get());
    queue->push_back(std::move(frame));
    ++frames_output_;
    return Res();
  }
  held_.push_back(std::move(frame));
  // With 20 initial frames the 20th is parked first and then leaves with the other 19 in the same
  // call.
  if (frames_seen_ >= params_.initial_buffer_num_frames()) ReleaseHeld(queue);
  return Res();
}

Res SpectralNoise::PushOutput(SignalPtr signal, OutputQueue* queue) {
  if (dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
    ReleaseHeld(queue);
  } else if (dynamic_cast<const ClusterEndSignal*>(signal.get()) != nullptr) {
    // Release must come before Reset, which would otherwise drop the held frames.
    ReleaseHeld(queue);
    Reset();
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(SpectralNoise);

}  // namespace vesko
