/*
 * Checks the stream from the outside: scripted frames go in through its inputs, and what Read
 * returns is turned into short strings and compared with a list. The fixture's InitStream builds a
 * fresh stream over a scripted decoder, and Run adds the connecting and the reading up to the
 * first failure. Features and endpointer decisions share one grid of 10 ms frames, so expected
 * times can be worked out by counting frames. Reader threads are joined when the stream is
 * destroyed, which is why tests reset stream_ before they look at captured logs or go on to the
 * next case.
 */
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_stream.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/decoder/testing/scripted_decoder.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/frontend/endpointer_stream.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LabelFrame;
using testing::ScriptedDecoder;
using testing::ScriptedDecoderResources;
using testing_util::ScriptedStream;

// A decoder stream over a scripted decoder (the word label of each frame is
// its first value, 0 = silence).
class ScriptedDecoderStream : public Decoder2Stream {
 public:
  std::unique_ptr<DecoderBase> CreateDecoder() override {
    return std::make_unique<ScriptedDecoder>();
  }
};

class StreamUnderTest : public DecoderEndpointerStream {
 public:
  // The readers' clock: it moves only when they sleep, which is counted.
  // Each sleep also lets a millisecond of real time pass, so the reader
  // thread gets to run on a loaded machine before the wait gives up.
  int sleeps = 0;

 protected:
  std::unique_ptr<Decoder2Stream> CreateDecoderStream() override {
    return std::make_unique<ScriptedDecoderStream>();
  }
  ReaderClock CreateReaderClock() override {
    // The clock counts a sleep as 10 ms whatever length was asked for: after three sleeps it
    // stands at 30 ms past the epoch.
    return {[this] { return absl::UnixEpoch() + sleeps * absl::Milliseconds(10); },
            [this](absl::Duration) {
              ++sleeps;
              absl::SleepFor(absl::Milliseconds(1));
            }};
  }
};

// Frames of word 1 for 30 ms, then silence up to `frames` frames.
std::vector<ObjectPtr> Words(int frames) {
  std::vector<ObjectPtr> out;
  for (int t = 0; t < frames; ++t) out.push_back(LabelFrame(t, t < 3 ? 1 : 0));
  return out;
}

// Endpointer decisions every 10 ms: speech for the first speech_frames, then
// silence, decided at once.
std::vector<ObjectPtr> Decisions(int frames, int speech_frames = 3) {
  std::vector<ObjectPtr> out;
  for (int t = 0; t < frames; ++t) {
    auto frame = std::make_shared<EndpointerFrame>();
    // Nanoseconds: frame 3 is stamped 30000000, which is 30 ms. The widening matters from frame
    // 215 on, where the product no longer fits a 32-bit int.
    frame->timestamp = int64_t{t} * 10000000;
    frame->detected_time = frame->timestamp;
    frame->channels[0] = {t < speech_frames ? 1.0f : 0.0f};
    out.push_back(frame);
  }
  return out;
}

// Gives out the objects in turn and then end. Tests that only connect the stream can leave both at
// their defaults, as the placing depends on the name.
std::shared_ptr<InputStream> Named(std::string name, std::vector<ObjectPtr> objects = {},
                                   Res end = END_OF_STREAM) {
  auto stream = std::make_shared<ScriptedStream>(std::move(objects), std::move(end));
  stream->set_name(std::move(name));
  return stream;
}

// C(text) completed, R(text) result, PR(text) preliminary; EOU with the
// fields the endpointer event carries.
std::string Describe(const ObjectPtr& object) {
  if (auto* m = dynamic_cast<const MessageObject<RecognitionEvent>*>(object.get())) {
    const RecognitionEvent& e = m->message();
    const std::string text = e.result().hypothesis_size() > 0 ? e.result().hypothesis(0).text() : "";
    switch (e.event_type()) {
      case RecognitionEvent::RECOGNITION_COMPLETED: return "C(" + text + ")";
      case RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT: return "PR(" + text + ")";
      default: return "R(" + text + ")";
    }
  }
  if (auto* m = dynamic_cast<const MessageObject<EndpointerEvent>*>(object.get())) {
    const EndpointerEvent& e = m->message();
    // Another event type fails the test here but is still described as EOU.
    EXPECT_EQ(e.event_type(), EndpointerEvent::END_OF_UTTERANCE);
    std::string text = absl::StrCat("EOU type=", e.end_of_utterance_type(), " t=", e.time_usec(),
                                    " det=", e.detected_time_usec());
    // Optional fields are printed only when present, so an expected string also checks that a
    // field is absent.
    if (e.has_silence_threshold_msec()) absl::StrAppend(&text, " thr=", e.silence_threshold_msec());
    if (e.has_decoder_latency_msec()) absl::StrAppend(&text, " lat=", e.decoder_latency_msec());
    return text;
  }
  if (dynamic_cast<const MessageObject<DecoderEvent>*>(object.get())) return "D";
  return "?";
}

