// An immutable FST view that carries symbol tables of its own: the wrapped
// FST's data is shared (shallow copy), its symbol tables are replaced.
#ifndef SPEECH_GRAMMAR_ZUMBREL_SYMBOL_TABLE_FST_H_
#define SPEECH_GRAMMAR_ZUMBREL_SYMBOL_TABLE_FST_H_

#include <memory>
#include <ostream>
#include <string>

#include "speech/portable/fst/nlp_fst.h"

namespace nlp_fst {

template <class A>
class SymbolTableFst : public Fst<A> {
 public:
  using Arc = A;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  // Null tables are allowed. With safe, the wrapped FST is copied so that
  // the view can be used on another thread than fst.
  SymbolTableFst(const Fst<Arc>& fst, const SymbolTable* isymbols, const SymbolTable* osymbols,
                 bool safe = false)
      : fst_(fst.Copy(safe)),
        isymbols_(isymbols ? isymbols->Copy() : nullptr),
        osymbols_(osymbols ? osymbols->Copy() : nullptr) {}

  SymbolTableFst(const SymbolTableFst& other, bool safe = false)
      : SymbolTableFst(*other.fst_, other.isymbols_.get(), other.osymbols_.get(), safe) {}

  ~SymbolTableFst() override = default;

  StateId Start() const override { return fst_->Start(); }
  Weight Final(StateId s) const override { return fst_->Final(s); }
  size_t NumArcs(StateId s) const override { return fst_->NumArcs(s); }
  size_t NumInputEpsilons(StateId s) const override { return fst_->NumInputEpsilons(s); }
  size_t NumOutputEpsilons(StateId s) const override { return fst_->NumOutputEpsilons(s); }
  uint64_t Properties(uint64_t mask, bool test) const override {
    return fst_->Properties(mask, test);
  }
  const std::string& Type() const override { return fst_->Type(); }
  SymbolTableFst* Copy(bool safe = false) const override {
    return new SymbolTableFst(*this, safe);
  }
  bool Write(std::ostream& strm, const FstWriteOptions& opts) const override {
    return fst_->Write(strm, opts);
  }
  bool Write(const std::string& source) const override { return fst_->Write(source); }
  const SymbolTable* InputSymbols() const override { return isymbols_.get(); }
  const SymbolTable* OutputSymbols() const override { return osymbols_.get(); }
  void InitStateIterator(StateIteratorData<Arc>* data) const override {
    fst_->InitStateIterator(data);
  }
  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) const override {
    fst_->InitArcIterator(s, data);
  }
  // The default matcher over this view is used.
  MatcherBase<Arc>* InitMatcher(MatchType) const override { return nullptr; }

  void SetInputSymbols(const SymbolTable* isymbols) {
    isymbols_.reset(isymbols ? isymbols->Copy() : nullptr);
  }
  void SetOutputSymbols(const SymbolTable* osymbols) {
    osymbols_.reset(osymbols ? osymbols->Copy() : nullptr);
  }

 private:
  std::unique_ptr<const Fst<Arc>> fst_;
  std::unique_ptr<SymbolTable> isymbols_;
  std::unique_ptr<SymbolTable> osymbols_;
};

}  // namespace nlp_fst

#endif  // SPEECH_GRAMMAR_ZUMBREL_SYMBOL_TABLE_FST_H_
