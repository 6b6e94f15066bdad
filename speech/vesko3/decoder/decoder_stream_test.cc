/*
 * Drives a decoder stream with scripted input and compares what it returns, written as short
 * strings such as "P(w1)", with tables of expected output. A Script collects frames and signals,
 * ScriptedStream plays them as the upstream, a ScriptedDecoder stands in for the search, and
 * Describe turns each returned object into text. Streams are used in a fixed order: resource
 * manager, Init, Connect, then Read until a failure. A second group of tests covers Init itself:
 * decoder and score types, merging of shared parameters, the choice of search inspector, and what
 * a second Connect does.
 */
#include "speech/vesko3/decoder/decoder_stream.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/decoder/decoder_base.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/decoder/perf_inspector.h"
#include "speech/vesko3/decoder/testing/scripted_decoder.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/tracer/debugger_tracer_stream_builder.h"

namespace vesko {
namespace {

using testing::LabelFrame;
using testing::ScriptedDecoder;
using testing::ScriptedDecoderResources;
using testing_util::ScriptedStream;

// A decoder stream of class Base whose decoder is a scripted one.
template <class Base>
class Scripted : public Base {
 public:
  // The caller owns the decoder; created is only a view of it, set so that tests can look at the
  // parameters and the inspector the decoder received. It is valid as long as the stream keeps its
  // decoder.
  std::unique_ptr<DecoderBase> CreateDecoder() override {
    auto decoder = std::make_unique<ScriptedDecoder>();
    created = decoder.get();
    return decoder;
  }
  // Null until CreateDecoder has run, so a test that dereferences it relies on an Init that got
  // that far.
  ScriptedDecoder* created = nullptr;
};
using ScriptedStreamUnderTest = Scripted<Decoder2Stream>;

// The upstream script: `n` frames of `label` continuing the frame count.
class Script {
 public:
  // Frame times come from t_, which runs on across calls: Frames(6, 1).Frames(6, 2) gives times 0
  // to 5 with label 1 and 6 to 11 with label 2. Signals added in between do not advance it.
  // Returning the object itself lets a chained temporary be copied into a case table before it is
  // destroyed.
  Script& Frames(int n, int label) {
    for (int i = 0; i < n; ++i) objects_.push_back(LabelFrame(t_++, label));
    return *this;
  }
  Script& Add(ObjectPtr object) {
    objects_.push_back(std::move(object));
    return *this;
  }
  // With end_of_segment true the tests expect a final result and a decoder that starts afresh;
  // with false, decoding goes on with the words so far.
  Script& Flush(bool end_of_segment) {
    return Add(std::make_shared<FlushSignal>(end_of_segment));
  }
  const std::vector<ObjectPtr>& objects() const { return objects_; }

