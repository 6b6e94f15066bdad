// vesko::OnlineNorm: streaming cepstral mean normalisation. The mean starts
// from a configured global mean, or from the average of the first
// num_seed_frames speech frames (frames before that point are held back and
// released together), and is then updated with the forgetting factor alpha by
// every speech frame. An optional second input carries one endpointer value
// per frame (speech when > 0); only speech frames update the statistics.
//
// The statistics are reset at Init, at a cluster start (cluster_norm) and at
// an utterance start (utterance_norm), and otherwise carried across
// utterances: an utterance that ends while seeding releases its frames
// normalised with the current (zero) mean, and the seed count goes on.
#ifndef SPEECH_VESKO3_FRONTEND_ONLINE_NORM_H_
#define SPEECH_VESKO3_FRONTEND_ONLINE_NORM_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/join_signal_stream.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/frontend/online_norm.pb.h"

namespace vesko {

class OnlineNorm : public SignalComputeStream<ObjectVector> {
 public:
  OnlineNorm();

  Res Init(const Params& params) override;
  // The first input delivers the feature frames, an optional second one the
  // endpointer frames.
  Res Connect(std::shared_ptr<InputStream> input) override;
  Res ProcessData(InputPtr step, OutputQueue* queue) override;
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  bool ready() const { return ready_; }
  int32_t seed_count() const { return seed_count_; }
  const std::vector<float>& current_means() const { return current_means_; }

 protected:
  // The older order of steps: the frame that completes the seed is not held
  // but, after the earlier frames are released, updates the mean and is
  // normalised with the updated mean.
  virtual Res BackwardsCompatibleStep(bool speech, const FramePtr& frame,
                                      OutputQueue* queue);

 private:
  void Reset();
  void SeedMean();
  void UpdateMean(const Frame& frame);
  void OutputNormalised(const Frame& frame, OutputQueue* queue);
  void ReleaseHeld(OutputQueue* queue);

  OnlineNormParams params_;
  bool ready_ = false;
  int32_t seed_count_ = 0;
  std::vector<float> seed_sum_;
  std::vector<float> current_means_;
  std::vector<float> global_seed_;
  std::vector<FramePtr> held_;
  std::shared_ptr<JoinSignalStream> join_stream_;
  bool connected_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_ONLINE_NORM_H_
