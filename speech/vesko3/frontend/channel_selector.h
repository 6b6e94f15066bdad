// vesko::ChannelSelector: mixes interleaved multi-channel sample vectors into
// one channel. Output sample k is the weighted sum, in list order, of the
// listed channels of sample frame k (one fused multiply-add per channel).
// Each input vector yields the output samples of the frames it completes;
// signals pass through unchanged.
#ifndef SPEECH_VESKO3_FRONTEND_CHANNEL_SELECTOR_H_
#define SPEECH_VESKO3_FRONTEND_CHANNEL_SELECTOR_H_

#include <cstdint>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/channel_params.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

// The channel count of a run: ChannelParams' channel_count when present,
// else RecognizerSessionParams' channel_count when present, else 1.
int32_t EffectiveChannelCount(const Params& params);

class ChannelSelector : public TransitStream {
 public:
  Res Init(const Params& params) override;
  Res Read(ObjectPtr* out) override;

  // True exactly for signals.
  virtual bool IsValidNonAudioObject(const ObjectPtr& object) const;
  // Hands a signal on unchanged.
  virtual Res ProcessNonAudioObject(ObjectPtr object, ObjectPtr* out);

  const ChannelParams& params() const { return params_; }

 private:
  const std::shared_ptr<InputStream>& input_stream() const { return input(); }
  void Mix(const std::vector<float>& samples, std::vector<float>* out);

  ChannelParams params_;
  std::vector<int32_t> channels_;
  std::vector<float> weights_;
  // Samples of the sample frame not yet complete (fewer than C).
  std::vector<float> pending_;
  uint64_t total_samples_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_CHANNEL_SELECTOR_H_
