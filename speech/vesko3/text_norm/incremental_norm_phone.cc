/*
 * Hands a copy of each recognition event to result_ for rewriting; objects of other types, and
 * null, pass through as they came.
 */
#include "speech/vesko3/text_norm/incremental_norm_phone.h"

#include <memory>
#include <utility>

#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res IncrementalNorm::Init(const Params& params) {
  const ResourceManager* manager = CHECK_NOTNULL(GetResourceManager());
  return result_.Init(params, {}, {}, manager);
}

Res IncrementalNorm::Read(ObjectPtr* out) {
  if (input() == nullptr) {
    return Res(INITIALIZATION_ERROR, "Stream '" + name() + "' is not connected.");
  }
  ObjectPtr object;
  RETURN_IF_ERROR(input()->Read(&object));
  const auto* wrapped = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get());
  if (wrapped == nullptr) {
    *out = std::move(object);
    return Res();
  }
  auto copy = std::make_unique<RecognitionEvent>(wrapped->message());
  const Res status = result_.ProcessEvent(copy.get());
  // On failure the copy is dropped and the caller gets the event as it was read together with the
  // error, so nothing partly rewritten is handed on.
  if (status.IsError()) {
    *out = std::move(object);
    return status;
  }
  *out = std::make_shared<MessageObject<RecognitionEvent>>(std::move(copy));
  return Res();
}

REGISTER_CLASS(IncrementalNorm);

}  // namespace vesko
