/*
 * Runs a beam search over a transducer, one feature frame at a time. Costs are negative natural
 * logs of probabilities plus optional label costs, so they add up and lower is better. Within a
 * frame the cheapest open hypothesis is expanded: each likely label gives a longer one that stays
 * open, and the blank closes it for the next frame. Predictions depend on the labels alone and
 * stay cached across frames, while joint results also depend on the features and are cleared after
 * each frame. A failure sticks until Reset.
 */
#include "speech/vesko3/lstm/kefo_beam_search.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <sstream>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "base/timer.h"
#include "speech/custom_hotword/portable/rnnt_hotword_stream_params.pb.h"

namespace speech {
namespace {

using Hypothesis = KefoBeamSearch::Hypothesis;

// Orders a std heap with the lowest cost on top.
bool CostGreater(const Hypothesis& a, const Hypothesis& b) { return a.cost > b.cost; }

void PushHyp(std::vector<Hypothesis>* heap, Hypothesis hyp) {
  heap->push_back(std::move(hyp));
  std::push_heap(heap->begin(), heap->end(), CostGreater);
}

// Needs a non-empty heap. pop_heap moves the cheapest entry to the back, where it can be moved out
// before its slot is removed.
Hypothesis PopHyp(std::vector<Hypothesis>* heap) {
  std::pop_heap(heap->begin(), heap->end(), CostGreater);
  Hypothesis best = std::move(heap->back());
  heap->pop_back();
  return best;
}

// Equal within FLT_EPSILON relative to the larger magnitude, and at least
// that absolutely.
bool FloatEq(float a, float b) {
  // Also covers equal infinities, whose difference would be NaN.
  if (a == b) return true;
  const float scale = std::max({std::fabs(a), std::fabs(b), 1.0f});
  return std::fabs(a - b) <= FLT_EPSILON * scale;
}

// Flattens (T > 1) or sharpens (T < 1) a distribution: p^(1/T), renormalized.
void SmoothPosteriors(float temperature, std::vector<float>* probs) {
  if (FloatEq(temperature, 1.0f)) return;
  CHECK(!FloatEq(temperature, 0.0f)) << "!FloatEq(temperature, 0.0)";
  // With T = 0.5 the exponent is 2: {0.8, 0.2} becomes {0.64, 0.04}, and dividing by the sum 0.68
  // gives about {0.94, 0.06}.
  const double exponent = 1.0 / temperature;
  float sum = 0;
  for (float& p : *probs) {
    p = static_cast<float>(std::pow(static_cast<double>(p), exponent));
    sum += p;
  }
  for (float& p : *probs) p /= sum;
}

// The number of hypotheses of `heap` that cost no more than `cost`, counted
// up to `limit`.
int CountAtLeastAsGood(const std::vector<Hypothesis>& heap, float cost, int limit) {
  int count = 0;
  for (const Hypothesis& hyp : heap) {
    if (hyp.cost <= cost && ++count >= limit) break;
  }
  return count;
}

// Hashes the labels pointed to, not the address, so the index finds equal sequences without
// copying them into its keys.
struct LabelsPtrHash {
  size_t operator()(const std::vector<int32_t>* labels) const {
    return LabelSequenceHasher()(*labels);
  }
};
struct LabelsPtrEq {
  bool operator()(const std::vector<int32_t>* a, const std::vector<int32_t>* b) const {
    return *a == *b;
  }
};

// Folds hypotheses of equal labels into the best of them, adding their
// probabilities, and keeps the best n as a heap.
std::vector<Hypothesis> MergeAndKeepBest(std::vector<Hypothesis> next, int n) {
  // Cheapest first, so the first hypothesis met for a label sequence is the one the others are
  // folded into.
  std::sort(next.begin(), next.end(),
            [](const Hypothesis& a, const Hypothesis& b) { return a.cost < b.cost; });
  std::vector<Hypothesis> merged;
  merged.reserve(next.size());  // Keys point into it.
  absl::flat_hash_map<const std::vector<int32_t>*, size_t, LabelsPtrHash, LabelsPtrEq> index;
  for (Hypothesis& hyp : next) {
    auto found = index.find(&hyp.labels);
    if (found == index.end()) {
      merged.push_back(std::move(hyp));
      // The key has to point at the stored copy, because hyp.labels has just been moved from.
      index.emplace(&merged.back().labels, merged.size() - 1);
      continue;
    }
    float& cost = merged[found->second].cost;
    // Two costs of 1.386, a probability of 0.25 each, fold into 0.693, a probability of 0.5.
    cost = -std::log(std::exp(-cost) + std::exp(-hyp.cost));
  }
  const size_t keep = std::min(merged.size(), static_cast<size_t>(std::max(n, 0)));
  // Folding lowers costs and can change the order, so the best are picked anew.
  std::partial_sort(merged.begin(), merged.begin() + keep, merged.end(),
                    [](const Hypothesis& a, const Hypothesis& b) { return a.cost < b.cost; });
  merged.resize(keep);
  // ProcessFrame pops from a copy of this result without building a heap first.
  std::make_heap(merged.begin(), merged.end(), CostGreater);
  return merged;
}

}  // namespace

KefoBeamSearch::Options::Options() : Options(BeamSearchOptions::default_instance()) {}

KefoBeamSearch::Options::Options(const BeamSearchOptions& message)
    : sos_id(message.sos_id()),
      beam_size(message.beam_size()),
      max_cost_threshold(message.max_cost_threshold()),
      max_blank_cost(message.max_blank_cost()),
      max_new_hyps_per_time_step(message.max_new_hyps_per_time_step()),
      max_cache_size(message.max_cache_size()),
      posterior_smoothing_temperature(message.posterior_smoothing_temperature()),
      space_id(message.space_id()),
      space_cost(message.space_cost()),
      grapheme_cost(message.grapheme_cost()) {}

KefoBeamSearch::KefoBeamSearch(const Options& options, KefoRnnt* rnnt_decoder)
    : options_(options), rnnt_decoder_(CHECK_NOTNULL(rnnt_decoder)) {
  // Both caches must exist before the Reset below, which clears them.
  prediction_cache_ = std::make_unique<PredictionCache>(options_.max_cache_size);
  joint_cache_ =
      std::make_unique<JointCache>(options_.max_cache_size, JointValueRecycler{&joint_pool_});
  CHECK(options_.sos_id >= 0) << "options_.sos_id_ >= 0";
  Reset();
}

// Reset logs the statistics of the last run and calls the decoder, which therefore has to outlive
// this object.
KefoBeamSearch::~KefoBeamSearch() { Reset(); }

Res KefoBeamSearch::ProcessFrame(const std::vector<float>& features) {
  if (!status_.ok()) return status_;
  const int64_t start = base::CycleClockNow();
  if (VLOG_IS_ON(2)) {
    // GetNBest copies and sorts the beam, so this is done only at the verbose level that prints
    // it.
    for (const Hypothesis& hyp : GetNBest()) {
      std::ostringstream line;
      for (int32_t label : hyp.labels) line << label << " ";
      VLOG(2) << "Time Step " << frames_ << ": " << line.str();
    }
  }
  // A label below this probability costs more than max_cost_threshold
  // whatever the rounding of its logarithm; the log is taken only above.
  const double min_label_prob =
      std::exp(-static_cast<double>(options_.max_cost_threshold)) * 0.999;
  // Index 0 is the blank, so a space_id below 1 turns off the space cost and the grapheme cost
  // together.
  const bool extra_costs = options_.space_id >= 1;
  const int beam_size = options_.beam_size;
  const size_t max_new_hyps = static_cast<size_t>(std::max(options_.max_new_hyps_per_time_step, 0));

  std::vector<Hypothesis> open = hyps_;  // Already a heap.
  std::vector<Hypothesis> next;
  // With max_blank_cost >= 0 a pop may add nothing to `next`, so the pops
  // themselves are bounded too; every pop adds one hypothesis to `next`
  // otherwise, and the bound on `next` comes first.
  size_t frame_pops = 0;
  while (!open.empty()) {
    // With beam_size 2, closed costs {1.0, 1.5, 3.0} and a cheapest open cost of 1.5, two closed
    // ones are at least as good and the frame ends.
    if (CountAtLeastAsGood(next, open.front().cost, beam_size) >= beam_size) break;
    if (next.size() >= max_new_hyps || frame_pops >= max_new_hyps) break;
    Hypothesis hyp = PopHyp(&open);
    ++frame_pops;
    std::vector<float> prediction;
    if (!LookupPrediction(hyp.labels, &prediction)) {
      status_ = Res(vesko::GENERIC_STREAM_FAILURE,
                    absl::StrCat("the prediction network failed to run on frame ", frames_));
    } else if (!LookupJoint(hyp.labels, features, prediction, &probs_)) {
      status_ = Res(vesko::GENERIC_STREAM_FAILURE,
                    absl::StrCat("the joint network failed to run on frame ", frames_));
    }
    if (!status_.ok()) {
      // The frame is abandoned: the beam stays as the last frame left it.
      joint_calls_ += static_cast<int32_t>(joint_cache_->Entries());
      joint_cache_->Clear();
      return status_;
    }
    std::vector<float>& probs = probs_;
    SmoothPosteriors(options_.posterior_smoothing_temperature, &probs);

    const int num_labels = static_cast<int>(probs.size());
    for (int k = 1; k < num_labels; ++k) {
      if (k == options_.sos_id) continue;
      // For a threshold of 5 the bound is about 0.006731, just under e^-5 = 0.006738. A
      // probability between the two passes here and is rejected by the exact test on its cost.
      if (static_cast<double>(probs[k]) < min_label_prob) continue;
      const float cost = -std::log(probs[k]);
      if (cost > options_.max_cost_threshold) continue;
      double extra = 0;
      if (extra_costs) extra = k == options_.space_id ? options_.space_cost : options_.grapheme_cost;
      Hypothesis longer;
      // Room for one more label, so that the push_back after the copy doesn't reallocate.
      longer.labels.reserve(hyp.labels.size() + 1);
      longer.labels = hyp.labels;
      longer.labels.push_back(k);
      longer.cost = static_cast<float>(static_cast<double>(hyp.cost + cost) + extra);
      // Stays open in the same frame, so one frame can add several labels in a row.
      PushHyp(&open, std::move(longer));
    }
    if (num_labels > 0) {
      // Must follow the label loop, which still reads hyp; here its cost changes and it is moved
      // away. A negative max_blank_cost lifts the limit.
      const float blank_cost = -std::log(probs[0]);
      if (options_.max_blank_cost < 0 || blank_cost < options_.max_blank_cost) {
        hyp.cost += blank_cost;
        next.push_back(std::move(hyp));
      }
    }
  }
  pops_ += static_cast<int64_t>(frame_pops);
  next = MergeAndKeepBest(std::move(next), beam_size);

  // The joint calls are taken from the number of entries, so it is read before Clear. The entries
  // belong to this frame's features and would be wrong for the next.
  joint_calls_ += static_cast<int32_t>(joint_cache_->Entries());
  joint_cache_->Clear();
  ++frames_;
  hyps_ = std::move(next);
  VLOG(2) << "Time: frame(" << (base::CycleClockNow() - start) * 1e-6 << "ms) step(" << frames_
          << ")";
  return Res();
}

std::vector<KefoBeamSearch::Hypothesis> KefoBeamSearch::GetNBest() const {
  std::vector<Hypothesis> nbest = hyps_;
  std::sort(nbest.begin(), nbest.end(),
            [](const Hypothesis& a, const Hypothesis& b) { return a.cost < b.cost; });
  return nbest;
}

void KefoBeamSearch::Reset() {
  // Comes before the counters are zeroed, and only after at least one frame, since LogStats
  // divides by frames_.
  if (frames_ > 0) LogStats();
  prediction_cache_->Clear();
  joint_cache_->Clear();
  joint_calls_ = 0;
  frames_ = 0;
  pops_ = 0;
  prediction_hits_ = 0;
  status_ = Res();
  rnnt_decoder_->Reset();
  // One hypothesis of cost 0, probability 1, holding the start label: label sequences are thus
  // never empty, as LookupPrediction requires.
  hyps_.assign(1, Hypothesis{{options_.sos_id}, 0.0f});
}

bool KefoBeamSearch::LookupPrediction(const Labels& labels, std::vector<float>* features) {
  CHECK(!labels.empty()) << "lookup->Found()";
  // The longest cached prefix (pinned while it is in use).
  Labels probe = labels;
  DecoderValue* found = nullptr;
  // Drops labels from the end until a prefix is cached. For {0, 5, 7} with {0, 5} cached, only
  // label 7 has to be run; with nothing cached, probe ends empty and every label is run.
  while (!probe.empty()) {
    found = prediction_cache_->Lookup(probe);
    if (found != nullptr) break;
    probe.pop_back();
  }
  if (probe.size() == labels.size()) {
    // The full length remains only if the first lookup succeeded, so `found` is not null here.
    ++prediction_hits_;
    *features = found->features;
    prediction_cache_->Release(probe, found);
    return true;
  }
  // Run the labels after the prefix, each step from the state of the one
  // before; the prefix's own state is only read.
  const void* prefix_state = found != nullptr ? found->state.get() : nullptr;
  vesko::NeuralNetworkState state;
  for (size_t i = probe.size(); i < labels.size(); ++i) {
    const void* prev_state = prefix_state;
    if (i > probe.size()) {
      CHECK(state != nullptr) << "prev_decoder_state != nullptr";
      prev_state = state.get();
    }
    // Kept apart from `state`, which prev_state may point to and which must stay alive during
    // Predict.
    vesko::NeuralNetworkState new_state;
    std::optional<std::vector<float>> step =
        rnnt_decoder_->Predict(labels[i], prev_state, &new_state);
    if (!step.has_value()) {
      // Nothing is cached: the sequence has no prediction.
      if (found != nullptr) prediction_cache_->Release(probe, found);
      return false;
    }
    *features = std::move(*step);
    state = std::move(new_state);
  }
  // Only the full sequence is cached, not the steps between the prefix and it.
  auto* value = new DecoderValue{*features, std::move(state)};
  prediction_cache_->Insert(labels, value, 1);
  prediction_cache_->Release(labels, value);
  // The prefix stays pinned until here because its state was the starting point of the run.
  if (found != nullptr) prediction_cache_->Release(probe, found);
  return true;
}

bool KefoBeamSearch::LookupJoint(const Labels& labels, const std::vector<float>& features,
                                 const std::vector<float>& prediction, std::vector<float>* probs) {
  // The key leaves out the features, which works only because ProcessFrame clears this cache after
  // each frame.
  if (std::vector<float>* cached = joint_cache_->Lookup(labels)) {
    probs->assign(cached->begin(), cached->end());
    joint_cache_->Release(labels, cached);
    return true;
  }
  std::vector<float>* value;
  if (!joint_pool_.free.empty()) {
    value = joint_pool_.free.back().release();
    joint_pool_.free.pop_back();
  } else {
    value = new std::vector<float>;
  }
  if (!rnnt_decoder_->Joint(features, prediction, value)) {
    // Gives the buffer back to the pool on failure, so it is neither lost nor cached.
    joint_pool_.free.emplace_back(value);
    return false;
  }
  // Copied before the release, after which the cache may evict the value. The caller smooths its
  // own copy, so the cached probabilities stay unsmoothed.
  probs->assign(value->begin(), value->end());
  joint_cache_->Insert(labels, value, 1);
  joint_cache_->Release(labels, value);
  return true;
}

void KefoBeamSearch::LogStats() const {
  const int64_t decoder_calls = prediction_calls();
  VLOG(1) << "Total number of frames = " << frames_
          << ", accumulated decoder calls = " << decoder_calls
          << ", accumulated joint calls = " << joint_calls_
          << ", decoder calls per frame = " << static_cast<float>(decoder_calls) / frames_
          << ", joint calls per frame = " << static_cast<float>(joint_calls_) / frames_;
}

}  // namespace speech
