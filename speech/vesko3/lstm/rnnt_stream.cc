/*
 * Runs RNN-T recognition as pipeline streams. RnntEncoderStream passes each frame, normalised when
 * a table is configured, through the encoder network; at a segment end it can add padding frames
 * and reset the network state before it forwards the signal. RnntDecoderStream pulls encoded
 * frames through Read and feeds them to a beam search over the prediction and joint networks. It
 * returns a partial event per frame and one final event at the end of the stream, to which
 * RnntSemanticInfoDecoderStream can add semantic information. Init must build the networks first,
 * and the processing methods return an error without them.
 */
#include "speech/vesko3/lstm/rnnt_stream.h"

#include <cfloat>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "speech/s2p/speech_semantic_parsing.pb.h"
#include "base/commandlineflags.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// An utterance end always ends a segment, while a flush does so only when its end_of_segment flag
// is set. Other signals pass through the encoder without padding or a reset.
bool EndsSegment(const Signal& signal) {
  if (dynamic_cast<const UtteranceEndSignal*>(&signal) != nullptr) return true;
  const auto* flush = dynamic_cast<const FlushSignal*>(&signal);
  return flush != nullptr && flush->end_of_segment;
}

// Used only to give log files distinct names. Frame timing uses the frames' own timestamps
// instead.
int64_t WallClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The network configuration a logging runner is made of; INITIALIZATION_ERROR
// for a resource that holds none (a runner factory, a TFLite model).
Res LoggedNetworkConfig(const std::string& ref, const NeuralNetworkResource& resource,
                        const kefo::NeuralNetworkConfig** config) {
  *config = resource.GetNeuralNetworkConfig();
  // The configuration stays owned by the resource, so the caller must not free it.
  if (*config != nullptr) return Res();
  return Res(INITIALIZATION_ERROR,
             absl::StrCat("Network resource '", ref,
                          "' holds no network configuration to run with inference logging"));
}

}  // namespace

RnntEncoderStream::RnntEncoderStream() = default;
RnntEncoderStream::~RnntEncoderStream() = default;

// Replaces each slash and NUL in the ref by an underscore, so the result always stays one name
// below `dir`. With dir "/tmp", ref "a/b" and micros 5 it gives "/tmp/a_b_log_5.proto". The
// decoder stream names its logs with this function too.
std::string RnntEncoderStream::LogFilePath(const std::string& dir, const std::string& ref,
                                           int64_t micros) {
  // The ref comes from the pipeline definition: it names a file inside the
  // directory and nothing else.
  std::string name = ref;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return absl::StrCat(dir, "/", name, "_log_", micros, ".proto");
}

