/*
 * Lays a list of HMMs over two int32 arrays in the caller's buffer, turning the per-HMM sizes into
 * pointers with a running offset, so the labels are not copied; a failed check returns false and
 * leaves the list empty.
 */
#include "speech/vesko3/resource/hmm_list.h"

#include "base/logging.h"

namespace vesko {

bool MMapHmmList::Init(const void* start, size_t size) {
  CHECK_NOTNULL(start);
  hmms_.clear();
  DataMap map;
  if (!map.Init(start, size)) return false;
  if (!DataMapHasChunks(map, "an HMM list", {"sizes_", "states_"})) return false;
  if (!DataMapReadArray(map, "sizes_", &sizes_)) return false;
  if (!DataMapReadArray(map, "states_", &states_)) return false;
  hmms_.reserve(sizes_.size());
  // 64-bit, and no negative size, so no entry can reach outside "states_"
  // once the total matches.
  int64_t offset = 0;
  for (int32_t i = 0; i < sizes_.size(); ++i) {
    if (sizes_[i] < 0) {
      LOG(WARNING) << "Corrupt HmmList data: hmm " << i << " has "
                   << sizes_[i] << " states.";
      hmms_.clear();
      return false;
    }
    // Sizes 3, 1, 0, 2 give offsets 0, 3, 4, 4, so an HMM of no states shares its pointer with the
    // next one.
    hmms_.push_back({states_.data() + offset, sizes_[i]});
    offset += sizes_[i];
  }
  if (offset != states_.size()) {
    LOG(WARNING) << "Corrupt HmmList data: expecting " << offset
                 << " states for " << NumHmms() << " hmms but found "
                 << states_.size() << " instead.";
    hmms_.clear();
    return false;
  }
  return true;
}

}  // namespace vesko
