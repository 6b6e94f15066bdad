// UTF-8 decoding, encoding and the interchange-validity test.
//
// Interchange-valid UTF-8 is structurally valid UTF-8 (every sequence well
// formed and complete, no stray continuation bytes, no overlong forms, no
// surrogates U+D800..U+DFFF, nothing above U+10FFFF) that also holds none of:
//   - the noncharacters U+FDD0..U+FDEF and U+nFFFE, U+nFFFF of every plane;
//   - C0 controls (U+0000..U+001F) other than TAB, LF and CR, DEL (U+007F)
//     and the C1 controls U+0080..U+009F.
// The empty range is interchange-valid.
#ifndef UTIL_UTF8_UTF8_H_
#define UTIL_UTF8_UTF8_H_

#include <cstddef>

inline constexpr char32_t kUnicodeReplacement = 0xFFFD;

// One decoded character: its code point and the bytes it took.
struct Utf8Char {
  char32_t code_point;
  int length;
};

// Decodes the character at bytes[0 .. length). A malformed sequence (a
// stray continuation byte, an invalid lead byte, a bad continuation byte,
// overlong 2- and 3-byte forms, 4-byte forms outside planes 1 to 16) gives
// (U+FFFD, 1); a sequence cut short by the end of the input (or empty input)
// gives (U+FFFD, 0). Surrogates and noncharacters decode as they are.
Utf8Char Utf8DecodeChar(const char* bytes, size_t length);

// Writes the 1- to 4-byte UTF-8 form of `code_point` to out and returns its
// length. Code points from 0x110000 up are written as U+FFFD.
int Utf8EncodeChar(char32_t code_point, char out[4]);

// The length in bytes of the longest interchange-valid prefix.
size_t Utf8InterchangeValidSpan(const char* bytes, size_t length);

// True when the whole range is interchange-valid.
bool Utf8IsInterchangeValid(const char* bytes, size_t length);

#endif  // UTIL_UTF8_UTF8_H_
