/*
 * Puts normalized hypotheses back into a recognition result and turns a lattice path into words
 * with frames. Replacement copies the old top hypothesis before it clears the result, installs the
 * new list, and then looks up the new top again, because that may now be the non-speech
 * hypothesis. The new top has its segments put in order first, then receives the old extras, and
 * last the frame duration is spread over the hypotheses. Full and partial results share these
 * steps and differ in what they do with empty hypotheses. The path conversion stands apart and
 * touches only its output message.
 */
#include "speech/vesko3/text_norm/util.h"

#include <optional>
#include <string>

#include "base/logging.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {
namespace {

// The frame duration goes to every alignment of `hyp` that is present.
void SetFrameDuration(float frame_duration, Hypothesis* hyp) {
  // The has_ tests matter because a mutable_ call on an absent alignment would create it.
  if (hyp->has_word_align()) hyp->mutable_word_align()->set_frame_duration(frame_duration);
  if (hyp->has_normalized_word_align()) {
    hyp->mutable_normalized_word_align()->set_frame_duration(frame_duration);
  }
  if (hyp->has_phone_align()) hyp->mutable_phone_align()->set_frame_duration(frame_duration);
}

// Steps shared by both result kinds once the new hypotheses are in place:
// monotonic segments on the new top, and the old top's extras carried over.
// Returns the frame duration to spread, if the old top had one.
std::optional<float> CarryOver(const std::optional<Hypothesis>& old_top, Hypothesis* top) {
  // Runs before the check for an old top, so the segments are put in order even when there is
  // nothing to carry over. A null top is accepted here.
  MakeAlignmentSegmentsMonotonic(top);
  if (!old_top.has_value()) return std::nullopt;
  if (top != nullptr) {
    // The feature swap in CopyHypothesisExtras modifies its old hypothesis, while old_top is const
    // and is still read below.
    Hypothesis old_copy = *old_top;
    // The words count as the same when the text before normalization is equal. If neither
    // hypothesis has that field set, the defaults compare equal too.
    CopyHypothesisExtras(old_copy.prenorm_text() == top->prenorm_text(), &old_copy, top);
  }
  // Only the old word alignment supplies the duration; one that is present only in the old phone
  // alignment is not used.
  if (old_top->word_align().has_frame_duration()) return old_top->word_align().frame_duration();
  return std::nullopt;
}

#ifdef SPEECH_PHONE_RECOGNIZER
// The length test keeps a bare "<>" from counting as a tag.
bool IsTagWord(const std::string& word) {
  return word.size() > 2 && word.front() == '<' && word.back() == '>';
}

// Each segment of the normalized word alignment takes the mean of the
// non-zero confidences of the word segments that end within it (from the end
// of the previous one); without any, the hypothesis confidence. Segments
// without an output word, and tags, do not count.
void SetNormalizedWordConfidences(Hypothesis* hyp) {
  if (!hyp->has_normalized_word_align()) return;
  const auto& words = hyp->word_align().segment();
  // Kept across the outer loop, so each word segment is used for at most one normalized segment.
  // This relies on both alignments being in time order: with words ending at 10, 20 and 30 and
  // normalized segments ending at 20 and 30, the first averages two words and the second takes the
  // third.
  int next = 0;
  for (auto& segment : *hyp->mutable_normalized_word_align()->mutable_segment()) {
    double sum = 0;
    int counted = 0;
    for (; next < words.size() && words.Get(next).end() <= segment.end(); ++next) {
      const AlignmentProto::Segment& word = words.Get(next);
      // The continue still advances next, so a skipped word is used up here and is not looked at
      // again for the following segment.
      if (word.olabel() == 0 || IsTagWord(word.olabel_str()) || word.confidence() == 0) continue;
      sum += word.confidence();
      ++counted;
    }
    segment.set_confidence(counted > 0 ? static_cast<float>(sum / counted) : hyp->confidence());
  }
}
#endif

}  // namespace

