/*
 * Computes costs on demand for a decoder that moves through the frames one by one. Entering a new
 * batch runs FillBatch, which has the net prepare activations for its frames; the first query for
 * a state then computes that one output for the rest of the batch and caches the column.
 * SetFeatureSource, then SetCurrentFrame, must come before a score is read. The batch position,
 * the batch size and the cached columns belong together, so whatever moves the batch must refill
 * it.
 */
#include "speech/vesko3/dnn/nn_score_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/frontend/base/frame.h"

namespace vesko {

// Widening to 64 bits first keeps the negation of the smallest int32 from overflowing. With scale
// 3, v = -5000 gives (5000 >> 10) * 3 = 12, while v = 1 gives -3, since the shift rounds toward
// minus infinity.
int32_t IntegerCost(int32_t v, int32_t scale) {
  // >> of a negative value is arithmetic in C++20 and in every compiler used
  // here.
  const int64_t cost = ((-static_cast<int64_t>(v)) >> 10) * scale;
  // The shifted value is at most 2^21 in magnitude, so the product stays within 2^52 and only the
  // return type needs the clamp.
  return static_cast<int32_t>(std::clamp<int64_t>(
      cost, std::numeric_limits<int32_t>::min(),
      std::numeric_limits<int32_t>::max()));
}

template <typename P>
NeuralNetScoreCache<P>::NeuralNetScoreCache(int64_t micro_batch_size,
                                            bool precomputed_frontend,
                                            const NeuralNet* neural_net,
                                            ScaleType score_scale)
    : micro_batch_size_(micro_batch_size),
      configured_micro_batch_size_(micro_batch_size),
      score_scale_(score_scale),
      neural_net_(CHECK_NOTNULL(neural_net)),
      precomputed_frontend_(precomputed_frontend),
      cache_vector_(std::max(neural_net->output_dimension(), 0),
                    std::max<int64_t>(micro_batch_size, 0)) {
  // States begin at output 2, so a net needs a third output to have any state. These checks run
  // after the initializers, which is why the sizes given to cache_vector_ are clamped there.
  CHECK_GT(neural_net_->output_dimension(), 2);
  CHECK_GE(micro_batch_size, 1);
  Reset();
}

template <typename P>
NeuralNetScoreCache<P>::~NeuralNetScoreCache() = default;

template <typename P>
void NeuralNetScoreCache<P>::Reset() {
  cache_vector_.Clear();
  frame_offset_ = -1;
  current_frame_ = -1;
  // The end of an utterance may have changed the batch size, so the configured one is restored for
  // the next.
  SetMicroBatchSize(configured_micro_batch_size_);
  best_scores_.Clear();
}

template <typename P>
int32_t NeuralNetScoreCache<P>::NumStates() const {
  return neural_net_->output_dimension() - 2;
}

int32_t InverseOutputScale(const NeuralNet& net) {
  const float inverse = 1.0f / net.OutputScale();
  if (std::isnan(inverse)) return 0;
  // An output scale of 0 gives an infinite inverse, which saturates here because the cast below
  // would be undefined. A scale of 0.3 takes the cast and gives 3.
  if (!(std::abs(inverse) < 2147483647.0f)) {
    return inverse > 0 ? std::numeric_limits<int32_t>::max()
                       : std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(inverse);
}

template <typename P>
int32_t NeuralNetScoreCache<P>::ScoreScale() const {
  return InverseOutputScale(*neural_net_);
}

template <typename P>
void NeuralNetScoreCache<P>::SetMicroBatchSize(int64_t n) {
  micro_batch_size_ = n;
  cache_vector_.SetMicroBatchSize(n);
}

template <typename P>
int32_t NeuralNetScoreCache<P>::NumFramesReady(bool final,
                                               int32_t num_input_frames) {
  CHECK_NOTNULL(frame_source_);
  const int32_t total_frames = frame_source_->NumFrames();
  // 0 asks the source.
  if (num_input_frames != 0) {
    CHECK_EQ(num_input_frames, total_frames)
        << "final_frame == frame_source_->NumFrames()";
  }
  if (!final) {
    // Before the end, a frame counts as ready only if a full batch can start at it: 10 frames with
    // a batch of 4 give 7, and 3 frames give 0.
    return micro_batch_size_ > total_frames
               ? 0
               : static_cast<int32_t>(total_frames - micro_batch_size_ + 1);
  }
  if (current_frame_ < 0) return total_frames;
  if (total_frames == 0) return 0;
  // The current batch already ends at the last frame, so nothing has to be recomputed.
  if (total_frames == frame_offset_ + micro_batch_size_) return total_frames;
  CHECK_GT(total_frames, current_frame_);
  // Restarts the batch at the current frame and stretches it to the end. With frames 4 to 7 held,
  // current frame 5 and 10 frames in total, the new batch is 5 to 9. Size and offset must both be
  // set before FillBatch, which reads them.
  SetMicroBatchSize(total_frames - current_frame_);
  frame_offset_ = current_frame_;
  FillBatch();
  return total_frames;
}

template <typename P>
void NeuralNetScoreCache<P>::SetCurrentFrame(int32_t frame) {
  CHECK_NOTNULL(frame_source_);
  // A frame may be repeated or followed by the next one, never skipped. After Reset the position
  // is -1, so the first frame has to be 0.
  if (frame != current_frame_) CHECK_EQ(frame, current_frame_ + 1);
  if (frame_offset_ < 0 || frame >= frame_offset_ + micro_batch_size_) {
    const int32_t start =
        frame_offset_ < 0 ? 0 : static_cast<int32_t>(frame_offset_ + micro_batch_size_);
    frame_offset_ = start;
    current_frame_ = start;
    const int32_t num_frames = frame_source_->NumFrames();
    if (frame_offset_ + micro_batch_size_ > num_frames) {
      // The last batch of an utterance: fewer frames than a batch are left
      // once the source is final, so the batch ends with them.
      VLOG(1) << "Shrinking batch size: " << (num_frames - frame_offset_)
              << " to snap to " << num_frames << " at " << frame_offset_;
      // With a batch of 4 starting at frame 8 and 10 frames in total, the batch shrinks to 2.
      SetMicroBatchSize(num_frames - frame_offset_);
    }
    FillBatch();
  }
  CHECK_LT(frame, frame_offset_ + micro_batch_size_);
  current_frame_ = frame;
}

template <typename P>
void NeuralNetScoreCache<P>::FillBatch() {
  CHECK_NOTNULL(frame_source_);
  CHECK_GE(frame_offset_, frame_source_->StartFrame());
  CHECK_LE(frame_offset_ + micro_batch_size_, frame_source_->NumFrames());
  CHECK_GE(micro_batch_size_, 1);
  const size_t expected = precomputed_frontend_
                              ? neural_net_->PackedFrameSize()
                              : static_cast<size_t>(neural_net_->input_dimension());
  NeuralNet::Frames frames;
  batch_valid_ = true;
  for (int64_t k = 0; k < micro_batch_size_; ++k) {
    auto frame = std::make_shared<Frame>();
    frame->MutableFrame()->resize(frame_source_->Dimension());
    CHECK_EQ(0, frame_source_->GetFrame(frame_offset_ + k, frame->MutableFrame()));
    const size_t size = frame->GetFrame().size();
    // Packed frames may be longer than the net needs, but raw features must match its input
    // exactly.
    if (precomputed_frontend_ ? size < expected : size != expected) {
      batch_valid_ = false;
      // Only the first mismatch is recorded; later ones leave the status as it is.
      if (frame_status_.ok()) {
        frame_status_ = Res(
            STREAM_INVALID_FRAME_DIMENSION,
            absl::StrCat("NN score cache: frame ", frame_offset_ + k, " has ",
                         size, " values, the net reads ",
                         precomputed_frontend_ ? "at least " : "", expected));
      }
    }
    frames.push_back(std::move(frame));
  }
  CHECK_EQ(frames.size(), static_cast<size_t>(micro_batch_size_));
  if (batch_valid_) {
    partial_activations_ = precomputed_frontend_
                               ? neural_net_->ActivationsFromBuffer(frames)
                               : neural_net_->ComputeActivations(frames);
  } else {
    partial_activations_.reset();
  }
  activations_start_ = frame_offset_;
  // The cached columns were computed from the previous batch and would give wrong costs for the
  // new frames.
  cache_vector_.Clear();
}

template <typename P>
void NeuralNetScoreCache<P>::ComputeTarget(int32_t frame, size_t target_id) {
  CHECK_NOTNULL(partial_activations_.get());
  CHECK_GE(frame, activations_start_);
  // The frames from this one to the end of the batch: offset 8, size 4 and frame 10 leave 2.
  const int64_t n = micro_batch_size_ + frame_offset_ - frame;
  // Frames the decoder has passed are dropped from the activations, so later outputs cost less to
  // compute. They cannot be brought back, hence the check above that frame is not before
  // activations_start_.
  if (frame != activations_start_) {
    neural_net_->KeepLastFrames(n, partial_activations_.get());
    activations_start_ = frame;
  }
  if constexpr (kInteger) {
    neural_net_->GetIntOutput(partial_activations_, target_id, &column_);
  } else {
    neural_net_->GetOutput(partial_activations_, target_id, &column_);
  }
  CHECK_EQ(static_cast<int64_t>(column_.size()), n);
  cache_vector_.Allocate(target_id, column_);
}

template <typename P>
typename P::ScoreType NeuralNetScoreCache<P>::GetTypedScore(int32_t frame,
                                                            int32_t state) {
  // Only the current frame is held in full by the batch.
  CHECK_EQ(frame, current_frame_);
  CHECK_GE(state, 0);
  CHECK_LT(state, NumStates());
  // A batch with a frame of the wrong size has no activations, so each of its states gets the
  // impossible cost instead of a computed one.
  if (!batch_valid_) {
    return kInteger ? speech::ScoreCacheInterface::kImpossibleIntegerScore
                    : speech::ScoreCacheInterface::kImpossibleScore;
  }
  const size_t target_id = static_cast<size_t>(state) + 2;
  // An output is computed at most once per batch; later frames read the cached column.
  if (!cache_vector_.IsAllocated(target_id)) ComputeTarget(frame, target_id);
  const ScoreType v = cache_vector_.Get(target_id, frame - frame_offset_);
  ScoreType cost;
  if constexpr (kInteger) {
    cost = IntegerCost(v, score_scale_);
  } else {
    cost = -(v * score_scale_);
  }
  best_scores_.Update(frame, static_cast<float>(cost));
  return cost;
}

template class NeuralNetScoreCache<FloatScoreCacheParamType>;
template class NeuralNetScoreCache<IntegerScoreCacheParamType>;

}  // namespace vesko
