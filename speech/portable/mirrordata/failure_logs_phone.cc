// The phone recognizer logs the failures of typed chunks and list elements at ERROR.
#include "base/logging.h"
#include "speech/portable/mirrordata/arrays.h"
#include "speech/portable/mirrordata/data_map.h"

namespace mirrordata {
namespace internal {

void LogListElementFailure(int index) {
  LOG(ERROR) << "Failed to initialize element " << index << " in list.";
}

void LogChunkInitFailure(std::string_view name) {
  LOG(ERROR) << "Failed to initialize chunk \"" << name << "\".";
}

}  // namespace internal
}  // namespace mirrordata