// Looks up the resources, makes a runner to learn the output size, builds the encoder from it or
// from a logging equivalent, and last checks the normalisation table against the encoder's input
// count. The checks on the network and the table reset encoder_ when they fail, so that
// ProcessData and ProcessSignal report an uninitialised stream.
Res RnntEncoderStream::Init(const Params& params) {
  if (!params.HasExtension(RnntEncoderStreamParams::id)) {
    return Res(INITIALIZATION_ERROR, "Must specify parameters of type RnntEncoderStreamParams");
  }
  params_ = params.GetExtension(RnntEncoderStreamParams::id);
  // Every padding frame of a segment end is queued by one call, so the count
  // is bounded: far more than any model pads with, far less than memory.
  if (params_.eos_frame_repetition() > kMaxEosFrameRepetition) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("stream '", name(), "': eos_frame_repetition=",
                            params_.eos_frame_repetition(), " must be <= ",
                            kMaxEosFrameRepetition));
  }
  ResourceManager* manager = GetResourceManager();
  // A missing manager is a programming error and aborts, whereas a resource that cannot be found
  // is returned as a status.
  CHECK(manager != nullptr) << "GetResourceManager()";
  encoder_network_resource_ = nullptr;
  RETURN_IF_ERROR(manager->GetResource(params_.encoder_network_ref(), &encoder_network_resource_));
  CHECK(encoder_network_resource_ != nullptr) << "encoder_network_resource_ != nullptr";
  // Null means that frames go to the network without normalisation; EncodeFrame tests for it.
  input_mean_std_dev_ = nullptr;
  if (params_.has_input_mean_std_dev_ref()) {
    RETURN_IF_ERROR(
        manager->GetResource(params_.input_mean_std_dev_ref(), &input_mean_std_dev_));
    CHECK(input_mean_std_dev_ != nullptr) << "input_mean_std_dev_ != nullptr";
  }

  std::unique_ptr<kefo::InferenceRunner> runner;
  // Made even when logging is on, because the output dimensions are read from this runner.
  const Res made =
      encoder_network_resource_->MakeInferenceRunner(params_.encoder_network_ref(), &runner);
  if (made.IsError()) {
    encoder_.reset();
    return made;
  }
  int rank = 0;
  const int* dims = runner->GetOutputDims(&rank);
  if (dims == nullptr || rank <= 0) {
    encoder_.reset();
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": the encoder network '", params_.encoder_network_ref(),
                            "' has an output of rank ", rank, "; expected at least 1"));
  }
  // The last dimension is the length of one encoded vector. It has to be read here, before the
  // runner is released or moved into encoder_.
  output_dimension_ = dims[rank - 1];

  inference_log_.Clear();
  if (!absl::GetFlag(FLAGS_rnnt_inference_log_dir).empty()) {
    const kefo::NeuralNetworkConfig* config = nullptr;
    const Res logged =
        LoggedNetworkConfig(params_.encoder_network_ref(), *encoder_network_resource_, &config);
    if (logged.IsError()) {
      encoder_.reset();
      return logged;
    }
    // The logging network is built from the configuration, so the runner that supplied the
    // dimensions is no longer needed and is released first.
    runner.reset();
    encoder_ = std::make_unique<KefoNetwork>(*config, &inference_log_);
  } else {
    encoder_ = std::make_unique<KefoNetwork>(std::move(runner));
  }

  // Normalisation reads one mean and one deviation per encoder input.
  const int n_inputs = encoder_->num_inputs();
  // A table longer than the input is accepted and its extra entries are never read. A shorter one
  // would make EncodeFrame index past its end.
  if (input_mean_std_dev_ != nullptr && (input_mean_std_dev_->mean_size() < n_inputs ||
                                         input_mean_std_dev_->std_dev_size() < n_inputs)) {
    encoder_.reset();
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("MeanStdDev resource '", params_.input_mean_std_dev_ref(), "' has ",
                            input_mean_std_dev_->mean_size(), " means and ",
                            input_mean_std_dev_->std_dev_size(),
                            " standard deviations; the encoder needs one of each for its ",
                            n_inputs, " inputs"));
  }
  // Checked once here rather than dividing by it on every frame.
  for (int i = 0; input_mean_std_dev_ != nullptr && i < n_inputs; ++i) {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(input_mean_std_dev_->std_dev(i) > 0)) {
      encoder_.reset();
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("MeanStdDev resource '", params_.input_mean_std_dev_ref(),
                              "': std_dev(", i, ") is ", input_mean_std_dev_->std_dev(i),
                              "; every std_dev must be > 0"));
    }
  }
  // Forgets the previous stream's last frame, so a segment end that arrives before any new frame
  // adds no padding.
  padding_template_.reset();
  last_frame_time_ = 0;
  last_reset_time_ = 0;
  return Res();
}

// Checks the frame's length before encoding, since the normalisation loop and the network both
// rely on exactly num_inputs() values.
Res RnntEncoderStream::ProcessData(InputPtr input, OutputQueue* queue) {
  if (encoder_ == nullptr) return NotInitialised();
  const size_t size = input->GetFrame().size();
  if (size != static_cast<size_t>(encoder_->num_inputs())) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat("Frame Vector dimension must be ", encoder_->num_inputs(), " and is ",
                            size, "; Ensure your configuration is set appropriately."));
  }
  return EncodeFrame(*input, true, queue);
}

