// The "MarisaSymbolTable" resource: a speech::MarisaSymbolTable read from the file named by
// vesko.SymbolTableParams, stored as const nlp_fst::SymbolTable, with a
// prefetcher that pages the mapped file in.
#ifndef SPEECH_VESKO3_RESOURCE_MARISA_SYMBOL_TABLE_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_MARISA_SYMBOL_TABLE_RESOURCE_H_

#include "speech/portable/fst/compact/marisa_symbol_table.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

Res LoadMarisaSymbolTable(const Params& params, const Dirs& dirs, speech::MarisaSymbolTable** out);

class MarisaSymbolTableResourceBuilder
    : public ResourceBuilderBase<speech::MarisaSymbolTable, const nlp_fst::SymbolTable> {
 public:
  MarisaSymbolTableResourceBuilder();
};

class MarisaSymbolTableRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_MARISA_SYMBOL_TABLE_RESOURCE_H_
