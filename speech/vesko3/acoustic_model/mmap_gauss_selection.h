// vesko::MMapGaussSelection: Gaussian selection over a model of centroids.
// Each frame, every centroid is scored; the centroid_cutoff_ best (lowest
// cost, then lowest index) are kept, and the map turns them into the
// (state, component) pairs the real model then evaluates. The result is an
// activation mask per state and frame: modulus (16) rows per state, a row of
// (components + 15) / 16 words, frame t in row t mod modulus.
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

  // Where centroid k's Gaussians live in the activations: per mapped
  // (state, component), the word of row 0, the state's words per row and
  // the bit; centroid k's run is [begin[k], begin[k + 1]). Built once and
  // shared by clones.
  struct Target {
    int64_t word;
    int32_t stride;
    uint16_t bit;
  };
  struct Targets {
    std::vector<Target> targets;
    std::vector<int64_t> begin;
  };

  void Setup();
  void BuildTargets();
  void SelectCentroids(int start, int end);

  int32_t num_states_;
  int computed_ = 0;
  std::vector<int64_t> block_;   // per state: offset of its block in words
  std::vector<int32_t> words_;   // per state: words per row
  Scorer* scorer_;
  std::unique_ptr<Scorer> owned_scorer_;
  const MMapGaussSelectionMap* map_;
  std::shared_ptr<const Targets> targets_;
  std::vector<uint16_t> activations_;
  // Per row, the words its last selection set: the only ones to clear.
  std::vector<std::vector<int64_t>> touched_;
  int64_t activations_size_ = 0;
  int centroid_cutoff_ = 200;
  std::vector<std::vector<std::pair<S, int>>> candidates_;
  std::vector<S> scores_;
};

extern template class MMapGaussSelection<float, float>;
extern template class MMapGaussSelection<float, int>;

}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_MMAP_GAUSS_SELECTION_H_
