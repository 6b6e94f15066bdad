// Score caches that serve costs already computed upstream: element s of
// frame t of the frame source is the cost of state s, only rescaled. A raw
// cost at or above 1e20 (or NaN) is read as exactly 1e20. The selective
// cache leaves one state unscaled and adds a fixed offset to it instead.
// Every read is bounded by the width of the frame it reads (frames in the
// source's ring may differ): a state at or past that width reads as the
// impossible cost and FrameStatus reports it.
#ifndef SPEECH_DECODER_SCORE_CACHE_PASS_THROUGH_SCORE_CACHE_H_
#define SPEECH_DECODER_SCORE_CACHE_PASS_THROUGH_SCORE_CACHE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "speech/common/status.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace speech {

class PassThroughScoreCache : public ScoreCacheInterface {
 public:
  explicit PassThroughScoreCache(float scale) : scale_(scale) {}

  void Reset() override {}
  float GetScore(int32_t frame, int32_t state) override;
  // The source's frame count; both arguments are ignored.
  int32_t NumFramesReady(bool final, int32_t num_input_frames) override;
  // The source's frame dimension.
  int32_t NumStates() const override;
  void SetCurrentFrame(int32_t frame) override {}
  void SetFeatureSource(FeatureInterface<float>* source) override {
    source_ = source;
    frame_status_ = Res();
  }
  int32_t IntegerScoreScale() const override { return 1; }
  bool UsesIntegerScores() const override { return false; }
  bool IsPassThrough() const override { return true; }
  // Frame t's values as the source holds them, unscaled; valid while the
  // source holds frame t.
  const float* GetScoreRow(int32_t frame) override;
  // Frame t's row when frame t holds exactly width values; otherwise null,
  // and FrameStatus reports the frame's width.
  const float* GetScoreRowOfWidth(int32_t frame, int32_t width) override;
  // STREAM_INVALID_FRAME_DIMENSION once a read asked for a state at or past
  // the frame's length (the read gave the impossible cost) or for a row of
  // another width than the frame's (the read gave null).
  Res FrameStatus() const override { return frame_status_; }

  float scale() const { return scale_; }

 protected:
  // x, or exactly the impossible cost for x >= 1e20 and NaN.
  static bool IsPossible(float x) { return x < kImpossibleScore; }
  float RawScore(int32_t frame, int32_t state) const;
  const float* GetScoreRowOf(int32_t frame) const;
  // Records the first failed read of the frame source since SetFeatureSource.
  void ReportFrameWidth(int32_t frame, int32_t width,
                        const std::string& read) const;

 private:
  float scale_;
  FeatureInterface<float>* source_ = nullptr;
  mutable Res frame_status_;
};

class SelectivePassThroughScoreCache : public PassThroughScoreCache {
 public:
  SelectivePassThroughScoreCache(float scale, int32_t unscaled_state,
                                 float blank_offset)
      : PassThroughScoreCache(scale),
        unscaled_state_(unscaled_state),
        blank_offset_(blank_offset) {}

  float GetScore(int32_t frame, int32_t state) override;

  int32_t unscaled_state() const { return unscaled_state_; }
  float blank_offset() const { return blank_offset_; }

 private:
  int32_t unscaled_state_;
  float blank_offset_;
};

// Builds the cache that PassThroughScoreCacheParams selects; the manager is
// not used. The frame source is set later by the decoder.
vesko::Res CreatePassThroughScoreCache(const vesko::Params& params,
                                       const vesko::ResourceManager& manager,
                                       PassThroughScoreCache** out);

}  // namespace speech

namespace vesko {

// Stores the cache as a std::shared_ptr<speech::ScoreCacheInterface> session
// resource.
class PassThroughScoreCacheSessionResourceBuilder
    : public SessionResourceBuilderBase<speech::PassThroughScoreCache,
                                        speech::ScoreCacheInterface> {
 public:
  PassThroughScoreCacheSessionResourceBuilder();
};

}  // namespace vesko

#endif  // SPEECH_DECODER_SCORE_CACHE_PASS_THROUGH_SCORE_CACHE_H_
