// Feeds arbitrary bytes to the pronunciation dictionary's text reader, the
// way a dictionary file reaches it. Reading may fail, but afterwards the
// pronunciation count must equal the stored pronunciations and no word may
// hold one pronunciation twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "speech/portable/fst/decoder_graph/pron_dict.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  speech::PronDict dict;
  dict.ReadFromStream(in);
  int64_t total = 0;
  for (const auto& [word, entry] : dict) {
    Require(!word.empty());
    Require(!entry.prons.empty());
    std::set<std::string> texts;
    for (const speech::PronDict::Pron& pron : entry.prons) {
      Require(!pron.text.empty());
      Require(texts.insert(pron.text).second);
    }
    Require(&dict.GetProns(word) == &entry.prons);
    total += static_cast<int64_t>(entry.prons.size());
  }
  Require(total == dict.num_prons());
  return 0;
}