struct Config {
  std::string endpointer;  // vesko.DecoderEndpointerParams
  std::string stream;      // vesko.DecoderEndpointerStreamParams
  std::string decoder;     // vesko.DecoderParams, after the resource names
  std::string session;     // vesko.RecognizerSessionParams, after no partials
};

Params MakeParams(const Config& c) {
  using google::protobuf::TextFormat;
  Params params;
  // EXPECT rather than ASSERT throughout, since ASSERT returns without a value and so cannot be
  // used in a function that returns Params.
  EXPECT_TRUE(TextFormat::ParseFromString(
      c.endpointer, params.MutableExtension(DecoderEndpointerParams::id)));
  EXPECT_TRUE(TextFormat::ParseFromString(
      c.stream, params.MutableExtension(DecoderEndpointerStreamParams::id)));
  EXPECT_TRUE(TextFormat::ParseFromString(
      "score_cache_ref: 'score_cache' symbol_table_ref: 'words' " + c.decoder,
      params.MutableExtension(DecoderParams::id)));
  // With partial results off, the expected lists need not name them. ParseFromString rejects a
  // singular field given twice, so a Config cannot set this field again.
  EXPECT_TRUE(TextFormat::ParseFromString("enable_partial_results: false " + c.session,
                                          params.MutableExtension(RecognizerSessionParams::id)));
  return params;
}

class DecoderEndpointerStreamTest : public ::testing::Test {
 protected:
  // Assigning stream_ destroys the stream of an earlier case and joins its readers. The name and
  // the manager go in before Init, which names the decoder after the stream and is fatal without a
  // manager.
  Res InitStream(const Config& config) {
    stream_ = std::make_unique<StreamUnderTest>();
    stream_->set_name("ep");
    stream_->SetResourceManager(&resources_.manager);
    return stream_->Init(MakeParams(config));
  }

  // Inits, connects the inputs in order and reads until a failure.
  std::vector<std::string> Run(const Config& config,
                               const std::vector<std::shared_ptr<InputStream>>& inputs,
                               Res* end) {
    const Res init = InitStream(config);
    EXPECT_TRUE(init.ok()) << init;
    if (init.IsError()) return {};
    for (const auto& input : inputs) EXPECT_TRUE(stream_->Connect(input).ok()) << input->name();
    std::vector<std::string> out;
    // The cap stops a stream that does not end from hanging the test. On reaching it *end is not
    // an error, so a caller that expects END_OF_STREAM fails.
    for (int i = 0; i < 100; ++i) {
      ObjectPtr object;
      *end = stream_->Read(&object);
      if (end->IsError()) break;
      out.push_back(Describe(object));
    }
    return out;
  }

  // Declared before stream_ and so destroyed after it: the stream is given a pointer to the
  // manager in here.
  ScriptedDecoderResources resources_;
  std::unique_ptr<StreamUnderTest> stream_;
};

