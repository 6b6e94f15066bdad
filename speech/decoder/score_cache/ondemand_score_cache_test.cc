/*
 * Checks the score caches against fakes that record what they are asked to do. The fake scorer
 * produces costs from a formula and logs each batch request, so a test can tell a stored score
 * from a recomputed one; the fake selection logs the windows it is given. Most float tests go
 * through a fixture that sets the source and resets the cache before any frame is selected. The
 * remaining tests build caches directly to cover cost conversion, ownership and fatal argument
 * checks.
 */
#include "speech/decoder/score_cache/ondemand_score_cache.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace speech {
namespace {

using ::testing::ElementsAre;

// A frame source that only counts frames.
class CountSource : public FeatureInterface<float> {
 public:
  explicit CountSource(int32_t n) : n_(n) {}
  // Lets a test add frames between two SetCurrentFrame calls, as a live source would.
  void set_num_frames(int32_t n) { n_ = n; }
  int32_t NumFrames() const override { return n_; }
  int32_t Dimension() const override { return 1; }
  int32_t StartFrame() const override { return 0; }
  int32_t EndFrame() const override { return n_; }
  float FramePeriod() const override { return 0.01f; }
  int32_t GetFrame(int32_t, std::vector<float>*) const override { return 0; }
  int32_t GetFrame(int32_t, int32_t, std::vector<float>*) const override {
    return 0;
  }
  int32_t GetFramePointer(int32_t, const float**) const override { return 0; }
  int32_t GetFrameWithRegressionClass(int32_t, int32_t,
                                      const float**) const override {
    return 0;
  }
  float GetChannelValue(int32_t, int32_t) const override { return 0; }
  int32_t NumChannels() const override { return 1; }

 private:
  int32_t n_;
};

// One recorded ScoreFrames request. The frame range is half open, and mask is compared by address,
// so a match proves that the very row of the selection was handed on.
struct Call {
  int state, first, end;
  const uint16_t* mask;
  int modulus;
  bool operator==(const Call& o) const {
    return state == o.state && first == o.first && end == o.end &&
           mask == o.mask && modulus == o.modulus;
  }
};
// Lets the test framework print readable fields instead of raw bytes when a call list does not
// match.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "(" << c.state << ", " << c.first << ", " << c.end << ", "
            << c.mask << ", " << c.modulus << ")";
}

// A scorer whose raw cost of (state, frame) is raw(state, frame), and which
// records every ScoreFrames call.
template <typename T>
class CountingScorer : public AcousticScorerInterface<float, T> {
 public:
  CountingScorer(int states, std::function<T(int, int)> raw, bool* destroyed)
      : states_(states), raw_(std::move(raw)), destroyed_(destroyed) {}
  ~CountingScorer() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  AcousticScorerInterface<float, T>* Clone() const override { return nullptr; }
  void SetFrame(const std::vector<float>&) override {}
  void SetFeatureSource(FeatureInterface<float>* source) override {
    source_ = source;
  }
  // The single-state entry points are stubs returning T(); the cache obtains its costs through
  // ScoreFrames alone.
  T ScoreState(int) override { return T(); }
  T ScoreState(int, std::vector<T>*) override { return T(); }
  T ScoreState(int, const uint16_t*) override { return T(); }
  T ScoreState(int, const uint16_t*, std::vector<T>*) override { return T(); }
  T ScoreStateAtFrame(int, int, const uint16_t*, std::vector<T>*) override {
    return T();
  }
  T ScoreStateAtFrame(int, int) override { return T(); }
  T ScoreStateAtFrame(int, int, std::vector<T>*) override { return T(); }
  void ScoreFrames(int state, int first, int end, const uint16_t* mask_base,
                   int modulus, T* values) override {
    calls_.push_back({state, first, end, mask_base, modulus});
    // Output is indexed from the start of the batch, not by absolute frame: for first 7, frame 7
    // goes to values[0].
    for (int t = first; t < end; ++t) values[t - first] = raw_(state, t);
  }
  int NumStates() const override { return states_; }
  void ClearFrames() override {}
  void AddFrame(const std::vector<float>&, float) override {}

