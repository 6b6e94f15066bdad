/*
 * Checks the weighted sum of score caches, first on caches put together by hand and then on ones
 * built by name from text-format params. Fake components return scripted costs, count their reads
 * and record the slice of the frame they were shown, so a test can tell a kept sum from a
 * recomputed one and a right slice from a shifted one. The tests with a frame buffer follow the
 * decoder's order: set the source, reset, add frames, set the current frame, then read scores.
 * Failures are checked through returned statuses, captured log entries and, for a null component,
 * process death.
 */
#include "speech/vesko3/combination/multi_stream_score_cache.h"

#include <any>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/combination/multi_stream_score_cache_resource.h"
#include "speech/vesko3/combination/multi_stream_score_cache_resource.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/decoder/frame_buffer.h"
#include "speech/vesko3/resource/resource_builder.h"

namespace vesko {
namespace {

using ::speech::TestLogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A component whose score of (frame, state) is score(frame, state); it
// counts its reads and keeps the slice it last saw of a frame.
template <typename T>
class FakeCache : public speech::ScoreCacheAdapter<T, speech::ScoreCacheInterface> {
 public:
  FakeCache(int32_t states, std::function<T(int32_t, int32_t)> score,
            int32_t scale = 1)
      : states_(states), score_(std::move(score)), scale_(scale) {}

  // Reads the frame both by copy and by pointer, so that tests can compare the two ways through
  // the slice view. The scripted score is returned even if the frame cannot be read; copied and
  // pointed then prove nothing about this frame.
  T GetTypedScore(int32_t frame, int32_t state) override {
    ++reads;
    if (source != nullptr && source->GetFrame(frame, &copied) == 0) {
      const float* p = nullptr;
      if (source->GetFramePointer(frame, &p) == 0) {
        pointed.assign(p, p + source->Dimension());
      }
    }
    return score_(frame, state);
  }
  int32_t ScoreScale() const override { return scale_; }
  void Reset() override { ++resets; }
  // A negative ready passes the number of input frames through; otherwise the scripted count wins
  // whatever the input.
  int32_t NumFramesReady(bool, int32_t n) override {
    return ready >= 0 ? ready : n;
  }
  int32_t NumStates() const override { return states_; }
  void SetCurrentFrame(int32_t frame) override { current = frame; }
  void SetFeatureSource(speech::FeatureInterface<float>* s) override {
    source = s;
  }
  Res FrameStatus() const override { return frame_status; }

  // Left public for the tests: the counters and the current frame are read back, while ready and
  // frame_status are set to script an answer.
  int reads = 0, resets = 0;
  int32_t current = -1, ready = -1;
  speech::FeatureInterface<float>* source = nullptr;
  std::vector<float> copied, pointed;
  Res frame_status;

