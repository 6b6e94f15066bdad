// The speech engine's choice of the words of a path that fall in a span:
// words inside, covering or starting with the span are taken outright, words
// over one edge when they overlap it by minimum_overlap of their duration.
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
  std::vector<std::string> words;
  for (const auto& arc : path) {
    if (epsilons_.count(arc.olabel)) continue;
    const uint32_t s = static_cast<uint32_t>(arc.weight.Start());
    const uint32_t e = static_cast<uint32_t>(arc.weight.End());
    if ((s >= span_start && e <= span_end) || (s < span_start && e >= span_end) ||
        s == span_start) {
      std::string word = GetWord(arc.olabel);
      if (words.empty() && word == first_word) return;
      words.push_back(std::move(word));
    } else if (s < span_start && span_start <= e && e < span_end) {
      if (static_cast<double>(e - span_start) / (e - s) >= minimum_overlap_) {
        words.push_back(GetWord(arc.olabel));
      }
    } else if (span_start < s && s <= span_end && span_end < e) {
      if (static_cast<double>(span_end - s) / (e - s) >= minimum_overlap_) {
        words.push_back(GetWord(arc.olabel));
      }
    }
  }
  if (words.empty() || words.back() == last_word) return;
  *alternate = absl::StrJoin(words, " ");
}

}  // namespace speech
