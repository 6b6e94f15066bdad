// A tagged per-frame store: for every configured tag a first-in-first-out
// queue of data of one fixed type, one entry per frame, oldest first. The
// buffer owns what it holds; each entry keeps a shared handle to an owning
// pointer, so taking a datum out leaves its entry in place without datum.
#ifndef VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_STREAMING_BUFFER_H_
#define VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_STREAMING_BUFFER_H_

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "camtrack/base/logging.h"
#include "util/brix/any.h"

namespace video {
namespace stabilization {

// The form a datum of type T takes inside its entry.
template <typename T>
using PointerType = std::shared_ptr<std::unique_ptr<T>>;

// A (tag, type) pair of the buffer's configuration.
using TaggedType = std::pair<std::string, brix::TypeId>;

template <typename T>
TaggedType TaggedPointerType(const std::string& tag) {
  return TaggedType(tag, brix::FastTypeId<PointerType<T>>());
}

class StreamingBuffer {
 public:
  // Fatal for a negative overlap or a tag given twice.
  StreamingBuffer(const std::vector<TaggedType>& data_configuration, int overlap);

  StreamingBuffer(const StreamingBuffer&) = delete;
  StreamingBuffer& operator=(const StreamingBuffer&) = delete;

  bool HasTag(const std::string& tag) const;
  int BufferSize(const std::string& tag) const;
  // 0 without tags.
  int LongestBufferSize() const;
  // True for fewer than two tags (without looking them up).
  bool HaveEqualSize(const std::vector<std::string>& tags) const;
  std::vector<std::string> Tags() const;

  // Appends a datum (a null one as an entry without datum). Fatal for an
  // unknown tag or a type other than the tag's.
  template <typename T>
  void PushDatum(const std::string& tag, std::unique_ptr<T> datum);
  template <typename T>
  void PushDatum(const std::string& tag, T* datum) {
    PushDatum(tag, std::unique_ptr<T>(datum));
  }

  // The datum at frame_index (0 is the oldest); null at or past the end, for
  // another type or a datum already taken.
  template <typename T>
  const T* PeekDatum(const std::string& tag, int frame_index) const;
  // Takes the datum out; its entry stays without datum.
  template <typename T>
  std::unique_ptr<T> TakeDatum(const std::string& tag, int frame_index);
  // One pointer per entry, oldest first (null where PeekDatum gives none).
  template <typename T>
  std::vector<const T*> PeekAllData(const std::string& tag) const;

  // Drops the min(num_frames, size) oldest entries.
  void DiscardData(const std::string& tag, int num_frames);
  void DiscardData(const std::vector<std::string>& tags, int num_frames);

  // Keeps the overlap's most recent entries of every queue (none with
  // flush). False when the queues were not all as long as the longest one.
  bool TruncateBuffer(bool flush);

 private:
  template <typename T>
  const PointerType<T>* Entry(const std::string& tag, int frame_index) const;

  int overlap_;
  std::unordered_map<std::string, brix::TypeId> data_config_;
  std::unordered_map<std::string, std::deque<brix::Any>> data_;
};

template <typename T>
void StreamingBuffer::PushDatum(const std::string& tag, std::unique_ptr<T> datum) {
  CHECK(HasTag(tag));
  CHECK(data_config_[tag] == brix::FastTypeId<PointerType<T>>());
  data_[tag].emplace_back(std::make_shared<std::unique_ptr<T>>(std::move(datum)));
}

template <typename T>
const PointerType<T>* StreamingBuffer::Entry(const std::string& tag, int frame_index) const {
  const std::deque<brix::Any>& queue = data_.find(tag)->second;
  if (frame_index >= static_cast<int>(queue.size())) return nullptr;
  return queue[frame_index].get<PointerType<T>>();
}

template <typename T>
const T* StreamingBuffer::PeekDatum(const std::string& tag, int frame_index) const {
  CHECK(frame_index >= 0);
  CHECK(HasTag(tag));
  const PointerType<T>* entry = Entry<T>(tag, frame_index);
  if (entry == nullptr || *entry == nullptr) return nullptr;
  return (*entry)->get();
}

template <typename T>
std::unique_ptr<T> StreamingBuffer::TakeDatum(const std::string& tag, int frame_index) {
  CHECK(HasTag(tag));
  CHECK(frame_index >= 0);
  const PointerType<T>* entry = Entry<T>(tag, frame_index);
  if (entry == nullptr || *entry == nullptr) return nullptr;
  return std::move(**entry);
}

template <typename T>
std::vector<const T*> StreamingBuffer::PeekAllData(const std::string& tag) const {
  CHECK(HasTag(tag));
  const int size = BufferSize(tag);
  std::vector<const T*> result;
  result.reserve(size);
  for (int i = 0; i < size; ++i) {
    const PointerType<T>* entry = Entry<T>(tag, i);
    result.push_back(entry && *entry ? (*entry)->get() : nullptr);
  }
  return result;
}

}  // namespace stabilization
}  // namespace video

#endif  // VIDEO_CONTENT_ANALYSIS_MOTION_STABILIZATION_UTIL_STREAMING_BUFFER_H_
