/*
 * Reads the centroid map's one chunk, leaving the range of its pairs unchecked.
 */
#include "speech/vesko3/acoustic_model/mmap_gauss_selection_map.h"

namespace vesko {

bool MMapGaussSelectionMap::Init(const char* data, int32_t size) {
  DataMap map;
  if (!map.Init(data, size)) return false;
  return DataMapReadChunk(map, "data_", &entries_);
}

}  // namespace vesko
