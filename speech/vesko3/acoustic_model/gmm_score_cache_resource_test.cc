/*
 * Drives the two score-cache session builders end to end: parameters arrive as text, a builder is
 * instantiated by its name, and the cache it stores in a session manager is fetched back and used.
 * The small models live in one shared manager that is the parent of the session managers, so a
 * build resolves its model reference through the parent. Caches are then read in a fixed order:
 * feature source, Reset, current frame, score. Expected costs come from a scorer cloned directly
 * from the same model, so cache and model are compared over identical frames.
 */
#include "speech/vesko3/acoustic_model/gmm_score_cache_resource.h"

#include <any>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/acoustic_model/gmm_score_cache_resource_params.pb.h"
#include "speech/vesko3/acoustic_model/mmap_gauss_selection.h"
#include "speech/vesko3/acoustic_model/testing/small_model_resources.h"
#include "speech/vesko3/acoustic_model/testing/small_models.h"
#include "speech/vesko3/acoustic_model/testing/vector_frame_source.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using testing::VectorFrameSource;

// Names under which the builders are looked up at run time; a misspelling shows up as an error
// status, not as a compile error.
constexpr char kFloatBuilder[] = "GmmScoreCacheSessionResourceBuilder";
constexpr char kIntegerBuilder[] = "GmmIntegerScoreCacheSessionResourceBuilder";

// Frame t holds one class whose kSmallDim values are 0.5 * t, so frames differ and a score can be
// tied to its frame: frame 0 is all 0, frame 6 all 3.0.
VectorFrameSource Frames(int n) {
  std::vector<std::vector<std::vector<float>>> frames;
  for (int t = 0; t < n; ++t) {
    frames.push_back({std::vector<float>(testing::kSmallDim, 0.5f * t)});
  }
  return VectorFrameSource(frames);
}

// The shared manager holds "float" (no selection), "selected" (a float model
// with 20 centroids), "hybrid" and "integer"; each session manager has it
// as parent.
class GmmScoreCacheResourceTest : public ::testing::Test {
 protected:
  // "hybrid" and "integer" read the same quantized.bin, so they differ in how costs are handed out
  // and not in their tables.
  void SetUp() override {
    testing::BuildModelResources({{"float", "FloatAcousticModel", "float.bin"},
                                  {"selected", "FloatAcousticModel", "selected.bin"},
                                  {"hybrid", "HybridIntegerAcousticModel", "quantized.bin"},
                                  {"integer", "IntegerAcousticModel", "quantized.bin"}},
                                 testing::SmallModelDir("gmm_score_cache_resource_test"),
                                 &shared_);
    session_.set_parent(&shared_);
  }

  // Builds the session resource name with the builder from the extension's
  // fields given as text; on success *out is the stored cache.
  Res Build(const std::string& builder, const std::string& fields,
            speech::ScoreCacheInterface** out = nullptr,
            ResourceManager* session = nullptr, const std::string& name = "cache") {
    // A null session means the fixture's own; SessionsGetIndependentCaches passes a second manager
    // to build the same name again.
    if (session == nullptr) session = &session_;
    Params params;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "[vesko.GmmScoreCacheResourceParams.id] {" + fields + "}", &params));
    SessionResourceBuilder* raw = nullptr;
    Res status = ResourceManager::InstantiateSessionResourceBuilder(builder, &raw);
    // Ownership is taken before the status is looked at, so the early return below cannot leak a
    // builder.
    std::unique_ptr<SessionResourceBuilder> instance(raw);
    if (status.IsError()) return status;
    status = instance->Build(name, params, session);
    if (status.ok() && out != nullptr) {
      // The holder's shared_ptr is gone at the end of this block. *out is then a plain pointer
      // kept alive by the session's manager, so it must not be used after that manager.
      std::any holder;
      EXPECT_TRUE(session->GetResource(name, &holder).ok());
      *out = std::any_cast<std::shared_ptr<speech::ScoreCacheInterface>>(holder).get();
    }
    return status;
  }

  // Reference cost of one state at one frame, taken without any cache. It scores the one-frame
  // range [frame, frame + 1) on a fresh clone, so the model's own scorer keeps whatever source it
  // has. The mask is null, which selects unmasked scoring, where the modulus of 0 is not used.
  template <typename S>
  static S RawCost(const speech::AcousticModelInterface<float, S>& model,
                   speech::FeatureInterface<float>* source, int state, int frame) {
    std::unique_ptr<speech::AcousticScorerInterface<float, S>> scorer(
        model.GetScorer()->Clone());
    scorer->SetFeatureSource(source);
    S value{};
    scorer->ScoreFrames(state, frame, frame + 1, nullptr, 0, &value);
    return value;
  }

  // Declared before session_, and so destroyed after it: the parent outlives the manager that
  // points to it.
  ResourceManager shared_;
  ResourceManager session_;
};