 private:
  std::vector<ObjectPtr> objects_;
  int t_ = 0;
};

// Looks at the first hypothesis only and gives an empty string when there is none, so an empty
// result shows as "R()". A speech end time is appended after a caret, as in "w1 w2^35000".
std::string Hypothesis(const RecognitionResult& r) {
  std::string text = r.hypothesis_size() > 0 ? r.hypothesis(0).text() : "";
  if (r.hypothesis_size() > 0 && r.hypothesis(0).has_speech_end_time_usec()) {
    absl::StrAppend(&text, "^", r.hypothesis(0).speech_end_time_usec());
  }
  return text;
}

// P(parts joined)[+L] partial (parts carry their own spaces), R(text) result, S submit, PR(text) preliminary,
// C(text) / C completed; @ms/frame for the preamble fields. D<frames> for a
// decoder event, EP<usec> for an endpointer event.
std::string Describe(const ObjectPtr& o) {
  // The casts are tried in turn and yield null for another type, so an object that is none of the
  // three kinds ends up as "?", which matches no expected string.
  if (auto* m = dynamic_cast<const MessageObject<RecognitionEvent>*>(o.get())) {
    const RecognitionEvent& e = m->message();
    // Checked here so that each recognition event passing through any test must carry a success
    // status, without the tables having to mention it.
    EXPECT_EQ(e.status(), STATUS_SUCCESS);
    std::vector<std::string> kinds;
    if (e.has_partial_result()) {
      std::vector<std::string> parts;
      for (const PartialPart& p : e.partial_result().part()) parts.push_back(p.text());
      kinds.push_back(absl::StrCat("P(", absl::StrJoin(parts, ""), ")",
                                   e.partial_result().has_lattice_fst() ? "+L" : ""));
    }
    // The partial is added before the type is looked at, because one event can carry both: a
    // partial along with a preliminary result reads "P(w1)+PR(w1)".
    switch (e.event_type()) {
      case RecognitionEvent::RECOGNITION_RESULT:
        // A result event without a result adds nothing here, which is why an event carrying just a
        // partial reads "P(...)" with no "R" behind it.
        if (e.has_result()) kinds.push_back("R(" + Hypothesis(e.result()) + ")");
        break;
      case RecognitionEvent::RECOGNITION_SUBMIT_RESULT:
        // A submit event refers back to the preliminary result and should carry none of its own;
        // "S?" makes one that does differ from the expected "S".
        kinds.push_back(e.has_result() ? "S?" : "S");
        break;
      case RecognitionEvent::RECOGNITION_PRELIMINARY_RESULT:
        kinds.push_back("PR(" + Hypothesis(e.result()) + ")");
        break;
      case RecognitionEvent::RECOGNITION_COMPLETED:
        kinds.push_back(e.has_result() ? "C(" + Hypothesis(e.result()) + ")" : "C");
        break;
    }
    std::string text = absl::StrJoin(kinds, "+");
    // Added only when the field is set, so the tables also check that events without an audio
    // reset carry no preamble fields.
    if (e.has_end_of_preamble_ms()) {
      absl::StrAppend(&text, "@", e.end_of_preamble_ms(), "/", e.end_of_preamble_frame());
    }
    return text;
  }
  if (auto* d = dynamic_cast<const MessageObject<DecoderEvent>*>(o.get())) {
    // Decoder events without a frame count are shown by their end time instead, so they cannot be
    // mistaken for "D0".
    if (!d->message().has_frames_processed()) {
      return absl::StrCat("D@", d->message().end_time_usec());
    }
    return absl::StrCat("D", d->message().frames_processed());
  }
  if (auto* p = dynamic_cast<const MessageObject<EndpointerEvent>*>(o.get())) {
    return absl::StrCat("EP", p->message().time_usec());
  }
  return "?";
}

Params StreamParams(const std::string& decoder_text, const std::string& session_text) {
  // The two resource references are put in front of the caller's text and parsed with it as one
  // message. Text format refuses a singular field given twice, so callers must not name these two
  // again.
  Params params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "score_cache_ref: 'score_cache' symbol_table_ref: 'words' " + decoder_text,
      params.MutableExtension(DecoderParams::id)))
      << decoder_text;
  // MutableExtension creates the session extension even for empty text, so the stream finds it
  // present with default values.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      session_text, params.MutableExtension(RecognizerSessionParams::id)))
      << session_text;
  return params;
}

// Reads until a failure. After END_OF_STREAM the stream keeps returning it.
std::vector<std::string> ReadAll(InputStream* stream, Res* end) {
  std::vector<std::string> out;
  for (;;) {
    // A fresh pointer for each read keeps an object from an earlier read from being described
    // again.
    ObjectPtr o;
    const Res res = stream->Read(&o);
    if (res.IsError()) {
      *end = res;
      if (res.Is(END_OF_STREAM)) {
        // This extra read also reaches the upstream, which matters to tests that count upstream
        // reads. Other failures are returned without reading again.
        EXPECT_TRUE(stream->Read(&o).Is(END_OF_STREAM));
      }
      return out;
    }
    out.push_back(Describe(o));
  }
}

