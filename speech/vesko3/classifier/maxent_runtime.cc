/*
 * Stores a two-class linear model and turns features into two probabilities. Init makes its checks
 * before it replaces the weights and the optional normaliser; Classify normalises the features if
 * needed, sums them per class and applies a softmax, without changing any member.
 */
#include "speech/vesko3/classifier/maxent_runtime.h"

#include <cmath>
#include <cstddef>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/decoder/confidence/feature_normalizer.h"

namespace vesko {

Res MaxEntRuntime::Init(const MaxEntRuntimeProto& model,
                        const speech::FeatureNormalizerParams* normalizer) {
  constexpr int kNumClasses = 2;
  if (model.num_classes() != kNumClasses) {
    return Res(UNEXPECTED_INPUT, absl::StrCat("Only ", kNumClasses, " classes are supported.",
                                              " The proto has: ", model.num_classes()));
  }
  if (normalizer != nullptr) {
    RETURN_IF_ERROR(speech::FeatureNormalizer::Check(*normalizer));
  }
  // Nothing from here on returns an error, so weights and normaliser are replaced together.
  weights_.assign(model.weights().begin(), model.weights().end());
  normalizer_.reset(normalizer != nullptr ? new speech::FeatureNormalizerParams(*normalizer)
                                          : nullptr);
  return Res();
}

Res MaxEntRuntime::Classify(const std::vector<float>& features,
                            std::vector<float>* probabilities) const {
  // Also fires after an Init with a model that has no weights.
  CHECK(!weights_.empty());
  std::vector<float> normalized;
  const std::vector<float>* x = &features;
  if (normalizer_ != nullptr) {
    RETURN_IF_ERROR(speech::FeatureNormalizer::Normalize(*normalizer_, features, &normalized));
    x = &normalized;
  }
  // Compares the size after normalising, since a normaliser can return more values than it was
  // given.
  if (weights_.size() != 2 * x->size()) {
    return Res(UNEXPECTED_INPUT, absl::StrCat("features-size:", x->size(),
                                              " does not match weights' size:",
                                              weights_.size()));
  }
  CHECK_NOTNULL(probabilities);
  double sum0 = 0.0;
  double sum1 = 0.0;
  // Weights {0.5, -0.25, 2, 1} with features {1.5, -0.5} give sum0 = 0.75 - 1 = -0.25 and sum1 =
  // -0.375 - 0.5 = -0.875.
  for (size_t i = 0; i < x->size(); ++i) {
    const double value = (*x)[i];
    sum0 = std::fma(value, weights_[2 * i], sum0);
    sum1 = std::fma(value, weights_[2 * i + 1], sum1);
  }
  // Exponentiate the smaller sum's difference only, so nothing overflows.
  double p0;
  double p1;
  if (sum1 > sum0) {
    const double e = std::exp(sum0 - sum1);
    p0 = e / (e + 1.0);
    p1 = 1.0 / (e + 1.0);
  } else {
    // Equal sums land here: e is 1 and both get 0.5. Sums of -0.25 and -0.875 give e of about
    // 0.535, so p0 is about 0.651 and p1 about 0.349.
    const double e = std::exp(sum1 - sum0);
    p1 = e / (e + 1.0);
    p0 = 1.0 / (e + 1.0);
  }
  probabilities->resize(2);
  (*probabilities)[0] = static_cast<float>(p0);
  (*probabilities)[1] = static_cast<float>(p1);
  return Res();
}

}  // namespace vesko
