// Stabilities of the parts of partial results.
//
// HistoryStabilization turns the word alignment of the current best path into
// one StabilityMeasure per word, with a HISTORY_SECONDS feature: for how long
// that word and every word before it have stayed the same over the partial
// results of the utterance. Stabilizer maps each measure's features to a
// stability in [0, 1], by a one-feature threshold or a two-class
// maximum-entropy model.
//
// Per partial result the decoder calls ComputeFeatures, then Stabilize, then
// (when it bins) StabilityBinner::Update. Each object belongs to one decoder
// and is used by its decoding thread only.
#ifndef SPEECH_DECODER_STABILIZER_STABILIZER_H_
#define SPEECH_DECODER_STABILIZER_STABILIZER_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "speech/common/status.h"
#include "speech/decoder/common/alignment.h"
#include "speech/decoder/stabilizer/stability_measure.pb.h"
#include "speech/decoder/stabilizer/stabilizer_config.pb.h"

namespace speech {

class StabilityFeatureExtractor {
 public:
  virtual ~StabilityFeatureExtractor() = default;

  // Replaces *measures by the measures of alignment's parts. unit selects how
  // segments become parts; 0 (one part per word) is the only unit. Segments
  // whose output label is in excluded_labels make no part.
  virtual void ComputeFeatures(int unit, const Alignment& alignment,
                               const std::set<int64_t>& excluded_labels,
                               std::vector<StabilityMeasure>* measures) = 0;

  // Forgets the history of earlier calls.
  virtual void Reset() = 0;
};

class HistoryStabilization : public StabilityFeatureExtractor {
 public:
  HistoryStabilization() = default;

  // Each part's text is its segment's olabel_str, with one leading space on
  // every part after the first. The history survives decoder resets: after
  // one, an end frame below the previous call's subtracts from the counts of
  // the unchanged prefix, until Reset is called.
  void ComputeFeatures(int unit, const Alignment& alignment,
                       const std::set<int64_t>& excluded_labels,
                       std::vector<StabilityMeasure>* measures) override;
  void Reset() override;

  const std::vector<std::string>& history_parts() const { return history_parts_; }
  const std::vector<int>& history_counts() const { return history_counts_; }
  int last_frame() const { return last_frame_; }

 private:
  // The part texts of the previous call.
  std::vector<std::string> history_parts_;
  // Per part: frames for which it and every part before it were unchanged.
  std::vector<int> history_counts_;
  // End frame of the previous call's alignment.
  int last_frame_ = 0;
};

// Whether a stabilizer configuration can stabilize the measures this engine
// computes (HISTORY_SECONDS features only): INITIALIZATION_ERROR with the
// reason when it cannot. The decoder checks its configuration at Init.
Res CheckStabilizerConfig(const StabilizerConfig& config);

class Stabilizer {
 public:
  // The default model: MAXENT with a bias and a HISTORY_SECONDS weight.
  Stabilizer();
  explicit Stabilizer(const StabilizerConfig& config);

  // Replaces *parts and *stabilities by one entry per measure, in order.
  // Fatal when the configuration fails CheckStabilizerConfig or a measure
  // lacks the configured feature.
  void Stabilize(const std::vector<StabilityMeasure>& measures, std::vector<std::string>* parts,
                 std::vector<double>* stabilities) const;

  // The result of checking this stabilizer's configuration.
  Res CheckConfig() const;

  StabilizerConfig::StabilizerType type() const { return type_; }
  const std::vector<int>& indices() const { return indices_; }
  const std::vector<double>& parameters() const { return parameters_; }

 private:
  double Stability(const StabilityMeasure& measure) const;

  StabilizerConfig::StabilizerType type_;
  std::vector<int> indices_;
  std::vector<double> parameters_;
};

}  // namespace speech

#endif  // SPEECH_DECODER_STABILIZER_STABILIZER_H_