class DecoderStreamTest : public ::testing::Test {
 protected:
  // Inits a scripted stream with the parameters, connects the script and
  // reads everything.
  std::vector<std::string> Run(const std::string& decoder_text,
                               const std::string& session_text, const Script& script,
                               Res* end = nullptr) {
    // A new stream for each run keeps decoder state and partial timers from leaking from one table
    // row into the next.
    stream_ = std::make_unique<ScriptedStreamUnderTest>();
    stream_->SetResourceManager(&resources_.manager);
    const Res init = stream_->Init(StreamParams(decoder_text, session_text));
    EXPECT_TRUE(init.ok()) << init;
    // The empty list returned here differs from the expected events in the tables, so the row
    // fails as well; end is left untouched.
    if (init.IsError()) return {};
    upstream_ = std::make_shared<ScriptedStream>(script.objects());
    EXPECT_TRUE(stream_->Connect(upstream_).ok());
    Res local;
    std::vector<std::string> out = ReadAll(stream_.get(), end ? end : &local);
    // Callers that pass no end expect a normal finish, so any other failure is reported here.
    // Callers that pass one check it themselves.
    if (end == nullptr) EXPECT_TRUE(local.Is(END_OF_STREAM)) << local;
    return out;
  }

  // Declared before the stream, and so destroyed after it, because the stream is given a pointer
  // to the manager inside.
  ScriptedDecoderResources resources_;
  std::unique_ptr<ScriptedStreamUnderTest> stream_;
  std::shared_ptr<ScriptedStream> upstream_;
};

// Intervals are measured on the decoder's end time, which is 0 at the first frame and grows by 10
// ms a frame, so frame n stands at (n - 1) * 10 ms. With partials every 50 ms, 12 frames give
// partials at frame 6 (50 ms) and frame 11 (100 ms). With 30 ms decoder events, 10 frames give D4,
// D7 and D10. Over 21 frames partials fall on frames 6, 11, 16 and 21, and the lattice joins those
// at 100 and 200 ms.
TEST_F(DecoderStreamTest, EventsOfAnUtterance) {
  const std::string no_partials = "enable_partial_results: false";
  // In the segment row the third flush follows the second with no frames between, so its result is
  // empty, and the completed event has no result because nothing was decoded after the last reset.
  // In the preamble rows the frame number is the reset time divided by the frame period: 300 ms /
  // 10 ms = 30. The period is not known at the first frame, so a reset of 120 ms reads 120/0 there
  // and 120/12 from the second frame on.
  const struct {
    const char* name;
    std::string decoder;
    std::string session;
    Script script;
    std::vector<std::string> want;
  } cases[] = {
      {"no frames: one completed event without result", "", "", Script(), {"C"}},
      {"partials every 50 ms of decoder time", "", "",
       Script().Frames(6, 1).Frames(6, 2), {"P(w1)", "P(w1 w2)", "C(w1 w2)"}},
      {"partials disabled", "", no_partials, Script().Frames(12, 1), {"C(w1)"}},
      {"partials every 20 ms", "partial_interval_ms: 20", "", Script().Frames(5, 1),
       {"P(w1)", "P(w1)", "C(w1)"}},
      {"partial lattices every 100 ms with n-best", "", "enable_partial_nbest: true",
       Script().Frames(21, 1),
       {"P(w1)", "P(w1)+L", "P(w1)", "P(w1)+L", "C(w1)"}},
      {"decoder events every 30 ms", "decoder_event_interval_ms: 30",
       "enable_decoder_events: true enable_partial_results: false",
       Script().Frames(10, 1), {"D4", "D7", "D10", "C(w1)"}},
      {"decoder events need the session", "decoder_event_interval_ms: 30", no_partials,
       Script().Frames(10, 1), {"C(w1)"}},
      {"flush without end of segment: one partial", "partial_interval_ms: 1000", "",
       Script().Frames(3, 1).Flush(false).Frames(2, 2), {"P(w1)", "C(w1 w2)"}},
      {"flush without end of segment, no partials", "", no_partials,
       Script().Frames(3, 1).Flush(false), {"C(w1)"}},
      {"flush with end of segment resets the decoder", "", no_partials,
       Script().Frames(3, 1).Flush(true).Frames(2, 2).Flush(true).Flush(true),
       {"R(w1)", "R(w2)", "R()", "C"}},
      {"preamble dropped, no audio reset: no partials", "",
       "decode_and_drop_preamble_audio: true", Script().Frames(12, 1), {"C(w1)"}},
      {"preamble dropped until the audio reset", "",
       "decode_and_drop_preamble_audio: true",
       Script().Frames(6, 1).Add(std::make_shared<AudioResetSignal>(300)).Frames(6, 2),
       {"P(w1 w2)@300/30", "C(w1 w2)@300/30"}},
      {"preamble before the frame period is known", "partial_interval_ms: 0", "",
       Script().Add(std::make_shared<AudioResetSignal>(120)).Frames(2, 1),
       {"P(w1)@120/0", "P(w1)@120/12", "C(w1)@120/12"}},
  };
  for (const auto& c : cases) {
    // Names the row in the failure output, since the comparison below is the same line for all of
    // them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.decoder, c.session, c.script), c.want);
  }
}

