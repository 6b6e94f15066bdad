#include "speech/decoder2/word_prefix_check.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace speech_decoder {

WordPrefixCheck::WordPrefixCheck(std::vector<int32_t> prefix)
    : prefix_(std::move(prefix)) {
  ranges_.max_load_factor(1.0f);
}

bool WordPrefixCheck::Matches(const Trace* trace) {
  const size_t limit = prefix_.size();
  // Walk back to the first trace already known; collect the words on the
  // way, oldest first, keeping no more than the prefix needs.
  std::vector<const Trace*> passed;
  std::vector<size_t> words_behind;  // words of passed[i] and its successors
  std::deque<int32_t> pending;
  size_t walked_words = 0;
  Range known{0, 0};
  for (const Trace* t = trace; t != nullptr; t = t->predecessor) {
    auto it = ranges_.find(t);
    if (it != ranges_.end()) {
      known = it->second;
      break;
    }
    passed.push_back(t);
    words_behind.push_back(walked_words);
    if (t->olabel > 0) {
      ++walked_words;
      pending.push_front(t->olabel);
      if (pending.size() > limit) pending.pop_back();
    }
  }

  // The new range: the known trace's words, then the pending ones.
  const size_t begin = words_.size();
  const size_t length = std::min(known.length + pending.size(), limit);
  words_.reserve(begin + length);
  for (size_t i = 0; i < known.length && words_.size() - begin < length; ++i) {
    words_.push_back(words_[known.begin + i]);
  }
  for (size_t i = 0; words_.size() - begin < length; ++i) {
    words_.push_back(pending[i]);
  }
  // Each passed trace owns the oldest words of this range, as many as its
  // own history holds.
  for (size_t i = 0; i < passed.size(); ++i) {
    const size_t own = known.length + (walked_words - words_behind[i]);
    ranges_[passed[i]] = Range{begin, std::min(own, limit)};
  }
  return length == limit &&
         std::equal(prefix_.begin(), prefix_.end(), words_.begin() + begin);
}

}  // namespace speech_decoder