 private:
  int32_t states_;
  std::function<T(int32_t, int32_t)> score_;
  int32_t scale_;
};

using FloatMulti = MultiStreamScoreCache<FloatScoreCacheParamType>;
using IntMulti = MultiStreamScoreCache<IntegerScoreCacheParamType>;

std::function<float(int32_t, int32_t)> Constant(float x) {
  return [x](int32_t, int32_t) { return x; };
}

// The sum is 10 * 1 + 4 * 0.5 = 12. Each computed sum costs one read per component, so the total
// number of reads shows whether a score was kept or combined again.
TEST(MultiStreamScoreCacheTest, WeightedSumCachedForTheCurrentFrameOnly) {
  FakeCache<float> a(3, Constant(10)), b(3, Constant(4));
  FloatMulti cache;
  ASSERT_TRUE(cache.AddComponent(0, 1, &a, 1.0f).ok());
  ASSERT_TRUE(cache.AddComponent(1, 1, &b, 0.5f).ok());
  cache.Reset();
  EXPECT_EQ(a.resets, 1);
  cache.SetCurrentFrame(0);
  EXPECT_EQ(b.current, 0);
  EXPECT_EQ(cache.GetScore(0, 2), 12.0f);
  EXPECT_EQ(cache.GetScore(0, 2), 12.0f);
  // The first call read both components; the second was answered from the kept sum.
  EXPECT_EQ(a.reads + b.reads, 2);
  // Another frame is recomputed on every read.
  EXPECT_EQ(cache.GetScore(1, 2), 12.0f);
  EXPECT_EQ(cache.GetScore(1, 2), 12.0f);
  // Frame 1 is not the current one, so its two calls add 2 * 2 reads to the first 2 and keep
  // nothing.
  EXPECT_EQ(a.reads + b.reads, 6);
  cache.SetCurrentFrame(1);
  EXPECT_EQ(cache.GetScore(1, 2), 12.0f);
  // SetCurrentFrame cleared the kept sums, so the first read of frame 1 as the current frame goes
  // to both components again.
  EXPECT_EQ(a.reads + b.reads, 8);
  EXPECT_FALSE(cache.UsesIntegerScores());
  EXPECT_EQ(cache.IntegerScoreScale(), 1);
  EXPECT_EQ(cache.NumStates(), 3);
}

// A component cost of 1e20 is "no score" for floats, and 10000000 is the same for integers. It
// must come out unchanged, not multiplied by its weight.
TEST(MultiStreamScoreCacheTest, NoScoreShortCutsTheSum) {
  FakeCache<float> a(2, Constant(1e20f)), b(2, Constant(4));
  FloatMulti cache;
  ASSERT_TRUE(cache.AddComponent(0, 1, &a, 0.5f).ok());
  ASSERT_TRUE(cache.AddComponent(1, 1, &b, 1.0f).ok());
  cache.SetCurrentFrame(0);
  // The weight of 0.5 would make this 5e19 if the cost were summed. The early return also leaves
  // the second component unread.
  EXPECT_EQ(cache.GetScore(0, 0), 1e20f);
  EXPECT_EQ(b.reads, 0);

  FakeCache<int> i(2, [](int32_t, int32_t) { return 10000000; }, 1024);
  FakeCache<int> j(2, [](int32_t, int32_t) { return 5; }, 256);
  IntMulti integer;
  ASSERT_TRUE(integer.AddComponent(0, 1, &i, 1.0f).ok());
  ASSERT_TRUE(integer.AddComponent(1, 1, &j, 1.0f).ok());
  integer.SetCurrentFrame(0);
  EXPECT_EQ(integer.GetIntegerScore(0, 1), 10000000);
  EXPECT_EQ(integer.GetIntegerScore(0, 1), 10000000);
  // A "no score" result is kept like any other sum: the second call does not read the component
  // again.
  EXPECT_EQ(i.reads, 1);
  EXPECT_EQ(j.reads, 0);
}

TEST(MultiStreamScoreCacheTest, NotANumberIsNoScore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // State 0 costs NaN in the first component; state 1 costs +inf there and
  // -inf in the second, so their sum is NaN; state 2 is ordinary.
  FakeCache<float> a(3, [&](int32_t, int32_t s) {
    return s == 0 ? nan : s == 1 ? inf : 2.0f;
  });
  FakeCache<float> b(3, [&](int32_t, int32_t s) {
    return s == 1 ? -inf : 3.0f;
  });
  FloatMulti cache;
  ASSERT_TRUE(cache.AddComponent(0, 1, &a, 1.0f).ok());
  ASSERT_TRUE(cache.AddComponent(1, 1, &b, 1.0f).ok());
  cache.SetCurrentFrame(0);
  EXPECT_EQ(cache.GetScore(0, 0), 1e20f);
  // NaN in the first component ends the loop before the second is read.
  EXPECT_EQ(b.reads, 0);
  // An infinity is not the "no score" value, so both components are read here and the NaN is
  // caught only after the loop, on the finished sum.
  EXPECT_EQ(cache.GetScore(0, 1), 1e20f);
  EXPECT_EQ(cache.GetScore(0, 2), 5.0f);
  // Frame 1 is not current, so this covers the path that returns the combined value without
  // keeping it.
  EXPECT_EQ(cache.GetScore(1, 0), 1e20f);
}

// The first component has scale 1024 and the second 256, so second costs count 1024 / 256 = 4
// times. In the second case 2048 * 0.5 + 100 * 2 * 4 = 1824. In the last, -2000000000 - 8000000000
// lies below the int32 range and is held at INT32_MIN.
TEST(MultiStreamScoreCacheTest, IntegerCostsInTheFirstComponentsUnits) {
  struct Case {
    int first, second;
    float w1, w2;
    int sum;
  };
  const Case cases[] = {
      {2048, 100, 1.0f, 1.0f, 2448},  // 100 in units of 256 is 400 of 1024
      {2048, 100, 0.5f, 2.0f, 1824},
      {-7, 0, 1.0f, 1.0f, -7},        // truncation toward zero
      {-2000000000, -2000000000, 1.0f, 1.0f, INT32_MIN},  // saturated
  };
  for (const Case& c : cases) {
    FakeCache<int> a(1, [&](int32_t, int32_t) { return c.first; }, 1024);
    FakeCache<int> b(1, [&](int32_t, int32_t) { return c.second; }, 256);
    IntMulti cache;
    ASSERT_TRUE(cache.AddComponent(0, 1, &a, c.w1).ok());
    ASSERT_TRUE(cache.AddComponent(1, 1, &b, c.w2).ok());
    EXPECT_TRUE(cache.UsesIntegerScores());
    // The sum is in the first component's units, so its scale is the one reported.
    EXPECT_EQ(cache.IntegerScoreScale(), 1024);
    cache.SetCurrentFrame(0);
    EXPECT_EQ(cache.GetIntegerScore(0, 0), c.sum) << c.first << " + " << c.second;
  }
}

// The minimum is kept as a running value: 10, then 8 at component 1, which logs, while 9 at
// component 2 is not below 8 and logs nothing. That is why exactly one entry is expected.
TEST(MultiStreamScoreCacheTest, FramesReadyIsTheSmallestCount) {
  FakeCache<float> a(1, Constant(0)), b(1, Constant(0)), c(1, Constant(0));
  a.ready = 10;
  b.ready = 8;
  c.ready = 9;
  FloatMulti cache;
  ASSERT_TRUE(cache.AddComponent(0, 1, &a, 1).ok());
  ASSERT_TRUE(cache.AddComponent(1, 1, &b, 1).ok());
  ASSERT_TRUE(cache.AddComponent(2, 1, &c, 1).ok());
  TestLogCapture log;
  EXPECT_EQ(cache.NumFramesReady(false, 12), 8);
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_THAT(log.entries()[0].text,
              HasSubstr("Score cache 1 has fewer frames: 8 vs. 10"));
}

// A component with more states than the first is logged and accepted, as its extra states are just
// not asked for. One with fewer is logged and refused.
TEST(MultiStreamScoreCacheTest, StateCountsFollowTheFirstComponent) {
  FakeCache<float> a(4, Constant(0)), more(5, Constant(0)), fewer(3, Constant(0));
  FloatMulti cache;
  ASSERT_TRUE(cache.AddComponent(0, 1, &a, 1).ok());
  TestLogCapture log;
  EXPECT_TRUE(cache.AddComponent(1, 1, &more, 1).ok());
  EXPECT_EQ(cache.NumStates(), 4);
  Res status = cache.AddComponent(2, 1, &fewer, 1);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_THAT(log.entries()[0].text,
              HasSubstr("Mismatched component score caches: different number "
                        "of model states (5 vs. 4)"));
  // The refusal comes before the component is appended, so the cache keeps its two earlier
  // components.
  EXPECT_EQ(cache.num_components(), 2u);
}

// Session resources: the component caches and then the multi-stream cache,
// built by name as a pipeline definition would.
class MultiStreamResourceTest : public ::testing::Test {
 protected:
  // The casts to shared_ptr<ScoreCacheInterface> matter: std::any records the type it is given,
  // and a shared_ptr<FakeCache> would fail the type check at lookup. "not_a_cache" is stored to
  // provoke that mismatch.
  void SetUp() override {
    // The cost depends on both frame and state, so a mix-up of the two arguments or a stale frame
    // changes the sum.
    a_ = std::make_shared<FakeCache<float>>(2, [](int32_t t, int32_t s) {
      return 10.0f * t + s;
    });
    b_ = std::make_shared<FakeCache<float>>(2, Constant(1));
    manager_.StoreResource("a", std::any(std::shared_ptr<speech::ScoreCacheInterface>(a_)));
    manager_.StoreResource("b", std::any(std::shared_ptr<speech::ScoreCacheInterface>(b_)));
    manager_.StoreResource("not_a_cache", std::any(std::make_shared<const int>(3)));
  }