Hypothesis* GetTopHypothesis(RecognitionResult* result) {
  CHECK(result != nullptr);
  // A non-speech hypothesis of any other rank does not displace the first regular one. The
  // returned pointer refers into the result, so it must not be used after the hypotheses are
  // cleared.
  if (result->has_nonspeech_hypothesis() && result->nonspeech_hypothesis().rank() == 0) {
    return result->mutable_nonspeech_hypothesis()->mutable_hypothesis();
  }
  if (result->hypothesis_size() > 0) return result->mutable_hypothesis(0);
  return nullptr;
}

Hypothesis* GetTopHypothesis(PartialResult* result) {
  CHECK(result != nullptr);
  if (result->hypothesis_size() > 0) return result->mutable_hypothesis(0);
  return nullptr;
}

void MakeAlignmentSegmentsMonotonic(Hypothesis* hypothesis) {
  if (hypothesis == nullptr || !hypothesis->has_word_align()) return;
  // Starting from 0 also raises a negative start of the first segment.
  int64_t prev_end = 0;
  for (auto& segment : *hypothesis->mutable_word_align()->mutable_segment()) {
    if (segment.start() < prev_end) segment.set_start(prev_end);
    // Has to follow the start, which may just have been raised past the end; the segment then has
    // zero length. It also guarantees that prev_end never moves backwards.
    if (segment.end() < segment.start()) segment.set_end(segment.start());
    prev_end = segment.end();
  }
}

void CopyHypothesisExtras(bool same_words, Hypothesis* old_hyp, Hypothesis* new_hyp) {
#ifdef SPEECH_PHONE_RECOGNIZER
  CHECK(new_hyp->has_prenorm_text()) << "prenorm_text has to be set in "
                                     << "the new hypothesis.";
  if (!same_words) LOG(INFO) << "Copy over the confidence from non-matched hypothesis";
#endif
  if (same_words) {
    // Phone alignment and word features describe particular words, so they move over only when the
    // words are unchanged.
    if (old_hyp->has_phone_align() && !new_hyp->has_phone_align()) {
      *new_hyp->mutable_phone_align() = old_hyp->phone_align();
    }
    // After the swap the old hypothesis holds the new one's features, so callers must not rely on
    // old_hyp afterwards.
    new_hyp->mutable_word_conf_feature()->Swap(old_hyp->mutable_word_conf_feature());
  }
  if (old_hyp->has_speech_end_time_usec() && !new_hyp->has_speech_end_time_usec()) {
    new_hyp->set_speech_end_time_usec(old_hyp->speech_end_time_usec());
  }
  if (old_hyp->has_confidence() && !new_hyp->has_confidence()) {
    new_hyp->set_confidence(old_hyp->confidence());
  }
  // Without a word alignment the count is 0, and the loop never reaches the mutable_ call that
  // would create one.
  const int num_segments = new_hyp->word_align().segment_size();
  for (int i = 0; i < num_segments; ++i) {
    auto* segment = new_hyp->mutable_word_align()->mutable_segment(i);
    if (i < old_hyp->word_align().segment_size()) {
      // Matching is by position, not by time or word, and overwrites a confidence the new segment
      // already has. Only segments past the old ones keep their own.
      segment->set_confidence(old_hyp->word_align().segment(i).confidence());
    } else if (!segment->has_confidence()) {
      segment->set_confidence(0);
    }
  }
  // The features must stay one per segment. Two features swapped onto a hypothesis with three
  // segments are dropped altogether.
  if (num_segments != new_hyp->word_conf_feature_size()) new_hyp->clear_word_conf_feature();
#ifdef SPEECH_PHONE_RECOGNIZER
  // Comes last because it averages the segment confidences set above and falls back on the
  // hypothesis confidence.
  SetNormalizedWordConfidences(new_hyp);
#endif
}

