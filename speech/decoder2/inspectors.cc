/*
 * Gathers figures about the running search and writes them to the log: sizes of the search space,
 * the cheapest path at each frame, and how often labels occur. The callbacks between StartFrame
 * and FinalizeFrame add to the open frame's state. FinalizeFrame then folds that state into
 * running totals or logs the path, and Finalize reports the totals for the utterance. Reset has to
 * come before an utterance's first StartFrame, or its figures mix with those of the previous one.
 */
#include "speech/decoder2/inspectors.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_set>

#include "base/logging.h"
#include "base/stringprintf.h"

namespace speech_decoder {

// --- BasicInspector ---------------------------------------------------------

void BasicInspector::Accumulator::EndFrame() {
  // Zeroing the count here opens the next frame, so this runs once per frame: frames of 3, 5 and 0
  // leave max 5 and sum 8.
  max = std::max(max, frame_count);
  sum += frame_count;
  frame_count = 0;
}

void BasicInspector::Reset() {
  states_ = Accumulator();
  arcs_ = Accumulator();
  tokens_ = Accumulator();
  active_tokens_ = Accumulator();
  num_frames_ = 0;
}

void BasicInspector::StartFrame(int32_t frame, int64_t frame_time) {
  frame_ = frame;
  frame_time_ = frame_time;
  // The start frame after Reset is counted too, so the averages in Finalize include it.
  ++num_frames_;
}

void BasicInspector::OnState(int32_t /*state*/) { ++states_.frame_count; }

void BasicInspector::OnArc(int32_t, int32_t, int32_t, int32_t,
                           const speech::HmmEntry*, float) {
  ++arcs_.frame_count;
}

void BasicInspector::OnTokens(const InspectorToken* items, int32_t count) {
  // Items without a trace still count as tokens; only those with one also count as active.
  tokens_.frame_count += count;
  for (int32_t i = 0; i < count; ++i) {
    if (items[i].trace != nullptr) ++active_tokens_.frame_count;
  }
}

void BasicInspector::FinalizeFrame() {
#ifdef SPEECH_PHONE_RECOGNIZER
  // The frame time is written whole (nanoseconds do not fit an int).
  VLOG(3) << base::StringPrintf(
      "frame = %d time = %lld: states=%d arcs=%d tokens=%d active=%d", frame_,
      static_cast<long long>(frame_time_), states_.frame_count, arcs_.frame_count,
      tokens_.frame_count, active_tokens_.frame_count);
#endif
  // Must follow the log statement above, which reads the counts that EndFrame sets to zero.
  states_.EndFrame();
  arcs_.EndFrame();
  tokens_.EndFrame();
  active_tokens_.EndFrame();
}

void BasicInspector::Finalize() {
  // Fewer than two frames means that at most the start frame was seen.
  if (states_.sum <= 0 || num_frames_ < 2) return;
  const float frames = static_cast<float>(num_frames_);
  auto average = [frames](const Accumulator& a) {
    return static_cast<float>(a.sum) / frames;
  };
  LOG(INFO) << "# frames: " << num_frames_;
  LOG(INFO) << "states: avg=" << average(states_) << " max=" << states_.max;
  LOG(INFO) << "arcs: avg=" << average(arcs_) << " max=" << arcs_.max;
  LOG(INFO) << "tokens: avg=" << average(tokens_) << " max=" << tokens_.max;
  LOG(INFO) << "active tokens: avg=" << average(active_tokens_)
            << " max=" << active_tokens_.max;
}

REGISTER_INSPECTOR(BasicInspector);

// --- BestPathInspector ------------------------------------------------------

void BestPathInspector::StartFrame(int32_t frame, int64_t /*frame_time*/) {
  frame_ = frame;
  best_ = nullptr;
  best_cost_ = 1e20f;
}

void BestPathInspector::OnTokens(const InspectorToken* items, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // The strict comparison keeps the first of equally cheap tokens, and a cost of 1e20 or more is
    // never chosen.
    if (items[i].trace != nullptr && items[i].cost < best_cost_) {
      best_ = items[i].trace;
      best_cost_ = items[i].cost;
    }
  }
}

