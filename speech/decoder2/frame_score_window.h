// The decoder's per-frame best-score history. The search reports acoustic
// scores to it frame by frame (Update); the word-confidence features read
// sums of per-frame best scores from it (Sum). At most
// `max_history_length` frames are kept; older ones are dropped from the
// front.
//
// The best score of the current frame is kept apart and written into the
// history when the search moves on to another frame, so readers take the
// newest frame from that slot.
#ifndef SPEECH_DECODER2_FRAME_SCORE_WINDOW_H_
#define SPEECH_DECODER2_FRAME_SCORE_WINDOW_H_

#include <cstdint>
#include <deque>

namespace speech_decoder {

class FrameScoreWindow {
 public:
  // The history of frames never reported, as a cost.
  static constexpr float kNoScore = 1e20f;

  explicit FrameScoreWindow(int32_t max_history_length);

  // Back to no frame: current frame -1, best score 0, empty history.
  void Clear();

  // Reports score x of frame f: the current frame keeps the lowest score
  // reported for it; moving to another frame first stores the current
  // frame's best in the history, extends the history up to f (frames never
  // reported hold kNoScore) and drops frames beyond the maximum length.
  // Frames before the first kept frame are ignored.
  void Update(int32_t frame, float score);

  // The sum of the best scores of frames max(start, first kept frame) to
  // end - 1 (frames beyond the newest count nothing); 0 when end lies before
  // the first kept frame.
  float Sum(int32_t start, int32_t end) const;

  int32_t current_frame() const { return current_frame_; }
  float best_score() const { return best_score_; }
  const std::deque<float>& history() const { return history_; }
  int32_t first_frame() const { return first_frame_; }
  int32_t max_history_length() const { return max_history_length_; }

 private:
  int32_t current_frame_ = -1;
  float best_score_ = 0;
  std::deque<float> history_;
  int32_t first_frame_ = 0;
  int32_t max_history_length_;
};

}  // namespace speech_decoder

#endif  // SPEECH_DECODER2_FRAME_SCORE_WINDOW_H_
