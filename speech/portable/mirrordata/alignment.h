// Offset arithmetic of the chunk container: readers and writers step through
// a container with these, so both agree on where every field starts.
#ifndef SPEECH_PORTABLE_MIRRORDATA_ALIGNMENT_H_
#define SPEECH_PORTABLE_MIRRORDATA_ALIGNMENT_H_

#include <cstddef>
#include <cstdint>

namespace mirrordata {

namespace internal {
// Keeps the second and third arguments below out of template deduction, so
// the offset's own type decides the arithmetic.
template <typename T>
struct SameType {
  using type = T;
};
}  // namespace internal

// Adds n to *offset.
template <typename Offset>
void AdvanceOffset(Offset* offset,
                   typename internal::SameType<Offset>::type n) {
  *offset += n;
}

// Rounds the non-negative *offset up to a multiple of alignment (at least 1)
// and returns the number of bytes skipped, (a - offset mod a) mod a.
template <typename Offset>
Offset Realign(Offset* offset,
               typename internal::SameType<Offset>::type alignment) {
  const Offset skipped = (alignment - *offset % alignment) % alignment;
  *offset += skipped;
  return skipped;
}

// AdvanceOffset by n, then Realign; returns the bytes skipped by Realign.
template <typename Offset>
Offset IncrementAndRealign(
    Offset* offset, typename internal::SameType<Offset>::type n,
    typename internal::SameType<Offset>::type alignment) {
  AdvanceOffset(offset, n);
  return Realign(offset, alignment);
}

// True when the address is a multiple of alignment.
inline bool IsAligned(const void* pointer, size_t alignment) {
  return reinterpret_cast<uintptr_t>(pointer) % alignment == 0;
}

}  // namespace mirrordata

#endif  // SPEECH_PORTABLE_MIRRORDATA_ALIGNMENT_H_
