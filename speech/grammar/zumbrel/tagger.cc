/*
 * Matches a text against the actions of a frame and leaves the surviving hypotheses with the
 * caller. Init has to succeed first, since it builds the default validators. Tag then normalizes
 * the text, compiles it to an FST and lets RunActions compose and decode it with each action. The
 * results are pruned and validated, first by the default validators and then by the user's.
 */
#include "speech/grammar/zumbrel/tagger.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_replace.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/grammar/zumbrel/decoder.h"
#include "speech/grammar/zumbrel/grammar_compose.h"

namespace speech {
namespace zumbrel {

Tagger::Tagger(const ZumbrelConfig& config) : config_(config) {}

Tagger::~Tagger() = default;

Status Tagger::Init() {
  // The search needs room for at least one state; a negative bound is none.
  if (config_.decoder_config().num_of_active_states() == 0) {
    return Status(vesko::INITIALIZATION_ERROR, "num_of_active_states must not be 0");
  }
  default_validators_ = std::make_unique<DefaultValidators>();
  return default_validators_->Init(config_);
}

// Trims the text, shortens whitespace runs, appends one blank and replaces ">", "<" and "/" with
// marks of their own: "a  <b>" becomes "a _(_b_)_ ". No replacement contains a character that a
// later one looks for, so none is rewritten twice. Empty text becomes a single blank.
void Tagger::Normalize(std::string* text) {
  std::string out;
  out.reserve(text->size() + 1);
  for (size_t i = 0; i < text->size(); ++i) {
    const char c = (*text)[i];
    // A whitespace run keeps its last character; edges lose theirs.
    if (absl::ascii_isspace(static_cast<unsigned char>(c))) {
      const bool run_continues =
          i + 1 < text->size() && absl::ascii_isspace(static_cast<unsigned char>((*text)[i + 1]));
      if (run_continues || out.empty() || i + 1 == text->size()) continue;
    }
    out.push_back(c);
  }
  out.push_back(' ');
  out = absl::StrReplaceAll(out, {{">", "_)_"}});
  out = absl::StrReplaceAll(out, {{"<", "_(_"}});
  out = absl::StrReplaceAll(out, {{"/", "_|_"}});
  *text = std::move(out);
}

bool Tagger::RunActions(const ActionFrame& frame, const nlp_fst::StdFst& input,
                        ValidatorManager* user_validators, Hypotheses* hypotheses) const {
  const DecoderConfig& decoder_config = config_.decoder_config();
  // The cache, the warning flag and the composition buffers live outside the loop, so all actions
  // of the frame share them.
  ScoreCache cache;
  bool walk_warned = false;
  ConnectWorkspace workspace;
  ConnectedFst eager;
  bool matched = false;
  for (int i = 0; i < frame.size(); ++i) {
    Action* action = frame.action(i).get();
    // Declared before the decoder, which holds a pointer to it, and therefore destroyed after it.
    std::unique_ptr<nlp_fst::StdFst> lazy;
    const nlp_fst::StdFst* composed = &eager;
    if (decoder_config.on_the_fly_composition()) {
      lazy.reset(action->Compose(input));
      composed = lazy.get();
    } else {
      // Overwrites the result of the previous action, whose decoder is gone by now.
      action->ComposeInto(input, &workspace, &eager);
    }
    Decoder decoder(composed, decoder_config.num_of_active_states(), default_validators_.get(),
                    user_validators);
    decoder.set_score_cache(&cache);
    decoder.set_walk_warning_flag(&walk_warned);
    HypothesisList paths;
    if (decoder.Decode(&paths)) {
      hypotheses->Set(action, std::move(paths));
      matched = true;
    }
  }
  return matched;
}

// Returns false if the text does not compile, no action matches, or pruning or validation fails.
// In the later cases hypotheses may already have been filled.
bool Tagger::Tag(const ActionFrame& frame, const std::string& text,
                 ValidatorManager* user_validators, Hypotheses* hypotheses) const {
  CHECK(default_validators_ != nullptr) << "Tagger::Init must succeed before Tag";
  CHECK(user_validators != nullptr);
  std::string normalized = text;
  Normalize(&normalized);
  nlp_fst::StdVectorFst input;
  if (!CompileText(normalized, &input)) {
    LOG(ERROR) << "Unable to parse input string: " << text;
    return false;
  }
  if (!RunActions(frame, input, user_validators, hypotheses)) return false;
  // Logged before pruning, so the log also shows hypotheses that are dropped next.
  hypotheses->LogAll();
  if (!hypotheses->Prune(config_.decoder_config().retain_only_best_hypotheses())) return false;
  if (!hypotheses->Validate(default_validators_.get())) return false;
  return hypotheses->Validate(user_validators);
}

}  // namespace zumbrel
}  // namespace speech
