/*
 * Thins out a stream of frames by counting them. Init stores the stride, ProcessData queues a copy
 * when the count is a multiple of it, and PushOutput forwards signals and sets the count back at
 * an utterance end.
 */
#include "speech/vesko3/frontend/subsample_stream.h"

#include <memory>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {

Res SubsampleStream::Init(const Params& params) {
  if (!params.HasExtension(SubsampleParams::id)) {
    return Res(INITIALIZATION_ERROR, "SubsampleParams not found.");
  }
  const SubsampleParams& own = params.GetExtension(SubsampleParams::id);
  // A zero stride has no remainder to test.
  if (own.frame_stride() == 0) {
    return Res(INITIALIZATION_ERROR,
               name() + ": SubsampleParams.frame_stride must not be 0.");
  }
  // Assigned only after both checks, so a failing Init leaves the earlier settings in place.
  params_ = own;
  return Res();
}

Res SubsampleStream::ProcessData(InputPtr input, OutputQueue* queue) {
  if (params_.frame_stride() == 0) {
    return Res(GENERIC_STREAM_FAILURE, name() + ": not configured.");
  }
  if (frame_count_ % params_.frame_stride() == 0) {
    auto frame = std::make_shared<Frame>();
    frame->index = input->index;
    frame->timestamp = input->timestamp;
    if (!input->channels.empty()) {
      frame->channels[0] = input->channels[0];
      frame->dimension = static_cast<int32_t>(frame->channels[0].size());
    }
    queue->push_back(std::move(frame));
  }
  // Dropped frames count too: with a stride of 3, the frames at counts 0, 3 and 6 pass.
  ++frame_count_;
  return Res();
}

Res SubsampleStream::PushOutput(SignalPtr signal, OutputQueue* queue) {
  if (dynamic_cast<const UtteranceEndSignal*>(signal.get()) != nullptr) {
    frame_count_ = 0;
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(SubsampleStream);

}  // namespace vesko
