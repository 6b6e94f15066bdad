// vesko::ArithmeticStream: applies one element-wise operation, value (+) scalar,
// to every value of channel 0 of each input frame. The scalar is fixed in
// the parameters, or taken frame by frame from a second input stream whose
// frames hold one value (connected second, delivering frames and signals in
// step with the data stream). The output has one channel.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_ARITHMETIC_STREAM_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_ARITHMETIC_STREAM_H_

#include "speech/common/status.h"
#include "speech/vesko3/acoustic_model/arithmetic_stream.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/frame_processor.h"

namespace vesko {

class ArithmeticStreamUtil {
 public:
  using Operation = ArithmeticStreamParams::Operation;

  // Prepares value so that Apply needs one addition or multiplication for
  // the basic operations: negated for MINUS, inverted for DIVIDE.
  // INVALID_PARAMETER for a DIVIDE by 0 or a negative STABILIZED_LOG scalar.
  static Res SetScalar(Operation operation, float value, float* out_scalar);
  // Checks params and, for a fixed scalar, prepares it into *out_scalar.
  static Res InitOperation(const ArithmeticStreamParams& params, float* out_scalar);
  // *out = value (+) scalar, with scalar prepared by SetScalar.
  static Res Apply(Operation operation, float* out, float scalar, float value);
};

class ArithmeticStream : public JoinStreamFrameProcessor {
 public:
  Res Init(const Params& params) override;
  Res ComputeFrame(const FrameVector& input, Frame* output) override;

 private:
  ArithmeticStreamParams params_;
  float scalar_ = 0.0f;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_ARITHMETIC_STREAM_H_
