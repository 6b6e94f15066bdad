/*
 * Keeps a bounded run of per-frame minimum costs in a deque whose element i belongs to frame
 * first_frame_ + i. Update flushes the current slot into the deque, slides or grows the window to
 * reach the reported frame, then loads that frame into the slot. Sum reads the deque but takes the
 * current frame from the slot.
 */
#include "speech/decoder2/frame_score_window.h"

#include <algorithm>

#include "base/logging.h"

namespace speech_decoder {

FrameScoreWindow::FrameScoreWindow(int32_t max_history_length)
    : max_history_length_(max_history_length) {
  CHECK_GT(max_history_length_, 0);
}

void FrameScoreWindow::Clear() {
  current_frame_ = -1;
  best_score_ = 0;
  history_.clear();
  first_frame_ = 0;
}

void FrameScoreWindow::Update(int32_t frame, float score) {
  if (frame == current_frame_) {
    best_score_ = std::min(best_score_, score);
    return;
  }
  // 64-bit frame arithmetic: frames far apart must not overflow.
  const int64_t size = static_cast<int64_t>(history_.size());
  if (current_frame_ >= 0) {
    const int64_t index = int64_t{current_frame_} - first_frame_;
    if (index >= 0 && index < size) {
      history_[index] = std::min(history_[index], best_score_);
    }
  }
  // With length 3, only frame 0 stored and frame 10 reported, the pop leaves first_frame_ at 1,
  // the skip moves it to 8, and three kNoScore entries cover 8 to 10.
  if (int64_t{first_frame_} + size <= frame) {
    while (!history_.empty() &&
           int64_t{frame} - first_frame_ >= max_history_length_) {
      history_.pop_front();
      ++first_frame_;
    }
    // Frames never stored that would be dropped at once: skip them.
    if (history_.empty() &&
        int64_t{frame} - first_frame_ >= max_history_length_) {
      first_frame_ = frame - max_history_length_ + 1;
    }
    while (int64_t{first_frame_} + static_cast<int64_t>(history_.size()) <=
           frame) {
      history_.push_back(kNoScore);
    }
  }
  const int64_t index = int64_t{frame} - first_frame_;
  if (index >= 0) {
    best_score_ = std::min(score, history_[index]);
    current_frame_ = frame;
  }
}

float FrameScoreWindow::Sum(int32_t start, int32_t end) const {
  const int64_t from = std::max<int64_t>(start, first_frame_);
  const int64_t to = std::min<int64_t>(
      end, int64_t{first_frame_} + static_cast<int64_t>(history_.size()));
  float sum = 0;
  for (int64_t f = from; f < to; ++f) {
    // A frame that Update skipped adds kNoScore here, which swamps the sum.
    sum += f == current_frame_ ? best_score_ : history_[f - first_frame_];
  }
  return sum;
}

}  // namespace speech_decoder
