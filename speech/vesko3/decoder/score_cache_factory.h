// vesko::ScoreCacheFactory: the decoder's fallback for building its score
// cache from its own parameters when it names no score-cache resource.
//
// Cost type 0 makes integer on-demand caches over an integer acoustic model,
// cost type 1 float on-demand caches over a float (or hybrid) model, or,
// with a separate scorer, float pass-through caches that read the costs out
// of the frames. The factory checks at Init everything a cache could not be
// built with, so that Create only fails on a factory that was never set up.
#ifndef SPEECH_VESKO3_DECODER_SCORE_CACHE_FACTORY_H_
#define SPEECH_VESKO3_DECODER_SCORE_CACHE_FACTORY_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/decoder/interfaces/feature_interface.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/vesko3/api/resource_manager.h"

namespace vesko {

class ScoreCacheFactory {
 public:
  // The part that depends on the cost type.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual speech::ScoreCacheInterface* Create(
        speech::FeatureInterface<float>* source) = 0;
    // Refuses a scale whose integer form is beyond the int32 range.
    virtual Res SetScale(float scale) = 0;
    // Looks the acoustic model up by name and keeps it.
    virtual Res Init(const ResourceManager& manager,
                     const std::string& acoustic_model_name) = 0;
  };
  template <typename C>
  class CostDependentImpl;

  ScoreCacheFactory();
  ~ScoreCacheFactory();

  // cost_type 0: integer costs, 1: float costs. scale multiplies the
  // model's costs (the decoder passes 1 / lm_weight) and must be finite and
  // positive. Replaces the previous implementation unless the cost type is
  // unknown.
  Res Init(int cost_type, const ResourceManager& manager,
           const std::string& acoustic_model_name, bool use_separate_scorer,
           int32_t batch_frames, int32_t gauss_selection_centroids, float scale);

  // A new cache over source (which may be null and set later), owned by the
  // caller. Fatal unless Init made an implementation.
  speech::ScoreCacheInterface* Create(speech::FeatureInterface<float>* source);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_SCORE_CACHE_FACTORY_H_
