// Test support: an HMM list held in memory, each HMM given as its list of
// acoustic-state ids.
#ifndef SPEECH_DECODER2_TESTING_VECTOR_HMM_LIST_H_
#define SPEECH_DECODER2_TESTING_VECTOR_HMM_LIST_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "speech/decoder/interfaces/hmm_list.h"

namespace search_testing {

// HMM k passes through the states hmms[k], in order.
class VectorHmmList : public speech::HmmList {
 public:
  explicit VectorHmmList(std::vector<std::vector<int32_t>> hmms)
      : hmms_(std::move(hmms)) {
    for (const auto& hmm : hmms_) {
      entries_.push_back({hmm.data(), static_cast<int32_t>(hmm.size())});
    }
  }
  // The entries point into the state lists, which a move carries along and
  // a copy would not.
  VectorHmmList(VectorHmmList&&) = default;
  VectorHmmList& operator=(VectorHmmList&&) = default;
  VectorHmmList(const VectorHmmList&) = delete;
  VectorHmmList& operator=(const VectorHmmList&) = delete;

  int32_t NumHmms() const override { return static_cast<int32_t>(entries_.size()); }
  const speech::HmmEntry& GetHmm(int32_t index) const override {
    return entries_[index];
  }

 private:
  std::vector<std::vector<int32_t>> hmms_;
  std::vector<speech::HmmEntry> entries_;
};

}  // namespace search_testing

#endif  // SPEECH_DECODER2_TESTING_VECTOR_HMM_LIST_H_
