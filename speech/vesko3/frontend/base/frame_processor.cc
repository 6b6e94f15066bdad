/*
 * Supplies the connecting and stamping steps of the three frame-producing bases. The windowed and
 * joining bases put a helper stream between the caller's input and themselves, so their frames
 * arrive as one FrameVector, and GetOutputFrameInfo picks the frame in it whose index and
 * timestamp the output takes.
 */
#include "speech/vesko3/frontend/base/frame_processor.h"

#include <utility>

#include "base/logging.h"
#include "speech/vesko3/frontend/base/padded_window_stream.h"

namespace vesko {

void SingleFrameProcessor::GetOutputFrameInfo(const Frame& input,
                                              int32_t* index,
                                              int64_t* timestamp) {
  *index = input.index;
  *timestamp = input.timestamp;
}

Res WindowedFrameProcessor::Connect(std::shared_ptr<InputStream> input) {
  auto window =
      std::make_shared<PaddedWindowStream>(LeftContext(), RightContext(),
                                           FrameZeroPadding());
  // Named after this stream, so that a fault in the windowing names it.
  window->set_name(name() + ".window");
  // The window takes the input first; if that fails, this stream stays unconnected and the window
  // is dropped on return.
  RETURN_IF_ERROR(window->Connect(std::move(input)));
  return TransitStream::Connect(std::move(window));
}

void WindowedFrameProcessor::GetOutputFrameInfo(const FrameVector& window,
                                                int32_t* index,
                                                int64_t* timestamp) {
  const auto& input = window.values;
  CHECK_EQ(input.size(), LeftContext() + 1 + RightContext());
  // With 2 frames of left and 1 of right context the window holds 4 frames and the centre is
  // values[2].
  const Frame& centre = *input[LeftContext()];
  *index = centre.index;
  *timestamp = centre.timestamp;
}

JoinStreamFrameProcessor::JoinStreamFrameProcessor()
    : join_stream_(std::make_shared<JoinSignalStream>()) {
  join_stream_->set_name("_join");
}

Res JoinStreamFrameProcessor::Connect(std::shared_ptr<InputStream> input) {
  RETURN_IF_ERROR(join_stream_->Connect(std::move(input)));
  // Later calls only add an input to the join stream. The flag is set on success alone, so after a
  // failed base Connect the next call tries it again.
  if (connected_) return Res();
  Res res = TransitStream::Connect(join_stream_);
  if (res.ok()) connected_ = true;
  return res;
}

void JoinStreamFrameProcessor::GetOutputFrameInfo(const FrameVector& frames,
                                                  int32_t* index,
                                                  int64_t* timestamp) {
  // Input 0 is the reference; the index and timestamp of the other frames are not compared with
  // it.
  const auto& input = frames.values;
  CHECK(!input.empty()) << "Expected at least one input connection.";
  *index = input[0]->index;
  *timestamp = input[0]->timestamp;
}

}  // namespace vesko