// Encodes one frame and queues the result under the input's timestamp and index. ProcessData calls
// it with normalisation on; ProcessSignal turns it off for padding, so eos_frame_value reaches the
// network exactly as configured. Nothing is queued when the network fails.
Res RnntEncoderStream::EncodeFrame(const Frame& input, bool normalise, OutputQueue* queue) {
  auto output = std::make_shared<Frame>();
  output->timestamp = input.timestamp;
  output->index = input.index;
  // Padding frames repeat the last real frame's timestamp, so they do not advance the clock that
  // the reset period is measured by.
  last_frame_time_ = input.timestamp;

  const std::vector<float>& x = input.GetFrame();
  // Keeps only the time, index and length of the frame. ProcessSignal shapes its padding frames
  // from this.
  padding_template_ = std::make_shared<Frame>();
  padding_template_->timestamp = input.timestamp;
  padding_template_->index = input.index;
  padding_template_->SetDimension(static_cast<int32_t>(x.size()));

  // Works on a copy because the input frame is const and the normalisation overwrites the values.
  std::vector<float> values = x;
  if (normalise && input_mean_std_dev_ != nullptr) {
    for (size_t i = 0; i < values.size(); ++i) {
      // For example, a value of 3.5 with mean 1.5 and deviation 0.5 becomes (3.5 - 1.5) / 0.5 = 4.
      // Init has made sure that the divisor is above zero.
      values[i] = (values[i] - input_mean_std_dev_->mean(i)) / input_mean_std_dev_->std_dev(i);
    }
  }
  std::optional<std::vector<float>> computed = encoder_->Compute(values);
  if (!computed.has_value()) {
    return Res(GENERIC_STREAM_FAILURE,
               absl::StrCat(name(), ": the encoder network '", params_.encoder_network_ref(),
                            "' failed to run on frame ", input.index));
  }
  std::vector<float> result = std::move(*computed);
  // Makes the output length equal to the dimension read in Init: extra values are cut off and
  // missing ones are filled with zeros.
  result.resize(output_dimension_);
  output->SetDimension(output_dimension_);
  *output->MutableFrame() = std::move(result);
  queue->push_back(std::move(output));
  return Res();
}

Res RnntEncoderStream::NotInitialised() const {
  return Res(GENERIC_STREAM_FAILURE, "RnntEncoderStream " + name() + " is not initialised");
}

