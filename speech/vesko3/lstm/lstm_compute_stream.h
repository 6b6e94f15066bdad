// vesko::LstmComputeStream: scores feature frames with a recurrent kefo
// network.
//
// Each input frame is normalised with the per-input mean and standard
// deviation of an "MeanStdDev" resource (unless normalize_input_frames is
// off), fed to the stream's own runner of a "NeuralNetworkResource", and
// turned into one output frame of per-label values: negative log scaled
// likelihoods (the network's outputs taken as log posteriors, minus the
// smoothed log priors of an "LstmPrior" resource), probabilities, or the
// raw activations. With expected_sequence_length 1 frames run one at a
// time and each output follows its input at once; with more, each segment
// runs as one sequence when it ends, and signals read meanwhile keep their
// positions among the frames. A segment ends at an utterance end or a flush
// marked end of segment; the recurrent state is reset there.
//
// Init refuses, with INITIALIZATION_ERROR, parameters and resources that
// cannot be run: a sequence length below 1, an lm_weight that is not
// positive, a network the engine refuses, a symbol table that does not name
// each output 0 .. n_outputs - 1 once, priors or normalisation tables that
// do not fit. A frame of the wrong size gives STREAM_INVALID_FRAME_DIMENSION
// and a failed network run GENERIC_STREAM_FAILURE, as does any input to a
// stream whose Init failed.
//
// In the phone library the runner comes from the network resource (a kefo
// or TensorFlow Lite network; a resource that cannot make one fails Init),
// the widths are the last dimensions of the runner's shapes, the recurrent
// state is reset at segment ends only with reset_state, and a watched
// output (posterior_index) below reset_decision_threshold for enough frames
// resets it too. A referenced resource that is not defined does not fail
// Init there: the stream is not ready, every frame gets the lookup's status
// and signals pass through.
#ifndef SPEECH_VESKO3_LSTM_LSTM_COMPUTE_STREAM_H_
#define SPEECH_VESKO3_LSTM_LSTM_COMPUTE_STREAM_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "speech/common/status.h"
#include "speech/kefo/inference_engine.h"
#include "speech/lstm/mean_stddev.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/frontend/base/signal_compute_stream.h"
#include "speech/vesko3/lstm/lstm_compute_stream_params.pb.h"
#include "speech/vesko3/lstm/lstm_resources.h"

namespace vesko {

class LstmComputeStream : public SignalComputeStream<Frame> {
 public:
  LstmComputeStream();
  ~LstmComputeStream() override;

  Res Init(const Params& params) override;
  Res ProcessData(InputPtr input, OutputQueue* queue) override;
  // Queues the signal; at a segment end runs and emits what is pending and
  // resets the recurrent state.
  Res ProcessSignal(SignalPtr signal, OutputQueue* queue);
  Res PushOutput(SignalPtr signal, OutputQueue* queue) override {
    return ProcessSignal(std::move(signal), queue);
  }

 private:
  Res InitStream(const Params& params);
  Res NotInitialised() const;
  Res LoadPriors();
  Res LoadNormalisation();
  // Runs the pending input frames and fills the pending output frames.
  Res RunBatch();
  // Forgets everything pending (after a failed run).
  void DropPending();
  // Phone library: the reset driven by the watched output of each frame
  // just computed.
  void ApplyPosteriorReset();

  LstmComputeStreamParams params_;
  std::unique_ptr<kefo::InferenceRunner> runner_;
  std::deque<std::shared_ptr<const Frame>> pending_inputs_;
  std::deque<std::shared_ptr<Frame>> pending_outputs_;
  std::deque<std::pair<int32_t, SignalPtr>> pending_signals_;
  std::vector<float> log_priors_;
  const NeuralNetworkResource* network_ = nullptr;
  const lstm::MeanStdDev* normalisation_ = nullptr;
  int n_inputs_ = 0;
  int n_outputs_ = 0;
  // Phone library: whether the runner's input has a sequence dimension; the
  // status of the lookup that left the stream not ready (OK when ready);
  // the counters of the posterior-driven reset.
  bool has_sequence_dimension_ = true;
  Res not_ready_;
  int frames_since_reset_ = 0;
  int frames_below_threshold_ = 0;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_LSTM_COMPUTE_STREAM_H_
