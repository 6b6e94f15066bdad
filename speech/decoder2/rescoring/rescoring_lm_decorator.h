// speech_decoder::RescoringLmDecorator: a rescoring LM that owns one other
// LM and forwards every operation to it; subclasses change how the wrapped
// LM is walked without changing its model. BaseHistory stays the identity
// and Init initialises the wrapped LM (its SetModelName with the same
// parameters), so a decorator added after the wrapped LM was built still
// prepares it.
#ifndef SPEECH_DECODER2_RESCORING_RESCORING_LM_DECORATOR_H_
#define SPEECH_DECODER2_RESCORING_RESCORING_LM_DECORATOR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/decoder2/rescoring/rescoring_lm.h"

namespace speech_decoder {

class RescoringLmDecorator : public RescoringLm {
 public:
  // Without a wrapped LM until set_rescoring_lm.
  RescoringLmDecorator() = default;
  explicit RescoringLmDecorator(std::unique_ptr<RescoringLm> lm)
      : rescoring_lm_(std::move(lm)) {}

  bool IsValid() const override { return rescoring_lm_->IsValid(); }
  bool IsPartial() const override { return rescoring_lm_->IsPartial(); }
  void SetVocabulary(const Vocabulary* vocabulary) override {
    rescoring_lm_->SetVocabulary(vocabulary);
  }
  void SetLabelSet(const speech::LabelSet* label_set) override {
    rescoring_lm_->SetLabelSet(label_set);
  }
  void Reset() override { rescoring_lm_->Reset(); }
  std::vector<std::string> ModelNames() const override {
    return rescoring_lm_->ModelNames();
  }
  int32_t InitialHistory() const override {
    return rescoring_lm_->InitialHistory();
  }
  int32_t FallbackHistory() const override {
    return rescoring_lm_->FallbackHistory();
  }
  int NumLms() const override { return rescoring_lm_->NumLms(); }
  bool Transition(int32_t history, int32_t label, RescoringWeights* weights,
                  int32_t* next, float base_cost) override {
    return rescoring_lm_->Transition(history, label, weights, next, base_cost);
  }
  // The speech engine library forwards both to the wrapped LM; in the phone
  // recognizer library no rescoring LM matches lattices, so a decorator
  // answers false (rescoring_lm_decorator_{engine,phone}.cc).
  bool SupportsFstMatch() const override;
  bool MatchesFst(const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice) override;
  int LabelStatus(int32_t label) const override {
    return rescoring_lm_->LabelStatus(label);
  }
  bool AugmentsSearch() const override {
    return rescoring_lm_->AugmentsSearch();
  }
  void CollectNextLabels(int32_t history,
                         std::vector<int32_t>* labels) override {
    rescoring_lm_->CollectNextLabels(history, labels);
  }
  speech::Status Init(const RescoringLmParams& params) override;

  RescoringLm* rescoring_lm() const { return rescoring_lm_.get(); }
  // Takes ownership of lm, deleting an LM wrapped before.
  void set_rescoring_lm(std::unique_ptr<RescoringLm> lm) {
    rescoring_lm_ = std::move(lm);
  }

 protected:
  std::unique_ptr<RescoringLm> rescoring_lm_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_RESCORING_RESCORING_LM_DECORATOR_H_
