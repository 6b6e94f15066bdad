// vesko::SpectralNoise: estimates the background noise spectrum from the
// recent distribution of every spectral bin.
//
// Each power spectrum of D bins enters a per-bin sorted history
// (DataHistoryCdf); every output frame holds, by default, the spectrum
// followed by its bins' 0.95 quantile ("peak") and 0.25 quantile ("floor"),
// the layout the spectral subtractor reads. After a reset the first
// initial_buffer_num_frames frames are held until the history holds enough
// frames, or until the utterance ends; from then on every frame leaves at
// once. Only a cluster end resets the estimate. Signals keep their place.
#ifndef SPEECH_VESKO3_FRONTEND_SPECTRAL_NOISE_H_
#define SPEECH_VESKO3_FRONTEND_SPECTRAL_NOISE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/ordered_signal_compute_stream.h"
#include "speech/vesko3/frontend/data_history_cdf.h"
#include "speech/vesko3/frontend/spectral_noise.pb.h"

namespace vesko {

class SpectralNoise : public OrderedSignalComputeStream<Frame> {
 public:
  // Needs SpectralNoiseParams; with auto_input_size also the session params
  // and FftParams, which give D as the FFT stream sizes its spectrum.
  Res Init(const Params& params) override;
  // STREAM_INVALID_FRAME_DIMENSION, before the history sees it, for a frame
  // of another size than D.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // An utterance end releases the held frames; a cluster end also resets
  // the estimate.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  // Empties the held frames and the history and returns to holding.
  virtual void Reset();
  // Drops the held frames and returns to holding.
  virtual void ClearHeld();
  // Completes and queues every held frame with the levels of the history
  // now; from then on frames leave at once.
  virtual void ReleaseHeld(OutputQueue* queue);

  int32_t num_bins() const { return num_bins_; }
  int32_t output_size() const { return output_size_; }
  const DataHistoryCdf& history() const { return history_; }

 private:
  // Writes the output values of a frame whose channel 0 holds its input.
  void Fill(Frame* frame) const;

  SpectralNoiseParams params_;
  int32_t num_bins_ = 0;
  int32_t output_size_ = 0;
  // The percentiles of the enabled levels, in output order.
  std::vector<float> levels_;
  DataHistoryCdf history_;
  std::deque<std::shared_ptr<Frame>> held_;
  // Output frames (untagged), their buffers reused.
  FramePool frame_pool_;
  bool ready_ = false;
  int32_t frames_seen_ = 0;
  int32_t frames_output_ = 0;
  bool configured_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_SPECTRAL_NOISE_H_
