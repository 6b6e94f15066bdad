/*
 * Feeds labelled frames to a scripted decoder and checks the answers PreliminaryResultGenerator
 * gives along the way. Start builds the decoder first and then a generator on top of it. Run plays
 * a list of steps: each adds frames, puts at most one question to the generator, and compares the
 * answer and what was left in the event. Frame index, decoder and generator memory carry on from
 * step to step and from one Run to the next, so a step's answer depends on the steps before it;
 * Start begins anew.
 */
#include "speech/vesko3/decoder/preliminary_result_generator.h"

#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/decoder/testing/scripted_decoder.h"

namespace vesko {
namespace {

using testing::LabelFrame;
using testing::ScriptedDecoder;
using testing::ScriptedDecoderResources;

// One step of a script: add `frames` frames of `label`, then (unless the
// check is kNone) run a check and compare its answer.
enum CheckKind { kNone, kMaybeEmit, kFlush, kFinal };
// Label 0 is the silence in these scripts and other labels are speech. At the default 10 ms period
// {60, 0, kMaybeEmit, true} means 600 ms more silence, then a periodic check that must say yes. A
// step with 0 frames asks again about unchanged audio.
struct Step {
  int frames;
  int label;
  CheckKind check;
  bool want;
};

class PreliminaryResultGeneratorTest : public ::testing::Test {
 protected:
  // Each table row calls this, so no row sees the frames or the last preliminary result of
  // another. The decoder is initialized and reset before the generator gets its pointer.
  void Start(const std::string& params_text, int period_ms = 10) {
    period_ms_ = period_ms;
    t_ = 0;
    decoder_ = std::make_unique<ScriptedDecoder>();
    DecoderParams params;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "score_cache_ref: 'score_cache' symbol_table_ref: 'words' " + params_text,
        &params));
    ASSERT_TRUE(decoder_->Init(&resources_.manager, params).ok());
    decoder_->Reset();
    generator_ = std::make_unique<PreliminaryResultGenerator>(params, decoder_.get());
  }

  // t_ keeps counting across calls, so frame times continue where the last step ended. DecodeAll
  // also runs for 0 frames.
  void Add(int frames, int label) {
    for (int i = 0; i < frames; ++i) {
      ASSERT_TRUE(decoder_->AddFrame(LabelFrame(t_++, label, period_ms_)).ok());
    }
    ASSERT_TRUE(decoder_->DecodeAll().ok());
  }

  // Runs the steps; every answer must match.
  void Run(const std::vector<Step>& steps) {
    int n = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE("step " + std::to_string(n++));
      Add(step.frames, step.label);
      // A fresh event for each step: a result found in it afterwards can only come from this step.
      RecognitionEvent event;
      bool got = false;
      switch (step.check) {
        case kNone:
          // Skips the comparison below, so `want` has no effect in a kNone step.
          continue;
        case kMaybeEmit: {
          std::unique_ptr<DecoderResult> now = decoder_->GetResult(false, false);
          got = generator_->MaybeEmit(decoder_->MakeDecoderEvent(now.get()), &event);
          break;
        }
        case kFlush:
          // Passes no decoder event, unlike the other two checks.
          got = generator_->CheckOnFlush(&event);
          break;
        case kFinal: {
          std::unique_ptr<DecoderResult> final_result = decoder_->GetResult(
              true, decoder_->RecognitionResultUsesLattice());
          // IsSubmit expects the final result to be in the event already, so it is filled in
          // before the question is asked.
          ASSERT_TRUE(decoder_->MakeRecognitionResult(final_result.get(),
                                                     event.mutable_result()));
          got = generator_->IsSubmit(decoder_->MakeDecoderEvent(final_result.get()),
                                     &event);
          EXPECT_EQ(got, step.want);
          // A yes removes the final result from the event and a no keeps it, so exactly one of the
          // two holds. The checks after the switch do not fit here, because they expect an empty
          // event after a no.
          EXPECT_EQ(event.has_result(), !got);
          continue;
        }
      }
      EXPECT_EQ(got, step.want);
      if (got) {
        EXPECT_EQ(event.event_type(), RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT);
        EXPECT_EQ(event.status(), STATUS_SUCCESS);
        ASSERT_EQ(event.result().hypothesis_size(), 1);
      } else {
        // A refused check must leave the event as it was, here empty.
        EXPECT_FALSE(event.has_result());
        EXPECT_FALSE(event.has_event_type());
      }
    }
  }

  ScriptedDecoderResources resources_;
  std::unique_ptr<ScriptedDecoder> decoder_;
  std::unique_ptr<PreliminaryResultGenerator> generator_;
  int t_ = 0;
  int period_ms_ = 10;
};

TEST_F(PreliminaryResultGeneratorTest, SilenceThresholdExample) {
  // 600 ms of silence after a word: a preliminary result. 100 ms later the
  // silence is 700 ms and covers the time since it: unchanged, nothing.
  // After more speech and another long pause: a new one.
  Start("preliminary_result_silence_threshold_ms: 500");
  // The second step reaches only 400 ms of silence, below the threshold of 500. The fifth adds 100
  // ms of label 2, which ends the pause, so the last step's 600 ms are counted afresh.
  Run({{10, 1, kNone, false},
       {40, 0, kMaybeEmit, false},
       {20, 0, kMaybeEmit, true},
       {10, 0, kMaybeEmit, false},
       {10, 2, kMaybeEmit, false},
       {60, 0, kMaybeEmit, true}});
}