  // Creates the builder by its registered name and stores the result as "multi" in manager_. A
  // failed instantiation and a failed build both come back as the returned status. Empty text
  // parses to params without the extension.
  Res Build(const std::string& text, const std::string& builder =
                                         "MultiStreamScoreCacheSessionResourceBuilder") {
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params));
    SessionResourceBuilder* raw = nullptr;
    Res status = ResourceManager::InstantiateSessionResourceBuilder(builder, &raw);
    // Takes ownership before the status is looked at, so neither return path leaks the builder.
    std::unique_ptr<SessionResourceBuilder> instance(raw);
    if (status.IsError()) return status;
    return instance->Build("multi", params, &manager_);
  }

  // The returned pointer is borrowed from manager_ and is null if "multi" was not built, so
  // callers that may see a failed build check it first.
  speech::ScoreCacheInterface* Multi() {
    speech::ScoreCacheInterface* cache = nullptr;
    EXPECT_TRUE(GetScoreCacheResource(manager_, "multi", &cache).ok());
    return cache;
  }

  std::shared_ptr<FakeCache<float>> a_, b_;
  ResourceManager manager_;
};

// Makes a one-channel frame in which each value equals its index, so the content of a slice
// reveals its offset: a slice from 39 must start with 39.
std::shared_ptr<const Frame> Ramp(int32_t n) {
  auto frame = std::make_shared<Frame>();
  frame->dimension = n;
  frame->Resize();
  frame->channels[0].assign(n, 0.0f);
  for (int32_t i = 0; i < n; ++i) frame->channels[0][i] = i;
  return frame;
}

