// speech::ScoreCacheInterface: how the search reads acoustic costs (scaled
// negative log-likelihoods, smaller is better) per frame and state label.
//
// Calling order: per utterance SetFeatureSource, Reset; then, whenever frames
// arrive, NumFramesReady and for each ready frame t in order SetCurrentFrame(t)
// followed by any number of GetScore (float caches) or GetIntegerScore
// (integer caches) reads of frame t. A cost at or above the impossible
// threshold is returned as exactly kImpossibleScore / kImpossibleIntegerScore.
// A cache is used by one thread; even reads may fill buffers.
//
// A frame that the cache cannot score (narrower than its model or slice
// needs: a property of the pipeline definition and the model files, not of
// this code) is not fatal: its reads return the impossible cost and
// FrameStatus reports it until the next SetFeatureSource. The decoder checks
// FrameStatus after every frame and ends the utterance with it.
#ifndef SPEECH_DECODER_INTERFACES_SCORE_CACHE_INTERFACE_H_
#define SPEECH_DECODER_INTERFACES_SCORE_CACHE_INTERFACE_H_

#include <cstdint>

#include "base/logging.h"
#include "speech/common/status.h"
#include "speech/decoder/interfaces/feature_interface.h"

namespace speech {

class ScoreCacheInterface {
 public:
  // The cost that means no score, per score type.
  static constexpr float kImpossibleScore = 1.0e20f;
  static constexpr int32_t kImpossibleIntegerScore = 10000000;

  // Releases what the cache owns, never its frame source.
  virtual ~ScoreCacheInterface() = default;

  // Forgets every score and all per-utterance state.
  virtual void Reset() = 0;
  // The float cost of state on frame; float caches only.
  virtual float GetScore(int32_t frame, int32_t state) = 0;
  // The integer cost; integer caches only.
  virtual int32_t GetIntegerScore(int32_t frame, int32_t state) {
    LOG(FATAL) << "integer scores not supported";
    return kImpossibleIntegerScore;
  }
  // Frames, counted from 0, that can be scored now. num_input_frames is the
  // caller's source's NumFrames() (0: ask the source); final is true when no
  // more input comes for this utterance.
  virtual int32_t NumFramesReady(bool final, int32_t num_input_frames) = 0;
  // Number of state labels scored.
  virtual int32_t NumStates() const = 0;
  // The search is about to read scores of frame.
  virtual void SetCurrentFrame(int32_t frame) = 0;
  // The frame source read by the cache (not owned).
  virtual void SetFeatureSource(FeatureInterface<float>* source) = 0;
  // Integer cost units per unit of float cost; 1 for float caches.
  virtual int32_t IntegerScoreScale() const = 0;
  virtual bool UsesIntegerScores() const = 0;
  // True only for caches that read their costs straight out of the frames.
  virtual bool IsPassThrough() const { return false; }
  // Frame t's values as they came (NumStates() of them), or null for a
  // cache that computes its scores; pass-through caches hold such rows.
  virtual const float* GetScoreRow(int32_t frame) { return nullptr; }
  // The same row for a reader that reads `width` values from it: null unless
  // frame t holds exactly `width` values (a frame of another width is
  // reported through FrameStatus, as a state past the frame is). Caches
  // whose frames all have NumStates() values keep this default.
  virtual const float* GetScoreRowOfWidth(int32_t frame, int32_t width) {
    return width == NumStates() ? GetScoreRow(frame) : nullptr;
  }
  // OK, or why a frame read since the last SetFeatureSource could not be
  // scored (STREAM_INVALID_FRAME_DIMENSION, naming the frame, both sizes and
  // the model or slice).
  virtual Res FrameStatus() const { return Res(); }
};

}  // namespace speech

#endif  // SPEECH_DECODER_INTERFACES_SCORE_CACHE_INTERFACE_H_
