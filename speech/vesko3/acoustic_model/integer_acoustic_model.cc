#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"

namespace vesko {

bool IntegerAcousticModel::InitFromData(const char* data, size_t size) {
  return internal::InitQuantizedModel(data, size, &hmm_list_, &lintrans_,
                                      &gauss_selection_map_, &tables_);
}

}  // namespace vesko
