// speech::MarisaTrie: owns one marisa trie and turns the library's exceptions
// into null or empty results and one ERROR line each.
#ifndef SPEECH_PORTABLE_MARISA_MARISA_TRIE_H_
#define SPEECH_PORTABLE_MARISA_MARISA_TRIE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace marisa {
class Trie;
}  // namespace marisa

namespace speech {

class MarisaTrie {
 public:
  // The id of no key.
  static constexpr uint32_t kNotFound = 0xFFFFFFFF;
  // Predictive searches stop after this many results.
  static constexpr uint32_t kMaxResults = 0xFFFFFFFE;

  ~MarisaTrie();
  MarisaTrie(const MarisaTrie&) = delete;
  MarisaTrie& operator=(const MarisaTrie&) = delete;

  // A trie of keys, with the library's default configuration; null after
  // logging ": failed to build".
  static std::unique_ptr<MarisaTrie> Build(const std::vector<std::string>& keys);
  // Maps the trie image of size bytes at data in place: the bytes must
  // outlive the trie. Null after logging ": failed to read from map".
  static std::unique_ptr<MarisaTrie> ReadFromMap(const void* data, size_t size);
  // Reads a trie image from bytes (the trie keeps its own copy). Null after
  // logging ": failed to read from stream".
  static std::unique_ptr<MarisaTrie> ReadFromStream(const std::string& bytes);

  // Replaces *out with the trie image; false (nothing logged) on failure.
  bool WriteToString(std::string* out) const;

  // The id of key, or kNotFound.
  uint32_t Lookup(std::string_view key) const;
  // The key of id, or "" when id is out of range or the library fails.
  std::string Restore(uint32_t id) const;
  // Appends the id and key of every key beginning with prefix; returns how
  // many were found, 0 on a library error.
  size_t PredictiveSearch(std::string_view prefix, std::vector<uint32_t>* ids,
                          std::vector<std::string>* keys) const;
  size_t NumKeys() const;

  // Name of a status code (0 "MARISA_ALPHA_OK" to 7
  // "MARISA_ALPHA_UNEXPECTED_ERROR", else "MARISA_ALPHA_UNKNOWN_ERROR").
  static const char* StatusName(int code);
  // The status code that stands for a library error code.
  static int StatusOf(int library_error_code);

 private:
  MarisaTrie();

  std::unique_ptr<marisa::Trie> trie_;
};

}  // namespace speech

#endif  // SPEECH_PORTABLE_MARISA_MARISA_TRIE_H_
