/*
 * Runs the factory against small float and integer models loaded by the fixture. The first tests
 * take one successful path each and cast the cache to its concrete type to see which one was made
 * and with what settings. The later ones cover Init's refusals and the fatal checks in Create,
 * which depend on how far Init got.
 */
#include "speech/vesko3/decoder/score_cache_factory.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/decoder/score_cache/ondemand_score_cache.h"
#include "speech/decoder/score_cache/pass_through_score_cache.h"
#include "speech/vesko3/acoustic_model/testing/small_model_resources.h"
#include "speech/vesko3/acoustic_model/testing/small_models.h"
#include "speech/vesko3/acoustic_model/testing/vector_frame_source.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;

class ScoreCacheFactoryTest : public ::testing::Test {
 protected:
  // The "selected" entry serves the tests that ask for Gaussian selection; "float" and "integer"
  // also serve as each other's type mismatch.
  void SetUp() override {
    testing::BuildModelResources({{"float", "FloatAcousticModel", "float.bin"},
                                  {"selected", "FloatAcousticModel", "selected.bin"},
                                  {"integer", "IntegerAcousticModel", "quantized.bin"}},
                                 testing::SmallModelDir("score_cache_factory_test"), &manager_);
  }

  ResourceManager manager_;
};

TEST_F(ScoreCacheFactoryTest, FloatCostsMakeOndemandCaches) {
  ScoreCacheFactory factory;
  // Batch 5, 4 centroids and scale 0.1f reappear below as the cache's settings.
  ASSERT_TRUE(factory.Init(1, manager_, "selected", false, 5, 4, 0.1f).ok());
  testing::VectorFrameSource source(
      {{std::vector<float>(testing::kSmallDim, 0.0f)}});
  // Create returns an owning raw pointer, so each result goes straight into a unique_ptr.
  std::unique_ptr<speech::ScoreCacheInterface> cache(factory.Create(&source));
  auto* typed = dynamic_cast<speech::OndemandScoreCache*>(cache.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->batch_compute(), 5);
  EXPECT_EQ(typed->look_ahead(), 0);
  EXPECT_EQ(typed->scale(), 0.1f);
  EXPECT_NE(typed->selector(), nullptr);
  // The source holds a single frame, fewer than the batch of 5, and it is still reported ready.
  EXPECT_EQ(cache->NumFramesReady(true, 1), 1);
  cache->Reset();
  cache->SetCurrentFrame(0);
  // A loose bound: it shows that a score was produced without fixing its value.
  EXPECT_LT(cache->GetScore(0, 0), 1e20f);
  // Each Create makes its own scorer.
  std::unique_ptr<speech::ScoreCacheInterface> other(factory.Create(nullptr));
  EXPECT_NE(static_cast<speech::OndemandScoreCache*>(other.get())->scorer(),
            typed->scorer());
}

TEST_F(ScoreCacheFactoryTest, IntegerCostsMakeIntegerCaches) {
  ScoreCacheFactory factory;
  ASSERT_TRUE(factory.Init(0, manager_, "integer", false, 7, 0, 0.1f).ok());
  std::unique_ptr<speech::ScoreCacheInterface> cache(factory.Create(nullptr));
  auto* typed = dynamic_cast<OndemandIntegerScoreCache*>(cache.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->scale(), 102);  // 0.1f * 1024, truncated
  // This is 1 << mahal_frac_bits, so the quantized model has 8 fractional bits. It is independent
  // of the 102 above.
  EXPECT_EQ(cache->IntegerScoreScale(), 256);
  EXPECT_EQ(typed->selector(), nullptr);
}

TEST_F(ScoreCacheFactoryTest, SeparateScorerOfFloatCostsPassesCostsThrough) {
  ScoreCacheFactory factory;
  // With a separate scorer Init returns before the model lookup, so none has to be named.
  ASSERT_TRUE(factory.Init(1, manager_, "", true, 7, 0, 0.25f).ok());
  testing::VectorFrameSource source({{{4.0f, 8.0f}}});
  std::unique_ptr<speech::ScoreCacheInterface> cache(factory.Create(&source));
  ASSERT_TRUE(cache->IsPassThrough());
  // The second cost of the frame is 8.0, and 8.0 * 0.25 = 2.0 exactly.
  EXPECT_EQ(cache->GetScore(0, 1), 2.0f);
}

