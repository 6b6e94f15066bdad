// The best-first decoder of the tagger: walks the composition of a text with
// one action's grammar and turns every complete path into a Hypothesis.
//
// The composed FST's output labels spell the tagged text one byte per arc.
// ' ' ends a word, '<' opens an argument span "<tag>value</closing>"; a span
// is not stepped through arc by arc: every way to finish it is enumerated,
// its value scored by the validators, and only spans whose score reaches
// 0.2 go on. The heap keeps the num_of_active_states best states (a negative
// bound keeps all) and the search always continues with the lowest of them.
//
// Ownership: the FST, both validator managers and the score cache are
// borrowed and must outlive Decode; the hypotheses appended by Decode belong
// to the caller. One decoder serves one action in one tagging call and is
// used by one thread.
#ifndef SPEECH_GRAMMAR_ZUMBREL_DECODER_H_
#define SPEECH_GRAMMAR_ZUMBREL_DECODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace zumbrel {

class ValidatorManager;

// One argument span. During the search value holds the whole span string
// and name and type are empty; in a Hypothesis they hold the parsed tag and
// the value as spoken.
struct Argument {
  std::string name;
  std::string type;
  std::string value;
  std::string canonical_value;
  float score = 0;
  int16_t word_count = 0;
  bool canonicalized = false;
};

// One decoder path: the tagged text, its score (the average word score, 2.0
// without counted words) and its arguments in text order.
class Hypothesis {
 public:
  Hypothesis(std::string tagged_text, float score,
             std::vector<std::unique_ptr<Argument>> arguments)
      : tagged_text_(std::move(tagged_text)), score_(score), arguments_(std::move(arguments)) {}

  // Canonicalizes the arguments not yet canonicalized, in order; false at
  // the first one the validators refuse (the rest stay as they are).
  bool Validate(ValidatorManager* validators);
  // "%0.04f: %s" of score and tagged text.
  std::string DebugString() const;

  const std::string& tagged_text() const { return tagged_text_; }
  float score() const { return score_; }
  const std::vector<std::unique_ptr<Argument>>& arguments() const { return arguments_; }

 private:
  std::string tagged_text_;
  float score_;
  std::vector<std::unique_ptr<Argument>> arguments_;
};

using HypothesisList = std::vector<std::unique_ptr<Hypothesis>>;

// Validator scores of one tagging call, keyed by type followed by value.
using ScoreCache = std::map<std::string, float>;

class SearchState;
using SearchStatePtr = std::shared_ptr<SearchState>;

// A visited FST state on one path; predecessors are shared between paths.
class SearchState {
 public:
  using StateId = nlp_fst::StdArc::StateId;

  SearchState(const nlp_fst::StdFst& fst, StateId state, int32_t label, SearchStatePtr previous);
  // Releases the chain of predecessors iteratively, so a long path cannot
  // exhaust the stack.
  ~SearchState();
  SearchState(const SearchState&) = delete;
  SearchState& operator=(const SearchState&) = delete;

  // Attaches the span that ended in this state; a state has at most one.
  void StartArgument(const std::string& span, int16_t word_count, float score);
  // Adds the w words of a scored span.
  void AddSpanWords(int words, float posterior);

  // The average word score; 2.0 for the root and for a path without words.
  float score() const { return previous_ != nullptr && count_ != 0 ? average_ : 2.0f; }

  StateId state() const { return state_; }
  int32_t label() const { return label_; }
  bool final() const { return final_; }
  const SearchStatePtr& previous() const { return previous_; }
  const Argument* argument() const { return argument_.get(); }

 private:
  SearchStatePtr previous_;
  StateId state_;
  int32_t label_;
  std::unique_ptr<Argument> argument_;
  float sum_ = 0;
  int32_t count_ = 0;
  float average_ = 0;
  bool final_;
};

class Decoder {
 public:
  using StateId = nlp_fst::StdArc::StateId;

  // At most this many spans are considered per opening '<'.
  static constexpr int kMaxSpans = 200;
  // Budget of the walk inside one span: arcs looked at, and the depth.
  static constexpr int64_t kMaxSpanArcs = int64_t{1} << 20;
  static constexpr size_t kMaxSpanDepth = size_t{1} << 16;

  Decoder(const nlp_fst::StdFst* fst, int32_t num_of_active_states,
          ValidatorManager* default_validators, ValidatorManager* user_validators);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Shared by the decoders of one tagging call; must be set before Decode.
  void set_score_cache(ScoreCache* cache) { score_cache_ = cache; }
  // The flag that keeps the walk-budget warning to one per tagging call;
  // without one each decoder warns once.
  void set_walk_warning_flag(bool* warned) { walk_warned_ = warned; }

  // Appends one hypothesis per final state taken from the heap; true when
  // out_paths is not empty afterwards.
  bool Decode(HypothesisList* out_paths);

 private:
  struct SpanWalk;

  void AddToHeap(SearchStatePtr state);
  void ProcessArgumentEnd(StateId state, const SearchStatePtr& open);
  void ExpandClosingTags(StateId state, const SearchStatePtr& open,
                         std::vector<std::string>* arg_val,
                         std::vector<SearchStatePtr>* arg_end_states);
  SearchStatePtr FollowClosingTag(StateId state, const SearchStatePtr& open, SpanWalk* walk);
  float Score(const std::string& tag, const std::string& value);
  std::unique_ptr<Hypothesis> BuildPath(const SearchState& final_state);
  void WarnWalkBudget();

  const nlp_fst::StdFst* fst_;
  int32_t num_of_active_states_;
  ValidatorManager* default_validators_;
  ValidatorManager* user_validators_;
  ScoreCache* score_cache_ = nullptr;
  bool own_walk_warned_ = false;
  bool* walk_warned_ = &own_walk_warned_;
  std::vector<SearchStatePtr> heap_;
};

// Splits a span string "tag>value</closing" into the tag and the value
// between the first '>' and the last '<', trimmed of ASCII whitespace. False
// when there is no '>' or no '<' after it.
bool SplitTaggedSpan(const std::string& span, std::string* tag, std::string* value);

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_DECODER_H_
