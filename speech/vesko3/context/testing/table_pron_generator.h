// Test support: a pronunciation generator answering from a fixed table, and
// counting its calls.
#ifndef SPEECH_VESKO3_CONTEXT_TESTING_TABLE_PRON_GENERATOR_H_
#define SPEECH_VESKO3_CONTEXT_TESTING_TABLE_PRON_GENERATOR_H_

#include <atomic>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "speech/common/error_codes.h"
#include "speech/vesko3/fst/pron_generator_interface.h"

namespace vesko {
namespace context_testing {

class TablePronGenerator : public PronGeneratorInterface {
 public:
  // Words of table get their prons; a word of failing gets that code with a
  // message quoting the word; any other word NO_PRONUNCIATIONS_FOUND.
  explicit TablePronGenerator(std::map<std::string, std::vector<std::string>> table,
                              std::map<std::string, int32_t> failing = {})
      : table_(std::move(table)), failing_(std::move(failing)) {}

  Res Init(const Params&, const ResourceManager&) override { return Res(); }
  Res GetProns(const std::string& word, std::vector<std::string>* prons) const override {
    ++calls_;
    if (auto it = failing_.find(word); it != failing_.end()) {
      return Res(it->second, "cannot pronounce " + word);
    }
    auto it = table_.find(word);
    if (it == table_.end()) return Res(NO_PRONUNCIATIONS_FOUND, word);
    *prons = it->second;
    return Res();
  }

  int calls() const { return calls_; }

 private:
  const std::map<std::string, std::vector<std::string>> table_;
  const std::map<std::string, int32_t> failing_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace context_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_CONTEXT_TESTING_TABLE_PRON_GENERATOR_H_
