/*
 * Mixes interleaved multi-channel audio down to one channel as a weighted sum of selected
 * channels. Init settles the channel count and builds matching lists of channels and weights. Each
 * Read takes one object from the input: signals pass through, and audio goes to Mix, which keeps
 * samples of an incomplete frame in pending_ for the next block. A running sample total lets Read
 * detect at the end of the stream that a frame was left incomplete.
 */
#include "speech/vesko3/frontend/channel_selector.h"

#include <cmath>
#include <string>
#include <typeinfo>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/tag_stream_util.h"

namespace vesko {

// The first explicitly set count wins: the channel parameters, then the session parameters, then
// the default. Presence is tested and not the value, so an explicit 0 is returned and then
// rejected by Init.
int32_t EffectiveChannelCount(const Params& params) {
  if (params.HasExtension(ChannelParams::id) &&
      params.GetExtension(ChannelParams::id).has_channel_count()) {
    return params.GetExtension(ChannelParams::id).channel_count();
  }
  if (params.HasExtension(RecognizerSessionParams::id) &&
      params.GetExtension(RecognizerSessionParams::id).has_channel_count()) {
    return params.GetExtension(RecognizerSessionParams::id).channel_count();
  }
  return ChannelParams::default_instance().channel_count();
}

Res ChannelSelector::Init(const Params& params) {
  params_ = params.GetExtension(ChannelParams::id);
  const int32_t count = EffectiveChannelCount(params);
  // Stored back because Mix and Read take the count from params_, where they divide by it; the
  // check below keeps it above zero.
  params_.set_channel_count(count);
  if (count <= 0) {
    return Res(INITIALIZATION_ERROR,
               "ChannelParams.channel_count must be positive");
  }
  if (params_.channel_weight_size() > params_.channel_size()) {
    return Res(INITIALIZATION_ERROR,
               "Size of ChannelParams.channel_weight must be less than or "
               "equal to the size of ChannelParams.channel");
  }
  channels_.clear();
  weights_.clear();
  pending_.clear();
  total_samples_ = 0;
  // With no channels listed, channel 0 is passed on at full weight, however many channels there
  // are.
  if (params_.channel_size() == 0) {
    channels_.push_back(0);
    weights_.push_back(1.0f);
    return Res();
  }
  const int32_t listed = params_.channel_size();
  for (int32_t i = 0; i < listed; ++i) {
    // The fallback covers indices that are too high; a negative index still fails the range check
    // below.
    if (params_.fall_back_to_channel_zero() && params_.channel(i) >= count) {
      params_.set_channel(i, 0);
    }
    const int32_t channel = params_.channel(i);
    if (channel < 0 || channel >= count) {
      return Res(INITIALIZATION_ERROR,
                 "ChannelParams.channel must be between 0..channel_count-1");
    }
    channels_.push_back(channel);
    // Missing weights become 1 / listed, and the weights are not rescaled to sum to 1. Two
    // channels with the single weight 0.7 get 0.7 and 0.5.
    weights_.push_back(i < params_.channel_weight_size()
                           ? params_.channel_weight(i)
                           : static_cast<float>(1.0 / listed));
  }
  return Res();
}

bool ChannelSelector::IsValidNonAudioObject(const ObjectPtr& object) const {
  return dynamic_cast<const Signal*>(object.get()) != nullptr;
}

Res ChannelSelector::ProcessNonAudioObject(ObjectPtr object, ObjectPtr* out) {
  CHECK(IsValidNonAudioObject(object));
  *out = std::move(object);
  return Res();
}

// Joins the carried samples and the new block into one index range. With 2 channels, 1 carried
// sample and 4 new ones make 5: two frames come out and one sample is carried on.
void ChannelSelector::Mix(const std::vector<float>& samples,
                          std::vector<float>* out) {
  const size_t count = static_cast<size_t>(params_.channel_count());
  const size_t carried = pending_.size();
  const size_t available = carried + samples.size();
  const auto sample = [&](size_t index) {
    return index < carried ? pending_[index] : samples[index - carried];
  };
  const size_t frames = available / count;
  out->reserve(frames);
  for (size_t k = 0; k < frames; ++k) {
    float sum = 0.0f;
    for (size_t i = 0; i < channels_.size(); ++i) {
      // The index stays below frames * count, because Init keeps each channel below count.
      sum = std::fma(sample(k * count + channels_[i]), weights_[i], sum);
    }
    out->push_back(sum);
  }
  // Collected in a separate vector because sample() still reads pending_; the swap must come after
  // the loop.
  std::vector<float> rest;
  for (size_t index = frames * count; index < available; ++index) {
    rest.push_back(sample(index));
  }
  pending_.swap(rest);
}

Res ChannelSelector::Read(ObjectPtr* out) {
  RETURN_IF_ERROR(CheckConnected(*this, input_stream()));
  ObjectPtr object;
  Res res = input()->Read(&object);
  if (res.Is(END_OF_STREAM)) {
    // The total covers the input samples since Init, so 7 samples for 2 channels are reported as
    // an error instead of the normal end.
    if (total_samples_ % static_cast<uint64_t>(params_.channel_count()) != 0) {
      return Res(UNEXPECTED_INPUT,
                 absl::StrCat("Invalid audio, did not receive the same number "
                              "of samples for all channels.  Channels: ",
                              params_.channel_count(),
                              " total samples: ", total_samples_));
    }
    return res;
  }
  if (res.IsError()) return res;
  // Tested before the casts, since the error path for unknown types dereferences the object.
  if (object == nullptr) {
    return Res(UNEXPECTED_INPUT, name() + ": Received a null object.");
  }
  if (IsValidNonAudioObject(object)) {
    return ProcessNonAudioObject(std::move(object), out);
  }
  const auto* audio = dynamic_cast<const Vector<float>*>(object.get());
  if (audio == nullptr) {
    // Through a reference to the base class, typeid reports the run-time type of the object.
    const Object& value = *object;
    return Res(UNEXPECTED_INPUT,
               absl::StrCat("Invalid object of type ", typeid(value).name(),
                            " seen in ChannelSelector. Only SampleVector or "
                            "objects recognized by IsValidNonAudioObject are "
                            "supported by this stream."));
  }
  total_samples_ += audio->values.size();
  // One audio block gives one output block, which is empty when the samples so far do not complete
  // a frame.
  auto mixed = std::make_shared<Vector<float>>();
  Mix(audio->values, &mixed->values);
  *out = std::move(mixed);
  return Res();
}

REGISTER_CLASS(ChannelSelector);

}  // namespace vesko
