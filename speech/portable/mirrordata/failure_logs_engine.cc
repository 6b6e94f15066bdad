// The speech engine logs the failures of typed chunks and list elements at WARNING.
#include "base/logging.h"
#include "speech/portable/mirrordata/arrays.h"
#include "speech/portable/mirrordata/data_map.h"

namespace mirrordata {
namespace internal {

void LogListElementFailure(int index) {
  LOG(WARNING) << "Failed to initialize element " << index << " in list.";
}

void LogChunkInitFailure(std::string_view name) {
  LOG(WARNING) << "Failed to initialize chunk \"" << name << "\".";
}

}  // namespace internal
}  // namespace mirrordata
