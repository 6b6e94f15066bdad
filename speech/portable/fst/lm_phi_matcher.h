// nlp_fst::LmPhiMatcher<M>: OpenFst's PhiMatcher over M (following a back-off
// model's back-off arcs when a word is missing at the current history) with a
// fallback for words the model knows at no level: either they are looked up
// as a configured unknown word, or they pass at a fixed weight into the
// model's unigram state. The made-up arc keeps the lattice word as both its
// labels, so the composition's output is the lattice's own word sequence.
//
// Used as the second matcher of an OpenFst composition, which calls its
// non-virtual operations directly. A caller consumes a match until Done, or
// sets the state again, before the next Find.
#ifndef SPEECH_PORTABLE_FST_LM_PHI_MATCHER_H_
#define SPEECH_PORTABLE_FST_LM_PHI_MATCHER_H_

#include <memory>

#include "base/logging.h"
#include "speech/portable/fst/arc_map_matcher.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

template <class M>
class LmPhiMatcher {
 public:
  using FST = typename M::FST;
  using Arc = typename M::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Phi = PhiMatcher<M>;

  // Takes ownership of phi. unigram_state receives words found nowhere when
  // no unknown-word label is given (kNoStateId: such words find nothing);
  // unknown_weight multiplies the unknown word's arc weight, or is the weight
  // of the pass-through arc.
  LmPhiMatcher(Phi* phi, StateId unigram_state, Label unknown_label = kNoLabel,
               Weight unknown_weight = Weight::One())
      : phi_(phi),
        unknown_weight_(unknown_weight),
        unknown_label_(unknown_label),
        match_arc_(kNoLabel, kNoLabel, unknown_weight, unigram_state) {}

  // What OpenFst's composition needs to compile; fatal, as callers supply
  // their matchers.
  LmPhiMatcher(const FST& fst, MatchType match_type) {
    LOG(FATAL) << "unsupported constructor";
  }

  LmPhiMatcher(const LmPhiMatcher& matcher, bool safe = false)
      : phi_(matcher.phi_->Copy(safe)),
        unknown_weight_(matcher.unknown_weight_),
        unknown_label_(matcher.unknown_label_),
        match_arc_(matcher.match_arc_) {}

  virtual ~LmPhiMatcher() = default;

  virtual LmPhiMatcher* Copy(bool safe = false) const {
    return new LmPhiMatcher(*this, safe);
  }
  virtual MatchType Type(bool test) const { return phi_->Type(test); }
  virtual const FST& GetFst() const { return phi_->GetFst(); }
  virtual uint32 Flags() const { return phi_->Flags(); }
  virtual uint64 Properties(uint64 mask) const {
    return phi_->Properties(mask);
  }

  void SetState(StateId s) {
    state_ = s;
    in_use_ = false;
    phi_->SetState(s);
  }

  bool Find(Label label) {
    const bool found = phi_->Find(label);
    if (found || label == 0) return found;
    if (label == kNoLabel) return false;
    if (unknown_label_ == kNoLabel) {
      if (match_arc_.nextstate == kNoStateId) return false;
      match_arc_.ilabel = label;
      match_arc_.olabel = label;
      in_use_ = true;
      return true;
    }
    if (!phi_->Find(unknown_label_)) return false;
    const Arc& unknown = phi_->Value();
    match_arc_ = Arc(label, label, Times(unknown.weight, unknown_weight_),
                     unknown.nextstate);
    in_use_ = true;
    return true;
  }

  bool Done() const { return in_use_ ? false : phi_->Done(); }

  const Arc& Value() const { return in_use_ ? match_arc_ : phi_->Value(); }

  void Next() {
    if (!in_use_) {
      phi_->Next();
      return;
    }
    in_use_ = false;
    // The made-up arc is the only match.
    while (!phi_->Done()) phi_->Next();
  }

  Weight Final(StateId s) const { return phi_->Final(s); }
  ssize_t Priority(StateId s) { return phi_->Priority(s); }

  StateId state() const { return state_; }

 private:
  std::unique_ptr<Phi> phi_;
  Weight unknown_weight_;
  Label unknown_label_ = kNoLabel;
  Arc match_arc_;
  bool in_use_ = false;
  StateId state_ = kNoStateId;
};

// The twiddler's instance: a back-off FST of standard arcs seen as lattice
// arcs. Compiled once, in lm_phi_matcher.cc.
using ToLatticePhiMatcher = PhiMatcher<ToLatticeArcMapMatcher>;
using ToLatticeLmPhiMatcher = LmPhiMatcher<ToLatticeArcMapMatcher>;

extern template class LmPhiMatcher<ToLatticeArcMapMatcher>;

}  // namespace nlp_fst

namespace fst {
extern template class PhiMatcher<nlp_fst::ToLatticeArcMapMatcher>;
}  // namespace fst

#endif  // SPEECH_PORTABLE_FST_LM_PHI_MATCHER_H_
