// vesko::Cepstrum: the discrete cosine transform of each log filter-bank
// frame, optionally followed by sinusoidal liftering. One frame in, one frame
// of coefficients out; the matrix and the lifter are computed once in Init.
#ifndef SPEECH_VESKO3_FRONTEND_CEPSTRUM_H_
#define SPEECH_VESKO3_FRONTEND_CEPSTRUM_H_

#include <cstdint>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/cepstrum.pb.h"

namespace vesko {

class Cepstrum : public SingleFrameProcessor {
 public:
  Res Init(const Params& params) override;
  Res ComputeFrame(const Frame& input, Frame* output) override;

  // K rows of C values: row k is coefficient k + first of the output.
  const std::vector<float>& matrix() const { return matrix_; }
  // K factors; empty when liftering is off.
  const std::vector<float>& lifter() const { return lifter_; }

 private:
  CepstrumParams params_;
  int32_t inputs_ = 0;   // C
  int32_t outputs_ = 0;  // K
  std::vector<float> matrix_;
  // The matrix by columns for the kernel: column j (one value per
  // coefficient) at j * stride_, zero-padded to stride_ values.
  std::vector<float> columns_;
  int32_t stride_ = 0;
  std::vector<float> lifter_;
  bool configured_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_CEPSTRUM_H_
