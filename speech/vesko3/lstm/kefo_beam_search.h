// Beam search over the labels of an RNN-T model, one encoder frame at a
// time. Within a frame a hypothesis that emits a label stays in the frame
// and may emit more; one that takes the blank (label 0) moves on to the
// next frame. Predictions are cached by label sequence across frames (an
// uncached sequence is extended from its longest cached prefix); joint
// outputs are cached by label sequence within one frame.
//
// Calling order: construct (which resets), ProcessFrame per encoder frame,
// GetNBest at any time, Reset before the next utterance. The beam may end
// up empty when every expansion is pruned; it stays empty until Reset.
// When a network fails to run, the frame is abandoned (the beam stays as
// the frame before left it) and the search refuses every later frame with
// that failure until Reset.
// The model is not owned and must outlive the search. One thread drives a
// search; nothing is locked.
#ifndef SPEECH_VESKO3_LSTM_KEFO_BEAM_SEARCH_H_
#define SPEECH_VESKO3_LSTM_KEFO_BEAM_SEARCH_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/common/status.h"
#include "speech/vesko3/lstm/kefo_rnnt.h"
#include "speech/vesko3/lstm/kefo_util.h"
#include "util/cache/simple-lru-cache.h"

namespace speech {

class BeamSearchOptions;

// A cached prediction: the prediction network's output after a label
// sequence, and its recurrent state then.
struct DecoderValue {
  std::vector<float> features;
  vesko::NeuralNetworkState state;
};

// Frees a cached prediction (its state block with free).
struct DecoderValueDeleter {
  void operator()(DecoderValue* value) const { delete value; }
};

// Joint outputs evicted from the joint cache go back to a pool of the
// search rather than to the heap, so that frames reuse their storage.
struct JointValuePool {
  std::vector<std::unique_ptr<std::vector<float>>> free;
};
struct JointValueRecycler {
  JointValuePool* pool;
  void operator()(std::vector<float>* value) const { pool->free.emplace_back(value); }
};

class KefoBeamSearch {
 public:
  struct Options {
    // The defaults of BeamSearchOptions.
    Options();
    explicit Options(const BeamSearchOptions& message);

    int32_t sos_id;             // First label of every sequence; must be >= 0.
    int32_t beam_size;          // Hypotheses kept per frame.
    float max_cost_threshold;   // Labels that cost more are never appended.
    float max_blank_cost;       // < 0: every blank is taken; else only cheaper ones.
    int32_t max_new_hyps_per_time_step;  // Bounds the work of one frame.
    int32_t max_cache_size;     // Entries of each cache.
    float posterior_smoothing_temperature;
    int32_t space_id;           // < 1: no extra costs.
    float space_cost;           // Extra cost of appending space_id.
    float grapheme_cost;        // Extra cost of appending any other label.
  };

  struct Hypothesis {
    std::vector<int32_t> labels;
    float cost = 0;  // Accumulated negative natural log; lower is better.
  };

  // Fatal when rnnt_decoder is null or options.sos_id < 0.
  KefoBeamSearch(const Options& options, KefoRnnt* rnnt_decoder);
  ~KefoBeamSearch();
  KefoBeamSearch(const KefoBeamSearch&) = delete;
  KefoBeamSearch& operator=(const KefoBeamSearch&) = delete;

  // Advances the beam by one encoder frame (num_joint_inputs() values).
  // GENERIC_STREAM_FAILURE naming the network when one fails to run (and
  // from then on, until Reset; see status()).
  Res ProcessFrame(const std::vector<float>& features);
  // The beam, best first (equal costs in no fixed order).
  std::vector<Hypothesis> GetNBest() const;
  // Starts a new utterance: logs the statistics of the last one at
  // verbose level 1, empties both caches and resets the model.
  void Reset();

  // The first network failure since the last Reset; OK while there is none.
  const Res& status() const { return status_; }
  // Frames since the last Reset.
  int32_t frames() const { return frames_; }
  // Statistics since the last Reset: the prediction cache's entries (the
  // sequences whose prediction was computed, unless evicted), the joint
  // runs of finished frames, the hypotheses popped (one prediction lookup
  // each) and the lookups the prediction cache answered whole.
  int64_t prediction_calls() const { return static_cast<int64_t>(prediction_cache_->Entries()); }
  int32_t joint_calls() const { return joint_calls_; }
  int64_t pops() const { return pops_; }
  int64_t prediction_hits() const { return prediction_hits_; }

 private:
  using Labels = std::vector<int32_t>;
  using PredictionCache =
      SimpleLRUCacheWithDeleter<Labels, DecoderValue, DecoderValueDeleter, LabelSequenceHasher>;
  using JointCache =
      SimpleLRUCacheWithDeleter<Labels, std::vector<float>, JointValueRecycler, LabelSequenceHasher>;

  // The prediction after `labels` into *features; false when the network
  // fails to run.
  bool LookupPrediction(const Labels& labels, std::vector<float>* features);
  // The joint output of `labels` on this frame into *probs; false when the
  // network fails to run.
  bool LookupJoint(const Labels& labels, const std::vector<float>& features,
                   const std::vector<float>& prediction, std::vector<float>* probs);
  void LogStats() const;

  int32_t frames_ = 0;
  Res status_;
  std::vector<Hypothesis> hyps_;  // A min-heap by cost.
  const Options options_;
  KefoRnnt* const rnnt_decoder_;
  std::unique_ptr<PredictionCache> prediction_cache_;
  JointValuePool joint_pool_;  // Before the cache, which returns values to it.
  std::unique_ptr<JointCache> joint_cache_;
  // The popped hypothesis's label probabilities: storage kept across pops
  // and frames.
  std::vector<float> probs_;
  int32_t joint_calls_ = 0;
  int64_t pops_ = 0;
  int64_t prediction_hits_ = 0;
};

}  // namespace speech

#endif  // SPEECH_VESKO3_LSTM_KEFO_BEAM_SEARCH_H_
