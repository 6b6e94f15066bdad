// The float, hybrid-integer and integer scorers, and the models' shared
// scorers.
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/acoustic_model/gauss_distance.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_scorer.h"
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/integer_scorer.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/acoustic_model/scorers.h"
#include "speech/vesko3/acoustic_model/testing/loaded_model.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/acoustic_model/testing/vector_frame_source.h"
#include "speech/vesko3/acoustic_model/typed_frame_buffer.h"

namespace vesko {
namespace {

using ::speech::TestLogCapture;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FloatComponent;
using testing::IntegerComponent;
using testing::LoadedModel;
using testing::VectorFrameSource;

using FloatModel = LoadedModel<MMapAcousticModel<float>>;
using Scorer = speech::AcousticScorerInterface<float, float>;
using IntScorer = speech::AcousticScorerInterface<float, int>;

// Gives the component one precision in every dimension. With the defaults its cost on a frame is
// half the squared distance to the mean, so the expected costs below can be worked out by hand.
FloatComponent Comp(std::vector<float> mean, float weight = 0.0f,
                    float constant = 0.0f, float prec = 1.0f) {
  // The braces fill the struct in the order weight, constant, means, precisions, while the
  // parameters start with the mean.
  return {weight, constant, mean, std::vector<float>(mean.size(), prec)};
}

// Goes through a serialised container, so the model under test is one that was loaded rather than
// assembled in memory. Without lintrans no "lintrans_" entry is written at all, which the scorers
// treat as log-determinant 0.
std::unique_ptr<FloatModel> MakeFloatModel(
    const std::vector<std::vector<FloatComponent>>& states,
    const testing::LintransDesc* lintrans = nullptr) {
  // The dimension is read from the first component of the first state, so states must hold at
  // least one state with one component.
  testing::Container c = testing::FloatModelContainer(
      testing::FloatTable(static_cast<int32_t>(states[0][0].means.size()), states));
  if (lintrans != nullptr) c.SetNested("lintrans_", testing::LintransContainer(*lintrans));
  return std::make_unique<FloatModel>(c.Serialize());
}

// The scorer returned by GetScorer is shared by all users of the model. A test takes its own clone
// to set frames on, and the unique_ptr owns that clone.
std::unique_ptr<Scorer> Clone(const MMapAMBase<float, float>& model) {
  return std::unique_ptr<Scorer>(model.GetScorer()->Clone());
}

const std::vector<float> kZero4 = {0, 0, 0, 0};

// A mask word covers sixteen components, lowest bit first, so 17 components are the fewest that
// need a second word: component 16 is bit 0 of word 1.
TEST(FloatScorerTest, MasksSelectComponents) {
  // Component c of state 0 lies at (c, 0, 0, 0): cost 0.5 c^2 on frame 0.
  std::vector<FloatComponent> comps;
  for (int c = 0; c < 17; ++c) comps.push_back(Comp({float(c), 0, 0, 0}));
  auto m = MakeFloatModel({comps});
  auto scorer = Clone(*m->model);
  scorer->SetFrame(kZero4);
  struct Case {
    std::vector<uint16_t> mask;
    float cost;
    std::vector<int> evaluated;
  };
  // Bit 15 gives 0.5 * 15 * 15 = 112.5, and bit 0 of the second word gives 0.5 * 16 * 16 = 128. In
  // the second case components 0 and 16 cost 0 and 128, and the best of them, 0, is the state's
  // cost.
  const Case cases[] = {
      {{0, 0}, 1e20f, {}},
      {{0x0001, 0x0001}, 0.0f, {0, 16}},
      {{0x0002, 0}, 0.5f, {1}},
      {{0x8000, 0}, 112.5f, {15}},
      {{0, 0x0001}, 128.0f, {16}},
  };
  for (const Case& c : cases) {
    // A fresh vector for each mask: the scorer appends an entry per component, including the
    // skipped ones, which get 1e20.
    std::vector<float> costs;
    EXPECT_EQ(scorer->ScoreState(0, c.mask.data(), &costs), c.cost);
    ASSERT_EQ(costs.size(), 17u);
    for (int k = 0; k < 17; ++k) {
      const bool evaluated =
          std::find(c.evaluated.begin(), c.evaluated.end(), k) != c.evaluated.end();
      EXPECT_EQ(costs[k], evaluated ? 0.5f * k * k : 1e20f) << k;
    }
  }
  // With no mask all components are evaluated, and component 0 lies on the frame.
  EXPECT_EQ(scorer->ScoreState(0), 0.0f);
}

// The means equal the frame, so distances are 0 and a component's cost is just its constant.
TEST(FloatScorerTest, MaxAndSumCombination) {
  // State 0: two equal components of cost 2; state 1: costs 2 and 102.
  auto m = MakeFloatModel({{Comp(kZero4, 0, 2), Comp(kZero4, 0, 2)},
                           {Comp(kZero4, 0, 2), Comp(kZero4, 0, 102)}});
  auto max = Clone(*m->model);
  max->SetFrame(kZero4);
  EXPECT_EQ(max->ScoreState(0), 2.0f);
  EXPECT_EQ(max->ScoreState(1), 2.0f);
  std::unique_ptr<Scorer> sum(m->model->CreateScorer(SUM, false));
  sum->SetFrame(kZero4);
  // Log-adding two costs of 2 gives -log(2 * exp(-2)) = 2 - log(2), about 1.307. The logarithm is
  // rounded, hence the tolerance here and exact comparison elsewhere.
  EXPECT_NEAR(sum->ScoreState(0), 2.0f - std::log(2.0f), 1e-6);
  EXPECT_EQ(sum->ScoreState(1), 2.0f);  // 100 apart: exactly the better one
  EXPECT_NE(dynamic_cast<DiagPrecSumMMapScorer<float>*>(sum.get()), nullptr);
}

TEST(FloatScorerTest, ComponentCostAndLogDeterminant) {
  // 0.5 * 30 + ((-L - weight) + const), weight -0.25, const 3.
  const std::vector<float> x = {1, 2, 3, 4};
  // An identity transform leaves the frame as it is, so the two models can differ only in the
  // log-determinant.
  testing::LintransDesc lt = testing::IdentityLintrans(4);
  lt.classes[0].log_determinant = 0.5f;
  auto with = MakeFloatModel({{Comp(kZero4, -0.25f, 3.0f)}}, &lt);
  auto without = MakeFloatModel({{Comp(kZero4, -0.25f, 3.0f)}});
  auto a = Clone(*with->model);
  auto b = Clone(*without->model);
  a->SetFrame(x);
  b->SetFrame(x);
  // 15 + ((-0.5 + 0.25) + 3) = 17.75. Without the transform the middle term is 0.25 and the sum
  // 18.25. These values are exact in float, so EXPECT_EQ is enough.
  EXPECT_EQ(a->ScoreState(0), 17.75f);
  EXPECT_EQ(b->ScoreState(0), 18.25f);  // no transform: log-determinant 0
}

TEST(FloatScorerTest, ScoreFramesUsesMaskRowModuloSixteen) {
  std::vector<FloatComponent> comps;
  for (int c = 0; c < 17; ++c) comps.push_back(Comp({float(c), 0, 0, 0}));
  auto m = MakeFloatModel({comps});
  // Twenty identical frames: the cost can differ between them only through the mask row that was
  // used, and frames 16 to 19 must wrap round to rows 0 to 3.
  VectorFrameSource source(std::vector<std::vector<std::vector<float>>>(
      20, std::vector<std::vector<float>>{kZero4}));
  auto scorer = Clone(*m->model);
  scorer->SetFeatureSource(&source);
  // Row r (two words) flags component r only.
  std::vector<uint16_t> rows(16 * 2, 0);
  // Only the first word of a row is set. The second stays 0, so component 16 is never evaluated.
  for (int r = 0; r < 16; ++r) rows[r * 2] = static_cast<uint16_t>(1u << r);
  std::vector<float> values(20);
  scorer->ScoreFrames(0, 0, 20, rows.data(), 16, values.data());
  // Frame 18, for example, uses row 2, which flags component 2: 0.5 * 2 * 2 = 2.
  for (int t = 0; t < 20; ++t) EXPECT_EQ(values[t], 0.5f * (t % 16) * (t % 16)) << t;
}

// Random models and frames with two regression classes: ScoreFrames gives
// each frame's ScoreStateAtFrame, and both kernel variants agree.
TEST(FloatScorerTest, ScoreFramesMatchesPerFrameScoringUnderBothKernels) {
  // 13 is no multiple of 4 or 8, so a kernel that works in blocks of such a size also has leftover
  // dimensions to handle.
  constexpr int kDim = 13;
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<FloatComponent>> states(5);
  for (auto& comps : states) {
    for (int c = 0; c < 20; ++c) {
      FloatComponent comp{normal(random), normal(random), {}, {}};
      for (int d = 0; d < kDim; ++d) {
        comp.means.push_back(normal(random));
        // The absolute value plus 0.1 keeps precisions positive and away from zero.
        comp.precisions.push_back(std::abs(normal(random)) + 0.1f);
      }
      comps.push_back(comp);
    }
  }
  testing::LintransDesc lt = testing::IdentityLintrans(kDim);
  lt.classes.push_back(lt.classes[0]);
  lt.num_states = 5;
  // States 0 and 2 read class 0, states 1, 3 and 4 read class 1. The frames below hold a separate
  // random vector and log-determinant for each class, so reading the wrong class changes the cost.
  lt.regression_class_map = std::vector<int32_t>{0, 1, 0, 1, 1};
  auto m = MakeFloatModel(states, &lt);
  std::vector<std::vector<std::vector<float>>> frames(9);
  std::vector<std::vector<float>> log_dets(9);
  for (int t = 0; t < 9; ++t) {
    for (int k = 0; k < 2; ++k) {
      std::vector<float> v(kDim);
      for (float& x : v) x = normal(random);
      frames[t].push_back(v);
      log_dets[t].push_back(normal(random));
    }
  }
  // Builds a new source and scorer on each call, so no frame or cost is carried over from a run
  // with the other kernels. It checks batches against single frames and returns all costs, so that
  // the caller can compare whole runs.
  auto run = [&](ScorerType type) {
    VectorFrameSource source(frames, log_dets);
    std::unique_ptr<Scorer> scorer(m->model->CreateScorer(type, false));
    scorer->SetFeatureSource(&source);
    std::vector<float> all;
    for (int s = 0; s < 5; ++s) {
      std::vector<float> batch(7);
      // The end frame is exclusive and results are written from index 0, so frame t lands in
      // batch[t - 2]. Starting at 2 makes a mix-up of frame number and output index visible.
      scorer->ScoreFrames(s, 2, 9, nullptr, 16, batch.data());
      for (int t = 2; t < 9; ++t) {
        EXPECT_EQ(batch[t - 2], scorer->ScoreStateAtFrame(s, t)) << s << " " << t;
        float single = 0;
        scorer->ScoreFrames(s, t, t + 1, nullptr, 0, &single);
        EXPECT_EQ(single, batch[t - 2]) << s << " " << t;
      }
      all.insert(all.end(), batch.begin(), batch.end());
      // Masked batches (two words a row, some rows empty) give each frame
      // its masked per-frame score.
      std::mt19937 bits(s + 1);  // the same masks on every run
      std::vector<uint16_t> rows(16 * 2);
      for (size_t w = 0; w < rows.size(); ++w) {
        // Odd words are the second word of a row and keep 4 bits, for components 16 to 19 of 20.
        // Words 3, 10, 17, 24 and 31 are cleared: frame 5 (words 10 and 11) can use only
        // components 16 to 19, and frame 8 (words 16 and 17) only 0 to 15.
        rows[w] = w % 7 == 3 ? 0 : static_cast<uint16_t>(bits() & (w % 2 ? 0xF : 0xFFFF));
      }
      std::vector<float> masked(7);
      scorer->ScoreFrames(s, 2, 9, rows.data(), 16, masked.data());
      for (int t = 2; t < 9; ++t) {
        // The per-frame call takes a pointer to the frame's own row, so the wrap and the two-word
        // step that ScoreFrames applies itself are spelled out here.
        EXPECT_EQ(masked[t - 2], scorer->ScoreStateAtFrame(s, t, rows.data() + 2 * (t % 16),
                                                           nullptr))
            << s << " " << t;
      }
      all.insert(all.end(), masked.begin(), masked.end());
    }
    return all;
  };
  // The choice of kernels is global to the process. It is remembered here and put back at the end,
  // so that later tests run with the kernels they would have had.
  const bool wide = GaussDistanceKernels::WideKernelsActive();
  for (ScorerType type : {MAX, SUM}) {
    GaussDistanceKernels::UseWideKernelsForTesting(false);
    const std::vector<float> reference = run(type);
    // The second run takes place only if the call reports that the wide kernels are in use. The
    // comparison is exact: both variants must agree to the last bit, not just closely.
    if (GaussDistanceKernels::UseWideKernelsForTesting(true)) {
      EXPECT_EQ(run(type), reference);
    }
  }
  GaussDistanceKernels::UseWideKernelsForTesting(wide);
}

TEST(FloatScorerTest, FrameBufferFollowsTheSourceWindow) {
  auto m = MakeFloatModel({{Comp(kZero4)}});
  std::vector<std::vector<std::vector<float>>> frames;
  for (int t = 0; t < 6; ++t) frames.push_back({{float(t), 0, 0, 0}});
  VectorFrameSource source(frames);
  auto scorer = Clone(*m->model);
  scorer->SetFeatureSource(&source);
  // Asking for frame 1 first makes the buffer convert everything from the start of the source, so
  // frame 0 is read as well.
  EXPECT_EQ(scorer->ScoreStateAtFrame(0, 1), 0.5f);
  EXPECT_EQ(scorer->ScoreStateAtFrame(0, 1), 0.5f);
  EXPECT_EQ(source.reads(), 2);  // frames 0 and 1, converted once
  source.set_start_frame(4);
  // 0.5 * 5 * 5 = 12.5. Frames 4 and 5 are read for this, which brings the count from 2 to 4.
  EXPECT_EQ(scorer->ScoreStateAtFrame(0, 5), 12.5f);
  EXPECT_EQ(source.reads(), 4);  // 2 and 3 are skipped: no longer held
}

// Frames of every width against a model of dimension 4: a narrower or
// empty frame is no score and a status, an exact or wider frame is scored
// on its first 4 values; a class the frame lacks is a status too.
TEST(TypedFrameBufferTest, FramesThatDoNotFitTheModelAreAStatus) {
  const struct {
    int width;
    bool fits;
  } cases[] = {{2, false}, {0, false}, {4, true}, {6, true}};
  auto m = MakeFloatModel({{Comp(kZero4)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    std::vector<float> frame(c.width, 1.0f);
    VectorFrameSource source({{frame}, {frame}});
    // The buffer is tested directly next to a scorer on the same source, so that the scorer's
    // status can be compared with the buffer's own. The int8_t buffer shows that the width check
    // also applies to converted frames.
    TypedFrameBuffer<int8_t> buffer(&source, 4);
    // Frame 1 is requested, but the status expected below names frame 0: frames are converted in
    // order, and the first one that fails is the one reported.
    const int8_t* x = buffer.GetFrame(1, 0);
    EXPECT_EQ(x != nullptr, c.fits);
    auto scorer = Clone(*m->model);
    scorer->SetFeatureSource(&source);
    // Starts at 0 so that the 1e20 expected for unfit frames must have been written by
    // ScoreFrames.
    float batch[2] = {0, 0};
    scorer->ScoreFrames(0, 0, 2, nullptr, 0, batch);
    std::vector<float> costs;
    const float one = scorer->ScoreStateAtFrame(0, 1, &costs);
    if (c.fits) {
      EXPECT_EQ(x[3], 1);
      EXPECT_TRUE(buffer.status().ok());
      EXPECT_TRUE(scorer->FrameStatus().ok());
      EXPECT_EQ(batch[0], 2.0f);  // 0.5 * 4, the wider values unread
      EXPECT_EQ(one, 2.0f);
    } else {
      EXPECT_EQ(buffer.status().code(), STREAM_INVALID_FRAME_DIMENSION);
      EXPECT_EQ(buffer.status().Message(),
                "frame 0 holds " + std::to_string(c.width) +
                    " values in class 0, the model needs 4");
      EXPECT_EQ(scorer->FrameStatus().Message(),
                std::string(buffer.status().Message()));
      EXPECT_EQ(batch[0], 1e20f);
      EXPECT_EQ(batch[1], 1e20f);
      EXPECT_EQ(one, 1e20f);
      // The cost vector still gets one entry per component when the frame itself can't be scored.
      EXPECT_THAT(costs, ElementsAre(1e20f));
    }
  }
  VectorFrameSource one_class({{kZero4}});
  TypedFrameBuffer<float> buffer(&one_class, 4);
  EXPECT_NE(buffer.GetFrame(0, 0), nullptr);
  // Class numbers count from 0, so a frame with one class has only class 0. The successful read
  // just before doesn't keep this failure from setting the status.
  EXPECT_EQ(buffer.GetFrame(0, 2), nullptr);
  EXPECT_EQ(buffer.status().Message(),
            std::string("frame 0 has 1 regression classes, the model reads class 2"));
}

// The type of the shared scorer is fixed when GetScorer first creates it: by the argument if one
// is given, otherwise by scorer_type_.
TEST(SharedScorerTest, CreatedOnceWithTheRequestedType) {
  auto m = MakeFloatModel({{Comp(kZero4)}});
  const Scorer* first = m->model->GetScorer();
  EXPECT_EQ(m->model->GetScorer(), first);
  EXPECT_NE(dynamic_cast<const DiagPrecMaxMMapScorer<float>*>(first), nullptr);
  EXPECT_EQ(m->model->GetGaussSelection(), nullptr);
  {
    TestLogCapture log;
    // A later request for another type returns the existing scorer and logs the mismatch. A caller
    // that needs a particular type regardless of earlier calls should use CreateScorer.
    EXPECT_EQ(m->model->GetScorer(SUM), first);
    EXPECT_THAT(log.Text(), HasSubstr("Shared scorer exists as MAX"));
    EXPECT_THAT(log.Text(), HasSubstr("request of SUM"));
  }
  auto other = MakeFloatModel({{Comp(kZero4)}});
  // Takes effect because no scorer has been created for this model yet.
  other->model->scorer_type_ = SUM;
  EXPECT_NE(dynamic_cast<const DiagPrecSumMMapScorer<float>*>(
                other->model->GetScorer()),
            nullptr);
  auto third = MakeFloatModel({{Comp(kZero4)}});
  EXPECT_NE(dynamic_cast<const DiagPrecSumMMapScorer<float>*>(
                third->model->GetScorer(SUM)),
            nullptr);
  // The type asked for in the creating call is also stored in the model.
  EXPECT_EQ(third->model->scorer_type_, SUM);
}

TEST(SharedScorerDeathTest, InvalidScorerTypeIsFatal) {
  auto m = MakeFloatModel({{Comp(kZero4)}});
  // EXPECT_DEATH runs the statement in a child process, so the fatal check doesn't end the test
  // program.
  EXPECT_DEATH(m->model->CreateScorer(static_cast<ScorerType>(5), false),
               "Invalid scorer type: 5");
}

// --- Quantised scorers --------------------------------------------------

constexpr int kIntDim = 8;

// Zero means and unit precisions: on an all-zero frame with log-determinant 0 the distance
// vanishes and the cost is the constant less the weight. The constant comes first here, but the
// struct takes the weight first.
IntegerComponent IntComp(int32_t constant, int32_t weight = 0) {
  return {weight, constant, std::vector<int8_t>(kIntDim, 0),
          std::vector<uint16_t>(kIntDim, 1)};
}

// Writes the same container for either quantised model, so the hybrid and integer scorers can be
// compared on identical data. mahal_frac_bits is the number of fraction bits in the stored costs.
template <typename Model>
std::unique_ptr<LoadedModel<Model>> MakeQuantized(
    const std::vector<std::vector<IntegerComponent>>& states,
    int32_t mahal_frac_bits) {
  return std::make_unique<LoadedModel<Model>>(
      testing::QuantizedModelContainer(
          testing::IntegerTable(kIntDim, states),
          testing::UniformQuantization(kIntDim, mahal_frac_bits, -1),
          testing::IdentityLintrans(kIntDim))
          .Serialize());
}

TEST(QuantizedScorerTest, FeatureConversion) {
  const struct {
    float in;
    int out;
  } cases[] = {{127.5f, 127}, {-128.7f, -128}, {2.5f, 3}, {-2.5f, -3},
               {0.49f, 0},    {1e9f, 127},     {-1e9f, -128}};
  for (const auto& c : cases) EXPECT_EQ(ConvertToInt8(c.in), c.out) << c.in;
}

// With frame = mean, weight 0 and const 0 the cost is -L: the scorers show
// the log-determinant they store.
TEST(QuantizedScorerTest, LogDeterminantConversion) {
  auto hybrid = MakeQuantized<HybridIntegerAcousticModel>({{IntComp(0)}}, 0);
  auto integer = MakeQuantized<IntegerAcousticModel>({{IntComp(0)}}, 0);
  const std::vector<float> frame(kIntDim, 0.0f);
  const struct {
    float log_det;
    float hybrid_cost;
    int integer_cost;
  } cases[] = {{200.7f, -127.0f, -201}, {-2.5f, 2.0f, 3}, {-3.9f, 3.0f, 4},
               {100.2f, -100.0f, -100}, {-200.0f, 128.0f, 200}};
  std::unique_ptr<Scorer> h(hybrid->model->GetScorer()->Clone());
  std::unique_ptr<IntScorer> i(integer->model->GetScorer()->Clone());
  TestLogCapture log;
  for (const auto& c : cases) {
    // Frames added earlier are dropped first, so that ScoreState sees the frame of this case.
    h->ClearFrames();
    h->AddFrame(frame, c.log_det);
    i->ClearFrames();
    i->AddFrame(frame, c.log_det);
    EXPECT_EQ(h->ScoreState(0), c.hybrid_cost) << c.log_det;
    EXPECT_EQ(i->ScoreState(0), c.integer_cost) << c.log_det;
  }
  // Saturation is reported once per scorer.
  int warnings = 0;
  for (const auto& e : log.entries()) {
    if (e.text.find("outside the 8-bit range") != std::string::npos) ++warnings;
  }
  // Two of the cases, 200.7 and -200, exceed the range in the hybrid scorer, yet one warning is
  // expected from both scorers together.
  EXPECT_EQ(warnings, 1);
  // The random-access path truncates the source's value: 200 for both.
  VectorFrameSource source({{frame}}, {{200.7f}});
  h->SetFeatureSource(&source);
  i->SetFeatureSource(&source);
  // -200 lies beyond the hybrid scorer's limit of 127 seen above: values from a source aren't
  // limited to 8 bits the way those passed to AddFrame are.
  EXPECT_EQ(h->ScoreStateAtFrame(0, 0), -200.0f);
  EXPECT_EQ(i->ScoreStateAtFrame(0, 0), -200);
}

TEST(QuantizedScorerTest, FractionBitsEmptyStatesAndSums) {
  auto hybrid = MakeQuantized<HybridIntegerAcousticModel>(
      {{IntComp(1000)}, {IntComp(500), IntComp(500)}, {IntComp(700), IntComp(500)}}, 8);
  auto integer = MakeQuantized<IntegerAcousticModel>(
      {{IntComp(1000)}, {IntComp(500), IntComp(500)}, {IntComp(700), IntComp(500)}}, 8);
  const std::vector<float> frame(kIntDim, 0.0f);
  std::unique_ptr<Scorer> h(hybrid->model->GetScorer()->Clone());
  std::unique_ptr<IntScorer> i(integer->model->GetScorer()->Clone());
  h->SetFrame(frame);
  i->SetFrame(frame);
  EXPECT_EQ(h->ScoreState(0), 3.0f);  // floor(1000 / 256)
  // The integer scorer keeps the 8 fraction bits in its cost, while the hybrid one shifts them
  // out. Costs of the two can't be compared without scaling.
  EXPECT_EQ(i->ScoreState(0), 1000);
  const uint16_t none = 0;
  // Both vectors already have the one entry that state 0 needs, which shows how old entries are
  // treated. The integer scorer overwrites it with its no-score value. With the hybrid one, a
  // caller reusing a vector must clear it to see 1e20 for skipped components.
  std::vector<float> hcosts = {5.0f};
  std::vector<int> icosts = {5};
  EXPECT_EQ(h->ScoreState(0, &none, &hcosts), 1e20f);
  EXPECT_EQ(i->ScoreState(0, &none, &icosts), 10000000);
  EXPECT_THAT(hcosts, ElementsAre(5.0f));  // kept: only added entries are 1e20
  EXPECT_THAT(icosts, ElementsAre(10000000));
  std::vector<float> two;
  h->ScoreState(2, &two);
  EXPECT_THAT(two, ElementsAre(2.0f, 1.0f));  // 700 >> 8, 500 >> 8
  // Integer SUM: equal costs c give c - 1, different ones the smaller.
  std::unique_ptr<IntScorer> sum(integer->model->CreateScorer(SUM, false));
  sum->SetFrame(frame);
  // Both components cost 500, so the sum gives 499. For state 2, with 700 and 500, it gives 500,
  // and the MAX scorer gives 500 for state 1.
  EXPECT_EQ(sum->ScoreState(1), 499);
  EXPECT_EQ(sum->ScoreState(2), 500);
  EXPECT_EQ(i->ScoreState(1), 500);
}

// ScoreFrames of the integer scorer gives per-frame scoring, under both
// kernel variants.
TEST(QuantizedScorerTest, ScoreFramesMatchesPerFrameScoring) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> byte(-100, 100);
  std::vector<std::vector<IntegerComponent>> states(3);
  for (auto& comps : states) {
    for (int c = 0; c < 9; ++c) {
      IntegerComponent comp{byte(random), 1000 + byte(random), {}, {}};
      for (int d = 0; d < kIntDim; ++d) {
        comp.means.push_back(static_cast<int8_t>(byte(random)));
        // Adding 100 moves the range to 0..200, since precisions are unsigned.
        comp.precisions.push_back(static_cast<uint16_t>(byte(random) + 100));
      }
      comps.push_back(comp);
    }
  }
  auto integer = MakeQuantized<IntegerAcousticModel>(states, 4);
  std::vector<std::vector<std::vector<float>>> frames;
  for (int t = 0; t < 7; ++t) {
    std::vector<float> v(kIntDim);
    // Values stay within -70..70 and most have a fraction, so conversion to 8 bits has to round
    // but never saturates.
    for (float& x : v) x = byte(random) * 0.7f;
    frames.push_back({v});
  }
  auto run = [&] {
    VectorFrameSource source(frames);
    std::unique_ptr<IntScorer> scorer(integer->model->GetScorer()->Clone());
    scorer->SetFeatureSource(&source);
    std::vector<int> all;
    for (int s = 0; s < 3; ++s) {
      std::vector<int> batch(7);
      scorer->ScoreFrames(s, 0, 7, nullptr, 16, batch.data());
      for (int t = 0; t < 7; ++t) EXPECT_EQ(batch[t], scorer->ScoreStateAtFrame(s, t));
      all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
  };
  const bool wide = GaussDistanceKernels::WideKernelsActive();
  GaussDistanceKernels::UseWideKernelsForTesting(false);
  const std::vector<int> reference = run();
  // As in the float test, the wide run is made only where those kernels can be switched on, and
  // the costs must be identical.
  if (GaussDistanceKernels::UseWideKernelsForTesting(true)) EXPECT_EQ(run(), reference);
  GaussDistanceKernels::UseWideKernelsForTesting(wide);
}

// The quantised scorers give their own "no score" for a frame that does not
// fit, and score the first values of a wider one.
TEST(QuantizedScorerTest, FramesThatDoNotFitTheModelAreAStatus) {
  auto hybrid = MakeQuantized<HybridIntegerAcousticModel>({{IntComp(1000)}}, 0);
  auto integer = MakeQuantized<IntegerAcousticModel>({{IntComp(1000)}}, 0);
  for (const int width : {kIntDim - 1, 0, kIntDim, kIntDim + 3}) {
    SCOPED_TRACE(width);
    VectorFrameSource source({{std::vector<float>(width, 0.0f)}});
    // New scorers for each width, so a status left by a frame that didn't fit can't affect the
    // next case.
    std::unique_ptr<Scorer> h(hybrid->model->GetScorer()->Clone());
    std::unique_ptr<IntScorer> i(integer->model->GetScorer()->Clone());
    h->SetFeatureSource(&source);
    i->SetFeatureSource(&source);
    const bool fits = width >= kIntDim;
    // With no fraction bits the constant 1000 comes out unchanged in both scorers. The extra
    // values of the widest frame aren't read.
    EXPECT_EQ(h->ScoreStateAtFrame(0, 0), fits ? 1000.0f : 1e20f);
    EXPECT_EQ(i->ScoreStateAtFrame(0, 0), fits ? 1000 : 10000000);
    EXPECT_EQ(h->FrameStatus().ok(), fits);
    EXPECT_EQ(i->FrameStatus().ok(), fits);
    if (!fits) {
      EXPECT_THAT(i->FrameStatus().Message(), HasSubstr("the model needs 8"));
    }
  }
}

}  // namespace
}  // namespace vesko
