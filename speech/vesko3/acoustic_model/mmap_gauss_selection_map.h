// vesko::MMapGaussSelectionMap: for every centroid of a Gaussian-selection
// model, the (state, component) pairs that become active when the centroid
// is selected. Read in place from the nested container "gauss_selection_map_"
// of a model file, whose one chunk "data_" is a list of int32 arrays (one
// per centroid, each a flat list of pairs).
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_SELECTION_MAP_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_SELECTION_MAP_H_

#include <cstdint>

#include "speech/portable/mirrordata/arrays.h"

namespace vesko {

class MMapGaussSelectionMap {
 public:
  // Reads the map's container of size bytes at data. Returns false when the
  // container or "data_" does not read (each fault logged).
  bool Init(const char* data, int32_t size);

  // The number of entries (one per centroid).
  int32_t num_states() const { return entries_.size(); }
  // The values of entry k: pairs (state, component) one after another.
  const mirrordata::Array<int32_t>& entry(int32_t k) const {
    return entries_[k];
  }

 private:
  mirrordata::List<mirrordata::Array<int32_t>> entries_;
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_SELECTION_MAP_H_
