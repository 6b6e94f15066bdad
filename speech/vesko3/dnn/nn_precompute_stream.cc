/*
 * Turns a stream of feature frames into a stream of network results, evaluated in groups. Init
 * loads the parameters, looks up the net and refuses settings the later steps cannot handle;
 * Connect supplies the upstream, and both must come before Read. Read hands out one queued object
 * at a time, and when the queue is empty FillBuffer collects a group from upstream, runs the net
 * on the sampled frames and queues a result for each frame, followed by the signal that ended the
 * group, if there was one.
 */
#include "speech/vesko3/dnn/nn_precompute_stream.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/dnn/nn_score_cache.h"
#include "speech/vesko3/dnn/nn_score_cache_resource.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {

Res NNPrecomputeStream::Init(const Params& params) {
  config_ = std::make_unique<NNPrecomputeStreamParams>(
      params.GetExtension(NNPrecomputeStreamParams::id));
  CHECK_NOTNULL(config_.get());
  CHECK_NOTNULL(GetResourceManager());
  RETURN_IF_ERROR(
      GetResourceManager()->GetResource(config_->neural_net_ref(), &neural_net_));
  if (neural_net_ == nullptr) {
    return Res(INITIALIZATION_ERROR,
               "Unable to find NN resource: '" + config_->neural_net_ref() + "'");
  }
  // The value is a divisor in FillBuffer and ReadFrames, so 0 must not get past this point.
  if (config_->sample_every_n() < 1) {
    return Res(INITIALIZATION_ERROR, absl::StrCat("sample_every_n must be non-negative: ",
                                                  config_->sample_every_n()));
  }
  // With 0 the read loop would not run at all, and ReadFrames would report the end of the stream
  // while upstream still had frames.
  if (config_->micro_batch_size() < 1) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("micro_batch_size must be non-negative: ",
                            config_->micro_batch_size()));
  }
  // Only the path without the last layer reads dequantize_activations, so together with
  // include_last_layer it would have no effect.
  if (config_->dequantize_activations() && config_->include_last_layer()) {
    return Res(INITIALIZATION_ERROR,
               "dequantize_activations and include_last_layer are mutually exclusive");
  }
  const NNPrecomputeStreamParams::LastLayerParams& last = config_->last_layer_params();
  // A type outside the enumeration arrives among the unknown fields and
  // would read as FLOAT.
  int64_t unknown_type = 0;
  if (EnumValueArrivedUnknown(last, NNPrecomputeStreamParams::LastLayerParams::kTypeFieldNumber,
                              &unknown_type)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": unknown last layer output type ", unknown_type));
  }
  // Written as a negated comparison so that a NaN weight is refused along with zero and negative
  // ones. ComputeBatch or the scale below divides by this weight.
  if (config_->include_last_layer() && last.has_lm_weight() &&
      !(last.lm_weight() > 0.0f)) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat(name(), ": lm_weight must be positive, got ",
                            last.lm_weight()));
  }
  if (config_->include_last_layer() &&
      last.type() == NNPrecomputeStreamParams::LastLayerParams::INT32) {
    RETURN_IF_ERROR(CheckIntegerOutputs(*neural_net_, name()));
    if (last.has_lm_weight()) {
      // An lm_weight of 0.5 gives 1 / 0.5 * 1024 = 2048. The factor 1024 makes up for the shift by
      // 10 bits in IntegerCost.
      const double scale =
          std::trunc(1.0 / static_cast<double>(last.lm_weight()) * 1024.0);
      // The range is tested on the double, before the cast, because converting an out-of-range
      // value is undefined. A weight of 1e-7 gives about 1.02e10 and is refused.
      if (!(scale >= std::numeric_limits<int32_t>::min() &&
            scale <= std::numeric_limits<int32_t>::max())) {
        return Res(INITIALIZATION_ERROR,
                   absl::StrCat(name(), ": integer score scale ", scale,
                                " is beyond the int32 range"));
      }
      integer_scale_ = static_cast<int32_t>(scale);
    }
  }
  return Res();
}

Res NNPrecomputeStream::Connect(std::shared_ptr<InputStream> input) {
  feature_stream_ = std::move(input);
  return Res();
}

