// vurn::Tracker: an actor that follows things through the frames and keeps
// their state as notes in the note channels of its recognizers; and
// vurn::KeyFrame, a handle that keeps a frame registered with its tracker.
//
// The tracker owns its channels. Its mutex guards the channels, key frames
// and listeners; it is taken before a channel's mutex.
#ifndef RESEARCH_AR_VURN_CORE_TRACKER_H_
#define RESEARCH_AR_VURN_CORE_TRACKER_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "camtrack/base/mutex.h"
#include "research/ar/vurn/core/actor.h"
#include "research/ar/vurn/core/note_channel.h"

namespace vurn {

class Recognizer;
class Tracker;

// When the last reference goes, the tracker's ReleaseKeyFrame is called.
class KeyFrame {
 public:
  KeyFrame(uint64_t frame_id, Tracker* tracker);
  ~KeyFrame();
  KeyFrame(const KeyFrame&) = delete;
  KeyFrame& operator=(const KeyFrame&) = delete;

  uint64_t frame_id() const { return frame_id_; }

 private:
  const uint64_t frame_id_;
  Tracker* const tracker_;
};

class Tracker : public Actor {
 public:
  explicit Tracker(const std::string& name);
  ~Tracker() override;

  // Registers the frame id (duplicates allowed) and returns a handle for it.
  virtual std::shared_ptr<KeyFrame> AddKeyFrame(uint64_t frame_id);
  // A new channel for source, given every tracker-wide listener.
  virtual NoteChannel* CreateNoteChannel(const std::string& source);
  // A channel named after the recognizer; tells the director that the
  // recognizer needs this tracker's frames. The tracker must have a director.
  virtual NoteChannel* ConnectNoteSource(Recognizer* recognizer);
  // Destroys the channel with its notes.
  virtual void RemoveNoteChannel(NoteChannel* channel);
  // The smallest registered key-frame id, or -1.
  virtual int64_t OldestKeyFrame() const;
  virtual void ReleaseKeyFrame(uint64_t frame_id) = 0;
  virtual void ReleaseKeyFramesBefore(uint64_t frame_id) = 0;
  // Whether the tracker takes on the note, called by NoteChannel::AddNote
  // without the channel's mutex.
  virtual bool AcceptNote(const Frame& frame, NoteChannel* channel, Note* note) = 0;

  // Adds the listener to every channel, now and later.
  void AddNoteListener(NoteListener listener);

 protected:
  // One occurrence of the id, when present.
  void EraseKeyFrame(uint64_t frame_id);
  // Every id below frame_id.
  void EraseKeyFramesBefore(uint64_t frame_id);
  // The channels, for a tracker's frame step.
  std::vector<NoteChannel*> ChannelsLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable camtrack::Mutex mu_;

 private:
  std::multiset<uint64_t> key_frames_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::unique_ptr<NoteChannel>> channels_
      ABSL_GUARDED_BY(mu_);
  std::vector<NoteListener> listeners_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vurn

#endif  // RESEARCH_AR_VURN_CORE_TRACKER_H_
