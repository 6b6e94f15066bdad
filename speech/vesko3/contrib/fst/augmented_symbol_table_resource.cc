/*
 * Builds a symbol table that a session can extend while the shared base stays as it is. The create
 * function checks the params, takes the named resource or a fresh one-symbol table as base, and
 * hands a new object to the caller through out. The builder wraps that function in a
 * SessionFactory under the class name, and the registration at the end makes the builder known.
 */
#include "speech/vesko3/contrib/fst/augmented_symbol_table_resource.h"

#include <memory>

#include "speech/portable/fst/read_only_symbol_table.h"
#include "speech/vesko3/contrib/fst/augmented_symbol_table_params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res CreateAugmentedSymbolTable(const Params& params, const ResourceManager& manager,
                               speech::AugmentedSymbolTable** out) {
  if (!params.HasExtension(AugmentedSymbolTableParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Must specify parameters of type vesko.AugmentedSymbolTableParams");
  }
  const AugmentedSymbolTableParams& p = params.GetExtension(AugmentedSymbolTableParams::id);
  if (p.symbol_table_ref().empty()) {
    nlp_fst::SymbolTable base;
    // Epsilon takes key 0, so the first symbol a session adds gets key 1.
    base.AddSymbol("<epsilon>", 0);
    *out = new speech::AugmentedSymbolTable(base);
    return Res();
  }
  const nlp_fst::SymbolTable* base = nullptr;
  RETURN_IF_ERROR(manager.GetResource(p.symbol_table_ref(), &base));
  if (speech::ReadOnlySymbolTable::IsReadOnly(base)) {
    return Res(INITIALIZATION_ERROR, "Cannot augment the read-only symbol table " +
                                         p.symbol_table_ref());
  }
  *out = new speech::AugmentedSymbolTable(*base);
  return Res();
}

AugmentedSymbolTableSessionResourceBuilder::AugmentedSymbolTableSessionResourceBuilder()
    : SessionResourceBuilderBase(
          "AugmentedSymbolTable",
          SessionFactory<speech::AugmentedSymbolTable>(&CreateAugmentedSymbolTable)) {}

REGISTER_CLASS(AugmentedSymbolTableSessionResourceBuilder);

}  // namespace vesko
