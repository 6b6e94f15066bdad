// MinLexiconTransducer: builds L directly as a compact, input-deterministic
// prefix tree, without general determinization and minimization.
//
// Pronunciations share their prefixes; each word label (and cost) is pushed
// forward to the first arc no other pronunciation shares. Initialize merges
// the tails behind the word labels by identical phone suffixes, trims, folds
// a lone pre-final epsilon state into the final state and expands composed
// words into label chains. The closure over words can be built without
// epsilon arcs, through one silence state. With epsilon_free every
// pronunciation ends with a phone arc into the final state.
//
// The word penalty is stored by the base and never applied here. Everything
// else (labeler, word map, optional start silence, label pushing) is the
// base's; the calling order is the base's.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_MIN_LEXICON_TRANSDUCER_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_MIN_LEXICON_TRANSDUCER_H_

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "speech/portable/fst/decoder_graph/lexicon_transducer.h"

namespace speech {

class MinLexiconTransducer : public LexiconTransducer {
 public:
  // Labels at or above it stand for an entry of the composed words until
  // Initialize expands them.
  static constexpr Label kComposedWordLabelBase = 1 << 29;

  MinLexiconTransducer(const LexiconTransducerOptions& options,
                       const nlp_fst::SymbolTable& word_symbols,
                       const nlp_fst::SymbolTable& phone_symbols, bool epsilon_free,
                       float word_penalty);
  ~MinLexiconTransducer() override;

  void Initialize() override;
  // With allow_epsilon_closure, a closure label and no optional silence: the
  // epsilon-free silence closure, FST_MISMATCH when more than one start arc
  // carries the closure label. Otherwise the base closure.
  Status BuildClosure(const nlp_fst::StdFst* optional_silence, Label closure_label,
                      bool optional_end_silence, bool allow_epsilon_closure) override;
  // The base epsilon removal, only when pure epsilon arcs may be present.
  void RemoveEpsilons() override;
  // A monophone word for every phone of the map; FST_MISMATCH before
  // BuildClosure.
  Status AddMonophones(const MonophoneMap& monophones) override;
  void AddPath(const std::vector<Label>& words, const std::vector<Label>& phones,
               Weight weight) override;

  bool needs_epsilon_removal() const { return needs_epsilon_removal_; }

 protected:
  Status CheckWordLabels(const std::string& word,
                         const std::vector<Label>& words) const override;
  // Into the prefix tree; the word penalty is not added.
  void InsertPronunciation(Label word, const std::vector<Label>& phones, Weight weight);
  // The first arc of state with input label phone that does not enter the
  // final state; -1 when there is none.
  int FindSharableArc(StateId state, Label phone) const;
  void RestorePushedWord(StateId state, Label word, Weight weight);
  void ShareSuffixes();
  void ShareTail(StateId state, size_t arc_index);
  void MergePreFinalState();
  void ExpandComposedWords();
  Status BuildEpsilonFreeClosure(Label closure_label, bool optional_end_silence);

  absl::flat_hash_map<std::vector<Label>, StateId> suffix_map_;
  bool needs_epsilon_removal_ = false;
  const bool epsilon_free_;
  std::vector<std::vector<Label>> composed_words_;
  Label silence_label_ = nlp_fst::kNoLabel;
  StateId silence_state_ = nlp_fst::kNoStateId;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_MIN_LEXICON_TRANSDUCER_H_
