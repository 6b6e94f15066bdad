/*
 * Copies an alignment's timing settings to the target, then appends its word segments one by one,
 * so segments already in the target stay in front.
 */
#include "speech/decoder/common/alignment_util.h"

#include "base/logging.h"
#include "speech/portable/fst/nlp_fst_light.h"

#include <vector>


namespace speech {

void GetWordAlignment(const Alignment& source, const fst::SymbolTable* otable,
                      Alignment* word_align) {
  CHECK(word_align != nullptr);
  word_align->frame_duration = source.frame_duration;
  word_align->word_label_position = source.word_label_position;
  std::vector<Segment> words;
  source.GetWordSegments(&words);
  for (Segment& w : words) {
    // Without a table, a word keeps the olabel_str that GetWordSegments gave it.
    if (otable != nullptr) w.olabel_str = otable->Find(int64_t{w.olabel});
    word_align->AddSegment(w);
  }
}

}  // namespace speech
