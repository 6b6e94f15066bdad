// The builders of FST lattice-rescoring LMs, each product a shared, read-only
// vesko::LatticeRescoringLm resource (a vesko::FstLm):
// - "FstLmResourceBuilder" reads the LM FST from a file (FstRescoringLmParams
//   fst_file, or plain FstParams) once the other resources exist;
// - "FstLmSessionResourceBuilder" copies the FST resource fst_ref for each
//   session, so that no two sessions share the FST's caches.
// Both take the lattice and rescoring weights, the optional LM modifier
// (inline or the RescoringParams resource lm_modifier_ref, built by the
// rescoring-LM factory) and, when implicit_sentence_end is set, the label of
// "</S>" in the symbols_ref table.
#ifndef SPEECH_VESKO3_RESCORING_FST_LM_RESOURCE_H_
#define SPEECH_VESKO3_RESCORING_FST_LM_RESOURCE_H_

#include <memory>

#include "speech/decoder2/rescoring/rescoring_components.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/decoder/fst_rescoring_lm.h"
#include "speech/vesko3/resource/resource_builder.h"
#include "speech/vesko3/rescoring/fst_rescoring_lm_params.pb.h"

namespace vesko {

class FstLmResourceBuilder
    : public ResourceBuilderBase<FstLm, const LatticeRescoringLm> {
 public:
  FstLmResourceBuilder();
};

class FstLmSessionResourceBuilder
    : public SessionResourceBuilderBase<FstLm, const LatticeRescoringLm> {
 public:
  FstLmSessionResourceBuilder();
};

// The two steps of a session build.
class FstLmSessionResource {
 public:
  // The FST resource named fst_ref, deep-copied (safe Copy).
  static Res FetchAndCopyFst(const ResourceManager& manager,
                             const std::string& fst_ref,
                             std::unique_ptr<nlp_fst::StdFst>* copy);
  // The FstLm over fst with the weights, modifier and sentence end of params.
  static Res CreateFstLm(const ResourceManager& manager,
                         const FstRescoringLmParams& params,
                         const nlp_fst::StdFst& fst, FstLm** out);
};

namespace fst_lm_resource_internal {

// The modifier of params (none when neither lm_modifier nor lm_modifier_ref
// is set); symbols may be null.
Res CreateLmModifier(const ResourceManager& manager,
                     const FstRescoringLmParams& params,
                     const nlp_fst::SymbolTable* symbols,
                     std::unique_ptr<speech_decoder::RescoringComponents>* out);
// The key of "</S>" in symbols.
Res SentenceEndLabel(const nlp_fst::SymbolTable* symbols, int32_t* label);

}  // namespace fst_lm_resource_internal
}  // namespace vesko

#endif  // SPEECH_VESKO3_RESCORING_FST_LM_RESOURCE_H_