Res NNPrecomputeStream::Close() {
  if (!buffered_results_.empty()) {
    LOG(WARNING) << "Calling Close but upstream hasn't pulled everything.";
  }
  // A stream that was never connected closes with OK.
  return feature_stream_ == nullptr ? Res() : feature_stream_->Close();
}

Res NNPrecomputeStream::Read(ObjectPtr* result) {
  CHECK_NOTNULL(result);
  RETURN_IF_ERROR(FillBuffer());
  if (buffered_results_.empty()) {
    result->reset();
    return Res(END_OF_STREAM);
  }
  *result = std::move(buffered_results_.front());
  buffered_results_.pop_front();
  return Res();
}

// Does nothing while results are queued, so one group is handed out completely before upstream is
// read again. With micro_batch_size 4 and sample_every_n 2 a group has up to 8 frames, of which 4
// are evaluated.
Res NNPrecomputeStream::FillBuffer() {
  if (!buffered_results_.empty()) return Res();
  std::vector<std::shared_ptr<const Frame>> batch_frames, all_frames;
  ObjectPtr signal;
  RETURN_IF_ERROR(ReadFrames(&batch_frames, &all_frames, &signal));
  const size_t expected = neural_net_->input_dimension();
  // Covers the frames that only receive a repeated result too, and runs before anything is
  // computed or queued.
  for (const auto& frame : all_frames) {
    if (frame->GetFrame().size() != expected) {
      return Res(STREAM_INVALID_FRAME_DIMENSION,
                 absl::StrCat(name(), ": frame ", frame->index, " has ",
                              frame->GetFrame().size(), " values, the net '",
                              config_->neural_net_ref(), "' reads ", expected));
    }
  }
  if (!all_frames.empty()) {
    std::vector<std::shared_ptr<Frame>> outputs(batch_frames.size());
    ComputeBatch(batch_frames, &outputs);
    const size_t n = config_->sample_every_n();
    for (size_t k = 0; k < all_frames.size(); ++k) {
      // With n = 3 and 7 frames, frames 0, 3 and 6 are evaluated as outputs 0, 1 and 2; frame 5
      // takes output 5 / 3 = 1.
      const size_t computed_index = k / n;
      CHECK_LT(computed_index, outputs.size());
      if (k % n == 0) {
        buffered_results_.push_back(outputs[computed_index]);
      } else {
        // A repeated result is a new frame with copied values, since its time and index differ
        // from those of the evaluated one.
        auto repeated = std::make_shared<Frame>();
        *repeated->MutableFrame() = outputs[computed_index]->GetFrame();
        repeated->timestamp = all_frames[k]->timestamp;
        repeated->index = all_frames[k]->index;
        buffered_results_.push_back(std::move(repeated));
      }
    }
  }
  // Holds because the queue was empty on entry, and is checked before the signal adds one more
  // entry.
  CHECK_EQ(buffered_results_.size(), all_frames.size());
  if (signal != nullptr) buffered_results_.push_back(std::move(signal));
  return Res();
}

Res NNPrecomputeStream::ReadFrames(
    std::vector<std::shared_ptr<const Frame>>* batch_frames,
    std::vector<std::shared_ptr<const Frame>>* all_frames, ObjectPtr* signal) {
  CHECK_NOTNULL(feature_stream_.get());
  CHECK_NOTNULL(batch_frames);
  CHECK_NOTNULL(all_frames);
  const int64_t n = config_->sample_every_n();
  const int64_t count = int64_t{config_->micro_batch_size()} * n;
  for (int64_t i = 0; i < count; ++i) {
    ObjectPtr object;
    Res status = feature_stream_->Read(&object);
    // Frames already collected are still delivered. The next call reads upstream again and relies
    // on it to report the end once more.
    if (status.code() == END_OF_STREAM) break;
    RETURN_IF_ERROR(status);
    // A signal closes the group early, and the count i starts at 0 in the next call. With n = 3,
    // two frames followed by a signal mean that the frame after the signal is evaluated, not
    // treated as the third of the old three.
    if (dynamic_cast<const Signal*>(object.get()) != nullptr) {
      *signal = std::move(object);
      break;
    }
    auto frame = std::dynamic_pointer_cast<const Frame>(object);
    if (frame == nullptr) {
      return Res(UNEXPECTED_INPUT,
                 "Object is not a frame kind, nn_precompute is misconnected.");
    }
    all_frames->push_back(frame);
    if (i % n == 0) batch_frames->push_back(std::move(frame));
  }
  // The end is passed on only when this call collected nothing.
  if (all_frames->empty() && *signal == nullptr) return Res(END_OF_STREAM);
  return Res();
}

