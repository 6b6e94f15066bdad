/*
 * Reads its input in a loop until a wanted event turns up, so one Read may consume many objects.
 */
#include "speech/vesko3/frontend/vad_event_filter_stream.h"

#include <utility>

#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/tag_stream_util.h"

namespace vesko {

Res VadEventFilterStream::Read(ObjectPtr* out) {
  RETURN_IF_ERROR(CheckConnected(*this, input()));
  while (true) {
    ObjectPtr object;
    RETURN_IF_ERROR(input()->Read(&object));
    const auto* event =
        dynamic_cast<const MessageObject<EndpointerEvent>*>(object.get());
    // Relies on the order of the enumerators: END_OF_UTTERANCE has to be numbered above
    // END_OF_AUDIO to be dropped.
    if (event != nullptr &&
        event->message().event_type() <= EndpointerEvent::END_OF_AUDIO) {
      *out = std::move(object);
      return Res();
    }
  }
}

REGISTER_CLASS(VadEventFilterStream);

}  // namespace vesko
