/*
 * Keeps the map of lists and the vector of words in step: GetProns and Read add a word to both at
 * its first entry, so Write can follow the vector and find every word in the map.
 */
#include "speech/vesko3/fst/pron_cache.h"

#include "base/logging.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/fst/pron_cache_file.pb.h"

namespace vesko {

Res PronCache::Init(const Params& /*params*/, const ResourceManager& /*resource_manager*/) {
  CHECK_NOTNULL(generator_);
  return Res();
}

Res PronCache::GetProns(const std::string& word, std::vector<std::string>* prons) const {
  // Marked before the outcome is known. A word whose lookup fails is still absent from order_, so
  // Write does not list it.
  used_.insert(word);
  const auto it = cache_.find(word);
  if (it != cache_.end()) {
    *prons = it->second;
    return Res();
  }
  const Res status = generator_->GetProns(word, prons);
  if (!status.IsError()) {
    cache_.emplace(word, *prons);
    order_.push_back(word);
  }
  return status;
}

Res PronCache::Read(const std::string& path) {
  PronCacheFile file;
  RETURN_IF_ERROR(ReadBinaryProto(path, &file));
  for (const PronCacheFile::Entry& entry : file.entry()) {
    // An entry without pronunciations still creates an empty list, which later answers the word
    // from memory.
    auto [it, inserted] = cache_.try_emplace(entry.word());
    if (inserted) order_.push_back(entry.word());
    it->second.insert(it->second.end(), entry.pron().begin(), entry.pron().end());
  }
  return Res();
}

Res PronCache::Write(const std::string& path, bool only_used) const {
  PronCacheFile file;
  for (const std::string& word : order_) {
    if (only_used && !used_.contains(word)) continue;
    PronCacheFile::Entry* entry = file.add_entry();
    entry->set_word(word);
    for (const std::string& pron : cache_.at(word)) entry->add_pron(pron);
  }
  return WriteBinaryProto(path, file);
}

}  // namespace vesko
