/*
 * Subtracts a running mean from each feature frame, value by value. Connect gathers the inputs in
 * a join stream, and each joined step reaches ProcessData, which checks it before it touches any
 * state. Until ready_ is set, speech frames add to seed_sum_ and all frames wait in held_; then
 * SeedMean fixes the mean and ReleaseHeld sends them out. Once ready_ is set, a speech frame first
 * updates the mean and each frame goes out at once. PushOutput handles signals, which may empty
 * held_ or reset the statistics. After a successful Init, seed_sum_ and current_means_ both have
 * input_size elements, and the loops rely on this.
 */
#include "speech/vesko3/frontend/online_norm.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// A frame without channels counts as size 0, so the endpointer check turns it away before
// channels[0] is read.
size_t ValueCount(const Frame& frame) {
  return frame.channels.empty() ? 0 : frame.channels[0].size();
}

}  // namespace

OnlineNorm::OnlineNorm() : join_stream_(std::make_shared<JoinSignalStream>()) {
  join_stream_->set_name("_join");
}

Res OnlineNorm::Init(const Params& params) {
  if (!params.HasExtension(OnlineNormParams::id)) {
    LOG(ERROR) << name() << ": Invalid base params. Does not contain "
               << "OnlineNormParams extension.";
    return Res(INITIALIZATION_ERROR);
  }
  params_ = params.GetExtension(OnlineNormParams::id);
  // The size is later converted to size_t, where a negative number would become a huge vector
  // length in Reset.
  if (params_.input_size() < 0) {
    LOG(ERROR) << name() << ": input_size " << params_.input_size()
               << " must not be negative.";
    return Res(INITIALIZATION_ERROR);
  }
  // Without this a second Init would append its seed to the one from the first.
  global_seed_.clear();
  if (params_.use_global_cms_seed()) {
    // StrSplit keeps empty pieces, so a trailing comma counts: "1,2," gives three pieces, which
    // does not match an input_size of 2.
    const std::vector<std::string> pieces =
        absl::StrSplit(params_.global_cms_seed(), ',');
    if (pieces.size() != static_cast<size_t>(params_.input_size())) {
      LOG(ERROR) << "global_cms_size, " << pieces.size() << ", != input_size, "
                 << params_.input_size();
      return Res(INITIALIZATION_ERROR);
    }
    for (const std::string& piece : pieces) {
      // strtod skips leading blanks and yields 0 when a piece holds no number, so "x" is taken as
      // 0 and not reported.
      global_seed_.push_back(
          static_cast<float>(std::strtod(piece.c_str(), nullptr)));
    }
  }
  // Must come last: Reset sizes the vectors from params_ and copies global_seed_.
  Reset();
  return Res();
}

Res OnlineNorm::Connect(std::shared_ptr<InputStream> input) {
  RETURN_IF_ERROR(join_stream_->Connect(std::move(input)));
  // Each call adds an input to the join stream, but the base class is attached to that stream only
  // once, by the first call that succeeds.
  if (connected_) return Res();
  Res res = TransitStream::Connect(join_stream_);
  if (res.ok()) connected_ = true;
  return res;
}

void OnlineNorm::Reset() {
  const size_t size = params_.input_size();
  seed_count_ = 0;
  seed_sum_.assign(size, 0.0f);
  // Frames still waiting are dropped here, not output; an utterance end that came before has
  // already released them.
  held_.clear();
  if (params_.use_global_cms_seed()) {
    current_means_ = global_seed_;
    ready_ = true;
  } else {
    current_means_.assign(size, 0.0f);
    ready_ = false;
  }
}

void OnlineNorm::SeedMean() {
  // With num_seed_frames at 0 or below, seeding can finish on a non-speech frame with nothing
  // counted. The mean then stays zero and the division by zero is avoided.
  if (seed_count_ < 1) return;
  const float r = 1.0f / static_cast<float>(seed_count_);
  for (size_t i = 0; i < current_means_.size(); ++i) {
    current_means_[i] = r * seed_sum_[i];
  }
}

void OnlineNorm::UpdateMean(const Frame& frame) {
  const std::vector<float>& x = frame.channels[0];
  const float alpha = params_.alpha();
  const float rest = 1.0f - alpha;
  for (size_t i = 0; i < current_means_.size(); ++i) {
    const float fresh = rest * x[i];
    // The new mean is alpha * mean + (1 - alpha) * x. With alpha 0.99, mean 3 and x 8 this is 2.97
    // + 0.08 = 3.05. fmaf rounds the product and the sum once, so writing it as separate
    // operations could change the last bits.
    current_means_[i] = std::fmaf(alpha, current_means_[i], fresh);
  }
}

