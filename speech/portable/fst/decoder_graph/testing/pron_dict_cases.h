// Dictionary texts with what reading them must give: the parsing cases of
// the dictionary tests, and the seeds of its fuzz target.
#ifndef SPEECH_PORTABLE_FST_DECODER_GRAPH_TESTING_PRON_DICT_CASES_H_
#define SPEECH_PORTABLE_FST_DECODER_GRAPH_TESTING_PRON_DICT_CASES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace speech {
namespace testing {

struct ExpectedPron {
  std::string word;
  std::string pron;
  bool has_weight;
  float weight;
};

struct PronDictTextCase {
  std::string name;
  std::string text;
  int32_t code;         // of ReadFromStream; 0 for success
  std::string message;  // of the failure
  // Every stored pronunciation, words in insertion order.
  std::vector<ExpectedPron> prons;
};

const std::vector<PronDictTextCase>& PronDictTextCases();

}  // namespace testing
}  // namespace speech

#endif  // SPEECH_PORTABLE_FST_DECODER_GRAPH_TESTING_PRON_DICT_CASES_H_