// A preliminary result is sent once enough silence follows the words. If the final result then
// turns out the same, a submit event without a result takes its place; if it differs, the full
// result is sent.
TEST_F(DecoderStreamTest, PreliminaryAndSubmitResults) {
  // Label 0 is silence, so 50 such frames of 10 ms make up the 500 ms threshold.
  const std::string checks =
      "preliminary_result_interval_ms: 10 preliminary_result_silence_threshold_ms: 500 ";
  // Partials are switched off so that the lists hold result events alone; the last row sets its
  // own session text because it wants both in one event.
  const std::string prefetch = "enable_result_prefetch: true enable_partial_results: false";
  // With 5 frames of label 2 after the silence the text grows from "w1" to "w1 w2", so the flush
  // gives R(w1 w2) instead of S. Without a flush the stream's end closes the utterance, and the
  // event stays a completed one, with no result, rather than becoming a submit.
  const struct {
    const char* name;
    std::string decoder;
    std::string session;
    Script script;
    std::vector<std::string> want;
  } cases[] = {
      {"prefetch off: no checks", checks + "output_word_lattice: true",
       "enable_partial_results: false", Script().Frames(10, 1).Frames(50, 0).Flush(true),
       {"R(w1)", "C"}},
      {"preliminary result, then the same final: submit", checks + "output_word_lattice: true",
       prefetch, Script().Frames(10, 1).Frames(50, 0).Flush(true), {"PR(w1)", "S", "C"}},
      {"silence frames after it, discarded",
       checks + "preliminary_result_discard_silence_frames: true", prefetch,
       Script().Frames(10, 1).Frames(70, 0).Flush(true), {"PR(w1)", "S", "C"}},
      {"new words after it", checks + "output_word_lattice: true", prefetch,
       Script().Frames(10, 1).Frames(60, 0).Frames(5, 2).Flush(true),
       {"PR(w1)", "R(w1 w2)", "C"}},
      {"the completed event keeps its type", checks + "output_word_lattice: true", prefetch,
       Script().Frames(10, 1).Frames(50, 0), {"PR(w1)", "C"}},
      {"flush: partial and preliminary in one event", "partial_interval_ms: 10000",
       "enable_result_prefetch: true", Script().Frames(10, 1).Flush(false),
       {"P(w1)+PR(w1)", "C(w1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.decoder, c.session, c.script), c.want);
  }
}

TEST_F(DecoderStreamTest, EndpointerHook) {
  // The hook ends the utterance at the fifth decoded frame; the partial of
  // that frame is queued before its endpointer event, the completed event
  // after it and the decoder event due on the same frame last. The rest of
  // the upstream is read and dropped.
  stream_ = std::make_unique<ScriptedStreamUnderTest>();
  stream_->SetResourceManager(&resources_.manager);
  // Both intervals are 40 ms, and the fifth frame stands at (5 - 1) * 10 = 40 ms, so a partial and
  // a decoder event fall due on the very frame at which the hook ends the utterance.
  ASSERT_TRUE(stream_
                  ->Init(StreamParams("partial_interval_ms: 40 decoder_event_interval_ms: 40",
                                      "enable_decoder_events: true"))
                  .ok());
  std::vector<std::string> calls;
  // The stream calls this with the decoder event of the moment. Setting end finishes the
  // utterance, and an object left in out is handed on by the stream.
  stream_->run_endpointer_ = [&](const DecoderEvent& e, bool* end, ObjectPtr* out,
                                 int64_t reset_ms) {
    // An event without a frame count, as caused by the empty frame signal, is recorded as -1 to
    // tell it from a real count.
    calls.push_back(absl::StrCat(e.has_frames_processed() ? e.frames_processed() : -1,
                                 "@", e.end_time_usec(), "/", reset_ms));
    if (e.frames_processed() == 5) {
      EndpointerEvent ep;
      ep.set_time_usec(35000);
      *out = std::make_shared<MessageObject<EndpointerEvent>>(ep);
      *end = true;
    }
    return Res();
  };
  // The signals sit between frames 2 and 3, so the recorded calls show the state before and after
  // them. The empty frame's 25000000 reaches the hook as an end time of 25000 microseconds.
  Script script;
  script.Frames(2, 1)
      .Add(std::make_shared<EmptyFrameSignal>(25000000))
      .Add(std::make_shared<AudioResetSignal>(7))
      .Frames(5, 2);
  upstream_ = std::make_shared<ScriptedStream>(script.objects());
  ASSERT_TRUE(stream_->Connect(upstream_).ok());
  Res end;
  // The 7 ms reset is shorter than one 10 ms frame, so its frame number is 7 / 10 = 0. The
  // endpointer's 35000 comes back as the speech end time of the completed event.
  EXPECT_EQ(ReadAll(stream_.get(), &end),
            (std::vector<std::string>{"P(w1 w2)@7/0", "EP35000",
                                      "C(w1 w2^35000)@7/0", "D5"}));
  EXPECT_TRUE(end.Is(END_OF_STREAM));
  // Every object, then END_OF_STREAM twice (ReadAll reads once more).
  EXPECT_EQ(upstream_->reads(), static_cast<int>(script.objects().size()) + 2);
  // The reset time is 0 until the audio reset signal has passed and 7 afterwards. The list stops
  // at frame 5 although 7 were sent: frames read after the end are neither decoded nor shown to
  // the hook.
  EXPECT_EQ(calls, (std::vector<std::string>{"1@0/0", "2@10000/0", "-1@25000/0",
                                             "3@20000/7", "4@30000/7", "5@40000/7"}));
}

// Covers both sources of failure: the decoder, reported as a generic stream failure after the
// events already due, and the upstream, whose own code must come through.
TEST_F(DecoderStreamTest, FailuresAreReturned) {
  Res end;
  // The decoder fails on the fourth frame.
  EXPECT_EQ(Run("partial_interval_ms: 10", "", Script().Frames(2, 1).Frames(1, 2).Frames(1, -1),
                &end),
            (std::vector<std::string>{"P(w1)", "P(w1 w2)"}));
  // Run was given an end, so it did not insist on END_OF_STREAM. With partials every 10 ms, frames
  // 2 and 3 gave the two events, and label -1 made the decoder fail on frame 4, with no completed
  // event after it.
  EXPECT_TRUE(end.Is(GENERIC_STREAM_FAILURE)) << end;
  // An upstream failure passes through unchanged.
  stream_ = std::make_unique<ScriptedStreamUnderTest>();
  stream_->SetResourceManager(&resources_.manager);
  ASSERT_TRUE(stream_->Init(StreamParams("", "")).ok());
  // The script is empty, so the failure it ends with is the result of the first read.
  ASSERT_TRUE(stream_
                  ->Connect(std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{},
                                                             Res(STREAM_CANCELED)))
                  .ok());
  ObjectPtr o;
  EXPECT_TRUE(stream_->Read(&o).Is(STREAM_CANCELED));
}

}  // namespace
}  // namespace vesko