// With just a model reference given, the batch is 7 frames, the look-ahead 0 and the scale 1.
// Scale 1 is what lets the last check compare the cached cost with the raw one for exact equality.
TEST_F(GmmScoreCacheResourceTest, DefaultsMakeAPlainFloatCache) {
  speech::ScoreCacheInterface* cache = nullptr;
  ASSERT_TRUE(Build(kFloatBuilder, "gauss_model_ref: 'float'", &cache).ok());
  auto* typed = dynamic_cast<speech::OndemandScoreCache*>(cache);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->batch_compute(), 7);
  EXPECT_EQ(typed->look_ahead(), 0);
  EXPECT_EQ(typed->scale(), 1.0f);
  EXPECT_EQ(typed->selector(), nullptr);
  EXPECT_TRUE(typed->owns_components());
  EXPECT_EQ(cache->NumStates(), 3);
  EXPECT_FALSE(cache->UsesIntegerScores());

  // Read through the decoder's calling order, the cost is the model's.
  VectorFrameSource source = Frames(7);
  cache->SetFeatureSource(&source);
  cache->Reset();
  // Exactly one batch of 7 frames is there and the flag is false: one frame is ready, not seven.
  // FramesThatDoNotFitTheModelAreAStatus passes true and gets all of its frames.
  ASSERT_EQ(cache->NumFramesReady(false, 7), 1);
  cache->SetCurrentFrame(0);
  const speech::AcousticModelInterface<float, float>* model = nullptr;
  ASSERT_TRUE(shared_.GetResource("float", &model).ok());
  EXPECT_EQ(cache->GetScore(0, 2), RawCost(*model, &source, 2, 0));
}

// The float scale is 1 / lm_weight. The integer scale is the same value with 10 fraction bits, cut
// toward zero: weight 3 gives 1024 / 3 = 341.33, hence 341.
TEST_F(GmmScoreCacheResourceTest, ScalesFollowTheLmWeight) {
  struct Case {
    float lm_weight, float_scale;
    int32_t integer_scale;
  };
  const Case cases[] = {{1, 1.0f, 1024}, {2, 0.5f, 512}, {3, 1.0f / 3, 341},
                        {0.5f, 2.0f, 2048}};
  // Makes the resource names distinct (f0, i0, f1, i1 and so on), because a second build under a
  // taken name is refused. It advances in the integer build, so both builds of a case share a
  // number.
  int n = 0;
  for (const Case& c : cases) {
    const std::string weight = " lm_weight: " + std::to_string(c.lm_weight);
    speech::ScoreCacheInterface* cache = nullptr;
    // The float cache is built over the hybrid model here: that model hands out float costs, so it
    // is accepted where a float model is expected.
    ASSERT_TRUE(Build(kFloatBuilder, "gauss_model_ref: 'hybrid'" + weight, &cache,
                      nullptr, "f" + std::to_string(n))
                    .ok());
    EXPECT_EQ(static_cast<speech::OndemandScoreCache*>(cache)->scale(),
              c.float_scale);
    ASSERT_TRUE(Build(kIntegerBuilder, "gauss_model_ref: 'integer'" + weight,
                      &cache, nullptr, "i" + std::to_string(n++))
                    .ok());
    auto* integer = static_cast<OndemandIntegerScoreCache*>(cache);
    EXPECT_EQ(integer->scale(), c.integer_scale) << c.lm_weight;
    EXPECT_TRUE(cache->UsesIntegerScores());
    EXPECT_EQ(cache->IntegerScoreScale(), 256);  // 8 fraction bits
  }
  // The integer cost: (raw >> 10) times the scale.
  speech::ScoreCacheInterface* cache = nullptr;
  ASSERT_TRUE(Build(kIntegerBuilder, "gauss_model_ref: 'integer' lm_weight: 2",
                    &cache, nullptr, "read")
                  .ok());
  VectorFrameSource source = Frames(3);
  cache->SetFeatureSource(&source);
  cache->Reset();
  cache->SetCurrentFrame(0);
  const IntegerAcousticModel* model = nullptr;
  ASSERT_TRUE(shared_.GetResource("integer", &model).ok());
  const int raw = RawCost<int>(*model, &source, 2, 0);
  // The shift comes before the multiplication, so the low 10 bits are lost first. A raw cost of
  // 5000 gives 4 * 512 = 2048, whereas multiplying first would give 2500.
  EXPECT_EQ(cache->GetIntegerScore(0, 2), (raw >> 10) * 512);
}