void NNPrecomputeStream::ComputeBatch(
    const std::vector<std::shared_ptr<const Frame>>& frames,
    std::vector<std::shared_ptr<Frame>>* outputs) const {
  // The net reads the frames and never changes them.
  NeuralNet::Frames batch;
  for (const auto& frame : frames) {
    batch.push_back(std::const_pointer_cast<Frame>(frame));
  }
  // The activations cover the whole batch and are reused for each output below.
  std::shared_ptr<ActivationData> activations =
      neural_net_->ComputeActivations(batch);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto out = std::make_shared<Frame>();
    out->timestamp = frames[i]->timestamp;
    out->index = frames[i]->index;
    (*outputs)[i] = out;
  }
  if (!config_->include_last_layer()) {
    for (size_t i = 0; i < frames.size(); ++i) {
      neural_net_->ActivationsToBuffer(*activations,
                                       config_->dequantize_activations(), i,
                                       (*outputs)[i]->MutableFrame());
    }
    return;
  }
  const int outputs_per_frame = neural_net_->output_dimension();
  // The frames need their full size first, because the loops below fill them one output at a time
  // across the batch.
  for (auto& out : *outputs) out->MutableFrame()->assign(outputs_per_frame, 0.0f);
  const NNPrecomputeStreamParams::LastLayerParams& last = config_->last_layer_params();
  if (last.type() == NNPrecomputeStreamParams::LastLayerParams::FLOAT) {
    std::vector<float> values;
    for (int u = 0; u < outputs_per_frame; ++u) {
      neural_net_->GetOutput(activations, u, &values);
      CHECK_EQ(values.size(), frames.size());
      // With lm_weight 0.5 a network value of -2 becomes the cost 4; without a weight the value is
      // stored as it is.
      for (size_t i = 0; i < frames.size(); ++i) {
        (*(*outputs)[i]->MutableFrame())[u] =
            last.has_lm_weight() ? -values[i] / last.lm_weight() : values[i];
      }
    }
    // Works on the values after any division by lm_weight. Subtracting the largest value makes the
    // largest exponent 0, so exp cannot overflow for finite values and the sum is at least 1. For
    // 1 and 3 the terms are 0.135 and 1, which gives 0.119 and 0.881.
    if (last.use_softmax()) {
      for (auto& out : *outputs) {
        std::vector<float>& v = *out->MutableFrame();
        if (v.empty()) continue;
        float m = v[0];
        for (float x : v) {
          if (x > m) m = x;
        }
        float sum = 0;
        for (float& x : v) {
          x = static_cast<float>(std::exp(static_cast<double>(x - m)));
          sum += x;
        }
        for (float& x : v) x /= sum;
      }
    }
  } else if (last.type() == NNPrecomputeStreamParams::LastLayerParams::INT32) {
    std::vector<int32_t> values;
    for (int u = 0; u < outputs_per_frame; ++u) {
      neural_net_->GetIntOutput(activations, u, &values);
      CHECK_EQ(values.size(), frames.size());
      // With integer_scale_ 2048 a value of -5000 costs (5000 >> 10) * 2048 = 8192. Frames hold
      // floats, so integers beyond 2^24 in magnitude may be rounded.
      for (size_t i = 0; i < frames.size(); ++i) {
        (*(*outputs)[i]->MutableFrame())[u] = static_cast<float>(
            last.has_lm_weight() ? IntegerCost(values[i], integer_scale_)
                                 : values[i]);
      }
    }
  }
}

REGISTER_CLASS(NNPrecomputeStream);

}  // namespace vesko
