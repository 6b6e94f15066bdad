/*
 * Scores words by following arcs of an FST whose states serve as histories. Init must succeed
 * before the first Transition, because it builds the matcher that Transition moves to the given
 * state. IsValid and InitialHistory need no matcher and read the FST directly.
 */
#include "speech/decoder2/rescoring/fst_rescoring_lm.h"

#include "base/logging.h"
#include "speech/decoder2/rescoring/fst_rescoring_lm_params.pb.h"

namespace speech_decoder {

FstRescoringLm::~FstRescoringLm() { matcher_.reset(); }

bool FstRescoringLm::IsValid() const {
  if (fst_ == nullptr) return false;
  const nlp_fst::StdArc::StateId start = fst_->Start();
  return start != nlp_fst::kNoStateId && fst_->NumArcs(start) > 0;
}

int32_t FstRescoringLm::InitialHistory() const {
  CHECK(fst_ != nullptr) << "fst_ != nullptr";
  return fst_->Start();
}

bool FstRescoringLm::Transition(int32_t history, int32_t label, RescoringWeights* weights,
                                int32_t* next, float /*base_cost*/) {
  CHECK(matcher_ != nullptr) << "matcher_ != nullptr";
  matcher_->SetState(history);
  if (!matcher_->Find(label)) {
    // A miss also appends one entry, so weights grows by one per call, and *next keeps its value.
    weights->push_back(kNoWeight);
    return false;
  }
  const nlp_fst::StdArc& arc = matcher_->Value();
  weights->push_back(arc.weight.Value());
  *next = arc.nextstate;
  return true;
}

speech::Status FstRescoringLm::Init(const RescoringLmParams& params) {
  if (fst_ == nullptr) {
    return speech::Status(INITIALIZATION_ERROR, "rescoring FST is NULL");
  }
  const FstRescoringLmParams& options = params.GetExtension(FstRescoringLmParams::id);
  std::optional<int32_t> rho_label;
  if (options.has_rho_label()) rho_label = options.rho_label();
  // An unset rho_label compares unequal to 0. With failure arcs, label 0 already marks those arcs.
  if (options.failure_arcs() && rho_label == 0) {
    return speech::Status(INITIALIZATION_ERROR, "Invalid rho_label: 0");
  }
  matcher_ = CreateFstRescoringLmMatcher(*fst_, options.failure_arcs(), rho_label);
  CHECK(matcher_ != nullptr) << "matcher_ != nullptr";
  // Type(false) avoids a costly test of the arc order, so an order not known to be sorted is
  // refused too.
  if (matcher_->Type(false) != nlp_fst::MATCH_INPUT) {
    return speech::Status(INITIALIZATION_ERROR,
                          "cannot match on input labels of rescoring FST");
  }
  return speech::Status::OK();
}

}  // namespace speech_decoder