// Handles a segment end in a fixed order: log, padding, reset, then the signal itself. The padding
// must run before the reset because it continues the segment's state, and the signal is queued
// last so that readers receive all of the segment's encodings before it. If the log or a padding
// frame fails, the signal is not forwarded.
Res RnntEncoderStream::ProcessSignal(SignalPtr signal, OutputQueue* queue) {
  if (encoder_ == nullptr) return NotInitialised();
  if (EndsSegment(*signal)) {
    const std::string dir = absl::GetFlag(FLAGS_rnnt_inference_log_dir);
    // Only an utterance end writes the log. A flush that ends a segment leaves the entries to
    // accumulate, so one file can cover several segments.
    if (!dir.empty() && dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
      RETURN_IF_ERROR(
          WriteBinaryProto(LogFilePath(dir, params_.encoder_network_ref(), WallClockMicros()),
                           inference_log_.GetNetworkInferenceLog()));
      inference_log_.Clear();
    }
    // Without a preceding frame there is no time, index or length to copy, so no padding is made.
    if (params_.eos_frame_repetition() > 0 && padding_template_ != nullptr) {
      for (int i = 0; i < params_.eos_frame_repetition(); ++i) {
        Frame padding;
        padding.timestamp = padding_template_->timestamp;
        padding.index = padding_template_->index;
        padding.SetDimension(padding_template_->Dimension());
        std::fill(padding.MutableFrame()->begin(), padding.MutableFrame()->end(),
                  params_.eos_frame_value());
        // The call replaces padding_template_ with one of the same time, index and length, so the
        // next pass of the loop builds an identical frame.
        RETURN_IF_ERROR(EncodeFrame(padding, false, queue));
      }
    }
    if (params_.reset_state()) {
      // Whole milliseconds of frame time since the last reset.
      const int64_t elapsed_ms = (last_frame_time_ - last_reset_time_) / 1000000;
      // With a period of 500 ms and the last reset at time 0, a last frame at 499,999,999 gives
      // 499 and keeps the state, while one at 500,000,000 resets it. State can therefore carry
      // over several short segments.
      if (elapsed_ms >= params_.reset_period_ms()) {
        encoder_->ResetState();
        last_reset_time_ = last_frame_time_;
      }
    }
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(RnntEncoderStream);

namespace {

// Grapheme labels that contribute no text.
bool IsSpecialGrapheme(const std::string& symbol) {
  static const char* const kSpecial[] = {"<sos>", "<s>", "</s>", "<unk>", "<noise>",
                                         "<text_only>"};
  for (const char* special : kSpecial) {
    if (symbol == special) return true;
  }
  return false;
}

// Because the argument is a reference to a polymorphic type, this names the object's actual class.
// The spelling depends on the compiler, so it suits error messages only.
std::string ObjectTypeName(const Object& object) { return typeid(object).name(); }

constexpr char kSpaceLabel[] = "<space>";
// The mark that opens a word in word-piece labels. It takes three bytes in UTF-8, and
// kWordStartBytes leaves out the array's terminating zero so that exactly those bytes are compared
// and removed.
constexpr char kWordStart[] = "\u2581";
constexpr size_t kWordStartBytes = sizeof(kWordStart) - 1;


}  // namespace

RnntDecoderStream::RnntDecoderStream() = default;
RnntDecoderStream::~RnntDecoderStream() = default;

// Drops the search before the networks, because the search was given a raw pointer to rnnt_. With
// search_ null, Read reports an uninitialised stream.
void RnntDecoderStream::Uninitialise() {
  search_.reset();
  rnnt_.reset();
}

// Builds the two networks and the beam search, checking everything that could make the search
// abort. It starts by dropping the earlier state, and later failures leave search_ null, so Read
// cannot go on with an old or half-built decoder.
Res RnntDecoderStream::Init(const Params& params) {
  Uninitialise();
  finished_ = false;
  if (!params.HasExtension(RnntDecoderStreamParams::id)) {
    return Res(INITIALIZATION_ERROR, "Must specify parameters of type RnntDecoderStreamParams");
  }
  params_ = params.GetExtension(RnntDecoderStreamParams::id);
  ResourceManager* manager = GetResourceManager();
  CHECK(manager != nullptr) << "GetResourceManager()";
  decoder_network_resource_ = nullptr;
  joint_network_resource_ = nullptr;
  symbol_table_ = nullptr;
  RETURN_IF_ERROR(manager->GetResource(params_.decoder_network_ref(), &decoder_network_resource_));
  RETURN_IF_ERROR(manager->GetResource(params_.joint_network_ref(), &joint_network_resource_));
  RETURN_IF_ERROR(manager->GetResource(params_.symbol_table_ref(), &symbol_table_));
  CHECK(symbol_table_ != nullptr) << "symbol_table_ != nullptr";
  CHECK(decoder_network_resource_ != nullptr) << "decoder_network_resource_ != nullptr";
  CHECK(joint_network_resource_ != nullptr) << "joint_network_resource_ != nullptr";

  const bool logging = !absl::GetFlag(FLAGS_rnnt_inference_log_dir).empty();
  // The runners are made with logging too: a network the engine refuses is
  // the same error either way, and the logging runners below are made of
  // configurations the engine has just accepted.
  std::unique_ptr<kefo::InferenceRunner> decoder_runner;
  std::unique_ptr<kefo::InferenceRunner> joint_runner;
  RETURN_IF_ERROR(
      decoder_network_resource_->MakeInferenceRunner(params_.decoder_network_ref(), &decoder_runner));
  RETURN_IF_ERROR(
      joint_network_resource_->MakeInferenceRunner(params_.joint_network_ref(), &joint_runner));
  // Compares the two networks while both runners still exist. An empty text means that they fit
  // together; otherwise the text completes the error message.
  const std::string mismatch = JointNetworkMismatch(decoder_runner.get(), joint_runner.get(),
                                                    speech::kJointLayerName);
  if (!mismatch.empty()) {
    return Res(INITIALIZATION_ERROR, absl::StrCat("The joint network '",
                                                  params_.joint_network_ref(), "' ", mismatch));
  }
  decoder_inference_log_.Clear();
  joint_inference_log_.Clear();
  if (logging) {
    const kefo::NeuralNetworkConfig* decoder_config = nullptr;
    const kefo::NeuralNetworkConfig* joint_config = nullptr;
    RETURN_IF_ERROR(LoggedNetworkConfig(params_.decoder_network_ref(), *decoder_network_resource_,
                                        &decoder_config));
    RETURN_IF_ERROR(LoggedNetworkConfig(params_.joint_network_ref(), *joint_network_resource_,
                                        &joint_config));
    // KefoRnnt makes its own logging runners from the configurations, so the trial runners are
    // released before it is built.
    decoder_runner.reset();
    joint_runner.reset();
    rnnt_ = std::make_unique<speech::KefoRnnt>(*decoder_config, *joint_config,
                                               &decoder_inference_log_, &joint_inference_log_);
  } else {
    rnnt_ = std::make_unique<speech::KefoRnnt>(std::move(decoder_runner), std::move(joint_runner));
  }

  // The search's own checks of these are fatal; configuration only fails.
  const speech::KefoBeamSearch::Options options =
      params_.has_search_options() ? speech::KefoBeamSearch::Options(params_.search_options())
                                   : speech::KefoBeamSearch::Options();
  const int n_labels = rnnt_->num_decoder_inputs();
  // The prediction network has one input per label, so with 76 inputs the valid range is 0 to 75.
  // A value of -1 is refused here.
  if (options.sos_id < 0 || options.sos_id >= n_labels) {
    Uninitialise();
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("search_options.sos_id is ", options.sos_id,
                            "; it must be a label of the prediction network, 0 to ",
                            n_labels - 1));
  }
  const float temperature = options.posterior_smoothing_temperature;
  // The search cannot take a temperature within float precision of 0.
  if (std::fabs(temperature) <= FLT_EPSILON || std::isnan(temperature)) {
    Uninitialise();
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("search_options.posterior_smoothing_temperature is ", temperature,
                            "; it must be a number other than 0"));
  }
  const int n_joint_labels = rnnt_->num_joint_outputs();
  // Labels emitted by the joint network become inputs of the prediction network, so each must have
  // an input there. A joint network with fewer labels is accepted.
  if (n_joint_labels > n_labels) {
    Uninitialise();
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("The joint network '", params_.joint_network_ref(), "' emits ",
                            n_joint_labels, " labels and the prediction network '",
                            params_.decoder_network_ref(), "' takes ", n_labels));
  }
  // Built last, after all checks, and tied to rnnt_ by raw pointer: rnnt_ must not be replaced
  // while the search exists.
  search_ = std::make_unique<speech::KefoBeamSearch>(options, rnnt_.get());
  return Res();
}

