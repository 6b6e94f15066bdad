/*
 * Walks the segments and features of one hypothesis side by side, with a separate index for the
 * features, and appends a record for each pair that counts as a word.
 */
#include "speech/vesko3/confidence/extract_confidence.h"

#include "base/logging.h"

namespace vesko {

bool ExtractWordConfidences(const RecognitionResult& result,
                            std::vector<WordConfidence>* records) {
  const Hypothesis* hyp = nullptr;
  if (result.has_nonspeech_hypothesis() &&
      result.nonspeech_hypothesis().rank() == 0) {
    hyp = &result.nonspeech_hypothesis().hypothesis();
  } else {
    if (result.hypothesis_size() == 0) return false;
    hyp = &result.hypothesis(0);
  }
  CHECK(hyp != nullptr);
  if (!hyp->has_word_align() || hyp->word_conf_feature_size() == 0) {
    return false;
  }
  int k = 0;
  for (const AlignmentProto::Segment& seg : hyp->word_align().segment()) {
    // Unlabelled segments use up no feature: olabels 3, 0, 4 pair with features 0, none, 1.
    if (seg.olabel() == 0) continue;
    if (k >= hyp->word_conf_feature_size()) return false;
    const speech::WordConfFeature& feature = hyp->word_conf_feature(k++);
    // The feature was already consumed by k++, so later words stay paired.
    if (feature.is_epsilon()) continue;
    if (!feature.has_lat_posterior()) return false;
    // Only logged; the record is still appended, with an empty word.
    if (seg.olabel_str().empty()) {
      LOG(ERROR) << seg.olabel() << " does not have corresponding string saved.";
    }
    records->push_back(WordConfidence{seg.olabel_str(),
                                      static_cast<double>(feature.lat_posterior()),
                                      static_cast<double>(seg.confidence())});
  }
  return true;
}

}  // namespace vesko
