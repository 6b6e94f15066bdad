// Validator grammars for tests: one small grammar per kind mapping a few
// literal phrases to the kind's token language, as FAR bytes.
#ifndef SPEECH_GRAMMAR_ZUMBREL_TESTING_VALIDATOR_GRAMMARS_H_
#define SPEECH_GRAMMAR_ZUMBREL_TESTING_VALIDATOR_GRAMMARS_H_

#include <string>
#include <utility>
#include <vector>

namespace speech {
namespace zumbrel {
namespace testing {

using PhraseTable = std::vector<std::pair<std::string, std::string>>;

// The archive holding one rule that maps each phrase to its tokens.
std::string PhraseGrammarFar(const std::string& rule, const PhraseTable& phrases);

// The phrases of the LEVEL, NUM, MONEY and DURATION fixtures.
const PhraseTable& LevelPhrases();
const PhraseTable& NumberPhrases();
const PhraseTable& MoneyPhrases();
const PhraseTable& DurationPhrases();

}  // namespace testing
}  // namespace zumbrel
}  // namespace speech

#endif  // SPEECH_GRAMMAR_ZUMBREL_TESTING_VALIDATOR_GRAMMARS_H_
