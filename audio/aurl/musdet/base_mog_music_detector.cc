/*
 * Turns 16-bit samples into a music decision. Samples become magnitude frames, kPatchFrames frames
 * form a patch, ScorePatch scores it, and a quantile of the recent scores sets the label. Frames
 * and scores carry over between calls, so one call may complete no patch or several.
 */
#include "audio/aurl/musdet/base_mog_music_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/logging.h"

namespace audio_aurl {
namespace {

constexpr double kLogOffset = 0.01;
constexpr float kVarianceFloor = 0.01f;

}  // namespace

BaseMogMusicDetector::BaseMogMusicDetector(int max_num_samples,
                                           int sample_rate, bool log_normalize)
    : sample_rate_factor_(sample_rate / kBaseSampleRate),
      log_normalize_(log_normalize),
      spectrogram_(max_num_samples, 512 * (sample_rate / kBaseSampleRate),
                   256 * (sample_rate / kBaseSampleRate),
                   512 * (sample_rate / kBaseSampleRate)) {
  // Window, step and FFT length all grow with the rate, so a bin keeps its width in Hz and a frame
  // its duration. Spectrogram restricts the factor further: 3 would need an FFT length of 1536,
  // which it rejects.
  CHECK_EQ(0, sample_rate % kBaseSampleRate);
  CHECK_GE(sample_rate, kBaseSampleRate);
  float_samples_.resize(max_num_samples);
  patch_.resize(kPatchFrames * kPatchBins);
  frames_.reserve(2 * kPatchFrames);
}

BaseMogMusicDetector::~BaseMogMusicDetector() = default;

std::map<int32_t, MusicDecision> BaseMogMusicDetector::Process(
    const int16_t* samples, int num_samples) {
  CHECK_GT(num_samples, 0);
  CHECK_LE(num_samples, static_cast<int>(float_samples_.size()));
  total_samples_ += num_samples;
  for (int i = 0; i < num_samples; ++i) {
    // Maps the 16-bit range to [-1, 1): -32768 becomes -1 and 16384 becomes 0.5.
    float_samples_[i] = static_cast<float>(samples[i] * (1.0 / 32768.0));
  }
  const int new_frames =
      spectrogram_.ComputeSpectrogram(float_samples_.data(), num_samples);
  CHECK_EQ(256 * sample_rate_factor_ + 1, spectrogram_.fft_frame_size());
  for (int i = 0; i < new_frames; ++i) {
    const float* row = spectrogram_.magnitudes(i);
    // Bin 0, the constant part of the signal, is left out; a patch row starts at bin 1.
    frames_.emplace_back(row + 1, row + 1 + kPatchBins);
  }
  bool scored = false;
  while (static_cast<int>(frames_.size()) >= kPatchFrames) {
    scores_.push_back(ScoreNextPatch());
    // Frames beyond the hop stay for the next patch. The hop must not exceed kPatchFrames, since
    // there may be no more frames than that here.
    frames_.erase(frames_.begin(), frames_.begin() + kPatchHop);
    if (static_cast<int>(scores_.size()) > kScoreHistory) {
      scores_.erase(scores_.begin(), scores_.end() - kScoreHistory);
    }
    scored = true;
  }
  std::map<int32_t, MusicDecision> result;
  if (scored) last_decision_ = MakeDecision();
  // A call that completes no patch repeats the last decision under its old time, unless that label
  // is 0, when the map stays empty.
  if (scored || last_decision_.label != 0) {
    result.emplace(last_decision_.time_ms, last_decision_);
  }
  return result;
}

void BaseMogMusicDetector::Reset() {
  scores_.clear();
  total_samples_ = 0;
  last_decision_ = MusicDecision();
}

float BaseMogMusicDetector::ScoreNextPatch() {
  for (int t = 0; t < kPatchFrames; ++t) {
    std::copy(frames_[t].begin(), frames_[t].end(),
              patch_.begin() + t * kPatchBins);
  }
  if (log_normalize_) {
    for (float& v : patch_) {
      // The offset keeps the logarithm finite for a zero magnitude, which becomes about -4.6.
      v = static_cast<float>(std::log(static_cast<double>(v) + kLogOffset));
    }
    // Shifted single pass: sums of (v - K) for K = the first value keep the
    // variance accurate when the mean is far from zero.
    const double shift = patch_[0];
    double sum = 0.0;
    double sum_squares = 0.0;
    for (float v : patch_) {
      const double d = v - shift;
      sum += d;
      sum_squares += d * d;
    }
    const double n = static_cast<double>(patch_.size());
    const float mean = static_cast<float>(shift + sum / n);
    float variance =
        static_cast<float>((sum_squares - sum * sum / n) / (n - 1));
    // A constant patch has variance 0 and would divide by zero; with the floor, sd is 0.1 and its
    // values all become 0.
    if (variance < kVarianceFloor) variance = kVarianceFloor;
    const float sd = std::sqrt(variance);
    for (float& v : patch_) v = (v - mean) / sd;
  }
  return ScorePatch(patch_, kPatchFrames, kPatchBins);
}

MusicDecision BaseMogMusicDetector::MakeDecision() const {
  // Sorting a copy leaves scores_ in time order, which the trimming of old scores in Process
  // relies on. There must be at least one score; Process calls this only after adding one.
  std::vector<float> sorted = scores_;
  std::sort(sorted.begin(), sorted.end());
  const int n = static_cast<int>(sorted.size());
  // The cast rounds down to an existing score instead of interpolating: four scores at a quantile
  // of 0.5 would give index 1.
  const int index = static_cast<int>(static_cast<float>(n - 1) * kDecisionQuantile);
  const float x = sorted[index];
  MusicDecision decision;
  decision.label = x >= kMusicThreshold ? kMusicLabel : kNoMusicLabel;
  const double ms = static_cast<double>(total_samples_) * 1000.0 /
                    (sample_rate_factor_ * kBaseSampleRate);
  // Converting a double beyond the int32_t range is undefined, so the time stops at the maximum,
  // reached after about 24.8 days of audio.
  decision.time_ms = ms >= std::numeric_limits<int32_t>::max()
                         ? std::numeric_limits<int32_t>::max()
                         : static_cast<int32_t>(ms);
  // Rescales the score so that 0.5 gives 0, 0.75 gives 0.5 and lower scores turn negative.
  decision.confidence =
      static_cast<float>((static_cast<double>(x) - 0.5) * 2.0);
  decision.reported_confidence = decision.confidence;
  decision.scores = scores_;
  return decision;
}

}  // namespace audio_aurl
