#include "speech/vesko3/frontend/endpointer.h"

#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"

namespace vesko {
namespace {

// The default configuration of the state machine.
Res InitDefaults(Endpointer* ep, bool never_transition_to_silence = false) {
  return ep->Init(never_transition_to_silence, 0.01f, 0.15f, 0.15f, 0.4f,
                  0.09f, 0.075f, 0.1f, 0.12f, 0.2f);
}

// Frame-by-frame record of a run: for each frame the decision and the frame
// being processed when it was produced (-1: produced by Finish).
struct Trace {
  std::vector<bool> value;
  std::vector<int> decided_at;
};

Trace RunFrames(EndpointerInterface* ep, const std::vector<bool>& raw,
          bool finish = true) {
  Trace trace;
  for (int f = 0; f < static_cast<int>(raw.size()); ++f) {
    std::deque<bool> out;
    ep->ProcessFrame(raw[f], &out);
    for (bool v : out) {
      trace.value.push_back(v);
      trace.decided_at.push_back(f);
    }
    // Never a decision for a frame not yet received.
    EXPECT_LE(trace.value.size(), static_cast<size_t>(f + 1)) << "frame " << f;
  }
  if (finish) {
    std::deque<bool> out;
    ep->Finish(&out);
    for (bool v : out) {
      trace.value.push_back(v);
      trace.decided_at.push_back(-1);
    }
  }
  return trace;
}

// n_speech speech frames from frame 0, then silence up to total frames.
std::vector<bool> Burst(int n_speech, int total) {
  std::vector<bool> raw(total, false);
  for (int i = 0; i < n_speech; ++i) raw[i] = true;
  return raw;
}

TEST(EndpointerTest, DerivedCountsOfDefaults) {
  Endpointer ep;
  ASSERT_TRUE(InitDefaults(&ep).ok());
  const Endpointer::Counts& c = ep.counts();
  EXPECT_EQ(c.onset_window_frames, 15);
  EXPECT_EQ(c.offset_window_frames, 15);
  EXPECT_EQ(c.speech_on_window_frames, 39);
  EXPECT_EQ(c.history_capacity, 40);
  EXPECT_EQ(c.onset_detect_frames, 10);  // ceiling of 9.01
  EXPECT_EQ(c.onset_confirm_frames, 8);
  EXPECT_EQ(c.offset_speech_limit, 3);
  EXPECT_EQ(c.offset_confirm_frames, 12);
  EXPECT_EQ(c.maintain_limit, 9);
  EXPECT_EQ(c.margin_frames, 20);

  // Every window that equals the largest is shortened; a tie shortens both.
  // 0.125 / 0.01 is a half and rounds to even (12); 0.135 rounds up (14).
  Endpointer tie;
  ASSERT_TRUE(tie.Init(false, 0.01f, 0.2f, 0.2f, 0.125f, 0.09f, 0.075f, 0.1f,
                       0.135f, 0.2f).ok());
  EXPECT_EQ(tie.counts().history_capacity, 20);
  EXPECT_EQ(tie.counts().onset_window_frames, 19);
  EXPECT_EQ(tie.counts().offset_window_frames, 19);
  EXPECT_EQ(tie.counts().offset_confirm_frames, 14);
  // (0.2 - 0.135) / 0.01 + 0.01 floors to 6.
  EXPECT_EQ(tie.counts().offset_speech_limit, 6);
  // A maintain duration below one frame still gives a limit of 0.
  // 0.1 / 0.01 is 10 in single precision; the added 0.01 makes it 11.
  Endpointer low;
  ASSERT_TRUE(low.Init(false, 0.01f, 0.15f, 0.15f, 0.4f, 0.1f, 0.075f, 0.0f,
                       0.2f, 0.2f).ok());
  EXPECT_EQ(low.counts().onset_detect_frames, 11);
  EXPECT_EQ(low.counts().maintain_limit, 0);
  EXPECT_EQ(low.counts().offset_speech_limit, 0);  // negative, raised to 0
}

TEST(EndpointerTest, ConfigurationsOutsideTheLimitsAreRefused) {
  struct Case {
    float period, onset_window, offset_window, speech_on_window, detect, margin;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.0f, 0.15f, 0.15f, 0.4f, 0.09f, 0.2f},     // no frame period
      {-0.01f, 0.15f, 0.15f, 0.4f, 0.09f, 0.2f},
      {nan, 0.15f, 0.15f, 0.4f, 0.09f, 0.2f},
      {0.01f, 0.0f, 0.0f, 0.004f, 0.09f, 0.2f},    // no history
      {0.01f, 0.15f, 0.15f, 0.4f, 0.09f, -0.1f},   // negative margin
      {0.01f, 0.15f, 0.15f, 0.4f, -0.02f, 0.2f},   // onset needs no speech
      {0.01f, 1e9f, 0.15f, 0.4f, 0.09f, 0.2f},     // window too long
      {0.01f, 0.15f, nan, 0.4f, 0.09f, 0.2f},
  };
  for (const Case& c : cases) {
    Endpointer ep;
    Res res = ep.Init(false, c.period, c.onset_window, c.offset_window,
                      c.speech_on_window, c.detect, 0.075f, 0.1f, 0.12f,
                      c.margin);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR)
        << c.period << " " << c.onset_window << " " << c.margin;
  }
}

