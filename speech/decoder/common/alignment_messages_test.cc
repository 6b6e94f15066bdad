// Alignments and decoded words: group encoding and required fields.
#include <string>

#include "gtest/gtest.h"
#include "speech/decoder/common/alignment.pb.h"
#include "speech/decoder/common/decoded_word.pb.h"
#include "speech/testing/message_test_util.h"

namespace {

using speech_testing::Bytes;
using speech_testing::Hex;

// Fills in enough for a full parse to succeed, so a test can clear one field and know what caused
// the failure. Top-level fields left unset, such as the checksums, do not appear in the encoded
// bytes.
AlignmentProto OneSegmentAlignment() {
  AlignmentProto align;
  align.set_frame_duration(1);
  align.set_total_cost(2);
  align.set_am_cost(1);
  align.set_lm_cost(1);
  AlignmentProto::Segment* segment = align.add_segment();
  segment->set_start(0);
  segment->set_end(3);
  segment->set_am_cost(1);
  segment->set_lm_cost(1);
  segment->set_cost(2);
  segment->set_ilabel(4);
  segment->set_olabel(5);
  segment->set_ilabel_str("a");
  segment->set_olabel_str("b");
  // The message can still carry states, although Alignment::ReadFromProto aborts on a segment that
  // has them.
  segment->add_states(7);
  segment->set_confidence(1);
  return align;
}

TEST(AlignmentProtoTest, SegmentsAreGroupsOfField5) {
  const AlignmentProto align = OneSegmentAlignment();
  // A group has no length prefix; it is bracketed by the start tag 5 * 8 + 3 = 0x2B and the end
  // tag 5 * 8 + 4 = 0x2C. The fields inside are numbered from 6, so start has the tag 6 * 8 =
  // 0x30. Confidence is field 16, whose tag 16 * 8 + 5 = 133 needs two bytes, 0x85 0x01. Fields
  // are written in number order, not in the order of the setter calls.
  const std::string expected = Bytes({
      0x0D, 0x00, 0x00, 0x80, 0x3F,  // frame_duration 1
      0x15, 0x00, 0x00, 0x00, 0x40,  // total_cost 2
      0x1D, 0x00, 0x00, 0x80, 0x3F,  // am_cost 1
      0x25, 0x00, 0x00, 0x80, 0x3F,  // lm_cost 1
      0x2B,                          // start group 5
      0x30, 0x00,                    // start 0
      0x38, 0x03,                    // end 3
      0x45, 0x00, 0x00, 0x00, 0x40,  // cost 2
      0x4D, 0x00, 0x00, 0x80, 0x3F,  // am_cost 1
      0x55, 0x00, 0x00, 0x80, 0x3F,  // lm_cost 1
      0x58, 0x04,                    // ilabel 4
      0x60, 0x05,                    // olabel 5
      0x6A, 0x01, 'a',               // ilabel_str
      0x72, 0x01, 'b',               // olabel_str
      0x78, 0x07,                    // states 7
      0x85, 0x01, 0x00, 0x00, 0x80, 0x3F,  // confidence 1
      0x2C,                          // end group 5
  });
  EXPECT_EQ(Hex(align.SerializeAsString()), Hex(expected));

  AlignmentProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(expected));
  ASSERT_EQ(parsed.segment_size(), 1);
  EXPECT_EQ(parsed.segment(0).olabel_str(), "b");
  // Serializing the parsed message again must give the same bytes, so nothing is lost in either
  // direction.
  EXPECT_EQ(parsed.SerializeAsString(), expected);
}

TEST(AlignmentProtoTest, MissingRequiredFieldsFailAFullParse) {
  AlignmentProto no_frame_duration = OneSegmentAlignment();
  no_frame_duration.clear_frame_duration();
  AlignmentProto no_segment_confidence = OneSegmentAlignment();
  // This required field is missing inside a segment, which must fail the parse of the whole
  // message just like one missing at the top.
  no_segment_confidence.mutable_segment(0)->clear_confidence();

  for (const AlignmentProto* incomplete : {&no_frame_duration, &no_segment_confidence}) {
    // The partial form skips the required-field check, which an incomplete message would not meet.
    const std::string bytes = incomplete->SerializePartialAsString();
    AlignmentProto full;
    EXPECT_FALSE(full.ParseFromString(bytes));
    AlignmentProto partial;
    // A partial parse accepts the same bytes, and the fields that are present stay readable.
    ASSERT_TRUE(partial.ParsePartialFromString(bytes));
    EXPECT_EQ(partial.total_cost(), 2);
    EXPECT_EQ(partial.segment(0).ilabel_str(), "a");
  }
}

TEST(AlignmentProtoTest, UnsetWordLabelPositionIsWordInitial) {
  speech_testing::ExpectUnsetValues(AlignmentProto::default_instance(),
                                    {{"word_label_position", "WORD_INITIAL"}});
  // The default is the enum value 1, not 0, so an unset position still means that labels sit on a
  // word's first segment.
  EXPECT_EQ(AlignmentProto().word_label_position(), 1);
}

TEST(DecodedWordTest, TextAndFramesAreRequired) {
  speech::DecodedWord word;
  word.set_text("home");
  word.set_start_frame(3);
  // The text and start frame are set but the end frame is missing, so the word is incomplete.
  EXPECT_FALSE(word.IsInitialized());
  word.set_end_frame(9);
  EXPECT_TRUE(word.IsInitialized());
  // The word was already complete without its parts, so this sub-message is optional; the round
  // trip shows that it is carried along.
  word.mutable_word_parts()->set_final_punctuation(".");
  speech::DecodedWord parsed;
  ASSERT_TRUE(parsed.ParseFromString(word.SerializeAsString()));
  EXPECT_EQ(parsed.word_parts().final_punctuation(), ".");
}

}  // namespace
