/*
 * Prices a word by letting the LM fill a fresh weight vector and having the combiner fold it into
 * the caller's cost. The reachability half builds a label set on the first lookup of an LM state
 * and serves later lookups from the cache. A caller that wants an entry to survive must set in_use
 * before each Sweep, because Sweep clears the mark on what it keeps.
 */
#include "speech/decoder2/rescoring/rescoring_components.h"

#include <algorithm>

namespace speech_decoder {

bool RescoringComponents::Transition(int32_t state, int32_t label, float* cost,
                                     int32_t* next) {
  RescoringWeights weights;
  if (!rescoring_lm_->Transition(state, label, &weights, next, *cost)) {
    return false;
  }
  // Both the LM and the combiner are given the incoming *cost, so it must not be overwritten
  // before the second call.
  const int status = rescoring_lm_->LabelStatus(label);
  *cost = weight_combiner_->CombinedWeight(weights, status, *cost);
  return true;
}

RescoringReachability::RescoringReachability(const WordRanges& word_ranges,
                                             const std::vector<int32_t>& labels,
                                             RescoringLm* lm)
    : word_ranges_(word_ranges),
      labels_(labels),
      lm_(lm),
      enabled_(lm != nullptr && lm->AugmentsSearch()) {
  cache_.max_load_factor(1.0f);
}

RescoringReachability::Entry* RescoringReachability::LabelSet(int32_t state) {
  if (!enabled_) return nullptr;
  // Entries live on the heap, so pointers handed out earlier survive a rehash caused by this
  // insertion.
  auto [it, inserted] = cache_.try_emplace(state);
  if (inserted) {
    auto entry = std::make_unique<Entry>();
    words_.clear();
    lm_->CollectNextLabels(state, &words_);
    const int64_t num_labels = static_cast<int64_t>(labels_.size());
    for (const int32_t word : words_) {
      if (word < 0 || static_cast<size_t>(word) >= word_ranges_.size()) {
        continue;
      }
      // Ranges are clamped to the label list, so a bad table cannot read
      // past it.
      const int64_t begin = std::max<int64_t>(word_ranges_[word].first, 0);
      const int64_t end = std::min<int64_t>(word_ranges_[word].second,
                                            num_labels);
      for (int64_t i = begin; i < end; ++i) entry->labels.push_back(labels_[i]);
    }
    std::sort(entry->labels.begin(), entry->labels.end());
    entry->labels.erase(std::unique(entry->labels.begin(), entry->labels.end()),
                        entry->labels.end());
    it->second = std::move(entry);
  }
  Entry* entry = it->second.get();
  // An empty set stays cached although null is returned, so the next lookup of this state does not
  // ask the LM again.
  return entry->labels.empty() ? nullptr : entry;
}

void RescoringReachability::Sweep() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second->in_use) {
      it->second->in_use = false;
      ++it;
    } else {
      it = cache_.erase(it);
    }
  }
}

}  // namespace speech_decoder
