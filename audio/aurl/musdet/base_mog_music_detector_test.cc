/*
 * Tests the detector's framing, decision rule, Reset and normalization through a subclass that
 * answers with scripted scores, so expected labels follow from known numbers instead of trained
 * weights. Process calls are sized around the sample counts that complete patches, 4352 and then
 * 6400 at 8 kHz; results are read from the returned map, from the patches the subclass recorded
 * and from the base class's counters. One later test uses the convolutional scorer instead, and
 * the death tests match the text of failed checks.
 */
#include "audio/aurl/musdet/base_mog_music_detector.h"

#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "audio/aurl/common/power_spectrogram.h"
#include "audio/aurl/musdet/graphcomp_music_detector.h"
#include "audio/aurl/musdet/testing/music_test_tables.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace audio_aurl {
namespace {

using ::testing::ElementsAreArray;

// Scores patches from a script (0.5 once it runs out) and keeps them.
class ScriptedDetector : public BaseMogMusicDetector {
 public:
  ScriptedDetector(int sample_rate, bool log_normalize = false)
      : BaseMogMusicDetector(4000, sample_rate, log_normalize) {}

  // The patch is copied before the script is consulted, so patches counts every scoring even after
  // the script has run dry.
  float ScorePatch(const std::vector<float>& patch, int num_frames, int num_bins) override {
    EXPECT_EQ(num_frames, 16);
    EXPECT_EQ(num_bins, 254);
    patches.push_back(patch);
    if (script.empty()) return 0.5f;
    const float score = script.front();
    script.pop_front();
    return score;
  }

  std::deque<float> script;
  std::vector<std::vector<float>> patches;
};

std::vector<int16_t> Audio(int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-20000, 20000);
  std::vector<int16_t> audio(count);
  for (int16_t& s : audio) s = static_cast<int16_t>(dist(rng));
  return audio;
}

struct TimelineCase {
  const char* name;
  int sample_rate;
  std::vector<int> calls;       // samples per Process call; 0 means Reset
  std::vector<int> decided_ms;  // per call: -1 for an empty map, else time_ms
};

TEST(MusicDetectorTest, Timeline) {
  const TimelineCase cases[] = {
      {"8 kHz, first decision at 4352", 8000, {4000, 352, 1000, 1048}, {-1, 544, 544, 800}},
      {"16 kHz, first decision at 8704", 16000, {4000, 4000, 703, 1}, {-1, -1, -1, 544}},
      // Reset restarts the count but keeps the 896 buffered samples, so the
      // patches that end at 8704, 12800 and 16896 samples of audio come at
      // 8000, 12000 and 16000 counted samples.
      {"16 kHz, 1000 ms after 16000 samples", 16000, {896, 0, 4000, 4000, 4000, 4000},
       {-1, -1, -1, 500, 750, 1000}},
      {"32 kHz, first decision at 17408", 32000, {4000, 4000, 4000, 4000, 1407, 1},
       {-1, -1, -1, -1, -1, 544}},
  };
  for (const TimelineCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDetector detector(c.sample_rate);
    // One buffer serves every call, as decision times depend on sample counts and not on content.
    // In the first case 4000 + 352 = 4352 samples give 4352 / 8 = 544 ms, the next 1000 finish no
    // patch and return 544 again, and 1048 more reach 6400, or 800 ms.
    const std::vector<int16_t> audio = Audio(4000, 1);
    for (size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.calls[i] == 0) {
        detector.Reset();
        continue;
      }
      const std::map<int32_t, MusicDecision> result = detector.Process(audio.data(), c.calls[i]);
      if (c.decided_ms[i] < 0) {
        EXPECT_TRUE(result.empty());
      } else {
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result.begin()->first, c.decided_ms[i]);
        EXPECT_EQ(result.begin()->second.time_ms, c.decided_ms[i]);
      }
    }
  }
}

TEST(MusicDetectorTest, LongCallsScoreUpToTwoPatchesAndKeepBoundedState) {
  ScriptedDetector detector(8000);
  const std::vector<int16_t> audio = Audio(4000, 2);
  std::vector<size_t> patches_per_call;
  for (int call = 0; call < 30; ++call) {
    const size_t before = detector.patches.size();
    detector.Process(audio.data(), 4000);
    patches_per_call.push_back(detector.patches.size() - before);
    // A patch is made once 16 frames wait and drops 8 of them, so at most 15 stay. A call of 4000
    // samples adds 16 frames at most: 15 + 16 = 31 waiting frames give two patches and leave 15.
    EXPECT_LE(detector.num_pending_frames(), 15);
    EXPECT_LE(detector.num_scores(), 8);
  }
  EXPECT_EQ(patches_per_call[0], 0u);
  EXPECT_EQ(patches_per_call[1], 2u);  // 4352 and 6400 samples in
  for (size_t n : patches_per_call) EXPECT_LE(n, 2u);
  EXPECT_EQ(detector.num_scores(), 8);
}

