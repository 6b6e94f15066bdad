/*
 * Builds chunk payloads and whole containers for tests. A Container keeps its chunks as an ordered
 * list of name and payload pairs, which tests edit freely; no bytes are laid out until Serialize
 * runs AppendChunk over them. AlignedBytes then gives the result an aligned home for reading.
 */
#include "speech/portable/mirrordata/testing/payload_writers.h"

#include "base/logging.h"
#include "speech/portable/core/aligned_alloc.h"
#include "speech/portable/mirrordata/string.h"
#include "speech/portable/mirrordata/writer.h"

namespace mirrordata {
namespace testing {

std::string StringPayload(std::string_view text) {
  return SerializeString(text);
}

std::string ListPayload(const std::vector<std::string>& entries) {
  std::string data = ScalarPayload<int32_t>(static_cast<int32_t>(entries.size()));
  for (const std::string& entry : entries) {
    data += ScalarPayload<int32_t>(static_cast<int32_t>(entry.size()));
    // Padding is counted from the start of the list. A first entry of 3 bytes has its size at 4,
    // its bytes at 16 to 18 and one zero after them, so the next size field sits at 20.
    PadToAlignment(&data, 16);
    data += entry;
    PadToAlignment(&data, 4);
  }
  return data;
}

Container& Container::Set(std::string_view name, std::string payload) {
  // Only the first chunk of the name is replaced; later duplicates made by Append stay as they
  // are.
  for (auto& chunk : chunks_) {
    if (chunk.first == name) {
      chunk.second = std::move(payload);
      return *this;
    }
  }
  return Append(name, std::move(payload));
}

Container& Container::Append(std::string_view name, std::string payload) {
  chunks_.emplace_back(std::string(name), std::move(payload));
  return *this;
}

Container& Container::Remove(std::string_view name) {
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    // erase returns the iterator after the removed chunk, so adjacent duplicates are not skipped.
    it = it->first == name ? chunks_.erase(it) : it + 1;
  }
  return *this;
}

bool Container::Has(std::string_view name) const {
  for (const auto& chunk : chunks_) {
    if (chunk.first == name) return true;
  }
  return false;
}

// The pointer refers into chunks_, so a later Append, Remove or Set that adds a chunk can
// invalidate it.
std::string* Container::Mutable(std::string_view name) {
  for (auto& chunk : chunks_) {
    if (chunk.first == name) return &chunk.second;
  }
  LOG(FATAL) << "no chunk " << name;
  return nullptr;
}

const std::string& Container::Get(std::string_view name) const {
  // The const_cast is sound because Mutable only searches and changes nothing itself.
  return *const_cast<Container*>(this)->Mutable(name);
}

std::string Container::Serialize() const {
  std::string bytes;
  for (const auto& [name, payload] : chunks_) AppendChunk(name, payload, &bytes);
  return bytes;
}

// An empty input still allocates one byte, so the null check does not depend on how a zero-size
// request behaves; size_ stays 0.
AlignedBytes::AlignedBytes(std::string_view bytes)
    : data_(static_cast<char*>(AlignedAlloc(16, bytes.empty() ? 1 : bytes.size()))),
      size_(bytes.size()) {
  CHECK(data_ != nullptr);
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

AlignedBytes::~AlignedBytes() { AlignedFree(data_); }

}  // namespace testing
}  // namespace mirrordata
