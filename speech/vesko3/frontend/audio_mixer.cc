/*
 * Mixes sample streams in two passes over each input. Connect hangs a power branch and a sample
 * branch on every input; the first Read drains the power branches to fix one gain per input, and
 * later steps pull the sample branches into one queue per input and sum the queue fronts. The
 * per-input vectors grow together in Connect, so index i means the same input, and the same
 * configured channel, in all of them.
 */
#include "speech/vesko3/frontend/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <typeinfo>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/frontend/base/signal.h"

namespace vesko {
namespace {

// Gives the dynamic type, since typeid is applied to a reference to the object; null is handled
// apart because it has no object to refer to.
std::string TypeName(const ObjectPtr& object) {
  if (object == nullptr) return "null";
  const Object& value = *object;
  return typeid(value).name();
}

}  // namespace

Res AveragePower::Read(ObjectPtr* out) {
  CHECK(input() != nullptr) << "Stream '" << name() << "' is not connected.";
  float sum = 0.0f;
  uint64_t count = 0;
  while (true) {
    ObjectPtr object;
    Res res = input()->Read(&object);
    // The end of the input is the normal way out of the loop; other errors are returned and the
    // partial sum is lost.
    if (res.Is(END_OF_STREAM)) break;
    if (res.IsError()) return res;
    if (dynamic_cast<const Signal*>(object.get()) != nullptr) continue;
    const auto* samples = dynamic_cast<const Vector<float>*>(object.get());
    if (samples == nullptr) {
      return Res(UNEXPECTED_INPUT,
                 absl::StrCat(name(), ": Invalid object of type ",
                              TypeName(object),
                              " seen by AveragePower; expected SampleVector "
                              "or Signal."));
    }
    for (float x : samples->values) sum = std::fma(x, x, sum);
    count += samples->values.size();
  }
  // Without the zero case an input with no samples would give 0 / 0, a NaN that would spread into
  // the gains.
  const float power = count == 0 ? 0.0f : sum / static_cast<float>(count);
  *out = std::make_shared<Vector<float>>(std::vector<float>{power});
  return Res();
}

Res AudioMixer::Init(const Params& params) {
  params_ = params.GetExtension(AudioMixerParams::id);
  for (const AudioMixerParams::Channel& channel : params_.channel()) {
    if (channel.delay_in_samples() < 0) {
      return Res(INITIALIZATION_ERROR,
                 "Invalid configuration - delay_in_samples must be a "
                 "non-negative number.");
    }
    // Bounds the run of zeros that Read inserts into the queue for a delay.
    if (channel.delay_in_samples() > kMaxDelaySamples) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat("Invalid configuration - delay_in_samples must "
                              "not exceed ",
                              kMaxDelaySamples, "."));
    }
  }
  return Res();
}

Res AudioMixer::Connect(std::shared_ptr<InputStream> input) {
  auto power = std::make_shared<AveragePower>();
  auto copy = std::make_shared<CopyStream>();
  power->set_name(name() + "_power" + std::to_string(inputs_.size()));
  copy->set_name(name() + "_samples" + std::to_string(inputs_.size()));
  // Both branches are attached before any vector grows, so a failure here leaves the vectors at
  // equal length.
  RETURN_IF_ERROR(ConnectThroughTee(input, power));
  RETURN_IF_ERROR(ConnectThroughTee(input, copy));
  power_inputs_.push_back(std::move(power));
  inputs_.push_back(std::move(copy));
  samples_.emplace_back();
  first_read_.push_back(true);
  return Res();
}

