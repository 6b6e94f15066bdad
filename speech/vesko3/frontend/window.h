// vesko::Window: pre-emphasis, optional fixed dither on (nearly) silent
// frames, and a window function over each raw-sample frame of the framer.
// One frame of N values out per frame in, N being the window length.
#ifndef SPEECH_VESKO3_FRONTEND_WINDOW_H_
#define SPEECH_VESKO3_FRONTEND_WINDOW_H_

#include <cstdint>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"
#include "speech/vesko3/frontend/window.pb.h"

namespace vesko {

class Window : public SingleFrameProcessor {
 public:
  // Length of the dither table.
  static constexpr int32_t kDitherTableSize = 16127;

  Res Init(const Params& params) override;
  Res ComputeFrame(const Frame& input, Frame* output) override;

  const std::vector<float>& weights() const { return weights_; }
  const std::vector<float>& dither_table() const { return dither_table_; }

  // The weights of type for n samples; false for an unknown type or a size
  // the type does not support.
  static bool ComputeWeights(WindowParams::WindowType type, int32_t n,
                             bool htk_form, float beta,
                             std::vector<float>* weights);
  // The dither table: standard normal values of the polar method over
  // MT19937 seeded with 5489.
  static std::vector<float> MakeDitherTable();

 private:
  WindowParams params_;
  float sample_rate_ = 0.0f;
  int32_t size_ = 0;  // N
  int32_t lag_ = 1;
  std::vector<float> weights_;
  std::vector<float> dither_table_;
  // Per-frame work space: the dither of the current frame, and N zeros for
  // frames without dither.
  std::vector<float> dither_;
  std::vector<float> zeros_;
  bool add_dither_ = false;
  bool configured_ = false;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_WINDOW_H_