void BestPathInspector::FinalizeFrame() {
  if (best_ == nullptr) return;
  struct Step {
    int32_t start, end, ilabel, olabel;
    float acoustic, graph;
  };
  std::vector<Step> steps;  // latest first
  std::unordered_set<const Trace*> visited(193);
  visited.max_load_factor(1.0f);
  for (const Trace* t = best_; t != nullptr; t = t->predecessor) {
    // A trace met twice means the chain loops; the walk gives up without logging anything.
    if (!visited.insert(t).second) return;
    const Trace* p = t->predecessor;
    // The earliest trace only supplies the starting values, so a chain of n traces yields n - 1
    // steps.
    if (p == nullptr) break;
    // Costs accumulate along the path, so differences give the step's own share: a total of 7.5
    // with a graph part of 2.0 leaves 5.5 as acoustic.
    const float total = t->cost - p->cost;
    const float graph = t->graph_cost - p->graph_cost;
    steps.push_back(
        {p->Frame(), t->Frame(), t->ilabel, t->olabel, total - graph, graph});
  }
  std::string path = "best path: ";
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    base::StringAppendF(&path, "([%d, %d], %d, %d, %f, %f) ", it->start,
                        it->end, it->ilabel, it->olabel, it->acoustic,
                        it->graph);
  }
  LOG(INFO) << "frame: " << frame_;
  LOG(INFO) << path;
}

REGISTER_INSPECTOR(BestPathInspector);

// --- LabelInspector ---------------------------------------------------------

void LabelInspector::LabelHistogram::Clear() {
  counts.clear();
  fractions.clear();
  totals.clear();
  num_frames = 0;
}

void LabelInspector::LabelHistogram::Count(int32_t label) {
  // Index 0 therefore stays zero, and a negative label never reaches the size_t conversion below.
  if (label <= 0) return;
  if (static_cast<size_t>(label) >= counts.size()) counts.resize(label + 1, 0);
  ++counts[label];
}

void LabelInspector::LabelHistogram::EndFrame() {
  const int64_t sum = std::accumulate(counts.begin(), counts.end(), int64_t{0});
  // The counts keep their size between frames, so the three vectors stay aligned by label and
  // earlier sums survive growth.
  if (fractions.size() < counts.size()) fractions.resize(counts.size(), 0);
  if (totals.size() < counts.size()) totals.resize(counts.size(), 0);
  for (size_t j = 0; j < counts.size(); ++j) {
    // A frame without labels adds nothing to the fractions.
    if (sum > 0) fractions[j] += static_cast<float>(counts[j]) / sum;
    totals[j] += counts[j];
    counts[j] = 0;
  }
  ++num_frames;
}

void LabelInspector::LabelHistogram::Report(const std::string& name) const {
  if (num_frames == 0) return;
  const int64_t all = std::accumulate(totals.begin(), totals.end(), int64_t{0});
  for (size_t i = 1; i < fractions.size(); ++i) {
    // Past this check the overall total is at least 1, so the division by it is sound.
    if (totals[i] <= 0) continue;
    // The first ratio averages per-frame shares, the last pools all frames: 1 of 1 label, then 1
    // of 3, gives about 0.667 against 0.5. Frames without labels still lower the first.
    LOG(INFO) << name << " " << i << " " << fractions[i] / num_frames << " "
              << totals[i] << " "
              << static_cast<double>(totals[i]) / static_cast<double>(all);
  }
}

void LabelInspector::Reset() {
  ilabels_.Clear();
  olabels_.Clear();
}

void LabelInspector::OnArc(int32_t /*position*/, int32_t ilabel,
                           int32_t olabel, int32_t, const speech::HmmEntry*,
                           float) {
  ilabels_.Count(ilabel);
  olabels_.Count(olabel);
}

void LabelInspector::FinalizeFrame() {
  ilabels_.EndFrame();
  olabels_.EndFrame();
}

void LabelInspector::Finalize() {
  ilabels_.Report("ilabels");
  olabels_.Report("olabels");
}

REGISTER_INSPECTOR(LabelInspector);

}  // namespace speech_decoder
