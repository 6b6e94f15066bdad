/*
 * Two flags take Read through three phases: start signal due, input passed through, and ended.
 */
#include "speech/vesko3/frontend/base/signal_wrap_stream.h"

#include <memory>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/tag_stream_util.h"

namespace vesko {

Res SignalWrapStream::Read(ObjectPtr* out) {
  // Comes before the connection check, so an unconnected stream still yields the start signal and
  // fails on the second Read.
  if (!started_) {
    *out = std::make_shared<UtteranceStartSignal>(-1);
    started_ = true;
    return Res();
  }
  // Keeps a finished input from being read again.
  if (ended_) return Res(END_OF_STREAM);
  RETURN_IF_ERROR(CheckConnected(*this, input()));
  Res res = input()->Read(out);
  if (res.Is(END_OF_STREAM)) {
    *out = std::make_shared<UtteranceEndSignal>();
    ended_ = true;
    return Res();
  }
  return res;
}

REGISTER_CLASS(SignalWrapStream);

}  // namespace vesko
