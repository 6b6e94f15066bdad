/*
 * Frames of the configured tags wait in one queue per tag, and the frame that fills the last empty
 * queue releases one pasted frame. Init sets up the queues and the output tag, so it has to run
 * before any data arrives.
 */
#include "speech/vesko3/frontend/base/tag_paster.h"

#include <memory>
#include <utility>

#include "absl/strings/str_join.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/tag_paster_params.pb.h"

namespace vesko {

Res TagPaster::Init(const Params& params) {
  for (const std::string& tag : params.GetExtension(TagPasterParams::id).tag()) {
    // Each pasted frame takes one frame per tag from that tag's queue, so a
    // repeated tag would need two frames where only one is awaited.
    if (!buffers_.emplace(tag, std::deque<FramePtr>()).second) {
      return Res(INITIALIZATION_ERROR,
                 name() + ": Tag '" + tag + "' is listed more than once.");
    }
    // buffers_ is sorted by tag, so the configured order has to be kept separately.
    tags_.push_back(tag);
  }
  output_tag_ = absl::StrJoin(tags_, ",");
  if (buffers_.empty()) {
    return Res(INITIALIZATION_ERROR, "Must have at least one tag.");
  }
  return Res();
}

Res TagPaster::ProcessData(InputPtr frame, OutputQueue* queue) {
  auto buffer = buffers_.find(TagOf(frame.get()));
  if (buffer == buffers_.end()) {
    queue->push_back(std::move(frame));
    return Res();
  }
  buffer->second.push_back(std::move(frame));
  // One paste per call is enough: between calls at least one queue is empty, and a paste empties
  // the queue just filled again.
  for (const auto& entry : buffers_) {
    if (entry.second.empty()) return Res();
  }
  auto pasted = std::make_shared<TaggedObject<Frame>>(output_tag_);
  std::vector<float>& values = pasted->channels[0];
  for (size_t i = 0; i < tags_.size(); ++i) {
    std::deque<FramePtr>& waiting = buffers_[tags_[i]];
    const Frame& part = *waiting.front();
    if (!part.channels.empty()) {
      values.insert(values.end(), part.channels[0].begin(),
                    part.channels[0].end());
    }
    if (i == 0) {
      pasted->timestamp = part.timestamp;
      pasted->index = part.index;
    }
    // Popping comes last because part refers to the frame that the queue keeps alive.
    waiting.pop_front();
  }
  queue->push_back(std::move(pasted));
  return Res();
}

REGISTER_CLASS(TagPaster);

}  // namespace vesko
