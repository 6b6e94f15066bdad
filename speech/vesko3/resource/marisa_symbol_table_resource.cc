/*
 * Connects the marisa symbol table to the resource system: loading is left to the shared read-only
 * symbol table loader, which is selected by the type of the out pointer, and prefetching is passed
 * on to the table itself.
 */
#include "speech/vesko3/resource/marisa_symbol_table_resource.h"

#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/symbol_table_file.h"

namespace vesko {

Res LoadMarisaSymbolTable(const Params& params, const Dirs& dirs, speech::MarisaSymbolTable** out) {
  return LoadReadOnlySymbolTable(params, dirs, out);
}

MarisaSymbolTableResourceBuilder::MarisaSymbolTableResourceBuilder()
    : ResourceBuilderBase("MarisaSymbolTable", IndependentFactory<speech::MarisaSymbolTable>(&LoadMarisaSymbolTable)) {}

void MarisaSymbolTableRegisteredResourcePrefetcher::Prefetch(
    const speech::InterruptedCallback* callback) {
  resource<speech::MarisaSymbolTable>()->Prefetch(callback);
}

}  // namespace vesko
