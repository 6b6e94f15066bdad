/*
 * Scores feature frames with a neural network and emits one output frame per input frame, as
 * costs, probabilities or raw activations. Init checks the parameters, then loads the network and
 * the optional priors and normalisation; data and signals are refused until it has succeeded. With
 * a sequence length of 1, ProcessData runs each frame at once. With a longer one, frames and
 * signals gather in the pending queues until a signal ends the segment, when ProcessSignal has
 * RunBatch score them together and releases everything in arrival order. RunBatch relies on the
 * pending inputs and outputs matching one to one.
 */
#include "speech/vesko3/lstm/lstm_compute_stream.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// The shortest text that reads back as the same float.
std::string FloatText(float value) {
  // The shortest form of a float is well under 32 characters. to_chars writes no terminating zero,
  // so the string is built from the end pointer it returns.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

Res InitError(const std::string& text) { return Res(INITIALIZATION_ERROR, text); }

// The phone library computes the logarithms and exponentials of the
// conversion and of the priors in float, the engine library in double.
#ifdef SPEECH_PHONE_RECOGNIZER
using MathReal = float;
#else
using MathReal = double;
#endif
// The cast comes before the call because the argument's type picks the overload: the phone build
// computes in float throughout, the engine build in double.
MathReal LogReal(double value) { return std::log(static_cast<MathReal>(value)); }
float Log(double value) { return static_cast<float>(LogReal(value)); }
float Exp(double value) { return static_cast<float>(std::exp(static_cast<MathReal>(value))); }

// An utterance end closes a segment, and so does a flush marked end_of_segment; a plain flush is
// passed on like other signals.
bool EndsSegment(const Signal& signal) {
  if (dynamic_cast<const UtteranceEndSignal*>(&signal) != nullptr) return true;
  const auto* flush = dynamic_cast<const FlushSignal*>(&signal);
  return flush != nullptr && flush->end_of_segment;
}

}  // namespace

LstmComputeStream::LstmComputeStream() = default;
LstmComputeStream::~LstmComputeStream() = default;

// Clears what an earlier Init left behind, the not-ready status included, so a stream can recover
// by being initialised again.
Res LstmComputeStream::Init(const Params& params) {
  not_ready_ = Res();
  frames_since_reset_ = 0;
  frames_below_threshold_ = 0;
  Res res = InitStream(params);
  // A stream whose Init failed has no runner, so that it cannot run.
  if (res.IsError()) runner_.reset();
#ifdef SPEECH_PHONE_RECOGNIZER
  // A resource that is not defined leaves the stream not ready rather than
  // failing the pipeline; its frames then get the lookup's status.
  if (res.Is(RESOURCE_NOT_DEFINED)) {
    LOG(WARNING) << "LstmComputeStream " << name() << " is not ready: " << res.Message();
    // The runner is already gone at this point, so ProcessData and ProcessSignal must test this
    // status before they test the runner.
    not_ready_ = res;
    return Res();
  }
#endif
  return res;
}

Res LstmComputeStream::NotInitialised() const {
  return Res(GENERIC_STREAM_FAILURE, "LstmComputeStream " + name() + " is not initialised");
}

// Checks what the parameters alone can show first, then loads the network, then checks what
// depends on its widths. An early return can leave members half set; Init makes that harmless by
// dropping the runner.
Res LstmComputeStream::InitStream(const Params& params) {
  if (!params.HasExtension(LstmComputeStreamParams::id)) {
    return InitError("No parameters provided for LstmComputeStream: " + name());
  }
  // A copy of its own, because the deprecated integer scale is written back into it below.
  params_ = params.GetExtension(LstmComputeStreamParams::id);
  // The deprecated fields are read only to convert or refuse them.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  if (params_.has_int32_ctc_blank_scale()) {
    if (params_.has_ctc_blank_scale()) {
      return InitError(
          "Must specify exactly one of ctc_blank_scale and int32_ctc_blank_scale in params for "
          "LstmComputeStream: " +
          name());
    }
    LOG(WARNING) << "Use of int32_ctc_blank_scale is deprecated. Use ctc_blank_scale instead.";
    // From here on the code looks at ctc_blank_scale alone; an integer scale of 3 acts just like
    // 3.0.
    params_.set_ctc_blank_scale(static_cast<float>(params_.int32_ctc_blank_scale()));
  }
  if (params_.has_serialized_model_ref()) {
    return InitError(
        "Serialized Model is not supported anymore (see deprecated field in protocol buffer). "
        "Instead provide a Neural Network resource via neural_network_config_ref");
  }
