/*
 * Normalises cepstral frames with statistics gathered over a whole utterance or cluster. Init
 * fixes the range of coefficients to normalise and the grouping mode, and ProcessData checks each
 * step before handing it to the base class. PrepareCluster reduces the held frames to means,
 * inverse deviations and energy limits, which ComputeClusterFrame then applies frame by frame, so
 * the statistics must be ready before the first output frame.
 */
#include "speech/vesko3/frontend/cepstrum_norm.h"

#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

size_t ValueCount(const Frame& frame) {
  return frame.channels.empty() ? 0 : frame.channels[0].size();
}

// The decision is the first value of the second input; zero and negative values count as silence.
// ProcessData has already ensured that a second input is present when use_endpointer is set.
bool IsSpeech(const FrameVector& item) {
  return item.values[1]->channels[0][0] > 0.0f;
}

}  // namespace

Res CepstrumNorm::Init(const Params& params) {
  if (!params.HasExtension(CepstrumNormParams::id)) {
    LOG(ERROR) << "Invalid base params. Does not contain CepstrumNormParams "
               << "extension.";
    return Res(INITIALIZATION_ERROR);
  }
  params_ = params.GetExtension(CepstrumNormParams::id);
  const int32_t size = params_.input_size();
  const int32_t energy = params_.energy_index();
  // An energy_index equal to input_size is accepted without energy normalisation: no coefficient
  // is then set apart and the range covers the whole frame.
  if (params_.normalize_energy() && energy >= size) {
    LOG(ERROR) << "Module " << name()
               << " has 'normalize_energy' set to 'true' but 'energy_index' "
                  "is out of bounds.";
    return Res(INITIALIZATION_ERROR);
  }
  // The normalised range must lie inside the frame.
  if (size < 0 || energy < 0 || energy > size) {
    LOG(ERROR) << "Module " << name() << " has 'energy_index' " << energy
               << " outside [0, input_size " << size << "].";
    return Res(INITIALIZATION_ERROR);
  }
  mode_ = params_.normalize_cluster() ? CLUSTER_LEVEL : UTTERANCE_LEVEL;
  mean_.assign(size, 0.0f);
  inv_dev_.assign(size, 1.0f);
  // The range stops short of the energy coefficient. Index 0 gives [1, size); index 12 of 13 gives
  // [0, 12); any coefficients after a middle index also stay outside the range.
  if (energy == 0) {
    first_ = 1;
    end_ = size;
  } else {
    first_ = 0;
    end_ = energy;
  }
  return Res();
}

Res CepstrumNorm::ProcessData(InputPtr item, OutputQueue* queue) {
  const auto& values = item->values;
  if (!values.empty()) {
    // PrepareCluster indexes frames by the size of mean_ without a check of its own, so a wrong
    // size has to be stopped here.
    const size_t size = ValueCount(*values[0]);
    if (size != static_cast<size_t>(params_.input_size())) {
      return Res(UNEXPECTED_INPUT,
                 absl::StrCat(name(), ": Expected input_size of ",
                              params_.input_size(), " actual: ", size));
    }
  }
  if (params_.use_endpointer() && values.size() < 2) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": use_endpointer is set but no "
                                    "endpointer frame came with the frame."));
  }
  return ClusteredFrameProcessor::ProcessData(std::move(item), queue);
}

Res CepstrumNorm::PrepareCluster() {
  const size_t size = mean_.size();
  std::vector<float> squares(size, 0.0f);
  mean_.assign(size, 0.0f);
  // Starts below any finite energy, so that the first counted frame sets the maximum even when its
  // log energy is negative.
  max_energy_ = -std::numeric_limits<float>::infinity();
  const int32_t energy = params_.energy_index();
  const bool track_energy = params_.normalize_energy() && energy >= 0;
  int64_t n = 0;
  for (const auto& utterance : frames_) {
    for (const InputPtr& item : utterance) {
      if (params_.use_endpointer() && !IsSpeech(*item)) continue;
      const std::vector<float>& x = item->values[0]->channels[0];
      for (size_t i = 0; i < size; ++i) {
        // mean_ holds plain sums until the loop over n below scales it.
        mean_[i] += x[i];
        squares[i] += x[i] * x[i];
      }
      if (track_energy && x[energy] > max_energy_) max_energy_ = x[energy];
      ++n;
    }
  }
  if (n > 0) {
    const float r = static_cast<float>(1.0 / static_cast<double>(n));
    const float floor = params_.var_norm_floor();
    for (size_t i = 0; i < size; ++i) {
      mean_[i] *= r;
      squares[i] *= r;
      // Mean of squares minus square of the mean, divided by n and not n - 1: values 2 and 4 give
      // 10 - 9 = 1.
      float variance = squares[i] - mean_[i] * mean_[i];
      if (variance < floor) variance = floor;
      // A floor of 0 or below can leave a constant coefficient with a zero,
      // negative or NaN variance: it keeps the neutral scale.
      inv_dev_[i] = variance > 0.0f ? 1.0f / std::sqrt(variance) : 1.0f;
    }
  } else {
    // With no counted frame the identity transform is restored; otherwise inv_dev_ would keep the
    // scales of the previous cluster.
    mean_.assign(size, 0.0f);
    inv_dev_.assign(size, 1.0f);
  }
  if (n == 0) max_energy_ = 0.0f;
  // The factor ln 10 / 10 converts a depth in decibels to natural-log units: a product of 5 puts
  // the floor about 1.151 below the maximum.
  const float depth = params_.silence_floor() * params_.energy_scale();
  energy_floor_ = static_cast<float>(static_cast<double>(max_energy_) -
                                     static_cast<double>(depth) *
                                         std::log(10.0) / 10.0);
  energy_offset_ = 1.0f - max_energy_;
  return Res();
}

Res CepstrumNorm::ComputeClusterFrame(int32_t u, int32_t i, const Frame& input,
                                      Frame* output) {
  const std::vector<float>& x = input.channels[0];
  CHECK_EQ(x.size(), mean_.size());
  // Copying the whole frame first lets coefficients outside [first_, end_) pass through unchanged.
  output->channels[0] = x;
  output->index = input.index;
  output->timestamp = input.timestamp;
  std::vector<float>& y = output->channels[0];
  if (params_.normalize_mean()) {
    for (int32_t k = first_; k < end_; ++k) y[k] = y[k] - mean_[k];
  }
  if (params_.normalize_variance()) {
    for (int32_t k = first_; k < end_; ++k) y[k] = y[k] * inv_dev_[k];
  }
  if (params_.normalize_energy()) {
    // The energy index is never inside [first_, end_), so this is still the raw input value.
    // Flooring comes before the shift because energy_floor_ is on the unshifted scale.
    float e = y[params_.energy_index()];
    if (e < energy_floor_) e = energy_floor_;
    y[params_.energy_index()] = e + energy_offset_;
  }
  return Res();
}

REGISTER_CLASS(CepstrumNorm);

}  // namespace vesko
