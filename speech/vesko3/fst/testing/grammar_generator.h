// Synthetic grammars for the grammar-compile benchmark, written in ABNF and
// in JSGF so that both compilers read the same language, and a synthetic
// lexicon for their words.
//
//   RuleTree(n, w): n rules, rule i with three alternatives of two words and
//     a reference to each of its children 2i+1 and 2i+2 (when below n), so
//     every rule is reachable from rule 0, the root; the words are w0 ...
//     w(w-1), taken in turn.
//   WordLoop(w): one rule, (w0 | ... | w(w-1))+.
#ifndef SPEECH_VESKO3_FST_TESTING_GRAMMAR_GENERATOR_H_
#define SPEECH_VESKO3_FST_TESTING_GRAMMAR_GENERATOR_H_

#include <map>
#include <string>
#include <vector>

namespace vesko {
namespace grammar_testing {

struct GeneratedGrammar {
  std::string abnf;
  std::string jsgf;
  std::vector<std::string> words;  // every word the grammar uses, in order
};

GeneratedGrammar RuleTree(int num_rules, int num_words);
GeneratedGrammar WordLoop(int num_words);

// Phone names "p0" ... "p(num_phones-1)".
std::vector<std::string> PhoneNames(int num_phones);
// A pronunciation of 3 to 6 phones out of num_phones for every word, drawn
// from a fixed seed, no two alike.
std::map<std::string, std::string> SyntheticProns(const std::vector<std::string>& words,
                                                  int num_phones);

}  // namespace grammar_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_TESTING_GRAMMAR_GENERATOR_H_