#pragma clang diagnostic pop
  if (!params_.has_neural_network_config_ref()) {
    return InitError(
        "Must provide a reference to a Neural Network resource in params for LstmComputeStream: " +
        name());
  }
  const int blank = params_.ctc_blank_index();
  // The number of outputs is not known yet, so only a negative index can be refused here; the
  // upper bound is checked once the network is loaded.
  if (params_.normalize_with_ctc_blank() && blank < 0) {
    return InitError(absl::StrCat("Must provide a valid ctc_blank_index (provided: ", blank,
                                  ") if normalize_with_ctc_blank is true."));
  }
  if (params_.has_ctc_blank_scale()) {
    if (blank < 0) {
      return InitError(absl::StrCat("Must provide a valid ctc_blank_index (provided: ", blank,
                                    ") if ctc_blank_scale is provided."));
    }
    // Written as a negation so that NaN is refused too. RunBatch takes the logarithm of this
    // value.
    if (!(params_.ctc_blank_scale() > 0)) {
      return InitError("Must provide a positive value for ctc_blank_scale");
    }
  }
  const float lm_weight = params_.lm_weight();
  // A negative weight gets its own message; zero and NaN pass this line and are caught by the next
  // test.
  if (lm_weight < 0) return InitError("lm_weight must be non-negative");
  // Every cost is divided by it.
  if (!(lm_weight > 0)) {
    return InitError("lm_weight must be positive (provided: " + FloatText(lm_weight) +
                     ") in params for LstmComputeStream: " + name());
  }
  // Only a warning, since the weight still has an effect: it divides the probabilities. A weight
  // of 2 turns 0.5 into 0.25.
  if (lm_weight != 1 && !params_.output_negative_log_probs()) {
    LOG(WARNING) << "Using lm_weight (" << FloatText(lm_weight)
                 << ") but output_negative_log_probs is false";
  }
  // Raw activations are copied without any arithmetic, so a weight would silently do nothing.
  if (lm_weight != 1 && params_.output_raw_activations()) {
    return InitError("Using lm_weight (" + FloatText(lm_weight) +
                     ") but output_raw_activations is true");
  }
  if (!params_.output_negative_log_probs() && params_.output_raw_activations()) {
    return InitError(
        "output_negative_log_probs has a non default value (0) but output_raw_activations is "
        "true");
  }
  // With no frame in a sequence nothing would ever be scored.
  if (params_.expected_sequence_length() < 1) {
    return InitError(absl::StrCat("expected_sequence_length must be at least 1 (provided: ",
                                  params_.expected_sequence_length(),
                                  ") in params for LstmComputeStream: ", name()));
  }

  CHECK(GetResourceManager() != nullptr) << "'GetResourceManager()' Must be non NULL";
  const std::string& ref = params_.neural_network_config_ref();
  // Cleared first so that the null test after the lookup cannot be satisfied by the pointer of an
  // earlier Init.
  network_ = nullptr;
  RETURN_IF_ERROR(GetResourceManager()->GetResource(ref, &network_));
  if (network_ == nullptr) {
    return InitError("Cannot load neural network resource in stream: " + name() +
                     " from ref: " + ref);
  }
