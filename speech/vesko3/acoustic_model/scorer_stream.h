// vesko::ScorerStream: turns feature frames into frames of acoustic-state
// costs. Every input frame gives one output frame whose value j is the cost
// of state j of a Gaussian-mixture model (a new, untagged frame with the
// input's index and timestamp).
//
// Frames are buffered and scored num_batch_frames at a time, state by state
// over the whole batch, so the scorer and the Gaussian selection work over a
// contiguous frame range. Every signal first scores what is buffered and then
// passes; frames still buffered when the input ends are not scored.
//
// Channel k of an input frame is the feature vector of regression class k
// and its channel scalar k that class's log-determinant; a frame with one
// channel serves a model without a transform.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_SCORER_STREAM_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_SCORER_STREAM_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/acoustic_model/acoustic_model_interface.h"
#include "speech/vesko3/acoustic_model/scorer_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/frame_buffer.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"

namespace vesko {

template <typename S>
class ScorerStream : public SignalComputeStream<Frame> {
 public:
  using Model = speech::AcousticModelInterface<float, S>;

  // Reads ScorerParams (defaults when absent), looks the model up by
  // acoustic_model_ref and calls InitScorers.
  Res Init(const Params& params) override;
  // Makes the frame buffer, the scorer clone and, when asked for and the
  // model has one, the selection clone. The model must outlive the stream.
  Res InitScorers(const Model& model, const ScorerParams& params);

  // Buffers the frame and scores the batch once the buffer is full. A frame
  // that does not cover the model fails with STREAM_INVALID_FRAME_DIMENSION
  // and is not buffered.
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // Scores whatever is buffered, then forwards the signal.
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override;

  // Scores every buffered frame, appends one cost frame per buffered frame
  // to queue in frame order and empties the buffer.
  virtual Res ComputeFrames(OutputQueue* queue);

  int32_t NumStates() const;

 private:
  // Checks that frame has the channels and values the scorer reads.
  Res CheckFrame(const Frame& frame) const;

  ScorerParams params_;
  std::unique_ptr<FrameBuffer> frame_buffer_;
  std::unique_ptr<speech::AcousticScorerInterface<float, S>> scorer_;
  std::unique_ptr<speech::GaussSelectionInterface<float>> gauss_selection_;
  // What the scorer reads of a frame: channels 0 ... required_channels_ - 1,
  // each of at least required_dimension_ values (0 and 0 for a model whose
  // tables this stream cannot see).
  int32_t required_channels_ = 0;
  int32_t required_dimension_ = 0;
  // Index and timestamp of each buffered frame, oldest first.
  std::vector<std::pair<int32_t, int64_t>> buffered_;
  std::vector<S> scores_;
  FramePool frame_pool_;
};

using FloatScorerStream = ScorerStream<float>;

extern template class ScorerStream<float>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_SCORER_STREAM_H_