// Neither component gives a size. The first gets 39 - 0 = 39 values from the next offset; the
// second takes the rest, 78 - 39 = 39, which is known only once a frame has arrived.
TEST_F(MultiStreamResourceTest, SlicesThroughTheDecodersCallingOrder) {
  ASSERT_TRUE(Build("[vesko.MultiStreamScoreCacheResourceParams.id] {"
                    " component { score_cache_ref: 'a' }"
                    " component { score_cache_ref: 'b' feature_offset: 39 weight: 2 }"
                    "}")
                  .ok());
  speech::ScoreCacheInterface* multi = Multi();
  ASSERT_NE(multi, nullptr);
  // Utterance start: a new, empty frame buffer, then Reset.
  FrameBuffer buffer(20);
  multi->SetFeatureSource(&buffer);
  multi->Reset();
  for (int t = 0; t < 3; ++t) buffer.AddFrame(Ramp(78));
  // The fakes pass the input count through, so all 3 added frames are ready.
  const int32_t ready = multi->NumFramesReady(false, buffer.NumFrames());
  ASSERT_EQ(ready, 3);
  for (int32_t t = 0; t < ready; ++t) {
    multi->SetCurrentFrame(t);
    // The first component has no weight in the params and counts once; the second adds 1 * 2. For
    // frame 2 and state 1 that is 21 + 2 = 23.
    EXPECT_EQ(multi->GetScore(t, 1), 10.0f * t + 1 + 2.0f);
  }
  std::vector<float> first(39), second(39);
  for (int i = 0; i < 39; ++i) {
    first[i] = i;
    second[i] = 39 + i;
  }
  // The recorded slices are those of the last frame read: values 0 to 38 for the first component
  // and 39 to 77 for the second.
  EXPECT_EQ(a_->copied, first);
  EXPECT_EQ(a_->pointed, first);
  EXPECT_EQ(b_->copied, second);
  EXPECT_EQ(b_->pointed, second);
  // Here source is the slice view handed to the component, not the buffer itself: it narrows the
  // dimension but still reports all 3 frames.
  EXPECT_EQ(a_->source->NumChannels(), 1);
  EXPECT_EQ(b_->source->NumFrames(), 3);
  // The next utterance's buffer keeps the lengths found on the first.
  FrameBuffer next(20);
  multi->SetFeatureSource(&next);
  // The new buffer holds no frame yet, so 39 can only come from the length learned on the previous
  // source.
  EXPECT_EQ(b_->source->Dimension(), 39);
}

