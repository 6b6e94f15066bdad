// speech::SigmaFst ("sigma_fst"): a computed acceptor of every sequence of
// labels from F+1 to F+N, each label mapped to itself at weight One, without
// one stored arc per label.
//
// With the second-state flag clear it has one state, 0, initial and final at
// One, with a loop per label. With the flag set (the empty sequence is
// excluded, or weighted apart) it has two: arcs of both states lead to state
// 1, final at One; state 0 is final at the empty weight (Zero excludes the
// empty sequence).
//
// SigmaFstMatcher finds a label with two comparisons, and Find(0) with the
// implicit epsilon loop, which keeps the FST in its current state.
#ifndef SPEECH_VESKO3_FST_SIGMA_FST_SIGMA_FST_H_
#define SPEECH_VESKO3_FST_SIGMA_FST_SIGMA_FST_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {

class SigmaFstImpl {
 public:
  using Weight = nlp_fst::StdArc::Weight;

  // A negative num_labels counts as 0; the range ends at INT32_MAX - 1.
  SigmaFstImpl(int32_t num_labels, int32_t first_label, bool second_state,
               Weight empty_weight);

  int32_t num_labels() const { return num_labels_; }
  int32_t first_label() const { return first_label_; }
  bool second_state() const { return second_state_; }
  const Weight& empty_weight() const { return empty_weight_; }
  int NumStates() const { return second_state_ ? 2 : 1; }
  int LastState() const { return second_state_ ? 1 : 0; }
  uint64_t properties() const { return properties_; }

 private:
  int32_t num_labels_;
  int32_t first_label_;
  bool second_state_;
  Weight empty_weight_;
  uint64_t properties_;
};

class SigmaFst : public nlp_fst::ExpandedFst<nlp_fst::StdArc> {
 public:
  using Arc = nlp_fst::StdArc;
  using StateId = Arc::StateId;
  using Label = Arc::Label;
  using Weight = Arc::Weight;

  // Labels first_label + 1 .. first_label + num_labels. The second state
  // exists when sigma_plus is set or an empty weight is given; the empty
  // sequence then weighs *empty_weight, or Zero without one.
  SigmaFst(int32_t num_labels, int32_t first_label, bool sigma_plus,
           const Weight* empty_weight);
  SigmaFst(const SigmaFst& fst, bool safe = false);

  StateId Start() const override { return 0; }
  Weight Final(StateId s) const override;
  size_t NumArcs(StateId) const override { return impl_->num_labels(); }
  size_t NumInputEpsilons(StateId) const override { return 0; }
  size_t NumOutputEpsilons(StateId) const override { return 0; }
  StateId NumStates() const override { return impl_->NumStates(); }
  uint64_t Properties(uint64_t mask, bool test) const override;
  const std::string& Type() const override;
  SigmaFst* Copy(bool safe = false) const override { return new SigmaFst(*this, safe); }
  const nlp_fst::SymbolTable* InputSymbols() const override { return nullptr; }
  const nlp_fst::SymbolTable* OutputSymbols() const override { return nullptr; }

  void InitStateIterator(nlp_fst::StateIteratorData<Arc>* data) const override;
  void InitArcIterator(StateId s, nlp_fst::ArcIteratorData<Arc>* data) const override;
  nlp_fst::MatcherBase<Arc>* InitMatcher(nlp_fst::MatchType match_type) const override;

  const SigmaFstImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const SigmaFstImpl> impl_;
};

class SigmaFstMatcher : public nlp_fst::MatcherBase<nlp_fst::StdArc> {
 public:
  using Arc = nlp_fst::StdArc;
  using StateId = Arc::StateId;
  using Label = Arc::Label;
  using Weight = Arc::Weight;

  SigmaFstMatcher(const SigmaFst& fst, nlp_fst::MatchType match_type);
  SigmaFstMatcher(const SigmaFstMatcher& matcher, bool safe = false);

  SigmaFstMatcher* Copy(bool safe = false) const override {
    return new SigmaFstMatcher(*this, safe);
  }
  nlp_fst::MatchType Type(bool /*test*/) const override { return match_type_; }
  void SetState(StateId s) override;
  bool Find(Label label) override;
  bool Done() const override { return !loop_pending_ && !arc_found_; }
  const Arc& Value() const override { return loop_pending_ ? loop_ : arc_; }
  void Next() override { loop_pending_ = arc_found_ = false; }
  const nlp_fst::Fst<Arc>& GetFst() const override { return fst_; }
  uint64_t Properties(uint64_t props) const override { return props; }
  Weight Final(StateId s) const override { return fst_.Final(s); }
  ssize_t Priority(StateId s) override { return fst_.NumArcs(s); }

 private:
  SigmaFst fst_;
  nlp_fst::MatchType match_type_;
  Label low_;   // F: labels above it match
  Label high_;  // F+N: labels up to it match
  Arc loop_;
  Arc arc_;
  bool arc_found_ = false;
  bool loop_pending_ = false;
};

}  // namespace speech

namespace fst {

// Arcs (l, l, One, last state) for l = F+1 .. F+N; the position is l - F - 1.
template <>
class ArcIterator<speech::SigmaFst> {
 public:
  using Arc = StdArc;
  using StateId = Arc::StateId;

  ArcIterator(const speech::SigmaFst& fst, StateId /*s*/)
      : first_(fst.impl().first_label() + 1),
        end_(fst.impl().first_label() + fst.impl().num_labels() + 1),
        arc_(first_, first_, Arc::Weight::One(), fst.impl().LastState()) {}

  bool Done() const { return arc_.ilabel >= end_; }
  const Arc& Value() const { return arc_; }
  void Next() { SetLabel(arc_.ilabel + 1); }
  size_t Position() const { return arc_.ilabel - first_; }
  void Reset() { SetLabel(first_); }
  void Seek(size_t a) { SetLabel(first_ + static_cast<Arc::Label>(a)); }
  uint8 Flags() const { return kArcValueFlags; }
  void SetFlags(uint8, uint8) {}

 private:
  void SetLabel(Arc::Label label) { arc_.ilabel = arc_.olabel = label; }

  const Arc::Label first_;
  const Arc::Label end_;
  Arc arc_;
};

}  // namespace fst

#endif  // SPEECH_VESKO3_FST_SIGMA_FST_SIGMA_FST_H_