#ifdef SPEECH_PHONE_RECOGNIZER
  runner_.reset(network_->CreateInferenceRunner());
  if (runner_ == nullptr) {
    // The runner is missing either way; the model file name only selects the more helpful message.
    if (!network_->accelerator_model_file().empty()) {
      return InitError("LstmComputeStream " + name() + ": resource '" + ref +
                       "' names an accelerator model (" + network_->accelerator_model_file() +
                       "), and no accelerator service is available to run it");
    }
    return InitError("LstmComputeStream " + name() + ": the network of resource '" + ref +
                     "' cannot be run");
  }
  int input_rank = 0;
  int output_rank = 0;
  const int* input_dims = runner_->GetInputDims(&input_rank);
  const int* output_dims = runner_->GetOutputDims(&output_rank);
  // The widths are read at index rank - 1, so a rank of 0 has to be refused before that.
  if (input_rank < 1 || output_rank < 1) {
    return InitError("LstmComputeStream " + name() + ": the network of resource '" + ref +
                     "' reports no input or output shape");
  }
  n_inputs_ = input_dims[input_rank - 1];
  n_outputs_ = output_dims[output_rank - 1];
  // Three dimensions mean that one run can take several frames; the last dimension is the width of
  // a frame in either case.
  has_sequence_dimension_ = input_rank == 3;
  if (has_sequence_dimension_ && params_.has_expected_sequence_length()) {
    runner_->SetSequenceLength(params_.expected_sequence_length(), false);
  }
  // Without a sequence dimension the input buffer holds one frame.
  if (!has_sequence_dimension_ && params_.expected_sequence_length() > 1) {
    return InitError(absl::StrCat("expected_sequence_length ", params_.expected_sequence_length(),
                                  " needs a network with a sequence dimension; the network of "
                                  "resource '",
                                  ref, "' runs one frame at a time"));
  }
  // Zero turns the posterior reset off, and the index is then not used. Otherwise
  // ApplyPosteriorReset reads it from every frame it examines without a bounds check.
  if (params_.min_frames_before_reset() != 0 &&
      (params_.posterior_index() < 0 || params_.posterior_index() >= n_outputs_)) {
    return InitError(absl::StrCat("posterior_index (", params_.posterior_index(),
                                  ") must refer to an output of the network (", n_outputs_,
                                  ") in params for LstmComputeStream: ", name()));
  }
#else
  const kefo::NeuralNetworkConfig* config = network_->GetNeuralNetworkConfig();
  runner_.reset(kefo::InferenceEngine::createRunner(*config, 1, 1,
                                                     params_.expected_sequence_length()));
  if (runner_ == nullptr) {
    return InitError("LstmComputeStream " + name() + ": the network of resource '" + ref +
                     "' cannot be run");
  }
  n_inputs_ = config->n_inputs;
  n_outputs_ = config->n_outputs;
#endif

  // An empty table is how RunBatch knows that there are no priors, so the values of an earlier
  // Init must not survive here.
  log_priors_.clear();
  if (params_.has_lstm_prior_ref()) RETURN_IF_ERROR(LoadPriors());
  normalisation_ = nullptr;
  if (params_.normalize_input_frames()) RETURN_IF_ERROR(LoadNormalisation());

  if (params_.has_ctc_blank_scale() || params_.normalize_with_ctc_blank()) {
    // Now the width is known: with 40 outputs the blank may be 0 to 39. RunBatch reads the blank's
    // value directly, so an index outside would read beyond the frame.
    if (blank < 0 || blank >= n_outputs_) {
      return InitError(absl::StrCat(
          "ctc_blank_index (", blank,
          ") must refer to a valid index of the lstm output frame vector (", n_outputs_,
          ") dimensions if using ctc_blank_scale or normalize_with_ctc_blank is true"));
    }
  }
  // Frames gathered before this Init were sized for the previous network and must not reach the
  // new one.
  DropPending();
  return Res();
}

