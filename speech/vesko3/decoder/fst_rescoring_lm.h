// vesko::LatticeRescoringLm: a language model that rescores finished word
// lattices; vesko::FstLm: the one held as an FST over standard arcs.
//
// FstLm composes the lattice with its LM FST lazily: the lattice's graph
// costs are scaled by the lattice LM weight (0 by default, which removes
// them), the LM's costs by the rescoring LM weight, and the rescored lattice
// keeps the lattice's input labels, acoustic costs and frames. With an LM
// modifier (RescoringComponents) every LM cost is rewritten during the
// composition by speech_decoder::RescoringLmComposeFilter. Where the LM FST
// offers an input-label lookahead matcher, composition paths whose next
// lattice word has no continuation in the LM are cut before expansion.
//
// Calls on one FstLm must not overlap: they reset and advance the modifier's
// LM and fill the LM FST's caches. Sessions each get an FstLm of their own
// over their own copy of the FST (see fst_lm_resource).
#ifndef SPEECH_VESKO3_DECODER_FST_RESCORING_LM_H_
#define SPEECH_VESKO3_DECODER_FST_RESCORING_LM_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/portable/fst/detailed_lattice_fst.h"
#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

// A read-only view of an FST whose symbol tables can be replaced. Writing is
// not supported.
template <class A>
class MutableSymbolsFst : public Fst<A> {
 public:
  using Arc = A;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  explicit MutableSymbolsFst(const Fst<Arc>& fst)
      : fst_(fst.Copy(false)),
        isymbols_(fst.InputSymbols() ? fst.InputSymbols()->Copy() : nullptr),
        osymbols_(fst.OutputSymbols() ? fst.OutputSymbols()->Copy()
                                      : nullptr) {}
  MutableSymbolsFst(const MutableSymbolsFst& other, bool safe = false)
      : fst_(other.fst_->Copy(safe)),
        isymbols_(other.isymbols_ ? other.isymbols_->Copy() : nullptr),
        osymbols_(other.osymbols_ ? other.osymbols_->Copy() : nullptr) {}

  void SetOutputSymbols(const SymbolTable* symbols) {
    osymbols_.reset(symbols ? symbols->Copy() : nullptr);
  }

  StateId Start() const override { return fst_->Start(); }
  Weight Final(StateId s) const override { return fst_->Final(s); }
  size_t NumArcs(StateId s) const override { return fst_->NumArcs(s); }
  size_t NumInputEpsilons(StateId s) const override {
    return fst_->NumInputEpsilons(s);
  }
  size_t NumOutputEpsilons(StateId s) const override {
    return fst_->NumOutputEpsilons(s);
  }
  uint64 Properties(uint64 mask, bool test) const override {
    return fst_->Properties(mask, test) & ~(kExpanded | kMutable);
  }
  const std::string& Type() const override { return fst_->Type(); }
  MutableSymbolsFst* Copy(bool safe = false) const override {
    return new MutableSymbolsFst(*this, safe);
  }
  const SymbolTable* InputSymbols() const override { return isymbols_.get(); }
  const SymbolTable* OutputSymbols() const override {
    return osymbols_.get();
  }
  void InitStateIterator(StateIteratorData<Arc>* data) const override {
    fst_->InitStateIterator(data);
  }
  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) const override {
    fst_->InitArcIterator(s, data);
  }

 private:
  std::unique_ptr<const Fst<Arc>> fst_;
  std::unique_ptr<SymbolTable> isymbols_;
  std::unique_ptr<SymbolTable> osymbols_;
};

}  // namespace nlp_fst

namespace speech {

// Lattice weights as detailed weights with empty details.
struct StdLatticeToDetailedLatticeWeightMapper {
  DetailedLatticeWeight operator()(const nlp_fst::StdLatticeWeight& w) const {
    return DetailedLatticeWeight(w);
  }
};

}  // namespace speech

namespace vesko {

// Scales value2 of a lattice weight (Zero stays Zero); everything else,
// details included, stays.
template <class ArcT>
class LmWeightMultiplier {
 public:
  using ToArc = ArcT;
  using Weight = typename ArcT::Weight;

