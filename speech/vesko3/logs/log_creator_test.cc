/*
 * Checks how logged items become a recognizer log by running a table of hand-built snapshots
 * through CreateRecognizerLog. Small helpers parse text protos into Loggable items, and each table
 * row pairs a deque of such items with a function that inspects the resulting log. A row may also
 * name a line that must appear in the Android log, which a capture object collects while the log
 * is created. The order of items within a row matters, because many rows test which of several
 * values wins. A separate test covers the audio encoding conversion by itself.
 */
#include "speech/vesko3/logs/log_creator-internal.h"

#include "base/logging.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/decoder/lib/fst_search_parameter.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/frontend/frame_log.pb.h"
#include "speech/vesko3/logs/audio_encoding_converter.h"
#include "speech/vesko3/logs/logged_meta_data.pb.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;
using speech::logs::RecognizerLog;

// Parses `text` as a T and stores it under T::log_id, the extension that tells the log creator
// what kind of item it is. A parse error marks the test as failed but does not stop it, so the
// item is still returned with whatever was parsed.
template <typename T>
Loggable Item(const std::string& text) {
  T message;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &message)) << text;
  Loggable item;
  *item.MutableExtension(T::log_id) = message;
  return item;
}

// Wraps the text in `result { }`, so callers write only the fields of one segment result. A
// combined_result has to be built with Item<RecognitionEvent> instead.
Loggable Result(const std::string& result_text) {
  return Item<RecognitionEvent>("result { " + result_text + " }");
}

// Session parameters are nested twice: they are an extension of Params, and that Params is in turn
// the extension of the logged item. Item<T> covers only the outer step, hence this helper.
Loggable Session(const std::string& text) {
  RecognizerSessionParams session;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &session)) << text;
  Params params;
  *params.MutableExtension(RecognizerSessionParams::id) = session;
  Loggable item;
  *item.MutableExtension(Params::log_id) = params;
  return item;
}

// A logged Params holding `search` as its FstSearchParameter extension and
// `decoder` as its DecoderParams extension (each only when not empty).
Loggable SearchParams(const std::string& search, const std::string& decoder) {
  Params params;
  if (!search.empty()) {
    EXPECT_TRUE(TextFormat::ParseFromString(
        search, params.MutableExtension(speech::FstSearchParameter::id)));
  }
  if (!decoder.empty()) {
    EXPECT_TRUE(TextFormat::ParseFromString(
        decoder, params.MutableExtension(DecoderParams::id)));
  }
  Loggable item;
  *item.MutableExtension(Params::log_id) = params;
  return item;
}