TEST_F(ScoreCacheFactoryTest, InitFailures) {
  // The inputs follow Init's argument order, leaving out the manager; the expected code and a part
  // of the message come last.
  struct Case {
    int cost_type;
    std::string model;
    bool separate;
    int32_t batch, centroids;
    float scale;
    int32_t code;
    std::string message;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Order matters in Init: the NaN case uses a separate scorer and still fails, because the scale
  // is checked before the early return. In the last case 3e6 * 1024 is about 3.07e9, beyond
  // 2147483647.
  const Case cases[] = {
      {2, "float", false, 7, 0, 0.1f, INITIALIZATION_ERROR, "Unknown cost type: 2"},
      {-1, "float", false, 7, 0, 0.1f, INITIALIZATION_ERROR, "Unknown cost type: -1"},
      {0, "integer", true, 7, 0, 0.1f, INITIALIZATION_ERROR,
       "separate scorer not supported for int cost"},
      {1, "", false, 7, 0, 0.1f, INITIALIZATION_ERROR, "acoustic_model_ref is required."},
      {1, "absent", false, 7, 0, 0.1f, RESOURCE_NOT_DEFINED, "Resource 'absent' not defined"},
      {1, "integer", false, 7, 0, 0.1f, RESOURCE_TYPE_MISMATCH, ""},
      {0, "float", false, 7, 0, 0.1f, RESOURCE_TYPE_MISMATCH, ""},
      {1, "float", false, 0, 0, 0.1f, INITIALIZATION_ERROR,
       "num_batch_frames must be at least 1, got 0"},
      {1, "selected", false, 17, 4, 0.1f, INITIALIZATION_ERROR,
       "num_batch_frames 17 exceeds the 16 frames"},
      {1, "float", false, 7, 0, 0.0f, INITIALIZATION_ERROR, "finite and positive"},
      {1, "float", false, 7, 0, -0.1f, INITIALIZATION_ERROR, "finite and positive"},
      {1, "float", false, 7, 0, inf, INITIALIZATION_ERROR, "finite and positive"},
      {1, "", true, 7, 0, std::nanf(""), INITIALIZATION_ERROR, "finite and positive"},
      {0, "integer", false, 7, 0, 3e6f, INITIALIZATION_ERROR, "beyond the int32 range"},
  };
  for (const Case& c : cases) {
    // A new factory for each case keeps an earlier implementation from affecting the next result.
    ScoreCacheFactory factory;
    Res status = factory.Init(c.cost_type, manager_, c.model, c.separate, c.batch,
                              c.centroids, c.scale);
    EXPECT_EQ(status.code(), c.code) << c.message;
    EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message));
  }
  // 16 frames fit the selection; without centroids the batch is free.
  ScoreCacheFactory factory;
  EXPECT_TRUE(factory.Init(1, manager_, "selected", false, 16, 4, 0.1f).ok());
  // The same factory is initialised again, which replaces its implementation. With 0 centroids the
  // window check that refused 17 frames above does not run.
  EXPECT_TRUE(factory.Init(1, manager_, "selected", false, 17, 0, 0.1f).ok());
}

// The expected texts tell two states apart: no implementation at all, or one without a model.
TEST_F(ScoreCacheFactoryTest, CreateWithoutAModelIsFatal) {
  ScoreCacheFactory never_initialised;
  EXPECT_DEATH(never_initialised.Create(nullptr), "impl_ != NULL");
  ScoreCacheFactory unknown;
  ASSERT_FALSE(unknown.Init(2, manager_, "float", false, 7, 0, 0.1f).ok());
  EXPECT_DEATH(unknown.Create(nullptr), "impl_ != NULL");
  ScoreCacheFactory separate;
  // Unlike the unknown cost type, this failure leaves an integer implementation behind, so Create
  // gets past the first check and dies at the model check.
  ASSERT_FALSE(separate.Init(0, manager_, "integer", true, 7, 0, 0.1f).ok());
  EXPECT_DEATH(separate.Create(nullptr), "acoustic_model_ != NULL");
}

}  // namespace
}  // namespace vesko