TEST(EndpointerTest, TenSpeechFramesNeverMakeAnOnset) {
  Endpointer ep;
  ASSERT_TRUE(InitDefaults(&ep).ok());
  ep.Reset();
  const int total = 60;
  Trace t = RunFrames(&ep, Burst(10, total));
  ASSERT_EQ(t.value.size(), static_cast<size_t>(total));
  for (int k = 0; k < total; ++k) EXPECT_FALSE(t.value[k]) << k;
  EXPECT_EQ(t.decided_at[0], 23);
  EXPECT_EQ(t.decided_at[1], 24);
  EXPECT_EQ(t.decided_at[2], 24);
  for (int k = 3; k + 22 < total; ++k) EXPECT_EQ(t.decided_at[k], k + 22) << k;
  for (int k = total - 22; k < total; ++k) EXPECT_EQ(t.decided_at[k], -1) << k;
}

TEST(EndpointerTest, SixtySpeechFramesFrameByFrame) {
  Endpointer ep;
  ASSERT_TRUE(InitDefaults(&ep).ok());
  ep.Reset();
  std::vector<bool> raw = Burst(60, 130);
  std::vector<int> states;
  std::vector<int> pending;
  Trace t;
  for (int f = 0; f < 130; ++f) {
    std::deque<bool> out;
    ep.ProcessFrame(raw[f], &out);
    for (bool v : out) {
      t.value.push_back(v);
      t.decided_at.push_back(f);
    }
    states.push_back(ep.state());
    pending.push_back(ep.pending_speech());
    if (f == 10) {
      EXPECT_EQ(ep.speech_start(), 1);
    }
  }
  EXPECT_EQ(states[9], Endpointer::SILENCE);
  EXPECT_EQ(states[10], Endpointer::ONSET);
  EXPECT_EQ(states[11], Endpointer::SPEECH);
  EXPECT_EQ(states[88], Endpointer::SPEECH);
  EXPECT_EQ(states[89], Endpointer::OFFSET);
  EXPECT_EQ(states[90], Endpointer::SILENCE);
  EXPECT_EQ(pending[90], 7);
  EXPECT_EQ(pending[97], 0);

  // Frames 0..97 are speech: 0..11 at frame 11, then each as it arrives.
  // Non-speech from 98 on runs 22 frames behind.
  ASSERT_EQ(t.value.size(), 108u);
  for (int k = 0; k < 108; ++k) {
    const bool speech = k <= 97;
    const int at = k <= 11 ? 11 : (speech ? k : k + 22);
    EXPECT_EQ(t.value[k], speech) << k;
    EXPECT_EQ(t.decided_at[k], at) << k;
  }
  std::deque<bool> rest;
  ep.Finish(&rest);
  EXPECT_EQ(rest, std::deque<bool>(22, false));
  EXPECT_EQ(ep.num_frames_output(), 130);
}

