/*
 * Derives one feature message per word from a word alignment and a serialized lattice, then stores
 * them in the caller's list. An empty list is simply filled, while a filled one must have the same
 * length and is merged entry by entry.
 */
#include "speech/vesko3/confidence/confidence_features.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/decoder/common/alignment.h"
#include "speech/decoder/confidence/word_conf_extractor.h"
#include "speech/portable/fst/lattice_bytes.h"
#include "speech/portable/fst/nlp_fst.h"

namespace vesko {

Res ComputeWordConfFeatures(
    const AlignmentProto& word_align, const std::string& lattice_bytes,
    google::protobuf::RepeatedPtrField<speech::WordConfFeature>* features) {
  std::unique_ptr<fst::Fst<nlp_fst::StdLatticeArc>> lattice;
  // Empty bytes leave the pointer null, and the extractor is then built without a lattice.
  if (!lattice_bytes.empty()) lattice = ReadLatticeBytes(lattice_bytes);
  speech::Alignment alignment;
  if (alignment.ReadFromProto(word_align) != 0) {
    return Res(UNEXPECTED_INPUT, "cannot read word_align");
  }
  std::vector<speech::WordConfFeature> computed;
  const speech::WordConfExtractor extractor(lattice.get(), nullptr);
  if (!extractor.Extract(alignment, speech::Alignment(), {}, &computed)) {
    return Res(UNEXPECTED_INPUT,
               "Computation of word confidence features failed. Possibly because of an "
               "invalid lattice.");
  }
  if (features->empty()) {
    for (const speech::WordConfFeature& feature : computed) *features->Add() = feature;
    return Res();
  }
  // Entries are paired by index, so the counts must agree. Testing before the loop leaves the
  // caller's list unchanged on a mismatch.
  if (static_cast<size_t>(features->size()) != computed.size()) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat("mismatched number of features: existing=", features->size(),
                            " computed=", computed.size(),
                            ". Word alignment is not expected to change between confidence "
                            "feature extraction and confidence computation"));
  }
  // MergeFrom overwrites only the singular fields set in the computed message: existing {a: 1, b:
  // 2} with computed {b: 3} becomes {a: 1, b: 3}.
  for (size_t i = 0; i < computed.size(); ++i) features->Mutable(i)->MergeFrom(computed[i]);
  return Res();
}

}  // namespace vesko
