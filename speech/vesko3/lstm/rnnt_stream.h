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
// Init fails with INITIALIZATION_ERROR without parameters, with an
// eos_frame_repetition above kMaxEosFrameRepetition (the stream queues all
// the padding of a segment end at once), when the
// normalisation table is shorter than the encoder's input and when the
// encoder's network resource makes no runner (an accelerator model, which
// nothing here runs, or a network the kefo engine refuses); a frame of
// another width gives STREAM_INVALID_FRAME_DIMENSION, and any input to a
// stream whose Init failed GENERIC_STREAM_FAILURE. A missing resource
// manager or network configuration is a fatal error.
//
// vesko::RnntDecoderStream: runs the RNN-T beam search over encoder frames
// and hands out recognition events (MessageObject<RecognitionEvent>): a
// partial result after every frame, with the text of every n-best entry and
// its beam cost, and one final result at the end of input whose end time is
// frames x output_frame_rate_msec. Signals are read past: they do not reset
// the search and are not handed on, so that the stream's output is events
// alone (as the recognizer's event output takes it); every Read after the
// final event is END_OF_STREAM (and writes the two networks' inference logs
// when rnnt_inference_log_dir is set). vesko::RnntSemanticInfoDecoderStream
// splits each final hypothesis into a transcript and semantic records when
// its parameters carry the label conversion's.
//
// Configuration errors (no parameters, a start label the prediction network
// cannot take, a smoothing temperature of 0 or NaN, conversion symbols the
// table lacks, a network resource that makes no runner) fail Init with
// INITIALIZATION_ERROR; a frame of another width is
// STREAM_INVALID_FRAME_DIMENSION, an object that is neither frame nor signal
// UNEXPECTED_INPUT, a label without a symbol GENERIC_STREAM_FAILURE, and
// so is a prediction or joint network that fails to run (the error names
// it and is logged).
#ifndef SPEECH_VESKO3_LSTM_RNNT_STREAM_H_
#define SPEECH_VESKO3_LSTM_RNNT_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/kefo/engines/net/inference_log_proto.h"
#include "speech/lstm/mean_stddev.pb.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/s2p/inference/label_ids_to_semantic_info_converter.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/pipeline/stream.h"
#include "speech/vesko3/lstm/kefo_beam_search.h"
#include "speech/vesko3/lstm/kefo_rnnt.h"
#include "speech/vesko3/lstm/kefo_util.h"
#include "speech/vesko3/lstm/lstm_resources.h"
#include "speech/vesko3/lstm/rnnt_stream_params.pb.h"

namespace vesko {

class RnntEncoderStream : public SignalComputeStream<Frame> {
 public:
  static constexpr int kMaxEosFrameRepetition = 1000;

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

class RnntDecoderStream : public TransitStream {
 public:
  using NBest = std::vector<speech::KefoBeamSearch::Hypothesis>;

  RnntDecoderStream();
  ~RnntDecoderStream() override;

  Res Init(const Params& params) override;
  Res Read(ObjectPtr* out) override;

  // The text of one label sequence (its start label included); false with
  // *error when a label has no symbol.
  static bool LabelText(const std::vector<int32_t>& labels, const nlp_fst::SymbolTable& symbols,
                        bool is_grapheme_model, bool remove_spoken_punctuation,
                        std::string* text, std::string* error);

 protected:
  virtual Res MakePartialEvent(const NBest& nbest, const nlp_fst::SymbolTable& symbols,
                               std::unique_ptr<RecognitionEvent>* event);
  virtual Res MakeFinalEvent(const NBest& nbest, int32_t frames,
                             std::unique_ptr<RecognitionEvent>* event);
  // Result times and event type of a final event.
  void FinishFinalEvent(int32_t frames, RecognitionEvent* event) const;
  Res TextOf(const std::vector<int32_t>& labels, std::string* text) const;
  // Makes Read refuse: for an Init that fails after the base one succeeded.
  void Uninitialise();

  bool finished_ = false;
  RnntDecoderStreamParams params_;
  const nlp_fst::SymbolTable* symbol_table_ = nullptr;

 private:
  Res WriteLogs();

  std::unique_ptr<speech::KefoRnnt> rnnt_;
  std::unique_ptr<speech::KefoBeamSearch> search_;
  const NeuralNetworkResource* decoder_network_resource_ = nullptr;
  const NeuralNetworkResource* joint_network_resource_ = nullptr;
  kefo::InferenceLogProto decoder_inference_log_;
  kefo::InferenceLogProto joint_inference_log_;
};

class RnntSemanticInfoDecoderStream : public RnntDecoderStream {
 public:
  RnntSemanticInfoDecoderStream();
  ~RnntSemanticInfoDecoderStream() override;

  Res Init(const Params& params) override;

 protected:
  Res MakeFinalEvent(const NBest& nbest, int32_t frames,
                     std::unique_ptr<RecognitionEvent>* event) override;

 private:
  RnntSemanticInfoDecoderStreamParams semantic_params_;
  std::unique_ptr<speech::s2p::LabelIdsToSemanticInfoConverter> converter_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_RNNT_STREAM_H_