// A selection needs both a positive centroid count and a model that has one. The first build asks
// a model without a selection, the second does not ask a model that has one, and both end with a
// null selector.
TEST_F(GmmScoreCacheResourceTest, SelectionOnlyWhenAskedForAndPresent) {
  speech::ScoreCacheInterface* cache = nullptr;
  ASSERT_TRUE(Build(kFloatBuilder,
                    "gauss_model_ref: 'float' gauss_selection_centroids: 16", &cache)
                  .ok());
  EXPECT_EQ(static_cast<speech::OndemandScoreCache*>(cache)->selector(), nullptr);
  ASSERT_TRUE(Build(kFloatBuilder, "gauss_model_ref: 'selected'", &cache, nullptr,
                    "unselected")
                  .ok());
  EXPECT_EQ(static_cast<speech::OndemandScoreCache*>(cache)->selector(), nullptr);
  ASSERT_TRUE(Build(kFloatBuilder,
                    "gauss_model_ref: 'selected' gauss_selection_centroids: 5 "
                    "num_batch_frames: 16",
                    &cache, nullptr, "selected")
                  .ok());
  auto* typed = static_cast<speech::OndemandScoreCache*>(cache);
  ASSERT_NE(typed->selector(), nullptr);
  const speech::AcousticModelInterface<float, float>* model = nullptr;
  ASSERT_TRUE(shared_.GetResource("selected", &model).ok());
  EXPECT_NE(typed->selector(), model->GetGaussSelection());  // a clone
  using FloatSelection = MMapGaussSelection<float, float>;
  // The cast goes to the concrete selection type because the cutoff is read through its own
  // accessor; the 5 is the count from the build's parameters.
  EXPECT_EQ(static_cast<const FloatSelection*>(typed->selector())->centroid_cutoff(),
            5);
  // The ring is the batch plus the look-ahead, 16 + 0, which is the largest that the selection's
  // activation ring still takes.
  EXPECT_EQ(typed->buf_size(), 16);
  // Scores through the selection, over a whole batch.
  VectorFrameSource source = Frames(16);
  cache->SetFeatureSource(&source);
  cache->Reset();
  ASSERT_EQ(cache->NumFramesReady(false, 16), 1);
  cache->SetCurrentFrame(0);
  // 1e20 is the cost of a state with no evaluated component, so a lower value shows that the
  // selection left at least one component of state 1 active in frame 0.
  EXPECT_LT(cache->GetScore(0, 1), 1e20f);
}