Res AudioMixer::MeasurePowers() {
  // Inputs measured by an earlier, failed pass keep their value.
  for (size_t i = average_power_.size(); i < power_inputs_.size(); ++i) {
    ObjectPtr object;
    RETURN_IF_ERROR(power_inputs_[i]->Read(&object));
    const auto* power = dynamic_cast<const Vector<float>*>(object.get());
    if (power == nullptr || power->values.size() != 1) {
      return Res(UNEXPECTED_INPUT,
                 absl::StrCat("AudioMixer stream ", name(),
                              ": power of input ", i,
                              " is not a one-value SampleVector but ",
                              TypeName(object)));
    }
    // Stored one by one, so a retry after a failure resumes at the input that failed.
    average_power_.push_back(power->values[0]);
  }
  const float p0 = average_power_[0];
  gains_.clear();
  for (size_t i = 0; i < average_power_.size(); ++i) {
    const float level_db = params_.channel(i).level_db();
    const float p = average_power_[i];
    // A negative level_db mutes the input. A silent input is handled here as well, which keeps p0
    // / p from dividing by zero.
    if (level_db < 0.0f || p <= 0.0f) {
      gains_.push_back(0.0f);
      continue;
    }
    const float ratio = p0 / p;
    // If input 0 is silent, the ratio is 0, its logarithm is minus infinity and the gain becomes
    // 0, so every input is muted.
    const float db = static_cast<float>(10.0 * std::log10(static_cast<double>(ratio)));
    const float diff = db - level_db;
    // Dividing by 10 undoes the decibels of a power; the root makes it an amplitude factor. With
    // p0 = 4, p = 1 and level_db = 6, db is about 6.02, diff 0.02 and the gain about 1.002.
    gains_.push_back(static_cast<float>(
        std::sqrt(std::pow(10.0, static_cast<double>(diff) / 10.0))));
  }
  return Res();
}

Res AudioMixer::Read(ObjectPtr* out) {
  if (inputs_.empty()) {
    return Res(INITIALIZATION_ERROR,
               "AudioMixer stream " + name() + " has no connected inputs");
  }
  if (static_cast<size_t>(params_.channel_size()) != inputs_.size()) {
    return Res(INITIALIZATION_ERROR,
               absl::StrCat("Invalid configuration - the number of AudioMixer "
                            "channel descriptions (",
                            params_.channel_size(),
                            ") does not match the number of connected streams (",
                            inputs_.size(),
                            ").  Update your configuration to have one connect "
                            "statement per AudioMixer channel input and run "
                            "again"));
  }
  // Runs after the two checks above because it reads average_power_[0] and one configured channel
  // per input. Gains are set only once every power is known, so a failed pass is taken up again by
  // the next Read.
  if (gains_.size() != inputs_.size()) RETURN_IF_ERROR(MeasurePowers());

  for (size_t i = 0; i < inputs_.size(); ++i) {
    // Loops because an empty sample vector can leave the queue empty.
    while (samples_[i].empty()) {
      ObjectPtr object;
      RETURN_IF_ERROR(inputs_[i]->Read(&object));
      // A signal from any input is handed out at once. Samples already queued stay for the next
      // Read, which skips the inputs whose queues are filled.
      if (dynamic_cast<const Signal*>(object.get()) != nullptr) {
        *out = std::move(object);
        return Res();
      }
      const auto* samples = dynamic_cast<const Vector<float>*>(object.get());
      if (samples == nullptr) {
        return Res(UNEXPECTED_INPUT,
                   absl::StrCat("AudioMixer stream ", name(),
                                ": Invalid object of type ", TypeName(object),
                                " on input ", i,
                                "; expected SampleVector or Signal."));
      }
      // The delay goes in with the first sample vector, so signals ahead of it are not held back.
      // A delay of 3 before {1, 1} queues 0, 0, 0, 1, 1.
      if (first_read_[i]) {
        samples_[i].insert(samples_[i].end(),
                           static_cast<size_t>(params_.channel(i).delay_in_samples()),
                           0.0f);
        first_read_[i] = false;
      }
      samples_[i].insert(samples_[i].end(), samples->values.begin(),
                         samples->values.end());
    }
  }

  // Every queue holds at least one sample here, so n is at least 1. The surplus of longer queues
  // stays for the next call.
  size_t n = samples_[0].size();
  for (const std::deque<float>& queue : samples_) n = std::min(n, queue.size());
  auto mixed = std::make_shared<Vector<float>>(std::vector<float>(n, 0.0f));
  for (size_t k = 0; k < n; ++k) {
    float sum = 0.0f;
    for (size_t i = 0; i < samples_.size(); ++i) {
      sum = std::fma(samples_[i].front(), gains_[i], sum);
      // Popped whatever the gain is, so that muted inputs keep step with the others.
      samples_[i].pop_front();
    }
    mixed->values[k] = sum;
  }
  *out = std::move(mixed);
  return Res();
}

REGISTER_CLASS(AudioMixer);

}  // namespace vesko
