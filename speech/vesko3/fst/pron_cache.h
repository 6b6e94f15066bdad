// vesko::PronCache: a pronunciation generator in front of another one that
// answers repeated words from memory, records which words were asked for,
// and loads and saves its contents as a vesko.PronCacheFile.
//
// A lookup marks the word as used; a cached word is answered without asking
// the wrapped generator; otherwise the generator's answer is cached when it
// succeeds (also an empty list) and its status returned unchanged, so a
// failure is asked again next time. GetPronsForWords is the interface's, so
// a batch goes through the cache word by word.
//
// Read appends each entry's pronunciations to the word's cached list (a file
// read twice lists them twice) and marks nothing as used. Write lists the
// words in the order they first entered the cache, so the same lookups give
// the same file bytes; with only_used, words never looked up are left out.
//
// The wrapped generator is not owned and must outlive the cache. Lookups
// change the cache: one compilation uses a cache at a time.
#ifndef SPEECH_VESKO3_FST_PRON_CACHE_H_
#define SPEECH_VESKO3_FST_PRON_CACHE_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "speech/vesko3/fst/pron_generator_interface.h"

namespace vesko {

class PronCache : public PronGeneratorInterface {
 public:
  explicit PronCache(const PronGeneratorInterface* generator) : generator_(generator) {}

  // Checks that a generator is wrapped (fatal otherwise); does not
  // initialize it.
  Res Init(const Params& params, const ResourceManager& resource_manager) override;
  Res GetProns(const std::string& word, std::vector<std::string>* prons) const override;

  // FILE_READ_ERROR or BAD_PROTO_FILE leave the cache unchanged.
  Res Read(const std::string& path);
  // BAD_PROTO_FILE or FILE_WRITE_ERROR on failure.
  Res Write(const std::string& path, bool only_used) const;

 private:
  const PronGeneratorInterface* generator_;
  // The cached lists, and their words in the order they entered.
  mutable absl::flat_hash_map<std::string, std::vector<std::string>> cache_;
  mutable std::vector<std::string> order_;
  mutable absl::flat_hash_set<std::string> used_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_FST_PRON_CACHE_H_
