// LexiconTransducer: the builder in which the lexicon transducer L (phones to
// words) is assembled.
//
// One path per pronunciation runs from the start state (1) to the single
// final state (0); the word label sits on the path's first arc (on the first
// arcs for the parts of a composed word). After Initialize the builder offers
// the closure over words, epsilon removal, determinization and minimization,
// an optional start silence and label pushing, in the order the lexicon
// transducer compiler chooses. The labels come from the builder's
// LexiconLabeler, which extends the builder's own copies of the word and
// phone tables.
//
// Calling order: construct; AddPronunciation / AddDictionary; Initialize;
// structure operations; copy fst(), word_map_fst() and the two tables.
// Structure operations and the FST accessors before Initialize are a broken
// contract (fatal). Single-threaded.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_TRANSDUCER_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_TRANSDUCER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "speech/common/status.h"
#include "speech/portable/fst/decoder_graph/lexicon_labeler.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

class LexiconTransducer {
 public:
  using Arc = nlp_fst::StdArc;
  using Label = Arc::Label;
  using StateId = Arc::StateId;
  using Weight = Arc::Weight;
  // Phone label to the label of its monophone word, in phone-label order.
  using MonophoneMap = std::map<Label, Label>;

  // The largest pronunciation cost kept with weighted pronunciations, as a
  // float: the cost of probability 1e-30. Costs at or above it are dropped.
  static constexpr float kMaxPronunciationCost = 69.07755279541016f;

  LexiconTransducer(const LexiconTransducerOptions& options,
                    const nlp_fst::SymbolTable& word_symbols,
                    const nlp_fst::SymbolTable& phone_symbols, float word_penalty);
  virtual ~LexiconTransducer();
  LexiconTransducer(const LexiconTransducer&) = delete;
  LexiconTransducer& operator=(const LexiconTransducer&) = delete;

  // Builds the word map FST; the structure operations may run from now on.
  virtual void Initialize();
  // Concatenates optional_silence (if any) after L, then from every final
  // state adds an epsilon arc (allow_epsilon_closure) and a closure_label arc
  // (closure_label != 0) back to the start, each with the final weight; with
  // optional_end_silence the start state becomes final.
  virtual Status BuildClosure(const nlp_fst::StdFst* optional_silence,
                              Label closure_label, bool optional_end_silence,
                              bool allow_epsilon_closure);
  virtual void RemoveEpsilons();
  // Only the minimal builder adds monophone words: FST_MISMATCH here.
  virtual Status AddMonophones(const MonophoneMap& monophones);
  // One path for the labels; the first arc carries weight times the word
  // penalty. Nothing is added without labels.
  virtual void AddPath(const std::vector<Label>& words,
                       const std::vector<Label>& phones, Weight weight);

  // Labels one pronunciation and adds its path. With weighted pronunciations
  // a cost of Zero or at least kMaxPronunciationCost drops the pronunciation
  // (success); without, the path carries One. MISSING_WORD / MISSING_PHONE
  // from the labeler; PRONTABLE_SYNTAX_ERROR for a pronunciation without
  // phones; FST_MISMATCH for a word label the builder cannot represent.
  Status AddPronunciation(const std::string& word,
                          const std::vector<std::string>& phones, Weight weight);
  // Every pronunciation of the dictionary, in its iteration order; the first
  // failure is returned and what came before it stays.
  template <class Dictionary>
  Status AddDictionary(const Dictionary& dictionary);

  // A new start state with an arc (label:0) to the old one and, as bypass,
  // an epsilon arc to it or (copy_start_arcs) copies of its arcs; it takes
  // the old start's final weight.
  void AddOptionalStartSilence(Label label, bool copy_start_arcs);
  // Pushes the output labels toward the final states. FST_MISMATCH, with L
  // unchanged, when the pushed L would outgrow lexicon_fst_ops's bound (a
  // word's labels pushed around a cycle multiply the states exponentially).
  Status PushWordLabelsToEnd();
  // Functional determinization in place; with encode, labels and weights are
  // encoded around it (and around the minimization) so L is an acceptor.
  // FST_MISMATCH when OpenFst fails (a transducer that is not functional).
  Status Determinize(bool encode, bool minimize);

  const nlp_fst::StdVectorFst& fst() const;
  const nlp_fst::StdVectorFst& word_map_fst() const;
  StateId final_state() const { return final_state_; }
  bool initialized() const { return initialized_; }
  const nlp_fst::SymbolTable& word_symbols() const { return labeler_.word_symbols(); }
  const nlp_fst::SymbolTable& phone_symbols() const { return labeler_.phone_symbols(); }

 protected:
  // Labels this builder cannot represent; the minimal builder refuses word
  // labels in its composed-word range.
  virtual Status CheckWordLabels(const std::string& word,
                                 const std::vector<Label>& words) const {
    return Status::OK();
  }

  // Restores the empty two-state form when an OpenFst step left L without
  // states (L without a single path).
  void KeepStartState();

  nlp_fst::StdVectorFst lexicon_fst_;
  nlp_fst::StdVectorFst word_map_fst_;
  const bool weighted_;
  const float word_penalty_;
  bool initialized_ = false;
  StateId final_state_;
  LexiconLabeler labeler_;
};

template <class Dictionary>
Status LexiconTransducer::AddDictionary(const Dictionary& dictionary) {
  for (const auto& [word, entry] : dictionary) {
    for (const auto& pron : entry.prons) {
      const std::vector<std::string> phones =
          absl::StrSplit(pron.text, ' ', absl::SkipEmpty());
      RETURN_IF_ERROR(AddPronunciation(word, phones, Weight(pron.weight)));
    }
  }
  return Status::OK();
}

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_LEXICON_TRANSDUCER_H_
