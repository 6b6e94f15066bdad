// vurn::actors::StabilityRecognizer: decides whether the camera is held
// still. Still frames (motion magnitude below the threshold) raise a balance,
// moving ones lower it; when the balance reaches the option's count the
// recognizer becomes stable and anchors a box in the middle of the frame,
// which the box tracker then follows. Stability ends when the anchor note is
// dropped (lost, left the picture, refused or replaced). While stable,
// points map between the anchor frame and the newest frame.
//
// Lock order: state mutex, channel mutex, stable mutex. The anchor and stable
// mutexes are leaves.
#ifndef RESEARCH_AR_VURN_ACTORS_STABILITY_RECOGNIZER_H_
#define RESEARCH_AR_VURN_ACTORS_STABILITY_RECOGNIZER_H_

#include <functional>
#include <memory>
#include <string>

#include "camtrack/base/mutex.h"
#include "research/ar/vurn/core/recognizer.h"

namespace vurn {
namespace actors {

class StabilityRecognizer : public Recognizer {
 public:
  struct Options {
    std::string name = "StabilityRecognizer";
    double box_width_fraction = 0.6;
    double box_height_fraction = 0.6;
    double motion_threshold = 3.0;
    int stable_frames = 2;
  };
  // The average feature motion of the frame being processed.
  using MagnitudeSource = std::function<double()>;

  explicit StabilityRecognizer(const Options& options);
  ~StabilityRecognizer() override;

  void Start() override;
  bool WantsFrame(const Frame& frame) override;
  void ProcessFrame(const Frame& frame) override;
  // Fatal unless the tracker is named "BoxTracker".
  void SetNoteTracker(Tracker* tracker) override;

  // Replaces the default source, the bound tracker's motion magnitude. Call
  // before the first frame.
  void SetMagnitudeSource(MagnitudeSource source);

  bool GetStable();
  void RequestAnchor();
  // Coordinates are fractions of the frame size. False, and the outputs
  // untouched, unless stable.
  bool MapFromAnchor(float x, float y, float* out_x, float* out_y);
  bool MapToAnchor(float x, float y, float* out_x, float* out_y);
  // Motion vectors of the tracker's newest frame; -1 before any.
  int LastFeatureCount();

  const Options& options() const { return options_; }

 private:
  void MakeStable(const Frame& frame) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  void SetAnchor(const Frame& frame) ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  void SetStable(bool stable);
  bool TakeAnchorRequest(bool clear);

  const Options options_;
  MagnitudeSource magnitude_;
  int still_count_ = 0;

  camtrack::Mutex state_mutex_;
  int width_ ABSL_GUARDED_BY(state_mutex_) = 0;
  int height_ ABSL_GUARDED_BY(state_mutex_) = 0;
  float anchor_center_[2] ABSL_GUARDED_BY(state_mutex_) = {0, 0};
  float current_center_[2] ABSL_GUARDED_BY(state_mutex_) = {0, 0};
  float scale_ ABSL_GUARDED_BY(state_mutex_) = 1.0f;
  float rotation_ ABSL_GUARDED_BY(state_mutex_) = 0.0f;

  // Shared with the note listener, which may outlive the recognizer in the
  // tracker's channel.
  struct StableFlag {
    camtrack::Mutex mu;
    bool stable ABSL_GUARDED_BY(mu) = false;
  };
  const std::shared_ptr<StableFlag> stable_;

  camtrack::Mutex anchor_mutex_;
  bool anchor_next_ ABSL_GUARDED_BY(anchor_mutex_) = false;
};

}  // namespace actors
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_ACTORS_STABILITY_RECOGNIZER_H_
