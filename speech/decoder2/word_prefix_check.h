// The word-prefix check of the search: does a trace's word history (the
// positive output labels along its predecessor chain, oldest first) begin
// with the given words? It reads only the common trace fields, so it works
// on the traces of every backtrace family.
//
// One check serves one filtering pass over the search's tokens: every trace
// it walks is remembered with the oldest words of its history (up to the
// prefix length), so chains shared between tokens are walked once.
#ifndef SPEECH_DECODER2_WORD_PREFIX_CHECK_H_
#define SPEECH_DECODER2_WORD_PREFIX_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "speech/decoder2/backtrace.h"

namespace speech_decoder {

class WordPrefixCheck {
 public:
  explicit WordPrefixCheck(std::vector<int32_t> prefix);

  // True when the trace's history carries at least the prefix's words and
  // begins with them; always true for an empty prefix.
  bool Matches(const Trace* trace);

 private:
  struct Range {
    size_t begin;
    size_t length;
  };

  std::vector<int32_t> prefix_;
  std::vector<int32_t> words_;  // the ranges' words
  std::unordered_map<const Trace*, Range> ranges_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_WORD_PREFIX_CHECK_H_
