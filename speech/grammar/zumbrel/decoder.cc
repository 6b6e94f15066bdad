/*
 * Turns the composed FST into scored hypotheses. Decode takes states off a bounded heap, builds a
 * path from a final one and otherwise queues its children; a '<' child goes to ProcessArgumentEnd
 * instead, which lists the ways to finish the span, drops the weak ones and queues the end states
 * of the rest. States link back to their predecessors, so BuildPath recovers text and arguments
 * from the final state alone. The score cache must be set before Decode, or a CHECK stops the
 * process.
 */
#include "speech/grammar/zumbrel/decoder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/validator_manager.h"

namespace speech {
namespace zumbrel {
namespace {

using StdArc = nlp_fst::StdArc;

constexpr int32_t kSpace = ' ';
constexpr int32_t kOpen = '<';
constexpr int32_t kSlash = '/';
constexpr int32_t kClose = '>';
constexpr char kSemTag[] = "SEM_TAG";
constexpr float kMinPosterior = 0.2f;

// The heap's front holds the lowest score.
bool SearchStateGreater(const SearchStatePtr& a, const SearchStatePtr& b) {
  // The standard heap functions put the element that compares greatest at the front, so comparing
  // with > brings the lowest score there. AddToHeap relies on this to find the state to evict.
  return a->score() > b->score();
}

}  // namespace

SearchState::SearchState(const nlp_fst::StdFst& fst, StateId state, int32_t label,
                         SearchStatePtr previous)
    : previous_(std::move(previous)),
      state_(state),
      label_(label),
      final_(fst.Final(state) != StdArc::Weight::Zero()) {
  if (previous_ == nullptr) return;
  // Running totals are copied from the predecessor, so a score never needs a walk back along the
  // path.
  sum_ = previous_->sum_;
  count_ = previous_->count_;
  // The ' ' after a closed span ends words that the span already counted.
  if (label == kSpace && previous_->label_ != kClose) {
    // A plain word counts 1.0 at the ' ' that ends it: "call me " gives sum 2 and count 2.
    ++count_;
    sum_ += 1.0f;
  }
  // Before the first counted word this divides zero by zero; score() checks count_ and returns 2.0
  // without using the result.
  average_ = sum_ / count_;
}

SearchState::~SearchState() {
  SearchStatePtr previous = std::move(previous_);
  // Only nodes that this chain alone owns are taken apart. Each one is destroyed after its
  // previous_ has been moved out, so its own destructor has nothing to descend into. A node shared
  // with another path ends the loop and lives on there.
  while (previous != nullptr && previous.use_count() == 1) {
    previous = std::move(previous->previous_);
  }
}

void SearchState::StartArgument(const std::string& span, int16_t word_count, float score) {
  CHECK(argument_ == nullptr);
  argument_ = std::make_unique<Argument>();
  argument_->value = span;
  argument_->canonical_value = span;
  argument_->score = score;
  argument_->word_count = word_count;
}

void SearchState::AddSpanWords(int words, float posterior) {
  count_ += words;
  // Every word of the span weighs in with the span's posterior. After two plain words (sum 2,
  // count 2), a two-word span at 0.5 gives sum 3, count 4 and an average of 0.75.
  sum_ = std::fma(posterior, static_cast<float>(words), sum_);
  average_ = sum_ / count_;
}

bool Hypothesis::Validate(ValidatorManager* validators) {
  for (const std::unique_ptr<Argument>& argument : arguments_) {
    if (argument->canonicalized) continue;
    std::string canonical;
    if (!validators->Canonicalize(argument->type, argument->value, &canonical)) return false;
    // An unchanged value stays open for the next validator set.
    if (canonical != argument->value) {
      argument->canonical_value = canonical;
      argument->canonicalized = true;
    }
  }
  return true;
}

std::string Hypothesis::DebugString() const {
  return absl::StrFormat("%0.04f: %s", score_, tagged_text_);
}

bool SplitTaggedSpan(const std::string& span, std::string* tag, std::string* value) {
  // The span arrives without its outer '<' and '>': "T>five</T" gives tag "T" and value "five".
  const size_t tag_end = span.find('>');
  if (tag_end == std::string::npos) return false;
  const size_t closing = span.rfind('<');
  if (closing == std::string::npos || closing <= tag_end) return false;
  *tag = span.substr(0, tag_end);
  *value = std::string(
      absl::StripAsciiWhitespace(absl::string_view(span).substr(tag_end + 1, closing - tag_end - 1)));
  return true;
}

// The depth-first walk of one span: one arc iterator and one output byte per
// level, the number of '/' bytes on the stack, and the budget used.
struct Decoder::SpanWalk {
  std::vector<std::unique_ptr<nlp_fst::ArcIterator<nlp_fst::StdFst>>> stack;
  std::string bytes;
  int slashes = 0;
  int64_t arcs_visited = 0;
  bool over_budget = false;

