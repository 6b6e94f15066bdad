/*
 * Converts each non-empty float vector into one queued event and hands events out one per pop,
 * while signals end here without output.
 */
#include "speech/vesko3/frontend/base/audio_event_stream.h"

#include <memory>

#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/codecs/float_vector_to_int16_string.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res AudioEventStream::ProcessData(InputPtr input, OutputQueue* queue) {
  if (input->values.empty()) return Res();
  auto event = std::make_unique<AudioEvent>();
  FloatVectorToInt16String(input->values, event->mutable_data());
  queue->push_back(std::make_shared<MessageObject<AudioEvent>>(std::move(event)));
  return Res();
}

Res AudioEventStream::PushOutput(SignalPtr /*signal*/, OutputQueue* /*queue*/) {
  return Res();
}

bool AudioEventStream::PopOutput(OutputQueue* queue, ObjectPtr* out) {
  // An empty queue gives false and leaves *out unchanged, so the caller can tell that more input
  // is needed.
  if (queue->empty()) return false;
  *out = std::move(queue->front());
  queue->pop_front();
  return true;
}

}  // namespace vesko
