// speech::WordConfExtractor: the confidence features of each word of a
// result (speech.WordConfFeature).
//
// Every word segment gets its language-model and acoustic costs and, for a
// label of the epsilon set, the epsilon flag. Given a lattice with a start
// state, each word also gets its lattice posterior. Given the decoder's
// per-frame best-score history, each labelled word gets acoustic-score
// statistics over the phones of the phone alignment that lie inside it.
// An extractor serves one result on one thread.
#ifndef SPEECH_DECODER_CONFIDENCE_WORD_CONF_EXTRACTOR_H_
#define SPEECH_DECODER_CONFIDENCE_WORD_CONF_EXTRACTOR_H_

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "speech/decoder/common/alignment.h"
#include "speech/decoder/confidence/conf_feature.pb.h"
#include "speech/decoder/confidence/lattice_posterior.h"

namespace speech_decoder {
class FrameScoreWindow;
}  // namespace speech_decoder

namespace speech {

class WordConfExtractor {
 public:
  // Both arguments may be null and are borrowed; the posterior is computed
  // here, so the lattice need not outlive the constructor.
  WordConfExtractor(const fst::Fst<nlp_fst::StdLatticeArc>* lattice,
                    const speech_decoder::FrameScoreWindow* best_scores);

  // Resizes *features to the segments of word_align and fills them; fields
  // the extractor does not compute keep their values. False when the
  // lattice posterior could not be computed (a cyclic lattice); the other
  // features are written all the same.
  bool Extract(const Alignment& word_align, const Alignment& phone_align,
               const std::set<int64_t>& epsilon_words,
               std::vector<WordConfFeature>* features) const;

 private:
  void AcousticFeatures(const Alignment& phone_align, const Alignment& word_align,
                        std::vector<WordConfFeature>* conf) const;

  const speech_decoder::FrameScoreWindow* best_scores_;
  std::unique_ptr<LatticePosterior> posterior_;
  bool failed_ = false;
};

}  // namespace speech

#endif  // SPEECH_DECODER_CONFIDENCE_WORD_CONF_EXTRACTOR_H_