TEST_F(GmmScoreCacheResourceTest, ParametersACacheCannotBeBuiltWithAreRefused) {
  struct Case {
    const char* builder;
    std::string fields;
    int32_t code;
    std::string message;
  };
  // The two tiny weights fail for different reasons. For 1e-10 the integer scale would be 1024 /
  // 1e-10, about 1e13, far above 2147483647. For 1e-45 the reciprocal is beyond the largest float,
  // about 3.4e38, so the float scale is infinite. The nan row needs a check that refuses whatever
  // is not greater than 0, since nan <= 0 is false. The last two rows pair a builder with a model
  // of the other cost type.
  const Case cases[] = {
      {kFloatBuilder, "gauss_model_ref: 'float' num_batch_frames: 0",
       INITIALIZATION_ERROR, "GmmScoreCache: num_batch_frames must be at least 1, got 0"},
      {kIntegerBuilder, "gauss_model_ref: 'integer' num_batch_frames: -3",
       INITIALIZATION_ERROR, "num_batch_frames must be at least 1, got -3"},
      {kFloatBuilder,
       "gauss_model_ref: 'selected' gauss_selection_centroids: 4 num_batch_frames: 17",
       INITIALIZATION_ERROR,
       "GmmScoreCache: num_batch_frames 17 exceeds the 16 frames the Gaussian "
       "selection keeps"},
      {kFloatBuilder, "gauss_model_ref: 'float' lm_weight: 0", INITIALIZATION_ERROR,
       "lm_weight must be positive, got 0"},
      {kFloatBuilder, "gauss_model_ref: 'float' lm_weight: -2", INITIALIZATION_ERROR,
       "lm_weight must be positive, got -2"},
      {kIntegerBuilder, "gauss_model_ref: 'integer' lm_weight: nan",
       INITIALIZATION_ERROR, "lm_weight must be positive, got nan"},
      {kIntegerBuilder, "gauss_model_ref: 'integer' lm_weight: 1e-10",
       INITIALIZATION_ERROR, "beyond the int32 range"},
      {kFloatBuilder, "gauss_model_ref: 'float' lm_weight: 1e-45",
       INITIALIZATION_ERROR, "not finite"},
      {kFloatBuilder, "gauss_model_ref: 'absent'", RESOURCE_NOT_DEFINED,
       "Resource 'absent' not defined"},
      {kFloatBuilder, "", RESOURCE_NOT_DEFINED, "Resource '' not defined"},
      {kFloatBuilder, "gauss_model_ref: 'integer'", RESOURCE_TYPE_MISMATCH, ""},
      {kIntegerBuilder, "gauss_model_ref: 'hybrid'", RESOURCE_TYPE_MISMATCH, ""},
  };
  // These builds share the default name "cache" and the same session, so a refused build must not
  // leave a resource behind under that name.
  for (const Case& c : cases) {
    Res status = Build(c.builder, c.fields);
    EXPECT_EQ(status.code(), c.code) << c.fields;
    EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message)) << c.fields;
  }
  // Built under the name the refused cases used, so success here also shows that the name is still
  // free. A batch of 17, refused above with a selection, is accepted without one.
  speech::ScoreCacheInterface* cache = nullptr;
  // Without a selection the batch has no upper bound.
  ASSERT_TRUE(Build(kFloatBuilder, "gauss_model_ref: 'float' num_batch_frames: 17",
                    &cache)
                  .ok());
  // The name is now taken by the previous build, so otherwise valid parameters are refused.
  EXPECT_EQ(Build(kFloatBuilder, "gauss_model_ref: 'float'").code(),
            DUPLICATE_RESOURCE);
  // Build writes the extension into whatever it parses, so parameters without it have to go to a
  // builder directly.
  Params no_extension;
  SessionResourceBuilder* raw = nullptr;
  ASSERT_TRUE(
      ResourceManager::InstantiateSessionResourceBuilder(kIntegerBuilder, &raw).ok());
  std::unique_ptr<SessionResourceBuilder> builder(raw);
  Res status = builder->Build("other", no_extension, &session_);
  EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
  EXPECT_STREQ(status.Message(),
               "Invalid params - does not contain GmmScoreCacheResourceParams");
}

