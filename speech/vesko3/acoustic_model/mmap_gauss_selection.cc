#include "speech/vesko3/acoustic_model/mmap_gauss_selection.h"

#include <algorithm>

#include "base/logging.h"

namespace vesko {

template <typename F, typename S>
MMapGaussSelection<F, S>::MMapGaussSelection(const Scorer* scorer,
                                             int32_t num_states,
                                             const int32_t* mixsize,
                                             const MMapGaussSelectionMap* map)
    : num_states_(num_states),
      // The shared selection only reads its scorer's tables through clones'
      // calls; it scores with it only when used directly.
      scorer_(const_cast<Scorer*>(scorer)),
      map_(map) {
  words_.resize(num_states_);
  block_.resize(num_states_);
  for (int32_t s = 0; s < num_states_; ++s) {
    words_[s] = (mixsize[s] + 15) / 16;
    block_[s] = activations_size_;
    activations_size_ += int64_t{kModulus} * words_[s];
  }
  centroid_cutoff_ = std::min(centroid_cutoff_, scorer_->NumStates());
  CHECK(map_->num_states() == scorer_->NumStates())
      << "selection_map->num_states() == scorer_->NumStates()";
  BuildTargets();
  Setup();
}

template <typename F, typename S>
void MMapGaussSelection<F, S>::BuildTargets() {
  auto targets = std::make_shared<Targets>();
  targets->begin.push_back(0);
  for (int32_t k = 0; k < map_->num_states(); ++k) {
    const mirrordata::Array<int32_t>& entry = map_->entry(k);
    for (int32_t p = 0; p + 1 < entry.size(); p += 2) {
      const int32_t state = entry[p];
      const int32_t component = entry[p + 1];
      targets->targets.push_back(
          {block_[state] + component / 16, words_[state],
           static_cast<uint16_t>(1u << (component % 16))});
    }
    targets->begin.push_back(static_cast<int64_t>(targets->targets.size()));
  }
  targets_ = std::move(targets);
}

template <typename F, typename S>
MMapGaussSelection<F, S>::MMapGaussSelection(const MMapGaussSelection& source)
    : num_states_(source.num_states_),
      block_(source.block_),
      words_(source.words_),
      scorer_(source.scorer_->Clone()),
      map_(source.map_),
      targets_(source.targets_),
      activations_size_(source.activations_size_),
      centroid_cutoff_(source.centroid_cutoff_) {
  owned_scorer_.reset(scorer_);
  Setup();
  CHECK(source.activations_size_ == activations_size_)
      << "src.activations_size_ == activations_size_";
}

template <typename F, typename S>
void MMapGaussSelection<F, S>::Setup() {
  CHECK(centroid_cutoff_ > 0) << "centroid_cutoff_ > 0";
  CHECK(centroid_cutoff_ <= scorer_->NumStates())
      << "centroid_cutoff_ <= scorer_->NumStates()";
  activations_.assign(activations_size_, 0);
  touched_.assign(kModulus, {});
  candidates_.assign(kModulus, {});
  for (auto& list : candidates_) list.resize(scorer_->NumStates());
  scores_.resize(kModulus);
  computed_ = 0;
}

template <typename F, typename S>
speech::GaussSelectionInterface<F>* MMapGaussSelection<F, S>::Clone() const {
  return new MMapGaussSelection(*this);
}

template <typename F, typename S>
void MMapGaussSelection<F, S>::SetCentroidCutoff(int n) {
  CHECK(n >= 1) << "centroid cutoff " << n;
  centroid_cutoff_ = std::min(n, scorer_->NumStates());
}

template <typename F, typename S>
void MMapGaussSelection<F, S>::SetFeatureSource(
    speech::FeatureInterface<F>* source) {
  scorer_->SetFeatureSource(source);
}

template <typename F, typename S>
void MMapGaussSelection<F, S>::CountActiveGaussians(int n, int64_t* possible,
                                                    int64_t* active) const {
  *possible = int64_t{n} * num_states_;
  int64_t count = 0;
  for (int32_t s = 0; s < num_states_; ++s) {
    const uint16_t* rows = activations_.data() + block_[s];
    for (int64_t w = 0; w < int64_t{n} * words_[s]; ++w) {
      count += __builtin_popcount(rows[w]);
    }
  }
  *active = count;
}

template <typename F, typename S>
void MMapGaussSelection<F, S>::ComputeFrameActivations(
    const std::vector<F>& frame) {
  scorer_->SetFrame(frame);
  const int centroids = scorer_->NumStates();
  for (int k = 0; k < centroids; ++k) {
    candidates_[0][k] = {scorer_->ScoreState(k), k};
  }
  SelectCentroids(0, 1);
}

template <typename F, typename S>
void MMapGaussSelection<F, S>::ComputeActivations(int first, int needed,
                                                  int available) {
  if (first == 0) computed_ = 0;
  if (needed <= computed_) return;
  const int start = std::max(first, computed_);
  const int end = std::min(first + kModulus, available);
  if (end <= start) return;
  const int centroids = scorer_->NumStates();
  for (int k = 0; k < centroids; ++k) {
    scorer_->ScoreFrames(k, start, end, nullptr, kModulus, scores_.data());
    for (int t = start; t < end; ++t) {
      candidates_[t - start][k] = {scores_[t - start], k};
    }
  }
  SelectCentroids(start, end);
}

template <typename F, typename S>
void MMapGaussSelection<F, S>::SelectCentroids(int start, int end) {
  for (int t = start; t < end; ++t) {
    auto& list = candidates_[t - start];
    // Lowest cost first, then lowest index: ties at the cutoff keep the
    // lower-numbered centroid.
    std::nth_element(list.begin(), list.begin() + (centroid_cutoff_ - 1),
                     list.end());
    const int row = t % kModulus;
    // The row held only the bits its last selection set.
    std::vector<int64_t>& touched = touched_[row];
    uint16_t* const words = activations_.data();
    for (int64_t w : touched) words[w] = 0;
    touched.clear();
    const Target* const targets = targets_->targets.data();
    const int64_t* const begin = targets_->begin.data();
    for (int i = 0; i < centroid_cutoff_; ++i) {
      const int k = list[i].second;
      for (int64_t j = begin[k]; j < begin[k + 1]; ++j) {
        const Target& target = targets[j];
        const int64_t w = target.word + int64_t{row} * target.stride;
        if (words[w] == 0) touched.push_back(w);
        words[w] |= target.bit;
      }
    }
  }
  computed_ = end;
}

template class MMapGaussSelection<float, float>;
template class MMapGaussSelection<float, int>;

}  // namespace vesko
