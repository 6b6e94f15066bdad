// vesko::AudioMixer: mixes several single-channel sample streams into one.
// Every input is brought to the average power of input 0, attenuated by its
// channel's level_db, delayed by its channel's delay_in_samples, and the
// inputs are summed sample by sample.
//
// The powers are measured over each input's whole length before the first
// mixed sample, so the mixer serves finite inputs (recorded audio, test and
// augmentation pipelines): the first Read reads every input to its end, and
// each input is buffered in full by its tee meanwhile. Mixing stops at the
// first end of stream met while refilling an empty queue; samples still
// queued then are not output.
#ifndef SPEECH_VESKO3_FRONTEND_AUDIO_MIXER_H_
#define SPEECH_VESKO3_FRONTEND_AUDIO_MIXER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/audio_mixer.pb.h"
#include "speech/vesko3/pipeline/copy_stream.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

// Reads its input to the end and returns one sample vector holding the mean
// square of every sample seen (0 when there was none). Signals are skipped.
class AveragePower : public TransitStream {
 public:
  Res Read(ObjectPtr* out) override;
};

class AudioMixer : public InputStream {
 public:
  // The longest delay accepted, in samples.
  static constexpr int64_t kMaxDelaySamples = int64_t{1} << 26;

  Res Init(const Params& params) override;
  // Connects a power branch and a sample branch behind input through its
  // tee.
  Res Connect(std::shared_ptr<InputStream> input) override;
  Res Read(ObjectPtr* out) override;

  // The linear gain of every input; empty before the first mixed output.
  const std::vector<float>& gains() const { return gains_; }
  const std::vector<float>& average_power() const { return average_power_; }

 private:
  // Measures the inputs whose power is not known yet, then sets the gains.
  Res MeasurePowers();

  AudioMixerParams params_;
  std::vector<std::shared_ptr<CopyStream>> inputs_;
  std::vector<std::shared_ptr<AveragePower>> power_inputs_;
  std::vector<std::deque<float>> samples_;
  std::vector<float> average_power_;
  std::vector<float> gains_;
  std::vector<bool> first_read_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_AUDIO_MIXER_H_
