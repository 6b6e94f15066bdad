// ABNF grammar texts with what the scanner and the parser make of them: the
// tables of the parser tests, also read by the compiler's tests and the fuzz
// seeds.
#ifndef SPEECH_GRAMMAR_INTERNAL_ABNF_TESTING_ABNF_CASES_H_
#define SPEECH_GRAMMAR_INTERNAL_ABNF_TESTING_ABNF_CASES_H_

#include <vector>

namespace speech {
namespace abnf_testing {

// The name the main text is parsed under; it appears in every location.
inline constexpr char kGrammarName[] = "g";

// A text and its tokens, one line each: the token number, the value in
// single quotes (strings) or brackets (references: dir|file|rule_id|full_id),
// and the printed location. The last line is the end of input (0).
struct TokenCase {
  const char* name;
  const char* text;
  const char* tokens;
};
const std::vector<TokenCase>& TokenCases();

// A grammar and the exact error text of its parse (the messages joined by
// "\n"; empty when the parse records none). The compiler appends its own
// messages after these (for instance when no root rule was found).
struct MessageCase {
  const char* name;
  const char* grammar;
  const char* errors;
};
const std::vector<MessageCase>& MessageCases();

// A grammar that compiles, and what the compiler makes of it: one line per
// word string of at most four words (sentence markers not counted) that the
// grammar FST accepts, in byte order of the strings, written as the words
// joined by " ", " | ", the best cost with four decimals, " | ", and the
// output symbols of the semantics FST's best path for those words. An empty
// list is "-"; a label without a symbol is "#" and the label.
struct CompileCase {
  const char* name;
  const char* grammar;
  bool normalize;
  bool append_silence;
  const char* accepted;
};
const std::vector<CompileCase>& CompileCases();

}  // namespace abnf_testing
}  // namespace speech

#endif  // SPEECH_GRAMMAR_INTERNAL_ABNF_TESTING_ABNF_CASES_H_