namespace vesko {
namespace {

class RecordingDebugger : public Debugger {
 public:
  // Keeps the lines in the order reported. The list is shared by whoever holds the debugger, so
  // tests clear it before the part they want to measure.
  void Report(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// Inspectors created by name: one whose Init fails, one whose Init works.
class TestFailingInspector : public DecoderInspector {
 public:
  Res Init(const Params&, ResourceManager*) override {
    // The message matters: SearchInspectors expects to find exactly this text in the debugger.
    return Res(INVALID_PARAMETER, "inspector refused");
  }
};
class TestWorkingInspector : public DecoderInspector {
 public:
  Res Init(const Params&, ResourceManager* manager) override {
    // Succeeds only when the stream passes its resource manager on, so installing this inspector
    // also proves that it did.
    return manager != nullptr ? Res() : Res(INVALID_PARAMETER, "no manager");
  }
};
// The session parameters refer to inspectors by these class names, so renaming a class means
// changing the tracing_inspector strings as well.
REGISTER_CLASS(TestFailingInspector);
REGISTER_CLASS(TestWorkingInspector);

class DecoderStreamInitTest : public ::testing::Test {
 protected:
  // A template, so that plain and scripted streams of the different classes share it. The manager
  // has to be set first, because Init looks up the resources the parameters refer to.
  template <class S>
  Res Init(S* stream, const Params& params) {
    stream->SetResourceManager(&resources_.manager);
    return stream->Init(params);
  }

  ScriptedDecoderResources resources_;
  std::shared_ptr<RecordingDebugger> debugger_ = std::make_shared<RecordingDebugger>();
  Res end_;
};

// The stream class, not the parameters, decides the score type. Both streams ask for INT, yet the
// Decoder stream ends up with FLOAT, while local_beam passes through unchanged. The SDECODER type
// reaches the decoder as FST_SEARCH.
TEST_F(DecoderStreamInitTest, DecoderTypeAndScoreType) {
  using Fst = speech_decoder::FstSearchParams;
  const std::string params = "decoder_type: SDECODER [vesko.FstDecoderParams.id] { "
                             "search_params { score_type: INT local_beam: 7 } }";
  Scripted<Decoder> float_decoder;
  ASSERT_TRUE(Init(&float_decoder, StreamParams(params, "")).ok());
  Scripted<IntegerDecoder> int_decoder;
  ASSERT_TRUE(Init(&int_decoder, StreamParams(params, "")).ok());
  const struct {
    ScriptedDecoder* decoder;
    Fst::ScoreType score_type;
  } cases[] = {{float_decoder.created, Fst::FLOAT}, {int_decoder.created, Fst::INT}};
  for (const auto& c : cases) {
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(c.decoder, nullptr);
    const DecoderParams& seen = c.decoder->init_params;
    EXPECT_EQ(seen.decoder_type(), DecoderParams::FST_SEARCH);
    const Fst& search = seen.GetExtension(FstDecoderParams::id).search_params();
    EXPECT_EQ(search.score_type(), c.score_type);
    EXPECT_EQ(search.local_beam(), 7);
  }

  // Without a registered decoder for the type, Init stops.
  for (const char* type : {"SDECODER", "TREE_DECODER", "PARALLEL_DECODER"}) {
    // A plain stream, whose CreateDecoder is not overridden, so the decoder type really has to be
    // resolved.
    Decoder2Stream plain;
    const Res res = Init(&plain, StreamParams(std::string("decoder_type: ") + type, ""));
    EXPECT_TRUE(res.Is(INITIALIZATION_ERROR)) << type;
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(std::string(res.Message()).rfind("cannot create decoder. decoder_type=", 0), 0u)
        << res.Message();
  }
  // A type outside the enumeration, which a binary definition carries into
  // the unknown fields, is not run as FST_SEARCH.
  {
    // Written through reflection, because the generated setter and text format take only values
    // the enumeration knows. The field itself stays unset, so the 7 in the expected message must
    // come from the unknown fields.
    Params unknown = StreamParams("", "");
    DecoderParams* decoder = unknown.MutableExtension(DecoderParams::id);
    decoder->GetReflection()->MutableUnknownFields(decoder)->AddVarint(
        DecoderParams::kDecoderTypeFieldNumber, 7);
    Decoder2Stream plain;
    const Res refused = Init(&plain, unknown);
    EXPECT_TRUE(refused.Is(INITIALIZATION_ERROR));
    EXPECT_STREQ(refused.Message(), "cannot create decoder. decoder_type=7");
  }
  Decoder2Stream no_params;
  const Res res = Init(&no_params, Params());
  EXPECT_TRUE(res.Is(INITIALIZATION_ERROR));
  EXPECT_STREQ(res.Message(),
               "Invalid decoder params - does not contain DecoderParams extension");
  // The classes are registered by name.
  for (const char* name : {"Decoder2Stream", "Decoder", "IntegerDecoder"}) {
    // The registry returns a raw pointer that the test takes over. The cast gives null both for an
    // unregistered name and for a class that is not a Decoder2Stream, so one check covers both.
    std::unique_ptr<Object> o(ObjectRegistry::Instance::get()->Create(name));
    EXPECT_NE(dynamic_cast<Decoder2Stream*>(o.get()), nullptr) << name;
  }
}

TEST_F(DecoderStreamInitTest, SharedDecoderParamsAreMergedOver) {
  auto shared = std::make_shared<DecoderParams>();
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "partial_interval_ms: 50 num_batch_frames: 3 output_alignments: true", shared.get()));
  // std::any matches the exact type it was given, so the pointer to const is spelled out rather
  // than left as the type of shared.
  resources_.manager.StoreResource(
      "shared_params", std::any(std::shared_ptr<const DecoderParams>(shared)));
  // Two fields conflict on purpose: partial_interval_ms is 20 here and 50 in the resource, and
  // output_alignments is false here and true there. The resource must win both, while
  // always_output_partials, set only here, must survive the merge.
  Scripted<Decoder2Stream> stream;
  ASSERT_TRUE(Init(&stream,
                   StreamParams("decoder_params_ref: 'shared_params' partial_interval_ms: 20 "
                                "always_output_partials: true output_alignments: false",
                                ""))
                  .ok());
  const DecoderParams& merged = stream.created->init_params;
  // Set in the resource, defaults included, wins; the rest is the stream's.
  EXPECT_EQ(merged.partial_interval_ms(), 50);
  EXPECT_TRUE(merged.output_alignments());
  EXPECT_EQ(merged.num_batch_frames(), 3);
  EXPECT_TRUE(merged.always_output_partials());
  EXPECT_EQ(merged.symbol_table_ref(), "words");

