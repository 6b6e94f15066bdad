// The engine's search options have no backtrace prune switch (7) and no
// acoustic output-label offset (4): those belong to the phone recognizer's
// form of the messages. Options written with them still pass through here
// unchanged, as unknown fields.
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "speech/decoder2/fst_search_params.pb.h"

namespace speech_decoder {
namespace {

TEST(FstSearchParamsMessagesTest, NoPruneOrOutputLabelOffset) {
  const google::protobuf::Descriptor* backtrace = WordLatticeBacktraceParams::descriptor();
  EXPECT_EQ(backtrace->FindFieldByNumber(7), nullptr);
  EXPECT_EQ(backtrace->FindFieldByName("prune"), nullptr);
  EXPECT_EQ(backtrace->field_count(), 6);
  const google::protobuf::Descriptor* acoustic = AcousticSearchParams::descriptor();
  EXPECT_EQ(acoustic->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(acoustic->FindFieldByName("output_label_offset"), nullptr);
  EXPECT_EQ(acoustic->field_count(), 3);

  // prune: false (field 7, varint 0) and output_label_offset: 2 (field 4).
  const std::string prune_false("\x38\x00", 2);
  const std::string offset_two("\x20\x02", 2);
  WordLatticeBacktraceParams parsed_backtrace;
  ASSERT_TRUE(parsed_backtrace.ParseFromString(prune_false));
  EXPECT_EQ(parsed_backtrace.GetReflection()->GetUnknownFields(parsed_backtrace).field_count(), 1);
  EXPECT_EQ(parsed_backtrace.SerializeAsString(), prune_false);
  AcousticSearchParams parsed_acoustic;
  ASSERT_TRUE(parsed_acoustic.ParseFromString(offset_two));
  EXPECT_EQ(parsed_acoustic.SerializeAsString(), offset_two);
}

}  // namespace
}  // namespace speech_decoder
