/*
 * Turns tables of phrase and token pairs into one-rule archives for validator tests.
 * PhraseGrammarFar makes each pair one path of a union, and the tables mix ordinary phrases with
 * empty, malformed and out-of-range token strings.
 */
#include "speech/grammar/zumbrel/testing/validator_grammars.h"

#include "speech/grammar/zumbrel/testing/byte_grammar.h"

namespace speech {
namespace zumbrel {
namespace testing {

std::string PhraseGrammarFar(const std::string& rule, const PhraseTable& phrases) {
  ByteGrammarBuilder builder;
  for (size_t i = 0; i < phrases.size(); ++i) {
    // Called only between phrases: before the first one it would make the start state final and
    // let empty input through.
    if (i > 0) builder.Or();
    // The tokens follow the last input byte. Empty tokens add no arc, so such a phrase is accepted
    // with empty output.
    builder.Input(phrases[i].first).Output(phrases[i].second);
  }
  nlp_fst::StdVectorFst fst = builder.Build();
  return FarBytes({{rule, &fst}});
}

const PhraseTable& LevelPhrases() {
  // Built on first use and never freed, so the reference stays valid until the process ends.
  // 2147483647 is the largest 32-bit integer and 2147483648 is one past it.
  static const PhraseTable* const kPhrases = new PhraseTable{
      {"forty percent", "40%"}, {"forty", "40"},       {"percent", "%"},
      {"nothing", ""},          {"high", "high"},      {"zero", "0"},
      {"hundred", "100"},       {"too much", "101"},   {"lots percent", "2147483647%"},
      {"way too much percent", "2147483648%"},
  };
  return *kPhrases;
}

const PhraseTable& NumberPhrases() {
  static const PhraseTable* const kPhrases =
      new PhraseTable{{"five", "5"}, {"twenty five", "25"}, {"none", ""}};
  return *kPhrases;
}

const PhraseTable& MoneyPhrases() {
  // Twice 9e18 exceeds the 64-bit maximum of 9223372036854775807, and so does twice that maximum
  // itself.
  static const PhraseTable* const kPhrases = new PhraseTable{
      {"five hundred dollars", "5:100:USD"},
      {"five hundred and twenty five dollars", "5:100:USD 25:1"},
      {"three", "3:1"},
      {"two currencies", "5:100:USD 3:1:EUR"},
      {"no multiplier", "5"},
      {"empty multiplier", "5::USD"},
      {"too many parts", "5:1:USD:x"},
      {"a fortune", "1e30:1:USD"},
      {"two fortunes", "9e18:1:USD 9e18:1:USD"},
      {"a debt", "-9e18:1:USD -9e18:1:USD"},
      {"big multiplier", "2:9223372036854775807:USD"},
  };
  return *kPhrases;
}

const PhraseTable& DurationPhrases() {
  // Tokens pair a count with a unit in seconds: "1 3600 30 60" is 3600 + 1800 = 5400 seconds. "1
  // 3600 5" leaves a count without a unit.
  static const PhraseTable* const kPhrases = new PhraseTable{
      {"an hour and a half", "1 3600 30 60"},
      {"half an hour and an hour", "30 60 1 3600"},
      {"two and a half minutes", "2.5 60"},
      {"a thousand seconds", "1,000 1"},
      {"nothing", ""},
      {"odd", "1 3600 5"},
      {"seconds twice", "1 1 2 1"},
  };
  return *kPhrases;
}

}  // namespace testing
}  // namespace zumbrel
}  // namespace speech
