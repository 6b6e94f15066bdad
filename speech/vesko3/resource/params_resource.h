// Builders of "Params" and "SymbolTable" resources.
#ifndef SPEECH_VESKO3_RESOURCE_PARAMS_RESOURCE_H_
#define SPEECH_VESKO3_RESOURCE_PARAMS_RESOURCE_H_

#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// A copy of params, every extension included.
Res CreateParamsResource(const Params& params, const Dirs& dirs, Params** out);
// The table named by the vesko.SymbolTableParams extension.
Res CreateSymbolTableResource(const Params& params, const Dirs& dirs,
                              nlp_fst::SymbolTable** out);

class ParamsResourceBuilder : public ResourceBuilderBase<Params, const Params> {
 public:
  ParamsResourceBuilder();
};

class SymbolTableResourceBuilder
    : public ResourceBuilderBase<nlp_fst::SymbolTable, const nlp_fst::SymbolTable> {
 public:
  SymbolTableResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_RESOURCE_PARAMS_RESOURCE_H_
