/*
 * Turns frames of state costs into posteriors that sum to about one. Init fixes which states take
 * part, ComputeFrames pulls scored objects from the base stream and converts the frames among
 * them, and ComputePosterior does the arithmetic. The exponential comes from PosteriorExponential,
 * whose precision depends on the implementation linked in.
 */
#include "speech/vesko3/acoustic_model/posterior_stream.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// ln(1e-10) to six decimals: the cut-off below the best state.
constexpr double kLogCutoff = -23.025851;

}  // namespace

Res PosteriorStream::Init(const Params& params) {
  RETURN_IF_ERROR(ScorerStream<float>::Init(params));
  const PosteriorParams& p = params.GetExtension(PosteriorParams::id);
  const bool by_index = p.selected_state_indices_size() > 0;
  const bool by_name = p.selected_state_names_size() > 0;
  selected_states_.clear();
  if (by_index && by_name) {
    LOG(ERROR) << "Cannot select both via index and states: " << p.DebugString();
    return Res(INITIALIZATION_ERROR);
  }
  if (by_name) {
    LOG(ERROR) << "Selecting by name isn't supported yet.  Sorry!";
    return Res(INITIALIZATION_ERROR);
  }
  // The count is read after the base Init has succeeded. ComputePosterior indexes with these
  // values unchecked, so a bad one must be refused here; order and duplicates are kept.
  const int32_t states = NumStates();
  for (int i = 0; i < p.selected_state_indices_size(); ++i) {
    const int32_t v = p.selected_state_indices(i);
    if (v < 0 || v >= states) {
      return Res(INITIALIZATION_ERROR,
                 absl::StrCat(name(), ": selected_state_indices[", i, "] (", v,
                              ") is not a state of a model of ", states,
                              " states"));
    }
    selected_states_.push_back(v);
  }
  return Res();
}

// Objects that are not frames pass through in their original order. On an error, posteriors queued
// before the failing frame stay in the queue.
Res PosteriorStream::ComputeFrames(OutputQueue* queue) {
  scored_.clear();
  RETURN_IF_ERROR(ScorerStream<float>::ComputeFrames(&scored_));
  for (ObjectPtr& object : scored_) {
    if (auto* scores = dynamic_cast<const Frame*>(object.get())) {
      std::shared_ptr<TaggedObject<Frame>> posterior = frame_pool_.New("");
      Res status = ComputePosterior(*scores, posterior.get());
      if (status.IsError()) {
        scored_.clear();
        return status;
      }
      queue->push_back(std::move(posterior));
    } else {
      queue->push_back(std::move(object));
    }
  }
  scored_.clear();
  return Res();
}

Res PosteriorStream::ComputePosterior(const Frame& scores, Frame* posterior) const {
  posterior->timestamp = scores.timestamp;
  posterior->index = scores.index;
  const std::vector<float>& in = scores.channels[0];
  if (in.empty()) {
    posterior->SetDimension(0);
    LOG(WARNING) << "Receieved empty frame; skipping posterior calculation.";
    return Res();
  }
  posterior->SetDimension(static_cast<int32_t>(
      selected_states_.empty() ? in.size() : selected_states_.size()));
  std::vector<float>& out = posterior->channels[0];
  // Costs are negated so that the largest value is the best state.
  if (selected_states_.empty()) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = -in[i];
  } else {
    for (size_t i = 0; i < selected_states_.size(); ++i) {
      out[i] = -in[selected_states_[i]];
    }
  }
  // Subtracting the best value makes its exponential 1 and avoids overflow. Costs 10 and 12 give
  // differences 0 and -2, exponentials 1 and 0.135, and posteriors 0.881 and 0.119. With a
  // selection, only the selected states share the total.
  float best = out[0];
  for (float v : out) {
    if (v > best) best = v;
  }
  float sum = 0.0f;
  for (float& v : out) {
    const float d = v - best;
    v = static_cast<double>(d) < kLogCutoff
            ? 0.0f
            : PosteriorExponential(d);
    sum += v;
  }
  // Infinite or NaN costs can surface here as a NaN sum, which this test rejects before the
  // division.
  if (!(std::isfinite(sum) && sum > 0.0f)) {
    return Res(UNEXPECTED_INPUT,
               absl::StrCat(name(), ": Posterior normaliser ", sum, " of frame ",
                            scores.index, " is not finite and positive."));
  }
  const float inverse = 1.0f / sum;
  for (float& v : out) v *= inverse;
  return Res();
}

REGISTER_CLASS(PosteriorStream);

}  // namespace vesko
