/*
 * Turns a written word into a pronunciation string, taking it from an optional exception
 * dictionary or else spelling the word out to a neural network one character per frame. The
 * factory resolves the dictionary path and calls Init, which must succeed before any lookup
 * because it creates the runner, borrows the two symbol tables and settles the blank label.
 * GetProns pads the characters with extra frames, RunNetwork encodes them one-hot and picks the
 * best output symbol per frame, and GetProns then joins those symbols in one of two ways,
 * depending on whether the model uses CTC. The single runner is shared by all lookups, so a mutex
 * serialises its use.
 */
#include "speech/vesko3/lstm/lstm_pron_generator.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/inference_engine.h"
#include "speech/portable/core/path.h"
#include "speech/portable/fst/decoder_graph/pron_dict.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/lstm/lstm_pron_generator_params.pb.h"
#include "speech/vesko3/lstm/lstm_resources.h"


namespace vesko {
namespace {

// Frame tokens that GetProns adds after the characters. They go through the same input table as
// characters, so a table lacking one that is used makes the lookup fail with UNKNOWN_GRAPHEME. The
// end token also stops decoding when it appears among the output symbols.
constexpr char kEnd[] = "<end>";
constexpr char kEmpty[] = "<empty>";
constexpr char kEpsilon[] = "<epsilon>";

// The word's characters, each as its own UTF-8 string. A malformed byte
// sequence ends the split (the converter logs it); the characters before it
// are kept.
std::vector<std::string> SplitCharacters(const std::string& word) {
  std::vector<int32_t> code_points;
  nlp_fst::UTF8StringToLabels(word, &code_points);
  std::vector<std::string> chars(code_points.size());
  for (size_t i = 0; i < code_points.size(); ++i) {
    const std::vector<int32_t> tmp = {code_points[i]};
    CHECK(nlp_fst::LabelsToUTF8String(tmp, &chars[i]));
  }
  return chars;
}

// Only these ASCII bytes are removed, so the result does not depend on the locale and the bytes of
// a multi-byte UTF-8 character are left alone. An all-whitespace string becomes empty.
void TrimTrailingWhitespace(std::string* text) {
  size_t end = text->size();
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (end > 0 && is_space((*text)[end - 1])) --end;
  text->resize(end);
}

// Treats a lookup that succeeds but yields null as an error, so that Init can dereference the
// result. The pointer is borrowed: the table resources must outlive the generator that keeps them.
template <typename T>
Res LookUp(const ResourceManager& manager, const std::string& ref, const char* what,
           const T** out) {
  RETURN_IF_ERROR(manager.GetResource(ref, out));
  if (*out == nullptr) {
    return Res(INITIALIZATION_ERROR, std::string("Cannot load ") + what +
                                         " resource from ref: " + ref);
  }
  return Res();
}

}  // namespace

LstmPronGenerator::LstmPronGenerator() = default;
LstmPronGenerator::~LstmPronGenerator() = default;

std::unique_ptr<kefo::InferenceRunner> LstmPronGenerator::CreateRunner(
    const NeuralNetworkResource& resource, int sequence_length) {
  return std::unique_ptr<kefo::InferenceRunner>(kefo::InferenceEngine::createRunner(
      *resource.GetNeuralNetworkConfig(), 1, 1, sequence_length));
}

Res LstmPronGenerator::Init(const Params& params, const ResourceManager& resource_manager) {
  const LstmPronGeneratorParams& p = params.GetExtension(LstmPronGeneratorParams::id);
  if (p.has_exception_dictionary_filename()) {
    auto dictionary = std::make_unique<speech::PronDict>();
    RETURN_IF_ERROR(dictionary->ReadFromFile(p.exception_dictionary_filename()));
    exception_dictionary_ = std::move(dictionary);
  }
  model_uses_ctc_ = p.model_uses_ctc();
  // GetProns converts the rate to size_t, where a negative value would become a huge frame count.
  // Zero is accepted and means no padding.
  if (p.slowed_input_rate() < 0) {
    return Res(INITIALIZATION_ERROR, "Invalid slowed_input_rate in LstmPronGeneratorParams: " +
                                         std::to_string(p.slowed_input_rate()));
  }
  slowed_input_rate_ = p.slowed_input_rate();

  if (!p.has_g2p_neural_network_config_ref()) {
    return Res(INITIALIZATION_ERROR,
               "Must provide a reference to a G2P Neural Network resource in "
               "LstmPronGeneratorParams.");
  }
  const std::string& network_ref = p.g2p_neural_network_config_ref();
  const NeuralNetworkResource* network = nullptr;
  RETURN_IF_ERROR(LookUp(resource_manager, network_ref, "neural network", &network));
  // The runner would size its buffers by a negative length.
  if (p.default_sequence_length() < 0) {
    return Res(INITIALIZATION_ERROR,
               "Invalid default_sequence_length in LstmPronGeneratorParams: " +
                   std::to_string(p.default_sequence_length()));
  }
  neural_network_ = CreateRunner(*network, p.default_sequence_length());
  if (neural_network_ == nullptr) {
    return Res(INITIALIZATION_ERROR, "Cannot create an inference runner from ref: " + network_ref);
  }

  if (!p.has_input_symbol_table_ref()) {
    return Res(INITIALIZATION_ERROR,
               "Must provide a reference to an input symbol table resource in "
               "LstmPronGeneratorParams.");
  }
  RETURN_IF_ERROR(
      LookUp(resource_manager, p.input_symbol_table_ref(), "input symbol table", &input_symbols_));
  if (!p.has_output_symbol_table_ref()) {
    return Res(INITIALIZATION_ERROR,
               "Must provide a reference to an output symbol table resource in "
               "LstmPronGeneratorParams.");
  }
  RETURN_IF_ERROR(LookUp(resource_manager, p.output_symbol_table_ref(), "output symbol table",
                         &output_symbols_));
  if (output_symbols_->NumSymbols() == 0) {
    return Res(INITIALIZATION_ERROR,
               "Empty output symbol table resource from ref: " + p.output_symbol_table_ref());
  }

  output_label_count_ = static_cast<int32_t>(output_symbols_->NumSymbols());
  blank_label_ = 0;
  // CTC needs a label for "no symbol". If the table has an epsilon entry, that label is used and
  // the count stays as it is; otherwise the blank goes just past the table. With 40 symbols and no
  // epsilon, the blank is 40 and the network must supply 41 outputs.
  if (model_uses_ctc_) {
    const int64_t epsilon = output_symbols_->Find(kEpsilon);
    if (epsilon != nlp_fst::kNoSymbol) {
      blank_label_ = static_cast<int32_t>(epsilon);
    } else {
      blank_label_ = output_label_count_++;
    }
  }

  // Frames are as wide as the tables: a network narrower than them would be
  // written and read past its buffers.
  int num_dims = 0;
  const int* in_dims = neural_network_->GetInputDims(&num_dims);
  // The width is the third dimension, as in a shape of {4, 1, 3}. A lower rank counts as width 0,
  // which the check below refuses because at least one output label is needed.
  const int input_width = num_dims >= 3 ? in_dims[2] : 0;
  const int* out_dims = neural_network_->GetOutputDims(&num_dims);
  const int output_width = num_dims >= 3 ? out_dims[2] : 0;
  if (input_width < input_symbols_->NumSymbols() || output_width < output_label_count_) {
    return Res(INITIALIZATION_ERROR,
               "Network of ref: " + network_ref + " has " + std::to_string(input_width) +
                   " inputs and " + std::to_string(output_width) + " outputs; the tables need " +
                   std::to_string(input_symbols_->NumSymbols()) + " and " +
                   std::to_string(output_label_count_));
  }
  return Res();
}

Res LstmPronGenerator::RunNetwork(const std::vector<std::string>& tokens,
                                  std::vector<std::string>* frame_symbols) const {
  const int frames = static_cast<int>(tokens.size());
  const int64_t width = input_symbols_->NumSymbols();
  // Held until the outputs have been decoded, since the sequence length, recurrent state and
  // buffers all belong to the one runner. Releasing it earlier would let another lookup overwrite
  // them.
  MutexLock lock(&mutex_);
  if (!neural_network_->SetSequenceLength(frames, true)) {
    return Res(speech::RECOGNIZER_METHOD_FAILED,
               "The network refuses a sequence of " + std::to_string(frames) + " frames");
  }
  // Without this, the state left by the previous word would influence this one.
  neural_network_->ResetState();
  float* input = neural_network_->GetInputBuffer(0);
  for (int t = 0; t < frames; ++t) {
    const int64_t label = input_symbols_->Find(tokens[t]);
    // A sparse table can hold labels at or past its size; such a label has
    // no place in the frame.
    if (label == nlp_fst::kNoSymbol || label < 0 || label >= width) {
      return Res(UNKNOWN_GRAPHEME, "Unknown grapheme: '" + tokens[t] + "'");
    }
    float* frame = input + t * width;
    // The buffer may still hold an earlier word's values, so the frame is cleared before its
    // single 1 is set.
    std::fill(frame, frame + width, 0.0f);
    frame[label] = 1.0f;
  }
  CHECK(neural_network_->Run());
  const float* output = neural_network_->GetOutputBuffer(0);
  frame_symbols->resize(frames);
  for (int t = 0; t < frames; ++t) {
    const float* frame = output + static_cast<int64_t>(t) * output_label_count_;
    // Starting at label 0 relies on Init having refused an empty output table. The strict
    // comparison gives ties to the lowest label.
    int best = 0;
    for (int c = 1; c < output_label_count_; ++c) {
      if (frame[c] > frame[best]) best = c;
    }
    (*frame_symbols)[t] = best == blank_label_ ? std::string() : output_symbols_->Find(best);
  }
  return Res();
}

Res LstmPronGenerator::GetProns(const std::string& word, std::vector<std::string>* prons) const {
  if (exception_dictionary_ != nullptr) {
    for (const speech::PronDict::Pron& pron : exception_dictionary_->GetProns(word)) {
      prons->push_back(pron.text);
    }
    if (!prons->empty()) return Res();
  }
  const std::vector<std::string> chars = SplitCharacters(word);
  const size_t n = chars.size();
  // Covers an empty word and one whose first bytes are malformed: the result is one empty
  // pronunciation and an OK status, without a network run.
  if (n == 0) {
    prons->emplace_back();
    return Res();
  }
  std::vector<std::string> tokens = chars;
  // Adds rate times n frames, giving the network room to emit more symbols than there are
  // characters. For "cat" at rate 2, six frames follow the three characters: without CTC they are
  // one end token and five empty tokens, with CTC six empty tokens.
  for (size_t i = 0; i < n * static_cast<size_t>(slowed_input_rate_); ++i) {
    tokens.push_back(!model_uses_ctc_ && i == 0 ? kEnd : kEmpty);
  }
  std::vector<std::string> symbols;
  RETURN_IF_ERROR(RunNetwork(tokens, &symbols));

  std::string pron;
  if (model_uses_ctc_) {
    std::string previous;
    for (const std::string& symbol : symbols) {
      // Repeats collapse unless a blank separates them. Blanks arrive as empty strings and still
      // update previous, so K, K, blank, K gives "K K".
      if (!symbol.empty() && symbol != previous) pron += symbol + " ";
      previous = symbol;
    }
  } else {
    // Output during the n character frames is ignored; reading starts at the frame that received
    // the end token. With n = 2, the symbols x, y, K, AE, <end> give "K AE".
    for (size_t t = n; t < symbols.size() && symbols[t] != kEnd; ++t) pron += symbols[t] + " ";
  }
  TrimTrailingWhitespace(&pron);
  prons->push_back(std::move(pron));
  return Res();
}

Res CreateLstmPronGenerator(const Params& params, const Dirs& dirs,
                            const ResourceManager& manager, LstmPronGenerator** out) {
  // Init reads the extension without testing for it, so absent parameters would otherwise be
  // reported as a missing network reference.
  if (!params.HasExtension(LstmPronGeneratorParams::id)) {
    return Res(INITIALIZATION_ERROR, "Invalid params - does not contain LstmPronGeneratorParams");
  }
  // The resolved path is written to a copy, because the caller's params are const.
  Params resolved = params;
  LstmPronGeneratorParams* p = resolved.MutableExtension(LstmPronGeneratorParams::id);
  if (p->has_exception_dictionary_filename()) {
    std::string path;
    RETURN_IF_ERROR(FindFileOnPath(p->exception_dictionary_filename(), dirs, &path));
    p->set_exception_dictionary_filename(path);
  }
  // Ownership passes to the caller only on success; if Init fails, the generator is destroyed here
  // and *out is left untouched.
  auto generator = std::make_unique<LstmPronGenerator>();
  RETURN_IF_ERROR(generator->Init(resolved, manager));
  *out = generator.release();
  return Res();
}

LstmPronGeneratorResourceBuilder::LstmPronGeneratorResourceBuilder()
    : ResourceBuilderBase("LstmPronGenerator",
                          DependentFactory<LstmPronGenerator>(&CreateLstmPronGenerator)) {}

REGISTER_CLASS(LstmPronGeneratorResourceBuilder);

}  // namespace vesko
