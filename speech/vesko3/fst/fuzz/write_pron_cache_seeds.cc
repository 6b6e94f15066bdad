// Writes the seeds of pron_cache_file_fuzzer into the directory given as the
// only argument: cache files written by PronCache::Write.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "speech/vesko3/fst/pron_cache.h"

namespace {

// Answers lookups from a fixed table, so that main can pass chosen words through a PronCache and
// save each resulting cache as one seed. Main stops with 1 at the first cache it can't write; the
// status of a lookup is ignored.
class TableGenerator : public vesko::PronGeneratorInterface {
 public:
  vesko::Res Init(const vesko::Params&, const vesko::ResourceManager&) override {
    return vesko::Res();
  }
  vesko::Res GetProns(const std::string& word, std::vector<std::string>* prons) const override {
    const auto it = table_.find(word);
    if (it == table_.end()) return vesko::Res(vesko::NO_PRONUNCIATIONS_FOUND);
    *prons = it->second;
    return vesko::Res();
  }

 private:
  // "hmm" is found with an empty list, so GetProns answers OK with no pronunciations, while a word
  // that is not in the table gets NO_PRONUNCIATIONS_FOUND. The empty word is a key too, and "read"
  // has two pronunciations.
  std::map<std::string, std::vector<std::string>> table_ = {
      {"cat", {"k ae t"}}, {"read", {"r eh d", "r iy d"}}, {"hmm", {}}, {"", {"s"}}};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  TableGenerator generator;
  const std::vector<std::pair<std::string, std::vector<std::string>>> seeds = {
      {"one_word", {"cat"}},
      {"words", {"read", "hmm", "cat", ""}},
  };
  for (const auto& [name, words] : seeds) {
    // A new cache for each seed keeps the words of one file out of the next.
    vesko::PronCache cache(&generator);
    for (const std::string& word : words) {
      std::vector<std::string> prons;
      (void)cache.GetProns(word, &prons);
    }
    const std::string path = dir + "/" + name + ".cache";
    if (cache.Write(path, /*only_used=*/false).IsError()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