// Does nothing unless a log directory is set. Each log is cleared only after its file has been
// written, so a failed write keeps the entries, and a failure on the first file leaves the joint
// network's log untouched.
Res RnntDecoderStream::WriteLogs() {
  const std::string dir = absl::GetFlag(FLAGS_rnnt_inference_log_dir);
  if (dir.empty()) return Res();
  RETURN_IF_ERROR(WriteBinaryProto(
      RnntEncoderStream::LogFilePath(dir, params_.decoder_network_ref(), WallClockMicros()),
      decoder_inference_log_.GetNetworkInferenceLog()));
  decoder_inference_log_.Clear();
  RETURN_IF_ERROR(WriteBinaryProto(
      RnntEncoderStream::LogFilePath(dir, params_.joint_network_ref(), WallClockMicros()),
      joint_inference_log_.GetNetworkInferenceLog()));
  joint_inference_log_.Clear();
  return Res();
}

// Skips signals, then turns one frame into a partial event, or the end of the input into the final
// event. The Read after the final event writes the inference logs and returns END_OF_STREAM.
Res RnntDecoderStream::Read(ObjectPtr* out) {
  if (search_ == nullptr) {
    return Res(GENERIC_STREAM_FAILURE, "RnntDecoderStream " + name() + " is not initialised");
  }
  if (input() == nullptr) return Res(INITIALIZATION_ERROR, name() + ": not connected");
  // Signals end here: the search does not act on them, and what reads this
  // stream (the recognizer's event output) takes recognition events only.
  ObjectPtr object;
  Res res = input()->Read(&object);
  while (!res.IsError() && !finished_ && dynamic_cast<const Signal*>(object.get()) != nullptr) {
    // Cleared before the next read so that a read that delivers nothing cannot leave the old
    // signal to be examined again.
    object.reset();
    res = input()->Read(&object);
  }
  if (finished_) {
    RETURN_IF_ERROR(WriteLogs());
    return Res(END_OF_STREAM);
  }
  std::unique_ptr<RecognitionEvent> event;
  // Tested before the general error check, because the end of the input is what triggers the final
  // event and is not passed on as a failure.
  if (res.code() == END_OF_STREAM) {
    RETURN_IF_ERROR(MakeFinalEvent(search_->GetNBest(), search_->frames(), &event));
    *out = std::make_shared<MessageObject<RecognitionEvent>>(std::move(event));
    finished_ = true;
    // Comes after the event is made, since the hypotheses and the frame count are taken from the
    // search.
    search_->Reset();
    return Res();
  }
  if (res.IsError()) return res;
  const auto* frame = dynamic_cast<const Frame*>(object.get());
  // The cast also gives null for a null object, which is why the message below treats that case
  // separately.
  if (frame == nullptr) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), " takes frames and signals, not ",
                            object == nullptr ? "a null object" : ObjectTypeName(*object)));
  }
  const size_t size = frame->GetFrame().size();
  if (size != static_cast<size_t>(rnnt_->num_joint_inputs())) {
    return Res(STREAM_INVALID_FRAME_DIMENSION,
               absl::StrCat("Frame Vector dimension must be ", rnnt_->num_joint_inputs(),
                            " and is ", size, "; Ensure your configuration is set appropriately."));
  }
  // The search keeps its hypotheses from frame to frame, so the partial event below covers all the
  // frames so far and not just this one.
  const Res searched = search_->ProcessFrame(frame->GetFrame());
  if (searched.IsError()) {
    // A network the runtime loaded but will not run ends the utterance.
    const Res failure(searched.code(),
                      absl::StrCat(name(), ": ", searched.Message(), " (prediction network '",
                                   params_.decoder_network_ref(), "', joint network '",
                                   params_.joint_network_ref(), "')"));
    LOG(ERROR) << failure.Message();
    return failure;
  }
  RETURN_IF_ERROR(MakePartialEvent(search_->GetNBest(), *symbol_table_, &event));
  *out = std::make_shared<MessageObject<RecognitionEvent>>(std::move(event));
  return Res();
}

