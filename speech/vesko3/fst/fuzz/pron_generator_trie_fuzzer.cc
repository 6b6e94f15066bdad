// Loads arbitrary bytes as the trie dictionary of a pronunciation generator
// through PronGenerator::Init, as the "PronGenerator" resource does, with
// the letter-to-phone FST as the phone table, then looks up a few words and
// every key prefix the input itself spells. Any status is fine; the
// generator must not crash, hang or leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "speech/vesko3/fst/pron_generator.h"
#include "speech/vesko3/fst/pron_generator_params.pb.h"
#include "speech/vesko3/fst/testing/pron_generator_files.h"

namespace {

// A private directory with the phone-table FST, made once.
const std::string& Dir() {
  static const std::string* const dir = [] {
    std::string templ = "/tmp/pron_trie_fuzz_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) std::abort();
    if (!pron_testing::WriteFst(pron_testing::LetterToPhoneFst(),
                                pron_testing::Storage::kVector, templ + "/l2p.fst")) {
      std::abort();
    }
    return new std::string(templ);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FLAGS_fst_error_fatal = false;  // as the engine sets it at load
  if (size > (1 << 16)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string trie = Dir() + "/dict.trie";
  {
    std::ofstream out(trie, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
    if (!out) return 0;
  }
  vesko::Params params;
  auto* p = params.MutableExtension(vesko::PronGeneratorParams::id);
  p->set_dictionary_filename(trie);
  p->set_dictionary_kind(vesko::PronGeneratorParams::TRIE);
  p->set_l2p_fst_filename(Dir() + "/l2p.fst");
  vesko::ResourceManager manager;
  vesko::PronGenerator generator;
  if (generator.Init(params, manager).IsError()) return 0;
  std::vector<std::string> words = {"", "cat", "cats", "tag"};
  // Words made of the input's own bytes up to each space.
  for (size_t at = bytes.find(' '); at != std::string::npos && words.size() < 16;
       at = bytes.find(' ', at + 1)) {
    const size_t start = bytes.rfind('\0', at);
    words.push_back(bytes.substr(start == std::string::npos ? 0 : start + 1,
                                 at - (start == std::string::npos ? 0 : start + 1)));
  }
  std::vector<std::vector<std::string>> prons;
  (void)generator.GetPronsForWords(words, &prons);
  return 0;
}
