/*
 * Builds a float and an integer score cache from a parameter extension. Both paths check the
 * parameters first, then fetch the model from the resource manager, clone its scorer and Gaussian
 * selection, and hand the clones to a new cache. Failures return as an error Res before the output
 * pointer is written, so a caller may use it only after success.
 */
#include "speech/vesko3/acoustic_model/gmm_score_cache_resource.h"

#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "speech/vesko3/acoustic_model/gmm_score_cache_resource_params.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// These names serve both as the names given to the builders' base class and as the prefix of error
// messages.
constexpr char kFloatName[] = "GmmScoreCache";
constexpr char kIntegerName[] = "GmmIntegerScoreCache";

// The extension and the parameters that need no model.
Res ReadParams(const Params& params, const std::string& who,
               const GmmScoreCacheResourceParams** out) {
  if (!params.HasExtension(GmmScoreCacheResourceParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain GmmScoreCacheResourceParams");
  }
  // The reference points into params, so the pointer handed back through out is valid only while
  // params lives.
  const GmmScoreCacheResourceParams& p =
      params.GetExtension(GmmScoreCacheResourceParams::id);
  // Written as a negated comparison so that NaN is refused along with zero and negative weights.
  // The callers divide by this value.
  if (!(p.lm_weight() > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(who, ": lm_weight must be positive, got ",
                            p.lm_weight()));
  }
  RETURN_IF_ERROR(CheckBatchFrames(p.num_batch_frames(), who));
  *out = &p;
  return Res();
}

}  // namespace

Res CheckBatchFrames(int32_t num_batch_frames, const std::string& who) {
  if (num_batch_frames >= 1) return Res();
  return Res(INITIALIZATION_ERROR,
             absl::StrCat(who, ": num_batch_frames must be at least 1, got ",
                          num_batch_frames));
}

// Activation rows are reused modulo GetActivationsModulus(), so a longer batch would overwrite
// rows it still needs. With a modulus of 16, 16 frames pass and 17 are refused, because frame 16
// would land in the row of frame 0. A null selection sets no limit.
Res CheckSelectionWindow(int32_t num_batch_frames,
                         const speech::GaussSelectionInterface<float>* selection,
                         const std::string& who) {
  if (selection == nullptr ||
      num_batch_frames <= selection->GetActivationsModulus()) {
    return Res();
  }
  return Res(INITIALIZATION_ERROR,
             absl::StrCat(who, ": num_batch_frames ", num_batch_frames,
                          " exceeds the ", selection->GetActivationsModulus(),
                          " frames the Gaussian selection keeps"));
}

// Truncates toward zero before the range check, so 2147483647.9 still fits as 2147483647. NaN and
// infinities fail the negated comparison. The check must come before the cast, as converting an
// out-of-range double to int32 is undefined.
Res IntegerScaleOf(double scale_times_1024, const std::string& who,
                   int32_t* out) {
  const double truncated = std::trunc(scale_times_1024);
  if (!(truncated >= std::numeric_limits<int32_t>::min() &&
        truncated <= std::numeric_limits<int32_t>::max())) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(who, ": integer score scale ", scale_times_1024,
                            " is beyond the int32 range"));
  }
  *out = static_cast<int32_t>(truncated);
  return Res();
}

Res CreateGmmScoreCache(const Params& params, const ResourceManager& manager,
                        speech::OndemandScoreCache** out) {
  const GmmScoreCacheResourceParams* p = nullptr;
  RETURN_IF_ERROR(ReadParams(params, kFloatName, &p));
  const float scale = 1.0f / p->lm_weight();
  // A positive weight can still be too small to invert: 1e-39 would give 1e39, beyond the float
  // range, and so infinity.
  if (!std::isfinite(scale)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(kFloatName, ": lm_weight ", p->lm_weight(),
                            " gives a scale that is not finite"));
  }
  const speech::AcousticModelInterface<float, float>* model = nullptr;
  RETURN_IF_ERROR(manager.GetResource(p->gauss_model_ref(), &model));
  std::unique_ptr<speech::AcousticScorerInterface<float, float>> scorer;
  std::unique_ptr<speech::GaussSelectionInterface<float>> selection;
  // The unique_ptrs own the clones until the cache is built, so an early return here frees
  // whatever was made.
  RETURN_IF_ERROR(CloneGmmComponents(*model, p->gauss_selection_centroids(),
                                     p->num_batch_frames(), kFloatName,
                                     &scorer, &selection));
  // release() passes ownership to the cache, which matches owns_components being true; changing
  // one without the other would leak the clones or leave the cache with dangling pointers.
  auto* cache = new speech::OndemandScoreCache(
      nullptr, scorer.release(), selection.release(), p->num_batch_frames(),
      /*look_ahead=*/0, /*owns_components=*/true, scale);
  cache->set_model_name(p->gauss_model_ref());
  *out = cache;
  return Res();
}

Res CreateGmmIntegerScoreCache(const Params& params,
                               const ResourceManager& manager,
                               OndemandIntegerScoreCache** out) {
  const GmmScoreCacheResourceParams* p = nullptr;
  RETURN_IF_ERROR(ReadParams(params, kIntegerName, &p));
  int32_t scale = 0;
  // The scale is the inverse weight in units of 1/1024: weight 16 gives 64, and weight 12 gives
  // 85.33, truncated to 85. Weight 1e-7 gives about 1.02e10 and is refused by the range check, so
  // no separate test for a finite value is needed.
  RETURN_IF_ERROR(IntegerScaleOf(
      (1.0 / static_cast<double>(p->lm_weight())) * 1024.0, kIntegerName, &scale));
  const IntegerAcousticModel* model = nullptr;
  RETURN_IF_ERROR(manager.GetResource(p->gauss_model_ref(), &model));
  std::unique_ptr<speech::AcousticScorerInterface<float, int>> scorer;
  std::unique_ptr<speech::GaussSelectionInterface<float>> selection;
  RETURN_IF_ERROR(CloneGmmComponents<int>(*model, p->gauss_selection_centroids(),
                                          p->num_batch_frames(), kIntegerName,
                                          &scorer, &selection));
  // The argument order differs from the float cache: scale comes before the batch size here and
  // last there. Both are integers in this call, so swapping them would still compile.
  auto* cache = new OndemandIntegerScoreCache(
      nullptr, scorer.release(), selection.release(), scale,
      p->num_batch_frames(), /*look_ahead=*/0, /*owns_components=*/true);
  // Scores carry mahal_frac_bits fractional bits, so one unit is 2 to that power; 10 bits would
  // give 1024.
  cache->set_score_scale(1 << model->quantization_params().mahal_frac_bits);
  cache->set_model_name(p->gauss_model_ref());
  *out = cache;
  return Res();
}

GmmScoreCacheSessionResourceBuilder::GmmScoreCacheSessionResourceBuilder()
    : SessionResourceBuilderBase(kFloatName, CreateGmmScoreCache) {}

GmmIntegerScoreCacheSessionResourceBuilder::
    GmmIntegerScoreCacheSessionResourceBuilder()
    : SessionResourceBuilderBase(kIntegerName, CreateGmmIntegerScoreCache) {}

}  // namespace vesko
