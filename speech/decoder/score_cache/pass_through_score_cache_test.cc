/*
 * Exercises the score caches mostly through Build, which runs the real factory on hand-written
 * params. Each scoring test then sets a small source, reads costs and compares them with values
 * worked out from inverse_scale and blank_scale. The cache keeps only a raw pointer to its source,
 * so the local sources must outlive the reads. FixedFrames leaves FrameDimension to its base
 * class; frames of two widths are tested with vesko::FrameBuffer instead. The last two tests cover
 * factory errors and the session resource builder.
 */
#include "speech/decoder/score_cache/pass_through_score_cache.h"

#include <any>
#include <cmath>
#include <memory>
#include <limits>
#include <vector>

#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/decoder/pass_through_score_cache_params.pb.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/frame_buffer.h"

namespace speech {
namespace {

// A source holding fixed frames of one channel.
class FixedFrames : public FeatureInterface<float> {
 public:
  explicit FixedFrames(std::vector<std::vector<float>> frames)
      : frames_(std::move(frames)) {}
  int32_t NumFrames() const override { return frames_.size(); }
  // Width of the first frame; the empty case is split off because frames_[0] would not exist.
  int32_t Dimension() const override {
    return frames_.empty() ? 0 : frames_[0].size();
  }
  int32_t StartFrame() const override { return 0; }
  int32_t EndFrame() const override { return NumFrames(); }
  float FramePeriod() const override { return 0.01f; }
  int32_t GetFrame(int32_t k, std::vector<float>* out) const override {
    *out = frames_[k];
    return 0;
  }
  int32_t GetFrame(int32_t k, int32_t, std::vector<float>* out) const override {
    return GetFrame(k, out);
  }
  // Points into frames_, which does not change after construction, so the pointer lives as long as
  // the source.
  int32_t GetFramePointer(int32_t k, const float** out) const override {
    *out = frames_[k].data();
    return 0;
  }
  int32_t GetFrameWithRegressionClass(int32_t k, int32_t,
                                      const float** out) const override {
    return GetFramePointer(k, out);
  }
  // The cache itself does not call this; the fixed value only completes the interface.
  float GetChannelValue(int32_t, int32_t) const override { return 0.0f; }
  int32_t NumChannels() const override { return 1; }

