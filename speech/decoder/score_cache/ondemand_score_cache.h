// The on-demand score caches of the GMM acoustic models. A state's cost is
// computed only when the search first reads it, and then for a batch of
// consecutive frames in one scorer call (the scorer reuses per-state work
// across frames). Results live in a ring of frame rows (frame t in row
// t mod buf_size_, buf_size_ = batch + look-ahead), so that the search can
// read any state of the current frame, and of up to look_ahead_ frames
// after it, any number of times. An optional Gaussian selection restricts
// the scorer to the Gaussians it activates per frame.
//
// Float costs are the raw costs times a float scale, 1e20 for raw costs of
// 1e10 and above and for NaN. Integer costs are (raw >> 10) times an integer scale that
// carries 10 fraction bits, 10000000 for raw costs above 9999999.
//
// Valid reads after SetCurrentFrame(t): frames t … t + look_ahead_ that the
// source holds. The constructor's checks (batch >= 1, look-ahead >= 0, a
// selection that keeps activations for at least buf_size_ frames) are fatal:
// builders validate their parameters first.
#ifndef SPEECH_DECODER_SCORE_CACHE_ONDEMAND_SCORE_CACHE_H_
#define SPEECH_DECODER_SCORE_CACHE_ONDEMAND_SCORE_CACHE_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/decoder/interfaces/feature_interface.h"
#include "speech/decoder/interfaces/score_cache_interface.h"
#include "speech/decoder/score_cache/score_cache_adapter.h"
#include "speech/vesko3/acoustic_model/acoustic_scorer_interface.h"

namespace speech {

// The ring bookkeeping shared by both score types.
class OndemandScoreCacheBase : public ScoreCacheInterface {
 public:
  ~OndemandScoreCacheBase() override;

  // Hands the frame source on to the scorer.
  virtual void SetScorerFeatureSource(FeatureInterface<float>* source) = 0;

  void Reset() override;
  // Frames whose whole window of buf_size_ frames is in the source; at the
  // end of input every frame the source holds.
  int32_t NumFramesReady(bool final, int32_t num_input_frames) override;
  // Clears the rows of the frames that enter the window [frame, frame +
  // buf_size_) and computes the selection's activations for the window.
  void SetCurrentFrame(int32_t frame) override;
  // Sets the source on the cache, its scorer and its selection.
  void SetFeatureSource(FeatureInterface<float>* source) override;
  bool IsPassThrough() const override { return false; }

  // The scorer's frame status, naming the model.
  Res FrameStatus() const override;
  // The name reported with a frame that does not fit (the model resource).
  void set_model_name(std::string name) { model_name_ = std::move(name); }
  const std::string& model_name() const { return model_name_; }

  int32_t batch_compute() const { return batch_compute_; }
  int32_t look_ahead() const { return look_ahead_; }
  int32_t buf_size() const { return buf_size_; }
  const GaussSelectionInterface<float>* selector() const { return selector_; }
  bool owns_components() const { return owns_components_; }

 protected:
  OndemandScoreCacheBase() = default;

  void Init(FeatureInterface<float>* source,
            GaussSelectionInterface<float>* selector, int32_t batch_compute,
            int32_t look_ahead, bool owns_components);

  int32_t look_ahead_ = 0;
  int32_t batch_compute_ = 1;
  int32_t buf_size_ = 0;
  FeatureInterface<float>* source_ = nullptr;
  GaussSelectionInterface<float>* selector_ = nullptr;
  bool owns_components_ = false;
  // frame_bits_[r][s] is 1 when the score of state s in ring row r is valid.
  std::vector<std::vector<uint8_t>> frame_bits_;
  int32_t last_frame_ = -1;
  std::string model_name_;

 private:
  // The scorer's own FrameStatus.
  virtual Res ScorerFrameStatus() const = 0;
};

template <typename T, typename Scale>
class OndemandScoreCacheTpl : public ScoreCacheAdapter<T, OndemandScoreCacheBase> {
 public:
  using Scorer = AcousticScorerInterface<float, T>;

