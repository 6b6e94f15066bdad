// nlp_fst::ArcIteratorAdapter<F>: the generic arc iterator
// (ArcIteratorBase<Arc>) over the specialised ArcIterator<F> of an FST class
// F, for F::InitArcIterator to hand to ArcIterator<Fst<Arc>> users. Every
// call forwards to the specialised iterator.
#ifndef SPEECH_PORTABLE_FST_ARC_ITERATOR_ADAPTER_H_
#define SPEECH_PORTABLE_FST_ARC_ITERATOR_ADAPTER_H_

#include <cstddef>

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

template <class F>
class ArcIteratorAdapter final : public ArcIteratorBase<typename F::Arc> {
 public:
  using Arc = typename F::Arc;
  using StateId = typename Arc::StateId;

  ArcIteratorAdapter(const F& fst, StateId s) : it_(fst, s) {}
  bool Done() const override { return it_.Done(); }
  const Arc& Value() const override { return it_.Value(); }
  void Next() override { it_.Next(); }
  size_t Position() const override { return it_.Position(); }
  void Reset() override { it_.Reset(); }
  void Seek(size_t a) override { it_.Seek(a); }
  uint8 Flags() const override { return it_.Flags(); }
  void SetFlags(uint8 flags, uint8 mask) override { it_.SetFlags(flags, mask); }

 private:
  ArcIterator<F> it_;
};

}  // namespace nlp_fst

#endif  // SPEECH_PORTABLE_FST_ARC_ITERATOR_ADAPTER_H_
