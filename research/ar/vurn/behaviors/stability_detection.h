// vurn::behaviors::StabilityDetection: the native half of the Java
// stability-detection behaviour. Attaching creates a StabilityRecognizer
// with the default or the custom options, hands it to the director and binds
// it to the tracker before its worker starts. Before attaching, and after the
// owning processor was released, the queries answer false, 0 or -1 and the
// anchor request does nothing.
#ifndef RESEARCH_AR_VURN_BEHAVIORS_STABILITY_DETECTION_H_
#define RESEARCH_AR_VURN_BEHAVIORS_STABILITY_DETECTION_H_

#include <string>

#include "camtrack/base/mutex.h"
#include "research/ar/vurn/actors/stability_recognizer.h"
#include "research/ar/vurn/behaviors/behavior.h"

namespace vurn {
namespace behaviors {

class StabilityDetection : public Behavior {
 public:
  StabilityDetection() = default;
  // The first value sets both box fractions, then the motion threshold and
  // the stable-frame balance.
  StabilityDetection(double box_fraction, double motion_threshold, int stable_frames);
  // Whether the values above mean something: a box fraction above 0 and at
  // most 1 and a threshold that is a number (any count does). False is logged
  // with the offending value.
  static bool ValidOptions(double box_fraction, double motion_threshold);
  ~StabilityDetection() override;

  void Attach(Director* director, Tracker* tracker) override;
  void Detach() override {}
  const std::string& RecognizerName() const override { return name_; }

  // Owned by the director; null before Attach.
  actors::StabilityRecognizer* recognizer();
  actors::StabilityRecognizer::Options options() const;

  bool GetStable();
  // 0: no change since the previous call, 1: became stable, 2: became
  // unstable; -1 without a recognizer.
  int GetUpdate();
  void RequestAnchor();
  bool MapFromAnchor(float x, float y, float* out_x, float* out_y);
  bool MapToAnchor(float x, float y, float* out_x, float* out_y);
  int LastFeatureCount();

 protected:
  void ForgetRecognizer() override;

 private:
  const bool custom_ = false;
  const double first_ = 0.0;
  const double second_ = 0.0;
  const int count_ = 0;
  const std::string name_ = actors::StabilityRecognizer::Options().name;
  camtrack::Mutex mu_;
  actors::StabilityRecognizer* recognizer_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool last_reported_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace behaviors
}  // namespace vurn

#endif  // RESEARCH_AR_VURN_BEHAVIORS_STABILITY_DETECTION_H_
