/*
 * Wraps a marisa trie so that marisa::Exception never leaves these methods. The static factories
 * create an empty wrapper, then build, map or read into it, and hand it over only if that step
 * succeeds, so callers of a factory hold a filled trie. Failures while filling are logged through
 * LogFailure, whereas the const queries turn them silently into false, kNotFound, an empty string
 * or 0. Each query makes its own marisa::Agent, so no search state is kept between calls.
 */
#include "speech/portable/marisa/marisa_trie.h"

#include <marisa.h>

#include <cstring>
#include <sstream>

#include "base/logging.h"

namespace speech {

namespace {

void LogFailure(const marisa::Exception& e, const char* operation) {
  const char* file = e.filename() != nullptr ? e.filename() : "";
  // Keeps only the part after the last slash, so "lib/trie.cc" is logged as "trie.cc"; a name
  // without a slash is logged whole.
  const char* slash = std::strrchr(file, '/');
  LOG(ERROR) << (slash != nullptr ? slash + 1 : file) << ":" << e.line()
             << "] " << MarisaTrie::StatusName(MarisaTrie::StatusOf(
                            e.error_code()))
             << operation;
}

}  // namespace

// The constructor and destructor are defined here because the header only forward-declares
// marisa::Trie, and unique_ptr needs the complete type to delete it.
MarisaTrie::MarisaTrie() : trie_(new marisa::Trie()) {}
MarisaTrie::~MarisaTrie() = default;

const char* MarisaTrie::StatusName(int code) {
  static const char* const kNames[] = {
      "MARISA_ALPHA_OK",           "MARISA_ALPHA_HANDLE_ERROR",
      "MARISA_ALPHA_STATE_ERROR",  "MARISA_ALPHA_PARAM_ERROR",
      "MARISA_ALPHA_SIZE_ERROR",   "MARISA_ALPHA_MEMORY_ERROR",
      "MARISA_ALPHA_IO_ERROR",     "MARISA_ALPHA_UNEXPECTED_ERROR"};
  if (code < 0 || code > 7) return "MARISA_ALPHA_UNKNOWN_ERROR";
  return kNames[code];
}

// Several library codes share one status: MARISA_BOUND_ERROR, for instance, gives 3, which
// StatusName prints as MARISA_ALPHA_PARAM_ERROR. An unlisted code gives -1, which StatusName's
// range check turns into the unknown name.
int MarisaTrie::StatusOf(int library_error_code) {
  switch (library_error_code) {
    case MARISA_OK:
      return 0;
    case MARISA_STATE_ERROR:
      return 2;
    case MARISA_NULL_ERROR:
    case MARISA_BOUND_ERROR:
    case MARISA_RANGE_ERROR:
    case MARISA_CODE_ERROR:
      return 3;
    case MARISA_SIZE_ERROR:
      return 4;
    case MARISA_MEMORY_ERROR:
      return 5;
    case MARISA_IO_ERROR:
      return 6;
    case MARISA_FORMAT_ERROR:
    case MARISA_RESET_ERROR:
      return 7;
    default:
      return -1;
  }
}

std::unique_ptr<MarisaTrie> MarisaTrie::Build(
    const std::vector<std::string>& keys) {
  std::unique_ptr<MarisaTrie> trie(new MarisaTrie());
  try {
    marisa::Keyset keyset;
    // Passing the length explicitly keeps keys with embedded zero bytes whole.
    for (const std::string& key : keys) keyset.push_back(key.data(), key.size());
    trie->trie_->build(keyset);
  } catch (const marisa::Exception& e) {
    LogFailure(e, ": failed to build");
    return nullptr;
  }
  return trie;
}

std::unique_ptr<MarisaTrie> MarisaTrie::ReadFromMap(const void* data,
                                                    size_t size) {
  std::unique_ptr<MarisaTrie> trie(new MarisaTrie());
  try {
    trie->trie_->map(data, size);
  } catch (const marisa::Exception& e) {
    LogFailure(e, ": failed to read from map");
    return nullptr;
  }
  return trie;
}

std::unique_ptr<MarisaTrie> MarisaTrie::ReadFromStream(
    const std::string& bytes) {
  std::unique_ptr<MarisaTrie> trie(new MarisaTrie());
  try {
    std::istringstream strm(bytes);
    marisa::read(strm, trie->trie_.get());
  } catch (const marisa::Exception& e) {
    LogFailure(e, ": failed to read from stream");
    return nullptr;
  }
  return trie;
}

bool MarisaTrie::WriteToString(std::string* out) const {
  try {
    std::ostringstream strm;
    marisa::write(strm, *trie_);
    // A stream reports a failed write through its state as well as by exception. *out is assigned
    // only after this check, so a failed write leaves it unchanged.
    if (!strm) return false;
    *out = strm.str();
  } catch (const marisa::Exception&) {
    return false;
  }
  return true;
}

uint32_t MarisaTrie::Lookup(std::string_view key) const {
  try {
    marisa::Agent agent;
    agent.set_query(key.data(), key.size());
    if (!trie_->lookup(agent)) return kNotFound;
    return static_cast<uint32_t>(agent.key().id());
  } catch (const marisa::Exception&) {
    return kNotFound;
  }
}

std::string MarisaTrie::Restore(uint32_t id) const {
  try {
    // Ids run from 0 to num_keys() - 1. An empty result can also be the restored key itself if the
    // empty string was put in the trie.
    if (id >= trie_->num_keys()) return std::string();
    marisa::Agent agent;
    agent.set_query(static_cast<size_t>(id));
    trie_->reverse_lookup(agent);
    // The key's bytes belong to the agent, so they are copied before it goes out of scope.
    return std::string(agent.key().ptr(), agent.key().length());
  } catch (const marisa::Exception&) {
    return std::string();
  }
}

size_t MarisaTrie::PredictiveSearch(std::string_view prefix,
                                    std::vector<uint32_t>* ids,
                                    std::vector<std::string>* keys) const {
  // The starting sizes let the handler drop partial results while keeping what the caller already
  // had: with 3 ids before the call and 2 appended before an exception, ids shrinks back to 3.
  const size_t ids_before = ids->size(), keys_before = keys->size();
  try {
    marisa::Agent agent;
    agent.set_query(prefix.data(), prefix.size());
    size_t found = 0;
    // The agent remembers its position, so each call yields the next match. The limit is tested
    // first, so no further search step runs once it is reached.
    while (found < kMaxResults && trie_->predictive_search(agent)) {
      ids->push_back(static_cast<uint32_t>(agent.key().id()));
      keys->emplace_back(agent.key().ptr(), agent.key().length());
      ++found;
    }
    return found;
  } catch (const marisa::Exception&) {
    ids->resize(ids_before);
    keys->resize(keys_before);
    return 0;
  }
}

size_t MarisaTrie::NumKeys() const {
  try {
    return trie_->num_keys();
  } catch (const marisa::Exception&) {
    return 0;
  }
}

}  // namespace speech
