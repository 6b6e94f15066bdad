/*
 * Fills one feature record per word segment from up to three sources: the costs in the word
 * alignment, the lattice posteriors and the best acoustic scores per frame. The constructor does
 * the lattice work once, and Extract may then be called for alignments of that lattice. A missing
 * lattice or score window only leaves out its features, whereas a lattice that fails Init makes
 * Extract return false after filling the rest.
 */
#include "speech/decoder/confidence/word_conf_extractor.h"

#include <algorithm>
#include <cmath>

#include "base/logging.h"
#include "speech/decoder2/frame_score_window.h"
#include "speech/portable/fst/nlp_fst.h"

namespace speech {
namespace {

// Phones of input label 0 or 1 take no part in a word's acoustic scores.
bool IsSkippedPhone(const Segment& segment) {
  return segment.ilabel == 0 || segment.ilabel == 1;
}

}  // namespace

// The lattice is read only here, but best_scores is kept as a plain pointer and must outlive the
// extractor. A null lattice or one without a start state counts as having no lattice, not as a
// failure.
WordConfExtractor::WordConfExtractor(const fst::Fst<nlp_fst::StdLatticeArc>* lattice,
                                     const speech_decoder::FrameScoreWindow* best_scores)
    : best_scores_(best_scores) {
  if (lattice != nullptr && lattice->Start() != nlp_fst::kNoStateId) {
    posterior_ = std::make_unique<LatticePosterior>();
    failed_ = !posterior_->Init(*lattice);
  }
}

bool WordConfExtractor::Extract(const Alignment& word_align, const Alignment& phone_align,
                                const std::set<int64_t>& epsilon_words,
                                std::vector<WordConfFeature>* conf) const {
  const size_t num_segments = word_align.segments().size();
  conf->resize(num_segments);
  CHECK_EQ(num_segments, conf->size());
  for (size_t j = 0; j < num_segments; ++j) {
    const Segment& segment = word_align.segments()[j];
    WordConfFeature& feature = (*conf)[j];
    feature.set_lm_score(segment.lm_cost);
    feature.set_am_score(segment.am_cost);
    if (epsilon_words.count(segment.olabel) != 0) feature.set_is_epsilon(true);
  }
  if (posterior_ != nullptr && !failed_) {
    std::vector<float> posterior;
    posterior_->WordPosteriors(word_align, &posterior);
    CHECK_EQ(posterior.size(), conf->size());
    for (size_t j = 0; j < posterior.size(); ++j) {
      (*conf)[j].set_lat_posterior(posterior[j]);
    }
  }
  if (best_scores_ != nullptr) AcousticFeatures(phone_align, word_align, conf);
  return !failed_;
}

// Walks words and phones together in one pass, so both must be in time order. An unlabelled word
// does not move the phone cursor, so it may span only skipped phones: any other phone there would
// reach the next labelled word and fail the start check.
void WordConfExtractor::AcousticFeatures(const Alignment& phone_align,
                                         const Alignment& word_align,
                                         std::vector<WordConfFeature>* conf) const {
  const size_t num_segments = word_align.segments().size();
  CHECK_EQ(num_segments, conf->size());
  const std::vector<Segment>& phones = phone_align.segments();
  // The phone cursor only moves forward, across all words.
  size_t p = 0;
  for (size_t j = 0; j < num_segments; ++j) {
    const Segment& wseg = word_align.segments()[j];
    if (wseg.olabel == 0) continue;
    while (p < phones.size() && IsSkippedPhone(phones[p])) ++p;
    float sum = 0;
    float squares = 0;
    int count = 0;
    // The first phone replaces both limits. A word without phones keeps them as its worst and
    // best.
    float worst = -1e20f;
    float best = 1e20f;
    while (p < phones.size()) {
      const Segment& pseg = phones[p];
      if (IsSkippedPhone(pseg)) {
        ++p;
        continue;
      }
      // The phone belongs to a later word; keep it for that one.
      if (pseg.end > wseg.end) break;
      CHECK_GE(pseg.start, wseg.start);
      // A phone without frames counts as one frame, which avoids a division by zero.
      const float t = static_cast<float>(std::max(pseg.end - pseg.start, 1));
      const float diff = pseg.am_cost - best_scores_->Sum(pseg.start, pseg.end);
      const float r = diff / t;
      sum += diff;
      worst = std::max(worst, r);
      best = std::min(best, r);
      // Equals t * r * r, the squared cost per frame weighted by duration, to match the mean
      // below. Phones of 2 and 3 frames with diffs 4 and 3 give 8 + 3 = 11.
      squares += diff * diff / t;
      ++count;
      ++p;
    }
    const float g = static_cast<float>(std::max(wseg.end - wseg.start, 1));
    const float mean = sum / g;
    WordConfFeature& feature = (*conf)[j];
    feature.set_ascore_mean(mean);
    feature.set_ascore_worst(worst);
    feature.set_ascore_best(best);
    // In the same example the mean is 7 / 5 = 1.4 and the variance 11 / 5 - 1.96 = 0.24. Rounding
    // can push a variance near 0 below it, and the square root would then be NaN.
    feature.set_ascore_stddev(std::sqrt(std::max(squares / g - mean * mean, 0.0f)));
    feature.set_ascore_meandiff((sum - best_scores_->Sum(wseg.start, wseg.end)) / g);
    feature.set_dur_score(0);
    // Average frames per phone, here 5 / 2 = 2.5. The length is not raised to 1 as g is, so an
    // empty word gets 0.
    feature.set_word_duration(static_cast<float>(wseg.end - wseg.start) /
                              static_cast<float>(std::max(count, 1)));
    feature.set_num_phones(static_cast<float>(count));
  }
}

}  // namespace speech
