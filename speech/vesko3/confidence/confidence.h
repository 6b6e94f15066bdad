// vesko::Confidence ("Confidence"): attaches word and hypothesis
// confidences to recognition results.
//
// For an event whose final result's top hypothesis has a word alignment, or
// else whose partial result has word and phone alignments and word
// features, each word's features (named fields of speech.WordConfFeature,
// in configured order) are scored by a binary classifier resource; the
// probability of class 1 becomes the confidence of the word's alignment
// segments, and the mean over the words that are not excluded (by label or
// by a full match of the exclude pattern) becomes the hypothesis
// confidence, optionally compared with an accept threshold. With
// compute_features, lattice-based word features are computed first. Such
// events leave as changed copies; every other object passes as it came.
#ifndef SPEECH_VESKO3_CONFIDENCE_CONFIDENCE_H_
#define SPEECH_VESKO3_CONFIDENCE_CONFIDENCE_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/repeated_field.h"
#include "speech/decoder/common/alignment.pb.h"
#include "speech/decoder/confidence/conf_feature.pb.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/confidence/confidence_params.pb.h"
#include "speech/vesko3/pipeline/stream.h"

namespace google {
namespace protobuf {
class FieldDescriptor;
}  // namespace protobuf
}  // namespace google

namespace re2 {
class RE2;
}  // namespace re2

namespace speech {
class Classifier;
}  // namespace speech

namespace vesko {

class Confidence : public TransitStream {
 public:
  Confidence();
  ~Confidence() override;

  // Validates the ConfidenceParams extension, looks up the classifier (and
  // the symbol table of the excluded words) and resolves the feature names.
  Res Init(const Params& params) override;
  Res Read(ObjectPtr* out) override;

 private:
  // The classifier's probability of class 1 for each feature message.
  Res WordConfidences(const google::protobuf::RepeatedPtrField<speech::WordConfFeature>& features,
                      std::vector<float>* confidences) const;
  // Writes the word confidences into the alignments (either may be null)
  // and the hypothesis.
  Res ComputeConfidences(
      Hypothesis* hyp, AlignmentProto* word_align, AlignmentProto* phone_align,
      const google::protobuf::RepeatedPtrField<speech::WordConfFeature>& features) const;
  // The mean confidence of the alignment's labelled, non-excluded segments;
  // 0 when none qualifies.
  float HypothesisConfidence(const AlignmentProto& align) const;

  ConfidenceParams params_;
  std::set<int64_t> excluded_labels_;
  std::unique_ptr<re2::RE2> exclude_regexp_;
  std::vector<std::string> feature_names_;
  // The fields of feature_names_, resolved once.
  std::vector<const google::protobuf::FieldDescriptor*> feature_fields_;
  const speech::Classifier* classifier_ = nullptr;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_CONFIDENCE_CONFIDENCE_H_
