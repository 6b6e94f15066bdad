/*
 * Grows and reshapes one mutable transducer, lexicon_fst_, in place. AddPronunciation has the
 * labeler turn names into labels and lays them down as a path; Initialize then turns the labeler's
 * records into the word map and opens the structure operations, each of which checks initialized_.
 * Heavier steps are delegated to lexicon_fst_ops, and those that can strip L of all its states are
 * followed by KeepStartState, so that later steps find a start state.
 */
#include "speech/portable/fst/decoder_graph/lexicon_transducer.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/portable/fst/decoder_graph/lexicon_fst_ops.h"

namespace speech {

LexiconTransducer::LexiconTransducer(const LexiconTransducerOptions& options,
                                     const nlp_fst::SymbolTable& word_symbols,
                                     const nlp_fst::SymbolTable& phone_symbols,
                                     float word_penalty)
    : weighted_(options.weighted_pronunciations),
      word_penalty_(word_penalty),
      labeler_(options, word_symbols, phone_symbols) {
  // The order fixes the numbers: the final state is 0 and the start state 1.
  final_state_ = lexicon_fst_.AddState();
  lexicon_fst_.SetFinal(final_state_, Weight::One());
  lexicon_fst_.SetStart(lexicon_fst_.AddState());
}

LexiconTransducer::~LexiconTransducer() = default;

// The word map is built from the labeler's records at this moment; a pronunciation added later
// would be in L but not in the map.
void LexiconTransducer::Initialize() {
  labeler_.BuildWordMap(&word_map_fst_);
  initialized_ = true;
}

const nlp_fst::StdVectorFst& LexiconTransducer::fst() const {
  CHECK(initialized_);
  return lexicon_fst_;
}

const nlp_fst::StdVectorFst& LexiconTransducer::word_map_fst() const {
  CHECK(initialized_);
  return word_map_fst_;
}

Status LexiconTransducer::AddPronunciation(const std::string& word,
                                           const std::vector<std::string>& phones,
                                           Weight weight) {
  // An empty phone list would make a path of epsilon input, which the
  // epsilon-free builder cannot end in its final state.
  if (phones.empty()) {
    return Status(PRONTABLE_SYNTAX_ERROR,
                  absl::StrCat("pronunciation of '", word, "' has no phones"));
  }
  std::vector<Label> word_labels;
  std::vector<Label> phone_labels;
  // Runs before the cost is looked at, so a pronunciation dropped below has still used its number
  // and added its symbols.
  RETURN_IF_ERROR(labeler_.GetLabels(word, phones, &word_labels, &phone_labels));
  RETURN_IF_ERROR(CheckWordLabels(word, word_labels));
  if (!weighted_) {
    AddPath(word_labels, phone_labels, Weight::One());
  } else if (weight != Weight::Zero() && weight.Value() < kMaxPronunciationCost) {
    AddPath(word_labels, phone_labels, weight);
  }
  return Status::OK();
}

// Pads the shorter sequence with epsilon. Words {new, york} with phones {a, b, ___1} give the arcs
// a:new, b:york and ___1:0, the last one ending in the final state. Two words with one phone end
// in an arc 0:york.
void LexiconTransducer::AddPath(const std::vector<Label>& words,
                                const std::vector<Label>& phones, Weight weight) {
  const size_t length = std::max(words.size(), phones.size());
  StateId state = lexicon_fst_.Start();
  for (size_t i = 0; i < length; ++i) {
    const Label ilabel = i < phones.size() ? phones[i] : 0;
    const Label olabel = i < words.size() ? words[i] : 0;
    // Times adds costs in this semiring: cost 2 with penalty 0.5 puts 2.5 on the first arc, so the
    // penalty is paid once per path.
    const Weight arc_weight =
        i == 0 ? Times(weight, Weight(word_penalty_)) : Weight::One();
    // All paths share one final state, so a path of n arcs adds n - 1 states.
    const StateId next = i + 1 == length ? final_state_ : lexicon_fst_.AddState();
    lexicon_fst_.AddArc(state, Arc(ilabel, olabel, arc_weight, next));
    state = next;
  }
}

Status LexiconTransducer::BuildClosure(const nlp_fst::StdFst* optional_silence,
                                       Label closure_label, bool optional_end_silence,
                                       bool allow_epsilon_closure) {
  CHECK(initialized_);
  if (optional_silence != nullptr) {
    lexicon_fst_ops::Append(&lexicon_fst_, *optional_silence);
  }
  const StateId start = lexicon_fst_.Start();
  // Looks at every state and not just final_state_, since appending silence can change which
  // states are final. The loop adds arcs only, so the state count stays fixed.
  for (StateId s = 0; s < lexicon_fst_.NumStates(); ++s) {
    const Weight final_weight = lexicon_fst_.Final(s);
    if (final_weight == Weight::Zero()) continue;
    // Carries the final weight, so going on to another word costs as much as stopping here.
    if (allow_epsilon_closure) lexicon_fst_.AddArc(s, Arc(0, 0, final_weight, start));
    if (closure_label != 0) {
      lexicon_fst_.AddArc(s, Arc(closure_label, 0, final_weight, start));
    }
  }
  // Done after the loop; a start state made final earlier would get closure arcs back to itself.
  if (optional_end_silence) lexicon_fst_.SetFinal(start, Weight::One());
  return Status::OK();
}

void LexiconTransducer::RemoveEpsilons() {
  CHECK(initialized_);
  lexicon_fst_ops::RemoveEpsilons(&lexicon_fst_);
  KeepStartState();
}

void LexiconTransducer::KeepStartState() {
  // Without a single path, connection (in epsilon removal and minimization)
  // removes every state; L goes back to the empty builder's two states, start
  // 1 and final 0, which the later steps expect.
  if (lexicon_fst_.Start() != nlp_fst::kNoStateId) return;
  lexicon_fst_.DeleteStates();
  final_state_ = lexicon_fst_.AddState();
  lexicon_fst_.SetFinal(final_state_, Weight::One());
  lexicon_fst_.SetStart(lexicon_fst_.AddState());
}

Status LexiconTransducer::AddMonophones(const MonophoneMap&) {
  return Status(FST_MISMATCH,
                "AddMonophone() method only implemented for MinLexiconTransducer subclass.");
}

void LexiconTransducer::AddOptionalStartSilence(Label label, bool copy_start_arcs) {
  CHECK(initialized_);
  const StateId old_start = lexicon_fst_.Start();
  if (old_start == nlp_fst::kNoStateId) return;  // L accepts nothing
  const StateId start = lexicon_fst_.AddState();
  lexicon_fst_.AddArc(start, Arc(label, 0, Weight::One(), old_start));
  if (copy_start_arcs) {
    // Collected first, so that no iterator is open while arcs are being added. Copying the arcs
    // makes the silence skippable without an epsilon arc.
    std::vector<Arc> arcs;
    for (nlp_fst::ArcIterator<nlp_fst::StdVectorFst> it(lexicon_fst_, old_start);
         !it.Done(); it.Next()) {
      arcs.push_back(it.Value());
    }
    for (const Arc& arc : arcs) lexicon_fst_.AddArc(start, arc);
  } else {
    lexicon_fst_.AddArc(start, Arc(0, 0, Weight::One(), old_start));
  }
  // Whether L accepts an empty input, and at what cost, stays as it was.
  lexicon_fst_.SetFinal(start, lexicon_fst_.Final(old_start));
  lexicon_fst_.SetStart(start);
}

Status LexiconTransducer::PushWordLabelsToEnd() {
  CHECK(initialized_);
  // The bound is taken from L as it is before the push.
  const int64_t limit = lexicon_fst_ops::PushedStateLimit(lexicon_fst_);
  if (!lexicon_fst_ops::PushLabelsToFinal(&lexicon_fst_, limit)) {
    return Status(FST_MISMATCH,
                  absl::StrCat("word label push refused: L would grow beyond ", limit,
                               " states (from ", lexicon_fst_.NumStates(),
                               "); its word labels cannot be pushed around its cycles"));
  }
  KeepStartState();
  return Status::OK();
}

Status LexiconTransducer::Determinize(bool encode, bool minimize) {
  CHECK(initialized_);
  const bool ok = lexicon_fst_ops::Determinize(&lexicon_fst_, encode, minimize);
  // Comes before the error check, so L has a start state even when determinization failed.
  KeepStartState();
  if (!ok) {
    return Status(FST_MISMATCH,
                  "lexicon determinization failed: L is not functional (homophones "
                  "without disambiguation symbols?)");
  }
  return Status::OK();
}

}  // namespace speech
