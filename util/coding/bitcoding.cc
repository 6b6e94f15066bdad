/*
 * Writes and reads unary and Elias-gamma codes bit by bit. Every write ends in WriteBits, which
 * collects bits in a 64-bit accumulator and hands the buffer a whole word when one fills, so
 * FlushToByte must run before the bytes are read. The reader refills its own bit store only once
 * that is empty. Codes of small values come from a table built during static initialization.
 */
#include "util/coding/bitcoding.h"

namespace {

uint64_t LowBits(uint64_t value, int n) {
  return n >= 64 ? value : value & ((uint64_t{1} << n) - 1);
}

int HighestBit(uint64_t v) { return 63 - __builtin_clzll(v); }

uint32_t gamma_table[256];

// Fills the table from WriteGamma, then writes 1 to 255 through it and reads
// them back: a library whose coder disagrees with itself does not load.
void BuildGammaTable() {
  // Value 5 has b = 2: the unary part is 110 and the suffix 01 goes out low bit first as 1, 0, so
  // its entry holds 0b01011 with length 5.
  for (int v = 1; v <= 255; ++v) {
    GammaBitWriter writer;
    writer.WriteGamma(v);
    // Taken before the flush, whose padding BitLength would count.
    const int length = static_cast<int>(writer.BitLength());
    writer.FlushToByte(false);
    const CodingBuffer& out = writer.buffer();
    uint64_t value = 0;
    for (size_t i = 0; i < out.length() && i < 8; ++i) {
      value |= uint64_t{out.data()[i]} << (8 * i);
    }
    value = LowBits(value, length);
    CHECK((value & 0xffffff) == value);
    gamma_table[v] = static_cast<uint32_t>(value) | static_cast<uint32_t>(length) << 24;
  }
  GammaBitWriter writer(2048);
  for (int i = 1; i <= 255; ++i) writer.WriteGammaSmall(i);
  writer.FlushToByte(false);
  GammaBitReader bd(writer.buffer().data(), writer.buffer().length());
  for (uint64_t i = 1; i <= 255; ++i) {
    uint64_t v = 0;
    CHECK(bd.GetGamma(&v));
    CHECK(v == i);
  }
}

[[maybe_unused]] const bool gamma_table_built = (BuildGammaTable(), true);

}  // namespace

void GammaBitWriter::WriteBits(uint64_t value, int n) {
  if (n <= 0) return;
  DCHECK(n <= 64);
  value = LowBits(value, n);
  acc_ |= value << pending_;  // pending_ < 64
  const int total = pending_ + n;
  if (total >= 64) {
    out_.PutWord64(acc_);
    // The bits that did not fit start the next word: with 60 pending and n = 10, four complete the
    // word and value >> 4 leaves six. With nothing pending the shift would be by 64, which is
    // undefined; n is then 64 and no bits are left over.
    acc_ = pending_ == 0 ? 0 : value >> (64 - pending_);
    pending_ = total - 64;
  } else {
    pending_ = total;
  }
}

void GammaBitWriter::WriteUnary(uint64_t n) {
  DCHECK(n >= 1);
  uint64_t ones = n - 1;
  while (ones >= 64) {
    WriteBits(~uint64_t{0}, 64);
    ones -= 64;
  }
  // `ones` ones and the closing zero, at most 64 bits.
  WriteBits((uint64_t{1} << ones) - 1, static_cast<int>(ones) + 1);
}

void GammaBitWriter::WriteGamma(uint64_t v) {
  DCHECK(v >= 1);
  const int b = HighestBit(v);
  WriteUnary(b + 1);
  WriteBits(v - (uint64_t{1} << b), b);
}

void GammaBitWriter::WriteGammaSmall(uint64_t v) {
  if (v >= 1 && v <= 255) {
    const uint32_t entry = gamma_table[v];
    WriteBits(entry & 0xffffff, static_cast<int>(entry >> 24));
  } else {
    WriteGamma(v);
  }
}

void GammaBitWriter::FlushToByte(bool fill) {
  const int pad = (8 - pending_ % 8) % 8;
  // If the padding completes the 64-bit word, WriteBits stores it and the loop below finds nothing
  // pending.
  WriteBits(fill ? ~uint64_t{0} : 0, pad);
  while (pending_ >= 8) {
    out_.PutByte(static_cast<uint8_t>(acc_));
    acc_ >>= 8;
    pending_ -= 8;
  }
}

// Overwrites bits_, so callers invoke it only with valid_ == 0. Taking the last few bytes singly
// avoids reading past end_.
bool GammaBitReader::Refill() {
  if (end_ - next_ >= 8) {
    bits_ = 0;
    for (int i = 0; i < 8; ++i) bits_ |= uint64_t{next_[i]} << (8 * i);
    next_ += 8;
    valid_ = 64;
    return true;
  }
  if (next_ < end_) {
    bits_ = *next_++;
    valid_ = 8;
    return true;
  }
  return false;
}

void GammaBitReader::Consume(int n) {
  bits_ = n >= 64 ? 0 : bits_ >> n;
  valid_ -= n;
}

bool GammaBitReader::ReadUnary(uint64_t* out) {
  uint64_t ones = 0;
  for (;;) {
    if (valid_ == 0 && !Refill()) return false;
    // Ones at the bottom of the valid bits; a valid zero ends the run.
    const uint64_t zeros = ~bits_ & (valid_ >= 64 ? ~uint64_t{0} : (uint64_t{1} << valid_) - 1);
    if (zeros != 0) {
      const int run = __builtin_ctzll(zeros);
      ones += run;
      Consume(run + 1);
      *out = ones + 1;
      return true;
    }
    ones += valid_;
    Consume(valid_);
  }
}

bool GammaBitReader::ReadBits(int n, uint64_t* out) {
  uint64_t result = 0;
  int got = 0;
  while (got < n) {
    if (valid_ == 0 && !Refill()) return false;
    const int take = n - got < valid_ ? n - got : valid_;
    result |= LowBits(bits_, take) << got;
    Consume(take);
    got += take;
  }
  *out = result;
  return true;
}

bool GammaBitReader::GetGamma(uint64_t* out) {
  uint64_t n = 0;
  if (!ReadUnary(&n)) return false;
  // A prefix of 64 gives b = 63, the largest shift a uint64_t allows. On failure the bits already
  // consumed are not put back.
  if (n > 64) return false;
  const int b = static_cast<int>(n - 1);
  uint64_t rest = 0;
  if (!ReadBits(b, &rest)) return false;
  *out = rest + (uint64_t{1} << b);
  return true;
}

namespace bitcoding_internal {
uint32_t GammaTableEntry(int v) { return v >= 1 && v <= 255 ? gamma_table[v] : 0; }
}  // namespace bitcoding_internal
