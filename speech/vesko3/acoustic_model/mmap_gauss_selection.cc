/*
 * Scores centroids per frame, keeps the cheapest ones and expands them on demand into bit masks of
 * active Gaussians. ComputeActivations or ComputeFrameActivations fills candidates_, and
 * SelectCentroids reduces that to a byte set per row and stamps the row with a new generation.
 * FillRows later compares the stamps and rebuilds the stale masks of one state through the inverse
 * map. Clones share the map and its inverse but have their own scorer, selections and masks.
 */
#include "speech/vesko3/acoustic_model/mmap_gauss_selection.h"

#include <algorithm>

#include "base/logging.h"

namespace vesko {

// Lays out the masks of all states in one array. Component counts of 17 and 5 give 2 and 1 words
// per row, so the blocks start at words 0 and 32 and the array has 16 * 2 + 16 * 1 = 48 words.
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
  // The limit must be applied before Setup, which aborts on a cut-off above the number of
  // centroids.
  centroid_cutoff_ = std::min(centroid_cutoff_, scorer_->NumStates());
  // Map entries and centroid scores are matched by index, so the two counts must agree.
  CHECK(map_->num_states() == scorer_->NumStates())
      << "selection_map->num_states() == scorer_->NumStates()";
  BuildInverse(mixsize);
  Setup();
}

// Turns the lists of Gaussians per centroid into lists of centroids per Gaussian, packed in one
// array. A pair repeated in the map is stored twice, which changes no mask but makes its state
// take the general path in FillRows.
template <typename F, typename S>
void MMapGaussSelection<F, S>::BuildInverse(const int32_t* mixsize) {
  auto inverse = std::make_shared<Inverse>();
  inverse->first.resize(num_states_ + 1);
  int64_t gaussians = 0;
  for (int32_t s = 0; s < num_states_; ++s) {
    inverse->first[s] = gaussians;
    gaussians += mixsize[s];
  }
  // The extra last element lets first[s + 1] end the range of the last state too.
  inverse->first[num_states_] = gaussians;
  // Counting pass, then placement, centroids in increasing order per
  // Gaussian. The model's loader has checked every pair against the table.
  std::vector<int64_t>& begin = inverse->begin;
  begin.assign(gaussians + 1, 0);
  for (int32_t k = 0; k < map_->num_states(); ++k) {
    const mirrordata::Array<int32_t>& entry = map_->entry(k);
    // The bound p + 1 skips an unpaired value at the end of an entry.
    for (int32_t p = 0; p + 1 < entry.size(); p += 2) {
      // Counts go one slot to the right, so that the running sum turns them into start positions:
      // counts 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3.
      ++begin[inverse->first[entry[p]] + entry[p + 1] + 1];
    }
  }
  for (int64_t g = 0; g < gaussians; ++g) begin[g + 1] += begin[g];
  inverse->centroids.resize(begin[gaussians]);
  // Write cursors are a copy, because begin must keep the start positions for later lookups.
  std::vector<int64_t> next(begin.begin(), begin.end() - 1);
  for (int32_t k = 0; k < map_->num_states(); ++k) {
    const mirrordata::Array<int32_t>& entry = map_->entry(k);
    for (int32_t p = 0; p + 1 < entry.size(); p += 2) {
      inverse->centroids[next[inverse->first[entry[p]] + entry[p + 1]]++] = k;
    }
  }
  inverse->only.resize(gaussians);
  inverse->single.assign(num_states_, 1);
  for (int32_t s = 0; s < num_states_; ++s) {
    for (int64_t g = inverse->first[s]; g < inverse->first[s + 1]; ++g) {
      // A Gaussian without a centroid also fails this test; its -1 is not used as an index, since
      // its state is then marked as not single.
      if (begin[g + 1] - begin[g] == 1) {
        inverse->only[g] = inverse->centroids[begin[g]];
      } else {
        inverse->only[g] = -1;
        inverse->single[s] = 0;
      }
    }
  }
  inverse_ = std::move(inverse);
}

// Copies the layout and cut-off but not the selections or masks: Setup starts the clone with no
// frames computed. The map is shared by pointer and must outlive the clone.
template <typename F, typename S>
MMapGaussSelection<F, S>::MMapGaussSelection(const MMapGaussSelection& source)
    : num_states_(source.num_states_),
      block_(source.block_),
      words_(source.words_),
      scorer_(source.scorer_->Clone()),
      map_(source.map_),
      inverse_(source.inverse_),
      activations_size_(source.activations_size_),
      centroid_cutoff_(source.centroid_cutoff_) {
  // The cloned scorer belongs to this object, whereas the public constructor leaves owned_scorer_
  // empty.
  owned_scorer_.reset(scorer_);
  Setup();
  CHECK(source.activations_size_ == activations_size_)
      << "src.activations_size_ == activations_size_";
}

