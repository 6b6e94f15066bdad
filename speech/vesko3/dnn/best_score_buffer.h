// vesko::BestScoreBuffer: the best (smallest) cost a score cache handed out
// per frame, kept while the search reads the frame's scores.
#ifndef SPEECH_VESKO3_DNN_BEST_SCORE_BUFFER_H_
#define SPEECH_VESKO3_DNN_BEST_SCORE_BUFFER_H_

#include <algorithm>
#include <cstdint>
#include <deque>

namespace vesko {

struct BestScoreBuffer {
  // The value of a frame that has no cost yet.
  static constexpr float kNoScore = 1e20f;

  // The frame whose costs are being read, and their minimum so far; folded
  // into frame_bests when another frame is updated.
  int32_t last_frame = -1;
  float last_best = 0.0f;
  // One value per frame from first_frame on.
  std::deque<float> frame_bests;
  int32_t first_frame = 0;
  // The most frames kept; older ones are dropped from the front.
  int32_t max_frames = 2147483647;

  void Clear() {
    last_frame = -1;
    last_best = 0.0f;
    frame_bests.clear();
    first_frame = 0;
  }

  // Records cost as a cost of frame.
  void Update(int32_t frame, float cost) {
    if (frame == last_frame) {
      last_best = std::min(last_best, cost);
      return;
    }
    UpdateFrame(frame, cost);
  }

  // Folds the last frame's minimum in and starts frame with cost.
  void UpdateFrame(int32_t frame, float cost) {
    if (last_frame >= 0 && last_frame >= first_frame &&
        last_frame - first_frame < static_cast<int64_t>(frame_bests.size())) {
      float& slot = frame_bests[last_frame - first_frame];
      slot = std::min(slot, last_best);
    }
    if (static_cast<int64_t>(frame) - first_frame >=
        static_cast<int64_t>(frame_bests.size())) {
      while (!frame_bests.empty() &&
             static_cast<int64_t>(frame) - first_frame >= max_frames) {
        frame_bests.pop_front();
        ++first_frame;
      }
      if (frame_bests.empty() &&
          static_cast<int64_t>(frame) - first_frame >= max_frames) {
        first_frame = frame - max_frames + 1;
      }
      frame_bests.resize(static_cast<int64_t>(frame) - first_frame + 1, kNoScore);
    }
    if (frame < first_frame) return;
    last_frame = frame;
    last_best = std::min(cost, frame_bests[frame - first_frame]);
  }

  // The smallest cost recorded for frame, kNoScore when none.
  float Best(int32_t frame) const {
    if (frame < first_frame ||
        frame - first_frame >= static_cast<int64_t>(frame_bests.size())) {
      return kNoScore;
    }
    float best = frame_bests[frame - first_frame];
    if (frame == last_frame) best = std::min(best, last_best);
    return best;
  }
};

}  // namespace vesko

#endif  // SPEECH_VESKO3_DNN_BEST_SCORE_BUFFER_H_
