// The tagger: turns one text into the hypotheses of the actions of a frame.
// Tag normalizes the text, composes its byte acceptor with every action's
// grammar, searches each composition with the best-first Decoder, then
// prunes the hypotheses and has the default and then the user validators
// canonicalize their arguments. Ranking is left to the caller
// (Hypotheses::GetNBest).
//
// The frame and the user validators are borrowed for one call; the
// hypotheses belong to the caller and keep whatever Tag left in them. Tag
// takes no locks of its own (each action composes under its own), so one
// tagger and one frame can serve several threads.
#ifndef SPEECH_GRAMMAR_ZUMBREL_TAGGER_H_
#define SPEECH_GRAMMAR_ZUMBREL_TAGGER_H_

#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/grammar/zumbrel/action_frame.h"
#include "speech/grammar/zumbrel/hypotheses.h"
#include "speech/grammar/zumbrel/validator_manager.h"
#include "speech/grammar/zumbrel/zumbrel_config.pb.h"

namespace speech {
namespace zumbrel {

class Tagger {
 public:
  explicit Tagger(const ZumbrelConfig& config);
  ~Tagger();
  Tagger(const Tagger&) = delete;
  Tagger& operator=(const Tagger&) = delete;

  // Builds the default validators of the configuration, replacing earlier
  // ones. A search bound of 0 is refused.
  Status Init();

  // False when no action matched, pruning left nothing or the default
  // validators refused every hypothesis; the hypotheses stay for ranking.
  bool Tag(const ActionFrame& frame, const std::string& text, ValidatorManager* user_validators,
           Hypotheses* hypotheses) const;

  // Trims the text, reduces every whitespace run to its last character,
  // appends one space and escapes '>', '<' and '/' as "_)_", "_(_", "_|_".
  static void Normalize(std::string* text);

  // Decodes the input against every action of the frame; true when one
  // produced paths.
  bool RunActions(const ActionFrame& frame, const nlp_fst::StdFst& input,
                  ValidatorManager* user_validators, Hypotheses* hypotheses) const;

  const ZumbrelConfig& config() const { return config_; }

 private:
  const ZumbrelConfig config_;
  std::unique_ptr<DefaultValidators> default_validators_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_TAGGER_H_
