/*
 * Walks the phrases once with a running byte position, as if they were joined by single spaces,
 * and matches the span's two ends against phrase boundaries.
 */
#include "speech/alternates/generators/utterance_alternates_generator_utils.h"

#include "base/logging.h"

namespace speech_alternates_utils {

bool GetPhraseIndices(const std::vector<std::string>& phrases, uint64_t phrase_search_start,
                      uint64_t phrase_search_size, uint64_t start, uint64_t length,
                      uint64_t* phrase_start, uint64_t* phrase_length) {
  const uint64_t end_index = phrase_search_start + phrase_search_size;
  if (end_index > phrases.size()) {
    LOG(ERROR) << "phrase_search_start + phrase_search_size > phrases.size(): "
               << "phrase_search_start=" << phrase_search_start << ", "
               << "phrase_search_size=" << phrase_search_size << ", "
               << "phrases.size()=" << phrases.size();
    return false;
  }
  uint64_t pos = 0;
  bool found = false;
  for (uint64_t i = phrase_search_start;; ++i) {
    if (i >= end_index) {
      LOG(ERROR) << "Could not find phrase list starting at (" << start << "," << length << ")";
      return false;
    }
    if (i > phrase_search_start) ++pos;  // the separator
    // Tested before the phrase's size is added, while the position is still at its first byte.
    if (pos == start) {
      *phrase_start = i;
      found = true;
    }
    pos += phrases[i].size();
    // Passing or reaching the start without a match means it lies inside this phrase or on the
    // space after it: in "a bc d", start 1 is that space.
    if (!found && pos >= start) {
      LOG(ERROR) << "start position must align with the start of a phrase: "
                 << "hyp_pos=" << pos << ", " << "start=" << start;
      return false;
    }
    // For the span (2,4) in "a bc d" the position is 4 after "bc" and 6 after "d", so the count is
    // 2 - 1 + 1 = 2.
    if (pos == start + length) {
      *phrase_length = i - *phrase_start + 1;
      return true;
    }
    if (pos > start + length) {
      LOG(ERROR) << "end position must align with the end of a phrase: "
                 << "start=" << start << "," << "length=" << length << ","
                 << "hyp_pos=" << pos;
      return false;
    }
  }
}

}  // namespace speech_alternates_utils
