// speech_decoder::FstRescoringLm: a rescoring LM over an arbitrary FST with
// standard arcs. A history is an FST state; a word follows the first arc of
// the state that matches it on the input side, optionally through failure
// arcs (input epsilon) and rho arcs (a configured label that matches every
// label the state has no arc for). One cost per word: the matched arc's
// weight, with the weights of the failure arcs taken on the way.
//
// The FST is borrowed (it lives in the resource manager). The matcher is
// built by Init and reused by every Transition, so transitions of one LM
// must not run concurrently.
#ifndef SPEECH_DECODER2_RESCORING_FST_RESCORING_LM_H_
#define SPEECH_DECODER2_RESCORING_FST_RESCORING_LM_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "speech/decoder2/rescoring/rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech_decoder {

class FstRescoringLm : public RescoringLm {
 public:
  using Matcher = nlp_fst::MatcherBase<nlp_fst::StdArc>;

  explicit FstRescoringLm(const nlp_fst::Fst<nlp_fst::StdArc>* fst) : fst_(fst) {}
  ~FstRescoringLm() override;

  // The FST exists and has a start state with at least one arc.
  bool IsValid() const override;
  // The FST's start state.
  int32_t InitialHistory() const override;
  // Appends the matched arc's weight and moves to its next state; without a
  // match appends kNoWeight and returns false.
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights, int32_t* next,
                  float base_cost) override;
  // Builds the matcher from the FstRescoringLmParams extension of params.
  speech::Status Init(const RescoringLmParams& params) override;

 private:
  const nlp_fst::Fst<nlp_fst::StdArc>* fst_;
  std::unique_ptr<Matcher> matcher_;
};

// Matchers on input labels over fst (borrowed), in a translation unit of
// their own. With failure arcs: a phi matcher whose phi label is 0, without
// a phi self-loop and without rewriting labels, over the FST's own matcher
// or a sorted one. Without: a sorted matcher. A rho label wraps either in a
// rho matcher.
std::unique_ptr<FstRescoringLm::Matcher> CreateFstRescoringLmMatcher(
    const nlp_fst::Fst<nlp_fst::StdArc>& fst, bool failure_arcs,
    std::optional<int32_t> rho_label);

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_FST_RESCORING_LM_H_
