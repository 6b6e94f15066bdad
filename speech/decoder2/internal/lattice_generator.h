// Helpers shared by the generators that copy backtrace structures into
// lattice FSTs: a map from a source object (trace or construction state) to
// its FST state, filled on first sight.
#ifndef SPEECH_DECODER2_INTERNAL_LATTICE_GENERATOR_H_
#define SPEECH_DECODER2_INTERNAL_LATTICE_GENERATOR_H_

#include <cstdint>

#include "absl/container/flat_hash_map.h"
#include "base/logging.h"

namespace speech_decoder {

constexpr int32_t kNoLatticeStateId = -1;

template <typename Key>
class LatticeStateMap {
 public:
  // The FST state of key, added to *fst on first sight (*added says so).
  template <typename Fst>
  int32_t GetOrAdd(const Key* key, Fst* fst, bool* added) {
    auto [it, inserted] = states_.try_emplace(key, kNoLatticeStateId);
    if (inserted) it->second = fst->AddState();
    *added = inserted;
    return it->second;
  }

  // The FST state of a key that must already have one.
  int32_t StateOf(const Key* key) const {
    auto it = states_.find(key);
    const int32_t lattice_state =
        it == states_.end() ? kNoLatticeStateId : it->second;
    CHECK_NE(lattice_state, kNoLatticeStateId);
    return lattice_state;
  }

 private:
  absl::flat_hash_map<const Key*, int32_t> states_;
};

// Makes state_id, which must exist, the start of *fst.
template <typename Fst>
void SetLatticeStart(int32_t state_id, Fst* fst) {
  CHECK_NE(state_id, kNoLatticeStateId);
  fst->SetStart(state_id);
}

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_INTERNAL_LATTICE_GENERATOR_H_
