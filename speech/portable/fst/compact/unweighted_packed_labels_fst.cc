/*
 * Checks that a label pair fits a 32-bit word split at ilabel_bits, and registers the look-ahead
 * FST type with OpenFst at static initialization.
 */
#include "speech/portable/fst/compact/unweighted_packed_labels_fst.h"

#include "base/logging.h"

namespace speech {

const char kStdUnweightedPackedLabelsLookAheadFstType[] =
    "unweighted_8bit_ilabel_24bit_olabel_lookahead";

bool PackedLabelsFit(int64_t ilabel, int64_t olabel, int ilabel_bits) {
  // Labels are stored plus one, so the all-ones value is the limit: with 8 bits the limit is 255,
  // and the largest label, 254, is stored as 255.
  const int64_t ilabel_limit = (int64_t{1} << ilabel_bits) - 1;
  const int64_t olabel_limit = (int64_t{1} << (32 - ilabel_bits)) - 1;
  if (ilabel >= ilabel_limit) {
    LOG(ERROR) << "Input label " << ilabel << " is too big to be packed";
    return false;
  }
  if (olabel >= olabel_limit) {
    LOG(ERROR) << "Output label " << olabel << " is too big to be packed";
    return false;
  }
  // Label -1 is stored as 0; anything lower would wrap around.
  if (ilabel <= -2) {
    LOG(ERROR) << "Input label " << ilabel << " is less then -1";
    return false;
  }
  if (olabel <= -2) {
    LOG(ERROR) << "Output label " << olabel << " is less then -1";
    return false;
  }
  return true;
}

namespace {

// For OpenFst's generic reader and fst::Convert; the compact FST alone is
// read only inside the look-ahead FST.
const nlp_fst::FstRegisterer<StdUnweightedPackedLabelsLookAheadFst> kLookAheadRegisterer;

}  // namespace

}  // namespace speech
