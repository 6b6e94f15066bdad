// speech::HmmList: for every HMM (numbered from 0, the input labels of the
// decoder graph) the acoustic-state labels it passes through, in order.
#ifndef SPEECH_DECODER_INTERFACES_HMM_LIST_H_
#define SPEECH_DECODER_INTERFACES_HMM_LIST_H_

#include <cstdint>

namespace speech {

// One HMM: num_states labels starting at states (read-only, owned by the
// list's data).
struct HmmEntry {
  const int32_t* states;
  int32_t num_states;
};

// Read-only after construction; any number of threads may read it at once.
class HmmList {
 public:
  virtual ~HmmList() = default;
  virtual int32_t NumHmms() const = 0;
  // The entry of HMM index, which must lie in [0, NumHmms()): the list does
  // not check it (the caller bounds the index).
  virtual const HmmEntry& GetHmm(int32_t index) const = 0;
};

}  // namespace speech

#endif  // SPEECH_DECODER_INTERFACES_HMM_LIST_H_
