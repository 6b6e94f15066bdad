// STD_FST: an FstRescoringLm over the FST resource model_ref.
#include <memory>

#include "speech/decoder2/rescoring/fst_rescoring_lm.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/rescoring_lm.h"

namespace vesko {
namespace {

// Creates an LM that borrows its FST from the manager, which must therefore keep the resource for
// as long as the LM is used.
class FstRescoringLmBuilder : public RescoringLmBuilder {
 public:
  Res Build(const ResourceManager& manager, const RescoringParams& params,
            std::unique_ptr<speech_decoder::RescoringLm>* lm) override {
    const nlp_fst::StdFst* fst = nullptr;
    // A failed lookup returns here, before *lm is written.
    RETURN_IF_ERROR(manager.GetResource(params.model_ref(), &fst));
    *lm = std::make_unique<speech_decoder::FstRescoringLm>(fst);
    // Neither IsValid nor Init has been called at this point.
    return Res();
  }
};

REGISTER_RESCORING_LM_BUILDER(RescoringParams::STD_FST, FstRescoringLmBuilder);

}  // namespace
}  // namespace vesko
