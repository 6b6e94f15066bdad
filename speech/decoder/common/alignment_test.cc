/*
 * Exercises alignments from adding segments through word grouping and transcripts to the message
 * round trip and approximate comparison. Two helpers build the input: one makes a single segment
 * whose costs follow from one number, the other a six-segment alignment with two words. Because
 * their costs and frames are predictable, the expected sums can be worked out by hand. The death
 * tests cover a bad label position, null outputs and segments that carry states.
 */
#include "speech/decoder/common/alignment.h"

#include "base/logging.h"
#include "speech/portable/fst/nlp_fst_light.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/decoder/common/alignment_util.h"

namespace speech {
namespace {

Segment Seg(int32_t start, int32_t end, int32_t olabel, float cost = 1,
            int32_t ilabel = 1) {
  Segment s;
  s.start = start;
  s.end = end;
  s.cost = cost;
  // The two parts add up to the cost, and the fractions 0.75 and 0.25 are exact in binary. Sums
  // over segments therefore keep the same ratio, which the word tests use.
  s.am_cost = cost * 0.75f;
  s.lm_cost = cost * 0.25f;
  s.confidence = 0.5f;
  s.ilabel = ilabel;
  s.olabel = olabel;
  return s;
}

// Six phone segments of frames [10k, 10k+10) with the given word labels.
Alignment PhoneAlignment(AlignmentProto::LabelAlignType position) {
  Alignment a;
  a.word_label_position = position;
  // The words 5 and 7 sit on the second and fifth segments, leaving unlabelled segments before,
  // between and after them.
  const int32_t olabels[] = {0, 5, 0, 0, 7, 0};
  // The costs run from 1 to 6, which makes a word's sum show which segments it absorbed.
  for (int k = 0; k < 6; ++k) a.AddSegment(Seg(10 * k, 10 * k + 10, olabels[k], k + 1));
  return a;
}

TEST(AlignmentTest, AddSegmentSumsCostsButNotConfidence) {
  Alignment a;
  a.AddSegment(Seg(0, 5, 1, 2));
  a.AddSegment(Seg(5, 9, 2, 4));
  EXPECT_FLOAT_EQ(a.total_cost, 6);
  // The part costs are 1.5 + 3 = 4.5 here and 0.5 + 1 = 1.5 below.
  EXPECT_FLOAT_EQ(a.am_cost, 4.5f);
  EXPECT_FLOAT_EQ(a.lm_cost, 1.5f);
  // Shifting is plain addition without a lower limit, so the first start goes from 0 to -2.
  a.ShiftFrames(-2);
  EXPECT_EQ(a.segments()[0].start, -2);
  EXPECT_EQ(a.segments()[1].end, 7);
  EXPECT_FLOAT_EQ(a.total_cost, 6);
}

TEST(AlignmentTest, WordSegmentsFollowLabelPosition) {
  struct Case {
    AlignmentProto::LabelAlignType position;
    // frame ranges and summed costs of the two words, labels 5 and 7
    int32_t start5, end5, start7, end7;
    float cost5, cost7;
  };
  const Case cases[] = {
      // segments 2-4 and 5-6; segment 1 dropped
      {AlignmentProto::WORD_INITIAL, 10, 40, 40, 60, 2 + 3 + 4, 5 + 6},
      {AlignmentProto::UNDEFINED, 10, 40, 40, 60, 2 + 3 + 4, 5 + 6},
      // segments 1-2 and 3-5; segment 6 dropped
      {AlignmentProto::WORD_FINAL, 0, 20, 20, 50, 1 + 2, 3 + 4 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    std::vector<Segment> words;
    PhoneAlignment(c.position).GetWordSegments(&words);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].olabel, 5);
    EXPECT_EQ(words[0].start, c.start5);
    EXPECT_EQ(words[0].end, c.end5);
    EXPECT_FLOAT_EQ(words[0].cost, c.cost5);
    EXPECT_FLOAT_EQ(words[0].am_cost, c.cost5 * 0.75f);
    EXPECT_FLOAT_EQ(words[0].lm_cost, c.cost5 * 0.25f);
    EXPECT_EQ(words[1].olabel, 7);
    EXPECT_EQ(words[1].start, c.start7);
    EXPECT_EQ(words[1].end, c.end7);
    EXPECT_FLOAT_EQ(words[1].cost, c.cost7);
    // The source segments have ilabel 1, but a word must not keep the input label of one segment.
    EXPECT_EQ(words[0].ilabel, 0);
    EXPECT_TRUE(words[0].ilabel_str.empty());
  }
  std::vector<Segment> words;
  PhoneAlignment(AlignmentProto::WORD_INITIAL).GetWordSegments(&words);
  // Confidence is summed over the word's three segments: 3 * 0.5 = 1.5.
  EXPECT_FLOAT_EQ(words[0].confidence, 1.5f);
}

TEST(AlignmentDeathTest, UnknownLabelPositionAborts) {
  Alignment a = PhoneAlignment(AlignmentProto::WORD_INITIAL);
  // The cast yields a value that the switch has no case for, which leads to the fatal default
  // branch.
  a.word_label_position = static_cast<AlignmentProto::LabelAlignType>(3);
  std::vector<Segment> words;
  EXPECT_DEATH(a.GetWordSegments(&words), "Unhandled word_label_position\\(\\) enum");
  // The position is still invalid here, yet the null check is what must fire, since it comes
  // before the switch.
  EXPECT_DEATH(a.GetWordSegments(nullptr), "Check failed: tt != nullptr ");
  EXPECT_DEATH(GetWordAlignment(a, nullptr, nullptr),
               "Check failed: word_align != nullptr ");
}

TEST(AlignmentTest, GetWordAlignmentKeepsSegmentsAndFillsStrings) {
  fst::SymbolTable words("words");
  words.AddSymbol("<eps>", 0);
  words.AddSymbol("hello", 5);
  words.AddSymbol("world", 7);
  Alignment out;
  // The output starts with a segment and a checksum of its own, to show what the call keeps.
  out.AddSegment(Seg(0, 1, 9, 1));
  out.itable_checksum = "kept";
  Alignment source = PhoneAlignment(AlignmentProto::WORD_INITIAL);
  source.frame_duration = 0.01f;
  GetWordAlignment(source, &words, &out);
  // The two words are appended to the segment already present, giving three.
  ASSERT_EQ(out.num_segments(), 3);
  EXPECT_EQ(out.segments()[1].olabel_str, "hello");
  EXPECT_EQ(out.segments()[2].olabel_str, "world");
  // The 1 is the cost of the segment already in the output, not that of the source's first
  // segment, which is dropped. The words add 2 + 3 + 4 = 9 and 5 + 6 = 11.
  EXPECT_FLOAT_EQ(out.total_cost, 1 + 9 + 11);
  EXPECT_FLOAT_EQ(out.frame_duration, 0.01f);
  EXPECT_EQ(out.itable_checksum, "kept");
}

TEST(AlignmentTest, Transcript) {
  Alignment a;
  Segment hello = Seg(0, 12, 5);
  hello.olabel_str = "hello";
  Segment world = Seg(12, 30, 7);
  world.olabel_str = "world";
  // This segment has an input label but no output label, and the next one has the reverse, so each
  // side of the transcript must skip a different segment.
  Segment silent = Seg(30, 31, 0, 1, 3);
  Segment unnamed = Seg(31, 40, 42, 1, 0);
  a.AddSegment(hello);
  a.AddSegment(world);
  EXPECT_EQ(a.GetTranscript(nullptr, false, nullptr, false), "hello world");
  EXPECT_EQ(a.GetTranscript(nullptr, false, nullptr, true),
            "hello[0,12) world[12,30)");
  a.AddSegment(silent);
  a.AddSegment(unnamed);
  // No text anywhere: the number stands in.
  EXPECT_EQ(a.GetTranscript(nullptr, false, nullptr, false), "hello world 42");
  // Exclusion goes by label number, so the word disappears although its stored text is "hello".
  const std::set<int64_t> excluded = {5};
  EXPECT_EQ(a.GetTranscript(nullptr, false, &excluded, false), "world 42");
  // The input side skips the ilabel-0 segment that carries word 42.
  EXPECT_EQ(a.GetTranscript(nullptr, true, nullptr, false), "1 1 3");

  fst::SymbolTable table("words");
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("hi", 5);
  table.AddSymbol("there", 7);
  // The table's texts replace the stored strings "hello" and "world". Label 42 is not in the
  // table, so its number is printed.
  EXPECT_EQ(a.GetTranscript(&table, false, nullptr, false), "hi there 42");
  EXPECT_EQ(Alignment().GetTranscript(&table, false, nullptr, true), "");
}

TEST(AlignmentTest, FillLabelStrings) {
  fst::SymbolTable in("phones");
  in.AddSymbol("aa", 1);
  fst::SymbolTable out("words");
  out.AddSymbol("w", 5);
  Alignment a = PhoneAlignment(AlignmentProto::WORD_INITIAL);
  a.FillLabelStrings(&in, nullptr);
  EXPECT_EQ(a.segments()[1].ilabel_str, "aa");
  // The output table was null, so the output strings stay empty until the second call.
  EXPECT_EQ(a.segments()[1].olabel_str, "");
  a.FillLabelStrings(nullptr, &out);
  EXPECT_EQ(a.segments()[1].olabel_str, "w");
  // Label 0 was not added to this table, so the lookup leaves the string empty.
  EXPECT_EQ(a.segments()[0].olabel_str, "");
}

TEST(AlignmentTest, ProtoRoundTrip) {
  AlignmentProto empty_proto;
  Alignment().ToProto(&empty_proto);
  EXPECT_EQ(empty_proto.segment_size(), 0);
  // Presence is checked because the message must carry these fields even when the alignment holds
  // empty values.
  EXPECT_TRUE(empty_proto.has_itable_checksum());
  EXPECT_TRUE(empty_proto.has_word_label_position());
  EXPECT_TRUE(empty_proto.IsInitialized());

  Alignment a = PhoneAlignment(AlignmentProto::WORD_FINAL);
  a.frame_duration = 0.03f;
  a.itable_checksum = "i";
  a.otable_checksum = "o";
  a.otable_filename = "words.syms";
  (*a.mutable_segments())[2].olabel_str = "x";
  AlignmentProto proto;
  a.ToProto(&proto);
  ASSERT_TRUE(proto.IsInitialized());
  Alignment b;
  EXPECT_EQ(b.ReadFromProto(proto), 0);
  // A tolerance of 0 works because the floats pass through the message unchanged.
  EXPECT_TRUE(a.ApproxEqual(b, 0));

  // Totals are taken from the message, not recomputed.
  proto.set_total_cost(100);
  Alignment c;
  Alignment::FromProto(proto, &c);
  EXPECT_FLOAT_EQ(c.total_cost, 100);
  // The costs 1 to 6 sum to 21, so the totals differ by 100 - 21 = 79: too much for a tolerance of
  // 1, but within 100.
  EXPECT_FALSE(a.ApproxEqual(c, 1));
  EXPECT_TRUE(a.ApproxEqual(c, 100));

  // Fields absent from the message keep their values.
  AlignmentProto bare;
  // Only the four numeric totals are set, leaving the optional fields absent.
  bare.set_frame_duration(0.01f);
  bare.set_total_cost(0);
  bare.set_am_cost(0);
  bare.set_lm_cost(0);
  Alignment d;
  d.itable_checksum = "before";
  d.word_label_position = AlignmentProto::WORD_FINAL;
  d.ReadFromProto(bare);
  EXPECT_EQ(d.itable_checksum, "before");
  EXPECT_EQ(d.word_label_position, AlignmentProto::WORD_FINAL);
}

TEST(AlignmentDeathTest, SegmentWithStatesAborts) {
  AlignmentProto proto;
  Alignment a;
  a.AddSegment(Seg(0, 1, 1));
  a.ToProto(&proto);
  // The state is added to the message directly, since ToProto does not write any.
  proto.mutable_segment(0)->add_states(3);
  Alignment b;
  EXPECT_DEATH(b.ReadFromProto(proto), "0 == sp.states_size\\(\\)");
}

TEST(AlignmentTest, ApproxEqualNotANumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Alignment a;
  a.AddSegment(Seg(0, 1, 1));
  Alignment b = a;
  // A NaN total passes (only a difference greater than the tolerance fails)...
  b.total_cost = nan;
  EXPECT_TRUE(a.ApproxEqual(b, 0.1f));
  // ...but a NaN segment cost fails.
  b = a;
  (*b.mutable_segments())[0].cost = nan;
  EXPECT_FALSE(a.ApproxEqual(b, 0.1f));
  // Starting again from an equal copy makes the next change the only difference.
  b = a;
  (*b.mutable_segments())[0].olabel_str = "w";
  EXPECT_FALSE(a.ApproxEqual(b, 0.1f));
  b = a;
  b.word_label_position = AlignmentProto::WORD_FINAL;
  EXPECT_FALSE(a.ApproxEqual(b, 0.1f));
  b = a;
  b.AddSegment(Seg(1, 2, 1));
  // The added segment raises total_cost by only 1, well within the tolerance of 10, so it is the
  // differing segment count that must fail.
  EXPECT_FALSE(a.ApproxEqual(b, 10));
}

}  // namespace
}  // namespace speech
