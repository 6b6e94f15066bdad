// The "Hlm" session resource: a hierarchical LM assembled per session by
// speech::HlmCompiler from FST and symbol-table resources named in
// vesko.HlmResourceParams. Products, in the session's manager under the
// resource name N:
//
//   N + ".fst"       the ReplaceFst (const nlp_fst::StdFst), one session's
//                    object: it expands lazily into an unsynchronized cache
//   N + ".wordlist"  the merged word list (const nlp_fst::SymbolTable)
//
// When storing ".wordlist" fails, ".fst" stays stored.
#ifndef SPEECH_VESKO3_RESOURCE_HLM_RESOURCE_BUILDER_H_
#define SPEECH_VESKO3_RESOURCE_HLM_RESOURCE_BUILDER_H_

#include <memory>
#include <string>

#include "speech/portable/fst/hlm_compiler.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// Reads the parts of an HLM from a resource manager (not owned), which must
// outlive the reader. Read-only symbol tables cannot be copied and are
// refused with HLM_SYMBOL_ERROR.
class HlmResourceReader : public speech::HlmReader<nlp_fst::StdArc> {
 public:
  explicit HlmResourceReader(const ResourceManager* manager)
      : manager_(manager) {}

  Res ReadFst(const speech::HlmComponent& component,
              std::unique_ptr<const nlp_fst::StdFst>* fst) override;
  Res ReadMutableFst(const speech::HlmComponent& component,
                     std::unique_ptr<nlp_fst::StdMutableFst>* fst) override;
  Res ReadSymbols(const speech::HlmComponent& component,
                  std::unique_ptr<nlp_fst::SymbolTable>* symbols) override;

 private:
  const ResourceManager* manager_;
};

class HlmSessionResourceBuilder : public SessionResourceBuilder {
 public:
  Res Build(const std::string& name, const Params& params,
            ResourceManager* manager) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_HLM_RESOURCE_BUILDER_H_
