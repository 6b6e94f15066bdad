/*
 * Measures how long each leading word of a partial result has stayed the same and turns that time
 * into a stability. ComputeFeatures compares the new words with those of the previous call and
 * updates frame counts; these, the texts and the last end frame are the only state kept between
 * partials, so calls must follow the order of the partials. Stabilize keeps no state: it rechecks
 * the configuration, then scores each measure separately.
 */
#include "speech/decoder/stabilizer/stabilizer.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "speech/common/error_codes.h"

namespace speech {
namespace {

constexpr float kDefaultSecondsPerFrame = 0.01f;
// An index of 0 in a MAXENT configuration stands for a constant input of 1.0, not for a feature of
// the measure.
constexpr int kBiasIndex = 0;

// Overwrites the feature of that type, or appends one.
void SetFeature(StabilityFeature::FeatureType type, double value, StabilityMeasure* measure) {
  for (StabilityFeature& feature : *measure->mutable_feature()) {
    if (feature.type() == type) {
      feature.set_value(value);
      return;
    }
  }
  StabilityFeature* feature = measure->add_feature();
  feature->set_type(type);
  feature->set_value(value);
}

// Only HISTORY_SECONDS features are ever computed.
Res CheckFeatureIndex(int index) {
  // Tested ahead of the general mismatch below so that this type gets its own message.
  if (index == StabilityFeature::HISTORY_FRAMES_DEPRECATED) {
    return Res(vesko::INITIALIZATION_ERROR,
               "The HISTORY_FRAMES feature has been deprecated in favor of HISTORY_SECONDS.");
  }
  if (index != StabilityFeature::HISTORY_SECONDS) {
    return Res(vesko::INITIALIZATION_ERROR,
               absl::StrCat("Unable to find feature of type: ", index));
  }
  return Res();
}

// The value of the measure's first feature of type index; fatal when absent,
// which a checked configuration and the extractor's measures rule out.
double FeatureValue(const StabilityMeasure& measure, int index) {
  CHECK(CheckFeatureIndex(index).ok()) << CheckFeatureIndex(index).Message();
  for (const StabilityFeature& feature : measure.feature()) {
    if (feature.type() == index) return feature.value();
  }
  LOG(FATAL) << "Unable to find feature of type: " << index;
  return 0;
}

}  // namespace

// Rebuilds the measures, finds the length of the unchanged prefix (position), then adds the frames
// since the last call to the counts of that prefix. With "the cat" ending at frame 50 and then
// "the cat sat" at 80, position is 2 and the counts become {30, 30, 0}.
void HistoryStabilization::ComputeFeatures(int unit, const Alignment& alignment,
                                           const std::set<int64_t>& excluded_labels,
                                           std::vector<StabilityMeasure>* measures) {
  CHECK_EQ(unit, 0) << "only one part per word is supported";
  CHECK(measures != nullptr);
  measures->clear();
  const std::vector<Segment>& segments = alignment.segments();
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (excluded_labels.count(segment.olabel) > 0) continue;
    StabilityMeasure measure;
    // This is the index in the alignment, so it runs ahead of the index in measures once a segment
    // has been excluded.
    measure.set_segment_index(static_cast<int32_t>(i));
    measure.set_segment_offset(0);
    measure.set_segment_olabel(segment.olabel);
    // The test is on measures, not on i, so the first word gets no space even after excluded
    // segments.
    measure.set_spoken_part(measures->empty() ? segment.olabel_str : " " + segment.olabel_str);
    measures->push_back(std::move(measure));
  }

  const size_t n = measures->size();
  const size_t compared = std::min(n, history_parts_.size());
  size_t position = compared;
  bool changed = n != history_parts_.size();
  for (size_t k = 0; k < compared; ++k) {
    // Only the text is compared; a word whose label or end frame moved still counts as unchanged.
    if ((*measures)[k].spoken_part() != history_parts_[k]) {
      position = k;
      changed = true;
      break;
    }
  }
  if (!changed) position = n;
  CHECK(position <= measures->size()) << "position <= measures.size()";

  // Excluded segments count here: a trailing one still moves the end frame.
  const int end_frame = segments.empty() ? 0 : segments.back().end;
  const int elapsed = end_frame - last_frame_;
  // Cutting to position first discards the counts of changed words, and growing again gives them
  // 0. A single resize to n would leave old counts on new words: {30, 30, 0} with position 1 must
  // become {30, 0, 0} before elapsed is added.
  history_counts_.resize(position, 0);
  history_counts_.resize(n, 0);
  history_parts_.clear();
  for (const StabilityMeasure& measure : *measures) history_parts_.push_back(measure.spoken_part());
  for (size_t k = 0; k < position; ++k) history_counts_[k] += elapsed;

