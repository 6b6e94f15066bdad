/*
 * Chooses an implementation by cost type in Init and lets Create hand out score caches from it.
 * Init stores the implementation, then the scale, then checks the batch and looks up the model; a
 * separate scorer stops after the scale. Create clones the scoring components each time, so caches
 * share the model but not their scorers.
 */
#include "speech/vesko3/decoder/score_cache_factory.h"

#include <cmath>
#include <type_traits>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/decoder/score_cache/ondemand_score_cache.h"
#include "speech/decoder/score_cache/pass_through_score_cache.h"
#include "speech/vesko3/acoustic_model/gmm_score_cache_resource.h"

namespace vesko {
namespace {

constexpr char kWho[] = "ScoreCacheFactory";

// The model type each cost type looks up, and its cache.
template <typename C>
struct CostTraits;

template <>
struct CostTraits<float> {
  using Model = speech::AcousticModelInterface<float, float>;
};

template <>
struct CostTraits<int> {
  using Model = IntegerAcousticModel;
};

}  // namespace

// Configure must run before Init, which reads the batch and centroid settings it stores.
template <typename C>
class ScoreCacheFactory::CostDependentImpl : public ScoreCacheFactory::Impl {
 public:
  using Model = typename CostTraits<C>::Model;

  speech::ScoreCacheInterface* Create(
      speech::FeatureInterface<float>* source) override {
    if (!use_gmm_) {
      // Only the float implementation gets here: Init refuses a separate
      // scorer for integer costs.
      auto* cache = new speech::PassThroughScoreCache(static_cast<float>(scale_));
      cache->SetFeatureSource(source);
      return cache;
    }
    CHECK(acoustic_model_ != NULL);
    std::unique_ptr<speech::AcousticScorerInterface<float, C>> scorer;
    std::unique_ptr<speech::GaussSelectionInterface<float>> selection;
    // Init checked the batch against the model's selection.
    CHECK(CloneGmmComponents<C>(*acoustic_model_, centroids_, batch_frames_, kWho,
                                &scorer, &selection)
              .ok());
    // The source is set before release() empties the unique_ptrs. selection may be null, as when
    // no centroids are configured.
    scorer->SetFeatureSource(source);
    if (selection != nullptr) selection->SetFeatureSource(source);
    // The branches use different constructors and setters, so only the one matching C may be
    // instantiated.
    if constexpr (std::is_same<C, float>::value) {
      auto* cache = new speech::OndemandScoreCache(
          source, scorer.release(), selection.release(), batch_frames_,
          /*look_ahead=*/0, /*owns_components=*/true, scale_);
      cache->set_model_name(acoustic_model_name_);
      return cache;
    } else {
      // The scale comes before the batch here, but last in the float cache. Ownership of the
      // released components passes to the cache.
      auto* cache = new OndemandIntegerScoreCache(
          source, scorer.release(), selection.release(), scale_, batch_frames_,
          /*look_ahead=*/0, /*owns_components=*/true);
      // With 8 fractional bits this gives 1 << 8 = 256.
      cache->set_score_scale(
          1 << acoustic_model_->quantization_params().mahal_frac_bits);
      cache->set_model_name(acoustic_model_name_);
      return cache;
    }
  }

  // Integer costs keep the scale in units of 1/1024: 0.1f becomes 102.
  Res SetScale(float scale) override {
    if constexpr (std::is_same<C, float>::value) {
      scale_ = scale;
      return Res();
    } else {
      // The single-precision product, as the decoder's parameters give it.
      return IntegerScaleOf(scale * 1024.0f, kWho, &scale_);
    }
  }

  Res Init(const ResourceManager& manager,
           const std::string& acoustic_model_name) override {
    if (acoustic_model_name.empty()) {
      return Res(INITIALIZATION_ERROR, "acoustic_model_ref is required.");
    }
    const Model* model = nullptr;
    RETURN_IF_ERROR(manager.GetResource(acoustic_model_name, &model));
    if (centroids_ > 0) {
      RETURN_IF_ERROR(
          CheckSelectionWindow(batch_frames_, model->GetGaussSelection(), kWho));
    }
    // Stored only after the checks pass, so a failed lookup leaves the pointer null and Create
    // stops at its CHECK. The pointer is borrowed: the model must outlive its use here.
    acoustic_model_ = model;
    acoustic_model_name_ = acoustic_model_name;
    return Res();
  }

  void Configure(bool use_gmm, int32_t batch_frames, int32_t centroids) {
    use_gmm_ = use_gmm;
    batch_frames_ = batch_frames;
    centroids_ = centroids;
  }

 private:
  bool use_gmm_ = true;
  int32_t centroids_ = 0;
  int32_t batch_frames_ = 0;
  const Model* acoustic_model_ = nullptr;
  std::string acoustic_model_name_;
  C scale_ = 0;
};

ScoreCacheFactory::ScoreCacheFactory() = default;
ScoreCacheFactory::~ScoreCacheFactory() = default;

Res ScoreCacheFactory::Init(int cost_type, const ResourceManager& manager,
                            const std::string& acoustic_model_name,
                            bool use_separate_scorer, int32_t batch_frames,
                            int32_t gauss_selection_centroids, float scale) {
  // Tested before impl_ is touched, so an unknown type keeps the earlier implementation.
  if (cost_type != 0 && cost_type != 1) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("Unknown cost type: ", cost_type));
  }
  // Configure is not part of Impl, so it must be called while the concrete type is still known,
  // before the move into impl_.
  auto configure = [&](auto* impl) {
    impl->Configure(!use_separate_scorer, batch_frames,
                    gauss_selection_centroids);
  };
  if (cost_type == 0) {
    auto impl = std::make_unique<CostDependentImpl<int>>();
    if (use_separate_scorer) {
      // The implementation is kept even though Init fails; having no model, it makes Create fatal.
      impl_ = std::move(impl);
      return Res(INITIALIZATION_ERROR, "separate scorer not supported for int cost");
    }
    configure(impl.get());
    impl_ = std::move(impl);
  } else {
    auto impl = std::make_unique<CostDependentImpl<float>>();
    configure(impl.get());
    impl_ = std::move(impl);
  }
  if (!(std::isfinite(scale) && scale > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(kWho, ": scale must be finite and positive, got ",
                            scale));
  }
  // For integer costs 3e6 fails here, as 3e6 * 1024 exceeds 2147483647.
  RETURN_IF_ERROR(impl_->SetScale(scale));
  // Pass-through caches need neither a batch nor a model, so both checks are skipped.
  if (use_separate_scorer) return Res();
  RETURN_IF_ERROR(CheckBatchFrames(batch_frames, kWho));
  return impl_->Init(manager, acoustic_model_name);
}

speech::ScoreCacheInterface* ScoreCacheFactory::Create(
    speech::FeatureInterface<float>* source) {
  CHECK(impl_ != NULL);
  return impl_->Create(source);
}

}  // namespace vesko
