// Synthetic decoder graphs shared by the search and decoder-stream benches:
// 3-state HMMs for phones 0..phones, and a word loop over random
// pronunciations of 3 to 8 phones in a prefix tree.
#ifndef BENCH_WORD_LOOP_H_
#define BENCH_WORD_LOOP_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "speech/decoder/interfaces/hmm_list.h"
#include "speech/portable/fst/nlp_fst.h"

namespace bench {

// HMM p passes through the acoustic states 3p, 3p + 1, 3p + 2.
class PhoneHmms : public speech::HmmList {
 public:
  explicit PhoneHmms(int32_t phones) : states_(3 * (phones + 1)) {
    for (size_t i = 0; i < states_.size(); ++i) states_[i] = static_cast<int32_t>(i);
    for (int32_t p = 0; p <= phones; ++p) entries_.push_back({states_.data() + 3 * p, 3});
  }
  PhoneHmms(const PhoneHmms&) = delete;
  PhoneHmms& operator=(const PhoneHmms&) = delete;
  int32_t NumHmms() const override { return static_cast<int32_t>(entries_.size()); }
  const speech::HmmEntry& GetHmm(int32_t index) const override { return entries_[index]; }

 private:
  std::vector<int32_t> states_;
  std::vector<speech::HmmEntry> entries_;
};

// Pronunciations of phones 1..phones hang off the loop state 0; each word's
// last phone arc carries the word and a unigram cost (times weight_scale)
// back to the loop state. Words 1, 2, ... are added until `words` exist or
// `arcs` arcs do. Input labels are sorted.
inline std::unique_ptr<nlp_fst::StdVectorFst> WordLoop(
    int32_t phones, int64_t words, int64_t arcs = std::numeric_limits<int64_t>::max(),
    float weight_scale = 1.0f) {
  using nlp_fst::StdArc;
  auto g = std::make_unique<nlp_fst::StdVectorFst>();
  g->AddState();
  g->SetStart(0);
  g->SetFinal(0, StdArc::Weight::One());
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> phone(1, phones);
  std::uniform_int_distribution<int32_t> length(3, 8);
  std::uniform_real_distribution<float> unigram(4.0f, 12.0f);
  std::map<std::pair<int32_t, int32_t>, int32_t> children;
  int64_t num_arcs = 0;
  for (int32_t word = 1; word <= words && num_arcs < arcs; ++word) {
    const int32_t n = length(random);
    int32_t node = 0;
    for (int32_t i = 0; i + 1 < n; ++i) {
      const int32_t p = phone(random);
      auto [it, added] = children.try_emplace({node, p}, -1);
      if (added) {
        it->second = g->AddState();
        g->AddArc(node, StdArc(p, 0, 0, it->second));
        ++num_arcs;
      }
      node = it->second;
    }
    g->AddArc(node, StdArc(phone(random), word, unigram(random) * weight_scale, 0));
    ++num_arcs;
  }
  nlp_fst::ArcSort(g.get(), nlp_fst::ILabelCompare<StdArc>());
  return g;
}

}  // namespace bench

#endif  // BENCH_WORD_LOOP_H_
