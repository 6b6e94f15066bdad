/*
 * Checks the adapter through a ScoreCacheInterface reference, once with float and once with int as
 * the native type. The read that matches the type must reach GetTypedScore, and the other must end
 * the process.
 */
#include "speech/decoder/score_cache/score_cache_adapter.h"

#include <cstdint>

#include "gtest/gtest.h"
#include "speech/decoder/interfaces/score_cache_interface.h"

namespace speech {
namespace {

// A cache whose score is frame * 100 + state, in its native type.
template <typename T>
class CountingCache : public ScoreCacheAdapter<T, ScoreCacheInterface> {
 public:
  T GetTypedScore(int32_t frame, int32_t state) override {
    return static_cast<T>(frame * 100 + state);
  }
  // Differs from 1 on purpose: the int test sees 1000 passed on, while the float test sees the
  // adapter answer 1 regardless.
  int32_t ScoreScale() const override { return 1000; }
  void Reset() override {}
  int32_t NumFramesReady(bool, int32_t n) override { return n; }
  int32_t NumStates() const override { return 10; }
  void SetCurrentFrame(int32_t) override {}
  void SetFeatureSource(FeatureInterface<float>*) override {}
};

TEST(ScoreCacheAdapterTest, FloatCacheServesFloatScores) {
  CountingCache<float> cache;
  ScoreCacheInterface& cache_interface = cache;
  // 2 * 100 + 3 = 203, so swapped arguments would show up as 302.
  EXPECT_EQ(cache_interface.GetScore(2, 3), 203.0f);
  EXPECT_EQ(cache_interface.IntegerScoreScale(), 1);
  EXPECT_FALSE(cache_interface.UsesIntegerScores());
  // Neither the adapter nor CountingCache overrides this, so it is the interface's default.
  EXPECT_FALSE(cache_interface.IsPassThrough());
  EXPECT_DEATH(cache_interface.GetIntegerScore(2, 3), "mismatch in score type");
}

TEST(ScoreCacheAdapterTest, IntegerCacheServesIntegerScores) {
  CountingCache<int> cache;
  ScoreCacheInterface& cache_interface = cache;
  EXPECT_EQ(cache_interface.GetIntegerScore(2, 3), 203);
  EXPECT_EQ(cache_interface.IntegerScoreScale(), 1000);
  EXPECT_TRUE(cache_interface.UsesIntegerScores());
  EXPECT_DEATH(cache_interface.GetScore(2, 3), "mismatch in score type");
}

}  // namespace
}  // namespace speech
