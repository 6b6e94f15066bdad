// vesko::PlpCepstrum: perceptual linear prediction cepstra of one frame of
// filter-bank values: equal-loudness weighting, intensity-to-loudness
// compression, autocorrelation by an inverse cosine transform, an all-pole
// model by the Levinson-Durbin recursion, its cepstrum and a sinusoidal
// lifter. One frame of channel_count values in (more are ignored), one frame
// of coeff_count values (c0 = ln of the prediction error first, unless
// use_c0 is false) out.
#ifndef SPEECH_VESKO3_FRONTEND_PLP_CEPSTRUM_H_
#define SPEECH_VESKO3_FRONTEND_PLP_CEPSTRUM_H_

#include <cstdint>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/plp_cepstrum.pb.h"

namespace vesko {

class FilterBank;

class PlpCepstrum : public SingleFrameProcessor {
 public:
  // Reads PlpCepstrumParams (defaults when absent). INITIALIZATION_ERROR for
  // lp_order outside 1 to 60, channel_count or coeff_count below 1, and band
  // limits with lower < 0 or upper <= lower.
  Res Init(const Params& params) override;
  // Takes the loudness weights from the centre frequencies (mel) of the
  // filter bank actually used (warped ones included). INITIALIZATION_ERROR,
  // with nothing changed, when it has fewer than channel_count of them.
  Res UseFilterBankCentres(const FilterBank& bank);
  // STREAM_INVALID_FRAME_DIMENSION for fewer than channel_count values.
  Res ComputeFrame(const Frame& input, Frame* output) override;

  const std::vector<float>& centres() const { return centres_; }
  const std::vector<float>& loudness_weights() const { return weights_; }
  const std::vector<std::vector<float>>& cosine_table() const { return table_; }
  const std::vector<float>& lifter() const { return lifter_; }

 private:
  void ComputeWeights();

  PlpCepstrumParams params_;
  int32_t channels_ = 0;    // M
  int32_t order_ = 0;       // p
  int32_t num_coeffs_ = 0;  // coeff_count
  int32_t num_outputs_ = 0;
  int32_t first_ = 0;  // index of the first output cepstrum
  std::vector<float> centres_;
  std::vector<float> weights_;
  std::vector<std::vector<float>> table_;
  // table_ by columns (column j holds t[0 … p][j]), stride_ apart.
  std::vector<float> columns_;
  int32_t stride_ = 0;
  std::vector<float> lifter_;
  // Per-frame work space.
  std::vector<float> r_;
  std::vector<float> k_;
  std::vector<float> a_;
  std::vector<float> copy_;
  std::vector<float> spectrum_;
  std::vector<float> cepstrum_;
  bool configured_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_PLP_CEPSTRUM_H_