TEST(EndpointerTest, WithoutMarginSpeechEndsWhereTheWindowsSay) {
  // No margin: the onset keeps frame 0 (never recorded) out of speech, and
  // speech ends at the last frame that SpeechEnd allows (77, when the
  // speech-on window's count first exceeds the maintain limit 28 frames
  // back), well before the state machine reaches SILENCE at frame 90.
  Endpointer ep;
  ASSERT_TRUE(ep.Init(false, 0.01f, 0.15f, 0.15f, 0.4f, 0.09f, 0.075f, 0.1f,
                      0.12f, 0.0f).ok());
  ep.Reset();
  Trace t = RunFrames(&ep, Burst(60, 130));
  ASSERT_EQ(t.value.size(), 130u);
  for (int k = 0; k < 130; ++k) {
    bool speech = k >= 1 && k <= 77;
    int at;
    if (k == 0) {
      at = 10;
    } else if (k <= 11) {
      at = 11;
    } else if (k <= 77) {
      at = k;
    } else if (k <= 89) {
      at = 91;
    } else {
      at = k + 2 < 130 ? k + 2 : -1;
    }
    EXPECT_EQ(t.value[k], speech) << k;
    EXPECT_EQ(t.decided_at[k], at) << k;
  }
}

TEST(EndpointerTest, SuspectedOnsetIsAlwaysConfirmedNextFrame) {
  // With the defaults the count over the onset window moves by at most one
  // per frame, so ONSET never falls back to SILENCE.
  std::mt19937 rng(7);
  Endpointer ep;
  ASSERT_TRUE(InitDefaults(&ep).ok());
  ep.Reset();
  int previous = Endpointer::SILENCE;
  int onsets = 0;
  for (int f = 0; f < 5000; ++f) {
    std::deque<bool> out;
    ep.ProcessFrame(rng() % 3 != 0, &out);
    if (previous == Endpointer::ONSET) {
      EXPECT_EQ(ep.state(), Endpointer::SPEECH) << f;
      ++onsets;
    }
    previous = ep.state();
  }
  EXPECT_GT(onsets, 0);
}

TEST(EndpointerTest, OnsetFallsBackAtTheDetectCount) {
  // Confirming needs 12 frames, suspecting 10, no margin. The count falls
  // back to 10 at frame 11 (equality returns to SILENCE), an onset is
  // suspected anew at frame 12 with speech_start 3 and confirmed at 14.
  Endpointer ep;
  ASSERT_TRUE(ep.Init(false, 0.01f, 0.15f, 0.15f, 0.4f, 0.09f, 0.11f, 0.1f,
                      0.12f, 0.0f).ok());
  ASSERT_EQ(ep.counts().onset_confirm_frames, 12);
  ep.Reset();
  std::vector<bool> raw(15, true);
  raw[11] = raw[12] = false;
  std::vector<int> states;
  Trace t;
  for (int f = 0; f < 15; ++f) {
    std::deque<bool> out;
    ep.ProcessFrame(raw[f], &out);
    for (bool v : out) {
      t.value.push_back(v);
      t.decided_at.push_back(f);
    }
    states.push_back(ep.state());
  }
  EXPECT_EQ(states[10], Endpointer::ONSET);
  EXPECT_EQ(states[11], Endpointer::SILENCE);
  EXPECT_EQ(states[12], Endpointer::ONSET);
  EXPECT_EQ(ep.speech_start(), 3);
  EXPECT_EQ(states[14], Endpointer::SPEECH);
  ASSERT_EQ(t.value.size(), 15u);
  for (int k = 0; k < 15; ++k) {
    EXPECT_EQ(t.value[k], k >= 3) << k;
    EXPECT_EQ(t.decided_at[k], k == 0 ? 10 : (k <= 2 ? 12 : 14)) << k;
  }
}

TEST(EndpointerTest, NeverTransitionToSilenceKeepsSpeech) {
  Endpointer ep;
  ASSERT_TRUE(InitDefaults(&ep, /*never_transition_to_silence=*/true).ok());
  ep.Reset();
  Trace t = RunFrames(&ep, Burst(20, 200));
  ASSERT_EQ(t.value.size(), 200u);
  for (int k = 0; k < 200; ++k) EXPECT_TRUE(t.value[k]) << k;
  for (int k = 12; k < 200; ++k) EXPECT_EQ(t.decided_at[k], k) << k;
  EXPECT_EQ(ep.state(), Endpointer::SPEECH);
}

