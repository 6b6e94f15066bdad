// vurn::Frame: one camera frame handed to the director, and vurn::Note: a
// message about one tracked thing exchanged through a note channel.
#ifndef RESEARCH_AR_VURN_CORE_FRAME_H_
#define RESEARCH_AR_VURN_CORE_FRAME_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "research/ar/vurn/core/data.h"
#include "video/content_analysis/motion_stabilization/android/cv_mat_fwd.h"

namespace vurn {

class Director;
class NoteChannel;

// Always held by std::shared_ptr (Frame::Create). The camera image is a
// std::shared_ptr<cvw::Mat> in data() under Data::default_name.
class Frame {
 public:
  static constexpr int64_t kNoId = -1;

  static std::shared_ptr<Frame> Create() { return std::make_shared<Frame>(); }
  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // kNoId until a director accepts the frame; then 1, 2, 3, ...
  int64_t id() const { return id_; }
  // Frames from the camera carry no capture time: the infinite past.
  absl::Time timestamp() const { return timestamp_; }
  void set_timestamp(absl::Time t) { timestamp_ = t; }

  Data& data() { return data_; }
  const Data& data() const { return data_; }

 private:
  friend class Director;

  int64_t id_ = kNoId;
  absl::Time timestamp_ = absl::InfinitePast();
  Data data_;
};

class Note {
 public:
  // Status values.
  static constexpr int kNew = 0;
  static constexpr int kAccepted = 1;
  static constexpr int kDropped = 3;

  // A new id from a process-wide counter starting at 1, status kNew.
  explicit Note(int64_t frame_id);
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;

  int64_t id() const { return id_; }
  // The name of the note source, written by the channel on AddNote.
  const std::string& source() const { return source_; }
  int64_t frame_id() const { return frame_id_; }
  // The tracker or the recognizer marks a note it gives up as kDropped,
  // holding the channel's mutex; the channel's next clean-up announces and
  // removes it. NoteChannel::SetStatus also tells the listeners.
  int status() const { return status_; }
  void set_status(int status) { status_ = status; }

  Data& data() { return data_; }
  const Data& data() const { return data_; }
  // Stores a copy of text under Data::default_name.
  void SetText(const std::string& text);

 private:
  friend class NoteChannel;

  const int64_t id_;
  std::string source_;
  const int64_t frame_id_;
  int status_ = kNew;
  Data data_;
};

}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_FRAME_H_
