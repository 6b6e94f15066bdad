/*
 * Generates each grammar as ABNF and JSGF text side by side from the same alternatives, so the two
 * differ only in header and rule syntax. The word list returned with a grammar can be passed to
 * SyntheticProns to get a phone string for each word.
 */
#include "speech/vesko3/fst/testing/grammar_generator.h"

#include <random>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace vesko {
namespace grammar_testing {
namespace {

std::vector<std::string> Words(int num_words) {
  std::vector<std::string> words;
  for (int i = 0; i < num_words; ++i) words.push_back(absl::StrCat("w", i));
  return words;
}

}  // namespace

GeneratedGrammar RuleTree(int num_rules, int num_words) {
  GeneratedGrammar g;
  g.words = Words(num_words);
  int next_word = 0;
  // Cycles through the words, so num_words must be at least 1. With 4 words, rule 0 uses w0 w1, w2
  // w3, w0 w1 and rule 1 starts at w2.
  const auto word = [&]() { return g.words[next_word++ % num_words]; };
  g.jsgf = "#JSGF V1.0;\ngrammar tree;\n";
  for (int i = 0; i < num_rules; ++i) {
    std::vector<std::string> alternatives;
    for (int a = 0; a < 3; ++a) {
      // Drawn in its own statement because the evaluation order of function arguments is
      // unspecified and both calls advance next_word.
      const std::string first = word();
      alternatives.push_back(absl::StrCat(first, " ", word()));
    }
    std::vector<std::string> abnf = alternatives;
    std::vector<std::string> jsgf = alternatives;
    for (const int child : {2 * i + 1, 2 * i + 2}) {
      // With 3 rules, rule 1 would refer to rules 3 and 4, so it gets only its word alternatives.
      if (child >= num_rules) continue;
      abnf.push_back(absl::StrCat("$r", child));
      jsgf.push_back(absl::StrCat("<r", child, ">"));
    }
    absl::StrAppend(&g.abnf, "$r", i, " = ", absl::StrJoin(abnf, " | "), ";\n");
    absl::StrAppend(&g.jsgf, i == 0 ? "public " : "", "<r", i, "> = ",
                    absl::StrJoin(jsgf, " | "), ";\n");
  }
  return g;
}

GeneratedGrammar WordLoop(int num_words) {
  GeneratedGrammar g;
  g.words = Words(num_words);
  const std::string body = absl::StrCat("(", absl::StrJoin(g.words, " | "), ")+;\n");
  g.abnf = "$root = " + body;
  g.jsgf = "#JSGF V1.0;\ngrammar loop;\npublic <root> = " + body;
  return g;
}

std::vector<std::string> PhoneNames(int num_phones) {
  std::vector<std::string> phones;
  for (int p = 0; p < num_phones; ++p) phones.push_back(absl::StrCat("p", p));
  return phones;
}

std::map<std::string, std::string> SyntheticProns(const std::vector<std::string>& words,
                                                  int num_phones) {
  std::mt19937 random(4242);
  std::uniform_int_distribution<int> length(3, 6);
  std::uniform_int_distribution<int> phone(0, num_phones - 1);
  std::set<std::string> seen;
  std::map<std::string, std::string> prons;
  for (const std::string& w : words) {
    std::string pron;
    do {
      std::vector<std::string> phones;
      const int n = length(random);
      for (int i = 0; i < n; ++i) phones.push_back(absl::StrCat("p", phone(random)));
      pron = absl::StrJoin(phones, " ");
    } while (!seen.insert(pron).second);
    prons[w] = pron;
  }
  return prons;
}

}  // namespace grammar_testing
}  // namespace vesko
