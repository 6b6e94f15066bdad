/*
 * Turns each frame into one AudioLevelEvent on the output queue and drops signals.
 */
#include "speech/vesko3/frontend/audio_level_event_stream.h"

#include <cstdint>
#include <memory>

#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res AudioLevelEventStream::ProcessData(InputPtr input, OutputQueue* queue) {
  // Must precede the read of values[0] below; a frame with integer samples only ends here too.
  if (input->channels.empty() || input->channels[0].empty()) {
    return Res(UNEXPECTED_INPUT,
               "AudioLevelEventStream: input frame must contain at least one "
               "value.");
  }
  const std::vector<float>& values = input->channels[0];
  auto event = std::make_unique<AudioLevelEvent>();
  event->set_level(values[0]);
  // Integer division drops the remainder: 999 gives 0 and 2500000 gives 2500.
  event->set_time_usec(static_cast<int64_t>(
      static_cast<uint64_t>(input->timestamp) / 1000));
  event->mutable_posteriors()->Add(values.begin(), values.end());
  queue->push_back(
      std::make_shared<MessageObject<AudioLevelEvent>>(std::move(event)));
  return Res();
}

// Queues nothing, which is what keeps signals out of the output.
Res AudioLevelEventStream::PushOutput(SignalPtr /*signal*/,
                                      OutputQueue* /*queue*/) {
  return Res();
}

REGISTER_CLASS(AudioLevelEventStream);

}  // namespace vesko
