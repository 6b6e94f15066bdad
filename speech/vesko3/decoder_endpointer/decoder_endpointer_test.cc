/*
 * Scripts sequences of decoder events against a DecoderEndpointer and checks what each call
 * reports. A Case carries its parameters as text protos, MakeParams turns them into the input of
 * Init, and Decide turns a Step into one ProcessDecoderEvent call whose flags, info and status it
 * gathers into an Outcome. The steps of a case share one endpointer and run in order, since a step
 * can depend on the speech, cost or decision that earlier ones left behind. The remaining tests
 * ask for thresholds directly, strip transcripts, and check how Init picks a hotword detector and
 * merges session settings.
 */
#include "speech/vesko3/decoder_endpointer/decoder_endpointer.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;

// Held as plain ints so that they compare directly with Outcome::type.
constexpr int kAcoustic = EndpointerEvent::ACOUSTIC_SILENCE;
constexpr int kDecoder = EndpointerEvent::DECODER_SILENCE;
constexpr int kUsingDecoder = EndpointerEvent::ACOUSTIC_SILENCE_USING_DECODER;
constexpr int kFrameTime = EndpointerEvent::FRAME_TIME;
constexpr int kEarlyReject = EndpointerEvent::EARLY_REJECT;
constexpr int kE2e = EndpointerEvent::E2E_MODEL;

// What one call reports: the flags, and the info (left at the caller's
// preset -1, -1, 0 unless a decision filled it).
struct Outcome {
  bool emit = false;
  bool close = false;
  int64_t time_usec = -1;
  // Stays -1 also for decisions that no silence threshold made, such as kFrameTime and
  // kEarlyReject.
  int64_t threshold_usec = -1;
  int type = 0;
  int32_t code = 0;

  // Every field takes part, so a call that fills the info without emitting fails the comparison
  // too.
  bool operator==(const Outcome& o) const {
    return emit == o.emit && close == o.close && time_usec == o.time_usec &&
           threshold_usec == o.threshold_usec && type == o.type && code == o.code;
  }
};

// gtest prints both sides of a failed EXPECT_EQ through this operator; without it a mismatch would
// show up as raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{emit " << o.emit << " close " << o.close << " time " << o.time_usec
            << " threshold " << o.threshold_usec << " type " << o.type << " code " << o.code
            << "}";
}

const Outcome kNothing{};
// A call after the one that emitted: the close flag is set but no new decision is reported. In the
// lagging decoder case the silence starts at 2000000 usec while the decoder is at 1000 ms. The
// decision goes out at once with close false, the call at 1999 ms gives kNothing, and the one at
// 2000 ms gives this value.
const Outcome kCloseOnly{false, true};
// The code is left out of the list and keeps its default 0, so an expected emission also demands a
// successful call.
Outcome Emit(bool close, int64_t time_usec, int64_t threshold_usec, int type) {
  return {true, close, time_usec, threshold_usec, type};
}

struct Step {
  // The decoder event in text form; end_time_usec comes from end_ms (none
  // when end_ms is negative).
  int64_t end_ms;
  // Parsed afresh for each call, so a field that is left out here is absent from the event, not
  // carried over by the test.
  std::string event;
  Outcome expected;
  std::vector<SilenceSegment> segments = {};
  // The cases that pass 1500 here get the 100 ms acoustic rule although the decoder has reported
  // speech, except where acoustic endpointing is switched off and the 800 ms threshold remains.
  int32_t latency_ms = 0;
  // The detected time; -1 for the event's end time.
  int64_t detected_usec = -1;
  // The end-to-end verdict handed in with the event. A true e2e_close ends the utterance under
  // default parameters, but it has no effect in the game case or in the case where e2e_latency_ms
  // is 1000.
  bool e2e_present = false;
  bool e2e_close = false;
  int64_t e2e_latency_ms = 0;
  // Matters for the case with min_decoded_time_after_preamble_end_ms: a reset at 1000 ms plus 800
  // ms makes 1800 ms the first decoded time that may decide, while with 0 here even 5000 ms
  // decides nothing.
  int64_t audio_reset_ms = 0;
};