// Builds one log prior per network output. Priors are collected by label, matched to outputs
// through the symbol table, normalised by their sum and scaled by prior_smoothing. Priors of 3 for
// "a" and 1 for "sil", with no deweighting, sum to 4, so "a" gets log(0.75), about -0.288, or
// -0.144 with a smoothing of 0.5.
Res LstmComputeStream::LoadPriors() {
  const std::string& ref = params_.lstm_prior_ref();
  const LstmPrior* priors = nullptr;
  RETURN_IF_ERROR(GetResourceManager()->GetResource(ref, &priors));
  if (priors == nullptr) return InitError("Cannot load LstmPrior resource in from ref: " + ref);
  const std::string where = "LstmPrior resource '" + ref + "' of LstmComputeStream " + name();
  std::map<std::string, float> label_priors;
  for (int i = 0; i < priors->label_prior_size(); ++i) {
    const LstmPrior::LabelPrior& entry = priors->label_prior(i);
    if (!entry.has_label() || !entry.has_prior()) {
      return InitError(absl::StrCat(where, ": label_prior ", i, " has no ",
                                    entry.has_label() ? "prior" : "label",
                                    "; every label_prior needs a label and a prior"));
    }
    // A prior is a probability on any scale: 0, a negative or a non-finite
    // value has no logarithm the costs could use.
    if (!(entry.prior() > 0.0f) || !std::isfinite(entry.prior())) {
      return InitError(absl::StrCat(where, ": label_prior ", i, " ('", entry.label(),
                                    "') has prior ", FloatText(entry.prior()),
                                    "; every prior must be finite and > 0"));
    }
    // A repeated label replaces the earlier value and leaves the map one entry short: three
    // entries with one repeat count as 2 labels and are refused against 3 symbols.
    label_priors[entry.label()] = entry.prior();
  }
  // A resource without entries means no priors; the symbol table is then not needed and not looked
  // up.
  if (label_priors.empty()) return Res();

  const nlp_fst::SymbolTable* symbols = nullptr;
  RETURN_IF_ERROR(GetResourceManager()->GetResource(params_.output_symbol_table_ref(), &symbols));
  if (symbols == nullptr) {
    return InitError("Cannot load output symbol table in stream: " + name() +
                     " from ref: " + params_.output_symbol_table_ref());
  }
  if (static_cast<int64_t>(label_priors.size()) != symbols->NumSymbols()) {
    return InitError(absl::StrCat(where, ": priors of ", label_priors.size(),
                                  " labels for the ", symbols->NumSymbols(),
                                  " symbols of output symbol table '",
                                  params_.output_symbol_table_ref(),
                                  "'; they must be as many"));
  }
  // The conversion reads the log prior of output k at key k.
  bool keys_fit = symbols->NumSymbols() == n_outputs_;
  // The symbol keys become indices into log_priors_ below, so one key outside the range would
  // write beyond the table.
  for (auto it = symbols->begin(); keys_fit && it != symbols->end(); ++it) {
    keys_fit = it->Label() >= 0 && it->Label() < n_outputs_;
  }
  if (!keys_fit) {
    return InitError(absl::StrCat("Output symbol table '", params_.output_symbol_table_ref(),
                                  "' of LstmComputeStream: ", name(),
                                  " must have one symbol per network output, keys 0 to ",
                                  n_outputs_ - 1));
  }

  // The two count checks above make this size equal to n_outputs_, which RunBatch relies on when
  // it indexes by output.
  log_priors_.assign(label_priors.size(), 0.0f);
  // A deweight of 0 gives a factor of 1, and 0.693 gives about one half.
  const float deweight = Exp(-double{params_.silence_prior_deweight()});
  double sum = 0;
  for (auto it = symbols->begin(); it != symbols->end(); ++it) {
    const std::string symbol = it->Symbol();
    const auto found = label_priors.find(symbol);
    if (found == label_priors.end()) {
      log_priors_.clear();
      return InitError("Could not find symbol: " + symbol + " in prior map");
    }
    float p = found->second;
    // Applies to every symbol that starts with "sil". The reduced value also goes into the sum, so
    // the normalisation accounts for the deweighting.
    if (symbol.compare(0, 3, "sil") == 0) p *= deweight;
    log_priors_[it->Label()] = Log(p);
    sum += p;
  }
  // Each prior was positive on its own, but a very large deweight can bring the factor down to 0.
  // The sum is tested because its logarithm is taken next.
  if (!(sum > 0.0)) {
    log_priors_.clear();
    return InitError(absl::StrCat(where, ": the priors sum to ", FloatText(static_cast<float>(sum)),
                                  "; their sum must be > 0"));
  }
  const float log_sum = Log(sum);
  // Subtracting the log of the sum divides each prior by the total, so the scale of the resource
  // does not matter.
  for (float& v : log_priors_) v = (v - log_sum) * params_.prior_smoothing();
  return Res();
}

