// String helpers of the camera library: decimal writers, a non-owning view,
// concatenation, single-character splitting and the 32-bit byte hash.
#ifndef CAMTRACK_BASE_STRINGS_H_
#define CAMTRACK_BASE_STRINGS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace camtrack {

// Write the decimal text of value without leading zeros ("0" for zero),
// followed by a zero byte, and return the position of that byte. The buffer
// holds at least 11 (32-bit) or 21 (64-bit) bytes.
char* UInt32ToDecimal(uint32_t value, char* buffer);
char* UInt64ToDecimal(uint64_t value, char* buffer);

// A non-owning (pointer, length) view of characters.
class StringPiece {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  constexpr StringPiece() : data_(nullptr), size_(0) {}
  StringPiece(const char* str)  // NOLINT: views a C string
      : data_(str), size_(str != nullptr ? std::strlen(str) : 0) {}
  StringPiece(const std::string& str)  // NOLINT
      : data_(str.data()), size_(str.size()) {}
  constexpr StringPiece(const char* data, size_t size)
      : data_(data), size_(size) {}

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](size_t i) const { return data_[i]; }

  // Both the position and the count are clamped to the view.
  StringPiece substr(size_t pos, size_t count = npos) const;
  // First occurrence of c at or after pos; npos when there is none.
  size_t find(char c, size_t pos = 0) const;

  std::string ToString() const { return std::string(data_, size_); }

  friend bool operator==(StringPiece a, StringPiece b) {
    return a.size_ == b.size_ &&
           (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }
  friend bool operator!=(StringPiece a, StringPiece b) { return !(a == b); }

 private:
  const char* data_;
  size_t size_;
};

// One string of the pieces' total length, sized once and filled in order.
std::string ConcatPieces(std::initializer_list<StringPiece> pieces);
inline std::string ConcatPieces(StringPiece a, StringPiece b) {
  return ConcatPieces({a, b});
}
inline std::string ConcatPieces(StringPiece a, StringPiece b, StringPiece c) {
  return ConcatPieces({a, b, c});
}

// The delimiter of splitting text by one character: the one-character piece
// at the first occurrence of delimiter at or after pos, or an empty piece at
// the end of text.
StringPiece CharDelimiterFind(char delimiter, StringPiece text, size_t pos);

// The seed the string hashers of the motion code use.
inline constexpr uint32_t kStringHashSeed = 314159265;

// 32-bit hash of length bytes from a seed; an empty input gives the seed.
uint32_t HashBytes32(const char* bytes, size_t length, uint32_t seed);

}  // namespace camtrack

#endif  // CAMTRACK_BASE_STRINGS_H_
