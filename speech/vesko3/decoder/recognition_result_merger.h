// Joins the results of consecutive utterance segments, in time order, into
// one result with one top hypothesis: texts joined, alignments and word
// confidence features appended with their frames shifted, alternates
// re-based onto the joined text, confidences averaged, times spanning all.
#ifndef SPEECH_VESKO3_DECODER_RECOGNITION_RESULT_MERGER_H_
#define SPEECH_VESKO3_DECODER_RECOGNITION_RESULT_MERGER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/common/alignment.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/confidence/result_checks.h"

namespace vesko {

// Number of maximal runs of characters other than ' '.
int32_t CountWords(const std::string& text);

class RecognitionResultMerger {
 public:
  RecognitionResultMerger() { Reset(); }

  // Clears `merged` and fills it from `results`; `merged` is complete only
  // when the status is OK. Failures: BAD_RECO_RESULT (times),
  // BAD_HYPOTHESIS0, BAD_ALTERNATES, BAD_ALIGNMENTS.
  Res Merge(const std::vector<const RecognitionResult*>& results,
            RecognitionResult* merged);

  void Reset();

 private:
  Res AddTexts(const Hypothesis& hyp, int32_t* text_words);
  Res AddAlignments(const Hypothesis& hyp);
  Res AddAlternates(const Hypothesis& hyp, int32_t text_words);
  void WriteResult(RecognitionResult* merged) const;

  std::optional<std::string> text_;
  std::optional<std::string> scrubbed_text_;
  std::optional<std::string> prenorm_text_;
  double weighted_confidence_sum_;
  int32_t word_total_;
  double confidence_sum_;
  int32_t confidence_count_;
  std::optional<speech::Alignment> phone_align_;
  std::optional<speech::Alignment> word_align_;
  std::optional<speech::Alignment> normalized_word_align_;
  // Present exactly while the word alignment is.
  std::optional<std::vector<speech::WordConfFeature>> word_conf_features_;
  std::optional<speech::common::RecognitionClientAlternates> alternates_;
  int32_t text_bytes_;
  int32_t text_words_;
  ResultTimes times_;
  int64_t speech_end_time_usec_;
  bool has_rescoring_modified_lattice_;
  bool rescoring_modified_lattice_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DECODER_RECOGNITION_RESULT_MERGER_H_
