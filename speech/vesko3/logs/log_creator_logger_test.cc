// The log is made from what a session logger stored, in the order stored.
#include <deque>

#include "gtest/gtest.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/logs/log_creator-internal.h"
#include "speech/vesko3/logs/logged_meta_data.pb.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace {

TEST(CreateRecognizerLogFromLoggerTest, ReadsTheSnapshot) {
  // A negative limit means no budget, so none of the items added below can be dropped for lack of
  // room.
  Logger logger(-1);
  RecognitionEvent first;
  first.mutable_result()->set_start_time_usec(0);
  first.mutable_result()->set_end_time_usec(1000000);
  first.mutable_result()->add_hypothesis()->set_text("a");
  RecognitionEvent second;
  // This result starts exactly where the first one ends, so the two merge into a single top
  // hypothesis, and its end of 2500000 usec becomes the total of 2500 ms.
  second.mutable_result()->set_start_time_usec(1000000);
  second.mutable_result()->set_end_time_usec(2500000);
  second.mutable_result()->add_hypothesis()->set_text("b");
  AudioEvent audio;
  audio.set_data("pcm");
  LoggedMetaData meta;
  meta.set_utterance_id("u");
  logger.Add(first, "");
  logger.Add(audio, "tagged");
  logger.Add(second, "");
  logger.Add(meta, "");

  speech::logs::RecognizerLog log;
  // The audio was added between the two results and under a tag, yet it neither disturbs their
  // merge nor goes missing from the waveform.
  CreateRecognizerLog(false, logger.Snapshot(), &log);
  EXPECT_EQ(log.top_hypothesis().hypothesis(), "ab");
  EXPECT_EQ(log.total_audio_duration_ms(), 2500);
  EXPECT_EQ(log.recognizer_segment_size(), 2);
  EXPECT_EQ(log.recognizer_status(),
            speech::logs::RecognizerLog::COMPLETE_SUCCESS);
  EXPECT_EQ(log.waveform(), "pcm");
  EXPECT_EQ(log.utterance_id(), "u");
}

}  // namespace
}  // namespace vesko
