// The allocator of the fast containers and their instances.
#include "util/math/fastmatrix/fast_matrix.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "base/logging.h"
#include "speech/portable/core/aligned_alloc.h"
#include "util/math/fastmatrix/fast_vector.h"

namespace util_math {
namespace fastmatrix_internal {
namespace {

std::string Int128ToString(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negated as unsigned, because the most negative __int128 has no positive counterpart and
  // negating it signed would overflow.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + u % 10));
    u /= 10;
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

void* AllocateOrDie(__int128 bytes, bool zero_fill) {
  void* data_ = nullptr;
  // A count that is zero, negative or too large leaves data_ null and dies in the CHECK below with
  // the count printed, before a cast to size_t could wrap it. FastMatrix::Allocate relies on this
  // for negative counts and handles zero itself.
  if (bytes > 0 && bytes <= std::numeric_limits<int64_t>::max() &&
      static_cast<unsigned __int128>(bytes) <=
          std::numeric_limits<size_t>::max()) {
    data_ = AlignedAlloc(kAlignment, static_cast<size_t>(bytes));
  }
  CHECK(data_) << "couldn't allocate " << Int128ToString(bytes)
               << " aligned bytes";
  if (zero_fill) std::memset(data_, 0, static_cast<size_t>(bytes));
  return data_;
}

}  // namespace fastmatrix_internal

template class FastVector<float>;
template class FastVector<int32_t>;
template class FastVector<int8_t>;

// These match the extern template declarations in the header, which suppress implicit
// instantiation in the files that include it; a type declared there but dropped here can fail to
// link.
template class FastMatrix<float>;
template class FastMatrix<int32_t>;
template class FastMatrix<uint8_t>;
template class FastMatrix<int8_t>;
template class FastMatrix<int16_t>;

}  // namespace util_math
