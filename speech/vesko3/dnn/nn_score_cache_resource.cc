/*
 * Turns resource parameters into score caches and refuses, with INITIALIZATION_ERROR, settings a
 * cache could not work with. A builder registered under a class name hands its base one of the two
 * factory templates; the factory reads its parameter extension, checks the values, looks up the
 * net in the manager and constructs the cache. On an error the factories return before they write
 * *out; on success the caller owns the new cache, while the net is only borrowed and must outlive
 * it.
 */
#include "speech/vesko3/dnn/nn_score_cache_resource.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "absl/strings/str_cat.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/dnn/nn_batch_score_cache_resource.pb.h"
#include "speech/vesko3/dnn/nn_score_cache_resource_params.pb.h"

namespace vesko {
namespace {

// Prefix of the factory's error messages. The builders below repeat the same names as literals, so
// a rename has to touch both.
template <typename P>
constexpr const char* CacheName() {
  return std::is_same_v<P, IntegerScoreCacheParamType> ? "NNIntegerScoreCache"
                                                       : "NNScoreCache";
}

Res Refuse(const std::string& who, const std::string& text) {
  return Res(INITIALIZATION_ERROR, who + ": " + text);
}

// trunc(x) as int32, or an error naming what when it is not finite or out of
// range.
Res ToInt32(double x, const std::string& who, const std::string& what,
            int32_t* out) {
  // Truncation comes before the range check, so 2147483647.9 still fits. A NaN fails both
  // comparisons and is refused by the negated test. The check has to precede the cast, because
  // casting an out-of-range double to an integer is undefined.
  const double t = std::trunc(x);
  if (!(t >= std::numeric_limits<int32_t>::min() &&
        t <= std::numeric_limits<int32_t>::max())) {
    return Refuse(who, absl::StrCat(what, " ", x, " is beyond the int32 range"));
  }
  *out = static_cast<int32_t>(t);
  return Res();
}

}  // namespace

Res CheckIntegerOutputs(const NeuralNet& net, const std::string& who) {
  const NeuralNetConfig& config = net.config();
  const size_t output = net.topology().sink_id();
  // With precompute_all the three layer checks are skipped and just the scale is checked.
  if (!config.precompute_all()) {
    if (config.storage_type() == NeuralNetConfig::FLOAT) {
      return Refuse(who, "a FLOAT net has no integer outputs");
    }
    if (config.layer(output).non_linearity() != NeuralNetLayer::LINEAR) {
      return Refuse(who, "integer outputs need a LINEAR output layer, not " +
                             NeuralNetLayer::NonLinearity_Name(
                                 config.layer(output).non_linearity()));
    }
    if (net.topology().IsConnectedToSource(output)) {
      return Refuse(who, "integer outputs of an output layer that reads the "
                         "input layer are not computed");
    }
  }
  // Whether the number fits is all that matters here; the converted value is dropped.
  int32_t unused = 0;
  // An OutputScale of 0 gives infinity. ToInt32 would refuse that too, but this message shows the
  // scale itself.
  if (!std::isfinite(1.0f / net.OutputScale())) {
    return Refuse(who, absl::StrCat("1 / OutputScale of ", net.OutputScale(),
                                    " is not finite"));
  }
  return ToInt32(1.0f / net.OutputScale(), who, "1 / OutputScale", &unused);
}

template <typename P>
Res CreateNNScoreCache(const Params& params, const ResourceManager& manager,
                       NeuralNetScoreCache<P>** out) {
  constexpr bool kInteger = std::is_same_v<P, IntegerScoreCacheParamType>;
  const std::string who = CacheName<P>();
  if (!params.HasExtension(NNScoreCacheResourceParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain NNScoreCacheResourceParams");
  }
  const NNScoreCacheResourceParams& p =
      params.GetExtension(NNScoreCacheResourceParams::id);
  if (p.micro_batch_size() < 1) {
    return Refuse(who, absl::StrCat("micro_batch_size must be at least 1, got ",
                                    p.micro_batch_size()));
  }
  // Written as a negated comparison so that a NaN is refused along with zero and negative weights.
  if (!(p.lm_weight() > 0.0f)) {
    return Refuse(who, absl::StrCat("lm_weight must be positive, got ",
                                    p.lm_weight()));
  }
  typename P::ScaleType scale{};
  if constexpr (kInteger) {
    // The scale is fixed-point with 1024 as one: lm_weight 0.5 gives 2048, and 3 gives 341.33, cut
    // to 341. In double the inverse of a tiny weight stays finite and fails the range check
    // instead.
    RETURN_IF_ERROR(ToInt32(1.0 / static_cast<double>(p.lm_weight()) * 1024.0,
                            who, "integer score scale", &scale));
  } else {
    scale = 1.0f / p.lm_weight();
    // A weight can be positive and still have no float inverse: 1e-40 would need 1e40, beyond the
    // largest float.
    if (!std::isfinite(scale)) {
      return Refuse(who, absl::StrCat("lm_weight ", p.lm_weight(),
                                      " gives a scale that is not finite"));
    }
  }
  const NeuralNet* net = nullptr;
  RETURN_IF_ERROR(manager.GetResource(p.neural_net_ref(), &net));
  // Outputs 0 and 1 are no states, so a net with 3 outputs is the smallest that leaves a state to
  // score.
  if (net->output_dimension() <= 2) {
    return Refuse(who, absl::StrCat("the net '", p.neural_net_ref(), "' has ",
                                    net->output_dimension(),
                                    " outputs; more than 2 are needed"));
  }
  if constexpr (kInteger) RETURN_IF_ERROR(CheckIntegerOutputs(*net, who));
  *out = new NeuralNetScoreCache<P>(p.micro_batch_size(),
                                    p.precomputed_frontend(), net, scale);
  return Res();
}

template <typename P>
Res CreateNNBatchScoreCache(const Params& params, const ResourceManager& manager,
                            NNBatchScoreCache<P>** out) {
  if (!params.HasExtension(NNBatchScoreCacheResourceParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Invalid params - does not contain NNBatchScoreCacheResourceParams");
  }
  const NNBatchScoreCacheResourceParams& p =
      params.GetExtension(NNBatchScoreCacheResourceParams::id);
  if (p.output_label_offset() < 0) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("NNBatchScoreCache: output_label_offset must not be "
                            "negative, got ",
                            p.output_label_offset()));
  }
  // The net is optional here, because the costs are already in the frames; without a reference the
  // cache is built with a null net. A reference that names a missing resource is still an error.
  const NeuralNet* net = nullptr;
  if (p.has_neural_net_ref()) {
    RETURN_IF_ERROR(manager.GetResource(p.neural_net_ref(), &net));
  }
  *out = new NNBatchScoreCache<P>(net, p.output_label_offset());
  return Res();
}

// The template bodies are visible only in this source file, so callers link against these
// instantiations. A new parameter type needs its own lines here.
template Res CreateNNScoreCache<FloatScoreCacheParamType>(
    const Params&, const ResourceManager&,
    NeuralNetScoreCache<FloatScoreCacheParamType>**);
template Res CreateNNScoreCache<IntegerScoreCacheParamType>(
    const Params&, const ResourceManager&,
    NeuralNetScoreCache<IntegerScoreCacheParamType>**);
template Res CreateNNBatchScoreCache<FloatScoreCacheParamType>(
    const Params&, const ResourceManager&,
    NNBatchScoreCache<FloatScoreCacheParamType>**);
template Res CreateNNBatchScoreCache<IntegerScoreCacheParamType>(
    const Params&, const ResourceManager&,
    NNBatchScoreCache<IntegerScoreCacheParamType>**);

NNScoreCacheSessionResourceBuilder::NNScoreCacheSessionResourceBuilder()
    : SessionResourceBuilderBase("NNScoreCache",
                                 CreateNNScoreCache<FloatScoreCacheParamType>) {}
NNIntegerScoreCacheSessionResourceBuilder::
    NNIntegerScoreCacheSessionResourceBuilder()
    : SessionResourceBuilderBase("NNIntegerScoreCache",
                                 CreateNNScoreCache<IntegerScoreCacheParamType>) {}
NNBatchScoreCacheSessionResourceBuilder::NNBatchScoreCacheSessionResourceBuilder()
    : SessionResourceBuilderBase(
          "NNBatchScoreCache", CreateNNBatchScoreCache<FloatScoreCacheParamType>) {}
NNBatchIntegerScoreCacheSessionResourceBuilder::
    NNBatchIntegerScoreCacheSessionResourceBuilder()
    : SessionResourceBuilderBase(
          "NNBatchIntegerScoreCache",
          CreateNNBatchScoreCache<IntegerScoreCacheParamType>) {}

// Registration is what lets a resource definition select a builder by its classname.
REGISTER_CLASS(NNScoreCacheSessionResourceBuilder);
REGISTER_CLASS(NNIntegerScoreCacheSessionResourceBuilder);
REGISTER_CLASS(NNBatchScoreCacheSessionResourceBuilder);
REGISTER_CLASS(NNBatchIntegerScoreCacheSessionResourceBuilder);

}  // namespace vesko