void OnlineNorm::OutputNormalised(const Frame& frame, OutputQueue* queue) {
  auto out = std::make_shared<Frame>();
  out->index = frame.index;
  out->timestamp = frame.timestamp;
  const std::vector<float>& x = frame.channels[0];
  std::vector<float>& y = out->channels[0];
  y.resize(x.size());
  // Uses the mean as it is now, so a caller that wants the frame to count towards its own mean
  // must call UpdateMean first.
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] - current_means_[i];
  out->dimension = static_cast<int32_t>(y.size());
  queue->push_back(std::move(out));
}

void OnlineNorm::ReleaseHeld(OutputQueue* queue) {
  for (const FramePtr& frame : held_) OutputNormalised(*frame, queue);
  held_.clear();
}

Res OnlineNorm::ProcessData(InputPtr step, OutputQueue* queue) {
  const auto& values = step->values;
  if (values.size() != 1 && values.size() != 2) {
    LOG(ERROR) << name() << ": Expected 1 or 2 streams connected to "
               << "OnlineNorm, actual: " << values.size();
    return Res(INITIALIZATION_ERROR);
  }
  auto frame = std::dynamic_pointer_cast<const Frame>(values[0]);
  if (frame == nullptr) return Res(STREAM_INVALID_NUM_OBJECTS);
  bool speech = true;
  if (values.size() == 2) {
    const auto* endpointer = dynamic_cast<const Frame*>(values[1].get());
    if (endpointer == nullptr) return Res(STREAM_INVALID_NUM_OBJECTS);
    const size_t size = ValueCount(*endpointer);
    if (size != 1) {
      LOG(ERROR) << name() << ": Expected endpointer stream size of 1, "
                 << "actual: " << size;
      return Res(UNEXPECTED_INPUT);
    }
    speech = endpointer->channels[0][0] > 0.0f;
  }
  const size_t size = ValueCount(*frame);
  if (size != static_cast<size_t>(params_.input_size())) {
    LOG(ERROR) << name() << ": Expected input_size of " << params_.input_size()
               << " actual: " << size;
    return Res(UNEXPECTED_INPUT);
  }
  if (params_.vesko2_backwards_compatible()) {
    return BackwardsCompatibleStep(speech, frame, queue);
  }
  // The mean is updated before the output, so a speech frame is normalised with a mean that
  // already includes it.
  if (ready_) {
    if (speech) UpdateMean(*frame);
    OutputNormalised(*frame, queue);
    return Res();
  }
  if (speech) {
    const std::vector<float>& x = frame->channels[0];
    for (size_t i = 0; i < seed_sum_.size(); ++i) seed_sum_[i] += x[i];
    ++seed_count_;
  }
  // Non-speech frames are held as well, which keeps the output in input order. The frame that
  // completes the seed is held too, so it gets the plain seed mean: with three seed frames 1, 2, 6
  // the mean is 3 and the outputs are -2, -1, 3.
  held_.push_back(std::move(frame));
  if (seed_count_ >= params_.num_seed_frames()) {
    SeedMean();
    ready_ = true;
    ReleaseHeld(queue);
  }
  return Res();
}

Res OnlineNorm::BackwardsCompatibleStep(bool speech, const FramePtr& frame,
                                        OutputQueue* queue) {
  if (speech && !ready_) {
    const std::vector<float>& x = frame->channels[0];
    for (size_t i = 0; i < seed_sum_.size(); ++i) seed_sum_[i] += x[i];
    ++seed_count_;
  }
  // The current frame is not yet in held_, so only the earlier ones get the plain seed mean. It
  // then falls through to the ready_ branch: for 1, 2, 6 and alpha 0.99 the mean moves from 3 to
  // 3.03, and the last output is 2.97 instead of 3.
  if (!ready_ && seed_count_ >= params_.num_seed_frames()) {
    SeedMean();
    ReleaseHeld(queue);
    ready_ = true;
  }
  if (ready_) {
    if (speech) UpdateMean(*frame);
    OutputNormalised(*frame, queue);
  } else {
    held_.push_back(frame);
  }
  return Res();
}

Res OnlineNorm::PushOutput(SignalPtr signal, OutputQueue* queue) {
  const Signal* s = signal.get();
  if (dynamic_cast<const UtteranceEndSignal*>(s) != nullptr) {
    // Runs before the signal is queued, so the held frames leave inside their own utterance. The
    // seed sum and count are kept.
    ReleaseHeld(queue);
  } else if (dynamic_cast<const UtteranceStartSignal*>(s) != nullptr) {
    if (params_.utterance_norm()) Reset();
  } else if (dynamic_cast<const ClusterStartSignal*>(s) != nullptr) {
    if (params_.cluster_norm()) Reset();
  }
  queue->push_back(std::move(signal));
  return Res();
}

REGISTER_CLASS(OnlineNorm);

}  // namespace vesko
