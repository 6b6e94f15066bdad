#include "research/ar/vurn/behaviors/behavior.h"

#include "camtrack/base/logging.h"

namespace vurn {
namespace behaviors {

void Behavior::SetDirectorAndTracker(Director* director, Tracker* tracker) {
  director_ = CHECK_NOTNULL(director);
  tracker_ = CHECK_NOTNULL(tracker);
}

}  // namespace behaviors
}  // namespace vurn
