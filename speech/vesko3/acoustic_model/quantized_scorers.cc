#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_scorer.h"
#include "speech/vesko3/acoustic_model/integer_scorer.h"

namespace vesko {
namespace internal {

int8_t HybridScoring::StoreLogDet(float l) {
  const int32_t truncated = TruncateToInt32(l);
  const int32_t saturated = std::clamp(truncated, -128, 127);
  if (saturated != truncated && !warned) {
    warned = true;
    LOG(WARNING) << "Log-determinant " << l
                 << " lies outside the 8-bit range of the current frame; "
                    "stored as "
                 << saturated << ".";
  }
  return static_cast<int8_t>(saturated);
}

}  // namespace internal

namespace {

template <typename Traits>
Traits MakeTraits(const std::vector<int32_t>& shift_bits,
                  int32_t mahal_frac_bits) {
  Traits traits;
  traits.mahal_frac_bits = mahal_frac_bits;
  for (size_t i = 0; i < shift_bits.size(); ++i) {
    CHECK(shift_bits[i] < 0) << "shift_bits_[i] < 0 (i = " << i << ")";
  }
  return traits;
}

}  // namespace

HybridIntegerScorer::HybridIntegerScorer(ScorerType type,
                                         const IntegerGaussModel* model,
                                         const MMapLintrans<float>* lintrans,
                                         const std::vector<int32_t>& shift_bits,
                                         int32_t mahal_frac_bits)
    : MixtureScorer(type, model, CHECK_NOTNULL(lintrans),
                    MakeTraits<internal::HybridScoring>(shift_bits,
                                                        mahal_frac_bits)),
      shift_bits_(shift_bits),
      mahal_frac_bits_(mahal_frac_bits) {
  CHECK(static_cast<int32_t>(shift_bits_.size()) >= dim_);
  traits_.shift = shift_bits_.data();
  CheckModel();
}

void HybridIntegerScorer::CheckModel() const {
  CHECK(model_->covariance_type() == COVARIANCE_DIAGONAL);
  CHECK(model_->model_status() == MODEL_PRECISION);
}

IntegerScorer::IntegerScorer(ScorerType type, const IntegerGaussModel* model,
                             const MMapLintrans<float>* lintrans,
                             const std::vector<int32_t>& shift_bits,
                             int32_t mahal_frac_bits)
    : MixtureScorer(type, model, CHECK_NOTNULL(lintrans),
                    MakeTraits<internal::IntegerScoring>(shift_bits,
                                                         mahal_frac_bits)),
      shift_bits_(shift_bits),
      mahal_frac_bits_(mahal_frac_bits) {
  CHECK(static_cast<int32_t>(shift_bits_.size()) >= dim_);
  traits_.shift = shift_bits_.data();
  CheckModel();
}

void IntegerScorer::CheckModel() const {
  CHECK(model_->covariance_type() == COVARIANCE_DIAGONAL);
  CHECK(model_->model_status() == MODEL_PRECISION);
}

}  // namespace vesko
