// MMapGaussSelectionMap's reader. The file's module name, "gauss_selection",
// is what a vmodule pattern names to see the verbose line.
#include "base/logging.h"
#include "speech/vesko3/acoustic_model/mmap_gauss_selection_map.h"

namespace vesko {

bool MMapGaussSelectionMap::Init(const char* data, int32_t size) {
  VLOG(1) << "Initializing MMapGaussSelectionMap from "
          << static_cast<const void*>(data) << " (" << size << " bytes).";
  DataMap map;
  if (!map.Init(data, size)) return false;
  if (!DataMapHasChunks(map, "a Gaussian selection map", {"data_"})) return false;
  return DataMapReadChunk(map, "data_", &entries_);
}

}  // namespace vesko
