// vurn::actors::BoxTrackingRecognizer: the registry of boxes that the Java
// side registered. On its worker it hands each new box to the tracker as a
// note and copies the tracker's results back into the registry; the Java
// calls read and change the registry.
//
// Every registry access holds the box mutex. The note listener may run on
// the tracker's worker with the tracker's and the channel's mutexes held, so
// it only queues (box id, status) under a leaf mutex of its own; the queue is
// applied under the box mutex at the start and end of every frame step and
// at the start of every registry call.
#ifndef RESEARCH_AR_VURN_ACTORS_BOX_TRACKING_RECOGNIZER_H_
#define RESEARCH_AR_VURN_ACTORS_BOX_TRACKING_RECOGNIZER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "camtrack/base/mutex.h"
#include "research/ar/vurn/core/recognizer.h"

namespace vurn {
namespace actors {

class BoxTrackingRecognizer : public Recognizer {
 public:
  // One registered box, shared between the registry and the box's note.
  struct TrackableBox {
    int32_t id = 0;
    float registered_x = 0, registered_y = 0;
    float registered_width = 0, registered_height = 0;
    float current_x = 0, current_y = 0;
    float scale = 1.0f;
    float rotation = 0.0f;
    bool tracked = false;
    int64_t note_id = 0;
  };

  explicit BoxTrackingRecognizer(const std::string& name);
  ~BoxTrackingRecognizer() override;

  void Start() override;
  bool WantsFrame(const Frame&) override { return true; }
  void ProcessFrame(const Frame& frame) override;

  // A new box with the next process-wide id; -1 (logged) for a centre that
  // is not finite or a size that is not finite and above 0.
  int32_t Register(float center_x, float center_y, float width, float height);
  void Unregister(int32_t id);
  void UnregisterAll();
  // False and 0 for an unknown id; the values of an untracked box are 0.
  bool GetTracked(int32_t id);
  float GetCenterX(int32_t id);
  float GetCenterY(int32_t id);
  float GetWidth(int32_t id);
  float GetHeight(int32_t id);
  float GetScale(int32_t id);
  float GetRotation(int32_t id);

 private:
  // Statuses heard by the note listener, in order.
  struct StatusQueue {
    camtrack::Mutex mu;
    std::vector<std::pair<int32_t, int>> entries ABSL_GUARDED_BY(mu);
  };

  void ApplyStatusesLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(box_mu_);
  void MakeBoxNote(const Frame& frame, TrackableBox* box, NoteChannel* channel)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(box_mu_);
  // The box when known and tracked, else null.
  const TrackableBox* TrackedLocked(int32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(box_mu_);

  camtrack::Mutex box_mu_;
  std::unordered_map<int32_t, std::shared_ptr<TrackableBox>> boxes_
      ABSL_GUARDED_BY(box_mu_);
  // Shared with the listener, which may outlive the recognizer in its channel.
  const std::shared_ptr<StatusQueue> statuses_;
};

}  // namespace actors
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_ACTORS_BOX_TRACKING_RECOGNIZER_H_