Res LstmComputeStream::LoadNormalisation() {
  if (!params_.has_input_mean_stddev_ref()) {
    return InitError("No means and standard deviations have been provided in the parameters.");
  }
  const lstm::MeanStdDev* table = nullptr;
  RETURN_IF_ERROR(GetResourceManager()->GetResource(params_.input_mean_stddev_ref(), &table));
  if (table == nullptr) {
    return InitError("Cannot load MeanStdDev resource in stream: " + name() +
                     " from ref: " + params_.input_mean_stddev_ref());
  }
  const std::string where = "MeanStdDev resource '" + params_.input_mean_stddev_ref() +
                            "' of LstmComputeStream " + name();
  if (table->mean_size() != table->std_dev_size()) {
    return InitError(absl::StrCat(where, ": ", table->mean_size(), " means and ",
                                  table->std_dev_size(),
                                  " std_dev values; they must be as many"));
  }
  // RunBatch indexes both lists by input position without checking, so their length has to equal
  // the input width.
  if (table->mean_size() != n_inputs_) {
    return InitError(absl::StrCat(where, ": ", table->mean_size(), " means for a network of ",
                                  n_inputs_, " inputs (n_inputs); there must be one per input"));
  }
  // Checked once here rather than for every frame.
  for (int i = 0; i < table->std_dev_size(); ++i) {
    // Negated so that NaN is refused along with zero and negative values; each of these is a
    // divisor.
    if (!(table->std_dev(i) > 0)) {
      return InitError(absl::StrCat(where, ": std_dev(", i, ") is ",
                                    FloatText(table->std_dev(i)),
                                    "; every std_dev must be > 0"));
    }
  }
  // Set only after all checks have passed. The table is not copied, so the resource must stay
  // alive while the stream runs.
  normalisation_ = table;
  return Res();
}

// Takes one frame and prepares its output. With a sequence length of 1 the result goes out in the
// same call; otherwise nothing is queued here, and ProcessSignal runs whatever has gathered when
// the segment ends.
Res LstmComputeStream::ProcessData(InputPtr input, OutputQueue* queue) {
  if (not_ready_.IsError()) return not_ready_;
  if (runner_ == nullptr) return NotInitialised();
  const size_t size = input->GetFrame().size();
  if (size == 0) {
    return Res(STREAM_INVALID_FRAME_DIMENSION, "Frame Vector size must be > 0, was 0.");
  }
  if (size != static_cast<size_t>(n_inputs_)) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat("Frame Vector dimension must be ", n_inputs_, " and is ", size,
                            "; Ensure your configuration is set appropriately."));
  }
  auto output = std::make_shared<Frame>();
  // Read before the input is moved into the pending queue below.
  output->timestamp = input->timestamp;
  output->index = input->index;
  output->SetDimension(n_outputs_);
  // The two queues grow together: RunBatch writes the scores of input k into output k.
  pending_inputs_.push_back(std::move(input));
  pending_outputs_.push_back(output);
  if (params_.expected_sequence_length() == 1) {
    // The local pointer and the pending queue share one frame, so what RunBatch writes is visible
    // in the output queued next. On failure RunBatch has emptied the queues itself.
    RETURN_IF_ERROR(RunBatch());
    queue->push_back(std::move(output));
    pending_inputs_.clear();
    pending_outputs_.clear();
  }
  return Res();
}

