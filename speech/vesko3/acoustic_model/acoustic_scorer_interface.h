// speech::AcousticScorerInterface: turns feature frames of type F into a
// cost of type S for any acoustic state of a Gaussian-mixture model.
//
// Frames come either as a current frame (SetFrame, or ClearFrames and one
// AddFrame per regression class) scored by ScoreState, or by index from a
// frame source (SetFeatureSource) scored by ScoreStateAtFrame and
// ScoreFrames. A mask selects the components to evaluate: bit k of word w
// flags component 16 w + k; null evaluates every component. Component costs,
// when asked for, are resized to the state's component count.
//
// A scorer holds per-frame state and is used by one thread; the model's
// shared scorer is a prototype that users clone.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_ACOUSTIC_SCORER_INTERFACE_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_ACOUSTIC_SCORER_INTERFACE_H_

#include <cstdint>
#include <vector>

#include "base/logging.h"
#include "speech/common/status.h"
#include "speech/decoder/common/scoring_stats.pb.h"
#include "speech/decoder/interfaces/feature_interface.h"

namespace speech {

template <typename F, typename S>
class AcousticScorerInterface {
 public:
  virtual ~AcousticScorerInterface() = default;

  // A new scorer of the same class over the same tables, with no frames and
  // no frame source.
  virtual AcousticScorerInterface* Clone() const = 0;
  // ClearFrames, then AddFrame(frame, the log-determinant of class 0).
  virtual void SetFrame(const std::vector<F>& frame) = 0;
  // Frames are read by index from source (not owned) from now on.
  virtual void SetFeatureSource(FeatureInterface<F>* source) = 0;

  virtual S ScoreState(int state) = 0;
  virtual S ScoreState(int state, std::vector<S>* component_costs) = 0;
  virtual S ScoreState(int state, const uint16_t* mask) = 0;
  virtual S ScoreState(int state, const uint16_t* mask,
                       std::vector<S>* component_costs) = 0;

  virtual S ScoreStateAtFrame(int state, int frame, const uint16_t* mask,
                              std::vector<S>* component_costs) = 0;
  virtual S ScoreStateAtFrame(int state, int frame) = 0;
  virtual S ScoreStateAtFrame(int state, int frame,
                              std::vector<S>* component_costs) = 0;
  // values[t - first] = the cost of state on frame t for t in [first, end);
  // with mask_base, frame t uses the mask row t mod modulus of the state's
  // block (rows of (components + 15) / 16 words).
  virtual void ScoreFrames(int state, int first, int end,
                           const uint16_t* mask_base, int modulus,
                           S* values) = 0;

  virtual int NumStates() const = 0;
  virtual const ScoringStats& GetScoringStats() const {
    LOG(FATAL) << "No ScoringStats support.";
    static const ScoringStats* const kNone = new ScoringStats;
    return *kNone;
  }
  // Called when a frame's scoring is done; these scorers keep nothing.
  virtual void FrameDone() {}
  // OK, or why a frame of the frame source could not be scored since the
  // last SetFeatureSource (a frame narrower than the model, or without the
  // regression class a state reads). Such a frame's costs are the cost that
  // means no score; the caller reports this status.
  virtual Res FrameStatus() const { return Res(); }

  // Forgets the current frame's class copies and log-determinants.
  virtual void ClearFrames() = 0;
  // Appends the next regression class's copy of the current frame.
  virtual void AddFrame(const std::vector<F>& frame, float log_determinant) = 0;
};

// Activation masks of Gaussian selection, per state and frame, in the
// layout the scorers take.
template <typename F>
class GaussSelectionInterface {
 public:
  virtual ~GaussSelectionInterface() = default;

  // An independent selection with its own scorer and a fresh buffer.
  virtual GaussSelectionInterface* Clone() const = 0;
  // Keeps min(n, centroids) centroids per frame; n >= 1.
  virtual void SetCentroidCutoff(int n) = 0;
  virtual void SetFeatureSource(FeatureInterface<F>* source) = 0;
  // Row 0 of the state's block of rows.
  virtual const uint16_t* GetActivations(int state) const = 0;
  virtual int GetActivationsModulus() const = 0;
  // possible = n * states; active = set bits of rows 0 … n-1 of all states.
  virtual void CountActiveGaussians(int n, int64_t* possible,
                                    int64_t* active) const = 0;
  virtual int NumFramesComputed() const = 0;
  // The activations of one frame given directly, into row 0.
  virtual void ComputeFrameActivations(const std::vector<F>& frame) = 0;
  // The activations of frames [max(first, computed), min(first + modulus,
  // available)) of the frame source; first = 0 restarts.
  virtual void ComputeActivations(int first, int needed, int available) = 0;
  virtual const ScoringStats& GetScoringStats() const {
    LOG(FATAL) << "GetScoringStats() is unimplemented.";
    static const ScoringStats* const kNone = new ScoringStats;
    return *kNone;
  }
  // Called when a frame's selection is done; these selections keep nothing.
  virtual void FrameDone() {}
};

}  // namespace speech

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_ACOUSTIC_SCORER_INTERFACE_H_
