// What the phone recognizer's decoder does differently: the decoder stream
// can ignore flush signals, the FST decoder resumes its search across
// segment resets, the performance inspector reports the last frame and the
// allocator's figure, and the parameter messages carry their extra fields.
#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder/score_cache/pass_through_score_cache.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/decoder2/testing/vector_hmm_list.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/decoder_stream.h"
#include "speech/vesko3/decoder/fst_decoder.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/decoder/perf_inspector.h"
#include "speech/vesko3/decoder/perf_inspector.pb.h"
#include "speech/vesko3/decoder/testing/scripted_decoder.h"
#include "speech/vesko3/frontend/base/signal.h"
#include "speech/vesko3/frontend/base/stream_test_util.h"
#include "speech/vesko3/logs/logger.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using testing::LabelFrame;
using testing::ScriptedDecoder;
using testing::ScriptedDecoderResources;
using testing_util::ScriptedStream;

// --- Decoder stream: flush signals -----------------------------------------

class ScriptedStreamUnderTest : public Decoder2Stream {
 public:
  // The stream gets its decoder from this hook. The scripted one needs no search graph: a run of
  // frames labelled 1 comes out as the word w1.
  std::unique_ptr<DecoderBase> CreateDecoder() override {
    return std::make_unique<ScriptedDecoder>();
  }
};

// P(text) partial, R(text) segment result, C(text) / C completed.
std::string Describe(const ObjectPtr& o) {
  // Anything that isn't a recognition event becomes "?", so an unexpected object in the output
  // breaks the comparison instead of going unnoticed.
  auto* m = dynamic_cast<const MessageObject<RecognitionEvent>*>(o.get());
  if (m == nullptr) return "?";
  const RecognitionEvent& e = m->message();
  auto text = [](const RecognitionResult& r) {
    return r.hypothesis_size() > 0 ? r.hypothesis(0).text() : std::string();
  };
  // The parts are joined with nothing between them, so any space in the expected text has to come
  // from the parts themselves.
  if (e.has_partial_result()) {
    std::vector<std::string> parts;
    for (const PartialPart& p : e.partial_result().part()) parts.push_back(p.text());
    return "P(" + absl::StrJoin(parts, "") + ")";
  }
  // A bare C means that the event carries no result at all. A result without hypotheses, or with
  // empty text, would read C() instead.
  if (e.event_type() == RecognitionEvent::RECOGNITION_COMPLETED) {
    return e.has_result() ? "C(" + text(e.result()) + ")" : "C";
  }
  return "R(" + text(e.result()) + ")";
}

// Runs a scripted stream from Init to its end and returns one description for each object read.
// decoder_text is added to two fixed references that name entries of ScriptedDecoderResources. If
// Init fails, the failure is recorded and the list is empty. resources is declared before stream,
// so the manager the stream points to is destroyed after it.
std::vector<std::string> RunStream(const std::string& decoder_text,
                                   const std::string& session_text,
                                   std::vector<ObjectPtr> objects) {
  ScriptedDecoderResources resources;
  Params params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "score_cache_ref: 'score_cache' symbol_table_ref: 'words' " + decoder_text,
      params.MutableExtension(DecoderParams::id)));
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      session_text, params.MutableExtension(RecognizerSessionParams::id)));
  ScriptedStreamUnderTest stream;
  stream.SetResourceManager(&resources.manager);
  const Res init = stream.Init(params);
  EXPECT_TRUE(init.ok()) << init;
  if (init.IsError()) return {};
  EXPECT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(std::move(objects))).ok());
  std::vector<std::string> out;
  for (;;) {
    ObjectPtr o;
    // The normal end also arrives as an error, END_OF_STREAM. Any other error fails the test but
    // still leaves the loop, so a broken stream can't keep it running.
    const Res res = stream.Read(&o);
    if (res.IsError()) {
      EXPECT_TRUE(res.Is(END_OF_STREAM)) << res;
      return out;
    }
    out.push_back(Describe(o));
  }
}

