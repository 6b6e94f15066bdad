// Test helpers for the runtime normalizers: byte rules and rule files written
// by the test-support FST-set writer, timed words, and the weighted rewrite
// rules and hypotheses of the normalizer benchmark.
#ifndef SPEECH_VESKO3_TEXT_NORM_TEXT_NORM_TEST_UTIL_H_
#define SPEECH_VESKO3_TEXT_NORM_TEXT_NORM_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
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
  // The state that carries the byte arcs sits at the end of the prefix chain. With prefix "ab" the
  // start state leads through 0:a and 0:b over two new states, and the second becomes loop; with
  // an empty prefix the start state itself is loop.
  StdArc::StateId loop = start;
  for (const char c : prefix) {
    const StdArc::StateId next = rule.AddState();
    // Input label 0 is epsilon, so the prefix is written without reading input. The cast keeps
    // bytes above 127 from turning into negative labels where char is signed.
    rule.AddArc(loop, StdArc(0, static_cast<unsigned char>(c), StdArc::Weight::One(), next));
    loop = next;
  }
  // Only the state after the prefix is final, so empty input still yields the whole prefix.
  rule.SetFinal(loop, StdArc::Weight::One());
  for (int b = 1; b <= 254; ++b) {
    // A rejected byte gets no arc, so input that contains it has no path through the rule. This
    // test comes first and therefore wins over a rewrite of the same byte.
    if (rejected.find(static_cast<char>(b)) != std::string::npos) continue;
    const auto it = rewrites.find(static_cast<char>(b));
    if (it == rewrites.end()) {
      rule.AddArc(loop, StdArc(b, b, StdArc::Weight::One(), loop));
      continue;
    }
    const std::string& out = it->second;
    // The replacement is spelled along a chain that leaves loop and returns to it: 'a' to "xyz"
    // becomes a:x, 0:y and 0:z over two new states.
    StdArc::StateId from = loop;
    int ilabel = b;
    // Handles each output byte but the last. Writing the bound as i + 1 < size() avoids the
    // wrap-around of size() - 1 for an empty replacement.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      const StdArc::StateId next = rule.AddState();
      rule.AddArc(from, StdArc(ilabel, static_cast<unsigned char>(out[i]),
                               StdArc::Weight::One(), next));
      from = next;
      // The first arc has consumed the byte, so the rest of the chain reads epsilon.
      ilabel = 0;
    }
    // An empty replacement skips the loop above and gets the single arc b:0, which reads the byte
    // and writes nothing. The test also keeps back() from being called on an empty string.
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
    // Rules past the end of input_sorted count as sorted, so the default empty vector marks all of
    // them. With three rules and {false}, only the first is passed as unsorted.
    const bool sorted = i < input_sorted.size() ? input_sorted[i] : true;
    images.emplace_back(rules[i].first, fst_testing::Uint8RuleImage(rules[i].second, sorted));
    // An empty image is taken as a failed conversion, and the return comes before the file is
    // written.
    if (images.back().second.empty()) return false;
  }
  return fst_testing::WriteFile(path, fst_testing::FstSet(images));
}

// A decoded word as a plain value, with its frame span, so that tests can brace-initialize,
// compare and print it.
struct TimedWord {
  std::string text;
  uint32_t start;
  uint32_t end;
};

// Builds a NormalizedText from words in the given order. The text field is set from the argument
// alone and is not joined from the words, so by default it is empty even when words are present.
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

// Reads back what Timed stores as words; the text field is not part of the result and has to be
// compared separately.
inline std::vector<TimedWord> WordsOf(const NormalizedText& text) {
  std::vector<TimedWord> out;
  for (const speech::DecodedWord& w : text.decoded_words()) {
    out.push_back({w.text(), w.start_frame(), w.end_frame()});
  }
  return out;
}

// Declared in the namespace of TimedWord so that argument-dependent lookup finds it when whole
// vectors of words are compared.
inline bool operator==(const TimedWord& a, const TimedWord& b) {
  return a.text == b.text && a.start == b.start && a.end == b.end;
}

// gtest picks this up to print mismatches; a word "one" on frames 0 to 10 prints as {'one' 0-10}.
inline std::ostream& operator<<(std::ostream& os, const TimedWord& w) {
  return os << "{'" << w.text << "' " << w.start << "-" << w.end << "}";
}

// The rewrite rules of the normalizer benchmark.
constexpr int kRewriteRules = 20;

struct Rewrite {
  const char* word;
  const char* replacement;
};

