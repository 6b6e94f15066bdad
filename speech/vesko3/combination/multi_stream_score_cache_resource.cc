/*
 * Turns a list of component descriptions into one score cache that adds up the components' costs.
 * A builder, created by its registered name, passes the params and the manager to
 * CreateMultiStreamScoreCache, which works out each component's slice of the frame, looks its
 * cache up through GetScoreCacheResource and appends it. The lookup happens at build time, so the
 * component caches must already be stored. The new cache holds only raw pointers to them.
 */
#include "speech/vesko3/combination/multi_stream_score_cache_resource.h"

#include <any>
#include <memory>
#include <typeinfo>

#include "absl/strings/str_cat.h"
#include "speech/vesko3/combination/multi_stream_score_cache_resource.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {

Res GetScoreCacheResource(const ResourceManager& manager, const std::string& name,
                          speech::ScoreCacheInterface** out) {
  std::any holder;
  RETURN_IF_ERROR(manager.GetResource(name, &holder));
  // std::any_cast throws on another type, so a mismatch is turned into a status first. std::any
  // matches the exact stored type: a shared_ptr to a derived cache does not pass.
  RETURN_IF_ERROR(ResourceManager::CheckResourceType(
      holder, name, typeid(std::shared_ptr<speech::ScoreCacheInterface>)));
  *out = std::any_cast<const std::shared_ptr<speech::ScoreCacheInterface>&>(holder)
             .get();
  return Res();
}

template <typename P>
Res CreateMultiStreamScoreCache(const Params& params,
                                const ResourceManager& manager,
                                MultiStreamScoreCache<P>** out) {
  if (!params.HasExtension(MultiStreamScoreCacheResourceParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain "
               "MultiStreamScoreCacheResourceParams");
  }
  const auto& p = params.GetExtension(MultiStreamScoreCacheResourceParams::id);
  if (p.component_size() == 0) {
    return Res(INITIALIZATION_ERROR,
               "MultiStreamScoreCacheResourceParams has no component");
  }
  // Owned here until release(), so an early return on a bad component frees the half-built cache
  // and leaves out untouched.
  auto cache = std::make_unique<MultiStreamScoreCache<P>>();
  for (int i = 0; i < p.component_size(); ++i) {
    const ComponentScoreCache& component = p.component(i);
    // Without an explicit size a slice ends where the next one starts: offsets 0 and 39 give the
    // first component 39 values. The last component keeps 0, the rest of the frame. Offsets 10 and
    // 4 give -6, which is refused below.
    int64_t size = 0;
    if (component.has_feature_size()) {
      size = component.feature_size();
    } else if (i + 1 < p.component_size()) {
      size = int64_t{p.component(i + 1).feature_offset()} -
             component.feature_offset();
    }
    if (component.feature_offset() < 0 || size < 0) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("score cache component ", i, " ('",
                              component.score_cache_ref(), "'): offset ",
                              component.feature_offset(), " and size ", size,
                              " must not be negative"));
    }
    speech::ScoreCacheInterface* component_cache = nullptr;
    RETURN_IF_ERROR(GetScoreCacheResource(manager, component.score_cache_ref(),
                                          &component_cache));
    RETURN_IF_ERROR(cache->AddComponent(component.feature_offset(), size,
                                        component_cache, component.weight()));
  }
  *out = cache.release();
  return Res();
}

// The template's body is visible only in this source, so a further param type needs its own
// instantiation here and an extern declaration in the header.
template Res CreateMultiStreamScoreCache<FloatScoreCacheParamType>(
    const Params&, const ResourceManager&,
    MultiStreamScoreCache<FloatScoreCacheParamType>**);
template Res CreateMultiStreamScoreCache<IntegerScoreCacheParamType>(
    const Params&, const ResourceManager&,
    MultiStreamScoreCache<IntegerScoreCacheParamType>**);

namespace {
namespace internal {

class MultiStreamScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<
          MultiStreamScoreCache<FloatScoreCacheParamType>,
          speech::ScoreCacheInterface> {
 public:
  MultiStreamScoreCacheSessionResourceBuilder()
      : SessionResourceBuilderBase(
            "MultiStreamScoreCache",
            CreateMultiStreamScoreCache<FloatScoreCacheParamType>) {}
};

REGISTER_CLASS(MultiStreamScoreCacheSessionResourceBuilder);

}  // namespace internal

class MultiStreamIntegerScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<
          MultiStreamScoreCache<IntegerScoreCacheParamType>,
          speech::ScoreCacheInterface> {
 public:
  MultiStreamIntegerScoreCacheSessionResourceBuilder()
      : SessionResourceBuilderBase(
            "MultiStreamIntegerScoreCache",
            CreateMultiStreamScoreCache<IntegerScoreCacheParamType>) {}
};

REGISTER_CLASS(MultiStreamIntegerScoreCacheSessionResourceBuilder);

}  // namespace
}  // namespace vesko