  explicit LmWeightMultiplier(float factor) : factor_(factor) {}

  Weight operator()(const Weight& w) const {
    if (w == Weight::Zero()) return w;
    Weight out = w;
    out.SetValue2(w.Value2() * factor_);
    return out;
  }

 private:
  float factor_;
};

class LatticeRescoringLm {
 public:
  LatticeRescoringLm() = default;
  virtual ~LatticeRescoringLm() = default;
  LatticeRescoringLm(const LatticeRescoringLm&) = delete;
  LatticeRescoringLm& operator=(const LatticeRescoringLm&) = delete;

  // Replaces *rescored by the rescored lattice. `unused` and `unused2` are
  // read by no implementation.
  virtual speech::Status Rescore(
      const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice, const void* unused,
      nlp_fst::MutableFst<nlp_fst::StdLatticeArc>* rescored,
      const void* unused2) const = 0;
  // Rescores a partial lattice, whose final states need not end a sentence.
  // Default: a WARNING, then Rescore.
  virtual speech::Status RescorePartial(
      const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice, const void* unused,
      nlp_fst::MutableFst<nlp_fst::StdLatticeArc>* rescored) const;
  virtual bool HasLmModifier() const { return false; }
  // Default: NOT_IMPLEMENTED, *rescored untouched.
  virtual speech::Status RescoreDetailed(
      const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice, const void* unused,
      nlp_fst::MutableFst<speech::DetailedLatticeArc>* rescored) const;
  virtual speech::Status RescorePartialDetailed(
      const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice, const void* unused,
      nlp_fst::MutableFst<speech::DetailedLatticeArc>* rescored) const;
  virtual bool IsEmpty() const { return false; }

  const std::string& model_name() const { return model_name_; }
  void set_model_name(const std::string& name) { model_name_ = name; }

 private:
  std::string model_name_;
};

class FstLm : public LatticeRescoringLm {
 public:
  // Copies lm_fst (Copy(false)); takes lm_modifier (may be null, else it
  // must be valid: fatal otherwise). sentence_end: the word label of the
  // sentence end, -1 for none.
  FstLm(const nlp_fst::StdFst& lm_fst,
        speech_decoder::RescoringComponents* lm_modifier,
        int32_t sentence_end, float rescoring_lm_weight,
        float lattice_lm_weight);
  ~FstLm() override;

  // OK, or UNEXPECTED_INPUT "lattice rescoring failed" (output empty) when
  // OpenFst's composition reports an error.
  speech::Status Rescore(const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice,
                         const void* unused,
                         nlp_fst::MutableFst<nlp_fst::StdLatticeArc>* rescored,
                         const void* unused2) const override;
  // Final lattice states stay final whatever LM state they reach (LM final
  // weight One where the LM state is not final).
  speech::Status RescorePartial(
      const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice, const void* unused,
      nlp_fst::MutableFst<nlp_fst::StdLatticeArc>* rescored) const override;
  bool HasLmModifier() const override { return lm_modifier_ != nullptr; }
  speech::Status RescoreDetailed(
      const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice, const void* unused,
      nlp_fst::MutableFst<speech::DetailedLatticeArc>* rescored)
      const override;
  bool IsEmpty() const override;

  bool use_lookahead() const { return use_lookahead_; }
  float rescoring_lm_weight() const { return rescoring_lm_weight_; }
  float lattice_lm_weight() const { return lattice_lm_weight_; }
  int32_t sentence_end() const { return sentence_end_; }
  const nlp_fst::StdFst& lm_fst() const { return *lm_fst_; }

 private:
  speech::Status RescoreStd(
      const nlp_fst::Fst<nlp_fst::StdLatticeArc>& lattice, bool partial,
      nlp_fst::MutableFst<nlp_fst::StdLatticeArc>* rescored) const;

  std::unique_ptr<const nlp_fst::StdFst> lm_fst_;
  std::unique_ptr<speech_decoder::RescoringComponents> lm_modifier_;
  float rescoring_lm_weight_;
  float lattice_lm_weight_;
  bool use_lookahead_ = false;
  int32_t sentence_end_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_FST_RESCORING_LM_H_
