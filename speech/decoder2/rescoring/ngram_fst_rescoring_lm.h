// speech_decoder::NgramFstRescoringLm: a rescoring LM over a back-off n-gram
// model stored as an FST over standard arcs. States are histories, word arcs
// carry the word's cost, an epsilon arc leads to the back-off state with the
// back-off cost, and final weights are the cost of ending the sentence.
// Lookups go through a matcher on input labels, optionally wrapped in an LRU
// cache of matchers (lm_cache >= 2). The FST is borrowed.
#ifndef SPEECH_DECODER2_RESCORING_NGRAM_FST_RESCORING_LM_H_
#define SPEECH_DECODER2_RESCORING_NGRAM_FST_RESCORING_LM_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/decoder2/rescoring/rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

class NgramFstRescoringLm : public RescoringLm {
 public:
  using Matcher = nlp_fst::MatcherBase<nlp_fst::StdArc>;

  explicit NgramFstRescoringLm(const nlp_fst::Fst<nlp_fst::StdArc>* fst)
      : fst_(fst) {}

  // The FST has a start state with at least one arc.
  bool IsValid() const override;
  int32_t InitialHistory() const override;
  // The unigram state.
  int32_t FallbackHistory() const override { return unigram_state_; }
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float base_cost) override;
  bool AugmentsSearch() const override { return augment_; }
  // Labels of the history's arcs and of its back-off states, in FST order.
  void CollectNextLabels(int32_t history,
                         std::vector<int32_t>* labels) override;
  speech::Status Init(const RescoringLmParams& params) override;

  int32_t unigram_state() const { return unigram_state_; }
  int32_t sentence_end_label() const { return sentence_end_label_; }

 protected:
  // Replaces the matcher before Init wraps it (tests observe the matcher).
  virtual std::unique_ptr<Matcher> CreateMatcher() const;
  // The borrowed FST (for derived LMs that look at it as a whole).
  const nlp_fst::Fst<nlp_fst::StdArc>* fst() const { return fst_; }

 private:
  std::unique_ptr<Matcher> matcher_;
  const nlp_fst::Fst<nlp_fst::StdArc>* fst_;
  int32_t unigram_state_ = -1;
  int32_t sentence_end_label_ = -1;
  bool augment_ = false;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_NGRAM_FST_RESCORING_LM_H_
