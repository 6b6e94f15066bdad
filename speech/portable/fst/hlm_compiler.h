// speech::HlmCompiler: assembles a hierarchical LM from a topology FST,
// whose arcs name components, and one FST per component. The symbol tables
// of all parts are merged into one word list ("HlmWordList"), every FST is
// relabelled into it as the configuration asks, and the parts are joined on
// the fly by OpenFst's ReplaceFst with the topology as the root.
//
// speech::HlmReader is the source of the parts; the compiler owns it and
// asks it for each component's symbol table and FST. Everything it returns
// is a copy owned by the compiler.
//
// Failures are statuses: HLM_CONFIG_ERROR (a component without an fst or a
// wordlist entry, two components of one name, components that call
// themselves or each other: a replacement without end), HLM_NONTERMINAL_NOT_FOUND,
// HLM_SYMBOL_ERROR, or the reader's status unchanged. One thread uses a
// compiler; the result FST expands lazily and belongs to one thread at a time.
#ifndef SPEECH_PORTABLE_FST_HLM_COMPILER_H_
#define SPEECH_PORTABLE_FST_HLM_COMPILER_H_

#include <memory>
#include <utility>
#include <vector>

#include "speech/common/status.h"
#include "speech/portable/fst/hlm_config.pb.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {

template <class Arc>
class HlmReader {
 public:
  virtual ~HlmReader() = default;
  // The FST named by the component's first fst entry, as stored.
  virtual Res ReadFst(const HlmComponent& component,
                      std::unique_ptr<const nlp_fst::Fst<Arc>>* fst) = 0;
  // A mutable copy of that FST.
  virtual Res ReadMutableFst(const HlmComponent& component,
                             std::unique_ptr<nlp_fst::MutableFst<Arc>>* fst) = 0;
  // A copy of the symbol table named by the first wordlist entry.
  virtual Res ReadSymbols(const HlmComponent& component,
                          std::unique_ptr<nlp_fst::SymbolTable>* symbols) = 0;
};

template <class Arc>
class HlmCompiler {
 public:
  using Label = typename Arc::Label;

  explicit HlmCompiler(std::unique_ptr<HlmReader<Arc>> reader);
  ~HlmCompiler();
  HlmCompiler(const HlmCompiler&) = delete;
  HlmCompiler& operator=(const HlmCompiler&) = delete;

  Res Compile(const HlmConfig& config);

  // After a successful Compile: hand over the result and the word list.
  std::unique_ptr<nlp_fst::Fst<Arc>> ReleaseFst() { return std::move(fst_); }
  std::unique_ptr<nlp_fst::SymbolTable> ReleaseWordList() {
    return std::move(wordlist_);
  }
  const nlp_fst::Fst<Arc>* fst() const { return fst_.get(); }
  const nlp_fst::SymbolTable* wordlist() const { return wordlist_.get(); }

 private:
  Res CheckConfig() const;
  Res ReadSymbols(std::vector<std::unique_ptr<nlp_fst::SymbolTable>>* syms);
  Res ReadFsts(const std::vector<std::unique_ptr<nlp_fst::SymbolTable>>& syms);
  void ClearReplaceList();

  HlmConfig hlm_config_;
  std::unique_ptr<HlmReader<Arc>> reader_;
  // One list per symbol table: the topology's first, then the components'.
  std::vector<std::vector<std::pair<Label, Label>>> relabel_pairs_;
  // (non-terminal label, owned FST), topology first.
  std::vector<std::pair<Label, const nlp_fst::Fst<Arc>*>> replace_list_;
  std::unique_ptr<nlp_fst::SymbolTable> wordlist_;
  std::unique_ptr<nlp_fst::Fst<Arc>> fst_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_HLM_COMPILER_H_
