// Test support: writers of chunk payloads (scalars, strings, arrays, lists,
// nested containers), an editable container whose chunks a test can replace,
// drop or duplicate, and a 16-byte aligned copy of a container to read from.
#ifndef SPEECH_PORTABLE_MIRRORDATA_TESTING_PAYLOAD_WRITERS_H_
#define SPEECH_PORTABLE_MIRRORDATA_TESTING_PAYLOAD_WRITERS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirrordata {
namespace testing {

// The little-endian bytes of one plain value.
template <typename T>
std::string ScalarPayload(T value) {
  std::string data(sizeof(value), '\0');
  std::memcpy(&data[0], &value, sizeof(value));
  return data;
}

// A string chunk: int32 length, the characters, a NUL.
std::string StringPayload(std::string_view text);

// A one-dimensional array: int32 count, 12 zero bytes, the elements.
template <typename T>
std::string ArrayPayload(const std::vector<T>& values) {
  std::string data = ScalarPayload<int32_t>(static_cast<int32_t>(values.size()));
  data.resize(16, '\0');
  if (!values.empty()) {
    data.append(reinterpret_cast<const char*>(values.data()),
                values.size() * sizeof(T));
  }
  return data;
}

// A two-dimensional array of rows x cols 4-byte values, row by row
// (values.size() should be rows * cols; a test may break that on purpose).
template <typename T>
std::string Array2DPayload(int32_t rows, int32_t cols,
                           const std::vector<T>& values) {
  std::string data = ScalarPayload<int32_t>(rows) + ScalarPayload<int32_t>(cols);
  data.resize(16, '\0');
  if (!values.empty()) {
    data.append(reinterpret_cast<const char*>(values.data()),
                values.size() * sizeof(T));
  }
  return data;
}

// A list of already written entries: int32 count, then per entry its int32
// size, padding to 16, the entry, padding to 4.
std::string ListPayload(const std::vector<std::string>& entries);

// A container with editable chunks, in the order they were set.
class Container {
 public:
  Container() = default;

  // Sets the payload of name: replaces it where present, else appends it.
  Container& Set(std::string_view name, std::string payload);
  // Sets a nested container.
  Container& SetNested(std::string_view name, const Container& inner) {
    return Set(name, inner.Serialize());
  }
  // Appends a chunk even when the name is taken (for duplicate-name cases).
  Container& Append(std::string_view name, std::string payload);
  // Drops every chunk of that name.
  Container& Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The payload of the first chunk of that name; a missing name is a fatal
  // test error.
  std::string* Mutable(std::string_view name);
  const std::string& Get(std::string_view name) const;

  // The container's bytes.
  std::string Serialize() const;

 private:
  std::vector<std::pair<std::string, std::string>> chunks_;
};

// Bytes copied into a 16-byte aligned heap block of exactly their size (so
// AddressSanitizer sees any read past the end).
class AlignedBytes {
 public:
  explicit AlignedBytes(std::string_view bytes);
  ~AlignedBytes();
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  char* data_;
  size_t size_;
};

}  // namespace testing
}  // namespace mirrordata

#endif  // SPEECH_PORTABLE_MIRRORDATA_TESTING_PAYLOAD_WRITERS_H_