  void Push(std::unique_ptr<nlp_fst::ArcIterator<nlp_fst::StdFst>> it, int32_t label) {
    stack.push_back(std::move(it));
    // A label of 0 is pushed as a zero byte too, which keeps bytes level with stack. The zeros are
    // erased only from the copies taken as spans.
    bytes.push_back(static_cast<char>(label & 0xff));
    if (label == kSlash) ++slashes;
  }
  void PopByte() {
    if (bytes.empty()) return;
    // Backing out over a '/' takes back its count, so a sibling branch without one does not treat
    // '>' as the end of the span.
    if (bytes.back() == '/') --slashes;
    bytes.pop_back();
  }
};

Decoder::Decoder(const nlp_fst::StdFst* fst, int32_t num_of_active_states,
                 ValidatorManager* default_validators, ValidatorManager* user_validators)
    : fst_(fst),
      num_of_active_states_(num_of_active_states),
      default_validators_(default_validators),
      user_validators_(user_validators) {}

Decoder::~Decoder() = default;

bool Decoder::Decode(HypothesisList* out_paths) {
  CHECK(out_paths != nullptr) << "'out_paths' Must be non NULL";
  CHECK(score_cache_ != nullptr) << "the score cache must be set before Decode";
  const StateId start = fst_->Start();
  if (start == nlp_fst::kNoStateId) return false;
  // The root goes in directly, past the bound in AddToHeap, so it is expanded whatever
  // num_of_active_states is.
  heap_.push_back(std::make_shared<SearchState>(*fst_, start, 0, nullptr));
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), SearchStateGreater);
    SearchStatePtr state = std::move(heap_.back());
    heap_.pop_back();
    // A final state ends its path here: arcs leaving it are not followed.
    if (state->final()) {
      out_paths->push_back(BuildPath(*state));
      continue;
    }
    for (nlp_fst::ArcIterator<nlp_fst::StdFst> aiter(*fst_, state->state()); !aiter.Done();
         aiter.Next()) {
      const StdArc& arc = aiter.Value();
      auto child = std::make_shared<SearchState>(*fst_, arc.nextstate, arc.olabel, state);
      if (arc.olabel == kOpen) {
        // The '<' state itself is not queued; it lives on only as the predecessor of the span's
        // end states.
        ProcessArgumentEnd(arc.nextstate, child);
      } else {
        AddToHeap(std::move(child));
      }
    }
  }
  return !out_paths->empty();
}

void Decoder::AddToHeap(SearchStatePtr state) {
  // A negative bound widens to a huge size: no bound.
  const size_t bound = static_cast<size_t>(static_cast<int64_t>(num_of_active_states_));
  if (heap_.size() < bound) {
    heap_.push_back(std::move(state));
    std::push_heap(heap_.begin(), heap_.end(), SearchStateGreater);
    return;
  }
  // A full heap takes a newcomer only if it beats the lowest score; a tie is dropped. With bound 2
  // and scores 1.0 and 0.6, a 0.8 replaces the 0.6. The empty test covers a bound of 0, where
  // there is no front to compare with.
  if (heap_.empty() || !(state->score() > heap_.front()->score())) return;
  std::pop_heap(heap_.begin(), heap_.end(), SearchStateGreater);
  heap_.back() = std::move(state);
  std::push_heap(heap_.begin(), heap_.end(), SearchStateGreater);
}

