/*
 * Tests the minimum-length check of AudioDiagnostics at three levels: the sample count Init
 * derives, the frames a connected stream passes or refuses, and the params Init rejects.
 * DiagnosticsParams builds valid params for the first two and, with a negative rate, one of the
 * failures. Streams are fed from a ScriptedStream and read one object at a time.
 */
#include "speech/vesko3/frontend/audio_diagnostics.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/frontend/audio_diagnostics.pb.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_util::MakeFrame;
using testing_util::ReadAll;
using testing_util::ScriptedStream;
using testing_util::Start;

// rate 0 leaves sample_rate unset (its default, 8000).
Params DiagnosticsParams(float rate, float frame_size_ms = 25) {
  Params params;
  params.MutableExtension(AudioDiagnosticsParams::id)
      ->set_frame_size_ms(frame_size_ms);
  RecognizerSessionParams* session =
      params.MutableExtension(RecognizerSessionParams::id);
  if (rate != 0) session->set_sample_rate(rate);
  return params;
}

TEST(AudioDiagnosticsTest, FrameSamplesFollowTheRate) {
  struct Case {
    float rate;
    int32_t expected;
  };
  // 22050 * 0.025 is 551.25, which must come out as 551; the rate 0 row relies on the default rate
  // and so matches the 8000 row.
  const Case cases[] = {{8000, 200}, {16000, 400}, {22050, 551}, {0, 200}};
  for (const Case& c : cases) {
    AudioDiagnostics stream;
    ASSERT_TRUE(stream.Init(DiagnosticsParams(c.rate)).ok());
    EXPECT_EQ(stream.frame_samples(), c.expected) << c.rate;
    // DiagnosticsParams leaves the threshold unset, so this value is the proto default, which Init
    // stores over the member's initial -1.
    EXPECT_EQ(stream.clipping_threshold(), 32700.0f);
  }
}

TEST(AudioDiagnosticsTest, PassesLongEnoughFramesAndStopsAtAShortOne) {
  // Index, timestamp, a second channel and scalars are all given distinct values, so that a field
  // left out of the copy shows up below.
  auto tagged = std::make_shared<TaggedObject<Frame>>("mic");
  tagged->index = 2;
  tagged->timestamp = 50000000;
  tagged->num_channels = 2;
  tagged->SetDimension(512);
  tagged->channels[1][0] = 7.0f;
  tagged->channel_scalars = {0.5f, 0.25f};
  AudioDiagnostics stream;
  stream.set_name("diag");
  ASSERT_TRUE(stream.Init(DiagnosticsParams(8000)).ok());
  // After the 512-sample frame come one of exactly the minimum, 200, and one a single sample
  // short, 199, to pin both sides of the boundary.
  ASSERT_TRUE(stream
                  .Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{
                      Start(), tagged, MakeFrame(3, "", std::vector<float>(200, 1.0f)),
                      MakeFrame(4, "", std::vector<float>(199, 1.0f))}))
                  .ok());
  ObjectPtr out;
  ASSERT_TRUE(stream.Read(&out).ok());
  EXPECT_EQ(testing_util::Describe(out), "S");
  ASSERT_TRUE(stream.Read(&out).ok());
  const auto* copy = dynamic_cast<const Frame*>(out.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(TagOf(out), "mic");
  EXPECT_EQ(copy->index, 2);
  EXPECT_EQ(copy->timestamp, 50000000);
  EXPECT_EQ(copy->num_channels, 2);
  EXPECT_EQ(copy->channels, tagged->channels);
  EXPECT_EQ(copy->channel_scalars, tagged->channel_scalars);
  ASSERT_TRUE(stream.Read(&out).ok());
  EXPECT_EQ(dynamic_cast<const Frame*>(out.get())->Dimension(), 200);

  // The capture starts just before the failing read, so the text it holds comes from that read.
  speech::TestLogCapture log;
  Res res = stream.Read(&out);
  EXPECT_TRUE(res.Is(STREAM_INVALID_FRAME_DIMENSION));
  EXPECT_STREQ(res.Message(), "");
  EXPECT_THAT(log.Text(), HasSubstr("diag: Received input frame of size 199 but "
                                    "expected one at least of size 200."));
}

TEST(AudioDiagnosticsTest, InitFailures) {
  struct Case {
    Params params;
    std::string logged;
  };
  Params no_session;
  // Called only for its side effect: it makes the extension present, with its fields at their
  // defaults.
  no_session.MutableExtension(AudioDiagnosticsParams::id);
  Params no_own;
  no_own.MutableExtension(RecognizerSessionParams::id);
  const Case cases[] = {
      {no_own,
       "diag: Invalid base params.  Does not contain AudioDiagnosticsParams "
       "extension."},
      {no_session,
       "diag: Invalid base params.  Does not contain RecognizerSessionParams "
       "extension."},
      {DiagnosticsParams(-8000), ""},
  };
  for (const Case& c : cases) {
    speech::TestLogCapture log;
    AudioDiagnostics stream;
    stream.set_name("diag");
    Res res = stream.Init(c.params);
    EXPECT_TRUE(res.Is(INITIALIZATION_ERROR));
    // An empty logged marks the bad-rate case, whose explanation travels in the status instead, so
    // neither the bare message nor the log text is checked.
    if (!c.logged.empty()) {
      EXPECT_STREQ(res.Message(), "");
      EXPECT_THAT(log.Text(), HasSubstr(c.logged));
    }
  }
}

}  // namespace
}  // namespace vesko
