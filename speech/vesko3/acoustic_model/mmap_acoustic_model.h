// vesko::MMapAcousticModel<float>: the float acoustic model, whose Gaussian
// tables hold float means, precisions, log weights and constants. Requires
// "gauss_model_"; the HMM list, the transform and the selection pair are
// optional.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_ACOUSTIC_MODEL_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_ACOUSTIC_MODEL_H_

#include <cstddef>
#include <memory>

#include "speech/vesko3/acoustic_model/mmap_am_base.h"

namespace vesko {

template <typename T>
class MMapAcousticModel : public MMapAMBase<T, T> {
 public:
  using Table = MMapGaussBaseModel<T, T, T, T>;

  MMapAcousticModel() = default;
  ~MMapAcousticModel() override = default;

  bool InitFromData(const char* data, size_t size) override;
  // MAX makes a DiagPrecMaxMMapScorer, SUM a DiagPrecSumMMapScorer.
  speech::AcousticScorerInterface<T, T>* CreateScorer(
      ScorerType type, bool for_selection) const override;

  const Table& gauss_model() const { return *gauss_model_; }
  // The centroid table, or null without selection.
  const Table* gauss_selection_model() const {
    return gauss_selection_model_.get();
  }

 protected:
  int32_t NumModelStates() const override { return gauss_model_->num_states(); }
  const int32_t* ModelMixsizes() const override {
    return gauss_model_->mixsizes();
  }

 private:
  std::unique_ptr<Table> gauss_model_;
  std::unique_ptr<Table> gauss_selection_model_;
};

extern template class MMapAcousticModel<float>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_ACOUSTIC_MODEL_H_