void CopyNormalizedHypotheses(const fst::SymbolTable* /*word_symbols*/,
                              std::vector<Hypothesis>* hypotheses, RecognitionResult* result) {
  CHECK(result != nullptr);
  std::optional<Hypothesis> old_top;
  // A full copy is needed because the top lives inside the result, which is cleared below.
  if (const Hypothesis* top = GetTopHypothesis(result)) old_top = *top;
  // Cleared before the loop so that an old non-speech hypothesis does not survive when the new
  // list has no empty entry.
  result->clear_nonspeech_hypothesis();

  std::vector<Hypothesis> kept;
  bool have_nonspeech = false;
  for (size_t j = 0; j < hypotheses->size(); ++j) {
    Hypothesis& hyp = (*hypotheses)[j];
    if (!hyp.text().empty()) {
      kept.push_back(std::move(hyp));
    } else if (!have_nonspeech) {
      have_nonspeech = true;
      auto* nonspeech = result->mutable_nonspeech_hypothesis();
      // The rank is the position in the incoming list, empty entries included. Texts "a", "", "b"
      // give rank 1 and two regular hypotheses, so "a" stays on top; with the empty text first the
      // rank is 0 and the non-speech hypothesis becomes the top.
      nonspeech->set_rank(static_cast<int32_t>(j));
      *nonspeech->mutable_hypothesis() = hyp;
    }
  }
  *hypotheses = std::move(kept);

  result->clear_hypothesis();
  for (const Hypothesis& hyp : *hypotheses) *result->add_hypothesis() = hyp;

  const std::optional<float> frame_duration = CarryOver(old_top, GetTopHypothesis(result));
  if (!frame_duration.has_value()) return;
  // Done after the extras are copied, so a phone alignment taken from the old top also ends up
  // with the duration of the word alignment.
  for (Hypothesis& hyp : *result->mutable_hypothesis()) SetFrameDuration(*frame_duration, &hyp);
  if (result->nonspeech_hypothesis().has_hypothesis()) {
    SetFrameDuration(*frame_duration, result->mutable_nonspeech_hypothesis()->mutable_hypothesis());
  }
}

void CopyNormalizedHypotheses(const fst::SymbolTable* /*word_symbols*/,
                              std::vector<Hypothesis>* hypotheses, PartialResult* result) {
  CHECK(result != nullptr);
  std::optional<Hypothesis> old_top;
  if (const Hypothesis* top = GetTopHypothesis(result)) old_top = *top;

  std::vector<Hypothesis> kept;
  for (Hypothesis& hyp : *hypotheses) {
    // Later entries move up, so the first non-empty hypothesis becomes the top and receives the
    // old extras.
    if (!hyp.text().empty()) kept.push_back(std::move(hyp));
  }
  *hypotheses = std::move(kept);

  result->clear_hypothesis();
  for (const Hypothesis& hyp : *hypotheses) *result->add_hypothesis() = hyp;

  const std::optional<float> frame_duration = CarryOver(old_top, GetTopHypothesis(result));
  if (!frame_duration.has_value()) return;
  for (Hypothesis& hyp : *result->mutable_hypothesis()) SetFrameDuration(*frame_duration, &hyp);
}

NormalizedText* PathToNormalizedText(const std::vector<nlp_fst::StdLatticeArc>& path,
                                     const fst::SymbolTable* word_symbols,
                                     const EpsilonLabelSet& epsilons, NormalizedText* output) {
  output->Clear();
  for (const nlp_fst::StdLatticeArc& arc : path) {
    if (arc.olabel == 0 || epsilons.count(arc.olabel) > 0) continue;
    const std::string word = word_symbols->Find(arc.olabel);
    // A label the table lacks comes back from Find as an empty string. The word is left out and
    // the rest of the path is still converted.
    if (word.empty()) {
      LOG(ERROR) << "Error, no word in lattice wordlist for olabel "
                 << "in lattice arc: " << arc.olabel;
      continue;
    }
    speech::DecodedWord* decoded = output->add_decoded_words();
    decoded->set_text(word);
    decoded->set_start_frame(arc.weight.Start());
    decoded->set_end_frame(arc.weight.End());
  }
  // Built from the words just added, so the text and the decoded words agree.
  JoinWordsWithSpace(output->decoded_words(), output->mutable_text());
  return output;
}

}  // namespace vesko
