// Reads arbitrary bytes as a pronunciation cache file through
// PronCache::Read, as the grammar decoder graph loads "prons.cache", then
// looks up its words and writes the cache back. Any status is fine; the
// cache must not crash, hang or leak.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "speech/vesko3/fst/pron_cache.h"
#include "speech/vesko3/fst/pron_cache_file.pb.h"

namespace {

// Knows no word.
class NoProns : public vesko::PronGeneratorInterface {
 public:
  vesko::Res Init(const vesko::Params&, const vesko::ResourceManager&) override {
    return vesko::Res();
  }
  vesko::Res GetProns(const std::string&, std::vector<std::string>*) const override {
    return vesko::Res(vesko::NO_PRONUNCIATIONS_FOUND);
  }
};

const std::string& Dir() {
  static const std::string* const dir = [] {
    std::string templ = "/tmp/pron_cache_fuzz_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) std::abort();
    return new std::string(templ);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string path = Dir() + "/prons.cache";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), size);
    if (!out) return 0;
  }
  NoProns generator;
  vesko::PronCache cache(&generator);
  if (cache.Read(path).IsError()) return 0;
  vesko::PronCacheFile file;
  file.ParseFromArray(data, static_cast<int>(size));
  for (int i = 0; i < file.entry_size() && i < 16; ++i) {
    std::vector<std::string> prons;
    (void)cache.GetProns(file.entry(i).word(), &prons);
  }
  (void)cache.Write(Dir() + "/written.cache", /*only_used=*/true);
  return 0;
}
