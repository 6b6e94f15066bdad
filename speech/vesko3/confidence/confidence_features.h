// The confidence stream's word-feature computation: word features from a
// result's word alignment and serialized lattice, merged into the features
// the result already carries.
#ifndef SPEECH_VESKO3_CONFIDENCE_CONFIDENCE_FEATURES_H_
#define SPEECH_VESKO3_CONFIDENCE_CONFIDENCE_FEATURES_H_

#include <memory>
#include <string>

#include "google/protobuf/repeated_field.h"
#include "speech/common/status.h"
#include "speech/decoder/common/alignment.pb.h"
#include "speech/decoder/confidence/conf_feature.pb.h"
#include "speech/portable/fst/lattice_arc.h"
#include "speech/portable/fst/lattice_bytes.h"

namespace fst {
template <class A>
class Fst;
}  // namespace fst

namespace vesko {

// Computes one feature per segment of word_align (costs, and lattice
// posteriors when the bytes hold a readable lattice). An empty *features
// receives them; otherwise each computed feature is merged into the entry
// at its position, whose count must match. UNEXPECTED_INPUT on an
// alignment that cannot be read, a cyclic lattice or a count mismatch.
Res ComputeWordConfFeatures(
    const AlignmentProto& word_align, const std::string& lattice_bytes,
    google::protobuf::RepeatedPtrField<speech::WordConfFeature>* features);

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONFIDENCE_CONFIDENCE_FEATURES_H_
