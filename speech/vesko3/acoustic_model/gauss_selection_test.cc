#include "speech/vesko3/acoustic_model/mmap_gauss_selection.h"

#include <memory>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/acoustic_model/testing/loaded_model.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"
#include "speech/vesko3/acoustic_model/testing/vector_frame_source.h"

namespace vesko {
namespace {

using testing::FloatComponent;
using testing::VectorFrameSource;
using FloatModel = testing::LoadedModel<MMapAcousticModel<float>>;
using Selection = speech::GaussSelectionInterface<float>;

FloatComponent At(float x) { return {0.0f, 0.0f, {x, 0, 0, 0}, {1, 1, 1, 1}}; }

// A model of num_states states of two components, and centroids at
// 0, 10, 20, …; map entry k names the pairs given.
std::unique_ptr<FloatModel> Model(int num_states, int num_centroids,
                                  const std::vector<std::vector<int32_t>>& map) {
  std::vector<std::vector<FloatComponent>> states(num_states, {At(0), At(1)});
  std::vector<std::vector<FloatComponent>> centroids;
  for (int k = 0; k < num_centroids; ++k) centroids.push_back({At(10.0f * k)});
  return std::make_unique<FloatModel>(
      testing::FloatModelContainer(testing::FloatTable(4, states),
                                   testing::FloatTable(4, centroids), map)
          .Serialize());
}

// Frames near the given centroids (frame t at 10 * near[t]).
VectorFrameSource Frames(const std::vector<float>& near) {
  std::vector<std::vector<std::vector<float>>> frames;
  for (float k : near) frames.push_back({{10.0f * k, 0, 0, 0}});
  return VectorFrameSource(frames);
}

std::vector<uint16_t> Row(const Selection& selection, int state, int row) {
  const uint16_t* rows = selection.GetActivations(state);
  return {rows[row]};  // states of two components have one word per row
}

TEST(GaussSelectionTest, EveryMappedGaussianActiveWhenAllCentroidsKept) {
  std::vector<std::vector<int32_t>> map;
  for (int k = 0; k < 150; ++k) map.push_back({k % 3, k % 2});
  auto m = Model(3, 150, map);
  std::unique_ptr<Selection> selection(m->model->GetGaussSelection()->Clone());
  auto* typed = static_cast<MMapGaussSelection<float, float>*>(selection.get());
  EXPECT_EQ(typed->centroid_cutoff(), 150);  // 200 lowered to the centroids
  VectorFrameSource source = Frames({0, 5, 149});
  selection->SetFeatureSource(&source);
  selection->ComputeActivations(0, 3, 3);
  for (int row = 0; row < 3; ++row) {
    for (int s = 0; s < 3; ++s) EXPECT_THAT(Row(*selection, s, row), ::testing::ElementsAre(3));
  }
  int64_t possible = 0, active = 0;
  selection->CountActiveGaussians(3, &possible, &active);
  EXPECT_EQ(possible, 9);
  EXPECT_EQ(active, 18);
}

TEST(GaussSelectionTest, TiesAtTheCutoffKeepTheLowerIndex) {
  // Centroids 1 and 2 both at 10: equal scores on a frame at 10.
  std::vector<std::vector<FloatComponent>> states(3, {At(0), At(1)});
  auto m = std::make_unique<FloatModel>(
      testing::FloatModelContainer(
          testing::FloatTable(4, states),
          testing::FloatTable(4, {{At(100)}, {At(10)}, {At(10)}}),
          {{0, 0}, {1, 0}, {2, 0}})
          .Serialize());
  std::unique_ptr<Selection> selection(m->model->GetGaussSelection()->Clone());
  selection->SetCentroidCutoff(1);
  VectorFrameSource source = Frames({1});
  selection->SetFeatureSource(&source);
  selection->ComputeActivations(0, 1, 1);
  EXPECT_THAT(Row(*selection, 0, 0), ::testing::ElementsAre(0));
  EXPECT_THAT(Row(*selection, 1, 0), ::testing::ElementsAre(1));
  EXPECT_THAT(Row(*selection, 2, 0), ::testing::ElementsAre(0));
}

TEST(GaussSelectionTest, RowsRestartAndReuse) {
  // Centroids at 0, 10, 20, 30 naming: 0 -> (0, 0) and (0, 1); 1 -> (0, 1);
  // 2 -> (2, 0); 3 -> (1, 0). Two are kept per frame.
  auto m = Model(3, 4, {{0, 0, 0, 1}, {0, 1}, {2, 0}, {1, 0}});
  std::unique_ptr<Selection> selection(m->model->GetGaussSelection()->Clone());
  selection->SetCentroidCutoff(2);
  // Frames at 3 keep centroids 0 and 1. Frame 1 at 10 keeps 1 and, of the
  // tied 0 and 2, centroid 0; frame 17 at 20 keeps 2 and, of the tied 1 and
  // 3, centroid 1.
  std::vector<float> near(100, 0.3f);
  near[1] = 1;
  near[17] = 2;
  VectorFrameSource source = Frames(near);
  selection->SetFeatureSource(&source);
  for (int a = 0; a <= 40; ++a) selection->ComputeActivations(a, a + 1, 100);
  EXPECT_EQ(selection->NumFramesComputed(), 48);
  selection->ComputeActivations(0, 5, 100);  // restarts: frames 0 … 15
  EXPECT_EQ(selection->NumFramesComputed(), 16);
  const int reads = source.reads();
  selection->ComputeActivations(10, 12, 100);  // already valid
  EXPECT_EQ(source.reads(), reads);
  EXPECT_EQ(selection->NumFramesComputed(), 16);
  // Frame 0: component 1 of state 0, named by both kept centroids, is
  // flagged once; states 1 and 2 have nothing.
  EXPECT_THAT(Row(*selection, 0, 0), ::testing::ElementsAre(3));
  EXPECT_THAT(Row(*selection, 1, 0), ::testing::ElementsAre(0));
  EXPECT_THAT(Row(*selection, 2, 0), ::testing::ElementsAre(0));
  int64_t possible = 0, active = 0;
  selection->CountActiveGaussians(1, &possible, &active);
  EXPECT_EQ(possible, 3);
  EXPECT_EQ(active, 2);
  EXPECT_THAT(Row(*selection, 0, 1), ::testing::ElementsAre(3));
  EXPECT_THAT(Row(*selection, 2, 1), ::testing::ElementsAre(0));
  // A state no kept centroid names scores 1e20.
  std::unique_ptr<speech::AcousticScorerInterface<float, float>> scorer(
      m->model->GetScorer()->Clone());
  scorer->SetFeatureSource(&source);
  float value = 0;
  scorer->ScoreFrames(2, 0, 1, selection->GetActivations(2), 16, &value);
  EXPECT_EQ(value, 1e20f);
  // Frame 17 lands in row 1 and overwrites frame 1's activations.
  selection->ComputeActivations(16, 18, 100);
  EXPECT_EQ(selection->NumFramesComputed(), 32);
  EXPECT_THAT(Row(*selection, 0, 1), ::testing::ElementsAre(2));
  EXPECT_THAT(Row(*selection, 2, 1), ::testing::ElementsAre(1));
}

TEST(GaussSelectionTest, DirectFrameAndClones) {
  auto m = Model(3, 3, {{0, 0}, {1, 0}, {2, 1}});
  const Selection* shared = m->model->GetGaussSelection();
  EXPECT_EQ(m->model->GetGaussSelection(), shared);
  EXPECT_EQ(shared->GetActivationsModulus(), 16);
  std::unique_ptr<Selection> a(shared->Clone());
  std::unique_ptr<Selection> b(shared->Clone());
  a->SetCentroidCutoff(1);
  b->SetCentroidCutoff(1);
  a->ComputeFrameActivations({20, 0, 0, 0});
  b->ComputeFrameActivations({0, 0, 0, 0});
  EXPECT_THAT(Row(*a, 2, 0), ::testing::ElementsAre(2));
  EXPECT_THAT(Row(*a, 0, 0), ::testing::ElementsAre(0));
  EXPECT_THAT(Row(*b, 0, 0), ::testing::ElementsAre(1));
  EXPECT_EQ(a->NumFramesComputed(), 1);
}

}  // namespace
}  // namespace vesko
