/*
 * Decodes and encodes single UTF-8 characters and measures how much of a byte run may be
 * interchanged. The decoder judges only the encoding, while a separate test rejects code points
 * that are well formed but unwanted. The span function combines the two, and the validity check
 * asks whether the span covers the whole input.
 */
#include "util/utf8/utf8.h"

#include <cstdint>

namespace {

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether a code point that decodes cleanly may be interchanged.
inline bool IsInterchangeCodePoint(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  if (c >= 0x7F && c <= 0x9F) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  // Matches the last two code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE, while U+FFFD
  // gives 0xFFFC and passes.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  return c <= 0x10FFFF;
}

}  // namespace

// Failures return the replacement character with length 1 for malformed bytes or 0 when the input
// ends too early, so callers must handle 0 or they would not advance.
Utf8Char Utf8DecodeChar(const char* bytes, size_t length) {
  const Utf8Char kMalformed{kUnicodeReplacement, 1};
  const Utf8Char kTruncated{kUnicodeReplacement, 0};
  if (length == 0) return kTruncated;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  const unsigned char lead = s[0];
  if (lead < 0x80) return {lead, 1};
  int needed;
  char32_t code_point;
  // Bounds of the second byte, which rule out overlong forms, surrogates
  // never (they decode) and code points above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0xC2) {
    return kMalformed;  // continuation byte, or an overlong 2-byte lead
  } else if (lead < 0xE0) {
    needed = 1;
    code_point = lead & 0x1F;
  } else if (lead < 0xF0) {
    needed = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
  } else if (lead < 0xF5) {
    needed = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    // F4 8F BF BF is U+10FFFF; a second byte of 0x90 would already start at 0x110000.
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kMalformed;
  }
  for (int i = 1; i <= needed; ++i) {
    if (static_cast<size_t>(i) >= length) return kTruncated;
    const unsigned char c = s[i];
    if (i == 1 ? (c < low || c > high) : !IsContinuation(c)) return kMalformed;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (c & 0x3F);
  }
  return {code_point, needed + 1};
}

// Values past U+10FFFF become U+FFFD, but surrogates are encoded as they stand, 0xD800 as ED A0
// 80, so callers must filter them.
int Utf8EncodeChar(char32_t code_point, char out[4]) {
  if (code_point >= 0x110000) code_point = kUnicodeReplacement;
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

size_t Utf8InterchangeValidSpan(const char* bytes, size_t length) {
  size_t pos = 0;
  while (pos < length) {
    const auto c = static_cast<unsigned char>(bytes[pos]);
    if (c >= 0x20 && c < 0x7F) {  // the common case: printable ASCII
      ++pos;
      continue;
    }
    const Utf8Char ch = Utf8DecodeChar(bytes + pos, length - pos);
    // A replacement character really present in the text takes 3 bytes, which tells it apart from
    // the decoder's failure results of length 0 or 1.
    if (ch.length == 0 || (ch.code_point == kUnicodeReplacement && ch.length != 3) ||
        !IsInterchangeCodePoint(ch.code_point)) {
      break;
    }
    pos += ch.length;
  }
  return pos;
}

bool Utf8IsInterchangeValid(const char* bytes, size_t length) {
  return Utf8InterchangeValidSpan(bytes, length) == length;
}