// Passes signals on without letting them overtake frames that came earlier. With a sequence length
// of 1 no frame is waiting, so the signal goes straight out; otherwise it waits for the end of its
// segment.
Res LstmComputeStream::ProcessSignal(SignalPtr signal, OutputQueue* queue) {
  // Not ready: no frame was ever taken, so signals keep their order.
  if (not_ready_.IsError()) {
    queue->push_back(std::move(signal));
    return Res();
  }
  if (runner_ == nullptr) return NotInitialised();
  const bool ends_segment = EndsSegment(*signal);
  // The position is the signal's place among all pending items. Two frames, a signal, a frame and
  // the closing signal give the two signals positions 2 and 4. The pointer is copied rather than
  // moved because the end of this method may still need it.
  pending_signals_.emplace_back(
      static_cast<int32_t>(pending_outputs_.size() + pending_signals_.size()), signal);
  if (ends_segment) {
    if (params_.expected_sequence_length() > 1) {
      RETURN_IF_ERROR(RunBatch());
      const size_t total = pending_outputs_.size() + pending_signals_.size();
      // Rebuilds the arrival order: a signal is taken when its recorded position comes up, an
      // output frame otherwise. The closing signal is last, since nothing can be recorded after
      // it.
      for (size_t i = 0; i < total; ++i) {
        if (!pending_signals_.empty() &&
            pending_signals_.front().first == static_cast<int32_t>(i)) {
          queue->push_back(std::move(pending_signals_.front().second));
          pending_signals_.pop_front();
        } else {
          queue->push_back(std::move(pending_outputs_.front()));
          pending_outputs_.pop_front();
        }
      }
      // The loop has emptied the outputs and signals; this also releases the inputs, which were
      // kept for the run.
      DropPending();
    }
#ifdef SPEECH_PHONE_RECOGNIZER
    // Comes after the run, so that the segment is scored with its own history and the next one
    // starts afresh. Here the parameters may ask for the state to be carried over; the engine
    // build resets it at each segment end.
    if (params_.reset_state()) runner_->ResetState();
#else
    runner_->ResetState();
#endif
  }
  // The copy in the pending queue is dropped, because the signal has just been queued directly.
  if (params_.expected_sequence_length() == 1) {
    queue->push_back(std::move(signal));
    pending_signals_.clear();
  }
  return Res();
}

// The queues are emptied together because signal positions count entries in both the output and
// the signal queue; clearing just one would put later items out of order.
void LstmComputeStream::DropPending() {
  pending_inputs_.clear();
  pending_outputs_.clear();
  pending_signals_.clear();
}

