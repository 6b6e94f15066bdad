/*
 * Checks the window's slot, deque and bounds after short update sequences, then the sums read from
 * it and the state after a clear. The update cases compare the raw deque, where the current
 * frame's entry can lag behind best_score() until the search moves to another frame.
 */
#include "speech/decoder2/frame_score_window.h"

#include <deque>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace speech_decoder {
namespace {

constexpr float kNo = FrameScoreWindow::kNoScore;

TEST(FrameScoreWindowTest, Updates) {
  struct Case {
    const char* name;
    int32_t max_length;
    std::vector<std::pair<int32_t, float>> updates;
    int32_t current;
    float best;
    int32_t first;
    std::deque<float> history;
  };
  // In the maximum-length case, frame 3 arrives with window frames 0 to 2: 3 - 0 reaches the limit
  // of 3, so frame 0's cost 1 is popped and first becomes 1. The ignored frame 5 still causes a
  // flush, which is why the 7 of frame 10 appears in that history.
  const std::vector<Case> cases = {
      {"repeated frame keeps its lowest score", 10, {{0, 5}, {0, 3}, {0, 4}},
       0, 3, 0, {kNo}},
      {"moving on stores the best", 10, {{0, 5}, {0, 3}, {1, 7}},
       1, 7, 0, {3, kNo}},
      {"skipped frames hold no score", 10, {{0, 5}, {3, 2}},
       3, 2, 0, {5, kNo, kNo, kNo}},
      {"history dropped at the maximum length", 3,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 3, 4, 1, {2, 3, kNo}},
      {"a long jump skips frames never stored", 3, {{0, 1}, {10, 7}},
       10, 7, 8, {kNo, kNo, kNo}},
      {"a frame before the history is ignored", 3, {{0, 1}, {10, 7}, {5, 1}},
       10, 7, 8, {kNo, kNo, 7}},
      {"back to a kept frame combines with its entry", 10,
       {{0, 5}, {1, 3}, {0, 4}}, 0, 4, 0, {5, 3}},
      {"negative frames are ignored", 10, {{-2, 5}}, -1, 0, 0, {}},
  };
  for (const Case& c : cases) {
    FrameScoreWindow window(c.max_length);
    for (const auto& [frame, score] : c.updates) window.Update(frame, score);
    EXPECT_EQ(window.current_frame(), c.current) << c.name;
    EXPECT_EQ(window.best_score(), c.best) << c.name;
    EXPECT_EQ(window.first_frame(), c.first) << c.name;
    EXPECT_EQ(window.history(), c.history) << c.name;
  }
}

TEST(FrameScoreWindowTest, Sum) {
  FrameScoreWindow window(3);
  for (int32_t f = 0; f < 4; ++f) window.Update(f, static_cast<float>(f + 1));
  // Frame 3's deque entry is still kNoScore, so a sum that read it would come out near 1e20.
  window.Update(3, 0.5f);  // the newest frame lives in the current slot
  // Kept: frame 1 = 2, frame 2 = 3, frame 3 = 0.5 (current).
  struct Case {
    int32_t start, end;
    float want;
  };
  const std::vector<Case> cases = {
      {0, 4, 5.5f},   // starts at the first kept frame
      {1, 3, 5.0f},
      {3, 4, 0.5f},   // the current frame's best, not its stale entry
      {2, 10, 3.5f},  // frames beyond the newest count nothing
      {0, 1, 0.0f},   // ends before the first kept frame
      {2, 2, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(window.Sum(c.start, c.end), c.want)
        << c.start << ".." << c.end;
  }
}

TEST(FrameScoreWindowTest, ClearStartsAgain) {
  FrameScoreWindow window(5);
  window.Update(0, 1);
  window.Update(1, 2);
  window.Clear();
  EXPECT_EQ(window.current_frame(), -1);
  EXPECT_EQ(window.best_score(), 0);
  EXPECT_EQ(window.first_frame(), 0);
  EXPECT_TRUE(window.history().empty());
  EXPECT_EQ(window.Sum(0, 10), 0);
  // A leftover entry of 1 from the first run would win the minimum against 4, so the sum of 4
  // shows that the history was really emptied.
  window.Update(0, 4);
  EXPECT_EQ(window.Sum(0, 1), 4);
}

}  // namespace
}  // namespace speech_decoder