TEST_F(MultiStreamResourceTest, SizesOffsetsAndReferences) {
  // An empty message matches every text, so those cases check the code alone. In the case with
  // offsets 10 and 4 the first size is derived as 4 - 10 = -6.
  struct Case {
    std::string components;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"component { score_cache_ref: 'a' feature_size: 5 }"
       " component { score_cache_ref: 'b' feature_offset: 5 feature_size: 7 }",
       speech::SUCCESS, ""},
      {"component { score_cache_ref: 'missing' }", RESOURCE_NOT_DEFINED,
       "Resource 'missing' not defined"},
      {"component { score_cache_ref: 'a' }"
       " component { score_cache_ref: 'not_a_cache' }",
       RESOURCE_TYPE_MISMATCH, ""},
      {"component { score_cache_ref: 'a' feature_offset: -1 }",
       INITIALIZATION_ERROR, "must not be negative"},
      {"component { score_cache_ref: 'a' feature_size: -2 }",
       INITIALIZATION_ERROR, "must not be negative"},
      {"component { score_cache_ref: 'a' feature_offset: 10 }"
       " component { score_cache_ref: 'b' feature_offset: 4 }",
       INITIALIZATION_ERROR, "must not be negative"},
      {"", INITIALIZATION_ERROR, "has no component"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh manager for each case keeps results apart, while the components stay in the
    // fixture's manager.
    ResourceManager session;
    session.set_parent(&manager_);  // components found through the parent
    Params params;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "[vesko.MultiStreamScoreCacheResourceParams.id] {" + c.components + "}",
        &params));
    SessionResourceBuilder* raw = nullptr;
    ASSERT_TRUE(ResourceManager::InstantiateSessionResourceBuilder(
                    "MultiStreamScoreCacheSessionResourceBuilder", &raw)
                    .ok());
    std::unique_ptr<SessionResourceBuilder> builder(raw);
    Res status = builder->Build("multi" + std::to_string(n++), params, &session);
    EXPECT_EQ(status.code(), c.code) << c.components;
    EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message)) << c.components;
    if (c.code == speech::SUCCESS) {
      std::any holder;
      // The name is fixed to "multi0", so the one successful case has to stay first in the table.
      ASSERT_TRUE(session.GetResource("multi0", &holder).ok());
      auto cache = std::any_cast<std::shared_ptr<speech::ScoreCacheInterface>>(holder);
      // The static_cast relies on the float builder having been used above; nothing checks the
      // type at run time.
      auto* typed = static_cast<FloatMulti*>(cache.get());
      EXPECT_EQ(typed->component(0).feature_length(), 5);
      EXPECT_EQ(typed->component(1).feature_offset(), 5);
      EXPECT_EQ(typed->component(1).feature_length(), 7);
    }
  }
  // Here the extension itself is absent, unlike the last table case, where it is present but lists
  // no component. The two give different messages.
  Res status = Build("");
  EXPECT_STREQ(status.Message(),
               "Invalid params - does not contain MultiStreamScoreCacheResourceParams");
}

// With a single component the scale ratio is 64 / 64 = 1, so the cost of 7 and the scale of 64
// must come through unchanged.
TEST_F(MultiStreamResourceTest, IntegerBuilderMakesAnIntegerCache) {
  auto i = std::make_shared<FakeCache<int>>(2, [](int32_t, int32_t) { return 7; }, 64);
  manager_.StoreResource("i", std::any(std::shared_ptr<speech::ScoreCacheInterface>(i)));
  ASSERT_TRUE(Build("[vesko.MultiStreamScoreCacheResourceParams.id] {"
                    " component { score_cache_ref: 'i' } }",
                    "MultiStreamIntegerScoreCacheSessionResourceBuilder")
                  .ok());
  speech::ScoreCacheInterface* multi = Multi();
  EXPECT_TRUE(multi->UsesIntegerScores());
  EXPECT_EQ(multi->IntegerScoreScale(), 64);
  multi->SetCurrentFrame(0);
  EXPECT_EQ(multi->GetIntegerScore(0, 1), 7);
}

