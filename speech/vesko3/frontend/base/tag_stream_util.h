// Helpers shared by the tag and signal streams.
#ifndef SPEECH_VESKO3_FRONTEND_BASE_TAG_STREAM_UTIL_H_
#define SPEECH_VESKO3_FRONTEND_BASE_TAG_STREAM_UTIL_H_

#include <memory>

#include "speech/common/error_codes.h"
#include "speech/vesko3/pipeline/stream.h"

namespace vesko {

// INITIALIZATION_ERROR naming the stream when it is read without an input.
inline Res CheckConnected(const InputStream& stream,
                          const std::shared_ptr<InputStream>& input) {
  if (input != nullptr) return Res();
  return Res(INITIALIZATION_ERROR,
             "Stream '" + stream.name() + "' is not connected.");
}

}  // namespace vesko

#endif  // SPEECH_VESKO3_FRONTEND_BASE_TAG_STREAM_UTIL_H_