  const float seconds_per_frame =
      alignment.frame_duration == 0 ? kDefaultSecondsPerFrame : alignment.frame_duration;
  for (size_t k = 0; k < n; ++k) {
    // The product is rounded to float, which makes 50 frames of 0.01f exactly 0.5; in double it
    // would fall just short of a 0.5 threshold.
    const float seconds = static_cast<float>(history_counts_[k]) * seconds_per_frame;
    SetFeature(StabilityFeature::HISTORY_SECONDS, seconds, &(*measures)[k]);
  }
  last_frame_ = end_frame;
}

void HistoryStabilization::Reset() {
  history_parts_.clear();
  history_counts_.clear();
  last_frame_ = 0;
}

// A new word scores 1 / (1 + exp(2 * 0.84)), about 0.157. The negative weight raises this with
// time, passing 0.5 at about 0.235 s.
Stabilizer::Stabilizer()
    : type_(StabilizerConfig::MAXENT),
      indices_{kBiasIndex, StabilityFeature::HISTORY_SECONDS},
      parameters_{0.8396593928337097, -3.567618876695633} {}

// Accepts any configuration; errors surface in CheckConfig or when Stabilize is called.
Stabilizer::Stabilizer(const StabilizerConfig& config) : type_(config.stabilizer_type()) {
  for (const StabilityParameter& parameter : config.stability_parameter()) {
    indices_.push_back(parameter.feature_type_index());
    parameters_.push_back(parameter.parameter());
  }
}

Res Stabilizer::CheckConfig() const {
  switch (type_) {
    case StabilizerConfig::THRESHOLD:
      // The sizes must be checked before indices_[0] is read below.
      if (indices_.size() != 1) {
        return Res(vesko::INITIALIZATION_ERROR,
                   absl::StrCat("Check failed: indices_.size() == 1 (", indices_.size(),
                                " vs. 1)"));
      }
      if (parameters_.size() != 1) {
        return Res(vesko::INITIALIZATION_ERROR,
                   absl::StrCat("Check failed: parameters_.size() == 1 (", parameters_.size(),
                                " vs. 1)"));
      }
      // The threshold has no bias term: index 0 names a missing feature.
      return CheckFeatureIndex(indices_[0]);
    case StabilizerConfig::MAXENT:
      if (indices_.size() != parameters_.size()) {
        return Res(vesko::INITIALIZATION_ERROR,
                   absl::StrCat("Check failed: indices_.size() == parameters_.size() (",
                                indices_.size(), " vs. ", parameters_.size(), ")"));
      }
      // An empty list passes; such a model gives 0.5 for every measure.
      for (int index : indices_) {
        if (index != kBiasIndex) RETURN_IF_ERROR(CheckFeatureIndex(index));
      }
      return Res();
  }
  return Res(vesko::INITIALIZATION_ERROR, absl::StrCat("Unknown stabilizer type: ", type_));
}

Res CheckStabilizerConfig(const StabilizerConfig& config) {
  return Stabilizer(config).CheckConfig();
}

void Stabilizer::Stabilize(const std::vector<StabilityMeasure>& measures,
                           std::vector<std::string>* parts,
                           std::vector<double>* stabilities) const {
  CHECK(parts != nullptr);
  CHECK(stabilities != nullptr);
  if (type_ != StabilizerConfig::THRESHOLD && type_ != StabilizerConfig::MAXENT) {
    LOG(FATAL) << "Unknown stabilizer type: " << type_;
  }
  const Res config = CheckConfig();
  CHECK(config.ok()) << config.Message();
  parts->clear();
  stabilities->clear();
  for (const StabilityMeasure& measure : measures) {
    stabilities->push_back(Stability(measure));
    parts->push_back(measure.spoken_part());
  }
}

double Stabilizer::Stability(const StabilityMeasure& measure) const {
  if (type_ == StabilizerConfig::THRESHOLD) {
    // The comparison is inclusive: a value equal to the parameter counts as stable.
    return FeatureValue(measure, indices_[0]) >= parameters_[0] ? 0.99 : 0.01;
  }
  // Two classes, "changes" (s0) and "stable" (s1), normalised by a softmax.
  double s0 = 0;
  double s1 = 0;
  for (size_t i = 0; i < indices_.size(); ++i) {
    const double x = indices_[i] == kBiasIndex ? 1.0 : FeatureValue(measure, indices_[i]);
    s0 += x * parameters_[i];
    s1 -= x * parameters_[i];
  }
  // Subtracting the larger score keeps both exponents at or below 0, so exp cannot overflow and
  // the denominator is at least 1. As s1 is -s0, the result equals 1 / (1 + exp(2 * s0)).
  const double top = s0 >= s1 ? s0 : s1;
  const double e0 = std::exp(s0 - top);
  const double e1 = std::exp(s1 - top);
  return e1 / (e0 + e1);
}

}  // namespace speech
