// Concurrent first calls of a model's shared scorer and selection create one
// object each.
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/acoustic_model/testing/loaded_model.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"

namespace vesko {
namespace {

TEST(SharedScorerThreadsTest, ConcurrentCallsYieldOneObject) {
  using testing::FloatComponent;
  const FloatComponent c{0.0f, 0.0f, {0, 0, 0, 0}, {1, 1, 1, 1}};
  testing::LoadedModel<MMapAcousticModel<float>> m(
      testing::FloatModelContainer(testing::FloatTable(4, {{c}, {c}}),
                                   testing::FloatTable(4, {{c}}), {{0, 0, 1, 0}})
          .Serialize());
  constexpr int kThreads = 8;
  std::vector<const void*> scorers(kThreads), selections(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      scorers[i] = i % 2 == 0 ? m.model->GetScorer() : m.model->GetScorer(MAX);
      selections[i] = m.model->GetGaussSelection();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(scorers[i], scorers[0]);
    EXPECT_EQ(selections[i], selections[0]);
  }
  EXPECT_NE(selections[0], nullptr);
}

}  // namespace
}  // namespace vesko
