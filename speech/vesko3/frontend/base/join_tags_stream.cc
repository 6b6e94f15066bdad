/*
 * Pairs up objects by tag from a single input. Read files each object with a configured tag in the
 * queue of that tag and keeps reading until no queue is empty, then takes the front of each.
 */
#include "speech/vesko3/frontend/base/join_tags_stream.h"

#include <memory>
#include <utility>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/join_tags_stream.pb.h"
#include "speech/vesko3/frontend/base/tag_stream_util.h"

namespace vesko {

Res JoinTagsStream::Init(const Params& params) {
  if (!params.HasExtension(JoinTagsParams::id)) {
    return Res(INITIALIZATION_ERROR, "JoinTagsStream requires JoinTagsParams");
  }
  // A tag listed twice is stored once, which matters because Read compares the number of waiting
  // tags with the size of this set.
  for (const std::string& tag : params.GetExtension(JoinTagsParams::id).join_tag()) {
    join_tags_.insert(tag);
  }
  return Res();
}

Res JoinTagsStream::Read(ObjectPtr* out) {
  RETURN_IF_ERROR(CheckConnected(*this, input()));
  while (true) {
    ObjectPtr object;
    RETURN_IF_ERROR(input()->Read(&object));
    std::string tag = TagOf(object);
    // Such an object leaves at once, so it can overtake objects that are still waiting for their
    // partners.
    if (join_tags_.count(tag) == 0) {
      *out = std::move(object);
      return Res();
    }
    std::deque<ObjectPtr>& queue = pending_[tag];
    // Counts non-empty queues, not objects. With tags a and b, the arrivals a1, a2, b1 give the
    // counts 1, 1, 2; a1 and b1 then go out, and the count falls to 1 because a2 remains.
    if (queue.empty()) ++num_waiting_tags_;
    queue.push_back(std::move(object));
    if (num_waiting_tags_ != static_cast<int32_t>(join_tags_.size())) continue;
    auto joined = std::make_shared<TaggedObjectMap>();
    for (auto& entry : pending_) {
      if (entry.second.empty()) continue;
      joined->objects[entry.first] = std::move(entry.second.front());
      entry.second.pop_front();
      if (entry.second.empty()) --num_waiting_tags_;
    }
    *out = std::move(joined);
    return Res();
  }
}

REGISTER_CLASS(JoinTagsStream);

}  // namespace vesko