  std::vector<Call> calls_;
  FeatureInterface<float>* source_ = nullptr;

 private:
  int states_;
  std::function<T(int, int)> raw_;
  bool* destroyed_;
};

// A selection with one distinct activation row per state, that records its
// ComputeActivations calls.
class FakeSelection : public GaussSelectionInterface<float> {
 public:
  FakeSelection(int states, int modulus, bool* destroyed)
      : rows_(states), modulus_(modulus), destroyed_(destroyed) {}
  ~FakeSelection() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  GaussSelectionInterface* Clone() const override { return nullptr; }
  void SetCentroidCutoff(int) override {}
  void SetFeatureSource(FeatureInterface<float>* source) override {
    source_ = source;
  }
  const uint16_t* GetActivations(int state) const override {
    // Each state has its own element, so the returned address identifies the state.
    return &rows_[state];
  }
  int GetActivationsModulus() const override { return modulus_; }
  void CountActiveGaussians(int, int64_t*, int64_t*) const override {}
  int NumFramesComputed() const override { return 0; }
  void ComputeFrameActivations(const std::vector<float>&) override {}
  void ComputeActivations(int first, int needed, int available) override {
    // As the cache calls it, needed is the exclusive end of the window, already cut to the source,
    // and available is the source's frame count.
    computed_.push_back({first, needed, available});
  }

  std::vector<std::vector<int>> computed_;
  FeatureInterface<float>* source_ = nullptr;

 private:
  std::vector<uint16_t> rows_;
  int modulus_;
  bool* destroyed_;
};

// Raw float cost 1000 * frame + state.
float FrameCost(int state, int frame) { return 1000.0f * frame + state; }

// Member order matters: source and scorer are initialised before the cache that takes them, and
// the cache is destroyed first, deleting the scorer while the source still exists.
struct FloatFixture {
  explicit FloatFixture(int32_t frames, int32_t batch = 7, int32_t look_ahead = 0,
                        float scale = 1.0f)
      : source(frames),
        scorer(new CountingScorer<float>(4, FrameCost, nullptr)),
        cache(&source, scorer, nullptr, batch, look_ahead,
              /*owns_components=*/true, scale) {
    // The constructor stores the source in the cache only; this call also gives it to the scorer.
    cache.SetFeatureSource(&source);
    cache.Reset();
  }
  CountSource source;
  // Owned by the cache and kept here just to inspect the recorded calls.
  CountingScorer<float>* scorer;
  OndemandScoreCache cache;
};

