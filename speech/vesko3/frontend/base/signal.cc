/*
 * Decides when two signals are equal and how they print. Each Equals casts the other pointer to
 * its own class, which yields null both for a null pointer and for a different class, so one test
 * covers both; three of the classes then compare a field as well.
 */
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {

std::ostream& operator<<(std::ostream& os, const Signal& signal) {
  // The name is inserted as one string, so the width set on the stream pads the whole of it.
  return os << signal.Name();
}

bool UtteranceStartSignal::Equals(const Signal* other) const {
  const auto* o = dynamic_cast<const UtteranceStartSignal*>(other);
  return o != nullptr && o->id == id;
}

bool UtteranceEndSignal::Equals(const Signal* other) const {
  return dynamic_cast<const UtteranceEndSignal*>(other) != nullptr;
}

bool FlushSignal::Equals(const Signal* other) const {
  const auto* o = dynamic_cast<const FlushSignal*>(other);
  return o != nullptr && o->end_of_segment == end_of_segment;
}

bool AudioResetSignal::Equals(const Signal* other) const {
  return dynamic_cast<const AudioResetSignal*>(other) != nullptr;
}

// Because the timestamp counts, JoinSignalStream rejects inputs whose empty-frame signals carry
// different times, such as 5 and 6.
bool EmptyFrameSignal::Equals(const Signal* other) const {
  const auto* o = dynamic_cast<const EmptyFrameSignal*>(other);
  return o != nullptr && o->timestamp == timestamp;
}

bool ClusterStartSignal::Equals(const Signal* other) const {
  return dynamic_cast<const ClusterStartSignal*>(other) != nullptr;
}

bool ClusterEndSignal::Equals(const Signal* other) const {
  return dynamic_cast<const ClusterEndSignal*>(other) != nullptr;
}

}  // namespace vesko
