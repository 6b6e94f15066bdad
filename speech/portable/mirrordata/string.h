// mirrordata::String: the chunk that holds one string.
//
// Its data is a signed 32-bit little-endian length L, the L characters and
// one NUL: 4 + L + 1 bytes, starting 4-byte aligned at least.
#ifndef SPEECH_PORTABLE_MIRRORDATA_STRING_H_
#define SPEECH_PORTABLE_MIRRORDATA_STRING_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace mirrordata {

// A view of a string chunk, read in place: it keeps pointers to the length
// field and the characters, which must outlive it.
class String {
 public:
  String();

  // Returns false, with the reason logged at ERROR and the view left empty,
  // when data is not 4-byte aligned ("Starting buffer was not 4-byte
  // aligned: " + address), when size is not 4 + L + 1 for the stored length
  // L, or when the byte after the characters is not NUL.
  bool Init(const char* data, int32_t size);

  // The stored length L; 0 for an empty view.
  int32_t length() const { return *length_; }
  // The characters, followed by a NUL (characters may include NULs).
  const char* c_str() const { return chars_; }
  std::string_view view() const {
    return std::string_view(chars_, static_cast<size_t>(*length_));
  }
  std::string ToString() const { return std::string(view()); }

 private:
  const int32_t* length_;
  const char* chars_;
};

// The data of a string chunk for text. Text longer than 2^31 - 6 bytes does
// not fit a chunk and is a fatal check failure.
std::string SerializeString(std::string_view text);

}  // namespace mirrordata

#endif  // SPEECH_PORTABLE_MIRRORDATA_STRING_H_