// The name serves as the failure trace, so it should say which rule the steps exercise.
struct Case {
  std::string name;
  std::string params;   // vesko.DecoderEndpointerParams
  std::string session;  // vesko.RecognizerSessionParams
  std::vector<Step> steps;
};

// Has no silence measure, so that the last-phone case can append its own fields without setting
// silence_suffix_ms twice.
constexpr char kSpeech3[] = "contains_speech: true transcript: 'call mom' sentence_end_cost: 3";
// The transcript goes between single quotes in the text proto, so it must not contain one itself;
// the parse in Decide would fail.
std::string Speech(int silence_ms, float cost = 3.0f, const std::string& transcript = "call mom") {
  return absl::StrCat("contains_speech: true transcript: '", transcript,
                      "' sentence_end_cost: ", cost, " silence_suffix_ms: ", silence_ms);
}
std::string NoSpeech(int silence_ms) {
  return absl::StrCat("contains_speech: false silence_suffix_ms: ", silence_ms);
}
// Repeats the end in the third field and sets the last one to true, where the closed segments in
// the table below have false.
SilenceSegment Open(int64_t start_usec, int64_t end_usec) {
  return {start_usec, end_usec, end_usec, true};
}

// Uses EXPECT because ASSERT needs a function that returns void; after a parse failure the test is
// marked failed but goes on with whatever was parsed. MutableExtension creates both extensions, so
// they are present in every case.
Params MakeParams(const Case& c) {
  Params params;
  EXPECT_TRUE(TextFormat::ParseFromString(c.params,
                                          params.MutableExtension(DecoderEndpointerParams::id)))
      << c.params;
  EXPECT_TRUE(TextFormat::ParseFromString(c.session,
                                          params.MutableExtension(RecognizerSessionParams::id)))
      << c.session;
  return params;
}

// Makes exactly one call on the endpointer and therefore advances its state; calling it twice with
// the same step is not the same as calling it once.
Outcome Decide(DecoderEndpointer* endpointer, const Step& step) {
  DecoderEvent event;
  EXPECT_TRUE(TextFormat::ParseFromString(step.event, &event)) << step.event;
  // A negative end_ms leaves the field unset rather than storing a negative time, which is how the
  // case with the failing event is built.
  if (step.end_ms >= 0) event.set_end_time_usec(step.end_ms * 1000);
  // The two times differ only where a step says so: in the maximum frame time case the event ends
  // at 4800 ms, and it is the detected 5000000 usec that triggers the decision.
  const int64_t detected = step.detected_usec >= 0 ? step.detected_usec : event.end_time_usec();
  Outcome out;
  EndOfUtteranceInfo info;
  // The call takes the close flag before the emit flag, the reverse of their order in Outcome.
  // Both are bool pointers, so the compiler would accept them swapped.
  Res res = endpointer->ProcessDecoderEvent(event, step.latency_ms, detected, step.segments,
                                            step.e2e_present, step.e2e_close,
                                            step.e2e_latency_ms, &out.close, &out.emit, &info,
                                            step.audio_reset_ms);
  // The status is recorded instead of asserted, so that a step can expect an error such as
  // UNEXPECTED_INPUT together with untouched flags and info.
  out.code = res.code();
  out.time_usec = info.time_usec;
  out.threshold_usec = info.silence_threshold_usec;
  out.type = info.end_of_utterance_type;
  return out;
}