TEST(OndemandScoreCacheTest, FramesReadyLeaveRoomForTheWindow) {
  struct Case {
    bool final;
    int32_t input, source, batch, look_ahead, ready;
  };
  // Before the end of input the result is input - (batch + look_ahead) + 1, or 0 if the window
  // does not fit: 20 - 7 + 1 = 14, and with look-ahead 9 - 9 + 1 = 1. With final set it is the
  // smaller of input and source, so 25 of 20 gives 20.
  const Case cases[] = {
      {false, 6, 20, 7, 0, 0},  {false, 7, 20, 7, 0, 1},
      {false, 20, 20, 7, 0, 14}, {true, 20, 20, 7, 0, 20},
      {false, 0, 9, 7, 0, 3},    // 0: ask the source
      {true, 25, 20, 7, 0, 20},  // never more than the source holds
      {false, 9, 20, 7, 2, 1},   // the look-ahead widens the window
      {false, 0, 0, 1, 0, 0},    {false, 1, 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    FloatFixture f(c.source, c.batch, c.look_ahead);
    EXPECT_EQ(f.cache.NumFramesReady(c.final, c.input), c.ready)
        << c.final << " " << c.input << " of " << c.source << ", batch "
        << c.batch << "+" << c.look_ahead;
  }
}

TEST(OndemandScoreCacheTest, OneScorerCallPerBatchCutAtTheEndOfInput) {
  FloatFixture f(5);
  ASSERT_EQ(f.cache.NumFramesReady(true, 5), 5);
  f.cache.SetCurrentFrame(0);
  EXPECT_EQ(f.cache.GetScore(0, 2), 2.0f);
  // The batch of 7 is cut to the 5 frames held, and without a selection the mask is null and the
  // modulus 0.
  EXPECT_THAT(f.scorer->calls_, ElementsAre(Call{2, 0, 5, nullptr, 0}));
  // Moving from frame 0 to 3 admits frames 7 to 9, which clears rows 0 to 2. Row 3 still holds
  // frame 3, hence no second call.
  f.cache.SetCurrentFrame(3);
  EXPECT_EQ(f.cache.GetScore(3, 2), 3002.0f);
  EXPECT_EQ(f.scorer->calls_.size(), 1u);
  EXPECT_EQ(f.scorer->source_, &f.source);
}

TEST(OndemandScoreCacheTest, EachFrameClearsOnlyTheRowThatEntersTheWindow) {
  FloatFixture f(20);
  f.cache.SetCurrentFrame(0);
  EXPECT_EQ(f.cache.GetScore(0, 1), 1.0f);
  EXPECT_EQ(f.cache.GetScore(0, 1), 1.0f);
  EXPECT_THAT(f.scorer->calls_, ElementsAre(Call{1, 0, 7, nullptr, 0}));
  // Frame 7 enters the window [1, 8) and takes row 0; rows 1 … 6 keep
  // frames 1 … 6.
  f.cache.SetCurrentFrame(1);
  EXPECT_EQ(f.cache.GetScore(1, 1), 1001.0f);
  EXPECT_EQ(f.cache.GetScore(6, 1), 6001.0f);
  EXPECT_EQ(f.scorer->calls_.size(), 1u);
  // Frames 8 to 13 enter and clear rows 1 to 6; row 0 was already cleared for frame 7 by the
  // previous step. The next read therefore scores a full new batch.
  f.cache.SetCurrentFrame(7);
  EXPECT_EQ(f.cache.GetScore(7, 1), 7001.0f);
  EXPECT_THAT(f.scorer->calls_, ElementsAre(Call{1, 0, 7, nullptr, 0},
                                            Call{1, 7, 14, nullptr, 0}));
  EXPECT_EQ(f.cache.GetScore(13, 1), 13001.0f);
  EXPECT_EQ(f.scorer->calls_.size(), 2u);
  // A jump of more than the ring clears every row.
  f.cache.SetCurrentFrame(19);
  EXPECT_EQ(f.cache.GetScore(19, 1), 19001.0f);
  EXPECT_EQ(f.scorer->calls_.size(), 3u);
  // After Reset every score is computed afresh, to the same value.
  f.cache.Reset();
  // Going back to frame 0 is valid only because Reset has set the last frame to -1.
  f.cache.SetCurrentFrame(0);
  EXPECT_EQ(f.cache.GetScore(0, 1), 1.0f);
  EXPECT_EQ(f.scorer->calls_.size(), 4u);
}

TEST(OndemandScoreCacheTest, LookAheadFramesReadInsideTheWindow) {
  FloatFixture f(20, /*batch=*/3, /*look_ahead=*/2);
  f.cache.SetCurrentFrame(0);
  // Frame 2 is inside the look-ahead: its batch covers frames 2 … 4.
  EXPECT_EQ(f.cache.GetScore(2, 0), 2000.0f);
  EXPECT_EQ(f.cache.GetScore(4, 0), 4000.0f);
  // Frame 0 was not part of the first batch, so it needs its own. That batch covers frames 0 to 2
  // and stores frame 2 again with the same value.
  EXPECT_EQ(f.cache.GetScore(0, 0), 0.0f);
  EXPECT_THAT(f.scorer->calls_, ElementsAre(Call{0, 2, 5, nullptr, 0},
                                            Call{0, 0, 3, nullptr, 0}));
}

TEST(OndemandScoreCacheTest, RawCostConversions) {
  struct FloatCase {
    float raw, scale, score;
  };
  // The threshold applies to the raw cost before scaling: 1e10 maps to 1e20 although half of it
  // would be below the limit, while 9.99e9 is scaled normally.
  const FloatCase float_cases[] = {
      {1e10f, 0.5f, 1e20f},
      {2e10f, 0.5f, 1e20f},
      {std::numeric_limits<float>::quiet_NaN(), 0.5f, 1e20f},
      {std::numeric_limits<float>::infinity(), 0.5f, 1e20f},
      {9.99e9f, 0.5f, 9.99e9f * 0.5f},
      {-3.0f, 0.25f, -0.75f},
  };
  for (const FloatCase& c : float_cases) {
    // A single frame cuts the batch of 7 to one value, so each case makes exactly one conversion.
    CountSource source(1);
    OndemandScoreCache cache(
        &source,
        new CountingScorer<float>(1, [&](int, int) { return c.raw; }, nullptr),
        nullptr, 7, 0, true, c.scale);
    cache.SetCurrentFrame(0);
    // Exact comparison works even for the NaN case, since the conversion replaces NaN with 1e20.
    EXPECT_EQ(cache.GetScore(0, 0), c.score) << c.raw;
  }
  struct IntCase {
    int raw, scale, score;
  };
  // Worked values: 9999999 >> 10 is 9765, times 512 is 4999680; 2048 >> 10 is 2, giving 1024; 1023
  // >> 10 is 0. The shift turns -9999999 into -9766, whose product with INT32_MAX lies far below
  // the int32 range and is clamped to INT32_MIN.
  const IntCase int_cases[] = {
      {9999999, 512, (9999999 >> 10) * 512},
      {10000000, 512, 10000000},
      {20000000, 512, 10000000},
      {-1, 341, -341},         // the shift rounds towards minus infinity
      {2048, 512, 1024},
      {1023, 512, 0},
      {9999999, INT32_MAX, INT32_MAX},  // clamped, not wrapped
      {-9999999, INT32_MAX, INT32_MIN},
  };
  for (const IntCase& c : int_cases) {
    CountSource source(1);
    vesko::OndemandIntegerScoreCache cache(
        &source, new CountingScorer<int>(1, [&](int, int) { return c.raw; }, nullptr),
        nullptr, c.scale, 7, 0, true);
    cache.SetCurrentFrame(0);
    EXPECT_EQ(cache.GetIntegerScore(0, 0), c.score) << c.raw << " x " << c.scale;
  }
}

TEST(OndemandScoreCacheTest, TypesAndScales) {
  CountSource source(1);
  vesko::OndemandIntegerScoreCache integer(
      &source, new CountingScorer<int>(3, [](int, int) { return 0; }, nullptr),
      nullptr, 512, 7, 0, true);
  // The reported scale is stored apart from the multiplier 512 given to the constructor, so 256
  // must come back unchanged.
  integer.set_score_scale(256);
  EXPECT_TRUE(integer.UsesIntegerScores());
  EXPECT_EQ(integer.IntegerScoreScale(), 256);
  EXPECT_EQ(integer.NumStates(), 3);
  EXPECT_FALSE(integer.IsPassThrough());
  FloatFixture f(1);
  EXPECT_FALSE(f.cache.UsesIntegerScores());
  EXPECT_EQ(f.cache.IntegerScoreScale(), 1);
  EXPECT_EQ(f.cache.NumStates(), 4);
}

TEST(OndemandScoreCacheTest, SelectionGetsTheWindowAndFeedsTheScorer) {
  bool scorer_gone = false, selection_gone = false;
  CountSource source(10);
  auto* scorer = new CountingScorer<float>(4, FrameCost, &scorer_gone);
  auto* selection = new FakeSelection(4, 16, &selection_gone);
  {
    // A null source is accepted here because construction does not read it; SetFeatureSource must
    // supply one before the first frame is selected.
    OndemandScoreCache cache(nullptr, scorer, selection, 7, 0, true, 1.0f);
    cache.SetFeatureSource(&source);
    EXPECT_EQ(scorer->source_, &source);
    EXPECT_EQ(selection->source_, &source);
    cache.Reset();
    cache.SetCurrentFrame(0);
    cache.SetCurrentFrame(1);
    source.set_num_frames(12);
    cache.SetCurrentFrame(6);
    // Each window ends at the smaller of frame + 7 and the frame count: 7, then 8, then min(13,
    // 12) = 12 after the source has grown.
    EXPECT_THAT(selection->computed_,
                ElementsAre(ElementsAre(0, 7, 10), ElementsAre(1, 8, 10),
                            ElementsAre(6, 12, 12)));
    // The batch from frame 6 is also cut at 12, and the scorer must receive state 3's activation
    // row together with the selection's modulus of 16.
    cache.GetScore(6, 3);
    EXPECT_THAT(scorer->calls_,
                ElementsAre(Call{3, 6, 12, selection->GetActivations(3), 16}));
  }
  // The flags outlive the scope above, so they can be read after the cache has deleted both
  // components.
  EXPECT_TRUE(scorer_gone);
  EXPECT_TRUE(selection_gone);
}

TEST(OndemandScoreCacheTest, ComponentsNotOwnedAreKept) {
  bool scorer_gone = false, selection_gone = false;
  CountingScorer<float> scorer(2, FrameCost, &scorer_gone);
  FakeSelection selection(2, 16, &selection_gone);
  {
    CountSource source(1);
    // A window of 16 frames equals the selection's modulus, the largest that the constructor
    // accepts. Both components live on the stack, so the cache must not delete them.
    OndemandScoreCache cache(&source, &scorer, &selection, 16, 0, false, 1.0f);
    EXPECT_EQ(cache.buf_size(), 16);
  }
  // These checks run before the two stack objects end, so a true flag could come only from the
  // cache.
  EXPECT_FALSE(scorer_gone);
  EXPECT_FALSE(selection_gone);
}

TEST(OndemandScoreCacheDeathTest, BrokenConstructionAndFramesAreFatal) {
  CountSource source(3);
  // Modulus 0 stands for no selection, which skips the modulus check and leaves the batch and
  // look-ahead checks to be tested alone.
  auto make = [&](int batch, int look_ahead, int modulus) {
    auto* selection = modulus > 0 ? new FakeSelection(1, modulus, nullptr) : nullptr;
    OndemandScoreCache cache(
        &source, new CountingScorer<float>(1, FrameCost, nullptr), selection,
        batch, look_ahead, true, 1.0f);
  };
  EXPECT_DEATH(make(0, 0, 0), "batch_compute_ >= 1");
  EXPECT_DEATH(make(7, -1, 0), "look_ahead_ >= 0");
  EXPECT_DEATH(make(17, 0, 16), "selector_->GetActivationsModulus\\(\\) >= buf_size_");
  // Batch and look-ahead count together: 15 + 2 = 17 rows exceed the 16 frames of activations,
  // although the batch alone would fit.
  EXPECT_DEATH(make(15, 2, 16), "selector_->GetActivationsModulus\\(\\) >= buf_size_");
  FloatFixture f(3);
  // With three frames held, the last valid index is 2.
  EXPECT_DEATH(f.cache.SetCurrentFrame(3), "frame < num_frames");
}

}  // namespace
}  // namespace speech
