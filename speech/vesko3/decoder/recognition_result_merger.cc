/*
 * Folds the top hypothesis of each result into member variables and writes the joined result once
 * at the end. For each result Merge checks the times, then adds texts, alignments and alternates;
 * the texts come before the alternates because AddTexts supplies the word count that AddAlternates
 * needs. Optional members tell a field that was never seen from one that is empty, and for
 * alignments an unset member means they were dropped for the whole merge. The first error ends the
 * merge before anything is written, so the output then stays cleared.
 */
#include "speech/vesko3/decoder/recognition_result_merger.h"

#include "base/logging.h"

#include <algorithm>

#include "absl/strings/str_cat.h"

namespace vesko {
namespace {

// Alignments closer than this to an empty one are not written.
constexpr float kEmptyAlignmentTolerance = 1e-6f;


// Appends `proto` to `alignment`, shifting its frames to follow the segments
// already there; with `validate`, the new segments must be in sequence.
Res AppendAlignment(const AlignmentProto& proto, bool validate,
                    speech::Alignment* alignment) {
  // The first alignment is taken over unshifted: one that starts at frame 30 still starts there.
  // There are no earlier durations or checksums to compare with.
  if (alignment->segments().empty()) {
    speech::Alignment::FromProto(proto, alignment);
    if (validate) RETURN_IF_ERROR(ValidateSegments(*alignment));
    return Res::OK();
  }
  speech::Alignment added;
  // A message that cannot be read ends the process, while the mismatches below are returned as a
  // status.
  CHECK_EQ(0, added.ReadFromProto(proto));
  // Frame numbers share one time axis only when frames last equally long; the comparison is exact.
  if (alignment->frame_duration != added.frame_duration) {
    return Res(BAD_ALIGNMENTS, "a1.frame_duration != a2.frame_duration");
  }
  if (alignment->itable_checksum != added.itable_checksum) {
    return Res(BAD_ALIGNMENTS, "a1.itable_checksum != a2.itable_checksum");
  }
  if (alignment->otable_checksum != added.otable_checksum) {
    return Res(BAD_ALIGNMENTS, "a1.otable_checksum != a2.otable_checksum");
  }
  if (validate) RETURN_IF_ERROR(ValidateSegments(added));
  // Shifts by the end of the last segment present: after an alignment ending at frame 40, frames 0
  // to 10 become 40 to 50.
  added.ShiftFrames(alignment->segments().back().end);
  for (const speech::Segment& s : added.segments()) alignment->AddSegment(s);
  return Res::OK();
}

}  // namespace

// Number of maximal runs of characters other than ' '.
int32_t CountWords(const std::string& text) {
  // Only ' ' separates words, so a tab or newline counts as part of one. Runs of spaces add
  // nothing: "  a  b " has 2 words and an empty text 0.
  int32_t words = 0;
  bool in_word = false;
  for (char c : text) {
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

void RecognitionResultMerger::Reset() {
  text_.reset();
  scrubbed_text_.reset();
  prenorm_text_.reset();
  weighted_confidence_sum_ = 0;
  word_total_ = 0;
  confidence_sum_ = 0;
  confidence_count_ = 0;
  // Alignments start present but empty, unlike the texts: an unset one means that some result
  // lacked it, and later results cannot bring it back.
  phone_align_.emplace();
  word_align_.emplace();
  normalized_word_align_.emplace();
  word_conf_features_.emplace();
  alternates_.reset();
  text_bytes_ = 0;
  text_words_ = 0;
  times_ = ResultTimes();
  // -1 means no time seen, since 0 is a valid one.
  speech_end_time_usec_ = -1;
  has_rescoring_modified_lattice_ = false;
  rescoring_modified_lattice_ = false;
}

Res RecognitionResultMerger::Merge(
    const std::vector<const RecognitionResult*>& results,
    RecognitionResult* merged) {
  Reset();
  // Cleared before the inputs are read, so `merged` must not be one of `results`.
  merged->Clear();
  bool first = true;
  for (const RecognitionResult* result : results) {
    // Needed for results without a hypothesis too, because the start and end of the merged result
    // come from times_.
    RETURN_IF_ERROR(ValidateResultTimes(&times_, *result, first));
    first = false;

    const Hypothesis* hyp = nullptr;
    // A nonspeech hypothesis of rank 0 goes before hypothesis(0); with another rank it is ignored.
    // A result with neither adds just its times and lattice flag.
    if (result->has_nonspeech_hypothesis() &&
        result->nonspeech_hypothesis().rank() == 0) {
      hyp = &result->nonspeech_hypothesis().hypothesis();
    } else if (result->hypothesis_size() > 0) {
      hyp = &result->hypothesis(0);
    }
    if (hyp != nullptr) {
      int32_t text_words = 0;
      RETURN_IF_ERROR(AddTexts(*hyp, &text_words));
      RETURN_IF_ERROR(AddAlignments(*hyp));
      RETURN_IF_ERROR(AddAlternates(*hyp, text_words));
      if (hyp->has_speech_end_time_usec()) {
        speech_end_time_usec_ = hyp->speech_end_time_usec();
      }
    }
    // The phone library's messages mark rescoring_modified_lattice deprecated
    // and still carry it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    if (result->has_rescoring_modified_lattice()) {
      has_rescoring_modified_lattice_ = true;
      rescoring_modified_lattice_ |= result->rescoring_modified_lattice();
    }
#pragma clang diagnostic pop
  }
  // An empty list leaves `merged` empty, without times. Results that all lack a hypothesis still
  // produce one empty hypothesis.
  if (!results.empty()) WriteResult(merged);
  return Res::OK();
}

Res RecognitionResultMerger::AddTexts(const Hypothesis& hyp,
                                      int32_t* text_words) {
  int32_t words = 0;
  if (hyp.has_text()) {
    words = CountWords(hyp.text());
    // Set even for an empty text, which WriteResult needs to recognize nonspeech. Texts are joined
    // without a separator, so a segment must bring its own leading space.
    if (!text_) text_.emplace();
    *text_ += hyp.text();
  }
  *text_words = words;
  if (hyp.has_scrubbed_text()) {
    if (!scrubbed_text_) scrubbed_text_.emplace();
    if (!scrubbed_text_->empty()) *scrubbed_text_ += ' ';
    *scrubbed_text_ += hyp.scrubbed_text();
  }
  // Empty prenorm texts are skipped and so add no stray space.
  if (!hyp.prenorm_text().empty()) {
    if (!prenorm_text_) prenorm_text_.emplace();
    if (!prenorm_text_->empty()) *prenorm_text_ += ' ';
    *prenorm_text_ += hyp.prenorm_text();
    // The prenorm text, if any, sets the confidence weight: text 'one' with prenorm 'one two
    // three' weighs 3. *text_words keeps the count of the plain text, which the alternates refer
    // to.
    words = CountWords(hyp.prenorm_text());
  }
  if (hyp.has_confidence()) {
    // Keeps a weighted and a plain sum, as WriteResult picks one later. Weights 3 and 1 with
    // confidences 0.2 and 0.6 give 1.2 / 4 = 0.3. A hypothesis without confidence enters neither.
    word_total_ += words;
    weighted_confidence_sum_ += static_cast<double>(words) * hyp.confidence();
    confidence_count_ += 1;
    confidence_sum_ += hyp.confidence();
  }
  return Res::OK();
}

Res RecognitionResultMerger::AddAlignments(const Hypothesis& hyp) {
  // Without text, missing alignments do not count as missing, so the ones collected so far
  // survive.
  if (hyp.text().empty()) return Res::OK();
  if (!hyp.has_word_align()) {
    // One text without a word alignment drops it for the whole merge, and with it the features,
    // which belong to its segments.
    word_align_.reset();
    word_conf_features_.reset();
  } else if (word_align_) {
    RETURN_IF_ERROR(AppendAlignment(hyp.word_align(), true, &*word_align_));
    const int segments = hyp.word_align().segment_size();
    const int features = hyp.word_conf_feature_size();
    // No features at all is accepted; otherwise there must be one per segment.
    if (features != 0 && features != segments) {
      return Res(BAD_HYPOTHESIS0,
                 absl::StrCat("Result hypothesis(0) has ", segments,
                              " word segments but ", features,
                              " word conf features"));
    }
    word_conf_features_->insert(word_conf_features_->end(),
                                hyp.word_conf_feature().begin(),
                                hyp.word_conf_feature().end());
  }
  if (!hyp.has_normalized_word_align()) {
    normalized_word_align_.reset();
  } else if (normalized_word_align_) {
    // Appended without the sequence check; duration and checksums must still match.
    RETURN_IF_ERROR(AppendAlignment(hyp.normalized_word_align(), false,
                                    &*normalized_word_align_));
  }
  if (!hyp.has_phone_align()) {
    phone_align_.reset();
  } else if (phone_align_) {
    RETURN_IF_ERROR(AppendAlignment(hyp.phone_align(), true, &*phone_align_));
  }
  return Res::OK();
}

Res RecognitionResultMerger::AddAlternates(const Hypothesis& hyp,
                                           int32_t text_words) {
  if (hyp.has_alternates()) {
    speech::common::RecognitionClientAlternates copy = hyp.alternates();
    // The offset is the size of all earlier texts in the unit of the alternates. After 'hello', a
    // byte span at 1 moves to 6; after 'a b', a word span at 1 moves to 3.
    int32_t offset;
    if (copy.unit() == speech::common::AlternateParams::WORD) {
      offset = text_words_;
    } else if (copy.unit() == speech::common::AlternateParams::UTF8_BYTES) {
      offset = text_bytes_;
    } else {
      return Res(BAD_ALTERNATES,
                 "Alternate has bad unit.  Update RecognitionResultMerger "
                 "code.");
    }
    for (speech::common::AlternateSpan& span : *copy.mutable_span()) {
      span.set_start(span.start() + offset);
    }
    if (!alternates_) {
      alternates_ = std::move(copy);
    } else {
      alternates_->set_max_span_length(
          std::max(alternates_->max_span_length(), copy.max_span_length()));
      if (copy.unit() != alternates_->unit()) {
        return Res(BAD_ALTERNATES,
                   "Alternates have mixed units across results");
      }
      for (const speech::common::AlternateSpan& span : copy.span()) {
        *alternates_->add_span() = span;
      }
    }
  }
  // Advanced last, so that a text does not shift its own spans, and also for hypotheses without
  // alternates, whose text still moves the later ones.
  text_bytes_ += static_cast<int32_t>(hyp.text().size());
  text_words_ += text_words;
  return Res::OK();
}

void RecognitionResultMerger::WriteResult(RecognitionResult* merged) const {
  merged->set_start_time_usec(times_.start);
  merged->set_end_time_usec(times_.last_end);
  Hypothesis* hyp;
  // Nonspeech requires that a text was seen and that all were empty; with no text field at all, an
  // ordinary hypothesis is written.
  if (text_ && text_->empty()) {
    RecognitionResult::NonspeechHypothesis* nonspeech =
        merged->mutable_nonspeech_hypothesis();
    nonspeech->set_rank(0);
    hyp = nonspeech->mutable_hypothesis();
    hyp->set_prenorm_text("");
    // Empty texts have no words to weigh by, so the plain mean is used: 0.2 and 0.6 give 0.4.
    if (confidence_count_ > 0) {
      hyp->set_confidence(
          static_cast<float>(confidence_sum_ / confidence_count_));
    }
  } else {
    hyp = merged->add_hypothesis();
    // Without counted words the confidence stays unset, which also avoids dividing by zero.
    if (word_total_ > 0) {
      hyp->set_confidence(
          static_cast<float>(weighted_confidence_sum_ / word_total_));
    }
  }
  if (text_) hyp->set_text(*text_);
  if (scrubbed_text_) hyp->set_scrubbed_text(*scrubbed_text_);
  if (prenorm_text_) hyp->set_prenorm_text(*prenorm_text_);

  // An alignment that is present but never got a segment equals this default one, and its field is
  // left out.
  const speech::Alignment empty;
  if (phone_align_ &&
      !phone_align_->ApproxEqual(empty, kEmptyAlignmentTolerance)) {
    phone_align_->ToProto(hyp->mutable_phone_align());
  }
  if (word_align_ &&
      !word_align_->ApproxEqual(empty, kEmptyAlignmentTolerance)) {
    word_align_->ToProto(hyp->mutable_word_align());
  }
  if (normalized_word_align_ &&
      !normalized_word_align_->ApproxEqual(empty, kEmptyAlignmentTolerance)) {
    normalized_word_align_->ToProto(hyp->mutable_normalized_word_align());
  }
  if (word_conf_features_) {
    hyp->clear_word_conf_feature();
    for (const speech::WordConfFeature& f : *word_conf_features_) {
      *hyp->add_word_conf_feature() = f;
    }
  }
  if (alternates_) *hyp->mutable_alternates() = *alternates_;
  if (speech_end_time_usec_ >= 0) {
    hyp->set_speech_end_time_usec(static_cast<int32_t>(speech_end_time_usec_));
  }
  // The phone library's messages mark rescoring_modified_lattice deprecated
  // and still carry it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  if (has_rescoring_modified_lattice_) {
    merged->set_rescoring_modified_lattice(rescoring_modified_lattice_);
  }
#pragma clang diagnostic pop
}

}  // namespace vesko
