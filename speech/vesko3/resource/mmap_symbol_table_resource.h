// The "MMapSymbolTable" resource: a nlp_fst::MMapSymbolTable read from the file named by
// vesko.SymbolTableParams, stored as const nlp_fst::SymbolTable, with a
// prefetcher that pages the mapped file in.
#ifndef SPEECH_VESKO3_RESOURCE_MMAP_SYMBOL_TABLE_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_MMAP_SYMBOL_TABLE_RESOURCE_H_

#include "speech/vesko3/fst/mmap_symbol_table.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

Res LoadMMapSymbolTable(const Params& params, const Dirs& dirs, nlp_fst::MMapSymbolTable** out);

class MMapSymbolTableResourceBuilder
    : public ResourceBuilderBase<nlp_fst::MMapSymbolTable, const nlp_fst::SymbolTable> {
 public:
  MMapSymbolTableResourceBuilder();
};

class MMapSymbolTableRegisteredResourcePrefetcher : public RegisteredResourcePrefetcher {
 public:
  void Prefetch(const speech::InterruptedCallback* callback) override;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_MMAP_SYMBOL_TABLE_RESOURCE_H_