TEST(EndpointerTest, FinishDecidesTheOpenFramesByState) {
  // Ends in ONSET: frames 0..10, onset suspected at 10; all non-speech.
  {
    Endpointer ep;
    ASSERT_TRUE(InitDefaults(&ep).ok());
    ep.Reset();
    Trace t = RunFrames(&ep, Burst(11, 11), /*finish=*/false);
    EXPECT_EQ(ep.state(), Endpointer::ONSET);
    EXPECT_TRUE(t.value.empty());
    std::deque<bool> out;
    ep.Finish(&out);
    EXPECT_EQ(out, std::deque<bool>(11, false));
  }
  // Ends in OFFSET: 60 speech, 25 silence, 5 speech, silence. OFFSET is
  // entered at frame 94 (speech up to 94 is decided) and held while the
  // offset window still holds 4 to 8 speech frames.
  {
    std::vector<bool> raw = Burst(60, 98);
    for (int i = 85; i < 90; ++i) raw[i] = true;
    Endpointer ep;
    ASSERT_TRUE(InitDefaults(&ep).ok());
    ep.Reset();
    Trace t = RunFrames(&ep, raw, /*finish=*/false);
    EXPECT_EQ(ep.state(), Endpointer::OFFSET);
    ASSERT_EQ(t.value.size(), 95u);
    EXPECT_EQ(t.decided_at[94], 94);
    std::deque<bool> out;
    ep.Finish(&out);
    EXPECT_EQ(out, std::deque<bool>(3, true));
  }
}

TEST(EndpointerTest, EveryFrameIsDecidedOnceAfterFinish) {
  struct Config {
    bool never;
    float onset_window, offset_window, speech_on_window, detect, confirm,
        maintain, offset_confirm, margin;
  };
  const Config configs[] = {
      {false, 0.15f, 0.15f, 0.4f, 0.09f, 0.075f, 0.1f, 0.12f, 0.2f},
      {true, 0.15f, 0.15f, 0.4f, 0.09f, 0.075f, 0.1f, 0.12f, 0.2f},
      {false, 0.05f, 0.3f, 0.1f, 0.02f, 0.04f, 0.03f, 0.05f, 0.0f},
      {false, 0.02f, 0.02f, 0.02f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f},
  };
  std::mt19937 rng(11);
  for (const Config& c : configs) {
    Endpointer ep;
    ASSERT_TRUE(ep.Init(c.never, 0.01f, c.onset_window, c.offset_window,
                        c.speech_on_window, c.detect, c.confirm, c.maintain,
                        c.offset_confirm, c.margin)
                    .ok());
    for (int round = 0; round < 20; ++round) {
      ep.Reset();
      const int length = rng() % 300;
      const int density = 1 + rng() % 4;
      std::vector<bool> raw(length);
      for (int i = 0; i < length; ++i) raw[i] = rng() % 5 < density;
      Trace t = RunFrames(&ep, raw);
      EXPECT_EQ(t.value.size(), static_cast<size_t>(length));
    }
  }
}

TEST(EndpointerTest, ResetRestartsFrameNumbering) {
  Endpointer ep;
  ASSERT_TRUE(InitDefaults(&ep).ok());
  ep.Reset();
  RunFrames(&ep, Burst(60, 70), /*finish=*/false);
  ep.Reset();
  EXPECT_EQ(ep.state(), Endpointer::SILENCE);
  EXPECT_EQ(ep.speech_start(), -1);
  Trace t = RunFrames(&ep, Burst(10, 40));
  EXPECT_EQ(t.decided_at[0], 23);
  EXPECT_EQ(t.value.size(), 40u);
}

TEST(EndpointerFilterShortSpeechTest, ShortRunsBecomeSilenceUntilOneIsLong) {
  EndpointerFilterShortSpeech filter(7);
  std::deque<bool> out;
  for (int i = 0; i < 6; ++i) filter.ProcessFrame(true, &out);
  EXPECT_TRUE(out.empty());
  filter.ProcessFrame(false, &out);
  EXPECT_EQ(out, std::deque<bool>(7, false));

  out.clear();
  for (int i = 0; i < 6; ++i) filter.ProcessFrame(true, &out);
  EXPECT_TRUE(out.empty());
  filter.ProcessFrame(true, &out);
  EXPECT_EQ(out, std::deque<bool>(7, true));
  // From now on every decision passes unchanged, short runs included.
  out.clear();
  for (bool v : {false, true, false, false, true}) {
    filter.ProcessFrame(v, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front(), v);
    out.clear();
  }

  filter.Reset();
  for (int i = 0; i < 3; ++i) filter.ProcessFrame(true, &out);
  EXPECT_TRUE(out.empty());
  filter.Finish(&out);
  EXPECT_EQ(out, std::deque<bool>(3, false));
  out.clear();
  filter.Finish(&out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vesko
