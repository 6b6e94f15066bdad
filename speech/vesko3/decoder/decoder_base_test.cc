/*
 * Checks how DecoderBase takes frames in, when it decodes them, and how it turns a result into
 * partial results, final results and events. BatchScoreCache decides when frames are ready,
 * TestDecoder takes the place of the search, and ScriptedResult supplies a fixed phone alignment,
 * so no model or audio is needed. The fixture stores the cache and a small symbol table in a
 * resource manager, and a decoder finds both there by name during Init. A test then calls Reset,
 * adds frames and flushes with DecodeAll, and reads the outcome from the decoder's accessors and
 * from what the scripted classes recorded. Padded word alignments and AnalyzeSilence are tested
 * without a decoder.
 */
#include "speech/vesko3/decoder/decoder_base.h"

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/resource_manager.h"

namespace vesko {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Scores nothing; reports frames ready in batches of 3 (all of them when
// flushing) and records the current-frame calls.
class BatchScoreCache : public speech::ScoreCacheInterface {
 public:
  void Reset() override { ++resets; }
  float GetScore(int32_t, int32_t) override { return 0; }
  // Integer division rounds down to whole batches: 5 buffered frames give 5 / 3 * 3 = 3 ready, 6
  // give 6, and a flush at 7 gives all 7.
  int32_t NumFramesReady(bool final, int32_t num_input_frames) override {
    return final ? num_input_frames : num_input_frames / 3 * 3;
  }
  int32_t NumStates() const override { return 1; }
  void SetCurrentFrame(int32_t frame) override { current_frames.push_back(frame); }
  void SetFeatureSource(speech::FeatureInterface<float>* s) override { source = s; }
  int32_t IntegerScoreScale() const override { return 1; }
  bool UsesIntegerScores() const override { return false; }
  // Fails from frame fail_from on.
  Res FrameStatus() const override {
    // The verdict follows the newest SetCurrentFrame call, so the status is fine until a frame has
    // been set. Because fail_from is not cleared here, a retry of the same frame fails again,
    // unlike TestDecoder's one-time failure.
    if (fail_from >= 0 && !current_frames.empty() && current_frames.back() >= fail_from) {
      return Res(STREAM_INVALID_FRAME_DIMENSION, "frame does not fit");
    }
    return Res();
  }

  int resets = 0;
  // A negative value means that no frame fails.
  int32_t fail_from = -1;
  std::vector<int32_t> current_frames;
  speech::FeatureInterface<float>* source = nullptr;
};

// A result with a given phone alignment (or none).
class ScriptedResult : public DecoderResult {
 public:
  ScriptedResult(const nlp_fst::SymbolTable* symbols, int32_t frames,
                 int32_t period, std::unique_ptr<speech::Alignment> phones)
      : DecoderResult(symbols, frames, period, 0), phones_(std::move(phones)) {}
  std::unique_ptr<DecoderLattice> GetLattice() override { return nullptr; }
  std::unique_ptr<speech::Alignment> BuildPhoneAlignment() override {
    // Hands the alignment over, so a second call would return null. Tests that ask one result for
    // several things therefore rely on DecoderResult keeping what it got the first time.
    return std::move(phones_);
  }
  std::unique_ptr<speech::Alignment> BuildStateAlignment() override {
    return nullptr;
  }

 private:
  std::unique_ptr<speech::Alignment> phones_;
};

// A decoder whose search records the frames it is given, fails once at
// fail_at, and reports the silence fields set in `silence`.
class TestDecoder : public DecoderBase {
 public:
  Res FinishSearch() override { return Res::OK(); }
  Res PrepareParams(const ResourceManager&, DecoderParams*) override {
    return Res::OK();
  }
  Res InitDecoder(const ResourceManager&, const DecoderParams&,
                  speech::ScoreCacheInterface*) override {
    return Res::OK();
  }
  void ResetSearch() override { ++search_resets; }
  Res DecodeFrame(int32_t frame, int64_t time) override {
    // Recorded before the failure check, so a frame that fails and is tried again shows up twice
    // in decoded.
    decoded.emplace_back(frame, time);
    if (frame == fail_at) {
      // Clearing fail_at makes the failure happen once; the retry of the same frame then succeeds.
      fail_at = -1;
      return Res(GENERIC_STREAM_FAILURE, "scripted failure");
    }
    return Res::OK();
  }
  // The tests build a ScriptedResult themselves and pass it to the Make* methods, so nothing is
  // needed from here.
  std::unique_ptr<DecoderResult> GetResult(bool, bool) override { return nullptr; }
  bool FillSilenceInfo(DecoderResult*, DecoderEvent* event) override {
    // last_segment_frames doubles as the switch: until a test sets it, this decoder says it cannot
    // tell silence.
    if (!silence.has_last_segment_frames()) return false;
    event->MergeFrom(silence);
    return true;
  }
  bool UseStabilityBinner() const override { return binner; }
  bool PadPartialAlignment() const override { return true; }
  bool UsesFloatScores(const DecoderParams&) const override { return true; }

  int search_resets = 0;
  int fail_at = -1;
  bool binner = false;
  DecoderEvent silence;
  std::vector<std::pair<int32_t, int64_t>> decoded;
};

// One phone spanning frames start up to but not including end. An olabel of 0 means that the phone
// carries no word label.
speech::Segment Seg(int32_t start, int32_t end, int32_t ilabel,
                    int32_t olabel = 0) {
  speech::Segment s;
  s.start = start;
  s.end = end;
  s.ilabel = ilabel;
  s.olabel = olabel;
  return s;
}

std::unique_ptr<speech::Alignment> Phones(const std::vector<speech::Segment>& segments) {
  auto alignment = std::make_unique<speech::Alignment>();
  // The word label sits on the last phone of its word, so unlabelled phones before it belong to
  // the same word. With segments (0, 10, olabel 0) and (10, 25, olabel 1), word 1 covers frames 0
  // to 25.
  alignment->word_label_position = AlignmentProto::WORD_FINAL;
  for (const speech::Segment& s : segments) alignment->AddSegment(s);
  return alignment;
}

class DecoderBaseTest : public ::testing::Test {
 protected:
  DecoderBaseTest() {
    cache_ = std::make_shared<BatchScoreCache>();
    // std::any matches the exact stored type only, so the pointer is converted to one of the
    // interface type first. A shared_ptr<BatchScoreCache> would not be found as a score cache.
    manager_.StoreResource("cache",
                           std::any(std::shared_ptr<speech::ScoreCacheInterface>(cache_)));
    auto symbols = std::make_shared<nlp_fst::SymbolTable>();
    symbols->AddSymbol("<epsilon>", 0);
    symbols->AddSymbol("hello", 1);
    symbols->AddSymbol("world", 2);
    // This label and {pause} are real symbols that must not appear in result text; together with
    // label 0 they form the expected non-display set.
    symbols->AddSymbol("<s>", 3);
    symbols->AddSymbol("{pause}", 4);
    symbols_ = symbols.get();
    manager_.StoreResource(
        "words", std::any(std::shared_ptr<const nlp_fst::SymbolTable>(symbols)));
    params_.set_score_cache_ref("cache");
    params_.set_symbol_table_ref("words");
    // Also the frame buffer's capacity. Four holds a full batch of 3 plus one more frame, which
    // the retry test needs: after frame 6 arrives the buffer holds 3 to 6, so frame 4 can still be
    // decoded again.
    params_.set_num_batch_frames(4);
  }

  // Tests that change params_ must do so before this call, since Init copies them. It returns void
  // because the ASSERT macros require that.
  void InitAndReset() {
    ASSERT_TRUE(decoder_.Init(&manager_, params_).ok());
    decoder_.Reset();
  }

  // The time is in nanoseconds. The single feature value does not matter, as the cache scores
  // every frame 0.
  static std::shared_ptr<const Frame> FrameAt(int64_t time) {
    auto frame = std::make_shared<Frame>();
    frame->timestamp = time;
    frame->SetDimension(1);
    return frame;
  }

  // Members are destroyed in reverse order, so decoder_ goes before the manager and the cache
  // whose objects it points to. Keep decoder_ declared after them.
  ResourceManager manager_;
  std::shared_ptr<BatchScoreCache> cache_;
  const nlp_fst::SymbolTable* symbols_ = nullptr;
  DecoderParams params_;
  TestDecoder decoder_;
};

TEST_F(DecoderBaseTest, InitRefusesWhatItCannotRunWith) {
  struct Case {
    const char* name;
    bool with_manager;
    void (*edit)(DecoderParams*);
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"no manager", false, [](DecoderParams*) {}, INITIALIZATION_ERROR,
       "resource manager"},
      {"no symbols", true, [](DecoderParams* p) { p->clear_symbol_table_ref(); },
       INITIALIZATION_ERROR, "Invalid DecoderParams - symbol_table_ref not set"},
      {"no batch frames", true, [](DecoderParams* p) { p->set_num_batch_frames(0); },
       INITIALIZATION_ERROR, "frame_buffer_size_ > 0"},
      {"unknown cache", true, [](DecoderParams* p) { p->set_score_cache_ref("x"); },
       RESOURCE_NOT_DEFINED, "Resource 'x' not defined"},
      {"cache of another type", true,
       [](DecoderParams* p) { p->set_score_cache_ref("words"); },
       RESOURCE_TYPE_MISMATCH, "Error retrieving resource words"},
      {"deprecated cache with a zero lm_weight", true,
       [](DecoderParams* p) {
         // Without a reference, Init creates the score cache the deprecated way, and the zero
         // weight is refused there.
         p->clear_score_cache_ref();
         p->set_lm_weight(0);
       },
       INITIALIZATION_ERROR, "scale must be finite and positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the parameters and gets a new decoder, because Init may run
    // only once per decoder.
    DecoderParams params = params_;
    c.edit(&params);
    TestDecoder decoder;
    Res status = decoder.Init(c.with_manager ? &manager_ : nullptr, params);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(status.Message(), HasSubstr(c.text));
  }
}

TEST_F(DecoderBaseTest, DeprecatedScoreCacheCreation) {
  params_.clear_score_cache_ref();
  params_.set_use_separate_scorer(true);
  InitAndReset();
  ASSERT_NE(decoder_.score_cache(), nullptr);
  // The cache must be one the decoder made, even though the manager still holds the fixture's
  // cache under its name.
  EXPECT_NE(decoder_.score_cache(), cache_.get());
  EXPECT_TRUE(decoder_.score_cache()->IsPassThrough());
}

TEST_F(DecoderBaseTest, NonDisplayLabelsAndResetState) {
  InitAndReset();
  // The labels come from a std::set, so they are compared in ascending order.
  EXPECT_THAT(decoder_.non_display_labels(), ElementsAre(0, 3, 4));
  // A count of exactly 1 after Init and Reset shows that Init alone does not reset the search; the
  // same goes for the cache in the next check.
  EXPECT_EQ(decoder_.search_resets, 1);
  EXPECT_EQ(cache_->resets, 1);
  EXPECT_EQ(cache_->source, decoder_.frame_buffer());
  EXPECT_EQ(decoder_.frame_buffer()->capacity(), 4);
  EXPECT_EQ(decoder_.search_statistics().current_frame(), -1);
  EXPECT_EQ(decoder_.frame_period_ms(), -1);
}

TEST_F(DecoderBaseTest, DecodesInBatchesAndRetriesAFailedFrame) {
  InitAndReset();
  decoder_.fail_at = 4;
  const int64_t ms = 1000000;
  // Frames 0 to 4 arrive, but only the first batch of 3 is ready, so frames 3 and 4 wait in the
  // buffer.
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(decoder_.AddFrame(FrameAt(k * 10 * ms)).ok());
  EXPECT_EQ(decoder_.frames_decoded(), 3);
  // Frame 5 completes the second batch; frame 4 fails and stops the loop.
  Res status = decoder_.AddFrame(FrameAt(50 * ms));
  EXPECT_EQ(status.code(), GENERIC_STREAM_FAILURE);
  EXPECT_EQ(decoder_.frames_decoded(), 4);
  // The next call starts again with frame 4; the flush takes the rest.
  ASSERT_TRUE(decoder_.AddFrame(FrameAt(60 * ms)).ok());
  // Seven frames have arrived and two batches are ready, so this call decodes 4 and 5; frame 6 has
  // to wait for the flush.
  EXPECT_EQ(decoder_.frames_decoded(), 6);
  ASSERT_TRUE(decoder_.DecodeAll().ok());
  EXPECT_EQ(decoder_.frames_decoded(), 7);
  std::vector<int32_t> frames;
  for (const auto& d : decoder_.decoded) frames.push_back(d.first);
  EXPECT_THAT(frames, ElementsAre(0, 1, 2, 3, 4, 4, 5, 6));
  // The cache is told the current frame for the failed attempt too, so its list matches the
  // search's, with frame 4 twice.
  EXPECT_THAT(cache_->current_frames, ElementsAre(0, 1, 2, 3, 4, 4, 5, 6));
  EXPECT_THAT(decoder_.decoded.back(), Pair(6, 60 * ms));
  EXPECT_EQ(decoder_.current_frame_time(), 60 * ms);
  EXPECT_EQ(decoder_.frame_period_ms(), 10);

  // A new segment counts from 0 again.
  decoder_.Reset();
  EXPECT_EQ(decoder_.frames_decoded(), 0);
  EXPECT_EQ(decoder_.current_frame_time(), 0);
  EXPECT_EQ(decoder_.frame_buffer()->NumFrames(), 0);
}

TEST_F(DecoderBaseTest, AFrameTheCacheCannotScoreStopsDecoding) {
  InitAndReset();
  cache_->fail_from = 1;
  // Two frames do not fill a batch, so nothing is decoded and both calls succeed; the third starts
  // the loop that meets the failure.
  for (int k = 0; k < 2; ++k) ASSERT_TRUE(decoder_.AddFrame(FrameAt(k)).ok());
  const Res status = decoder_.AddFrame(FrameAt(2));
  EXPECT_EQ(status.code(), STREAM_INVALID_FRAME_DIMENSION);
  EXPECT_STREQ(status.Message(), "frame does not fit");
  // Frame 0 was decoded; frame 1 was searched but does not count.
  EXPECT_EQ(decoder_.frames_decoded(), 1);
  // Decoding resumes at frame 1, which the cache still rejects, so the flush reports the same
  // error.
  EXPECT_TRUE(decoder_.DecodeAll().Is(STREAM_INVALID_FRAME_DIMENSION));
}

TEST_F(DecoderBaseTest, FramePeriodAndMillisecondFields) {
  struct Case {
    const char* name;
    int64_t step_ns;
    int32_t period_ms;
  };
  // A period of 0 differs from -1: 0.5 ms is a known spacing that rounds down to 0 whole ms, while
  // equal times leave the period unknown. Neither can convert frames to milliseconds.
  const Case cases[] = {
      {"10 ms", 10000000, 10},
      {"equal times", 0, -1},
      {"0.5 ms", 500000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDecoder decoder;
    ASSERT_TRUE(decoder.Init(&manager_, params_).ok());
    decoder.Reset();
    // Three frames fill one batch, so all are decoded without a flush.
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(decoder.AddFrame(FrameAt(1000000000 + k * c.step_ns)).ok());
    }
    EXPECT_EQ(decoder.frame_period_ms(), c.period_ms);
    decoder.silence.set_last_segment_frames(2);
    decoder.silence.set_last_phone_to_end_frames(1);
    decoder.silence.set_silence_suffix_frames(2);
    ScriptedResult result(symbols_, 3, decoder.frame_period_ms(), nullptr);
    DecoderEvent event = decoder.MakeDecoderEvent(&result);
    // The end time is that of the last decoded frame, from ns to µs: at 10 ms steps, 1020000000 /
    // 1000 = 1020000.
    EXPECT_EQ(event.end_time_usec(), (1000000000 + 2 * c.step_ns) / 1000);
    EXPECT_EQ(event.frames_processed(), 3);
    EXPECT_FALSE(event.has_transcript());
    EXPECT_FALSE(event.has_sentence_end_cost());
    // Millisecond fields are frame counts times the period, for example 2 * 10 = 20, and must stay
    // unset when the period is not positive.
    if (c.period_ms > 0) {
      EXPECT_EQ(event.last_segment_ms(), 2 * c.period_ms);
      EXPECT_EQ(event.last_phone_to_end_ms(), c.period_ms);
      EXPECT_EQ(event.silence_suffix_ms(), 2 * c.period_ms);
    } else {
      EXPECT_FALSE(event.has_last_segment_ms());
      EXPECT_FALSE(event.has_last_phone_to_end_ms());
      EXPECT_FALSE(event.has_silence_suffix_ms());
    }
  }
}

TEST_F(DecoderBaseTest, PaddedWordAlignmentCoversEveryDecodedFrame) {
  // The phones end at frame 40 but the result covers 45 frames, so padding has to add a filler for
  // the last 5.
  ScriptedResult result(symbols_, 45, 10,
                        Phones({Seg(0, 10, 7), Seg(10, 25, 8, 1),
                                Seg(25, 40, 9, 2)}));
  const speech::Alignment* plain = result.GetWordAlignment(false);
  const speech::Alignment* padded = result.GetWordAlignment(true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(padded, nullptr);
  ASSERT_EQ(plain->num_segments(), 2);
  EXPECT_EQ(plain->segments()[0].start, 0);
  EXPECT_EQ(plain->segments()[0].olabel_str, "hello");
  EXPECT_EQ(plain->segments()[1].end, 40);
  ASSERT_EQ(padded->num_segments(), 3);
  const speech::Segment& filler = padded->segments()[2];
  EXPECT_EQ(filler.start, 40);
  EXPECT_EQ(filler.end, 45);
  EXPECT_EQ(filler.olabel, 0);
  EXPECT_EQ(filler.cost, 0);
  EXPECT_FLOAT_EQ(padded->frame_duration, 0.01f);
  // Built once: the same object comes back.
  EXPECT_EQ(result.GetWordAlignment(true), padded);
}

TEST_F(DecoderBaseTest, ResultsWithoutPhoneAlignment) {
  InitAndReset();
  ASSERT_TRUE(decoder_.AddFrame(FrameAt(20000000)).ok());
  // One frame is less than a batch, so only the flush decodes it.
  ASSERT_TRUE(decoder_.DecodeAll().ok());
  ScriptedResult result(symbols_, 1, -1, nullptr);
  // Starts as true so that the later check proves the call wrote false.
  bool changed = true;
  PartialResult partial;
  EXPECT_FALSE(decoder_.MakePartialResult(true, &result, &changed, &partial));
  EXPECT_FALSE(changed);
  RecognitionResult recognition;
  EXPECT_FALSE(decoder_.MakeRecognitionResult(&result, &recognition));
  // The times are filled even though no hypothesis can be made. Start and end agree because a
  // single frame was decoded.
  EXPECT_EQ(recognition.start_time_usec(), 20000);
  EXPECT_EQ(recognition.end_time_usec(), 20000);
  EXPECT_EQ(recognition.hypothesis_size(), 0);
}

TEST_F(DecoderBaseTest, PartialAndFinalResultsOfWords) {
  params_.set_output_partial_alignments(true);
  InitAndReset();
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(decoder_.AddFrame(FrameAt(k * 10000000)).ok());
  ASSERT_TRUE(decoder_.DecodeAll().ok());
  ScriptedResult result(symbols_, 6, 10,
                        Phones({Seg(0, 2, 7, 3), Seg(2, 4, 8, 1), Seg(4, 6, 9, 2)}));
  bool changed = false;
  PartialResult partial;
  ASSERT_TRUE(decoder_.MakePartialResult(false, &result, &changed, &partial));
  EXPECT_TRUE(changed);
  EXPECT_EQ(partial.end_time_usec(), 50000);
  // The leading <s> is left out of the text parts but keeps its segment in the word alignment,
  // hence 2 parts and 3 segments. From the second part on, the text carries its own leading space,
  // so the parts join to "hello world".
  ASSERT_EQ(partial.part_size(), 2);
  EXPECT_EQ(partial.part(0).text(), "hello");
  EXPECT_EQ(partial.part(1).text(), " world");
  EXPECT_EQ(partial.word_align().segment_size(), 3);
  EXPECT_FALSE(partial.has_lattice_fst());

  RecognitionResult recognition;
  ASSERT_TRUE(decoder_.MakeRecognitionResult(&result, &recognition));
  ASSERT_EQ(recognition.hypothesis_size(), 1);
  EXPECT_EQ(recognition.hypothesis(0).text(), "hello world");
  EXPECT_EQ(recognition.hypothesis(0).word_align().segment_size(), 3);
  EXPECT_EQ(recognition.hypothesis(0).phone_align().segment_size(), 3);
  EXPECT_FALSE(recognition.has_lattice_fst());
}

TEST_F(DecoderBaseTest, OnlyNonDisplayWordsMakeNoPart) {
  for (bool binner : {false, true}) {
    SCOPED_TRACE(binner ? "binner" : "no binner");
    TestDecoder decoder;
    decoder.binner = binner;
    ASSERT_TRUE(decoder.Init(&manager_, params_).ok());
    decoder.Reset();
    ASSERT_TRUE(decoder.AddFrame(FrameAt(0)).ok());
    ASSERT_TRUE(decoder.DecodeAll().ok());
    ScriptedResult result(symbols_, 4, -1,
                          Phones({Seg(0, 2, 7, 3), Seg(2, 4, 8, 4)}));
    bool changed = false;
    PartialResult partial;
    ASSERT_TRUE(decoder.MakePartialResult(false, &result, &changed, &partial));
    EXPECT_EQ(partial.part_size(), 0);
    // The binner saw nothing before either, so nothing changed for it.
    EXPECT_EQ(changed, !binner);
  }
}

TEST(AnalyzeSilenceTest, Table) {
  const int32_t a = 5, b = 6, s = 9;
  struct Case {
    const char* name;
    std::vector<int32_t> labels;
    bool contains_speech;
    // The remaining fields; unset for the empty alignment.
    int32_t silence_suffix, last_segment, last_phone_to_end, num_phones;
  };
  // Segment k spans frames [10k, 10k + 10).
  const Case cases[] = {
      {"a b s 0 s", {a, b, s, 0, s}, true, 30, 30, 30, 2},
      {"s s", {s, s}, false, 20, 20, 20, 0},
      {"empty", {}, false, 0, 0, 0, 0},
      {"0 0", {0, 0}, false, 0, 20, 20, 0},
      {"a s", {a, s}, true, 10, 10, 10, 1},
      {"s a", {s, a}, true, 0, 10, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speech::Alignment alignment;
    for (size_t k = 0; k < c.labels.size(); ++k) {
      alignment.AddSegment(Seg(10 * k, 10 * k + 10, c.labels[k]));
    }
    DecoderEvent event;
    AnalyzeSilence(alignment, s, &event);
    EXPECT_EQ(event.contains_speech(), c.contains_speech);
    if (c.labels.empty()) {
      // Reading an unset protobuf field yields its default of 0, so only the has_ checks can tell
      // unset from zero.
      EXPECT_FALSE(event.has_last_segment_frames());
      EXPECT_FALSE(event.has_num_phones());
      continue;
    }
    EXPECT_EQ(event.silence_suffix_frames(), c.silence_suffix);
    EXPECT_EQ(event.last_segment_frames(), c.last_segment);
    EXPECT_EQ(event.last_phone_to_end_frames(), c.last_phone_to_end);
    EXPECT_EQ(event.num_phones(), c.num_phones);
  }
}

}  // namespace
}  // namespace vesko