// Scores the pending inputs in one run and writes the results into the pending outputs, leaving
// the queues for the caller to release. If the network refuses the length or fails to run, it
// drops the queues and resets the recurrent state, so later frames do not continue from a broken
// segment.
Res LstmComputeStream::RunBatch() {
  // A segment may consist of signals alone; that is a success with nothing to score.
  if (pending_inputs_.empty()) return Res();
  const int n = static_cast<int>(pending_inputs_.size());
  // Segments differ in length, so the network is set to the actual number of frames before its
  // input buffer is fetched.
  if (has_sequence_dimension_ && !runner_->SetSequenceLength(n, false)) {
    DropPending();
    runner_->ResetState();
    return Res(GENERIC_STREAM_FAILURE,
               absl::StrCat("LstmComputeStream: the network refused a sequence of ", n,
                            " frames"));
  }
  runner_->ClearBatches();
  float* in = runner_->GetInputBuffer(0);
  // Frames are laid end to end, so frame k starts at k * n_inputs_.
  for (const auto& frame : pending_inputs_) {
    const std::vector<float>& x = frame->GetFrame();
    if (normalisation_ != nullptr) {
      for (int i = 0; i < n_inputs_; ++i) {
        // An input of 5 with mean 3 and deviation 2 becomes 1. The frame itself is left unchanged,
        // as the result goes to the network's buffer.
        in[i] = (x[i] - normalisation_->mean(i)) / normalisation_->std_dev(i);
      }
    } else {
      std::copy(x.begin(), x.begin() + n_inputs_, in);
    }
    in += n_inputs_;
  }
  // Outputs of a failed run are not trusted; the segment is dropped.
  if (!runner_->Run()) {
    DropPending();
    runner_->ResetState();
    return Res(GENERIC_STREAM_FAILURE, "LstmComputeStream: network run failed");
  }

  const float* y = runner_->GetOutputBuffer(0);
  const bool raw = params_.output_raw_activations();
  const bool costs = params_.output_negative_log_probs();
  const bool has_scale = params_.has_ctc_blank_scale();
  const bool blank_norm = params_.normalize_with_ctc_blank();
  const int blank = params_.ctc_blank_index();
  const double log_scale = has_scale ? LogReal(params_.ctc_blank_scale()) : 0.0;
  const float lm_weight = params_.lm_weight();
  const double log_lm_weight = LogReal(lm_weight);
  const bool priors = !log_priors_.empty();
  for (const auto& output : pending_outputs_) {
    float* v = output->MutableFrame()->data();
    int nans = 0;
    for (int i = 0; i < n_outputs_; ++i) {
      // Tested first, so raw output bypasses everything below, including the replacement of NaN.
      if (raw) {
        v[i] = y[i];
      } else if (std::isnan(y[i])) {
        ++nans;
        // A NaN becomes an unlikely label, with a high cost or zero probability, so that it does
        // not spread into later arithmetic.
        v[i] = costs ? 30.0f : 0.0f;
      } else if (costs) {
        // Very unlikely labels get a flat cost of 30. The continue skips the blank handling, the
        // priors and the weight, so the value is 30 whatever those are; exactly -30 still takes
        // the normal path.
        if (y[i] < -30.0f) {
          v[i] = 30.0f;
          continue;
        }
        float m = y[i];
        // A scale divides the blank's probability: with scale 2, a log-probability of -1 becomes
        // about -1.693. When blank normalisation is also on, the blank takes this branch and the
        // other labels take the next.
        if (has_scale && i == blank) {
          m = static_cast<float>(double{m} - log_scale);
        } else if (blank_norm) {
          // Uses the network's own output for the blank, not the converted value, so the position
          // of the blank in the loop does not matter. A label at -3 with the blank at -1 becomes
          // -2, a cost of 2 before priors and weight.
          m -= y[blank];
        }
        float cost = -m;
        // Adding the log prior to a cost divides the probability by the prior. With y = -2 and a
        // log prior of -1.5 the cost is 0.5, and a weight of 0.5 then makes it 1.
        if (priors) cost += log_priors_[i];
        v[i] = cost / lm_weight;
      } else {
        // Equals the probability divided by lm_weight. The blank settings and the priors apply to
        // costs and have no part here.
        v[i] = Exp(double{y[i]} - log_lm_weight);
      }
    }
    // Counted over the frame, so a broken frame gives one log entry rather than one per output.
    if (nans > 0) {
      LOG(ERROR) << "Nans detected during inference time for " << nans
                 << " entries in output vector.";
    }
    y += n_outputs_;
  }
  // Needs the converted values, so it has to follow the loop; the threshold is therefore compared
  // with whatever form of output was chosen.
  ApplyPosteriorReset();
  return Res();
}

// Resets the recurrent state after enough consecutive frames in which the watched output stays
// below the threshold. With a minimum of 3 frames and 2 needed below, frames 1 and 2 are not
// examined, 3 and 4 are counted, and the reset follows frame 4. Both counters carry over from one
// batch to the next. Outside the phone build the body is empty.
void LstmComputeStream::ApplyPosteriorReset() {
#ifdef SPEECH_PHONE_RECOGNIZER
  const int min_frames = params_.min_frames_before_reset();
  if (min_frames == 0) return;
  for (const auto& output : pending_outputs_) {
    ++frames_since_reset_;
    // The current frame is already counted, so with a minimum of 3 the third frame is the first to
    // be examined.
    if (frames_since_reset_ < min_frames) continue;
    // posterior_index is checked against the width in Init.
    const float watched = output->GetFrame()[params_.posterior_index()];
    if (watched < params_.reset_decision_threshold()) {
      ++frames_below_threshold_;
    } else {
      // One frame at or above the threshold starts the count again, and so does a NaN, for which
      // the comparison is false.
      frames_below_threshold_ = 0;
    }
    if (frames_below_threshold_ >= params_.num_frames_below_threshold_before_reset()) {
      // The batch has already been scored, so the reset affects the next run and not the remaining
      // frames of this one. Clearing both counters makes the minimum apply anew.
      runner_->ResetState();
      frames_since_reset_ = 0;
      frames_below_threshold_ = 0;
    }
  }
#endif
}

REGISTER_CLASS(LstmComputeStream);

}  // namespace vesko