// Joins the labels' symbols into text. Other than for grapheme models, the symbols are words
// separated by single spaces. For grapheme models they are appended directly, special labels are
// dropped, and "<space>" or the word-start mark begins a new word: marked "ca", then "ll", then
// marked "mom" gives "call mom". On failure `text` may hold the part converted so far.
bool RnntDecoderStream::LabelText(const std::vector<int32_t>& labels,
                                  const nlp_fst::SymbolTable& symbols, bool is_grapheme_model,
                                  bool remove_spoken_punctuation, std::string* text,
                                  std::string* error) {
  text->clear();
  for (const int32_t id : labels) {
    const std::string symbol = symbols.Find(id);
    // An empty symbol is taken to mean that the table has no such id, and this fails the whole
    // text instead of leaving a gap.
    if (symbol.empty()) {
      *error = absl::StrCat("Cannot map index: ", id, " in symbol table.");
      return false;
    }
    if (!is_grapheme_model) {
      if (!text->empty()) text->push_back(' ');
      text->append(symbol);
    } else if (IsSpecialGrapheme(symbol)) {
      continue;
    } else if (symbol == kSpaceLabel) {
      // Adds its space even when the text is still empty, unlike the word-start mark below, which
      // adds one only between words.
      text->push_back(' ');
    } else if (symbol.compare(0, kWordStartBytes, kWordStart) == 0) {
      if (!text->empty()) text->push_back(' ');
      text->append(symbol, kWordStartBytes, std::string::npos);
    } else {
      text->append(symbol);
    }
  }
  if (remove_spoken_punctuation) {
    // Plain substrings, one word after the other: "periodic" loses "period".
    for (const char* word :
         {"period", "comma", "question mark", "exclamation point", "exclamation mark"}) {
      const std::string w = word;
      // Continues from the position of the removal, so text joined by it is not searched again
      // from before that point. Only the word goes and the spaces around it stay: "hi comma bob"
      // keeps two spaces between "hi" and "bob".
      for (size_t at = text->find(w); at != std::string::npos; at = text->find(w, at)) {
        text->erase(at, w.size());
      }
    }
  }
  return true;
}

