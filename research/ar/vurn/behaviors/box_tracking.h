// vurn::behaviors::BoxTracking: the native half of the Java box-tracking
// behaviour. Attaching creates a BoxTrackingRecognizer, hands it to the
// director and binds it to the tracker before its worker starts; the box
// operations forward to it. Before attaching, and after the processor that
// owns the recognizer was released, there is no recognizer: Register answers
// -1, the getters false and 0, and the other calls do nothing.
#ifndef RESEARCH_AR_VURN_BEHAVIORS_BOX_TRACKING_H_
#define RESEARCH_AR_VURN_BEHAVIORS_BOX_TRACKING_H_

#include <cstdint>

#include "research/ar/vurn/actors/box_tracking_recognizer.h"
#include "research/ar/vurn/behaviors/behavior.h"

namespace vurn {
namespace behaviors {

class BoxTracking : public Behavior {
 public:
  BoxTracking() = default;
  ~BoxTracking() override;

  void Attach(Director* director, Tracker* tracker) override;
  // Nothing: the recognizer stays with the director.
  void Detach() override {}
  const std::string& RecognizerName() const override;

  // Owned by the director; null before Attach.
  actors::BoxTrackingRecognizer* recognizer();

  int32_t Register(float center_x, float center_y, float width, float height);
  void Unregister(int32_t id);
  void UnregisterAll();
  bool GetTracked(int32_t id);
  float GetCenterX(int32_t id);
  float GetCenterY(int32_t id);
  float GetWidth(int32_t id);
  float GetHeight(int32_t id);
  float GetScale(int32_t id);
  float GetRotation(int32_t id);

 protected:
  void ForgetRecognizer() override;

 private:
  camtrack::Mutex mu_;
  actors::BoxTrackingRecognizer* recognizer_ ABSL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace behaviors
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_BEHAVIORS_BOX_TRACKING_H_
