// The shared "SigmaFst" resource: a speech::SigmaFst configured by
// vesko.SigmaFstParams, stored as a const StdArc FST.
#ifndef SPEECH_VESKO3_FST_SIGMA_FST_SIGMA_FST_RESOURCE_H_
#define SPEECH_VESKO3_FST_SIGMA_FST_SIGMA_FST_RESOURCE_H_

#include "speech/vesko3/fst/sigma_fst/sigma_fst.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// The range size N is AvailableKey() - 1 of the symbol table named by
// symbol_table_ref, or num_labels, or 0 when neither is set; a negative N
// counts as 0.
Res CreateSigmaFst(const Params& params, const Dirs& dirs, const ResourceManager& manager,
                   speech::SigmaFst** out);

class SigmaFstResourceBuilder
    : public ResourceBuilderBase<speech::SigmaFst, const nlp_fst::Fst<nlp_fst::StdArc>> {
 public:
  SigmaFstResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_SIGMA_FST_SIGMA_FST_RESOURCE_H_
