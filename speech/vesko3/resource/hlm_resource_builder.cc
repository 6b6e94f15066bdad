/*
 * Builds a hierarchical LM out of resources that a manager can already look up. Build gives the
 * compiler a reader over the session's manager, and the compiler fetches the parts of each
 * component through that reader. The finished FST and word list then go into the same manager.
 */
#include "speech/vesko3/resource/hlm_resource_builder.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/portable/fst/read_only_symbol_table.h"
#include "speech/vesko3/resource/hlm_resource.pb.h"

namespace vesko {

Res HlmResourceReader::ReadFst(const speech::HlmComponent& component,
                               std::unique_ptr<const nlp_fst::StdFst>* fst) {
  const nlp_fst::StdFst* shared = nullptr;
  RETURN_IF_ERROR(manager_->GetResource(component.fst(0), &shared));
  // Passing true asks OpenFst for a thread-safe copy, so the caller's object can be used while
  // others read the shared one.
  fst->reset(shared->Copy(true));
  return Res();
}

Res HlmResourceReader::ReadMutableFst(
    const speech::HlmComponent& component,
    std::unique_ptr<nlp_fst::StdMutableFst>* fst) {
  const nlp_fst::StdFst* shared = nullptr;
  // The shared FST is const, so its states and arcs are expanded into a new vector FST that the
  // caller may edit.
  RETURN_IF_ERROR(manager_->GetResource(component.fst(0), &shared));
  *fst = std::make_unique<nlp_fst::StdVectorFst>(*shared);
  return Res();
}

Res HlmResourceReader::ReadSymbols(
    const speech::HlmComponent& component,
    std::unique_ptr<nlp_fst::SymbolTable>* symbols) {
  const nlp_fst::SymbolTable* shared = nullptr;
  RETURN_IF_ERROR(manager_->GetResource(component.wordlist(0), &shared));
  // The read-only tables stop the process on Copy.
  if (speech::ReadOnlySymbolTable::IsReadOnly(shared)) {
    return Res(speech::HLM_SYMBOL_ERROR,
               absl::StrCat("symbol table resource '", component.wordlist(0),
                            "' is read-only and cannot be copied"));
  }
  symbols->reset(shared->Copy());
  return Res();
}

Res HlmSessionResourceBuilder::Build(const std::string& name,
                                     const Params& params,
                                     ResourceManager* manager) {
  if (!params.HasExtension(HlmResourceParams::id)) {
    return Res(INITIALIZATION_ERROR);
  }
  speech::HlmCompiler<nlp_fst::StdArc> compiler(
      std::make_unique<HlmResourceReader>(manager));
  // Nothing is stored before this succeeds, so a failed compile leaves neither name defined. For
  // "hlm" the names are "hlm.fst" and "hlm.wordlist".
  RETURN_IF_ERROR(
      compiler.Compile(params.GetExtension(HlmResourceParams::id).hlm_config()));
  std::unique_ptr<nlp_fst::StdFst> fst = compiler.ReleaseFst();
  RETURN_IF_ERROR((AddResourceToManager<nlp_fst::StdFst, const nlp_fst::StdFst>(
      name + ".fst", &fst, manager)));
  std::unique_ptr<nlp_fst::SymbolTable> wordlist = compiler.ReleaseWordList();
  return AddResourceToManager<nlp_fst::SymbolTable, const nlp_fst::SymbolTable>(
      name + ".wordlist", &wordlist, manager);
}

}  // namespace vesko