// The same name and fields are built in two managers under one parent. That is no duplicate, and
// scorer and selection must be separate clones, since a scorer holds its feature source and its
// work space.
TEST_F(GmmScoreCacheResourceTest, SessionsGetIndependentCaches) {
  ResourceManager other;
  other.set_parent(&shared_);
  speech::ScoreCacheInterface* first = nullptr;
  speech::ScoreCacheInterface* second = nullptr;
  const std::string fields =
      "gauss_model_ref: 'selected' gauss_selection_centroids: 3";
  ASSERT_TRUE(Build(kFloatBuilder, fields, &first).ok());
  ASSERT_TRUE(Build(kFloatBuilder, fields, &second, &other).ok());
  auto* a = static_cast<speech::OndemandScoreCache*>(first);
  auto* b = static_cast<speech::OndemandScoreCache*>(second);
  EXPECT_NE(a->scorer(), b->scorer());
  EXPECT_NE(a->selector(), b->selector());
  // Each reads its own frames.
  VectorFrameSource near = Frames(7), far = Frames(14);
  far.set_start_frame(7);
  first->SetFeatureSource(&near);
  second->SetFeatureSource(&far);
  first->Reset();
  second->Reset();
  first->SetCurrentFrame(0);
  second->SetCurrentFrame(7);
  const float a0 = first->GetScore(0, 0);
  const float b7 = second->GetScore(7, 0);
  EXPECT_NE(a0, b7);
  // Read again after the second cache has scored from its own source: the first cache's value must
  // not have moved.
  EXPECT_EQ(first->GetScore(0, 0), a0);
}

// Frames narrower than the model, empty, exact and wider, through the float
// cache (with and without selection) and the integer cache in the decoder's
// calling order: a frame that does not fit gives no score and a status that
// names the model and both sizes; the next source starts clean.
TEST_F(GmmScoreCacheResourceTest, FramesThatDoNotFitTheModelAreAStatus) {
  const struct {
    const char* builder;
    std::string fields;
  } caches[] = {
      {kFloatBuilder, "gauss_model_ref: 'float'"},
      {kFloatBuilder,
       "gauss_model_ref: 'selected' gauss_selection_centroids: 5 num_batch_frames: 16"},
      {kIntegerBuilder, "gauss_model_ref: 'integer'"},
  };
  int n = 0;
  for (const auto& c : caches) {
    speech::ScoreCacheInterface* cache = nullptr;
    ASSERT_TRUE(Build(c.builder, c.fields, &cache, nullptr,
                      "cache" + std::to_string(n++))
                    .ok());
    // Widths that do not fit come before those that do, on the same cache, so a status left over
    // from an earlier source would fail the later rounds.
    for (const int width : {testing::kSmallDim - 1, 0, testing::kSmallDim,
                            testing::kSmallDim + 5}) {
      SCOPED_TRACE(c.fields + " width " + std::to_string(width));
      std::vector<std::vector<std::vector<float>>> frames(
          16, {std::vector<float>(width, 0.5f)});
      VectorFrameSource source(frames);
      cache->SetFeatureSource(&source);
      cache->Reset();
      // With the flag true all 16 frames are ready, also for the caches whose batch is the default
      // 7 and does not divide 16.
      ASSERT_EQ(cache->NumFramesReady(true, 16), 16);
      cache->SetCurrentFrame(0);
      // A wider frame fits, because the model reads just its first kSmallDim values.
      const bool fits = width >= testing::kSmallDim;
      // The no-score marker depends on the cost type and must come through unscaled: (10000000 >>
      // 10) * 1024 would be 9999360, which does not match.
      const bool impossible = cache->UsesIntegerScores()
                                  ? cache->GetIntegerScore(0, 1) == 10000000
                                  : cache->GetScore(0, 1) == 1e20f;
      EXPECT_EQ(impossible, !fits);
      const Res status = cache->FrameStatus();
      if (fits) {
        EXPECT_TRUE(status.ok()) << status;
      } else {
        EXPECT_EQ(status.code(), STREAM_INVALID_FRAME_DIMENSION);
        // Cuts the model name out of the parameter text: what follows the first quote here, up to
        // the next quote in the expected message.
        const std::string model = c.fields.substr(c.fields.find('\'') + 1);
        EXPECT_EQ(status.Message(),
                  "score cache over acoustic model '" +
                      model.substr(0, model.find('\'')) + "': frame 0 holds " +
                      std::to_string(width) + " values in class 0, the model needs 8");
      }
    }
  }
}

}  // namespace
}  // namespace vesko