TEST_F(PreliminaryResultGeneratorTest, PauseTests) {
  // A flush needs no pause: in the fourth row 50 ms of label 3 right before it are enough, while
  // 50 ms more silence are not. With no threshold set, two flushes in a row on the same audio both
  // say yes.
  const struct {
    const char* name;
    const char* params;
    int period_ms;
    std::vector<Step> steps;
  } cases[] = {
      {"threshold 0: never periodic, every flush with a hypothesis", "", 10,
       {{10, 1, kNone, false}, {60, 0, kMaybeEmit, false},
        {0, 0, kFlush, true}, {0, 0, kFlush, true}}},
      {"no speech yet", "preliminary_result_silence_threshold_ms: 500", 10,
       {{80, 0, kMaybeEmit, false}, {0, 0, kFlush, false}}},
      {"frame period unknown: no silence field", "preliminary_result_silence_threshold_ms: 500",
       0, {{10, 1, kNone, false}, {60, 0, kMaybeEmit, false}}},
      {"flush after a preliminary result, nothing new", "preliminary_result_silence_threshold_ms: 500",
       10, {{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}, {5, 0, kFlush, false},
            {5, 3, kFlush, true}}},
      {"last phone duration", "preliminary_result_silence_threshold_ms: 500 "
       "preliminary_result_use_last_phone_duration: true", 10,
       {{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.params, c.period_ms);
    Run(c.steps);
  }
}

TEST_F(PreliminaryResultGeneratorTest, CustomCheck) {
  // No threshold is set, so a yes can come only from the installed check. The check must be
  // installed after Start, which makes a new generator.
  Start("");
  bool answer = false;
  std::vector<int> seen;
  generator_->SetCustomCheck([&](const DecoderEvent& e) {
    seen.push_back(e.frames_processed());
    return answer;
  });
  // Speech alone has no silence length; the check says no; then yes; then
  // nothing new was said.
  Run({{10, 1, kMaybeEmit, false}, {1, 0, kMaybeEmit, false}});
  answer = true;
  Run({{1, 0, kMaybeEmit, true}, {1, 0, kMaybeEmit, false}});
  // Four entries for four steps: the check is asked even for speech without silence, and also in
  // the last step, where its yes is overruled because nothing new was said.
  EXPECT_EQ(seen, (std::vector<int>{10, 11, 12, 13}));
}

TEST_F(PreliminaryResultGeneratorTest, SubmitDecisions) {
  const struct {
    const char* name;
    const char* params;
    std::vector<Step> steps;
  } cases[] = {
      {"same lattice", "output_word_lattice: true preliminary_result_silence_threshold_ms: 500",
       {{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}, {0, 0, kFinal, true}}},
      {"more frames: another lattice", "output_word_lattice: true "
       "preliminary_result_silence_threshold_ms: 500",
       {{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}, {3, 0, kFinal, false}}},
      {"no lattices: never by lattice", "preliminary_result_silence_threshold_ms: 500",
       {{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}, {0, 0, kFinal, false}}},
      {"discarded silence frames", "preliminary_result_silence_threshold_ms: 500 "
       "preliminary_result_discard_silence_frames: true",
       {{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}, {10, 0, kFinal, true}}},
      {"discarded silence frames, new speech", "preliminary_result_silence_threshold_ms: 500 "
       "preliminary_result_discard_silence_frames: true",
       {{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}, {10, 2, kFinal, false}}},
      {"hypothesis change: new lattice, same text", "output_word_lattice: true "
       "preliminary_result_silence_threshold_ms: 500 preliminary_result_use_hypothesis_change: true "
       "preliminary_result_discard_silence_frames: true",
       {{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}, {10, 0, kFinal, false}}},
      {"no preliminary result", "output_word_lattice: true", {{10, 1, kFinal, false}}},
  };
  // The rows differ in what may follow the preliminary result: with lattices 30 ms more silence
  // already prevents a submit, while preliminary_result_discard_silence_frames accepts 100 ms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.params);
    Run(c.steps);
  }
}

TEST_F(PreliminaryResultGeneratorTest, ResetForgetsTheLastPreliminaryResult) {
  Start("output_word_lattice: true preliminary_result_silence_threshold_ms: 500");
  Run({{10, 1, kNone, false}, {60, 0, kMaybeEmit, true}, {10, 0, kMaybeEmit, false}});
  generator_->Reset();
  // No frame is added, so the yes comes from the forgotten memory alone; just before, the same
  // pause was refused as unchanged.
  Run({{0, 0, kMaybeEmit, true}});
}

TEST(PreliminaryResultGeneratorDeathTest, NeedsADecoder) {
  EXPECT_DEATH(PreliminaryResultGenerator(DecoderParams(), nullptr),
               "'decoder' Must be non NULL");
}

}  // namespace
}  // namespace vesko