 private:
  std::vector<std::vector<float>> frames_;
};

// Returns null when the factory fails, because out starts null and the factory writes it only on
// success. The local manager may die on return, since the factory does not use it.
std::unique_ptr<PassThroughScoreCache> Build(
    const vesko::PassThroughScoreCacheParams& cache, vesko::Res* res) {
  vesko::Params params;
  *params.MutableExtension(vesko::PassThroughScoreCacheParams::id) = cache;
  vesko::ResourceManager manager;
  PassThroughScoreCache* out = nullptr;
  *res = CreatePassThroughScoreCache(params, manager, &out);
  return std::unique_ptr<PassThroughScoreCache>(out);
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(PassThroughScoreCacheTest, ScalesAndMapsImpossibleCosts) {
  // Frame 0 holds one ordinary cost, the limit itself, two values above it and NaN. Frame 1 is
  // there to make the frame count 2.
  FixedFrames frames({{3.0f, 1e20f, 2e20f, kInf, kNan}, {1, 2, 3, 4, 5}});
  vesko::PassThroughScoreCacheParams params;
  // The scale is 1 / 2 = 0.5, which is exact in binary, so 3 * 0.5 can be compared with EXPECT_EQ.
  params.set_inverse_scale(2);
  params.set_blank_scale(5);  // no effect without unscaled_state
  vesko::Res res;
  auto cache = Build(params, &res);
  ASSERT_TRUE(res.ok());
  cache->SetFeatureSource(&frames);
  cache->Reset();
  EXPECT_EQ(dynamic_cast<SelectivePassThroughScoreCache*>(cache.get()),
            nullptr);
  EXPECT_EQ(cache->GetScore(0, 0), 1.5f);
  // NaN needs no case of its own: x < 1e20 is false for it, as it is for 1e20, 2e20 and infinity.
  for (int s = 1; s < 5; ++s) EXPECT_EQ(cache->GetScore(0, s), 1e20f) << s;
  // Rows bypass GetScore, so 3 is not halved and 2e20 is not brought down to 1e20.
  EXPECT_EQ(cache->GetScoreRow(0)[0], 3.0f);
  EXPECT_EQ(cache->GetScoreRow(0)[2], 2e20f);
  EXPECT_EQ(cache->NumFramesReady(false, 0), 2);
  EXPECT_EQ(cache->NumFramesReady(true, 5), 2);
  EXPECT_EQ(cache->NumStates(), 5);
  EXPECT_TRUE(cache->IsPassThrough());
  EXPECT_FALSE(cache->UsesIntegerScores());
  EXPECT_EQ(cache->IntegerScoreScale(), 1);
  // The cache does not override GetIntegerScore, so the call lands in the interface's fatal
  // default.
  EXPECT_DEATH(cache->GetIntegerScore(0, 0), "integer scores not supported");
}

TEST(PassThroughScoreCacheTest, SelectiveCacheOffsetsTheUnscaledState) {
  FixedFrames frames({{3.0f, 3.0f, 2e20f}});
  vesko::PassThroughScoreCacheParams params;
  params.set_inverse_scale(2);
  params.set_unscaled_state(0);
  vesko::Res res;
  auto cache = Build(params, &res);
  ASSERT_TRUE(res.ok());
  cache->SetFeatureSource(&frames);
  // State 0 skips the 0.5 scale and, with blank_scale unset, gets the offset log(1) = 0, so 3
  // stays 3. State 1 is scaled to 1.5.
  EXPECT_EQ(cache->GetScore(0, 0), 3.0f);
  EXPECT_EQ(cache->GetScore(0, 1), 1.5f);

  params.set_blank_scale(static_cast<float>(M_E));
  params.set_unscaled_state(2);
  // Scale, state and offset are fixed at construction, so each change of params needs a new cache,
  // and that cache needs its source set again.
  cache = Build(params, &res);
  ASSERT_TRUE(res.ok());
  cache->SetFeatureSource(&frames);
  // The unscaled state holds 2e20 here: the impossible test wins over the offset.
  EXPECT_EQ(cache->GetScore(0, 2), 1e20f);
  params.set_unscaled_state(1);
  cache = Build(params, &res);
  cache->SetFeatureSource(&frames);
  // 3 + log(e) is 4 only up to rounding, as e was cut to float first.
  EXPECT_NEAR(cache->GetScore(0, 1), 4.0f, 1e-6);
}

// A frame narrower than the state read (a gate's one-value frames, a
// network with fewer outputs than the graph has states) is not read past:
// the impossible cost, and FrameStatus names the frame until the next
// source.
TEST(PassThroughScoreCacheTest, StatePastTheFrameIsReportedNotRead) {
  FixedFrames narrow({{3.0f}});
  FixedFrames wide({{3.0f, 4.0f}});
  for (bool selective : {false, true}) {
    SCOPED_TRACE(selective);
    vesko::PassThroughScoreCacheParams params;
    // With scale 1 and a zero offset both classes return the raw value, so one set of expectations
    // serves both passes.
    params.set_inverse_scale(1);
    if (selective) params.set_unscaled_state(1);
    vesko::Res res;
    auto cache = Build(params, &res);
    ASSERT_TRUE(res.ok());
    cache->SetFeatureSource(&narrow);
    EXPECT_EQ(cache->GetScore(0, 0), 3.0f);
    EXPECT_TRUE(cache->FrameStatus().ok());
    EXPECT_EQ(cache->GetScore(0, 1), 1e20f);
    // A second failed read. The status keeps the first one, so the message below still names state
    // 1.
    EXPECT_EQ(cache->GetScore(0, -1), 1e20f);
    EXPECT_EQ(cache->FrameStatus().code(), vesko::STREAM_INVALID_FRAME_DIMENSION);
    EXPECT_STREQ(cache->FrameStatus().Message(),
                 "pass-through score cache: frame 0 has 1 values, the search "
                 "reads state 1");
    cache->SetFeatureSource(&wide);
    EXPECT_TRUE(cache->FrameStatus().ok());
    EXPECT_EQ(cache->GetScore(0, 1), 4.0f);
  }
}

// The decoder's ring may hold frames of two widths (a pipeline that
// changes its output): every read is bounded by the frame it reads, not by
// the oldest frame held.
TEST(PassThroughScoreCacheTest, ReadsAreBoundedByTheirOwnFrame) {
  const auto frame = [](std::vector<float> values) {
    auto f = std::make_shared<vesko::Frame>();
    f->channels[0] = std::move(values);
    return std::shared_ptr<const vesko::Frame>(f);
  };
  for (bool selective : {false, true}) {
    SCOPED_TRACE(selective);
    vesko::PassThroughScoreCacheParams params;
    // The scale is 1 / 0.5 = 2, so a raw 3 at state 2 reads as 6 in the plain cache and stays 3 in
    // the selective one.
    params.set_inverse_scale(0.5f);
    if (selective) params.set_unscaled_state(2);
    vesko::Res res;
    auto cache = Build(params, &res);
    ASSERT_TRUE(res.ok());

    // A wide oldest frame: the narrow frame after it is not read past.
    vesko::FrameBuffer wide_first(3);
    wide_first.AddFrame(frame({1, 2, 3}));
    wide_first.AddFrame(frame({4}));
    cache->SetFeatureSource(&wide_first);
    // NumStates follows the oldest frame, so state 2 looks valid here although frame 1 holds a
    // single value.
    EXPECT_EQ(cache->NumStates(), 3);
    EXPECT_EQ(cache->GetScore(0, 2), selective ? 3.0f : 6.0f);
    EXPECT_EQ(cache->GetScore(1, 0), 8.0f);
    EXPECT_TRUE(cache->FrameStatus().ok());
    EXPECT_EQ(cache->GetScore(1, 2), 1e20f);
    EXPECT_STREQ(cache->FrameStatus().Message(),
                 "pass-through score cache: frame 1 has 1 values, the search "
                 "reads state 2");

    // A narrow oldest frame: the wide frame after it is read in full.
    vesko::FrameBuffer narrow_first(3);
    narrow_first.AddFrame(frame({4}));
    narrow_first.AddFrame(frame({1, 2, 3}));
    // Setting the source also clears the error left by the read above, which the ok checks below
    // rely on.
    cache->SetFeatureSource(&narrow_first);
    // A bound taken from the oldest frame, of width 1, would have turned this read into 1e20.
    EXPECT_EQ(cache->GetScore(1, 2), selective ? 3.0f : 6.0f);
    EXPECT_TRUE(cache->FrameStatus().ok());

    // Rows: only of the frame's own width; another width is reported.
    EXPECT_EQ(cache->GetScoreRowOfWidth(1, 3)[2], 3.0f);
    EXPECT_EQ(cache->GetScoreRowOfWidth(0, 1)[0], 4.0f);
    EXPECT_TRUE(cache->FrameStatus().ok());
    EXPECT_EQ(cache->GetScoreRowOfWidth(0, 3), nullptr);
    EXPECT_EQ(cache->FrameStatus().code(), vesko::STREAM_INVALID_FRAME_DIMENSION);
    EXPECT_STREQ(cache->FrameStatus().Message(),
                 "pass-through score cache: frame 0 has 1 values, the search "
                 "reads a row of 3");
  }
}

TEST(PassThroughScoreCacheTest, FactoryFailures) {
  vesko::ResourceManager manager;
  PassThroughScoreCache* out = nullptr;
  vesko::Res res = CreatePassThroughScoreCache(vesko::Params(), manager, &out);
  EXPECT_EQ(res.code(), vesko::INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(),
               "params does not contain PassThroughScoreCacheParams");
  vesko::PassThroughScoreCacheParams zero;
  zero.set_inverse_scale(0);
  // Passes the extension check, so the error comes from the zero test in front of the division.
  auto cache = Build(zero, &res);
  EXPECT_EQ(cache, nullptr);
  EXPECT_STREQ(res.Message(), "invalid inverse_scale: 0");
}

TEST(PassThroughScoreCacheTest, BuilderStoresTheCacheAsSessionResource) {
  vesko::PassThroughScoreCacheSessionResourceBuilder builder;
  vesko::ResourceManager manager;
  vesko::Params params;
  params.MutableExtension(vesko::PassThroughScoreCacheParams::id)
      ->set_inverse_scale(4);
  ASSERT_TRUE(builder.Build("cache", params, &manager).ok());
  std::any holder;
  ASSERT_TRUE(manager.GetResource("cache", &holder).ok());
  // any_cast matches the stored type exactly, so this must name the interface pointer; a
  // shared_ptr to the concrete cache would throw.
  auto cache = std::any_cast<std::shared_ptr<ScoreCacheInterface>>(holder);
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->IsPassThrough());
  // The name "cache" is already taken, so a second build must fail with a negative code.
  EXPECT_EQ(builder.Build("cache", params, &manager).code() < 0, true);
  // A fresh name makes sure that the error comes from the factory and not from the name clash.
  EXPECT_EQ(builder.Build("other", vesko::Params(), &manager).code(),
            vesko::INITIALIZATION_ERROR);
}

}  // namespace
}  // namespace speech
