// vesko::RnntEncoderStream: turns acoustic feature frames into RNN-T encoder
// frames, one encoder step per frame.
//
// Each input frame is normalised with the per-dimension mean and standard
// deviation of an optional "MeanStdDev" resource and run through the
// stream's own runner of the encoder "NeuralNetworkResource"; the result
// leaves as a new frame with the input's time and index (tags are not
// copied). At a segment end (an utterance end, or a flush marked end of
// segment) the stream pushes eos_frame_repetition padding frames of
// eos_frame_value through the encoder, unnormalised and with the last
// frame's time and index, and resets the recurrent state once
// reset_period_ms of frame time (whole milliseconds) have passed since the
// last reset. With the rnnt_inference_log_dir setting the encoder's
// inference log is written at every utterance end to
//   <dir>/<encoder_network_ref>_log_<wall-clock microseconds>.proto
// with every '/' and NUL of the ref turned into '_', so the file stays in
// the directory.
//
// Init fails with INITIALIZATION_ERROR without parameters and when the
// normalisation table is shorter than the encoder's input; a frame of
// another width gives STREAM_INVALID_FRAME_DIMENSION, and any input to a
// stream whose Init failed GENERIC_STREAM_FAILURE. A missing resource
// manager, runner or network configuration is a fatal error.
#ifndef SPEECH_VESKO3_LSTM_RNNT_STREAM_H_
#define SPEECH_VESKO3_LSTM_RNNT_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/kefo/engines/net/inference_log_proto.h"
#include "speech/lstm/mean_stddev.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/lstm/kefo_util.h"
#include "speech/vesko3/lstm/lstm_resources.h"
#include "speech/vesko3/lstm/rnnt_stream_params.pb.h"

namespace vesko {

class RnntEncoderStream : public SignalComputeStream<Frame> {
 public:
  RnntEncoderStream();
  ~RnntEncoderStream() override;

  Res Init(const Params& params) override;
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // Segment-end handling, then the signal itself (held back when the
  // inference log cannot be written).
  Res ProcessSignal(SignalPtr signal, OutputQueue* queue);
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override {
    return ProcessSignal(std::move(signal), queue);
  }

  // The inference log's file name for the ref under `dir`.
  static std::string LogFilePath(const std::string& dir, const std::string& ref,
                                 int64_t micros);

 private:
  Res EncodeFrame(const Frame& input, bool normalise, OutputQueue* queue);
  // The status of input to a stream whose Init failed.
  Res NotInitialised() const;

  RnntEncoderStreamParams params_;
  std::unique_ptr<KefoNetwork> encoder_;
  const NeuralNetworkResource* encoder_network_resource_ = nullptr;
  int32_t output_dimension_ = 0;
  kefo::InferenceLogProto inference_log_;
  const lstm::MeanStdDev* input_mean_std_dev_ = nullptr;
  std::shared_ptr<Frame> padding_template_;
  int64_t last_frame_time_ = 0;
  int64_t last_reset_time_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_RNNT_STREAM_H_
