// A matcher that, after an exact miss, matches an upper-case ASCII letter
// against the grammar's lower-case letter: grammars are written in lower
// case and accept text in any case.
#ifndef SPEECH_GRAMMAR_ZUMBREL_CASE_INSENSITIVE_MATCHER_H_
#define SPEECH_GRAMMAR_ZUMBREL_CASE_INSENSITIVE_MATCHER_H_

#include <memory>

#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace zumbrel {

// Forwards the matcher interface to an owned M and changes the result of Find alone. SetState
// picks the state, Find positions M on a label, and Done, Value and Next then walk whatever M
// found. After a successful retry those are the lower-case arcs, so Value shows the grammar's
// label and not the one asked for.
template <class M>
class CaseInsensitiveMatcher : public nlp_fst::MatcherBase<typename M::Arc> {
 public:
  using FST = typename M::FST;
  using Arc = typename M::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  CaseInsensitiveMatcher(const FST& fst, nlp_fst::MatchType match_type)
      : matcher_(new M(fst, match_type)) {}
  // Clones M through its own Copy, so the new wrapper owns a separate matcher and does not take
  // over the unique_ptr of the other.
  CaseInsensitiveMatcher(const CaseInsensitiveMatcher& other, bool safe = false)
      : matcher_(other.matcher_->Copy(safe)) {}

  CaseInsensitiveMatcher* Copy(bool safe = false) const override {
    return new CaseInsensitiveMatcher(*this, safe);
  }
  nlp_fst::MatchType Type(bool test) const override { return matcher_->Type(test); }
  void SetState(StateId s) final { matcher_->SetState(s); }
  bool Find(Label label) final {
    // An exact hit ends the search: where a state has arcs for both 'A' and 'a', Find('A') does
    // not reach the 'a' arcs.
    if (matcher_->Find(label)) return true;
    // 'A' (65) becomes 'a' (97). Labels outside the range, such as 0 or bytes above 127, get no
    // second try.
    if (label >= 'A' && label <= 'Z') return matcher_->Find(label + ('a' - 'A'));
    return false;
  }
  bool Done() const final { return matcher_->Done(); }
  const Arc& Value() const final { return matcher_->Value(); }
  void Next() final { matcher_->Next(); }
  const FST& GetFst() const override { return matcher_->GetFst(); }
  uint64_t Properties(uint64_t props) const override { return matcher_->Properties(props); }
  uint32_t Flags() const override { return matcher_->Flags(); }
  Weight Final(StateId s) const override { return matcher_->Final(s); }
  ssize_t Priority(StateId s) override { return matcher_->Priority(s); }

 private:
  std::unique_ptr<M> matcher_;
};

}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_CASE_INSENSITIVE_MATCHER_H_
