/*
 * Computes the states, final weights and arcs of a label-range acceptor on demand from a few
 * numbers in an immutable implementation object. SigmaFst turns its arguments into that object,
 * and the arc iterator and matcher take the range and the target state from it when they are
 * built. The matcher keeps its own SigmaFst copy and expects SetState before Find, after which
 * Value holds the single result until Next.
 */
#include "speech/vesko3/fst/sigma_fst/sigma_fst.h"

#include <algorithm>
#include <limits>

#include "speech/portable/fst/arc_iterator_adapter.h"

namespace speech {

SigmaFstImpl::SigmaFstImpl(int32_t num_labels, int32_t first_label, bool second_state,
                           Weight empty_weight)
    : num_labels_(std::max(num_labels, 0)),
      first_label_(first_label),
      second_state_(second_state),
      empty_weight_(empty_weight) {
  // The end label F+N+1 must stay representable.
  const int64_t room = int64_t{std::numeric_limits<int32_t>::max()} - 1 - first_label_;
  // The 64-bit room keeps a negative first_label from overflowing the subtraction. With
  // first_label 2147483640, room is 6, so a request for 10 labels becomes 6 and the end label is
  // 2147483647.
  if (num_labels_ > room) num_labels_ = static_cast<int32_t>(std::max<int64_t>(room, 0));
  using namespace nlp_fst;  // NOLINT: property bits
  properties_ = kExpanded | kIDeterministic | kODeterministic | kNoIEpsilons |
                kNoOEpsilons | kILabelSorted | kCyclic | kTopSorted | kAccessible |
                kCoAccessible;
  // Final weights of One and Zero still count as unweighted, so only another empty weight on a
  // two-state FST sets kWeighted.
  const bool weighted = second_state_ && empty_weight_ != Weight::One() &&
                        empty_weight_ != Weight::Zero();
  properties_ |= weighted ? kWeighted : kUnweighted;
}

SigmaFst::SigmaFst(int32_t num_labels, int32_t first_label, bool sigma_plus,
                   const Weight* empty_weight) {
  const bool second_state = sigma_plus || empty_weight != nullptr;
  Weight weight = Weight::One();
  // The weight is copied here, so the caller's pointer need not outlive the constructor.
  if (second_state) weight = empty_weight != nullptr ? *empty_weight : Weight::Zero();
  impl_ = std::make_shared<const SigmaFstImpl>(num_labels, first_label, second_state, weight);
}

SigmaFst::SigmaFst(const SigmaFst& fst, bool safe)
    : impl_(safe ? std::make_shared<const SigmaFstImpl>(*fst.impl_) : fst.impl_) {}

SigmaFst::Weight SigmaFst::Final(StateId s) const {
  // With a single state, state 0 is also the last state and stays final at One.
  if (s == 0 && impl_->second_state()) return impl_->empty_weight();
  return Weight::One();
}

uint64_t SigmaFst::Properties(uint64_t mask, bool /*test*/) const {
  return impl_->properties() & mask;
}

const std::string& SigmaFst::Type() const {
  static const std::string* const type = new std::string("sigma_fst");
  return *type;
}

void SigmaFst::InitStateIterator(nlp_fst::StateIteratorData<Arc>* data) const {
  data->base = nullptr;
  data->nstates = impl_->NumStates();
}

void SigmaFst::InitArcIterator(StateId s, nlp_fst::ArcIteratorData<Arc>* data) const {
  data->base = new nlp_fst::ArcIteratorAdapter<SigmaFst>(*this, s);
}

nlp_fst::MatcherBase<SigmaFst::Arc>* SigmaFst::InitMatcher(
    nlp_fst::MatchType match_type) const {
  return new SigmaFstMatcher(*this, match_type);
}

SigmaFstMatcher::SigmaFstMatcher(const SigmaFst& fst, nlp_fst::MatchType match_type)
    : fst_(fst),
      match_type_(match_type),
      low_(fst.impl().first_label()),
      high_(fst.impl().first_label() + fst.impl().num_labels()),
      loop_(match_type == nlp_fst::MATCH_INPUT ? nlp_fst::kNoLabel : 0,
            match_type == nlp_fst::MATCH_INPUT ? 0 : nlp_fst::kNoLabel, Weight::One(),
            nlp_fst::kNoStateId),
      arc_(0, 0, Weight::One(), fst.impl().LastState()) {}

SigmaFstMatcher::SigmaFstMatcher(const SigmaFstMatcher& matcher, bool safe)
    : fst_(matcher.fst_, safe),
      match_type_(matcher.match_type_),
      low_(matcher.low_),
      high_(matcher.high_),
      loop_(matcher.loop_),
      arc_(matcher.arc_) {}

void SigmaFstMatcher::SetState(StateId s) {
  // The epsilon loop must return to the current state; label arcs lead to the last state from
  // either state, so arc_ needs no update.
  loop_.nextstate = s;
  arc_found_ = loop_pending_ = false;
}

bool SigmaFstMatcher::Find(Label label) {
  arc_found_ = loop_pending_ = false;
  if (label == 0) {
    loop_pending_ = true;
    return true;
  }
  // With F = 10 and N = 3, 10 and 14 fail and 11 to 13 match. The test for negatives matters when
  // F is negative, since the range would then take in kNoLabel.
  if (label < 0 || label <= low_ || label > high_) return false;
  arc_.ilabel = arc_.olabel = label;
  arc_found_ = true;
  return true;
}

}  // namespace speech
