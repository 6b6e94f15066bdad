// Test helpers for the runtime normalizers: byte rules and rule files written
// by the test-support FST-set writer, and timed words.
#ifndef SPEECH_VESKO3_TEXT_NORM_TEXT_NORM_TEST_UTIL_H_
#define SPEECH_VESKO3_TEXT_NORM_TEXT_NORM_TEST_UTIL_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {
namespace text_norm_testing {

// A one-loop byte rule: every byte 1-254 not in rejected maps to itself,
// except the bytes of rewrites, which map to their string (empty: deleted).
// prefix is inserted before the input. Input-label sorted.
inline nlp_fst::StdVectorFst ByteRule(const std::map<char, std::string>& rewrites = {},
                                      const std::string& prefix = "",
                                      const std::string& rejected = "") {
  using nlp_fst::StdArc;
  nlp_fst::StdVectorFst rule;
  StdArc::StateId start = rule.AddState();
  rule.SetStart(start);
  StdArc::StateId loop = start;
  for (const char c : prefix) {
    const StdArc::StateId next = rule.AddState();
    rule.AddArc(loop, StdArc(0, static_cast<unsigned char>(c), StdArc::Weight::One(), next));
    loop = next;
  }
  rule.SetFinal(loop, StdArc::Weight::One());
  for (int b = 1; b <= 254; ++b) {
    if (rejected.find(static_cast<char>(b)) != std::string::npos) continue;
    const auto it = rewrites.find(static_cast<char>(b));
    if (it == rewrites.end()) {
      rule.AddArc(loop, StdArc(b, b, StdArc::Weight::One(), loop));
      continue;
    }
    const std::string& out = it->second;
    StdArc::StateId from = loop;
    int ilabel = b;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      const StdArc::StateId next = rule.AddState();
      rule.AddArc(from, StdArc(ilabel, static_cast<unsigned char>(out[i]),
                               StdArc::Weight::One(), next));
      from = next;
      ilabel = 0;
    }
    const int olabel = out.empty() ? 0 : static_cast<unsigned char>(out.back());
    rule.AddArc(from, StdArc(ilabel, olabel, StdArc::Weight::One(), loop));
  }
  nlp_fst::ArcSort(&rule, nlp_fst::ILabelCompare<StdArc>());
  return rule;
}

// Writes an FST-set file of the named rules into path; false on failure.
inline bool WriteRuleFile(const std::string& path,
                          const std::vector<std::pair<std::string, nlp_fst::StdVectorFst>>& rules,
                          const std::vector<bool>& input_sorted = {}) {
  std::vector<std::pair<std::string, std::string>> images;
  for (size_t i = 0; i < rules.size(); ++i) {
    const bool sorted = i < input_sorted.size() ? input_sorted[i] : true;
    images.emplace_back(rules[i].first, fst_testing::Uint8RuleImage(rules[i].second, sorted));
    if (images.back().second.empty()) return false;
  }
  return fst_testing::WriteFile(path, fst_testing::FstSet(images));
}

struct TimedWord {
  std::string text;
  uint32_t start;
  uint32_t end;
};

inline NormalizedText Timed(const std::vector<TimedWord>& words, const std::string& text = "") {
  NormalizedText out;
  out.set_text(text);
  for (const TimedWord& w : words) {
    speech::DecodedWord* word = out.add_decoded_words();
    word->set_text(w.text);
    word->set_start_frame(w.start);
    word->set_end_frame(w.end);
  }
  return out;
}

inline std::vector<TimedWord> WordsOf(const NormalizedText& text) {
  std::vector<TimedWord> out;
  for (const speech::DecodedWord& w : text.decoded_words()) {
    out.push_back({w.text(), w.start_frame(), w.end_frame()});
  }
  return out;
}

inline bool operator==(const TimedWord& a, const TimedWord& b) {
  return a.text == b.text && a.start == b.start && a.end == b.end;
}

inline std::ostream& operator<<(std::ostream& os, const TimedWord& w) {
  return os << "{'" << w.text << "' " << w.start << "-" << w.end << "}";
}

}  // namespace text_norm_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_TEXT_NORM_TEST_UTIL_H_