  // A reference that cannot be resolved fails Init; the stream does not carry on with its own
  // parameters alone.
  Scripted<Decoder2Stream> missing;
  EXPECT_TRUE(Init(&missing, StreamParams("decoder_params_ref: 'absent'", ""))
                  .Is(RESOURCE_NOT_DEFINED));
  // With n-best partials the lattice interval follows the partial interval,
  // and partial confidences turn on partial alignments and features.
  Scripted<Decoder2Stream> nbest;
  ASSERT_TRUE(Init(&nbest, StreamParams("partial_interval_ms: 30",
                                        "enable_partial_nbest: true "
                                        "enable_partial_confidence_scores: true"))
                  .ok());
  // Twice the partial interval: 2 * 30 = 60. The same ratio gives a lattice every 100 ms for
  // partials every 50 ms.
  EXPECT_EQ(nbest.decoder_params().partial_lattice_interval_ms(), 60);
  EXPECT_TRUE(nbest.decoder_params().output_partial_alignments());
  EXPECT_TRUE(nbest.decoder_params().output_partial_word_conf_features());
}

// A debugger resource is the precondition for any inspector. Given one, a named inspector takes
// precedence over the tracing and debugging switches, and a wrong name fails Init, whereas an
// inspector whose own Init fails is only reported.
TEST_F(DecoderStreamInitTest, SearchInspectors) {
  enum Installed { kNone, kPerfWithDebugger, kPerfWithoutDebugger, kByName };
  const struct {
    const char* name;
    bool debugger;
    std::string session;
    int code;
    Installed installed;
  } cases[] = {
      {"no debugger: the inspector name is ignored", false,
       "tracing_inspector: 'NoSuchInspector' enable_tracing: true", 0, kNone},
      {"unregistered inspector", true, "tracing_inspector: 'NoSuchInspector'",
       UNREGISTERED_CLASS, kNone},
      {"registered class of another kind", true, "tracing_inspector: 'CopyStream'",
       CLASS_TYPE_MISMATCH, kNone},
      {"tracing", true, "enable_tracing: true", 0, kPerfWithDebugger},
      {"debugging", true, "enable_debugging: true", 0, kPerfWithoutDebugger},
      {"neither", true, "", 0, kNone},
      {"inspector by name", true, "tracing_inspector: 'TestWorkingInspector'", 0, kByName},
      {"inspector by name whose Init fails: reported, none installed", true,
       "tracing_inspector: 'TestFailingInspector' enable_tracing: true", 0, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    debugger_->lines.clear();
    // Fresh resources for each row, so that a debugger stored for one row is not found by the
    // next.
    ScriptedDecoderResources resources;
    if (c.debugger) {
      // The resource is a pointer to a shared pointer of the base class, so the template argument
      // is written out; deducing it would store a RecordingDebugger pointer, another type to
      // std::any.
      resources.manager.StoreResource(
          "__debugger__",
          std::any(std::make_shared<const std::shared_ptr<Debugger>>(debugger_)));
    }
    Scripted<Decoder2Stream> stream;
    stream.SetResourceManager(&resources.manager);
    const Res res = stream.Init(StreamParams("", c.session));
    EXPECT_EQ(res.code(), c.code) << res;
    // A failed Init may not have created a decoder, so nothing below may touch stream.created.
    if (res.IsError()) continue;
    EXPECT_EQ(dynamic_cast<TestWorkingInspector*>(stream.created->inspector()) != nullptr,
              c.installed == kByName);
    if (std::string(c.session).find("TestFailing") != std::string::npos) {
      // Enable_tracing is set in this row too, so it also shows that a refused inspector is not
      // replaced by the performance one.
      EXPECT_EQ(debugger_->lines, (std::vector<std::string>{"inspector refused"}));
    }
    auto* perf = dynamic_cast<PerfInspector*>(stream.created->inspector());
    EXPECT_EQ(perf != nullptr,
              c.installed == kPerfWithDebugger || c.installed == kPerfWithoutDebugger);
    if (perf == nullptr) continue;
    // Per-frame lines go to the debugger only with tracing; both log the
    // totals at the end of the search.
    debugger_->lines.clear();
    perf->StartFrame(0, 0);
    perf->OnFrameSummary(speech_decoder::FrameSummary());
    perf->Finalize();
    // One frame was summarised, so tracing gives exactly one line. The totals written by Finalize
    // must not add a second.
    EXPECT_EQ(debugger_->lines.size(), c.installed == kPerfWithDebugger ? 1u : 0u);
  }
}

TEST_F(DecoderStreamInitTest, SecondInputPutsASegmenterInFront) {
  Scripted<Decoder2Stream> stream;
  ASSERT_TRUE(Init(&stream, StreamParams("", "")).ok());
  // Both inputs are empty, so the joined stream ends at once and the only event is a completed one
  // without result.
  auto frames = std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{});
  auto decisions = std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{});
  ASSERT_TRUE(stream.Connect(frames).ok());
  ASSERT_TRUE(stream.Connect(decisions).ok());
  // The decoder now reads through the segmenter's join of both inputs.
  ObjectPtr o;
  ASSERT_TRUE(stream.Read(&o).ok());
  EXPECT_EQ(Describe(o), "C");
  // A lower bound, since how often the segmenter reads each input is its own affair.
  EXPECT_GE(frames->reads(), 1);

  // The segmenter gets the stream's segmenter parameters: one it refuses
  // fails the Connect, and the upstream stays as it was.
  Params params = StreamParams("", "");
  params.MutableExtension(SegmenterParams::id)->set_skip_silence_frames(true);
  // Init accepts the segmenter parameters; they are not put to use until a second input makes a
  // segmenter necessary.
  Scripted<Decoder2Stream> refused;
  ASSERT_TRUE(Init(&refused, params).ok());
  auto only = std::make_shared<ScriptedStream>(std::vector<ObjectPtr>{LabelFrame(0, 1)});
  ASSERT_TRUE(refused.Connect(only).ok());
  EXPECT_TRUE(refused.Connect(decisions).Is(INITIALIZATION_ERROR));
  // The refused second Connect must leave the first input attached directly. Its single frame
  // stands at 0 ms, before any partial is due, so only the completed event comes out.
  EXPECT_EQ(ReadAll(&refused, &end_), (std::vector<std::string>{"C(w1)"}));
}

}  // namespace
}  // namespace vesko