void Decoder::ProcessArgumentEnd(StateId state, const SearchStatePtr& open) {
  std::vector<std::string> arg_val;
  std::vector<SearchStatePtr> arg_end_states;
  ExpandClosingTags(state, open, &arg_val, &arg_end_states);
  CHECK_EQ(arg_end_states.size(), arg_val.size());
  for (size_t i = 0; i < arg_val.size(); ++i) {
    std::string tag, value;
    // Output that breaks the span conventions ends its branch.
    if (!SplitTaggedSpan(arg_val[i], &tag, &value)) continue;
    SearchStatePtr& end = arg_end_states[i];
    if (tag == kSemTag) {
      // These spans skip the validators and add no words, so the path's average stays as it was.
      end->StartArgument(arg_val[i], 0, 1.0f);
      AddToHeap(std::move(end));
      continue;
    }
    const float posterior = Score(tag, value);
    // Written as a negated >= so that a NaN score is dropped as well.
    if (!(posterior >= kMinPosterior)) continue;
    const int words = CountWords(value);
    end->AddSpanWords(words, posterior);
    end->StartArgument(arg_val[i], static_cast<int16_t>(words), posterior);
    AddToHeap(std::move(end));
  }
}

void Decoder::ExpandClosingTags(StateId state, const SearchStatePtr& open,
                                std::vector<std::string>* arg_val,
                                std::vector<SearchStatePtr>* arg_end_states) {
  SpanWalk walk;
  auto record = [&](SearchStatePtr end) {
    if (end == nullptr || walk.bytes.empty()) return;
    std::string span = walk.bytes;
    // Removes the bytes of arcs without output from the copy; walk.bytes must keep them to stay in
    // step with the stack.
    span.erase(std::remove(span.begin(), span.end(), '\0'), span.end());
    arg_val->push_back(std::move(span));
    arg_end_states->push_back(std::move(end));
  };
  record(FollowClosingTag(state, open, &walk));
  // Each round backs up one level: it drops the top byte, moves that iterator to its next arc and
  // descends again from there. Running out of budget or reaching kMaxSpans ends the walk, but
  // spans already recorded are kept and still get scored.
  while (!walk.over_budget && !walk.stack.empty() &&
         arg_val->size() < static_cast<size_t>(kMaxSpans)) {
    walk.PopByte();
    nlp_fst::ArcIterator<nlp_fst::StdFst>& top = *walk.stack.back();
    CHECK(!top.Done());
    top.Next();
    if (top.Done()) {
      walk.stack.pop_back();
      continue;
    }
    if (++walk.arcs_visited > kMaxSpanArcs) {
      walk.over_budget = true;
      break;
    }
    const StdArc& arc = top.Value();
    // The advanced arc may itself close the span.
    if (walk.slashes > 0 && arc.olabel == kClose) {
      // Keep the stack in step: this level's byte stands for the '>'.
      walk.bytes.push_back('>');
      std::string span = walk.bytes;
      span.pop_back();
      span.erase(std::remove(span.begin(), span.end(), '\0'), span.end());
      if (!span.empty()) {
        arg_val->push_back(std::move(span));
        // All end states of one opening share open as their predecessor; the states inside the
        // span leave no trace in the path.
        arg_end_states->push_back(
            std::make_shared<SearchState>(*fst_, arc.nextstate, kClose, open));
      }
      continue;
    }
    walk.bytes.push_back(static_cast<char>(arc.olabel & 0xff));
    if (arc.olabel == kSlash) ++walk.slashes;
    record(FollowClosingTag(arc.nextstate, open, &walk));
  }
  if (walk.over_budget) WarnWalkBudget();
}