// Applies LabelText with this stream's symbol table and settings, and turns its error text into a
// status.
Res RnntDecoderStream::TextOf(const std::vector<int32_t>& labels, std::string* text) const {
  std::string error;
  if (!LabelText(labels, *symbol_table_, params_.is_grapheme_model(),
                 params_.remove_spoken_punctuation(), text, &error)) {
    return Res(GENERIC_STREAM_FAILURE, error);
  }
  return Res();
}

// Lists the current hypotheses in the search's order, with the first one's text also set as the
// single part. If any hypothesis cannot be converted, no event is produced.
Res RnntDecoderStream::MakePartialEvent(const NBest& nbest, const nlp_fst::SymbolTable& symbols,
                                        std::unique_ptr<RecognitionEvent>* event) {
  auto e = std::make_unique<RecognitionEvent>();
  e->set_event_type(RecognitionEvent::RECOGNITION_RESULT);
  e->set_status(STATUS_SUCCESS);
  PartialResult* partial = e->mutable_partial_result();
  partial->set_start_time_usec(0);
  partial->set_end_time_usec(0);
  PartialPart* part = partial->add_part();
  std::string error;
  for (size_t i = 0; i < nbest.size(); ++i) {
    std::string text;
    if (!LabelText(nbest[i].labels, symbols, params_.is_grapheme_model(),
                   params_.remove_spoken_punctuation(), &text, &error)) {
      return Res(GENERIC_STREAM_FAILURE, error);
    }
    if (i == 0) part->set_text(text);
    Hypothesis* hypothesis = partial->add_hypothesis();
    hypothesis->set_text(text);
    hypothesis->set_confidence(nbest[i].cost);
  }
  // The loop sets the text only from a first hypothesis, so an empty list needs this for the part
  // to have its text field set.
  if (nbest.empty()) part->set_text("");
  *event = std::move(e);
  return Res();
}

// Fills in what all final events share, so both versions of MakeFinalEvent call it last. Because
// it creates the result itself, an utterance without hypotheses still yields a completed event
// with a time span.
void RnntDecoderStream::FinishFinalEvent(int32_t frames, RecognitionEvent* event) const {
  RecognitionResult* result = event->mutable_result();
  result->set_start_time_usec(0);
  // Frames times milliseconds times 1000 gives microseconds: 100 frames of 30 ms end at 3,000,000.
  // The cast comes before the multiplication because a 32-bit product would overflow beyond 71,582
  // such frames.
  result->set_end_time_usec(static_cast<int64_t>(frames) * params_.output_frame_rate_msec() *
                            1000);
  event->set_event_type(RecognitionEvent::RECOGNITION_COMPLETED);
  event->set_status(STATUS_SUCCESS);
}