  // The scorer (and the selector, when given) are deleted with the cache
  // when owns_components is set.
  OndemandScoreCacheTpl(FeatureInterface<float>* source, Scorer* scorer,
                        GaussSelectionInterface<float>* selector,
                        int32_t batch_compute, int32_t look_ahead,
                        bool owns_components, T scale)
      : scorer_(scorer), scale_(scale) {
    this->Init(source, selector, batch_compute, look_ahead, owns_components);
    CHECK(this->buf_size_ > 0);
    batch_.resize(this->buf_size_);
    scores_.resize(this->buf_size_);
    CHECK(static_cast<size_t>(this->buf_size_) == this->frame_bits_.size());
    const int32_t states = scorer_->NumStates();
    for (auto& row : scores_) row.assign(states, T());
    for (auto& row : this->frame_bits_) row.assign(states, 0);
    this->Reset();
  }
  ~OndemandScoreCacheTpl() override {
    if (this->owns_components_) delete scorer_;
  }
  OndemandScoreCacheTpl(const OndemandScoreCacheTpl&) = delete;
  OndemandScoreCacheTpl& operator=(const OndemandScoreCacheTpl&) = delete;

  T GetTypedScore(int32_t frame, int32_t state) override {
    const int32_t row = frame % this->buf_size_;
    if (this->frame_bits_[row][state]) return scores_[row][state];
    const int32_t num_frames = this->source_->NumFrames();
    const int32_t end = std::min(frame + this->batch_compute_, num_frames);
    const uint16_t* activations = nullptr;
    int modulus = 0;
    if (this->selector_ != nullptr) {
      activations = this->selector_->GetActivations(state);
      modulus = this->selector_->GetActivationsModulus();
    }
    scorer_->ScoreFrames(state, frame, end, activations, modulus, batch_.data());
    const Scale convert;
    int32_t r = row;
    for (int32_t j = frame; j < end; ++j) {
      scores_[r][state] = convert(batch_[j - frame], scale_);
      this->frame_bits_[r][state] = 1;
      if (++r == this->buf_size_) r = 0;
    }
    return scores_[row][state];
  }

  int32_t NumStates() const override { return scorer_->NumStates(); }
  void SetScorerFeatureSource(FeatureInterface<float>* source) override {
    scorer_->SetFeatureSource(source);
  }

  T scale() const { return scale_; }
  const Scorer* scorer() const { return scorer_; }

 private:
  Res ScorerFrameStatus() const override { return scorer_->FrameStatus(); }

  Scorer* scorer_;
  T scale_;
  std::vector<std::vector<T>> scores_;
  std::vector<T> batch_;
};

// Raw float costs of 1e10 and above, and NaN, mean no score.
struct ScaleFloatScore {
  float operator()(float raw, float scale) const {
    return raw >= 1.0e10f || std::isnan(raw) ? ScoreCacheInterface::kImpossibleScore
                                             : raw * scale;
  }
};

class OndemandScoreCache : public OndemandScoreCacheTpl<float, ScaleFloatScore> {
 public:
  OndemandScoreCache(FeatureInterface<float>* source, Scorer* scorer,
                     GaussSelectionInterface<float>* selector,
                     int32_t batch_compute, int32_t look_ahead,
                     bool owns_components, float scale)
      : OndemandScoreCacheTpl(source, scorer, selector, batch_compute,
                              look_ahead, owns_components, scale) {}
};

}  // namespace speech

namespace vesko {

// Raw integer costs above 9999999 mean no score; others lose their low 10
// bits (an arithmetic shift, rounding towards minus infinity) and are
// multiplied by the scale. The product is formed in 64 bits and clamped to
// the int32 range, so a large scale cannot overflow.
struct ScaleIntScore {
  int operator()(int raw, int scale) const {
    if (raw > speech::ScoreCacheInterface::kImpossibleIntegerScore - 1) {
      return speech::ScoreCacheInterface::kImpossibleIntegerScore;
    }
    const int64_t product = static_cast<int64_t>(raw >> 10) * scale;
    if (product > INT32_MAX) return INT32_MAX;
    if (product < INT32_MIN) return INT32_MIN;
    return static_cast<int>(product);
  }
};

// The integer cache also carries the model's cost scale: 2 to the power of
// its fraction bits, reported as IntegerScoreScale.
class OndemandIntegerScoreCache
    : public speech::OndemandScoreCacheTpl<int, ScaleIntScore> {
 public:
  OndemandIntegerScoreCache(speech::FeatureInterface<float>* source,
                            Scorer* scorer,
                            speech::GaussSelectionInterface<float>* selector,
                            int32_t scale, int32_t batch_compute,
                            int32_t look_ahead, bool owns_components)
      : OndemandScoreCacheTpl(source, scorer, selector, batch_compute,
                              look_ahead, owns_components, scale) {}

  int32_t ScoreScale() const override { return score_scale_; }
  void set_score_scale(int32_t score_scale) { score_scale_ = score_scale; }

 private:
  int32_t score_scale_ = 1;
};

}  // namespace vesko

#endif  // SPEECH_DECODER_SCORE_CACHE_ONDEMAND_SCORE_CACHE_H_
