// vesko::CepstrumNorm: batch cepstral mean and variance normalisation. It
// holds every frame of an utterance (or of a cluster of utterances), computes
// the per-coefficient mean and standard deviation over them, optionally only
// over the frames a second (endpointer) input marks as speech, and outputs
// each frame with the mean removed and the deviation scaled to one. It can
// also normalise a log-energy coefficient against the maximum energy, so the
// loudest frame gets energy 1.
#ifndef SPEECH_VESKO3_FRONTEND_CEPSTRUM_NORM_H_
#define SPEECH_VESKO3_FRONTEND_CEPSTRUM_NORM_H_

#include <cstdint>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/clustered_frame_processor.h"
#include "speech/vesko3/frontend/cepstrum_norm.pb.h"

namespace vesko {

class CepstrumNorm : public ClusteredFrameProcessor {
 public:
  Res Init(const Params& params) override;
  // Rejects, before buffering, a feature frame of another size than
  // input_size and, with use_endpointer, a step without an endpointer frame
  // (UNEXPECTED_INPUT).
  Res ProcessData(InputPtr item, OutputQueue* queue) override;
  Res PrepareCluster() override;
  Res ComputeClusterFrame(int32_t u, int32_t i, const Frame& input,
                          Frame* output) override;

  const std::vector<float>& mean() const { return mean_; }
  const std::vector<float>& inverse_deviation() const { return inv_dev_; }
  float max_energy() const { return max_energy_; }
  float energy_floor() const { return energy_floor_; }

 private:
  CepstrumNormParams params_;
  std::vector<float> mean_;
  std::vector<float> inv_dev_;
  // The mean- and variance-normalised coefficients [first_, end_).
  int32_t first_ = 0;
  int32_t end_ = 0;
  float max_energy_ = 0.0f;
  float energy_floor_ = 0.0f;
  float energy_offset_ = 0.0f;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_CEPSTRUM_NORM_H_
