// Bit-level Elias-gamma and unary codes. Bits are packed least significant
// bit first; the writer fills a CodingBuffer, the reader walks plain bytes.
#ifndef UTIL_CODING_BITCODING_H_
#define UTIL_CODING_BITCODING_H_

#include <cstddef>
#include <cstdint>

#include "util/coding/coder.h"

class GammaBitWriter {
 public:
  GammaBitWriter() = default;
  explicit GammaBitWriter(size_t capacity) : out_(capacity) {}

  // Appends the low `n` bits of `value` (n <= 64).
  void WriteBits(uint64_t value, int n);
  // n >= 1: n - 1 one bits, then a zero bit.
  void WriteUnary(uint64_t n);
  // v >= 1: with b the highest set bit of v, WriteUnary(b + 1) and then the
  // b bits below it; 2b + 1 bits in all.
  void WriteGamma(uint64_t v);
  // WriteGamma through the table of the codes of 1 to 255.
  void WriteGammaSmall(uint64_t v);
  // Pads with one bits (`fill`) or zero bits to the next byte boundary and
  // moves every whole pending byte into the buffer.
  void FlushToByte(bool fill);

  // Bits written, pending ones included.
  uint64_t BitLength() const { return out_.length() * 8 + pending_; }
  const CodingBuffer& buffer() const { return out_; }

 private:
  CodingBuffer out_;
  uint64_t acc_ = 0;  // Pending bits, the oldest lowest.
  int pending_ = 0;   // 0 to 63.
};

class GammaBitReader {
 public:
  GammaBitReader(const uint8_t* data, size_t size) : next_(data), end_(data + size) {}

  // The number of one bits before the next zero bit, plus one; consumes the
  // run and the zero. False when the input ends first.
  bool ReadUnary(uint64_t* out);
  // A gamma-coded value; false when the input ends first or the code does
  // not fit 64 bits.
  bool GetGamma(uint64_t* out);
  // The next `n` bits (n <= 64); false when the input ends first.
  bool ReadBits(int n, uint64_t* out);

 private:
  // Loads 8 bytes when that many remain, else one; false at the end.
  bool Refill();
  void Consume(int n);

  const uint8_t* next_;
  const uint8_t* end_;
  uint64_t bits_ = 0;
  int valid_ = 0;
};

namespace bitcoding_internal {
// Entry v (1 to 255): the gamma code bits of v in the low 24 bits and its
// length in the top 8. Built and self-tested when the library loads.
uint32_t GammaTableEntry(int v);
}  // namespace bitcoding_internal

#endif  // UTIL_CODING_BITCODING_H_