// Components over values 0 to 12 and 13 to the end, fed frames of every
// width in the decoder's calling order (the buffer empty at
// SetFeatureSource): a frame that does not hold a slice, or leaves it empty,
// is a status naming the component, its slice and both sizes.
TEST(MultiStreamScoreCacheTest, FramesThatDoNotHoldASliceAreAStatus) {
  const struct {
    int32_t width;
    std::string message;  // empty: the frame fits
    int64_t rest;         // the second slice's length once known
  } cases[] = {
      {1,
       "multi-stream score cache component 0 (values 0 to 12): frame 0 holds 1 "
       "values, the slice of values 0 to 12 needs 13",
       0},
      {0,
       "multi-stream score cache component 0 (values 0 to 12): frame 0 holds 0 "
       "values, the slice of values 0 to 12 needs 13",
       0},
      {13,
       "multi-stream score cache component 1 (values from 13): frame 0 holds 13 "
       "values, the slice from value 13 is empty",
       0},
      {26, "", 13},
      {39, "", 26},
  };
  // Component 0 needs 13 values whatever the width; component 1 gets width - 13, so 26 leaves it
  // 13 and 39 leaves it 26. At widths 0 and 1 neither slice fits, and the status names the first
  // component because FrameStatus stops at the first failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    FakeCache<float> a(2, Constant(1)), b(2, Constant(2));
    FloatMulti cache;
    ASSERT_TRUE(cache.AddComponent(0, 13, &a, 1).ok());
    ASSERT_TRUE(cache.AddComponent(13, 0, &b, 1).ok());
    FrameBuffer buffer(4);
    cache.SetFeatureSource(&buffer);
    cache.Reset();
    buffer.AddFrame(Ramp(c.width));
    cache.SetCurrentFrame(0);
    // The fakes return 1 and 2 whatever the frame holds, so the sum looks normal even for a frame
    // that does not fit. Only FrameStatus tells the difference, and it is asked after the read.
    EXPECT_EQ(cache.GetScore(0, 1), 3.0f);
    const Res status = cache.FrameStatus();
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(b.copied.size(), static_cast<size_t>(c.rest));
      EXPECT_EQ(b.pointed, b.copied);
      EXPECT_EQ(b.copied[0], 13.0f);
    } else {
      EXPECT_EQ(status.code(), STREAM_INVALID_FRAME_DIMENSION);
      EXPECT_EQ(status.Message(), c.message);
    }
    // The open-ended length stays 0 until a frame leaves something for the slice.
    EXPECT_EQ(cache.component(1).feature_length(), c.rest);
  }
  // A component's own failure (its model does not fit the slice) is named
  // by its position; a new source starts with a clean slice view.
  FakeCache<float> a(2, Constant(1)), b(2, Constant(2));
  FloatMulti cache;
  ASSERT_TRUE(cache.AddComponent(0, 13, &a, 1).ok());
  ASSERT_TRUE(cache.AddComponent(13, 13, &b, 1).ok());
  // This failure is the component's own. The sum only puts the position and the slice in front of
  // it; with a fixed size the slice ends at 13 + 13 - 1 = 25.
  b.frame_status = Res(STREAM_INVALID_FRAME_DIMENSION, "its model needs 20");
  EXPECT_EQ(cache.FrameStatus().Message(),
            std::string("multi-stream score cache component 1 (values 13 to 25): "
                        "its model needs 20"));
  // Cleared so that the statuses below can come only from the slice views.
  b.frame_status = Res();
  FrameBuffer narrow(4);
  narrow.AddFrame(Ramp(5));
  cache.SetFeatureSource(&narrow);
  // The read makes the view look at the 5-value frame. No frame has been made current, so each
  // GetScore here reaches the components instead of a kept sum.
  cache.GetScore(0, 0);
  EXPECT_FALSE(cache.FrameStatus().ok());
  FrameBuffer wide(4);
  wide.AddFrame(Ramp(26));
  cache.SetFeatureSource(&wide);
  // Asked before any read of the new source: the failure on the narrow buffer must already be
  // gone.
  EXPECT_TRUE(cache.FrameStatus().ok());
  cache.GetScore(0, 0);
  // The 26 values hold both slices, 0 to 12 and 13 to 25, so reading the frame leaves the status
  // ok.
  EXPECT_TRUE(cache.FrameStatus().ok());
}

// AddComponent checks the pointer before it asks for the state count, so a null cache ends the
// process with this message instead of being dereferenced.
TEST(MultiStreamScoreCacheDeathTest, NullComponentIsFatal) {
  EXPECT_DEATH(FloatMulti().AddComponent(0, 1, nullptr, 1),
               "'cache' Must be non NULL");
}

}  // namespace
}  // namespace vesko