// Converts each hypothesis to text and stores its cost as total_cost. `event` is set only when all
// of them convert, so a failure leaves the caller's pointer as it was.
Res RnntDecoderStream::MakeFinalEvent(const NBest& nbest, int32_t frames,
                                      std::unique_ptr<RecognitionEvent>* event) {
  auto e = std::make_unique<RecognitionEvent>();
  for (const speech::KefoBeamSearch::Hypothesis& h : nbest) {
    std::string text;
    RETURN_IF_ERROR(TextOf(h.labels, &text));
    Hypothesis* hypothesis = e->mutable_result()->add_hypothesis();
    hypothesis->set_text(text);
    hypothesis->set_total_cost(h.cost);
  }
  FinishFinalEvent(frames, e.get());
  *event = std::move(e);
  return Res();
}

RnntSemanticInfoDecoderStream::RnntSemanticInfoDecoderStream() = default;
RnntSemanticInfoDecoderStream::~RnntSemanticInfoDecoderStream() = default;

// Runs the base Init first, since that fills in params_ and symbol_table_, which the rest depends
// on. Every later failure must call Uninitialise, because by then the base class is ready to
// decode.
Res RnntSemanticInfoDecoderStream::Init(const Params& params) {
  // Dropped before anything can fail, so that a converter from an earlier configuration is not
  // kept.
  converter_.reset();
  RETURN_IF_ERROR(RnntDecoderStream::Init(params));
  if (!params_.HasExtension(RnntSemanticInfoDecoderStreamParams::id)) {
    Uninitialise();
    return Res(INITIALIZATION_ERROR,
               "Must specify parameters of type RnntSemanticInfoDecoderStreamParams");
  }
  semantic_params_ = params_.GetExtension(RnntSemanticInfoDecoderStreamParams::id);
  // Without these parameters converter_ stays null and the stream produces the same final events
  // as its base class.
  if (semantic_params_.has_label_ids_to_semantic_info_params()) {
    const speech::s2p::LabelIdsToSemanticInfoParams& conversion =
        semantic_params_.label_ids_to_semantic_info_params();
    // Checks the parameters against the symbol table before the converter is constructed, so a bad
    // configuration comes back as a status that names the parameter group.
    const std::string error =
        speech::s2p::LabelIdsToSemanticInfoConverter::ParamsError(symbol_table_, conversion);
    if (!error.empty()) {
      Uninitialise();
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("label_ids_to_semantic_info_params.", error));
    }
    converter_ =
        std::make_unique<speech::s2p::LabelIdsToSemanticInfoConverter>(symbol_table_, conversion);
  }
  return Res();
}

// Without a converter this is the base class's event. Otherwise the converter splits each label
// sequence into a transcript and semantic entries, so the text comes from Convert and not from
// LabelText, and the spoken-punctuation setting is not applied here.
Res RnntSemanticInfoDecoderStream::MakeFinalEvent(const NBest& nbest, int32_t frames,
                                                  std::unique_ptr<RecognitionEvent>* event) {
  if (converter_ == nullptr) return RnntDecoderStream::MakeFinalEvent(nbest, frames, event);
  auto e = std::make_unique<RecognitionEvent>();
  for (const speech::KefoBeamSearch::Hypothesis& h : nbest) {
    std::string transcript, error;
    std::vector<speech::s2p::SemanticInfo> infos;
    if (!converter_->Convert(h.labels, &transcript, &infos, &error)) {
      return Res(GENERIC_STREAM_FAILURE, error);
    }
    Hypothesis* hypothesis = e->mutable_result()->add_hypothesis();
    hypothesis->set_text(transcript);
    // MutableExtension would make the extension present even with no entries, so it is called only
    // when there is something to store.
    if (!infos.empty()) {
      speech::s2p::UtteranceSemanticInfo* ext =
          hypothesis->MutableExtension(speech::s2p::UtteranceSemanticInfo::utterance_semantic_info_ext);
      // The entries can be moved out because `infos` is local to this hypothesis and is not read
      // again.
      for (speech::s2p::SemanticInfo& info : infos) *ext->add_semantic_info() = std::move(info);
    }
    hypothesis->set_total_cost(h.cost);
  }
  FinishFinalEvent(frames, e.get());
  *event = std::move(e);
  return Res();
}

REGISTER_CLASS(RnntDecoderStream);
REGISTER_CLASS(RnntSemanticInfoDecoderStream);

}  // namespace vesko
