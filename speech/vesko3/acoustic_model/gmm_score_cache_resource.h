// The GMM score-cache session resources "GmmScoreCache" (float costs) and
// "GmmIntegerScoreCache" (integer costs): on-demand caches over a clone of an
// acoustic-model resource's scorer and, when asked for and present, of its
// Gaussian selection. Each build makes a new cache with its own clones; the
// session's resource manager holds it as a
// std::shared_ptr<speech::ScoreCacheInterface>.
//
// Parameters that the cache could not be built with are refused with
// INITIALIZATION_ERROR: num_batch_frames below 1, or above the selection's
// activation ring (16 frames) when a selection is used; lm_weight that is not
// positive, or whose scale is not representable.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_GMM_SCORE_CACHE_RESOURCE_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_GMM_SCORE_CACHE_RESOURCE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/decoder/score_cache/ondemand_score_cache.h"
#include "speech/vesko3/acoustic_model/acoustic_model_interface.h"
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

// The cache's batch must be at least one frame; who names the caller in
// the message.
Res CheckBatchFrames(int32_t num_batch_frames, const std::string& who);
// With a selection, the cache's ring (the batch; the look-ahead is 0) must
// fit in the selection's activation ring.
Res CheckSelectionWindow(int32_t num_batch_frames,
                         const speech::GaussSelectionInterface<float>* selection,
                         const std::string& who);
// The integer scale of a float scale: its value with 10 fraction bits,
// truncated toward zero; out of the int32 range is an error.
Res IntegerScaleOf(double scale_times_1024, const std::string& who,
                   int32_t* out);

// Clones of the model's scorer and, when centroids > 0 and the model has
// one, of its selection with the centroid cutoff set; checks the batch
// against the selection.
template <typename S>
Res CloneGmmComponents(
    const speech::AcousticModelInterface<float, S>& model, int32_t centroids,
    int32_t num_batch_frames, const std::string& who,
    std::unique_ptr<speech::AcousticScorerInterface<float, S>>* scorer,
    std::unique_ptr<speech::GaussSelectionInterface<float>>* selection) {
  scorer->reset(model.GetScorer()->Clone());
  selection->reset();
  if (centroids > 0 && model.GetGaussSelection() != nullptr) {
    selection->reset(model.GetGaussSelection()->Clone());
    (*selection)->SetCentroidCutoff(centroids);
  }
  return CheckSelectionWindow(num_batch_frames, selection->get(), who);
}

// The factories of the two builders; out is owned by the caller.
Res CreateGmmScoreCache(const Params& params, const ResourceManager& manager,
                        speech::OndemandScoreCache** out);
Res CreateGmmIntegerScoreCache(const Params& params,
                               const ResourceManager& manager,
                               OndemandIntegerScoreCache** out);

class GmmScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<speech::OndemandScoreCache,
                                        speech::ScoreCacheInterface> {
 public:
  GmmScoreCacheSessionResourceBuilder();
};

class GmmIntegerScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<OndemandIntegerScoreCache,
                                        speech::ScoreCacheInterface> {
 public:
  GmmIntegerScoreCacheSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_GMM_SCORE_CACHE_RESOURCE_H_
