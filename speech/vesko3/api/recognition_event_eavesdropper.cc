/*
 * Copies events out of the objects passing through a stream and saves them when the stream is
 * destroyed. Init takes the file names, Read appends each event to one of two lists in memory, and
 * the destructor has WriteEvents store them. The lists grow for as long as the stream is read.
 */
#include "speech/vesko3/api/recognition_event_eavesdropper.h"

#include "base/logging.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

RecognitionEventEavesdropper::~RecognitionEventEavesdropper() {
  // A destructor cannot return a status, so a failure ends in the log.
  Res res = WriteEvents();
  if (res.IsError()) {
    LOG(ERROR) << "Failed to write the recorded events: " << res;
  }
}

Res RecognitionEventEavesdropper::WriteEvents() const {
  auto write = [this](const std::string& path, const google::protobuf::Message& list) {
    return params_.binary() ? WriteBinaryProto(path, list) : WriteTextProto(path, list);
  };
  // A stream that was never configured has nowhere to write.
  if (params_.filename().empty()) return Res();
  // Written first, even without events; if this fails, the decoder events are not written.
  RETURN_IF_ERROR(write(params_.filename(), events_));
  if (params_.has_decoder_events_filename()) {
    RETURN_IF_ERROR(write(params_.decoder_events_filename(), decoder_events_));
  }
  return Res();
}

Res RecognitionEventEavesdropper::Init(const Params& params) {
  if (!params.HasExtension(RecognitionEventEavesdropperParams::id)) {
    return Res(INITIALIZATION_ERROR,
               "Params must contain RecognitionEventEavesdropperParams extension");
  }
  params_ = params.GetExtension(RecognitionEventEavesdropperParams::id);
  // After this failure the stored filename is empty, so the destructor writes nothing.
  if (params_.filename().empty()) {
    return Res(INITIALIZATION_ERROR, "Must specify a filename");
  }
  return Res();
}

Res RecognitionEventEavesdropper::Read(ObjectPtr* out) {
  if (input() == nullptr) {
    return Res(INITIALIZATION_ERROR, "Stream '" + name() + "' is not connected.");
  }
  // A failed read, END_OF_STREAM included, returns here and records nothing.
  RETURN_IF_ERROR(input()->Read(out));
  const Object* object = out->get();
  if (auto* event = dynamic_cast<const MessageObject<RecognitionEvent>*>(object)) {
    *events_.add_event() = event->message();
  } else if (auto* decoder_event =
                 dynamic_cast<const MessageObject<DecoderEvent>*>(object)) {
    *decoder_events_.add_event() = decoder_event->message();
  }
  return Res();
}

}  // namespace vesko
