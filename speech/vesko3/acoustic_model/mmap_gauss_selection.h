// vesko::MMapGaussSelection: Gaussian selection over a model of centroids.
// Each frame, every centroid is scored; the centroid_cutoff_ best (lowest
// cost, then lowest index) are kept, and the map turns them into the
// (state, component) pairs the real model then evaluates. The result is an
// activation mask per state and frame: modulus (16) rows per state, a row of
// (components + 15) / 16 words, frame t in row t mod modulus.
//
// A selection keeps only the set of selected centroids per row; a state's
// rows are filled from those sets when GetActivations asks for the state,
// through the inverse of the map (the centroids of each Gaussian). A
// decoder reads a fraction of the states per frame, so only the masks of
// the states read are written, each in one pass over its components,
// rather than every selected centroid's Gaussians scattered over all the
// masks at every frame. GetActivations thus writes too: a selection, like
// its scorer, serves one thread.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_SELECTION_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_SELECTION_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "speech/vesko3/acoustic_model/acoustic_scorer_interface.h"
#include "speech/vesko3/acoustic_model/mmap_gauss_selection_map.h"

namespace vesko {

template <typename F, typename S>
class MMapGaussSelection : public speech::GaussSelectionInterface<F> {
 public:
  using Scorer = speech::AcousticScorerInterface<F, S>;

  // Over the centroid scorer (not owned: the model's shared one), the main
  // model's per-state component counts (num_states entries) and the map (not
  // owned). The map must have one entry per centroid (fatal check; models
  // are checked at load).
  MMapGaussSelection(const Scorer* scorer, int32_t num_states,
                     const int32_t* mixsize, const MMapGaussSelectionMap* map);

  speech::GaussSelectionInterface<F>* Clone() const override;
  void SetCentroidCutoff(int n) override;
  void SetFeatureSource(speech::FeatureInterface<F>* source) override;
  const uint16_t* GetActivations(int state) const override {
    FillRows(state);
    return activations_.data() + block_[state];
  }
  int GetActivationsModulus() const override { return kModulus; }
  void CountActiveGaussians(int n, int64_t* possible,
                            int64_t* active) const override;
  int NumFramesComputed() const override { return computed_; }
  void ComputeFrameActivations(const std::vector<F>& frame) override;
  void ComputeActivations(int first, int needed, int available) override;

  int centroid_cutoff() const { return centroid_cutoff_; }

 private:
  static constexpr int kModulus = 16;

  // A clone: owns a clone of source's scorer.
  MMapGaussSelection(const MMapGaussSelection& source);

  // The inverse of the map: Gaussian g (state s's component c is g =
  // first[s] + c) belongs to the centroids centroids[begin[g]] …
  // centroids[begin[g + 1] - 1]. single[s] is 1 when each of state s's
  // Gaussians has exactly one centroid (as in a clustering), only[g] then
  // being that centroid. Built once and shared by clones.
  struct Inverse {
    std::vector<int64_t> first;
    std::vector<int64_t> begin;
    std::vector<int32_t> centroids;
    std::vector<int32_t> only;
    std::vector<uint8_t> single;
  };

  void Setup();
  void BuildInverse(const int32_t* mixsize);
  void SelectCentroids(int start, int end);
  // Brings the state's rows up to date with their rows' latest selections.
  void FillRows(int32_t state) const;

  int32_t num_states_;
  int computed_ = 0;
  std::vector<int64_t> block_;   // per state: offset of its block in words
  std::vector<int32_t> words_;   // per state: words per row
  Scorer* scorer_;
  std::unique_ptr<Scorer> owned_scorer_;
  const MMapGaussSelectionMap* map_;
  std::shared_ptr<const Inverse> inverse_;
  // Per row, one byte per centroid: 1 when selected, else 0.
  std::vector<uint8_t> selected_;
  int32_t num_centroids_ = 0;
  // Each selection of a row gets the next generation; a state's row holds
  // the mask of generation filled_[state * kModulus + row]. Generation 0 is
  // the empty selection every row starts with.
  std::vector<uint64_t> row_generation_;
  uint64_t generation_ = 0;
  mutable std::vector<uint64_t> filled_;
  mutable std::vector<uint16_t> activations_;
  int64_t activations_size_ = 0;
  int centroid_cutoff_ = 200;
  std::vector<std::vector<std::pair<S, int>>> candidates_;
  std::vector<S> scores_;
};

extern template class MMapGaussSelection<float, float>;
extern template class MMapGaussSelection<float, int>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_SELECTION_H_
