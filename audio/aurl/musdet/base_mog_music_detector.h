// BaseMogMusicDetector: decides from mono 16-bit PCM, arriving in chunks,
// whether the recent audio is music.
//
// Samples are scaled to floats, framed into a magnitude spectrogram (64 ms
// frames every 32 ms at every supported rate; bins 1 … 254, 15.625 Hz apart)
// and cut into patches of 16 frames that overlap by 8. Each patch gets a
// score from the subclass's ScorePatch; the newest 8 scores are kept, and
// every call that scored a patch makes a decision from their 0.6 quantile:
// music (label 3) when it is at least 0.5, else label 2, with confidence
// (x - 0.5) * 2. At 8 kHz the first decision needs 4352 samples, and every
// 2048 more complete another patch (scale by the rate at 16 and 32 kHz).
//
// Process returns an empty map until the first decision, then one entry:
// the new decision, or the previous one again when the call scored no
// patch. One thread at a time; nothing is locked.
#ifndef AUDIO_AURL_MUSDET_BASE_MOG_MUSIC_DETECTOR_H_
#define AUDIO_AURL_MUSDET_BASE_MOG_MUSIC_DETECTOR_H_

#include <cstdint>
#include <map>
#include <vector>

#include "audio/aurl/common/power_spectrogram.h"

namespace audio_aurl {

struct MusicDecision {
  // kMusicLabel, kNoMusicLabel, or 0 before the first decision.
  int32_t label = 0;
  // Milliseconds of audio accepted at the time of the decision (saturating
  // at INT32_MAX).
  int32_t time_ms = 0;
  // (x - 0.5) * 2 for the decision quantile score x; -1 … 1.
  float confidence = 0.0f;
  // The same value; the one the Java binding returns.
  float reported_confidence = 0.0f;
  // The retained patch scores at decision time, oldest first.
  std::vector<float> scores;
};

class BaseMogMusicDetector {
 public:
  static constexpr int kBaseSampleRate = 8000;
  static constexpr int kPatchFrames = 16;
  static constexpr int kPatchBins = 254;
  static constexpr int kPatchHop = 8;
  static constexpr int kScoreHistory = 8;
  static constexpr float kDecisionQuantile = 0.6f;
  static constexpr float kMusicThreshold = 0.5f;
  static constexpr int32_t kMusicLabel = 3;
  static constexpr int32_t kNoMusicLabel = 2;

  // Accepts up to max_num_samples samples per Process call at sample_rate
  // (8000, 16000 or 32000; any other rate is a fatal check, so callers with
  // outside values test them first). log_normalize: log-compress and
  // z-normalise each patch before ScorePatch.
  BaseMogMusicDetector(int max_num_samples, int sample_rate,
                       bool log_normalize);
  virtual ~BaseMogMusicDetector();
  BaseMogMusicDetector(const BaseMogMusicDetector&) = delete;
  BaseMogMusicDetector& operator=(const BaseMogMusicDetector&) = delete;

  // Fatal unless 0 < num_samples <= max_num_samples. The map is keyed by
  // the decision's time_ms.
  std::map<int32_t, MusicDecision> Process(const int16_t* samples,
                                           int num_samples);

  // Forgets the scores, the sample count and the last decision; keeps the
  // unconsumed frames and the buffered samples.
  virtual void Reset();

  // The music probability (0 … 1) of one patch of num_frames x num_bins
  // values, frame-major (index t * num_bins + k, k standing for FFT bin
  // k + 1).
  virtual float ScorePatch(const std::vector<float>& patch, int num_frames,
                           int num_bins) = 0;

  int num_pending_frames() const { return static_cast<int>(frames_.size()); }
  int num_scores() const { return static_cast<int>(scores_.size()); }

 private:
  float ScoreNextPatch();
  MusicDecision MakeDecision() const;

  int32_t sample_rate_factor_;
  bool log_normalize_;
  // 64 bits: at 32 kHz a 32-bit count would overflow after 18 hours.
  int64_t total_samples_ = 0;
  PowerSpectrogram spectrogram_;
  std::vector<float> scores_;
  // Frames not yet consumed by patches, oldest first.
  std::vector<std::vector<float>> frames_;
  MusicDecision last_decision_;
  // Storage reused by every call.
  std::vector<float> float_samples_;
  std::vector<float> patch_;
};

}  // namespace audio_aurl

#endif  // AUDIO_AURL_MUSDET_BASE_MOG_MUSIC_DETECTOR_H_