// Needs activations_size_ and the cut-off in place, so both constructors call it after setting
// them. Masks, row generations and fill stamps all start at 0, which makes the zeroed masks count
// as current.
template <typename F, typename S>
void MMapGaussSelection<F, S>::Setup() {
  // SelectCentroids partitions around element centroid_cutoff_ - 1, which must exist in the
  // candidate list.
  CHECK(centroid_cutoff_ > 0) << "centroid_cutoff_ > 0";
  CHECK(centroid_cutoff_ <= scorer_->NumStates())
      << "centroid_cutoff_ <= scorer_->NumStates()";
  activations_.assign(activations_size_, 0);
  num_centroids_ = scorer_->NumStates();
  selected_.assign(int64_t{kModulus} * num_centroids_, 0);
  row_generation_.assign(kModulus, 0);
  generation_ = 0;
  filled_.assign(int64_t{kModulus} * num_states_, 0);
  candidates_.assign(kModulus, {});
  for (auto& list : candidates_) list.resize(scorer_->NumStates());
  scores_.resize(kModulus);
  computed_ = 0;
}

template <typename F, typename S>
speech::GaussSelectionInterface<F>* MMapGaussSelection<F, S>::Clone() const {
  return new MMapGaussSelection(*this);
}

// Larger values are clamped to the number of centroids. Rows already selected keep their old sets;
// the new cut-off applies from the next selection.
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

// Reads rows 0 to n - 1 of each block, so n must not exceed kModulus. This brings every state up
// to date, unlike the lazy path of GetActivations.
template <typename F, typename S>
void MMapGaussSelection<F, S>::CountActiveGaussians(int n, int64_t* possible,
                                                    int64_t* active) const {
  *possible = int64_t{n} * num_states_;
  int64_t count = 0;
  for (int32_t s = 0; s < num_states_; ++s) {
    FillRows(s);
    const uint16_t* rows = activations_.data() + block_[s];
    for (int64_t w = 0; w < int64_t{n} * words_[s]; ++w) {
      // Bits past a state's last component are zero in the masks FillRows writes, so whole words
      // can be counted.
      count += __builtin_popcount(rows[w]);
    }
  }
  *active = count;
}

// Scores one frame handed in directly; its selection goes to row 0 and computed_ becomes 1.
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

// Works ahead in batches: with first 0, needed 1 and 40 frames available it selects frames 0 to
// 15. A later call with first 5 and needed 17 continues with frames 16 to 20, whose rows 0 to 4
// held frames no longer wanted.
template <typename F, typename S>
void MMapGaussSelection<F, S>::ComputeActivations(int first, int needed,
                                                  int available) {
  // A first frame of 0 starts over, so frames selected earlier are scored again.
  if (first == 0) computed_ = 0;
  if (needed <= computed_) return;
  const int start = std::max(first, computed_);
  // Going past first + kModulus would overwrite the row of frame first; the bound also keeps the
  // batch within the 16 candidate lists.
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
    uint8_t* const selected = selected_.data() + int64_t{row} * num_centroids_;
    std::fill(selected, selected + num_centroids_, 0);
    for (int i = 0; i < centroid_cutoff_; ++i) selected[list[i].second] = 1;
    // The new stamp makes this row stale for every state at once without touching a mask. Stamps
    // start at 1, so they differ from the initial 0.
    row_generation_[row] = ++generation_;
  }
  computed_ = end;
}

// Rebuilds only the rows whose stamp differs from the state's own; asking again for the same state
// without a new selection returns early.
template <typename F, typename S>
void MMapGaussSelection<F, S>::FillRows(int32_t state) const {
  uint64_t* const filled = filled_.data() + int64_t{state} * kModulus;
  // The rows whose selection changed since they were filled.
  int stale[kModulus];
  int num_stale = 0;
  for (int row = 0; row < kModulus; ++row) {
    if (filled[row] != row_generation_[row]) stale[num_stale++] = row;
  }
  if (num_stale == 0) return;
  const int32_t words = words_[state];
  uint16_t* const rows = activations_.data() + block_[state];
  for (int i = 0; i < num_stale; ++i) filled[stale[i]] = row_generation_[stale[i]];
  const int64_t first = inverse_->first[state];
  const int32_t n = static_cast<int32_t>(inverse_->first[state + 1] - first);
  const int32_t* const only = inverse_->only.data() + first;
  const bool single = inverse_->single[state] != 0;
  const int64_t* const begin = inverse_->begin.data() + first;
  const int32_t* const centroids = inverse_->centroids.data();
  for (int i = 0; i < num_stale; ++i) {
    const uint8_t* const selected = selected_.data() + int64_t{stale[i]} * num_centroids_;
    uint16_t* const mask = rows + int64_t{stale[i]} * words;
    for (int32_t w = 0; w < words; ++w) {
      const int32_t base = 16 * w;
      // The last word may be partly used: with 17 components, word 1 has a count of 1 and
      // component 16 is its bit 0.
      const int32_t count = std::min(n - base, 16);
      uint32_t bits = 0;
      if (single) {
        // Every component has exactly one centroid.
        for (int32_t c = 0; c < count; ++c) {
          bits |= uint32_t{selected[only[base + c]]} << c;
        }
      } else {
        for (int32_t c = 0; c < count; ++c) {
          // A Gaussian is active when at least one of its centroids is selected, and stays off if
          // it has none.
          uint32_t on = 0;
          for (int64_t j = begin[base + c]; j < begin[base + c + 1]; ++j) {
            on |= selected[centroids[j]];
          }
          bits |= on << c;
        }
      }
      // The whole word is replaced, so bits of the row's previous frame need no clearing.
      mask[w] = static_cast<uint16_t>(bits);
    }
  }
}

template class MMapGaussSelection<float, float>;
template class MMapGaussSelection<float, int>;

}  // namespace vesko
