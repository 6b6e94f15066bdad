#include "util/cache/simple-lru-cache.h"

namespace speech {
namespace {

// The mix of lookup2: three 32-bit words stirred into c.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

}  // namespace

size_t LabelSequenceHasher::operator()(const std::vector<int32_t>& labels) const {
  uint32_t c = 314159265u;
  for (int32_t label : labels) {
    uint32_t a = static_cast<uint32_t>(label);
    uint32_t b = 0x9e3779b9u;  // The golden ratio, lookup2's initial value.
    Mix(a, b, c);
  }
  return c;
}

}  // namespace speech