// The upstream: "1" and "2" are frames of that word, "f" a flush, "F" a
// flush that ends the segment, "r" an audio reset at 30 ms.
std::vector<ObjectPtr> Script(const std::string& items) {
  std::vector<ObjectPtr> objects;
  // Counts frames only, so a signal takes no frame index: in "111f22" the frames are 0 to 4, and
  // the flush sits between 2 and 3.
  int t = 0;
  for (char c : items) {
    if (c == 'f' || c == 'F') {
      objects.push_back(std::make_shared<FlushSignal>(c == 'F'));
    } else if (c == 'r') {
      objects.push_back(std::make_shared<AudioResetSignal>(30));
    } else {
      // Any other character is taken as a digit, so a script can use only one-digit word labels.
      objects.push_back(LabelFrame(t++, c - '0'));
    }
  }
  return objects;
}

TEST(PhoneDecoderStreamTest, FlushSignals) {
  const std::string ignore = "ignore_flush_signal: true ";
  // An interval this long keeps timed partials out of these short scripts, so P(w1) in the first
  // case must come from the flush. The same script with flushes ignored gives no partial.
  const std::string rare = "partial_interval_ms: 1000 ";
  const std::string no_partials = "enable_partial_results: false";
  // Ignoring applies to the plain flush but not to one that ends a segment. In "111fF22F" each F
  // closes a segment with a result, and since no frames follow the last one, the completed event
  // is a bare C. In "111F22" the second segment is still open at the end of the input, so its word
  // arrives in the completed event, as C(w2).
  const struct {
    const char* name;
    std::string decoder;
    std::string session;
    std::string script;
    std::vector<std::string> want;
  } cases[] = {
      {"a flush makes a partial", rare, "", "111f22", {"P(w1)", "C(w1 w2)"}},
      {"ignored: no partial", ignore + rare, "", "111f22", {"C(w1 w2)"}},
      {"ignored, several and at the end", ignore + rare, "", "111ff22f", {"C(w1 w2)"}},
      {"the end of a segment still counts", ignore, no_partials, "111fF22F",
       {"R(w1)", "R(w2)", "C"}},
      {"not ignored: the end of a segment", "", no_partials, "111F22", {"R(w1)", "C(w2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunStream(c.decoder, c.session, Script(c.script)), c.want);
  }
}

TEST(PhoneDecoderStreamTest, PartialsBeforeTheAudioResetNeedTheDecoderParameter) {
  // This session text is the same in each case, so the differences come from the decoder parameter
  // and the script. C(w1) appears in each case too: the parameter holds back partials, not the
  // final result.
  const std::string drop = "decode_and_drop_preamble_audio: true";
  const struct {
    const char* name;
    std::string decoder;
    std::string script;
    std::vector<std::string> want;
  } cases[] = {
      {"the session alone does not suppress", "", "111111", {"P(w1)", "C(w1)"}},
      {"with the decoder parameter: suppressed", "suppress_partials_before_audio_reset_signal: true",
       "111111", {"C(w1)"}},
      {"until the audio reset", "suppress_partials_before_audio_reset_signal: true",
       "111r111", {"P(w1)", "C(w1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunStream(c.decoder, drop, Script(c.script)), c.want);
  }
}

// The events of a stream over `objects`, and the stream's decoder parameters
// after Init.
struct StreamRun {
  std::vector<RecognitionEvent> events;
  DecoderParams decoder_params;
};

// Like RunStream, but keeps the events whole, so that tests can look at fields which the short
// descriptions leave out. The 20 ms partial interval lets even a script of four frames produce
// partials. Objects other than recognition events are skipped here rather than listed.
StreamRun RunStreamEvents(const std::string& session_text,
                          std::vector<ObjectPtr> objects) {
  ScriptedDecoderResources resources;
  Params params;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "score_cache_ref: 'score_cache' symbol_table_ref: 'words' "
      "partial_interval_ms: 20",
      params.MutableExtension(DecoderParams::id)));
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      session_text, params.MutableExtension(RecognizerSessionParams::id)));
  ScriptedStreamUnderTest stream;
  stream.SetResourceManager(&resources.manager);
  StreamRun run;
  const Res init = stream.Init(params);
  EXPECT_TRUE(init.ok()) << init;
  if (init.IsError()) return run;
  // Taken after Init, because Init may set decoder fields from the session parameters, and copied,
  // because the stream is destroyed when this function returns.
  run.decoder_params = stream.decoder_params();
  EXPECT_TRUE(stream.Connect(std::make_shared<ScriptedStream>(std::move(objects))).ok());
  for (;;) {
    ObjectPtr o;
    const Res res = stream.Read(&o);
    if (res.IsError()) {
      EXPECT_TRUE(res.Is(END_OF_STREAM)) << res;
      return run;
    }
    if (auto* m = dynamic_cast<const MessageObject<RecognitionEvent>*>(o.get())) {
      run.events.push_back(m->message());
    }
  }
}

