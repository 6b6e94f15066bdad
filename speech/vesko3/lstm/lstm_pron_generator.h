// vesko::LstmPronGenerator: predicts one pronunciation per word with a
// recurrent network run over the word's characters.
//
// A word listed in the optional exception dictionary gets the dictionary's
// pronunciations and never reaches the network. Otherwise the word is split
// into its UTF-8 characters, followed by `slowed_input_rate` filler tokens
// per character ("<empty>"; for end-marker models the first filler is
// "<end>"). Each token becomes one one-hot input frame through the input
// symbol table; the runner runs the whole sequence in one step, and each
// output frame's best class becomes a phone through the output symbol table.
// CTC models collapse repeats and drop blanks over all frames; end-marker
// models read from the first filler frame up to the first "<end>".
//
// The network and both symbol tables are resources of the manager, which
// must outlive the generator. One runner serves the generator; its network
// steps are serialized by a mutex, the rest of GetProns runs unlocked.
#ifndef SPEECH_VESKO3_LSTM_LSTM_PRON_GENERATOR_H_
#define SPEECH_VESKO3_LSTM_LSTM_PRON_GENERATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "speech/kefo/engines/net/inference_runner.h"
#include "speech/vesko3/fst/pron_generator_interface.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace fst {
class SymbolTable;
}  // namespace fst

namespace speech {
class PronDict;
}  // namespace speech

namespace vesko {

class NeuralNetworkResource;

class LstmPronGenerator : public PronGeneratorInterface {
 public:
  LstmPronGenerator();
  ~LstmPronGenerator() override;
  LstmPronGenerator(const LstmPronGenerator&) = delete;
  LstmPronGenerator& operator=(const LstmPronGenerator&) = delete;

  // Reads vesko.LstmPronGeneratorParams (file names used as given) and looks
  // the network and symbol tables up in resource_manager. Negative rates or
  // lengths, a runner that cannot be made, and a network narrower than the
  // tables' frames are INITIALIZATION_ERROR.
  Res Init(const Params& params, const ResourceManager& resource_manager) override;
  // Appends exactly one pronunciation (possibly empty) unless the exception
  // dictionary knows the word; UNKNOWN_GRAPHEME for a token the input table
  // lacks. Requires a successful Init.
  Res GetProns(const std::string& word, std::vector<std::string>* prons) const override;

 protected:
  // The runner of the network; null when none can be made. The default
  // creates one for batch size 1 and one thread.
  virtual std::unique_ptr<kefo::InferenceRunner> CreateRunner(
      const NeuralNetworkResource& resource, int sequence_length);

 private:
  // Runs the tokens through the network and gives one symbol per frame
  // ("" for the blank or an unnamed class).
  Res RunNetwork(const std::vector<std::string>& tokens,
                 std::vector<std::string>* frame_symbols) const;

  bool model_uses_ctc_ = false;
  int32_t slowed_input_rate_ = 0;
  int32_t output_label_count_ = 0;
  int32_t blank_label_ = 0;
  std::unique_ptr<speech::PronDict> exception_dictionary_;
  std::unique_ptr<kefo::InferenceRunner> neural_network_;
  const fst::SymbolTable* input_symbols_ = nullptr;
  const fst::SymbolTable* output_symbols_ = nullptr;
  mutable ::Mutex mutex_;
};

// The factory of "LstmPronGenerator": INITIALIZATION_ERROR "Invalid params -
// does not contain LstmPronGeneratorParams" without the extension; the path
// lookup's status for an exception dictionary not on the directories; Init's
// status otherwise.
Res CreateLstmPronGenerator(const Params& params, const Dirs& dirs,
                            const ResourceManager& manager, LstmPronGenerator** out);

class LstmPronGeneratorResourceBuilder
    : public ResourceBuilderBase<LstmPronGenerator, const PronGeneratorInterface> {
 public:
  LstmPronGeneratorResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_LSTM_PRON_GENERATOR_H_