TEST_F(DecoderEndpointerStreamTest, ConnectPlacesInputsByName) {
  struct Case {
    std::string name;
    std::string stream;  // vesko.DecoderEndpointerStreamParams
    // Input names in connection order, each with where it must go:
    // decoder, acoustic, prefetch, e2e, or refused.
    std::vector<std::pair<std::string, std::string>> inputs;
  };
  // Position matters as much as name. With 'model' configured as the end-to-end name, connecting
  // it first finds the decoder without input and falls through to the end-to-end place; connecting
  // it after 'features' finds the acoustic place free and lands there.
  const std::vector<Case> cases = {
      {"unnamed: decoder, then acoustic, then refused", "",
       {{"features", "decoder"}, {"vad", "acoustic"}, {"more", "refused"}}},
      {"a side input before the decoder's", "mic_closer_stream_name: 'vad'",
       {{"vad", "acoustic"}, {"features", "decoder"}, {"more", "refused"}}},
      {"through a tracer", "mic_closer_stream_name: 'vad'",
       {{"tracer.to=ep.from=vad", "acoustic"}, {"features", "decoder"}}},
      {"a name matching both prefetcher and mic closer is the prefetcher",
       "mic_closer_stream_name: 'vad' prefetcher_stream_name: 'vad'",
       {{"features", "decoder"}, {"vad", "prefetch"}, {"other", "acoustic"}}},
      {"end-to-end by name only", "e2e_mic_closer_stream_name: 'model'",
       {{"model", "e2e"}, {"features", "decoder"}, {"vad", "acoustic"}}},
      {"the unnamed acoustic rule comes before the end-to-end name",
       "e2e_mic_closer_stream_name: 'model'", {{"features", "decoder"}, {"model", "acoustic"}}},
      {"a repeated side input replaces the first", "mic_closer_stream_name: 'vad'",
       {{"features", "decoder"}, {"vad", "acoustic"}, {"from=vad", "acoustic"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(InitStream({"", c.stream, "", ""}).ok());
    for (const auto& [name, where] : c.inputs) {
      SCOPED_TRACE(name);
      auto input = Named(name);
      // Taken before Connect, so the check below shows the flag turning true at the decoder's
      // input and staying so afterwards.
      const bool was_connected = stream_->decoder_connected();
      const Res res = stream_->Connect(input);
      if (where == "refused") {
        EXPECT_TRUE(res.Is(STREAM_NOT_CONNECTABLE));
        EXPECT_EQ(res.Message(), "Unexpected input from '" + name + "' to 'ep'");
        continue;
      }
      ASSERT_TRUE(res.ok()) << res;
      EXPECT_EQ(stream_->decoder_connected(), was_connected || where == "decoder");
      EXPECT_EQ(stream_->acoustic_input() == input, where == "acoustic");
      EXPECT_EQ(stream_->prefetch_input() == input, where == "prefetch");
      EXPECT_EQ(stream_->e2e_input() == input, where == "e2e");
    }
  }
}

TEST_F(DecoderEndpointerStreamTest, MarkersParse) {
  Params params = MakeParams({});
  // Merging keeps what MakeParams filled in, where parsing would clear it first. The bracketed
  // names are looked up among the linked extensions, so an unknown one fails here.
  ASSERT_TRUE(google::protobuf::TextFormat::MergeFromString(
      "[vesko.EndpointOnDummyEvents.id] {} [vesko.EndpointOnFrameTimeForInitialSilence.id] {}"
      " [vesko.AddSilenceBeforeFirstSpeech.id] {}",
      &params));
  StreamUnderTest stream;
  stream.SetResourceManager(&resources_.manager);
  EXPECT_TRUE(stream.Init(params).ok());
}

// Word 1 for 30 ms, then silence; 30 ms of decoder silence end the
// utterance unless said otherwise. The endpointer event goes out before the
// completed event, and the rest of the input is dropped.
TEST_F(DecoderEndpointerStreamTest, EndOfUtteranceEvents) {
  // The frames at 30, 40 and 50 ms are silent, 10 ms each, so the decoder's 30 ms are complete at
  // the frame stamped 50000 microseconds.
  const std::string short_silence = "min_suffix_silence_ms: 30 max_suffix_silence_ms: 30 ";
  struct Case {
    std::string name;
    Config config;
    // Unless 0, a mic-closer input of endpointer decisions whose first
    // this many frames are speech.
    int acoustic_speech_frames;
    std::vector<std::string> expected;
  };
  // Acoustic silence is measured from where it starts: three speech frames put the start at 30000,
  // and 20 ms more give 50000; one speech frame gives 10000 plus 20000, or 30000. With 20 ms of
  // forced latency and no acoustic input, the event ending at 20000 is detected at 40000 and
  // reaches the 40 ms limit. In the last row acoustic endpointing has no input to work on, so the
  // audio runs to its end.
  const std::vector<Case> cases = {
      {"decoder silence, no acoustic input: no latency", {short_silence, "", "", ""}, 0,
       {"EOU type=2 t=50000 det=50000 thr=30", "C(w1)"}},
      {"decoder silence with an acoustic input: with latency",
       {short_silence + "force_decoder_latency_ms: 0", "", "", ""}, 3,
       {"EOU type=2 t=50000 det=50000 thr=30 lat=0", "C(w1)"}},
      {"purely acoustic silence",
       {"enable_decoder_endpointing: false min_vad_silence_ms: 20 force_decoder_latency_ms: 0",
        "", "", ""},
       3, {"EOU type=1 t=50000 det=50000 thr=20 lat=0", "C(w1)"}},
      // Here the acoustic silence starts at 10 ms, ahead of the decoder's.
      {"acoustic silence with the decoder's threshold",
       {"max_suffix_silence_ms: 20 force_decoder_latency_ms: 0", "", "", ""}, 1,
       {"EOU type=3 t=30000 det=30000 thr=20 lat=0", "C(w1)"}},
      {"frame time: no threshold", {"max_frame_time_ms: 40", "", "", ""}, 0,
       {"EOU type=4 t=40000 det=40000", "C(w1)"}},
      // The detected time runs ahead by the forced latency; the decoder goes
      // on until it reaches the decided time.
      {"frame time ahead by the forced latency",
       {"max_frame_time_ms: 40 force_decoder_latency_ms: 20", "", "", ""}, 0,
       {"EOU type=4 t=40000 det=40000", "C(w1)"}},
      {"early reject of preamble audio without the hotword",
       {"enable_early_hotword_reject: true early_hotword_reject_ms: 20 min_decoded_time_ms: 0", "",
        "", "decode_and_drop_preamble_audio: true"},
       0, {"EOU type=5 t=20000 det=20000", "C(w1)"}},
      {"endpointing disabled: nothing, even with acoustic endpointing on",
       {"enable_decoder_endpointing: false enable_acoustic_endpointing: true", "", "", ""}, 0,
       {"C(w1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<InputStream>> inputs = {Named("features", Words(200))};
    if (c.acoustic_speech_frames > 0) {
      // No mic-closer name is configured, so this input must come second to take the acoustic
      // place.
      inputs.push_back(Named("vad", Decisions(200, c.acoustic_speech_frames)));
    }
    Res end;
    EXPECT_EQ(Run(c.config, inputs, &end), c.expected);
    EXPECT_TRUE(end.Is(END_OF_STREAM)) << end;
    stream_.reset();
  }
}

// The acoustic preliminary-result check is installed only for a positive
// threshold: the prefetcher's silence (20 ms from 30 ms on) then allows a
// preliminary result that the decoder's own 1000 ms test would not.
TEST_F(DecoderEndpointerStreamTest, PreliminaryResultCheck) {
  for (int threshold : {0, 20}) {
    SCOPED_TRACE(threshold);
    // Both kinds of endpointing are off, so no EOU can appear. A forced latency of 0 makes the
    // check wait for the prefetch frames instead of racing the reader thread.
    Config config{"enable_decoder_endpointing: false enable_acoustic_endpointing: false"
                  " force_decoder_latency_ms: 0",
                  absl::StrCat("prefetcher_stream_name: 'pre'"
                               " preliminary_result_acoustic_silence_threshold_ms: ",
                               threshold),
                  "preliminary_result_interval_ms: 10 preliminary_result_silence_threshold_ms: 1000",
                  "enable_result_prefetch: true"};
    Res end;
    // Twelve frames hold nine silent ones, 90 ms, which cannot reach 1000 ms. The acoustic silence
    // runs from 30 ms and reaches the threshold of 20 at 50 ms.
    const std::vector<std::string> out =
        Run(config, {Named("features", Words(12)), Named("pre", Decisions(12))}, &end);
    EXPECT_TRUE(end.Is(END_OF_STREAM)) << end;
    if (threshold == 0) {
      EXPECT_EQ(out, (std::vector<std::string>{"C(w1)"}));
    } else {
      EXPECT_EQ(out, (std::vector<std::string>{"PR(w1)", "C(w1)"}));
    }
    stream_.reset();
  }
}

TEST_F(DecoderEndpointerStreamTest, EndToEndInputFailsTheFirstRead) {
  ::testing::internal::CaptureStderr();
  Res end;
  // 'model' is connected first; after 'features' it would be taken as the acoustic input and no
  // end-to-end reader would be made.
  EXPECT_TRUE(Run({"", "e2e_mic_closer_stream_name: 'model'", "", ""},
                  {Named("model", Decisions(5)), Named("features", Words(5))}, &end)
                  .empty());
  EXPECT_TRUE(end.Is(STREAM_BROKEN));
  // Message() gives a C string, so STREQ compares the text where EQ would compare addresses.
  EXPECT_STREQ(end.Message(), "EndToEndMicCloserReader is not portable.");
  // The reader's thread never ran, so destruction neither waits nor logs.
  stream_.reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("thread failed")));
}

// With forced latency, a later Read must not wait for the reader that never
// ran: it fails as the first one did.
TEST_F(DecoderEndpointerStreamTest, EndToEndFailureRepeatsWithoutWaiting) {
  ASSERT_TRUE(InitStream({"force_decoder_latency_ms: 0", "e2e_mic_closer_stream_name: 'model'",
                          "", ""})
                  .ok());
  ASSERT_TRUE(stream_->Connect(Named("model", Decisions(5))).ok());
  ASSERT_TRUE(stream_->Connect(Named("features", Words(5))).ok());
  // The first Read records the failure; the next two return it before they touch a reader or the
  // decoder.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ObjectPtr object;
    const Res res = stream_->Read(&object);
    EXPECT_TRUE(res.Is(STREAM_BROKEN)) << res;
    EXPECT_STREQ(res.Message(), "EndToEndMicCloserReader is not portable.");
  }
  EXPECT_EQ(stream_->sleeps, 0);
  stream_.reset();
}

TEST_F(DecoderEndpointerStreamTest, FailedReaderIsLoggedAtDestruction) {
  ::testing::internal::CaptureStderr();
  Res end;
  // The mic-closer input breaks at once, yet Read still runs to END_OF_STREAM, so the join at
  // destruction is where the failure shows.
  Run({"enable_decoder_endpointing: false", "", "", ""},
      {Named("features", Words(5)), Named("vad", {}, Res(STREAM_BROKEN, "gone"))}, &end);
  EXPECT_TRUE(end.Is(END_OF_STREAM));
  stream_.reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Acoustic ep reader thread failed: "));
}

// Records each Close in a shared log.
class ClosingStream : public InputStream {
 public:
  ClosingStream(std::string name, std::vector<std::string>* log, Res result)
      : log_(log), result_(std::move(result)) {
    set_name(std::move(name));
  }
  Res Close() override {
    // Logged before the result is returned, so a Close that fails is in the list too.
    log_->push_back(name());
    return result_;
  }

 private:
  std::vector<std::string>* log_;
  Res result_;
};

// In each row with a failing stream the log must stop at that stream. 'features' comes first
// because it is closed through the decoder.
TEST_F(DecoderEndpointerStreamTest, CloseOrder) {
  struct Row {
    std::string failing;
    std::vector<std::string> closed;
  } rows[] = {
      {"", {"features", "vad", "model", "pre"}},
      {"features", {"features"}},
      {"vad", {"features", "vad"}},
      {"model", {"features", "vad", "model"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.failing);
    ASSERT_TRUE(InitStream({"", "e2e_mic_closer_stream_name: 'model' prefetcher_stream_name: 'pre'",
                            "", ""})
                    .ok());
    std::vector<std::string> log;
    // Connected in another order than they are closed, so the log shows the order of Close itself.
    // 'model' has to precede 'features', and 'vad' follows it to take the acoustic place without a
    // configured name.
    for (const char* name : {"pre", "model", "features", "vad"}) {
      Res result = r.failing == name ? Res(STREAM_BROKEN, name) : Res();
      ASSERT_TRUE(
          stream_->Connect(std::make_shared<ClosingStream>(name, &log, std::move(result))).ok());
    }
    const Res res = stream_->Close();
    EXPECT_EQ(log, r.closed);
    EXPECT_EQ(res.IsError(), !r.failing.empty());
    if (res.IsError()) {
      // Each failure carries its stream's name as the message, which shows whose result Close
      // passed on.
      EXPECT_EQ(res.Message(), r.failing);
    }
    stream_.reset();
  }
}

}  // namespace
}  // namespace vesko
