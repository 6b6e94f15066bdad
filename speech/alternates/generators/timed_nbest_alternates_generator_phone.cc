// The phone recognizer's choice of the words of a path that fall in a span:
// as the engine's, but nothing for an empty span, the first-word test on the
// first word taken by any rule, and the taken words' extent must match the
// span's duration to minimum_overlap (the shorter over the longer).
#include <algorithm>

#include "absl/strings/str_join.h"
#include "speech/alternates/generators/timed_nbest_alternates_generator.h"
#include "speech/portable/fst/nbest.h"

namespace speech {

void TimedNbestAlternatesGenerator::GetAlternateFromPath(
    uint32_t span_start, uint32_t span_end, const std::string& first_word,
    const std::string& last_word, const std::vector<nlp_fst::StdLatticeArc>& path,
    std::string* alternate) const {
  CHECK_NOTNULL(alternate);
  alternate->clear();
  if (span_start >= span_end) return;
  std::vector<std::string> words;
  uint32_t taken_start = 0;
  uint32_t taken_end = 0;
  for (const auto& arc : path) {
    if (epsilons_.count(arc.olabel)) continue;
    const uint32_t s = static_cast<uint32_t>(arc.weight.Start());
    const uint32_t e = static_cast<uint32_t>(arc.weight.End());
    bool take = false;
    if ((s >= span_start && e <= span_end) || (s < span_start && e >= span_end) ||
        s == span_start) {
      take = true;
    } else if (s < span_start && span_start <= e && e < span_end) {
      take = static_cast<double>(e - span_start) / (e - s) >= minimum_overlap_;
    } else if (span_start < s && s <= span_end && span_end < e) {
      take = static_cast<double>(span_end - s) / (e - s) >= minimum_overlap_;
    }
    if (!take) continue;
    std::string word = GetWord(arc.olabel);
    if (words.empty()) {
      if (word == first_word) return;
      taken_start = s;
    }
    taken_end = e;
    words.push_back(std::move(word));
  }
  if (words.empty() || words.back() == last_word) return;
  const double span_duration = static_cast<double>(span_end - span_start);
  const double taken_duration =
      taken_end > taken_start ? static_cast<double>(taken_end - taken_start) : 0.0;
  if (std::min(span_duration, taken_duration) / std::max(span_duration, taken_duration) <
      minimum_overlap_) {
    return;
  }
  *alternate = absl::StrJoin(words, " ");
}

}  // namespace speech