// Many cases put one step just below a limit and the next one on it, such as 799 and 800 ms of
// silence, which pins the limits as inclusive. The first step usually carries speech with no
// silence: it sets the sentence end cost that later, silent steps are judged by. In the first case
// the cost 3 from 1000 ms still gives the 800 ms threshold at 1800 ms, although the silent events
// say 5.
TEST(DecoderEndpointerTest, DecisionsOverEventSequences) {
  // Some expected numbers are derived. A cost of 4 between 2 and 6 is halfway, so the threshold is
  // 800000 + 0.5 * (2000000 - 800000) = 1400000 usec. A wait time sets the acoustic threshold as
  // it stands and the decoder threshold 1200 ms above it: 300 gives 300 and 1500 ms, 100 gives a
  // decoder threshold of 1300 ms. For a silence decision the time is the end of the silence, not
  // its start: the segment from 1000000 to 1300000 usec reports 1300000.
  const std::vector<Case> cases = {
      {"ordinary words, low cost: 800 ms of decoder silence; the cost is kept through silence",
       "", "",
       {{1000, Speech(0, 3.0f), kNothing},
        {1500, Speech(500, 5.0f), kNothing},
        {1799, Speech(799, 5.0f), kNothing},
        {1800, Speech(800, 5.0f), Emit(true, 1800000, 800000, kDecoder)}}},
      {"high cost: 2000 ms", "", "",
       {{1000, Speech(0, 5.0f), kNothing},
        {1800, Speech(800, 5.0f), kNothing},
        {3000, Speech(2000, 5.0f), Emit(true, 3000000, 2000000, kDecoder)}}},
      {"no speech: 10000 ms", "", "",
       {{9990, NoSpeech(9990), kNothing},
        {10000, NoSpeech(10000), Emit(true, 10000000, 10000000, kDecoder)}}},
      {"without a silence measure the decoded time counts as silence", "", "",
       {{10000, "contains_speech: false", Emit(true, 10000000, 10000000, kDecoder)}}},
      {"last phone duration replaces the silence suffix", "use_last_phone_duration: true", "",
       {{1000, absl::StrCat(kSpeech3, " last_phone_to_end_ms: 0"), kNothing},
        {1700, absl::StrCat(kSpeech3, " silence_suffix_ms: 5000 last_phone_to_end_ms: 799"),
         kNothing},
        {1800, absl::StrCat(kSpeech3, " silence_suffix_ms: 0 last_phone_to_end_ms: 800"),
         Emit(true, 1800000, 800000, kDecoder)}}},
      {"cost halfway between min and max: 1400000 usec",
       "min_sentence_end_cost: 2 max_sentence_end_cost: 6", "",
       {{1000, Speech(0, 4.0f), kNothing},
        {2399, Speech(1399, 4.0f), kNothing},
        {2400, Speech(1400, 4.0f), Emit(true, 2400000, 1400000, kDecoder)}}},
      {"an extend phrase needs the long silence",
       "transcript_params { extend_phrase: 'remind me' extend_phrase: 'call' }", "",
       {{1000, Speech(0), kNothing},
        {1800, Speech(800), kNothing},
        {3000, Speech(2000), Emit(true, 3000000, 2000000, kDecoder)}}},
      {"an empty extend phrase matches every transcript",
       "transcript_params { extend_phrase: '' }", "",
       {{1000, Speech(0, 3.0f, "what time is it"), kNothing},
        {1800, Speech(800, 3.0f, "what time is it"), kNothing},
        {3000, Speech(2000, 3.0f, "what time is it"), Emit(true, 3000000, 2000000, kDecoder)}}},
      {"open mic: a tagged, mixed-case hotword transcript waits 5000 ms", "",
       "is_open_mic_query: true",
       {{1000, Speech(0, 3.0f, "<s> Hey Zorbel"), kNothing},
        {5999, Speech(4999, 3.0f, "<s> Hey Zorbel"), kNothing},
        {6000, Speech(5000, 3.0f, "<s> Hey Zorbel"), Emit(true, 6000000, 5000000, kDecoder)}}},
      {"game wait time 300: decoder threshold 1500 ms", "",
       "recognition_context { request_context { type: ENDPOINTER endpointer_context {"
       " endpointer_mode: 'game' game_context { wait_time_ms: 300 } } } }",
       {{1000, Speech(0), kNothing},
        {2499, Speech(1499), kNothing},
        {2500, Speech(1500), Emit(true, 2500000, 1500000, kDecoder)}}},
      {"game wait time 300: acoustic threshold 300 ms, and no end-to-end verdict", "",
       "recognition_context { request_context { type: ENDPOINTER endpointer_context {"
       " endpointer_mode: 'game' game_context { wait_time_ms: 300 } } } }",
       {{1000, Speech(0), kNothing, {Open(1000000, 1299999)}, 0, -1, true, true},
        {1000, Speech(0), Emit(true, 1300000, 300000, kUsingDecoder), {Open(1000000, 1300000)},
         0, -1, true, true}}},
      {"game initial timeout and maximum audio length", "",
       "recognition_context { request_context { type: ENDPOINTER endpointer_context {"
       " endpointer_mode: 'game' game_context { initial_silence_timeout_ms: 3000"
       " max_audio_length_ms: 4000 } } } }",
       {{2999, NoSpeech(2999), kNothing},
        {3000, NoSpeech(3000), Emit(true, 3000000, 3000000, kDecoder)}}},
      {"a named mode with a wait time", "mode_to_wait_time { name: 'quick' wait_time_ms: 100 }",
       "recognition_context { request_context { type: ENDPOINTER endpointer_context {"
       " endpointer_mode: 'quick' } } }",
       {{1000, Speech(0), kNothing},
        {2300, Speech(1300), Emit(true, 2300000, 1300000, kDecoder)}}},
      {"a mode without an entry changes nothing and leaves the end-to-end rule on",
       "mode_to_wait_time { name: 'quick' wait_time_ms: 100 }",
       "recognition_context { request_context { type: ENDPOINTER endpointer_context {"
       " endpointer_mode: 'slow' } } }",
       {{1000, Speech(0), kNothing, {}, 0, -1, true, false},
        {1799, Speech(799), kNothing},
        {1800, Speech(300), Emit(true, 1800000, -1, kE2e), {}, 0, -1, true, true}}},
      {"end-to-end verdict replaces a decoder decision of the same call", "", "",
       {{1000, Speech(0), kNothing},
        {1800, Speech(800), Emit(true, 1800000, 800000, kE2e), {}, 0, -1, true, true}}},
      {"a lagging end-to-end reader is not heard; the acoustic rule decides", "", "",
       {{1000, Speech(0), Emit(true, 1000000, 100000, kAcoustic), {Open(900000, 1000000)}, 1500,
         -1, true, true, 1000}}},
      {"a segment starting at 0 needs the initial silence, whatever the decoder says", "", "",
       {{9000, Speech(0), kNothing, {Open(0, 9999999)}},
        // Decided for time 0: the close flag is set at once and the stop
        // time stays 0, the value that means no decision.
        {9000, Speech(0), Emit(true, 10000000, 10000000, kUsingDecoder), {Open(0, 10000000)}},
        {9010, Speech(0), Emit(true, 10000000, 10000000, kUsingDecoder), {Open(0, 10010000)}}}},
      {"a lagging decoder: purely acoustic 100 ms; close before and after T", "", "",
       {{1000, Speech(0), kNothing, {Open(2000000, 2099999)}, 1500},
        {1000, Speech(0), Emit(false, 2100000, 100000, kAcoustic), {Open(2000000, 2100000)},
         1500},
        {1999, Speech(0), kNothing, {Open(2000000, 2200000)}, 1500},
        {2000, Speech(0), kCloseOnly, {Open(2000000, 2300000)}, 1500},
        {2500, NoSpeech(500), kCloseOnly}}},
      {"a stream delay caps how long the decoder goes on", "close_the_stream_delay_ms: 50", "",
       {{1000, Speech(0), Emit(false, 2100000, 100000, kAcoustic), {Open(2000000, 2100000)},
         1500},
        {2049, Speech(0), kNothing},
        {2050, Speech(0), kCloseOnly}}},
      {"closed segments that end before the decoder, and a later one overwriting", "", "",
       {{1500, Speech(0), Emit(false, 2100000, 100000, kAcoustic),
         {{1000000, 1500000, 1500000, false}, {1600000, 1800000, 1800000, false},
          Open(2000000, 2100000)},
         1500}}},
      {"acoustic endpointing off: no lag switch", "enable_acoustic_endpointing: false", "",
       {{1000, Speech(0), Emit(false, 2800000, 800000, kUsingDecoder), {Open(2000000, 2800000)},
         1500}}},
      {"decoder endpointing off: only the purely acoustic rule", "enable_decoder_endpointing: false",
       "",
       {{3000, Speech(2500), Emit(true, 2100000, 100000, kAcoustic), {Open(2000000, 2100000)}}}},
      {"maximum frame time by the detected time", "max_frame_time_ms: 5000", "",
       {{4800, Speech(0), kNothing, {}, 0, 4999999},
        {4800, Speech(0), Emit(false, 5000000, -1, kFrameTime), {}, 0, 5000000},
        {4999, Speech(0), kNothing},
        {5000, Speech(0), kCloseOnly}}},
      {"no early reject outside preamble mode",
       "enable_early_hotword_reject: true early_hotword_reject_ms: 2500", "",
       {{2600, Speech(0, 3.0f, "play music"), kNothing}}},
      {"early reject in preamble mode",
       "enable_early_hotword_reject: true early_hotword_reject_ms: 2500",
       "decode_and_drop_preamble_audio: true",
       {{2400, Speech(0, 3.0f, "play music"), kNothing},
        {2500, Speech(0, 3.0f, "OK Zorbel play music"), kNothing},
        {2600, Speech(0, 3.0f, "Play music"), Emit(true, 2600000, -1, kEarlyReject)},
        {2700, Speech(0), kCloseOnly}}},
      {"preamble gate: no decision before the minimum decoded time", "max_frame_time_ms: 1",
       "decode_and_drop_preamble_audio: true",
       {{1999, NoSpeech(0), kNothing},
        {2000, NoSpeech(0), Emit(true, 2000000, -1, kFrameTime)}}},
      {"preamble gate: after the audio reset when that gate is set",
       "max_frame_time_ms: 1 min_decoded_time_after_preamble_end_ms: 800",
       "decode_and_drop_preamble_audio: true",
       {{5000, NoSpeech(0), kNothing},
        {1799, NoSpeech(0), kNothing, {}, 0, -1, false, false, 0, 1000},
        {1800, NoSpeech(0), Emit(true, 1800000, -1, kFrameTime), {}, 0, -1, false, false, 0,
         1000}}},
      {"preamble mode: a hotword-only transcript holds no speech", "",
       "decode_and_drop_preamble_audio: true",
       {{3000, Speech(0, 3.0f, "ok zorbel <noise>"), kNothing},
        {3800, Speech(800, 3.0f, "ok zorbel <noise>"), kNothing},
        {13000, Speech(10000, 3.0f, "ok zorbel <noise>"), Emit(true, 13000000, 10000000, kDecoder)}}},
      {"an event without an end time fails and changes nothing", "", "",
       {{1000, Speech(0), kNothing},
        {-1, NoSpeech(800), Outcome{false, false, -1, -1, 0, UNEXPECTED_INPUT}},
        {1800, "silence_suffix_ms: 800", Emit(true, 1800000, 800000, kDecoder)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the endpointer, so it is destroyed after it. Both are new for each case,
    // which keeps decisions from leaking between cases.
    ResourceManager manager;
    DecoderEndpointer endpointer;
    // A failed Init ends the whole test, so the cases after it do not run.
    ASSERT_TRUE(endpointer.Init(MakeParams(c), manager).ok());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(absl::StrCat("step ", i));
      // A mismatch does not stop the case. Since the steps share state, the first failing step is
      // the one to look at; later failures may only follow from it.
      EXPECT_EQ(Decide(&endpointer, c.steps[i]), c.steps[i].expected);
    }
  }
}

// Asks for the threshold directly, without feeding events, to pin which rule wins. No speech gives
// 10000000 even with an extend phrase, a transcript that is only the hotword gives 700000 even
// with an extend phrase and cost 9, and an extend phrase gives 2000000 even at cost 0. After these
// the cost decides.
TEST(DecoderEndpointerTest, SilenceThresholds) {
  ResourceManager manager;
  DecoderEndpointer endpointer;
  Params params;
  auto* ep = params.MutableExtension(DecoderEndpointerParams::id);
  ep->set_min_sentence_end_cost(2.0f);
  ep->set_max_sentence_end_cost(6.0f);
  // Written in lower case and without tags, yet it matches "<s> OK Zorbel {bckgrnd}". It must
  // cover the whole remaining text: "ok zorbel play" falls through to the cost rule.
  ep->set_hotword_regexp("ok zorbel");
  ep->set_hotword_wait_time_ms(700);
  ASSERT_TRUE(endpointer.Init(params, manager).ok());
  struct Row {
    std::string transcript;
    // Handed to SilenceThresholdUsec in this order; three neighbouring bools make a swapped column
    // easy to miss.
    bool speech, extend, acoustic;
    float cost;
    int64_t expected;
  };
  // Every ordered comparison with NaN is false, so the outcome depends on how the cost test is
  // phrased. With a range configured it gives the short silence, without one the long silence.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With the range 2 to 6, cost 5 lies three quarters of the way: 800000 + 0.75 * 1200000 =
  // 1700000. Costs 2 and 6 hit the ends exactly, and cost 0 is held at the lower end. The last row
  // shows the acoustic flag using the same interpolation.
  const Row rows[] = {
      {"x", false, true, false, 0.0f, 10000000},
      {"<s> OK Zorbel {bckgrnd}", true, true, false, 9.0f, 700000},
      {"ok zorbel play", true, false, false, 0.0f, 800000},
      {"x", true, true, false, 0.0f, 2000000},
      {"x", true, false, false, 2.0f, 800000},
      {"x", true, false, false, nan, 800000},
      {"x", true, false, false, 6.0f, 2000000},
      {"x", true, false, false, 5.0f, 1700000},
      {"x", true, false, true, 4.0f, 1400000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(endpointer.SilenceThresholdUsec(r.transcript, r.speech, r.extend, r.acoustic, r.cost),
              r.expected)
        << r.transcript << " " << r.cost;
  }
  // Without an interpolation range, an unordered cost needs the long silence.
  DecoderEndpointer plain;
  // Init also accepts parameters that hold neither extension.
  ASSERT_TRUE(plain.Init(Params(), manager).ok());
  EXPECT_EQ(plain.SilenceThresholdUsec("x", true, false, false, nan), 2000000);
  // Cost 4.2 is still low here, while the event sequences above treat 5 as high, so the default
  // cutoff lies between them.
  EXPECT_EQ(plain.SilenceThresholdUsec("x", true, false, false, 4.2f), 800000);
}

TEST(DecoderEndpointerTest, StripTranscriptDecorations) {
  // A tag goes only when it is a token of its own: "<s>" and "{bckgrnd}" disappear, "<a>b" stays.
  // Runs of spaces shrink to one and the ends are trimmed.
  EXPECT_EQ(StripTranscriptDecorations("  <s> Hey  {bckgrnd} ZORBEL <a>b "), "hey zorbel <a>b");
  // The space between two removed tags must go as well.
  EXPECT_EQ(StripTranscriptDecorations("<s> </s>"), "");
}

// A runtime normalizer that deletes one fixed word.
class DeleteWord : public RuntimeNormalizer {
 public:
  explicit DeleteWord(std::string word) : word_(std::move(word)) {}
  // Erases the first occurrence only and leaves the spaces around it, so "computer play" becomes "
  // play". That leading space tells this normalizer apart from the hotword normalizer, which
  // yields "play".
  Res Normalize(NormalizedText* text) const override {
    std::string out = text->text();
    size_t at = out.find(word_);
    // Without the check, erase would throw std::out_of_range for text that lacks the word.
    if (at != std::string::npos) out.erase(at, word_.size());
    text->set_text(out);
    return Res();
  }

 private:
  std::string word_;
};

TEST(DecoderEndpointerTest, HotwordDetectorChoice) {
  ResourceManager manager;
  // std::any gives its value back only under the exact stored type, so the pointer is converted to
  // the base class shared_ptr before it is wrapped; a shared_ptr<DeleteWord> would count as a
  // different type.
  manager.StoreResource("remover", std::any(std::shared_ptr<const RuntimeNormalizer>(
                                       std::make_shared<DeleteWord>("computer"))));
  // Stored under a valid name but with another type, to separate a type mismatch from a missing
  // resource.
  manager.StoreResource("not_a_normalizer", std::any(std::make_shared<const int>(3)));

  struct Row {
    std::string params;
    int32_t code;
    std::string removed;  // what the detector leaves of "computer play"
  } rows[] = {
      {"", 0, "computer play"},
      {"hotword_denormalizer_ref: 'remover'", 0, " play"},
      {"hotword_denormalizer_ref: 'missing'", RESOURCE_NOT_DEFINED, ""},
      {"hotword_denormalizer_ref: 'not_a_normalizer'", RESOURCE_TYPE_MISMATCH, ""},
      // The hotword normalizer wins over the reference.
      {"hotword_denormalizer_ref: 'remover' use_hotword_normalizer_class: true"
       " hotword_normalizer_params { [vesko.HotwordNormalizerParams.id] {"
       " hotword_phrase: 'computer' } }",
       0, "play"},
      // A normalizer that fails to initialise leaves a detector that removes
      // nothing.
      {"use_hotword_normalizer_class: true hotword_normalizer_params { }", 0, "computer play"},
  };
  // Each row initialises its own endpointer, while the resources are shared and only read.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.params);
    Params params;
    ASSERT_TRUE(TextFormat::ParseFromString(r.params,
                                            params.MutableExtension(DecoderEndpointerParams::id)));
    DecoderEndpointer endpointer;
    Res res = endpointer.Init(params, manager);
    // Streams the whole status, since the bare code says little when a row fails.
    EXPECT_EQ(res.code(), r.code) << res;
    // Rows that expect an error end here: after a failed Init no detector is examined.
    if (res.IsError()) continue;
    // Guards the dereference below; it also shows that a detector exists when no normalizer is
    // configured.
    ASSERT_NE(endpointer.hotword_detector(), nullptr);
    std::string text = "computer play";
    ASSERT_TRUE(endpointer.hotword_detector()->RemoveHotword(&text).ok());
    EXPECT_EQ(text, r.removed);
  }
}

// Here the speech flag comes from the transcript once the hotword is removed, not from the event.
// Every event claims speech, yet "ok zorbel" alone leaves nothing and counts as no speech, while
// "ok zorbel call mom" leaves words and counts as speech.
TEST(DecoderEndpointerTest, NewHotwordDetectorMode) {
  // The pattern matches the words left after the hotword, with a wait of only 1 ms, so it is a
  // setting that the mode has to discard.
  const std::string with_normalizer =
      "use_new_hotword_detector_for_extension: true hotword_regexp: 'call mom'"
      " hotword_wait_time_ms: 1 use_hotword_normalizer_class: true"
      " hotword_normalizer_params { [vesko.HotwordNormalizerParams.id] {"
      " hotword_phrase: 'ok zorbel' } }";
  struct Row {
    std::string params;
    std::string transcript;
    bool contains_speech;
  } rows[] = {
      {with_normalizer, "ok zorbel", false},
      {with_normalizer, "ok zorbel call mom", true},
      // Without a working normalizer the decoder's verdict stands.
      {"use_new_hotword_detector_for_extension: true", "ok zorbel", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.params + " / " + r.transcript);
    Params params;
    ASSERT_TRUE(TextFormat::ParseFromString(r.params,
                                            params.MutableExtension(DecoderEndpointerParams::id)));
    ResourceManager manager;
    DecoderEndpointer endpointer;
    ASSERT_TRUE(endpointer.Init(params, manager).ok());
    // The mode drops a configured hotword pattern.
    EXPECT_FALSE(endpointer.params().has_hotword_regexp());
    // Reports no silence, so the call updates the speech flag without reaching a decision.
    Step step{1000, Speech(0, 3.0f, r.transcript), kNothing};
    // Has to come before contains_speech(), which reads the state that this call leaves behind.
    EXPECT_EQ(Decide(&endpointer, step), kNothing);
    EXPECT_EQ(endpointer.contains_speech(), r.contains_speech);
  }
}

// Checks how Init combines three sources: the configured parameters, the overrides in the session,
// and the endpointer mode named by the request contexts.
TEST(DecoderEndpointerTest, SessionOverridesAndModes) {
  Params params;
  // The name 'a' appears twice on purpose; the wait time 10 must win over 20.
  ASSERT_TRUE(TextFormat::ParseFromString(
      "min_silence_ms: 5000 mode_to_wait_time { name: 'a' wait_time_ms: 10 }"
      " mode_to_wait_time { name: 'a' wait_time_ms: 20 }",
      params.MutableExtension(DecoderEndpointerParams::id)));
  // Contexts are tried in order. The first names no mode, 'none' has no entry, and the third lacks
  // the ENDPOINTER type, so the fourth is the first that applies. The game context after it, with
  // a wait time of 1, must be ignored.
  ASSERT_TRUE(TextFormat::ParseFromString(
      "decoder_endpointer_params { decoder_silence_offset_ms: 5 }"
      " is_open_mic_query: true"
      " recognition_context {"
      "  request_context { type: ENDPOINTER }"
      "  request_context { type: ENDPOINTER endpointer_context { endpointer_mode: 'none' } }"
      "  request_context { endpointer_context { endpointer_mode: 'game' } }"
      "  request_context { type: ENDPOINTER endpointer_context { endpointer_mode: 'a' } }"
      "  request_context { type: ENDPOINTER endpointer_context { endpointer_mode: 'game'"
      "   game_context { wait_time_ms: 1 } } } }",
      params.MutableExtension(RecognizerSessionParams::id)));
  ResourceManager manager;
  DecoderEndpointer endpointer;
  ASSERT_TRUE(endpointer.Init(params, manager).ok());
  const DecoderEndpointerParams& p = endpointer.params();
  EXPECT_TRUE(endpointer.endpointer_mode_applied());
  // The session's parameters are merged, not substituted: they set only the offset, and the
  // configured value survives.
  EXPECT_EQ(p.min_silence_ms(), 5000);
  // The first entry of the first known mode; the session's offset.
  EXPECT_EQ(p.acoustic_min_suffix_silence_ms(), 10);
  EXPECT_EQ(p.min_vad_silence_ms(), 10);
  // Wait time plus offset, 10 + 5 = 15. Minimum and maximum are the same, so under a mode the
  // sentence end cost cannot lengthen the silence.
  EXPECT_EQ(p.min_suffix_silence_ms(), 15);
  EXPECT_EQ(p.max_suffix_silence_ms(), 15);
  // Comes from is_open_mic_query, as does the 5000 ms wait below, and is set even though a mode
  // applies too. The group repeats, so a hotword said several times in a row matches as well.
  EXPECT_EQ(p.hotword_regexp(), ".*((okay|hey|ok|Okay|Hey|Ok|OK) (zorbel|Zorbel) ?)+");
  EXPECT_EQ(p.hotword_wait_time_ms(), 5000);
}

}  // namespace
}  // namespace vesko
