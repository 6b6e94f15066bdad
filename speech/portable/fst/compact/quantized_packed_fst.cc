/*
 * Logs the quantizing compactor's failures and registers its compact FST type when the program
 * starts, so that the type can be read and converted to by name.
 */
#include "speech/portable/fst/compact/quantized_packed_fst.h"

#include "base/logging.h"

namespace speech {

void LogQuantizedLabelOutOfRange(int64_t ilabel, int64_t from, int64_t to) {
  // The bound shown is 16777214, one below the field's maximum, because the label is stored plus
  // one.
  LOG(ERROR) << "Input label " << ilabel << " on arc from state " << from << " to state "
             << to << " is outside of range [-1, " << QuantizedPackedCompactor::kMaxPackedILabel - 1
             << "]";
}

void LogReversedRange(float min_weight, float max_weight) {
  FSTERROR() << "Check failed: weight_range_.min_weight <= weight_range_.max_weight ("
             << min_weight << " vs. " << max_weight << ")";
}

void LogNoDefaultConstructor() {
  FSTERROR() << "QuantizedPackedCompactor: No default constructor";
}

namespace {

// For OpenFst's generic reader and fst::Convert.
const nlp_fst::FstRegisterer<StdQuantizedPackedCompactFst> kQuantizedRegisterer;

}  // namespace

}  // namespace speech
