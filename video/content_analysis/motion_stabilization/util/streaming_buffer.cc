/*
 * Keeps one queue of type-erased entries per tag, in a map with the same keys as the map of
 * expected types. The constructor fills both maps and no tag is added or removed later, so a tag
 * that passes HasTag has a queue. Entries leave only from the front, by count or by truncation to
 * the overlap.
 */
#include "video/content_analysis/motion_stabilization/util/streaming_buffer.h"

#include <algorithm>

namespace video {
namespace stabilization {

StreamingBuffer::StreamingBuffer(const std::vector<TaggedType>& data_configuration,
                                 int overlap)
    : overlap_(overlap) {
  CHECK(overlap >= 0);
  for (const TaggedType& item : data_configuration) {
    CHECK(data_config_.find(item.first) == data_config_.end())
        << "Tag " << item.first << " already exists";
    data_config_[item.first] = item.second;
    // Indexing creates the empty queue; BufferSize and Entry dereference the result of find and
    // rely on it.
    data_[item.first];
  }
}

bool StreamingBuffer::HasTag(const std::string& tag) const {
  return data_config_.find(tag) != data_config_.end();
}

int StreamingBuffer::BufferSize(const std::string& tag) const {
  CHECK(HasTag(tag));
  return static_cast<int>(data_.find(tag)->second.size());
}

int StreamingBuffer::LongestBufferSize() const {
  size_t longest = 0;
  for (const auto& item : data_) longest = std::max(longest, item.second.size());
  return static_cast<int>(longest);
}

bool StreamingBuffer::HaveEqualSize(const std::vector<std::string>& tags) const {
  if (tags.size() < 2) return true;
  const int first = BufferSize(tags[0]);
  for (size_t i = 1; i < tags.size(); ++i) {
    if (BufferSize(tags[i]) != first) return false;
  }
  return true;
}

std::vector<std::string> StreamingBuffer::Tags() const {
  std::vector<std::string> tags;
  tags.reserve(data_config_.size());
  // Hash map order, not the order of the configuration.
  for (const auto& item : data_config_) tags.push_back(item.first);
  return tags;
}

void StreamingBuffer::DiscardData(const std::string& tag, int num_frames) {
  CHECK(HasTag(tag));
  std::deque<brix::Any>& queue = data_[tag];
  // A negative count is raised to 0 before the cast; -1 as size_t would be huge and empty the
  // queue.
  const size_t drop = std::min(static_cast<size_t>(std::max(num_frames, 0)), queue.size());
  queue.erase(queue.begin(), queue.begin() + drop);
}

void StreamingBuffer::DiscardData(const std::vector<std::string>& tags, int num_frames) {
  for (const std::string& tag : tags) DiscardData(tag, num_frames);
}

bool StreamingBuffer::TruncateBuffer(bool flush) {
  const int keep = flush ? 0 : overlap_;
  // With overlap 2 and queues of 5 and 4 entries, n is 3, which leaves 2 and 1.
  const int n = std::max(LongestBufferSize() - keep, 0);
  if (n == 0) return true;
  bool result = true;
  for (auto& item : data_) {
    std::deque<brix::Any>& queue = item.second;
    const int m = std::min(n, static_cast<int>(queue.size()));
    if (m < n) result = false;
    queue.erase(queue.begin(), queue.begin() + m);
  }
  // A queue shorter than the longest may still hold n entries and pass the test above, like the 4
  // in the example; its remainder of 1 differs from keep.
  for (const auto& item : data_) {
    if (static_cast<int>(item.second.size()) != keep) result = false;
  }
  return result;
}

}  // namespace stabilization
}  // namespace video