TEST(PhoneDecoderStreamTest, PartialAlignmentsOfTheSession) {
  // The session's request reaches the decoder only if partials are enabled as well: the second row
  // asks for alignments but turns partials off, and the decoder's flag stays false.
  const struct {
    const char* session;
    bool decoder_flag;  // output_partial_alignments of the decoder
  } cases[] = {
      {"output_partial_alignments: true", true},
      {"output_partial_alignments: true enable_partial_results: false", false},
      {"output_partial_alignments: false", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    const StreamRun run = RunStreamEvents(c.session, Script("1111"));
    EXPECT_EQ(run.decoder_params.output_partial_alignments(), c.decoder_flag);
    int partials = 0;
    for (const RecognitionEvent& e : run.events) {
      if (!e.has_partial_result()) continue;
      ++partials;
      EXPECT_EQ(e.partial_result().has_word_align(), c.decoder_flag);
    }
    // Guards the loop above, which would pass without checking anything if no partial came. The
    // last two rows must give partials that have no word_align, while the second must give none.
    const bool partials_enabled =
        std::string(c.session).find("enable_partial_results: false") ==
        std::string::npos;
    EXPECT_EQ(partials > 0, partials_enabled);
  }
}

TEST(PhoneDecoderStreamTest, NonspeechResultWhenNothingWasRecognized) {
  const std::string nonspeech = "output_nonspeech_hypothesis_if_no_results: true";
  auto empty = [](int ms) {
    // The signal takes nanoseconds and the result reports microseconds: empty(250) passes
    // 250,000,000, and the end time expected for it is 250,000.
    return std::make_shared<EmptyFrameSignal>(int64_t{ms} * 1000000);
  };
  // The nonspeech result needs both the session's request and an utterance in which nothing was
  // recognized. In the last row the flush ends a segment that has a result, so the empty frame
  // after it doesn't bring a nonspeech result. end_usec is compared only in rows that expect one.
  const struct {
    const char* name;
    std::string session;
    std::vector<ObjectPtr> script;
    bool nonspeech_result;
    int64_t end_usec;
  } cases[] = {
      {"empty frames only: ends at the last one", nonspeech,
       {empty(10), empty(250)}, true, 250000},
      {"no input at all", nonspeech, {}, true, 0},
      {"not asked for", "", {empty(10)}, false, 0},
      {"a segment had a result", nonspeech,
       {LabelFrame(0, 1), std::make_shared<FlushSignal>(true), empty(40)}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamRun run = RunStreamEvents(c.session, c.script);
    ASSERT_FALSE(run.events.empty());
    const RecognitionEvent& last = run.events.back();
    EXPECT_EQ(last.event_type(), RecognitionEvent::RECOGNITION_COMPLETED);
    ASSERT_EQ(last.has_result(), c.nonspeech_result);
    if (!c.nonspeech_result) continue;
    const RecognitionResult& r = last.result();
    // An unset time would read as 0 as well, so presence is checked apart from the value. With no
    // input both times are 0, yet both must be set.
    EXPECT_TRUE(r.has_start_time_usec());
    EXPECT_EQ(r.start_time_usec(), 0);
    EXPECT_TRUE(r.has_end_time_usec());
    EXPECT_EQ(r.end_time_usec(), c.end_usec);
    // The two forms of the text are split over two hypotheses: the first sets only text, the
    // second only prenorm_text. Both are empty but present, which the has_ checks tell apart from
    // unset.
    ASSERT_EQ(r.hypothesis_size(), 2);
    EXPECT_TRUE(r.hypothesis(0).has_text());
    EXPECT_EQ(r.hypothesis(0).text(), "");
    EXPECT_FALSE(r.hypothesis(0).has_prenorm_text());
    EXPECT_FALSE(r.hypothesis(1).has_text());
    EXPECT_TRUE(r.hypothesis(1).has_prenorm_text());
    EXPECT_EQ(r.hypothesis(1).prenorm_text(), "");
  }
  // With frames the utterance has its own result.
  const StreamRun run = RunStreamEvents(nonspeech, Script("11"));
  ASSERT_FALSE(run.events.empty());
  ASSERT_TRUE(run.events.back().has_result());
  EXPECT_EQ(run.events.back().result().hypothesis(0).text(), "w1");
}

// --- FST decoder: resumed search --------------------------------------------

template <typename T>
void Store(ResourceManager* manager, const std::string& name, std::shared_ptr<const T> value) {
  // std::any gives its value back only under the exact type stored. Callers therefore name T
  // themselves, such as StdFst for a StdVectorFst, and the pointer is converted to
  // shared_ptr<const T> before it is wrapped.
  manager->StoreResource(name, std::any(std::move(value)));
}

// Acoustic states: 0 "hello", 1 "world"; HMM k (input label k) is state
// k - 1. A word loop over both words.
StdVectorFst WordLoop() {
  // The single state is both start and final, and each arc leads back to it, so any sequence of
  // the two words is accepted. Both words cost 0.5, which leaves the choice between them to the
  // frame scores.
  StdVectorFst g;
  g.AddState();
  g.SetStart(0);
  g.AddArc(0, StdArc(1, 1, 0.5f, 0));
  g.AddArc(0, StdArc(2, 2, 0.5f, 0));
  g.SetFinal(0, StdArc::Weight::One());
  return g;
}

// Counts how the decoder resets its search.
class CountingSearch : public speech_decoder::FstSearch {
 public:
  explicit CountingSearch(std::string* calls) : calls_(calls) {}
  void Reset() override {
    // The letter is noted before the base class does the real work, so the search behaves as it
    // would without the counting.
    calls_->append("R");
    FstSearch::Reset();
  }
  void ResumeSearch() override {
    calls_->append("U");
    FstSearch::ResumeSearch();
  }

 private:
  // Not owned: points to the calls string of the decoder that created this search.
  std::string* calls_;
};

class CountingDecoder : public FstDecoder {
 public:
  std::string calls;

 protected:
  std::unique_ptr<speech_decoder::FstSearch> CreateSearch() override {
    return std::make_unique<CountingSearch>(&calls);
  }
};

class PhoneFstDecoderTest : public ::testing::Test {
 protected:
  PhoneFstDecoderTest() {
    auto words = std::make_shared<nlp_fst::SymbolTable>();
    words->AddSymbol("<epsilon>", 0);
    words->AddSymbol("hello", 1);
    words->AddSymbol("world", 2);
    Store<nlp_fst::SymbolTable>(&manager_, "words", words);
    // The list is indexed by HMM number. Entry 0 only fills the place of label 0, which no arc of
    // the graph carries; entries 1 and 2 hold states 0 and 1.
    Store<speech::HmmList>(&manager_, "hmms",
                           std::make_shared<search_testing::VectorHmmList>(
                               std::vector<std::vector<int32_t>>{{0}, {0}, {1}}));
    Store<nlp_fst::StdFst>(&manager_, "graph", std::make_shared<StdVectorFst>(WordLoop()));
    // Doesn't go through Store, which would add const to the pointed-to type. The inner shared_ptr
    // names the interface, since std::any would otherwise hold a pointer to PassThroughScoreCache,
    // which is a different type to it.
    manager_.StoreResource("cache", std::any(std::shared_ptr<speech::ScoreCacheInterface>(
                                        std::make_shared<speech::PassThroughScoreCache>(1.0f))));
  }

  // fst_extra lands inside the FstDecoderParams extension, so it can set that message's fields but
  // not those of DecoderParams. A parse failure aborts through CHECK, because ASSERT macros work
  // only in functions that return void.
  DecoderParams Params(const std::string& fst_extra) {
    DecoderParams params;
    CHECK(google::protobuf::TextFormat::ParseFromString(
        "score_cache_ref: 'cache' symbol_table_ref: 'words' "
        "[vesko.FstDecoderParams.id] { decoder_fst_ref: 'graph' hmm_list_ref: 'hmms' "
        "search_params { } " + fst_extra + " }",
        &params));
    return params;
  }

  // Frames where `word` (0 hello, 1 world) is cheap, 10 ms apart from *t.
  static void Feed(DecoderBase* decoder, int word, int frames, int* t) {
    // Scores are costs, so lower is better: over five frames the wrong state collects 5 * 8 = 40,
    // far more than the 0.5 of a word arc. *t moves on with each frame, so the next call continues
    // the time line; frame 3 is stamped 30,000,000 ns, or 30 ms.
    for (int k = 0; k < frames; ++k, ++*t) {
      auto frame = std::make_shared<Frame>();
      frame->timestamp = static_cast<int64_t>(*t) * 10000000;
      frame->SetDimension(2);
      for (int s = 0; s < 2; ++s) frame->channels[0][s] = s == word ? 0.0f : 8.0f;
      ASSERT_TRUE(decoder->AddFrame(frame).ok());
    }
    ASSERT_TRUE(decoder->DecodeAll().ok());
  }

  static std::string Text(DecoderBase* decoder) {
    std::unique_ptr<DecoderResult> result = decoder->GetResult(true, false);
    RecognitionResult recognition;
    if (!decoder->MakeRecognitionResult(result.get(), &recognition)) return "<none>";
    return recognition.hypothesis(0).text();
  }

  ResourceManager manager_;
};

TEST_F(PhoneFstDecoderTest, ResumedSegmentGivesTheResultOfADecodeOfTheRest) {
  CountingDecoder resumed;
  ASSERT_TRUE(resumed.Init(&manager_, Params("enable_resume_search: true")).ok());
  resumed.Reset();
  int t = 0;
  Feed(&resumed, 0, 5, &t);
  EXPECT_EQ(Text(&resumed), "hello");
  // The segment ends half-way; the search resumes for the rest.
  ASSERT_TRUE(resumed.FinishSearch().ok());
  resumed.Reset();
  // R is the Reset before the first frame, U the one after FinishSearch.
  EXPECT_EQ(resumed.calls, "RU");
  // Five frames have been fed, so the rest starts at index 5, or 50 ms. The fresh decoder starts
  // its count there too; otherwise the times in the two alignments couldn't match.
  const int rest_start = t;
  Feed(&resumed, 1, 5, &t);

  FstDecoder fresh;
  ASSERT_TRUE(fresh.Init(&manager_, Params("")).ok());
  fresh.Reset();
  int u = rest_start;
  Feed(&fresh, 1, 5, &u);
  // Compared with the expected word first, so two decoders that agree on a wrong one don't pass.
  EXPECT_EQ(Text(&fresh), "world");
  EXPECT_EQ(Text(&resumed), Text(&fresh));
  std::unique_ptr<DecoderResult> a = resumed.GetResult(true, false);
  std::unique_ptr<DecoderResult> b = fresh.GetResult(true, false);
  RecognitionResult ra, rb;
  ASSERT_TRUE(resumed.MakeRecognitionResult(a.get(), &ra));
  ASSERT_TRUE(fresh.MakeRecognitionResult(b.get(), &rb));
  // The debug text covers the set fields of the alignment together, so a word or time left over
  // from the first segment would show up as a difference.
  EXPECT_EQ(ra.hypothesis(0).word_align().DebugString(),
            rb.hypothesis(0).word_align().DebugString());
}

TEST_F(PhoneFstDecoderTest, WordTableOfEitherKind) {
  // A session's mutable table (the augmented kind) serves as the word table.
  auto mutable_words = std::make_shared<nlp_fst::SymbolTable>();
  mutable_words->AddSymbol("<epsilon>", 0);
  mutable_words->AddSymbol("hi", 1);
  mutable_words->AddSymbol("there", 2);
  // This any holds a shared_ptr<SymbolTable>, while the fixture's "words" holds a shared_ptr<const
  // SymbolTable>. To std::any these are unrelated types, so Init has to accept either one.
  manager_.StoreResource("mutable_words", std::any(mutable_words));
  manager_.StoreResource("text", std::any(std::make_shared<const std::string>("x")));
  DecoderParams params = Params("");
  params.set_symbol_table_ref("mutable_words");
  FstDecoder decoder;
  ASSERT_TRUE(decoder.Init(&manager_, params).ok());
  // The same address means that the decoder uses the session's table itself, not a copy, so words
  // added to it later are visible through word_symbols().
  EXPECT_EQ(decoder.word_symbols(), mutable_words.get());
  decoder.Reset();
  int t = 0;
  Feed(&decoder, 1, 5, &t);
  EXPECT_EQ(Text(&decoder), "there");
  // Anything else under the name is still a type mismatch.
  params.set_symbol_table_ref("text");
  FstDecoder other;
  EXPECT_EQ(other.Init(&manager_, params).code(), RESOURCE_TYPE_MISMATCH);
}

// The expected letters follow from the time since the last full reset, counted from 0 at the
// start. With 50 ms, 30 is too early (U), 70 is late enough (R), and 110 is only 40 after 70 (U).
// With 30 ms the first segment ends exactly on the period and already gives R, so the limit is
// inclusive. With 41 ms the last gap of 40 falls just short, which gives U.
TEST_F(PhoneFstDecoderTest, ResumeOrResetByThePeriod) {
  // Three segments of 4 frames (40 ms each) with a reset after each: R is a
  // full reset, U a resumed one. The first reset is always full.
  const struct {
    const char* name;
    std::string fst;
    std::string want;
  } cases[] = {
      {"not enabled", "", "RRRR"},
      {"enabled, no period: always resumed", "enable_resume_search: true", "RUUU"},
      {"negative period counts as none", "enable_resume_search: true reset_period_ms: -5",
       "RUUU"},
      // Frame times of the segments' last frames: 30, 70, 110 ms.
      {"period 50 ms", "enable_resume_search: true reset_period_ms: 50", "RURU"},
      {"period 30 ms", "enable_resume_search: true reset_period_ms: 30", "RRRR"},
      {"period 41 ms", "enable_resume_search: true reset_period_ms: 41", "RURU"},
      {"period 200 ms", "enable_resume_search: true reset_period_ms: 200", "RUUU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingDecoder decoder;
    ASSERT_TRUE(decoder.Init(&manager_, Params(c.fst)).ok());
    decoder.Reset();
    // Set once for the three segments, so frame times keep growing across resets, as the period
    // check needs.
    int t = 0;
    for (int segment = 0; segment < 3; ++segment) {
      Feed(&decoder, segment % 2, 4, &t);
      ASSERT_TRUE(decoder.FinishSearch().ok());
      // One letter for each segment, plus the one from the Reset before the loop, makes four.
      decoder.Reset();
    }
    EXPECT_EQ(decoder.calls, c.want);
  }
}

// --- Performance inspector --------------------------------------------------

TEST(PhonePerfInspectorTest, LogsTheLastFrameAndTheAllocatedBytes) {
  auto logger = std::make_shared<Logger>(-1);
  PerfInspector inspector(logger, nullptr);
  // The numbers tell the possible ways of counting apart. The active states are 120 and then 12,
  // so the expected 12 is the last frame's value, not the sum 132 or the maximum.
  // total_active_arcs is already a running total, 4000 + 30 = 4030, and must be passed on as it
  // is; adding the two frames would give 8030.
  speech_decoder::FrameSummary first;
  first.active_arcs = 300;
  first.total_active_arcs = 4000;
  first.active_states = 120;
  speech_decoder::FrameSummary last;
  last.active_arcs = 30;
  last.total_active_arcs = 4030;
  last.active_states = 12;
  inspector.StartFrame(0, 0);
  inspector.OnFrameSummary(first);
  inspector.StartFrame(1, 10000000);
  inspector.OnFrameSummary(last);
  // The entry is looked for after this call, and the two frames together must give exactly one.
  inspector.Finalize();
  std::vector<PerfInspectorDecodeStats> logged;
  for (const Loggable& item : logger->Snapshot()) {
    // Picks out the decode statistics, so other kinds of entries in the log don't affect the
    // count.
    if (item.HasExtension(PerfInspectorDecodeStats::log_id)) {
      logged.push_back(item.GetExtension(PerfInspectorDecodeStats::log_id));
    }
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].total_active_arcs(), 4030);
  EXPECT_EQ(logged[0].total_active_states(), 12);
  ASSERT_TRUE(logged[0].has_current_allocated_bytes());
  // The amount depends on the process and its allocator, so the test can ask only for a positive
  // figure.
  EXPECT_GT(logged[0].current_allocated_bytes(), 0);
}

// --- Messages ---------------------------------------------------------------

TEST(PhoneDecoderMessagesTest, ExtraFieldsAndDecoderTypes) {
  // The binary format identifies a field by its number, so renumbering one would compile and still
  // misread data written earlier. The lookup goes by name and the number is then compared.
  const struct {
    const google::protobuf::Descriptor* message;
    const char* field;
    int number;
  } fields[] = {
      {DecoderParams::descriptor(), "suppress_partials_before_audio_reset_signal", 38},
      {DecoderParams::descriptor(), "ignore_flush_signal", 39},
      {FstDecoderParams::descriptor(), "enable_resume_search", 23},
      {FstDecoderParams::descriptor(), "reset_period_ms", 24},
      {PerfInspectorDecodeStats::descriptor(), "current_allocated_bytes", 3},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    const google::protobuf::FieldDescriptor* field = f.message->FindFieldByName(f.field);
    // The lookup returns null for an unknown name, so the test must stop here before the pointer
    // is used.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), f.number);
  }
  EXPECT_FALSE(DecoderParams().ignore_flush_signal());
  const google::protobuf::EnumDescriptor* types = DecoderParams::DecoderType_descriptor();
  // The exact count makes this test fail when a decoder type is added, even if the two known ones
  // keep their numbers.
  ASSERT_EQ(types->value_count(), 2);
  EXPECT_EQ(types->FindValueByName("FST_SEARCH")->number(), 1);
  EXPECT_EQ(types->FindValueByName("SDECODER")->number(), 2);
}

// The search options' extra fields: the backtrace's prune switch and the
// acoustic search's output-label offset, by number, type and default, set
// through the search parameters as a configuration gives them.
TEST(PhoneDecoderMessagesTest, SearchOptionFields) {
  using google::protobuf::FieldDescriptor;
  using speech_decoder::AcousticSearchParams;
  using speech_decoder::WordLatticeBacktraceParams;
  const struct {
    const google::protobuf::Descriptor* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
  } fields[] = {
      {WordLatticeBacktraceParams::descriptor(), "prune", 7, FieldDescriptor::TYPE_BOOL},
      {AcousticSearchParams::descriptor(), "output_label_offset", 4, FieldDescriptor::TYPE_INT32},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    const FieldDescriptor* field = f.message->FindFieldByNumber(f.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), f.field);
    EXPECT_EQ(field->type(), f.type);
    EXPECT_EQ(field->label(), FieldDescriptor::LABEL_OPTIONAL);
    // Presence is what separates an explicit false from an unset field, which matters for prune
    // because its default is true.
    EXPECT_TRUE(field->has_presence());
    EXPECT_EQ(field->file()->name(), "speech/decoder2/fst_search_params.proto");
  }
  EXPECT_TRUE(WordLatticeBacktraceParams().prune());
  EXPECT_EQ(AcousticSearchParams().output_label_offset(), 0);

  speech_decoder::FstSearchParams search;
  // Both values are chosen to differ from the defaults, false against true and -3 against 0, so
  // reading them back shows that they were really carried through the binary form.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "[speech_decoder.WordLatticeBacktraceParams.id] { prune: false } "
      "[speech_decoder.AcousticSearchParams.id] { output_label_offset: -3 }",
      &search));
  speech_decoder::FstSearchParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(search.SerializeAsString()));
  const WordLatticeBacktraceParams& backtrace = parsed.GetExtension(WordLatticeBacktraceParams::id);
  ASSERT_TRUE(backtrace.has_prune());
  EXPECT_FALSE(backtrace.prune());
  // Not set in the text above, so it still reads its default although its neighbour prune was
  // changed.
  EXPECT_TRUE(backtrace.remove_epsilon());
  EXPECT_EQ(parsed.GetExtension(AcousticSearchParams::id).output_label_offset(), -3);
}

}  // namespace
}  // namespace vesko
