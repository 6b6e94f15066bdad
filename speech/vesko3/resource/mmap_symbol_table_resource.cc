/*
 * Connects the memory-mapped symbol table to the resource framework, with the loading left to
 * LoadReadOnlySymbolTable.
 */
#include "speech/vesko3/resource/mmap_symbol_table_resource.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/symbol_table_file.h"

namespace vesko {

Res LoadMMapSymbolTable(const Params& params, const Dirs& dirs, nlp_fst::MMapSymbolTable** out) {
  return LoadReadOnlySymbolTable(params, dirs, out);
}

MMapSymbolTableResourceBuilder::MMapSymbolTableResourceBuilder()
    : ResourceBuilderBase("MMapSymbolTable", IndependentFactory<nlp_fst::MMapSymbolTable>(&LoadMMapSymbolTable)) {}

void MMapSymbolTableRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  // The cast from void* is unchecked, so the type must be the builder's product type, not the
  // SymbolTable it is stored as.
  resource<nlp_fst::MMapSymbolTable>()->Prefetch(callback);
}

}  // namespace vesko