TEST(MusicDetectorTest, PatchIsBinsOneTo254OfTheOldestFrames) {
  ScriptedDetector detector(8000);
  const std::vector<int16_t> audio = Audio(4352, 3);
  detector.Process(audio.data(), 4000);
  detector.Process(audio.data() + 4000, 352);
  ASSERT_EQ(detector.patches.size(), 1u);
  // The reference sees all 4352 samples in one call while the detector got 4000 and then 352, so
  // the exact comparison below also covers frames that span two calls.
  PowerSpectrogram spectrogram(4352, 512, 256, 512);
  std::vector<float> scaled(4352);
  for (int i = 0; i < 4352; ++i) scaled[i] = audio[i] / 32768.0f;
  ASSERT_EQ(spectrogram.ComputeSpectrogram(scaled.data(), 4352), 16);
  std::vector<float> expected;
  for (int t = 0; t < 16; ++t) {
    expected.insert(expected.end(), spectrogram.magnitudes(t) + 1, spectrogram.magnitudes(t) + 255);
  }
  EXPECT_THAT(detector.patches[0], ElementsAreArray(expected));
}

// One patch per call after the first decision: 4000 + 352, then 2048 each.
TEST(MusicDetectorTest, DecisionUsesThe06QuantileOfTheNewestEightScores) {
  ScriptedDetector detector(8000);
  const std::vector<float> script = {0.7f, 0.1f, 0.5f, 0.3f, 0.9f, 0.2f, 0.8f, 0.4f, 0.6f, 0.05f};
  detector.script.assign(script.begin(), script.end());
  const std::vector<int16_t> audio = Audio(4000, 4);
  detector.Process(audio.data(), 4000);
  // Position of the quantile among 1 to 8 sorted scores: 0.6 * (n - 1) rounded down. For the first
  // eight scores that is 4.2, so index 4 of 0.1, 0.2, 0.3, 0.4, 0.5, 0.7, 0.8, 0.9, giving 0.5:
  // label 3 with confidence 0.
  const int expected_index[] = {0, 0, 1, 1, 2, 3, 3, 4};
  for (size_t n = 1; n <= script.size(); ++n) {
    SCOPED_TRACE(n);
    const auto result = detector.Process(audio.data(), n == 1 ? 352 : 2048);
    ASSERT_EQ(result.size(), 1u);
    const MusicDecision& d = result.begin()->second;
    const size_t first = n > 8 ? n - 8 : 0;
    const std::vector<float> kept(script.begin() + first, script.begin() + n);
    // Compared in arrival order, before the copy is sorted: a decision that sorted the history
    // itself would fail here.
    EXPECT_EQ(d.scores, kept);
    std::vector<float> sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    const float x = sorted[expected_index[std::min<size_t>(n, 8) - 1]];
    EXPECT_FLOAT_EQ(d.confidence, (x - 0.5f) * 2);
    EXPECT_EQ(d.reported_confidence, d.confidence);
    EXPECT_EQ(d.label, x >= 0.5f ? 3 : 2);
  }
}

TEST(MusicDetectorTest, LabelsAndConfidencesOfSingleScores) {
  struct Case {
    float score;
    int label;
    float confidence;  // NaN: not checked
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A single score is its own quantile. 0.5 lies on the threshold and counts as music with
  // confidence 0; NaN fails every comparison, so it ends as label 2.
  const Case cases[] = {{0.5f, 3, 0.0f}, {1.0f, 3, 1.0f}, {0.0f, 2, -1.0f}, {nan, 2, nan}};
  const std::vector<int16_t> audio = Audio(4000, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    ScriptedDetector detector(8000);
    detector.script = {c.score};
    detector.Process(audio.data(), 4000);
    const auto result = detector.Process(audio.data(), 352);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.begin()->second.label, c.label);
    if (!std::isnan(c.confidence)) {
      EXPECT_EQ(result.begin()->second.confidence, c.confidence);
    }
  }
}

