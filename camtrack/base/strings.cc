/*
 * Text and hashing helpers that work on caller-owned bytes. The decimal writers emit two digits at
 * a time from a table, and the 64-bit one splits off groups of nine digits for the 32-bit one.
 * Views returned by the piece functions point into their input, which must outlive them. The hash
 * consumes blocks of up to 12 bytes and carries its state from block to block.
 */
#include "camtrack/base/strings.h"

namespace camtrack {
namespace {

// The pairs "00" to "99".
constexpr char kTwoDigits[201] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes exactly nine digits of value (< 10^9), with leading zeros.
char* NineDigits(uint32_t value, char* out) {
  // Nine is odd, so the last digit is written alone and the other eight go in as pairs at 6, 4, 2
  // and 0.
  out[8] = static_cast<char>('0' + value % 10);
  value /= 10;
  for (int i = 6; i >= 0; i -= 2) {
    const uint32_t pair = value % 100;
    value /= 100;
    out[i] = kTwoDigits[2 * pair];
    out[i + 1] = kTwoDigits[2 * pair + 1];
  }
  return out + 9;
}

}  // namespace

char* UInt32ToDecimal(uint32_t value, char* buffer) {
  // Digits are produced from the right into a scratch area, then moved.
  char scratch[10];
  // Ten digits suffice for the largest value, 4294967295. 12345 is stored as 45, then 23, then a
  // lone 1, which avoids a leading zero.
  char* p = scratch + sizeof(scratch);
  while (value >= 100) {
    const uint32_t pair = value % 100;
    value /= 100;
    p -= 2;
    p[0] = kTwoDigits[2 * pair];
    p[1] = kTwoDigits[2 * pair + 1];
  }
  if (value >= 10) {
    p -= 2;
    p[0] = kTwoDigits[2 * value];
    p[1] = kTwoDigits[2 * value + 1];
  } else {
    *--p = static_cast<char>('0' + value);
  }
  const size_t n = scratch + sizeof(scratch) - p;
  std::memcpy(buffer, p, n);
  buffer[n] = '\0';
  return buffer + n;
}

char* UInt64ToDecimal(uint64_t value, char* buffer) {
  constexpr uint64_t kBillion = 1000000000;
  if (value < kBillion) {
    return UInt32ToDecimal(static_cast<uint32_t>(value), buffer);
  }
  const uint64_t top = value / kBillion;
  // Recurses at most twice: the largest value splits into 18, 446744073 and 709551615. The lower
  // group overwrites the inner call's zero byte and keeps its zeros, so 5000000007 is "5" followed
  // by "000000007".
  char* p = UInt64ToDecimal(top, buffer);
  p = NineDigits(static_cast<uint32_t>(value - top * kBillion), p);
  *p = '\0';
  return p;
}

StringPiece StringPiece::substr(size_t pos, size_t count) const {
  // Clamping pos first keeps size_ - pos from wrapping below zero.
  if (pos > size_) pos = size_;
  if (count > size_ - pos) count = size_ - pos;
  return StringPiece(data_ + pos, count);
}

size_t StringPiece::find(char c, size_t pos) const {
  // Also keeps an empty view, whose data may be null, away from memchr.
  if (pos >= size_) return npos;
  const void* hit = std::memchr(data_ + pos, c, size_ - pos);
  return hit == nullptr ? npos : static_cast<const char*>(hit) - data_;
}

std::string ConcatPieces(std::initializer_list<StringPiece> pieces) {
  size_t total = 0;
  for (StringPiece p : pieces) total += p.size();
  std::string result(total, '\0');
  char* out = &result[0];
  for (StringPiece p : pieces) {
    if (p.size() > 0) std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  return result;
}

StringPiece CharDelimiterFind(char delimiter, StringPiece text, size_t pos) {
  const size_t found = text.find(delimiter, pos);
  // The empty piece still points at the end of text, so a caller can locate it: "a,b" searched
  // from 2 gives offset 3.
  if (found == StringPiece::npos) return StringPiece(text.data() + text.size(), 0);
  return text.substr(found, 1);
}

namespace {

constexpr uint32_t kBlockMultipliers[16] = {
    0x10001, 0x10003, 0x10007, 0x1000f, 0x10015, 0x1001b, 0x1002b, 0x1002d,
    0x10033, 0x1003f, 0x10049, 0x10051, 0x1005d, 0x10061, 0x1006f, 0x10073};

// The value of a block of 1 to 12 bytes, started from c: 16-bit little-endian
// units, each folded in with its pair of multipliers.
uint32_t BlockValue(const unsigned char* p, size_t n, uint32_t c) {
  uint32_t h = c;
  for (size_t i = 0; 2 * i < n; ++i) {
    uint32_t unit = p[2 * i];
    // An odd final byte forms a unit with a zero high half.
    if (2 * i + 1 < n) unit |= static_cast<uint32_t>(p[2 * i + 1]) << 8;
    h = (h * kBlockMultipliers[i % 16]) ^ (unit * kBlockMultipliers[(i + 8) % 16]);
  }
  return h;
}

// The 96-bit mixing step of Bob Jenkins' 1996 hash.
void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  // Arithmetic wraps modulo 2^32, and each line uses words the previous ones changed, so
  // reordering changes every hash of non-empty input.
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

}  // namespace

uint32_t HashBytes32(const char* bytes, size_t length, uint32_t seed) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  uint32_t a = 0;
  uint32_t b = 0x12f905ff;
  uint32_t c = seed;
  while (length > 0) {
    const size_t n = length > 12 ? 12 : length;
    // Replaces a each time; earlier blocks reach later ones through b and c, and c also starts the
    // block value. 25 bytes are taken as 12, 12 and 1.
    a = BlockValue(p, n, c);
    Mix(a, b, c);
    p += n;
    length -= n;
  }
  return c;
}

}  // namespace camtrack
