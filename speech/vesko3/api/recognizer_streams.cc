#include "speech/vesko3/api/recognizer_streams.h"

#include <typeinfo>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/base_recognizer.h"

namespace vesko {

RecognizerInputStream::RecognizerInputStream(BaseRecognizer* recognizer)
    : recognizer_(recognizer), buffer_(new char[kChunkBytes]) {}

Res RecognizerInputStream::Read(ObjectPtr* out) {
  AudioReader* reader = recognizer_->reader();
  CHECK(reader != nullptr);
  // A cancel marks the pipeline's tees, but a thread that was already past
  // them on its way here would still read: the audio ends with the cancel.
  if (recognizer_->audio_canceled()) return Res(STREAM_CANCELED);
  int n = reader->Read(buffer_.get(), kChunkBytes);
  if (n == 0) return Res(END_OF_STREAM);
  if (n < 0) return Res(STREAM_BROKEN);
  if (n > kChunkBytes) {
    // A reader must never report more than it was given room for.
    LOG(ERROR) << "Audio reader returned " << n << " bytes for a buffer of "
               << kChunkBytes;
    return Res(STREAM_BROKEN);
  }
  *out = std::make_shared<String>(std::string(buffer_.get(), n));
  return Res();
}

template <typename Event>
Res EventOutputStream<Event>::Write(ObjectPtr object) {
  if (object == nullptr) {
    LOG(WARNING) << "No results pulled from upper stream.";
    return Res();
  }
  auto event = std::dynamic_pointer_cast<const MessageObject<Event>>(object);
  if (event == nullptr) {
    const Object& received = *object;
    LOG(WARNING) << warning_ << typeid(received).name();
    return Res();
  }
  MutexLock lock(&mu_);
  for (RecognizerCallback* callback : recognizer_->callbacks()) {
    (callback->*handler_)(event->message());
  }
  return Res();
}

template class EventOutputStream<RecognitionEvent>;
template class EventOutputStream<EndpointerEvent>;
template class EventOutputStream<AudioEvent>;
template class EventOutputStream<AudioLevelEvent>;
template class EventOutputStream<HotwordEvent>;

}  // namespace vesko