// Descends along the first arc of each state, pushing a level each time, until a '>' closes the
// span. Returns null at a dead end or when the budget runs out; the levels pushed stay on the
// stack, so ExpandClosingTags can try their other arcs.
SearchStatePtr Decoder::FollowClosingTag(StateId state, const SearchStatePtr& open,
                                         SpanWalk* walk) {
  CHECK_NE(state, nlp_fst::kNoStateId);
  while (true) {
    // Limits the depth, so a cycle in the FST cannot keep the descent going forever.
    if (walk->stack.size() >= kMaxSpanDepth) {
      walk->over_budget = true;
      return nullptr;
    }
    auto it = std::make_unique<nlp_fst::ArcIterator<nlp_fst::StdFst>>(*fst_, state);
    if (it->Done()) return nullptr;
    if (++walk->arcs_visited > kMaxSpanArcs) {
      walk->over_budget = true;
      return nullptr;
    }
    // Copied, since the iterator is moved onto the stack before the arc's next state is read.
    const StdArc arc = it->Value();
    // The '>' that ends the opening tag comes before any '/' and is taken as an ordinary byte; in
    // "T>five</T>" only the last one closes.
    if (walk->slashes > 0 && arc.olabel == kClose) {
      return std::make_shared<SearchState>(*fst_, arc.nextstate, kClose, open);
    }
    walk->Push(std::move(it), arc.olabel);
    if (arc.nextstate == nlp_fst::kNoStateId) return nullptr;
    state = arc.nextstate;
  }
}

float Decoder::Score(const std::string& tag, const std::string& value) {
  std::string type, name;
  int32_t word_limit = -1;
  ParseArgumentTag(tag, &type, &word_limit, &name);
  const std::string key = type + value;
  auto it = score_cache_->find(key);
  if (it != score_cache_->end()) return it->second;
  // The user's validators take precedence; the default set is asked only for types they do not
  // have.
  const float score = user_validators_->HasValidator(type)
                          ? user_validators_->Score(tag, value)
                          : default_validators_->Score(tag, value);
  score_cache_->emplace(key, score);
  return score;
}

// Walks from the final state back to the root, collecting the text in reverse. A span's end state
// gives its '>', then the stored span backwards, and the '<' state follows, so the final reversal
// yields "<T>five</T>".
std::unique_ptr<Hypothesis> Decoder::BuildPath(const SearchState& final_state) {
  std::string reversed;
  std::vector<std::unique_ptr<Argument>> arguments;
  for (const SearchState* state = &final_state; state != nullptr;
       state = state->previous().get()) {
    if (state->label() != 0) reversed.push_back(static_cast<char>(state->label() & 0xff));
    const Argument* span = state->argument();
    if (span == nullptr) continue;
    reversed.append(span->value.rbegin(), span->value.rend());
    std::string tag, value;
    if (!SplitTaggedSpan(span->value, &tag, &value)) continue;
    // Such a span stays in the tagged text but yields no argument.
    if (tag == kInsertionErrorTag) continue;
    auto argument = std::make_unique<Argument>();
    int32_t word_limit = -1;
    ParseArgumentTag(tag, &argument->type, &word_limit, &argument->name);
    argument->value = value;
    argument->canonical_value = value;
    argument->score = span->score;
    argument->word_count = span->word_count;
    // The walk meets the last argument first, so inserting at the front restores text order.
    arguments.insert(arguments.begin(), std::move(argument));
  }
  std::reverse(reversed.begin(), reversed.end());
  return std::make_unique<Hypothesis>(std::move(reversed), final_state.score(),
                                      std::move(arguments));
}

void Decoder::WarnWalkBudget() {
  if (*walk_warned_) return;
  *walk_warned_ = true;
  LOG(WARNING) << "Argument span walk stopped after " << kMaxSpanArcs << " arcs or at depth "
               << kMaxSpanDepth << "; the spans not yet finished are dropped";
}

}  // namespace zumbrel
}  // namespace speech
