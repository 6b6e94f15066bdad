#include "speech/vesko3/acoustic_model/hybrid_integer_acoustic_model.h"

#include "base/logging.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_scorer.h"

namespace vesko {

bool HybridIntegerAcousticModel::InitFromData(const char* data, size_t size) {
  return internal::InitQuantizedModel(data, size, &hmm_list_, &lintrans_,
                                      &gauss_selection_map_, &tables_);
}

speech::AcousticScorerInterface<float, float>* HybridIntegerAcousticModel::CreateScorer(
    ScorerType type, bool for_selection) const {
  const IntegerGaussModel* table = for_selection
                                       ? tables_.gauss_selection_model.get()
                                       : tables_.gauss_model.get();
  switch (type) {
    case MAX:
      return new HybridIntegerDiagPrecMaxScorer(table, lintrans_.get(), tables_.shift_bits,
                    tables_.qparams.mahal_frac_bits);
    case SUM:
      return new HybridIntegerDiagPrecSumScorer(table, lintrans_.get(), tables_.shift_bits,
                    tables_.qparams.mahal_frac_bits);
  }
  LOG(FATAL) << "Invalid scorer type: " << static_cast<int>(type);
  return nullptr;
}

}  // namespace vesko
