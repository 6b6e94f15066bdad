// Tracking-data messages: defaults, packed and unpacked repeated numbers.
#include <cstdint>
#include <cstring>
#include <string>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/wire_format_lite.h"
#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/flow_packager/tracking_data.pb.h"
#include "video/content_analysis/motion_stabilization/testing/wire_bytes.h"

namespace video {
namespace stabilization {
namespace {

using google::protobuf::internal::WireFormatLite;
using testing::Bytes;
using testing::Hex;

// The table covers nested message types too; the blocks after it check that an unset field reads
// as its declared default while its presence bit stays off.
TEST(TrackingDataMessagesTest, FreshMessagesAreEmptyAndReadDefaults) {
  const google::protobuf::MessageLite* defaults[] = {
      &TrackingData::default_instance(),       &TrackingData_MotionData::default_instance(),
      &TrackingDataChunk::default_instance(),  &TrackingDataChunk_Item::default_instance(),
      &BinaryTrackingData::default_instance(), &MetaData::default_instance(),
      &MetaData_TrackOffset::default_instance(), &TrackingContainer::default_instance(),
      &TrackingContainerFormat::default_instance(),
      &TrackingContainerProto::default_instance(),
      &FlowPackagerOptions::default_instance(),
  };
  const char* names[] = {
      "TrackingData",       "TrackingData.MotionData", "TrackingDataChunk",
      "TrackingDataChunk.Item", "BinaryTrackingData", "MetaData",
      "MetaData.TrackOffset", "TrackingContainer", "TrackingContainerFormat",
      "TrackingContainerProto", "FlowPackagerOptions",
  };
  for (size_t i = 0; i < std::size(defaults); ++i) {
    // An unset field takes no bytes even when its default is non-zero, so an untouched message
    // serializes to nothing. The two arrays are matched by index and must keep the same order.
    EXPECT_EQ(defaults[i]->SerializeAsString(), "") << names[i];
    EXPECT_EQ(defaults[i]->GetTypeName(), std::string("video.stabilization.") + names[i]);
  }
  TrackingData data;
  EXPECT_FLOAT_EQ(data.frame_aspect(), 1.0f);
  EXPECT_FALSE(data.has_background_model());
  // Reading an unset submessage goes through its default instance, so this is valid while
  // has_background_model() is false.
  EXPECT_FLOAT_EQ(data.background_model().h_00(), 1.0f);
  EXPECT_EQ(data.motion_data().col_starts_size(), 0);

  TrackingContainer container;
  // 0a is the tag of field 1 with a length, 04 that length. The parse succeeds with nothing else
  // present, so version cannot be a required field.
  ASSERT_TRUE(container.ParseFromString(Bytes("0a 04 54 52 41 4b")));  // "TRAK"
  EXPECT_EQ(container.header(), "TRAK");
  EXPECT_FALSE(container.has_version());
  EXPECT_EQ(container.version(), 1u);

  FlowPackagerOptions options;
  EXPECT_EQ(options.domain_width(), 256);
  EXPECT_EQ(options.domain_height(), 192);
  EXPECT_FALSE(options.flag_3());
  EXPECT_TRUE(options.flag_4());
  EXPECT_FLOAT_EQ(options.value_5(), 0.5f);
  EXPECT_TRUE(options.binary_tracking_data_support());
}

TEST(TrackingDataMessagesTest, RepeatedNumbersArePackedAndReadUnpacked) {
  TrackingData_MotionData packed;
  packed.set_num_elements(3);
  const float vectors[] = {0.5f, -1.0f, 2.0f, 0.25f, 0.0f, 3.0f};
  for (float v : vectors) packed.add_vector_data(v);
  const int track_ids[] = {4, 5, 6};
  const int rows[] = {1, 7, 2};
  const int col_starts[] = {0, 2, 3};
  for (int v : track_ids) packed.add_track_id(v);
  for (int v : rows) packed.add_row_indices(v);
  for (int v : col_starts) packed.add_col_starts(v);

  const std::string wire = packed.SerializeAsString();
  // Field 1, then one length-delimited block per repeated field.
  EXPECT_EQ(Hex(wire.substr(0, 4)), "08 03 12 18");
  // Field 1 takes two bytes, the tag and length of field 2 two more, and its six 4-byte floats 24
  // (hex 18), so the integer blocks start at offset 28. There 1a 03 opens field 3 with three
  // one-byte values.
  EXPECT_EQ(Hex(wire.substr(28)), "1a 03 04 05 06 22 03 01 07 02 2a 03 00 02 03");

  std::string unpacked;
  {
    // The inner scope is needed: the coded stream hands its buffered bytes over when destroyed, so
    // the string is complete only after the block ends.
    google::protobuf::io::StringOutputStream stream(&unpacked);
    google::protobuf::io::CodedOutputStream out(&stream);
    WireFormatLite::WriteInt32(1, 3, &out);
    for (float v : vectors) WireFormatLite::WriteFloat(2, v, &out);
    for (int v : track_ids) WireFormatLite::WriteInt32(3, v, &out);
    for (int v : rows) WireFormatLite::WriteInt32(4, v, &out);
    for (int v : col_starts) WireFormatLite::WriteInt32(5, v, &out);
  }
  TrackingData_MotionData parsed;
  ASSERT_TRUE(parsed.ParseFromString(unpacked));
  // The parser accepts one tag per element as well, but writing packs again, so equal bytes prove
  // that values and order survived.
  EXPECT_EQ(parsed.SerializeAsString(), wire);

  // A negative int32 takes ten bytes, as every int32 does.
  TrackingData_MotionData negative;
  // The value is sign-extended to 64 bits and a varint carries seven bits per byte, hence ten
  // bytes and the block length 0a.
  negative.add_row_indices(-1);
  EXPECT_EQ(Hex(negative.SerializeAsString()), "22 0a ff ff ff ff ff ff ff ff ff 01");
}

TEST(TrackingDataMessagesTest, MalformedStreamsFailToParse) {
  TrackingData data;
  // The tag 2a announces five bytes for field 5, but only one follows.
  EXPECT_FALSE(data.ParseFromString(Bytes("2a 05 08")));  // truncated motion_data
  // A varint may span at most ten bytes; here all ten after the tag still have the continuation
  // bit set.
  EXPECT_FALSE(data.ParseFromString(Bytes("08 ff ff ff ff ff ff ff ff ff ff 01")));
  // An unknown field travels along and is written back.
  ASSERT_TRUE(data.ParseFromString(Bytes("08 04 b8 01 07")));
  // A parse clears the message first, so the failed attempts above leave nothing behind. The bytes
  // b8 01 are the tag of field 23, which the message does not know.
  EXPECT_EQ(data.frame_flags(), 4);
  EXPECT_EQ(Hex(data.SerializeAsString()), "08 04 b8 01 07");
}

}  // namespace
}  // namespace stabilization
}  // namespace video
