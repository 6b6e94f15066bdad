// The per-session "AugmentedSymbolTable" resource: a speech::AugmentedSymbolTable
// over the shared symbol table named by vesko.AugmentedSymbolTableParams (or
// over a table holding only "<epsilon>" at 0), stored as a mutable
// nlp_fst::SymbolTable so that the session can add symbols to it.
#ifndef SPEECH_VESKO3_CONTRIB_FST_AUGMENTED_SYMBOL_TABLE_RESOURCE_H_
#define SPEECH_VESKO3_CONTRIB_FST_AUGMENTED_SYMBOL_TABLE_RESOURCE_H_

#include "speech/portable/fst/augmented-symbol-table.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// The augmented table of params; the manager's status when the base is
// missing or not a const symbol table, INITIALIZATION_ERROR when the
// extension is missing or the base is a read-only table (which cannot be
// copied or extended).
Res CreateAugmentedSymbolTable(const Params& params, const ResourceManager& manager,
                               speech::AugmentedSymbolTable** out);

class AugmentedSymbolTableSessionResourceBuilder
    : public SessionResourceBuilderBase<speech::AugmentedSymbolTable, nlp_fst::SymbolTable> {
 public:
  AugmentedSymbolTableSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTRIB_FST_AUGMENTED_SYMBOL_TABLE_RESOURCE_H_