// Rule k rewrites entries k, k + 20, ... of this list (eight per rule).
inline const std::vector<Rewrite>& Rewrites() {
  // Built on the first call and never deleted, so the returned reference stays valid to the end of
  // the program.
  static const auto* rewrites = new std::vector<Rewrite>{
      {"zero", "0"}, {"one", "1"}, {"two", "2"}, {"three", "3"}, {"four", "4"},
      {"five", "5"}, {"six", "6"}, {"seven", "7"}, {"eight", "8"}, {"nine", "9"},
      {"ten", "10"}, {"eleven", "11"}, {"twelve", "12"}, {"twenty", "20"},
      {"thirty", "30"}, {"forty", "40"}, {"fifty", "50"}, {"hundred", "00"},
      {"thousand", "000"}, {"percent", "%"}, {"dollars", "$"}, {"euros", "EUR"},
      {"doctor", "dr."}, {"mister", "mr."}, {"street", "st."}, {"avenue", "ave."},
      {"minutes", "min"}, {"seconds", "s"}, {"hours", "h"}, {"kilometers", "km"},
      {"meters", "m"}, {"grams", "g"}, {"first", "1st"}, {"second", "2nd"},
      {"third", "3rd"}, {"fourth", "4th"}, {"monday", "Mon"}, {"tuesday", "Tue"},
      {"january", "Jan"}, {"february", "Feb"}, {"and", "&"}, {"at", "@"},
      {"plus", "+"}, {"minus", "-"}, {"times", "x"}, {"equals", "="},
      {"o'clock", ":00"}, {"number", "no."}, {"versus", "vs."}, {"okay", "OK"},
      {"please", "pls"}, {"thanks", "thx"}, {"tomorrow", "tmrw"},
      {"tonight", "tonite"}, {"through", "thru"}, {"about", "abt"},
      {"without", "w/o"}, {"with", "w/"}, {"weekend", "wknd"}, {"message", "msg"},
      {"morning", "am"}, {"evening", "pm"}, {"degrees", "deg"}, {"celsius", "C"},
      {"inches", "in"}, {"pounds", "lb"}, {"ounces", "oz"}, {"liters", "l"},
      {"per", "/"}, {"point", "."}, {"dash", "-"}, {"slash", "/"},
      {"dot", "."}, {"com", "com"}, {"hash", "#"}, {"star", "*"},
      {"north", "N"}, {"south", "S"}, {"east", "E"}, {"west", "W"}};
  return *rewrites;
}

// Every byte 1-254 to itself at cost 1; each rewritten word, wherever it
// starts, to its replacement at cost 0.5. Input-label sorted.
inline nlp_fst::StdVectorFst RewriteRule(int k) {
  nlp_fst::StdVectorFst rule;
  // One state is both start and final, so plain bytes and rewritten words can follow each other in
  // any order and number.
  const nlp_fst::StdArc::StateId loop = rule.AddState();
  rule.SetStart(loop);
  rule.SetFinal(loop, nlp_fst::StdArc::Weight::One());
  // The byte cost is what makes a rewrite win on the cheapest path: "zero" costs 4 byte by byte
  // but 0.5 as a word. For k = 1, which holds "at", the input "cat" costs 3 unchanged and 1.5 as
  // "c@".
  for (int b = 1; b <= 254; ++b) rule.AddArc(loop, nlp_fst::StdArc(b, b, 1.0f, loop));
  const std::vector<Rewrite>& rewrites = Rewrites();
  // Steps through the list by the number of rules, so no entry belongs to two rules. Rule 0 takes
  // entries 0, 20, 40 and 60: "zero", "dollars", "and" and "morning".
  for (size_t i = k; i < rewrites.size(); i += kRewriteRules) {
    const std::string word = rewrites[i].word;
    const std::string out = rewrites[i].replacement;
    // The chain is as long as the longer of the two strings, and the shorter one is padded with
    // epsilon labels.
    const size_t steps = std::max(word.size(), out.size());
    nlp_fst::StdArc::StateId from = loop;
    for (size_t j = 0; j < steps; ++j) {
      const int ilabel = j < word.size() ? static_cast<unsigned char>(word[j]) : 0;
      const int olabel = j < out.size() ? static_cast<unsigned char>(out[j]) : 0;
      // The last arc closes the chain at loop. The states in between are not final, so a word cut
      // off by the end of the input can only pass through the byte arcs.
      const nlp_fst::StdArc::StateId to = j + 1 == steps ? loop : rule.AddState();
      // The whole cost sits on the first arc, so a word costs 0.5 whatever its length.
      rule.AddArc(from, nlp_fst::StdArc(ilabel, olabel, j == 0 ? 0.5f : 0.0f, to));
      from = to;
    }
  }
  // The word arcs were added to loop after those for bytes 1-254, so without this sort they would
  // stand out of label order.
  nlp_fst::ArcSort(&rule, nlp_fst::ILabelCompare<nlp_fst::StdArc>());
  return rule;
}

// A hypothesis of n words, most of them rewritten by some rule, 10 frames a
// word.
inline NormalizedText RewriteHypothesis(int n) {
  static const char* const kFiller[] = {"the", "meeting", "is", "on", "in", "call"};
  std::vector<TimedWord> words;
  const std::vector<Rewrite>& rewrites = Rewrites();
  for (int i = 0; i < n; ++i) {
    // Positions 3, 7, 11 and so on take a filler word, here "on", "meeting" and "call" in turn.
    // The others step through the list by 7, which shares no factor with its size, so the words
    // spread over the rules: positions 0, 1 and 2 give "zero", "seven" and "thirty".
    const std::string word =
        i % 4 == 3 ? kFiller[i % 6] : rewrites[(i * 7) % rewrites.size()].word;
    words.push_back({word, static_cast<uint32_t>(10 * i), static_cast<uint32_t>(10 * i + 10)});
  }
  // Only the decoded words are filled; the text stays empty.
  return Timed(words);
}

}  // namespace text_norm_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_TEXT_NORM_TEST_UTIL_H_