TEST(MusicDetectorTest, ResetKeepsFramesAndBufferedSamples) {
  ScriptedDetector detector(8000);
  const std::vector<int16_t> audio = Audio(4000, 6);
  detector.script = {0.9f, 0.2f};
  detector.Process(audio.data(), 4000);
  ASSERT_EQ(detector.Process(audio.data(), 352).size(), 1u);  // 4352: one patch
  detector.Process(audio.data(), 2000);                         // 8 frames + 7 more
  // 15 here: 6352 samples make 23 frames, and the first patch dropped 8. One more frame completes
  // the next patch, which is why 48 samples after Reset suffice.
  const int pending = detector.num_pending_frames();
  detector.Reset();
  EXPECT_EQ(detector.num_pending_frames(), pending);
  EXPECT_EQ(detector.num_scores(), 0);
  // If Reset kept the last decision, this call would return the old one at 544 ms.
  EXPECT_TRUE(detector.Process(audio.data(), 1).empty()) << "no decision after Reset yet";
  // 6352 samples of audio so far; the next patch ends at 6400.
  const auto result = detector.Process(audio.data(), 47);
  ASSERT_EQ(result.size(), 1u);
  const MusicDecision& d = result.begin()->second;
  EXPECT_EQ(d.time_ms, 6);  // 48 samples counted since Reset
  EXPECT_EQ(d.scores, std::vector<float>{0.2f});
  EXPECT_EQ(d.label, 2);
}

TEST(MusicDetectorTest, LogNormalizationIsAShiftedSinglePassZScore) {
  ScriptedDetector plain(8000), normalized(8000, /*log_normalize=*/true);
  const std::vector<int16_t> audio = Audio(4352, 7);
  for (ScriptedDetector* d : {&plain, &normalized}) {
    d->Process(audio.data(), 4000);
    d->Process(audio.data() + 4000, 352);
    ASSERT_EQ(d->patches.size(), 1u);
  }
  const std::vector<float>& raw = plain.patches[0];
  std::vector<double> logs(raw.size());
  double sum = 0.0;
  for (size_t i = 0; i < raw.size(); ++i) {
    logs[i] = static_cast<float>(std::log(raw[i] + 0.01));
    sum += logs[i];
  }
  const double mean = sum / raw.size();
  double squares = 0.0;
  for (double v : logs) squares += (v - mean) * (v - mean);
  // Divides by one less than the count, 4063, unlike NormalizeMusicPatch with its 4080; the floor
  // of 0.01 keeps sd at 0.1 or more.
  const double sd = std::sqrt(std::max(0.01, squares / (raw.size() - 1)));
  for (size_t i = 0; i < raw.size(); ++i) {
    ASSERT_NEAR(normalized.patches[0][i], (logs[i] - mean) / sd, 1e-5) << i;
  }
  // A constant patch hits the variance floor.
  ScriptedDetector silent(8000, true);
  const std::vector<int16_t> zeros(4000, 0);
  silent.Process(zeros.data(), 4000);
  silent.Process(zeros.data(), 352);
  ASSERT_EQ(silent.patches.size(), 1u);
  // Exactly 0 is required: at the floor the difference from the mean is multiplied by 10, so a
  // rounding error in the mean would show.
  for (float v : silent.patches[0]) ASSERT_EQ(v, 0.0f);
}

TEST(MusicDetectorTest, GraphcompScoresWithTheLentTables) {
  // log_normalize stays false because the network takes the logarithm itself, and an already
  // normalised patch would feed it negative values.
  GraphcompMusicDetector detector(4000, 8000, false, testing::SpectralPeakMusicTables());
  std::vector<int16_t> tone(4000);
  // 1000 Hz repeats every 8 samples, so the buffer ends on a whole period and the second call,
  // starting again from its beginning, continues the tone without a jump.
  for (int n = 0; n < 4000; ++n) tone[n] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * n / 8000.0));
  detector.Process(tone.data(), 4000);
  const auto result = detector.Process(tone.data(), 352);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.begin()->second.label, 3);
  EXPECT_GT(result.begin()->second.confidence, 0.8f);
}

TEST(MusicDetectorDeathTest, UnsupportedRatesAndCountsAreFatal) {
  EXPECT_DEATH(ScriptedDetector(12000), "Check failed: 0 == sample_rate % kBaseSampleRate");
  // 24000 is a multiple of 8000 but needs a transform of 3 * 512 = 1536 points. For 4000 below,
  // 4000 / 8000 is 0 in integers, and a size check fires before the one on the multiple.
  EXPECT_DEATH(ScriptedDetector(24000), "Unsupported fft_length: 1536");
  EXPECT_DEATH(ScriptedDetector(4000), "Check failed: size > 0");
  ScriptedDetector detector(8000);
  std::vector<int16_t> audio(4001);
  EXPECT_DEATH(detector.Process(audio.data(), 0), "Check failed: num_samples > 0");
  EXPECT_DEATH(detector.Process(audio.data(), 4001), "4001 vs. 4000");
}

}  // namespace
}  // namespace audio_aurl
