/*
 * Builds a compact lexicon FST by inserting pronunciations into a prefix tree and merging equal
 * tails at Initialize. During insertion a path carries one word label, moved back to where the
 * path branches off, so a single chain without words lies behind each word arc. Initialize uses
 * that to share suffixes, then trims, folds away a lone last epsilon arc and expands composed
 * words. Closure follows Initialize, and monophones follow closure, using the silence label and
 * state it recorded. A flag tracks whether epsilon removal is still due.
 */
#include "speech/portable/fst/decoder_graph/min_lexicon_transducer.h"

#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/portable/fst/decoder_graph/lexicon_fst_ops.h"

namespace speech {
namespace {

using ArcIter = nlp_fst::ArcIterator<nlp_fst::StdVectorFst>;
using MutableArcIter = nlp_fst::MutableArcIterator<nlp_fst::StdVectorFst>;

std::vector<nlp_fst::StdArc> ArcsOf(const nlp_fst::StdVectorFst& fst,
                                    nlp_fst::StdArc::StateId state) {
  std::vector<nlp_fst::StdArc> arcs;
  arcs.reserve(fst.NumArcs(state));
  for (ArcIter it(fst, state); !it.Done(); it.Next()) arcs.push_back(it.Value());
  return arcs;
}

}  // namespace

MinLexiconTransducer::MinLexiconTransducer(const LexiconTransducerOptions& options,
                                           const nlp_fst::SymbolTable& word_symbols,
                                           const nlp_fst::SymbolTable& phone_symbols,
                                           bool epsilon_free, float word_penalty)
    : LexiconTransducer(options, word_symbols, phone_symbols, word_penalty),
      epsilon_free_(epsilon_free) {
  suffix_map_.max_load_factor(1.0f);
}

MinLexiconTransducer::~MinLexiconTransducer() = default;

// A composed word enters the tree as one placeholder label, the base plus its index in
// composed_words_: 536870912 for the first, 536870913 for the second. Insertion thus deals with
// one label per path.
void MinLexiconTransducer::AddPath(const std::vector<Label>& words,
                                   const std::vector<Label>& phones, Weight weight) {
  CHECK_GT(words.size(), 0u);
  Label word = words[0];
  if (words.size() > 1) {
    word = kComposedWordLabelBase + static_cast<Label>(composed_words_.size());
    composed_words_.push_back(words);
  }
  InsertPronunciation(word, phones, weight);
}

// A real label at or above the base would be taken for an index into composed_words_ by
// ExpandComposedWords.
Status MinLexiconTransducer::CheckWordLabels(const std::string& word,
                                             const std::vector<Label>& words) const {
  for (const Label label : words) {
    if (label >= kComposedWordLabelBase) {
      return Status(FST_MISMATCH,
                    absl::StrCat("word label ", label, " of '", word,
                                 "' is not below the composed-word label base ",
                                 kComposedWordLabelBase));
    }
  }
  return Status::OK();
}

// Skips arcs into the final state, which must keep no outgoing arcs. In epsilon-free mode "a"
// followed by "a b" therefore gets two a arcs.
int MinLexiconTransducer::FindSharableArc(StateId state, Label phone) const {
  int index = 0;
  for (ArcIter it(lexicon_fst_, state); !it.Done(); it.Next(), ++index) {
    const Arc& arc = it.Value();
    if (arc.ilabel == phone && arc.nextstate != final_state_) return index;
  }
  return -1;
}

// Writes to the first arc of the state, which is its only one as long as the new branch has not
// been added. Callers must therefore restore before AddArc.
void MinLexiconTransducer::RestorePushedWord(StateId state, Label word, Weight weight) {
  if (word <= 0) return;
  MutableArcIter it(&lexicon_fst_, state);
  Arc arc = it.Value();
  arc.olabel = word;
  arc.weight = weight;
  it.SetValue(arc);
}

// Follows shared arcs and branches where none fits. A word met on the way is lifted off and put
// back at the branch: after X "a b", adding Y "a c" clears the a arc, gives X to b and adds c with
// Y.
void MinLexiconTransducer::InsertPronunciation(Label word,
                                               const std::vector<Label>& phones,
                                               Weight weight) {
  StateId state = lexicon_fst_.Start();
  Label pending_word = word;
  Weight pending_weight = weight;
  Label pushed_word = 0;
  Weight pushed_weight = Weight::One();
  for (size_t i = 0; i < phones.size(); ++i) {
    const bool last = i + 1 == phones.size();
    // In epsilon-free mode the last phone is never shared, so homophones X and Y over "a b" end in
    // parallel arcs b:X and b:Y.
    const int shared = last && epsilon_free_ ? -1 : FindSharableArc(state, phones[i]);
    if (shared < 0) {
      RestorePushedWord(state, pushed_word, pushed_weight);
      const StateId next =
          last && epsilon_free_ ? final_state_ : lexicon_fst_.AddState();
      lexicon_fst_.AddArc(state, Arc(phones[i], pending_word, pending_weight, next));
      pending_word = 0;
      pending_weight = Weight::One();
      pushed_word = 0;
      pushed_weight = Weight::One();
      state = next;
      continue;
    }
    MutableArcIter it(&lexicon_fst_, state);
    it.Seek(shared);
    Arc arc = it.Value();
    // At most one word is lifted per insertion, since the arcs behind a word arc carry none.
    if (arc.olabel > 0) {
      pushed_word = arc.olabel;
      pushed_weight = arc.weight;
      arc.olabel = 0;
      arc.weight = Weight::One();
      it.SetValue(arc);
    }
    state = arc.nextstate;
  }
  if (!epsilon_free_) {
    RestorePushedWord(state, pushed_word, pushed_weight);
    lexicon_fst_.AddArc(state, Arc(0, pending_word, pending_weight, final_state_));
    // An arc that still carries the word is needed for its output; one with neither label is a
    // plain epsilon to remove later.
    if (pending_word == 0) needs_epsilon_removal_ = true;
  } else {
    CHECK_EQ(final_state(), state);
    CHECK_EQ(0, pushed_word);
    CHECK_EQ(0, pending_word);
  }
}

// The order is fixed. Trimming drops the chains that sharing cut off, whose arcs would otherwise
// be counted in MergePreFinalState. Composed words come last because their extra words would break
// the word-free tails that sharing compares.
void MinLexiconTransducer::Initialize() {
  LexiconTransducer::Initialize();
  // Without a single pronunciation trimming would remove the start and final
  // states too; L stays the empty two-state builder instead.
  if (lexicon_fst_.NumArcs(lexicon_fst_.Start()) == 0) return;
  ShareSuffixes();
  lexicon_fst_ops::Trim(&lexicon_fst_);
  MergePreFinalState();
  ExpandComposedWords();
}

void MinLexiconTransducer::ShareSuffixes() {
  std::vector<StateId> stack = {lexicon_fst_.Start()};
  while (!stack.empty()) {
    const StateId state = stack.back();
    stack.pop_back();
    const size_t num_arcs = lexicon_fst_.NumArcs(state);
    for (size_t k = 0; k < num_arcs; ++k) {
      ArcIter it(lexicon_fst_, state);
      it.Seek(k);
      const Arc& arc = it.Value();
      if (arc.olabel < 1) {
        stack.push_back(arc.nextstate);
      } else {
        ShareTail(state, k);
      }
    }
  }
}

void MinLexiconTransducer::ShareTail(StateId state, size_t arc_index) {
  // The tail behind a word arc is one chain of single arcs to the final state.
  std::vector<StateId> states;
  std::vector<Label> labels;
  {
    ArcIter it(lexicon_fst_, state);
    it.Seek(arc_index);
    StateId t = it.Value().nextstate;
    while (t != final_state_) {
      states.push_back(t);
      ArcIter first(lexicon_fst_, t);
      labels.push_back(first.Value().ilabel);
      t = first.Value().nextstate;
    }
  }
  // Tries the longest suffix first, so one redirect replaces as much as possible. Phone labels
  // suffice as the key, as tail arcs have no word or cost. X "a b c" stores {b, c, 0}, {c, 0} and
  // {0}; Z "c c" then finds {c, 0}.
  for (size_t j = 0; j < states.size(); ++j) {
    std::vector<Label> suffix(labels.begin() + j, labels.end());
    auto [found, inserted] = suffix_map_.emplace(std::move(suffix), states[j]);
    if (inserted) continue;
    // Redirect the arc into states[j] to the stored equivalent state.
    MutableArcIter it(&lexicon_fst_, j == 0 ? state : states[j - 1]);
    it.Seek(j == 0 ? arc_index : 0);
    Arc arc = it.Value();
    arc.nextstate = found->second;
    it.SetValue(arc);
    return;
  }
}

// If a single arc enters the final state and it has no labels, its source can be replaced by the
// final state. With X "a" and Y "a b" two arcs enter, so nothing changes and removal stays due.
void MinLexiconTransducer::MergePreFinalState() {
  int entering_final = 0;
  StateId pre_final = nlp_fst::kNoStateId;
  for (StateId s = 0; s < lexicon_fst_.NumStates(); ++s) {
    for (ArcIter it(lexicon_fst_, s); !it.Done(); it.Next()) {
      const Arc& arc = it.Value();
      if (arc.nextstate != final_state_) continue;
      ++entering_final;
      if (arc.ilabel == 0 && arc.olabel == 0) pre_final = s;
    }
  }
  if (entering_final >= 2 || pre_final == nlp_fst::kNoStateId) return;
  CHECK_EQ(1u, lexicon_fst_.NumArcs(pre_final)) << pre_final;
  for (StateId s = 0; s < lexicon_fst_.NumStates(); ++s) {
    for (MutableArcIter it(&lexicon_fst_, s); !it.Done(); it.Next()) {
      Arc arc = it.Value();
      if (arc.nextstate != pre_final) continue;
      arc.nextstate = final_state_;
      it.SetValue(arc);
    }
  }
  lexicon_fst_.DeleteStates({pre_final});
  needs_epsilon_removal_ = false;
}

void MinLexiconTransducer::ExpandComposedWords() {
  if (composed_words_.empty()) return;
  // Fixed up front, so the states added below are not visited.
  const StateId num_states = lexicon_fst_.NumStates();
  for (StateId s = 0; s < num_states; ++s) {
    // Works on a copy because adding states and arcs would disturb an open iterator. Writing all
    // arcs back keeps their order.
    std::vector<Arc> arcs = ArcsOf(lexicon_fst_, s);
    bool changed = false;
    for (Arc& arc : arcs) {
      if (arc.olabel < kComposedWordLabelBase) continue;
      const std::vector<Label>& words = composed_words_[arc.olabel - kComposedWordLabelBase];
      CHECK_GE(words.size(), 2u);
      const StateId target = arc.nextstate;
      StateId current = lexicon_fst_.AddState();
      arc.olabel = words[0];
      arc.nextstate = current;
      for (size_t j = 1; j < words.size(); ++j) {
        CHECK_NE(current, s);
        const StateId next = j + 1 == words.size() ? target : lexicon_fst_.AddState();
        // For x|y over "a b", the a arc gets x and leads to a new state, whose epsilon arc outputs
        // y and rejoins the path. The cost stays on the first arc.
        lexicon_fst_.AddArc(current, Arc(0, words[j], Weight::One(), next));
        current = next;
      }
      changed = true;
    }
    if (!changed) continue;
    lexicon_fst_.DeleteArcs(s);
    for (const Arc& arc : arcs) lexicon_fst_.AddArc(s, arc);
  }
}

Status MinLexiconTransducer::BuildClosure(const nlp_fst::StdFst* optional_silence,
                                          Label closure_label, bool optional_end_silence,
                                          bool allow_epsilon_closure) {
  // Recorded even when it is 0, which is enough for AddMonophones to go ahead.
  silence_label_ = closure_label;
  if (allow_epsilon_closure && closure_label != 0 && optional_silence == nullptr) {
    RETURN_IF_ERROR(BuildEpsilonFreeClosure(closure_label, optional_end_silence));
    needs_epsilon_removal_ = false;
    return Status::OK();
  }
  RETURN_IF_ERROR(LexiconTransducer::BuildClosure(optional_silence, closure_label,
                                                  optional_end_silence,
                                                  allow_epsilon_closure));
  needs_epsilon_removal_ = true;
  return Status::OK();
}

Status MinLexiconTransducer::BuildEpsilonFreeClosure(Label closure_label,
                                                     bool optional_end_silence) {
  CHECK(initialized_);
  CHECK_EQ(0u, lexicon_fst_.NumArcs(final_state()));
  const StateId start = lexicon_fst_.Start();
  const std::vector<Arc> start_arcs = ArcsOf(lexicon_fst_, start);
  std::vector<StateId> silence_ends;
  for (const Arc& arc : start_arcs) {
    if (arc.ilabel == closure_label) silence_ends.push_back(arc.nextstate);
  }
  // Checked before anything changes, so a refused closure leaves L as it was.
  if (silence_ends.size() > 1) {
    return Status(FST_MISMATCH,
                  "cannot build silence closure with non-deterministic silence arcs.");
  }
  const StateId silence = lexicon_fst_.AddState();
  silence_state_ = silence;
  if (optional_end_silence) lexicon_fst_.SetFinal(silence, Weight::One());
  lexicon_fst_.AddArc(final_state(), Arc(closure_label, 0, Weight::One(), silence));
  lexicon_fst_.ReserveArcs(final_state(), start_arcs.size() + 1);
  for (const Arc& arc : start_arcs) {
    lexicon_fst_.AddArc(silence, arc);
    // The final state already has its own silence arc, so the start's is left out to keep it to
    // one.
    if (arc.ilabel != closure_label) lexicon_fst_.AddArc(final_state(), arc);
  }
  // Lets one silence serve both as the pause and as a word's first phone: with W "sil a" and V
  // "sil b", the silence state also gets a:W and b:V.
  if (!silence_ends.empty() && silence_ends[0] != final_state()) {
    for (const Arc& arc : ArcsOf(lexicon_fst_, silence_ends[0])) {
      lexicon_fst_.AddArc(silence, arc);
    }
  }
  return Status::OK();
}

void MinLexiconTransducer::RemoveEpsilons() {
  if (needs_epsilon_removal_) LexiconTransducer::RemoveEpsilons();
}

Status MinLexiconTransducer::AddMonophones(const MonophoneMap& monophones) {
  if (silence_label_ == nlp_fst::kNoLabel) {
    return Status(FST_MISMATCH,
                  "AddMonophones needs to be called after BuildClosure(nullptr, "
                  "closure_symbol).");
  }
  CHECK(initialized_);
  const StateId monophone_state = lexicon_fst_.AddState();
  lexicon_fst_.SetFinal(monophone_state, Weight::One());
  absl::flat_hash_set<Label> handled;
  const StateId start = lexicon_fst_.Start();
  for (const Arc& arc : ArcsOf(lexicon_fst_, start)) {
    lexicon_fst_.AddArc(monophone_state, arc);
    auto found = monophones.find(arc.ilabel);
    // Start arcs without a word can be shared, with the monophone on an epsilon arc behind them.
    // If the arc carries a word, the phone gets a direct arc below instead.
    if (found == monophones.end() || arc.olabel != 0) continue;
    const Arc to_monophone(0, found->second, Weight::One(), monophone_state);
    lexicon_fst_.AddArc(arc.nextstate, to_monophone);
    handled.insert(arc.ilabel);
    if (silence_state_ != nlp_fst::kNoStateId && arc.ilabel == silence_label_) {
      lexicon_fst_.AddArc(silence_state_, to_monophone);
    }
  }
  for (const auto& [phone, monophone] : monophones) {
    if (handled.contains(phone)) continue;
    const Arc direct(phone, monophone, Weight::One(), monophone_state);
    // The direct arc goes to each state where a word can begin, so monophones and words mix
    // freely.
    lexicon_fst_.AddArc(start, direct);
    lexicon_fst_.AddArc(final_state(), direct);
    lexicon_fst_.AddArc(monophone_state, direct);
    if (silence_state_ != nlp_fst::kNoStateId) lexicon_fst_.AddArc(silence_state_, direct);
  }
  return Status::OK();
}

}  // namespace speech
