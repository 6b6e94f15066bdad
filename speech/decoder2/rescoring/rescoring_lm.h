// speech_decoder::RescoringLm: the language model that a rescored search asks,
// word by word, for one cost per underlying model and the history that
// follows; and the vocabularies that map words an LM does not know to its
// unknown word.
//
// Contract of Transition (history, label, weights, next, base_cost):
// - history is a value this LM returned from InitialHistory,
//   FallbackHistory or an earlier Transition;
// - exactly NumLms values are appended to weights, one per model in the
//   order of ModelNames (callers pass an empty vector; a combined LM lets
//   each component append in turn);
// - true when at least one model has a path: next holds the new history and
//   models without a path give kNoWeight;
// - false when none has: every appended value is kNoWeight, next is left
//   untouched and the caller continues from FallbackHistory;
// - base_cost is the first-pass cost the caller holds for the word.
// Bit 31 of a history is reserved for LMs that mark replaced regions; every
// other LM produces histories >= 0.
//
// An LM object is used by one search at a time (n-gram LMs move matchers on
// every query); vocabularies and label sets are immutable and shared.
#ifndef SPEECH_DECODER2_RESCORING_RESCORING_LM_H_
#define SPEECH_DECODER2_RESCORING_RESCORING_LM_H_

#include <cfloat>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "speech/common/status.h"
#include "speech/decoder2/rescoring/rescoring_lm_params.pb.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/resource/label_set.h"

namespace speech_decoder {

// Per-model costs of one word; 8 values fit without allocation.
using RescoringWeights = absl::InlinedVector<float, 8>;

// Marks a model that gave no cost for a word (the largest finite float).
inline constexpr float kNoWeight = FLT_MAX;

class Vocabulary {
 public:
  // Known labels are every key of word_symbols.
  Vocabulary(const nlp_fst::SymbolTable& word_symbols, int32_t unknown_label);
  virtual ~Vocabulary() = default;

  // (intersection key, word label) pairs; empty for a plain vocabulary.
  virtual const std::vector<std::pair<int32_t, int32_t>>& LabelPairs() const {
    return label_pairs_;
  }

  bool IsKnown(int32_t label) const { return known_.count(label) != 0; }
  // label itself when known, else the unknown label.
  int32_t Map(int32_t label) const {
    return IsKnown(label) ? label : unknown_label_;
  }
  int32_t unknown_label() const { return unknown_label_; }

 protected:
  explicit Vocabulary(int32_t unknown_label);

  std::vector<std::pair<int32_t, int32_t>> label_pairs_;
  std::unordered_set<int32_t> known_;
  int32_t unknown_label_;
};

// Known labels are the word labels of the intersection table's texts; texts
// missing from the word table pair with the word table's next available key
// and stay unknown. word_symbols must support AvailableKey.
class VocabularyIntersection : public Vocabulary {
 public:
  VocabularyIntersection(const nlp_fst::SymbolTable& word_symbols,
                         const nlp_fst::SymbolTable& intersection_symbols,
                         int32_t unknown_label);
};

class RescoringLm {
 public:
  RescoringLm() = default;
  virtual ~RescoringLm() = default;
  RescoringLm(const RescoringLm&) = delete;
  RescoringLm& operator=(const RescoringLm&) = delete;

  virtual bool IsValid() const { return true; }
  // Transition may fail for words the search proposes.
  virtual bool IsPartial() const { return false; }
  virtual void SetVocabulary(const Vocabulary* vocabulary) {
    vocabulary_ = vocabulary;
  }
  virtual void SetLabelSet(const speech::LabelSet* label_set) {
    label_set_ = label_set;
  }
  // Forgets per-run state and rebuilds the initial histories.
  virtual void Reset() {}
  virtual std::vector<std::string> ModelNames() const { return {model_name_}; }
  // History at the start of an utterance and after a sentence end.
  virtual int32_t InitialHistory() const = 0;
  // History to continue from after Transition returned false.
  virtual int32_t FallbackHistory() const { return InitialHistory(); }
  // Number of values each Transition appends.
  virtual int NumLms() const { return 1; }
  virtual bool Transition(int32_t history, int32_t label,
                          RescoringWeights* weights, int32_t* next,
                          float base_cost) = 0;
  // The history of the innermost LM that history stands for.
  virtual int32_t BaseHistory(int32_t history) const { return history; }
  // Whether MatchesFst gives a meaningful answer.
  virtual bool SupportsFstMatch() const { return false; }
  // Whether the LM changes the cost of at least one path of the lattice; the
  // decoder records the answer with its result. Not const: an LM may move its
  // matcher and build caches to answer.
  virtual bool MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice) {
    return false;
  }
  // 0 without a label set, 1 for a label in it, 2 otherwise.
  virtual int LabelStatus(int32_t label) const;
  // Whether the search adds the words CollectNextLabels returns.
  virtual bool AugmentsSearch() const { return false; }
  // Appends the word labels the LM can continue with from history.
  virtual void CollectNextLabels(int32_t history,
                                 std::vector<int32_t>* labels) {}
  // Prepares the LM; called once, through SetModelName.
  virtual speech::Status Init(const RescoringLmParams& params) = 0;

  // Copies model_name and returns the status of Init.
  speech::Status SetModelName(const RescoringLmParams& params);

  const std::string& model_name() const { return model_name_; }
  const Vocabulary* vocabulary() const { return vocabulary_; }
  const speech::LabelSet* label_set() const { return label_set_; }

 protected:
  // The vocabulary's mapping of label; label itself without a vocabulary.
  int32_t MapLabel(int32_t label) const {
    return vocabulary_ == nullptr ? label : vocabulary_->Map(label);
  }

 private:
  std::string model_name_;
  const Vocabulary* vocabulary_ = nullptr;
  const speech::LabelSet* label_set_ = nullptr;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_RESCORING_LM_H_