// Collects the Android log entries of one priority while alive.
class LogCapture {
 public:
  // The hook keeps a pointer to this object, so the object must stay in place for as long as the
  // hook is set.
  explicit LogCapture(int prio) {
    base_logging::SetAndroidLogHook([this, prio](int p, const char*, const char* text) {
      if (p == prio) lines_.push_back(text);
    });
  }
  // Clears the hook before `lines_` is destroyed. It does not put back an earlier hook, so two
  // captures must not be alive at the same time.
  ~LogCapture() { base_logging::SetAndroidLogHook(nullptr); }
  // Looks for `text` as a substring within a single entry; text that spans two entries is not
  // found.
  bool Contains(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

// One row of the table. The defaults give audio mode and no expectation about the Android log, so
// most rows stop after `check`.
struct Case {
  const char* name;
  std::deque<Loggable> snapshot;
  std::function<void(const RecognizerLog&)> check;
  // 0 means that the row expects no particular log line, and `log_line` is then not looked at.
  int log_prio = 0;
  std::string log_line;  // expected in the log at `log_prio`
  bool frame_log_mode = false;
};

TEST(CreateRecognizerLogTest, Table) {
  const Case cases[] = {
      {"no events: no match, other steps still apply",
       {Item<EndpointerEvent>("event_type: END_OF_AUDIO time_usec: 5000000"),
        Item<AudioEvent>("data: 'ab'"), Item<AudioEvent>("data: 'cd'"),
        Item<PreambleEvent>("data: ''"),
        Item<LoggedMetaData>("utterance_id: 'u1'")},
       [](const RecognizerLog& log) {
         // Without any recognition result the status is still set, while the top hypothesis stays
         // absent rather than empty.
         EXPECT_EQ(log.recognizer_status(), RecognizerLog::COMPLETE_NO_MATCH);
         EXPECT_FALSE(log.has_top_hypothesis());
         // The END_OF_AUDIO event at 5000000 usec is not enough by itself: the full duration is
         // left unset when there are no results. The next row has both and gets a value.
         EXPECT_FALSE(log.has_full_audio_duration_ms());
         // Audio chunks are joined in logging order, 'ab' then 'cd'.
         EXPECT_EQ(log.waveform(), "abcd");
         // A preamble event with no data must not produce an empty but present field.
         EXPECT_FALSE(log.has_encoded_preamble_waveform());
         EXPECT_EQ(log.utterance_id(), "u1");
         // No logged session parameters (no decoder stream logs them).
         EXPECT_FALSE(log.has_sample_rate());
         EXPECT_FALSE(log.has_channel_count());
         EXPECT_FALSE(log.has_preamble_channel_count());
       }},
      {"results without hypotheses: empty top hypothesis, no match",
       {Result("start_time_usec: 0 end_time_usec: 1000000"),
        Result("start_time_usec: 1000000 end_time_usec: 2500000"),
        Item<EndpointerEvent>("event_type: END_OF_AUDIO time_usec: 2600000")},
       [](const RecognizerLog& log) {
         // With results but no hypotheses the top hypothesis is present and has no field set,
         // unlike the row above, where it is absent. Its presence therefore does not mean a match;
         // the status does.
         ASSERT_TRUE(log.has_top_hypothesis());
         EXPECT_EQ(log.top_hypothesis().ByteSizeLong(), 0u);
         EXPECT_EQ(log.recognizer_status(), RecognizerLog::COMPLETE_NO_MATCH);
         ASSERT_EQ(log.recognizer_segment_size(), 2);
         EXPECT_EQ(log.recognizer_segment(0).relative_start_time_ms(), 0);
         EXPECT_EQ(log.recognizer_segment(0).relative_end_time_ms(), 1000);
         EXPECT_EQ(log.recognizer_segment(1).relative_start_time_ms(), 1000);
         EXPECT_EQ(log.recognizer_segment(1).relative_end_time_ms(), 2500);
         // The two durations have different sources: the total is the end of the last result,
         // 2500000 usec, and the full one is the END_OF_AUDIO time, 2600000 usec.
         EXPECT_EQ(log.total_audio_duration_ms(), 2500);
         EXPECT_EQ(log.full_audio_duration_ms(), 2600);
         EXPECT_FALSE(log.has_average_confidence());
       }},
      {"two-space text counts two words",
       {Result("start_time_usec: 0 end_time_usec: 10000 "
               "hypothesis { text: 'hello  world' confidence: 0.5 }")},
       [](const RecognizerLog& log) {
         EXPECT_FLOAT_EQ(log.average_confidence(), 0.5f);
         EXPECT_EQ(log.recognizer_status(), RecognizerLog::COMPLETE_SUCCESS);
         // The text is logged exactly as recognized, with both spaces kept.
         EXPECT_EQ(log.top_hypothesis().hypothesis(), "hello  world");
         EXPECT_FLOAT_EQ(log.top_hypothesis().confidence(), 0.5f);
         EXPECT_EQ(log.recognizer_segment(0).hypothesis(0).hypothesis(),
                   "hello  world");
       }},
      {"average over words of all hypotheses",
       {Result("start_time_usec: 0 end_time_usec: 1 "
               "hypothesis { text: 'a' prenorm_text: 'x y z' confidence: 0.2 } "
               "hypothesis { text: 'b' confidence: 0.6 "
               "word_align { frame_duration: 0 total_cost: 0 am_cost: 0 "
               "lm_cost: 0 Segment { start: 0 end: 1 cost: 0 am_cost: 0 "
               "lm_cost: 0 ilabel: 0 olabel: 1 ilabel_str: '' olabel_str: 'b' "
               "confidence: 1 } } total_cost: 3 }")},
       [](const RecognizerLog& log) {
         // (3 * 0.2 + 1) / 4
         EXPECT_FLOAT_EQ(log.average_confidence(), 0.4f);
         // The first hypothesis weighs as three words because its prenorm_text is counted, not its
         // one-word text. The second contributes the confidence 1 of its aligned word; using its
         // own 0.6 would have given (0.6 + 0.6) / 4 = 0.3.
         const auto& second = log.recognizer_segment(0).hypothesis(1);
         EXPECT_FLOAT_EQ(second.recognizer_cost(), 3);
         // The input gives this hypothesis no am_cost of its own, yet the field is present: having
         // an alignment is what makes the costs be written.
         EXPECT_TRUE(second.has_am_cost());
         EXPECT_EQ(log.top_hypothesis().prenorm_hypothesis(), "x y z");
         // The merged result holds only the top hypothesis.
         EXPECT_EQ(log.hypothesis_size(), 0);
       }},
      {"costs: an aligned hypothesis's own, 0 without them and on the merged top",
       {Result("start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'b' "
               "word_align { frame_duration: 0 total_cost: 0 am_cost: 0 "
               "lm_cost: 0 Segment { start: 0 end: 1 cost: 0 am_cost: 0 "
               "lm_cost: 0 ilabel: 0 olabel: 1 ilabel_str: '' olabel_str: 'b' confidence: 1 } } "
               "total_cost: 1110.2357 am_cost: 1000 lm_cost: 110.2357 } "
               // An RNN-T hypothesis: a cost but no alignment.
               "hypothesis { text: 'c' total_cost: 7 } "
               // The decoder's own: its costs only in the alignment.
               "hypothesis { text: 'd' word_align { frame_duration: 0 total_cost: 9 "
               "am_cost: 9 lm_cost: 0 } }")},
       [](const RecognizerLog& log) {
         // The alignment's own costs are all 0 here, so these values can only come from the
         // hypothesis's cost fields.
         const auto& aligned = log.recognizer_segment(0).hypothesis(0);
         EXPECT_FLOAT_EQ(aligned.recognizer_cost(), 1110.2357f);
         EXPECT_FLOAT_EQ(aligned.am_cost(), 1000);
         EXPECT_FLOAT_EQ(aligned.lm_cost(), 110.2357f);
         // Without an alignment no cost is written, so the total_cost of 7 does not reach the log.
         const auto& rnnt = log.recognizer_segment(0).hypothesis(1);
         EXPECT_FALSE(rnnt.has_recognizer_cost());
         EXPECT_FALSE(rnnt.has_am_cost());
         // The 9 inside the alignment is not used. The alignment makes the field present, and the
         // hypothesis's unset total_cost supplies the 0.
         const auto& decoded = log.recognizer_segment(0).hypothesis(2);
         EXPECT_TRUE(decoded.has_recognizer_cost());
         EXPECT_EQ(decoded.recognizer_cost(), 0);
         // The top hypothesis comes from the merge, which does not carry costs over: the fields
         // are present but 0, although the segment it was made from has 1110.2357.
         const auto& top = log.top_hypothesis();
         EXPECT_EQ(top.hypothesis(), "b");
         EXPECT_TRUE(top.has_recognizer_cost());
         EXPECT_EQ(top.recognizer_cost(), 0);
         EXPECT_EQ(top.am_cost(), 0);
         EXPECT_EQ(top.lm_cost(), 0);
       }},
      {"combined result wins over the merge; n-best and alternates logged",
       {Result("start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'seg' "
               "scrubbed_text: 'seg' alternates { max_span_length: 1 span { "
               "start: 0 length: 1 alternates { text: 'sag' confidence: 0.1 } "
               "} } } phoneme: 's' phoneme: 'e'"),
        Item<RecognitionEvent>(
            "combined_result { start_time_usec: 0 end_time_usec: 3000 "
            "hypothesis { text: 'top' augmentation_source: 3 } "
            "hypothesis { text: 'second' scrubbed_text: '***' "
            "augmentation_source: 3 } "
            "rescoring_modified_lattice: true "
            "top_hypothesis_contains_hotword: true }")},
       [](const RecognizerLog& log) {
         // The segment alone would have given 'seg'; the combined result takes precedence for the
         // top hypothesis and for the duration, where 3000 usec become 3 ms.
         EXPECT_EQ(log.top_hypothesis().hypothesis(), "top");
         EXPECT_EQ(log.top_hypothesis().augmentation_source(), 3);
         EXPECT_EQ(log.total_audio_duration_ms(), 3);
         // The list holds only what follows the top hypothesis, so two combined hypotheses leave
         // one entry.
         ASSERT_EQ(log.hypothesis_size(), 1);
         // Where scrubbed_text differs from the text, it is logged in its place and the entry is
         // marked as redacted.
         EXPECT_EQ(log.hypothesis(0).hypothesis(), "***");
         EXPECT_TRUE(log.hypothesis(0).is_redacted());
         // Both inputs carry source 3, but only the top hypothesis passes it on.
         EXPECT_FALSE(log.hypothesis(0).has_augmentation_source());
         EXPECT_TRUE(log.rescoring_log().rescoring_modified_lattice());
         EXPECT_TRUE(log.preamble_contains_hotword());
         // Phonemes come from the segment's result even though a combined result exists, joined
         // with single spaces.
         EXPECT_EQ(log.phonemes(), "s e");
         const auto& seg_hyp = log.recognizer_segment(0).hypothesis(0);
         // A scrubbed_text equal to the text has hidden nothing, so it does not count as
         // redaction.
         EXPECT_FALSE(seg_hyp.is_redacted());
         ASSERT_EQ(seg_hyp.alternates().span_size(), 1);
         EXPECT_EQ(seg_hyp.alternates().max_span_length(), 1);
         EXPECT_FALSE(seg_hyp.alternates().has_unit());
         EXPECT_EQ(seg_hyp.alternates().span(0).alternates(0).text(), "sag");
         // The 0.1 belongs to the alternate inside the span. The span was given no confidence, and
         // an absent value must not turn into a logged default.
         EXPECT_FALSE(seg_hyp.alternates().span(0).has_confidence());
       }},
      {"a failed merge leaves the top hypothesis out",
       {Result("start_time_usec: 0 end_time_usec: 100 hypothesis { text: 'a' }"),
        Result("start_time_usec: 50 end_time_usec: 200 hypothesis { text: 'b' }")},
       [](const RecognizerLog& log) {
         // The second result starts at 50, before the first ends at 100, so the merge fails. With
         // no top hypothesis the status is no match, although both segments have text and are
         // still logged.
         EXPECT_FALSE(log.has_top_hypothesis());
         EXPECT_EQ(log.recognizer_status(), RecognizerLog::COMPLETE_NO_MATCH);
         EXPECT_EQ(log.recognizer_segment_size(), 2);
       },
       ANDROID_LOG_WARN, "Failed to merge results for logging:\n"},
      {"word confidences of the top hypothesis",
       {Result("start_time_usec: 0 end_time_usec: 1 hypothesis { text: 'hi' "
               "word_align { frame_duration: 0 total_cost: 0 am_cost: 0 "
               "lm_cost: 0 Segment { start: 0 end: 1 cost: 0 am_cost: 0 "
               "lm_cost: 0 ilabel: 0 olabel: 1 ilabel_str: '' olabel_str: 'hi' "
               "confidence: 0.75 } } word_conf_feature { lat_posterior: 0.5 } }")},
       [](const RecognizerLog& log) {
         // The confidence is read from the alignment's segment and the posterior from
         // word_conf_feature, giving one entry of each for the single word.
         ASSERT_EQ(log.top_hypothesis().word_confidence_size(), 1);
         EXPECT_FLOAT_EQ(log.top_hypothesis().word_confidence(0), 0.75f);
         EXPECT_FLOAT_EQ(log.top_hypothesis().word_lattice_posterior(0), 0.5f);
       }},
      {"unmapped audio encodings stay unset",
       {Session("type: OGG_OPUS sample_rate: 16000 preamble_type: OGG_VORBIS"),
        Session("preamble_type: AMR_WB")},
       [](const RecognizerLog& log) {
         // An encoding that has no counterpart in the log leaves only its own field unset; the
         // sample rate from the same item is still copied.
         EXPECT_FALSE(log.has_audio_encoding());
         EXPECT_FLOAT_EQ(log.sample_rate(), 16000);
         // Neither item gives a channel count, yet 1 is logged for both kinds of audio. This needs
         // session parameters to be present: the first row of the table has none and leaves the
         // counts unset.
         EXPECT_EQ(log.channel_count(), 1);
         EXPECT_EQ(log.preamble_channel_count(), 1);
         // The second item's preamble type takes effect after the first one's could not be mapped.
         // The sample rate of 16000 also shows that a later item without a field does not erase
         // it.
         EXPECT_EQ(log.preamble_audio_encoding(), RecognizerLog::AMR_WB);
         EXPECT_FALSE(log.has_preamble_sample_rate());
       },
       ANDROID_LOG_ERROR, "Unrecognizable audio encoding: 10"},
      {"request start without end",
       {Item<LoggedMetaData>("request_start_time_ms: 1000")},
       [](const RecognizerLog& log) {
         EXPECT_EQ(log.start_time_ms(), 1000);
         EXPECT_FALSE(log.has_request_duration_ms());
       }},
      {"request times: the last ones seen",
       {Item<LoggedMetaData>("request_start_time_ms: 1000 request_end_time_ms: 9000"),
        Item<LoggedMetaData>("request_end_time_ms: 1500")},
       [](const RecognizerLog& log) {
         // The second item has no start time, so the 1000 of the first one stays. Its end time
         // replaces 9000, which makes the duration 1500 - 1000 = 500.
         EXPECT_EQ(log.start_time_ms(), 1000);
         EXPECT_EQ(log.request_duration_ms(), 500);
       }},
      {"request start below 1 is not logged",
       {Item<LoggedMetaData>("request_start_time_ms: 0 request_end_time_ms: 9")},
       [](const RecognizerLog& log) {
         // A start of 0 is treated as missing, and without a start the duration cannot be logged
         // either, even though an end time is there.
         EXPECT_FALSE(log.has_start_time_ms());
         EXPECT_FALSE(log.has_request_duration_ms());
       }},
      {"metadata fields, later items overwrite",
       {Item<LoggedMetaData>(
            "spoken_language: 'en' additional_spoken_language: 'de' "
            "noise_suppressor_used: true recognizer_name: SEARCH "
            "recognizer_model_version: 7 recognizer_context { label: 'l' }"),
        Item<LoggedMetaData>(
            "spoken_language: 'fr' additional_spoken_language: 'it' "
            "recognizer_context { hint: 'h' } condition: 'c'")},
       [](const RecognizerLog& log) {
         EXPECT_EQ(log.spoken_language(), "fr");
         // The additional language is an exception to the overwriting: the first item's 'de' is
         // kept, and 'it' neither replaces it nor is appended.
         ASSERT_EQ(log.additional_spoken_language_size(), 1);
         EXPECT_EQ(log.additional_spoken_language(0), "de");
         EXPECT_TRUE(log.noise_canceler_enabled());
         EXPECT_EQ(log.name(), RecognizerLog::SEARCH);
         EXPECT_EQ(log.lang_pack().recognizer_model_version(), 7);
         // A message field is replaced as a whole, not merged, so the label set by the first item
         // is gone once the second one brings only a hint.
         EXPECT_FALSE(log.recognizer_context().has_label());
         EXPECT_EQ(log.recognizer_context().hint(), "h");
         EXPECT_EQ(log.condition(), "c");
       }},
      {"scrubbed and prenorm text together: logged, prenorm left out",
       {Result("start_time_usec: 0 end_time_usec: 1 hypothesis { "
               "text: 'call bob' scrubbed_text: 'call ***' "
               "prenorm_text: 'call bob' }")},
       [](const RecognizerLog& log) {
         // The prenorm text still has the words that the scrubbed text masks, so logging it beside
         // the redacted text would reveal them. It must be missing both in the segment and in the
         // top hypothesis.
         const auto& h = log.recognizer_segment(0).hypothesis(0);
         EXPECT_EQ(h.hypothesis(), "call ***");
         EXPECT_TRUE(h.is_redacted());
         EXPECT_FALSE(h.has_prenorm_hypothesis());
         EXPECT_FALSE(log.top_hypothesis().has_prenorm_hypothesis());
         EXPECT_EQ(log.top_hypothesis().hypothesis(), "call ***");
       },
       ANDROID_LOG_ERROR, "both scrubbed_text and prenorm_text"},
      {"augmentation source alone counts as a match",
       {Result("start_time_usec: 0 end_time_usec: 1"),
        Item<RecognitionEvent>("combined_result { start_time_usec: 0 "
                               "end_time_usec: 1 hypothesis { text: '' "
                               "augmentation_source: 2 } }")},
       [](const RecognizerLog& log) {
         // The hypothesis text is empty here, so the augmentation source is the only thing that
         // turns the status into a success.
         EXPECT_EQ(log.recognizer_status(), RecognizerLog::COMPLETE_SUCCESS);
       }},
      {"search values: present fields only, the decoder's over the search's, "
       "later items overwrite",
       {SearchParams("max_arcs: 500 local_beam: 12 word_pen: 1.5 "
                     "lm_weight: 7 gauss_selection_centroids: 64",
                     "fst_search_params { local_beam: 9 }"),
        SearchParams("", "fst_search_params { lm_weight: 3 }"),
        SearchParams("", "decoder_type: FST_SEARCH"),
        SearchParams("word_pen: 2.5", "")},
       [](const RecognizerLog& log) {
         // Only the first item's search parameters have this field, and the three later items
         // leave it alone.
         EXPECT_EQ(log.decoder_max_arcs(), 500);
         // Both extensions of the first item set the beam; the decoder's 9 wins over the search's
         // 12.
         EXPECT_FLOAT_EQ(log.decoder_local_beam(), 9.0f);
         // The last item's 2.5 replaces the 1.5 from the first. The item between them that has
         // only a decoder type changes nothing.
         EXPECT_FLOAT_EQ(log.decoder_word_pen(), 2.5f);
         // The first item sets 7 through the search parameters and the second sets 3 through the
         // decoder's.
         EXPECT_FLOAT_EQ(log.decoder_lm_weight(), 3.0f);
         EXPECT_EQ(log.decoder_gaussian_selection_centroids(), 64);
       }},
      {"search values: defaults of an empty message are not copied",
       {SearchParams("lattice_beam: 4", "fst_search_params { }")},
       [](const RecognizerLog& log) {
         // An empty fst_search_params message is present but has no field set. Copying from it
         // without checking each field would make these fields present with default values.
         EXPECT_FALSE(log.has_decoder_max_arcs());
         EXPECT_FALSE(log.has_decoder_local_beam());
         EXPECT_FALSE(log.has_decoder_word_pen());
         EXPECT_FALSE(log.has_decoder_lm_weight());
         EXPECT_FALSE(log.has_decoder_gaussian_selection_centroids());
       }},
      {"frame-log mode: frames become features, audio is not logged",
       {Item<FrameLog>("feature_name: 'f' features: [1, 2, 3]"),
        Item<AudioEvent>("data: 'ab'"),
        Item<FrameLog>("feature_name: 'f' features: [4, 5, 6]")},
       [](const RecognizerLog& log) {
         // The audio item between the two frames does not interrupt the features: both frames are
         // collected in order, and the dimension is the number of values in each.
         ASSERT_TRUE(log.has_features());
         EXPECT_EQ(log.features().feature_type(),
                   speech::logs::AudioFeatureLog::FILTER_BANK);
         EXPECT_EQ(log.features().frame_dimension(), 3);
         ASSERT_EQ(log.features().frame_data_size(), 2);
         EXPECT_EQ(log.features().frame_data(1).value(0), 4.0f);
         EXPECT_EQ(log.features().frame_data(1).value(2), 6.0f);
         EXPECT_FALSE(log.has_waveform());
       },
       0, "", true},
      {"frame-log mode: a frame of another dimension drops the features",
       {Item<FrameLog>("features: [1, 2]"), Item<FrameLog>("features: [3, 4]"),
        Item<FrameLog>("features: [5]"), Item<FrameLog>("features: [6, 7]")},
       [](const RecognizerLog& log) { EXPECT_FALSE(log.has_features()); },
       ANDROID_LOG_ERROR, "FrameLog mismatched for frame: 2", true},
      {"frame-log mode without frame logs: no features",
       {Item<AudioEvent>("data: 'ab'")},
       [](const RecognizerLog& log) {
         // Without frames the features stay unset rather than present and empty, and the audio is
         // not used as a fallback.
         EXPECT_FALSE(log.has_features());
         EXPECT_FALSE(log.has_waveform());
       },
       0, "", true},
      {"audio mode ignores frame logs",
       {Item<FrameLog>("features: [1]")},
       [](const RecognizerLog& log) { EXPECT_FALSE(log.has_features()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the log is created, and each row gets a new one, so a line
    // from an earlier row cannot satisfy a later one.
    LogCapture capture(c.log_prio);
    RecognizerLog log;
    CreateRecognizerLog(c.frame_log_mode, c.snapshot, &log);
    // A failed ASSERT inside `check` returns only from that function, so the log line and the
    // remaining rows are still tested.
    c.check(log);
    if (c.log_prio != 0) {
      EXPECT_TRUE(capture.Contains(c.log_line)) << c.log_line;
    }
  }
}

// For the types that can be mapped, the number is the same in both enums, so the result is
// compared with the input directly.
TEST(ConvertAudioEncodingTest, MapsEqualValues) {
  for (int type : {0, 1, 2, 3, 4, 5, 6, 8, 9}) {
    RecognizerLog::AudioEncodingType out = RecognizerLog::OGG_OPUS;
    EXPECT_TRUE(ConvertAudioEncoding(
        static_cast<RecognizerSessionParams::AudioType>(type), &out));
    EXPECT_EQ(out, type);
  }
  // Types without a counterpart return false, report their number and leave the output as it was,
  // which the preset FLAC makes visible.
  for (int type : {7, 10, 11}) {
    LogCapture capture(ANDROID_LOG_ERROR);
    RecognizerLog::AudioEncodingType out = RecognizerLog::FLAC;
    EXPECT_FALSE(ConvertAudioEncoding(
        static_cast<RecognizerSessionParams::AudioType>(type), &out));
    EXPECT_EQ(out, RecognizerLog::FLAC);
    EXPECT_TRUE(capture.Contains("Unrecognizable audio encoding: " +
                                 std::to_string(type)));
  }
}

}  // namespace
}  // namespace vesko
