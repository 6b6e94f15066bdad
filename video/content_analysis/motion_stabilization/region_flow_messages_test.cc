// Region-flow records: defaults, wire form, retained data and merging.
#include <string>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/region_flow.pb.h"
#include "video/content_analysis/motion_stabilization/testing/wire_bytes.h"

namespace video {
namespace stabilization {
namespace {

using testing::Bytes;
using testing::Hex;

// Only fields that were explicitly set are written, so an untouched message of any listed type,
// nested ones included, must serialize to zero bytes. A default that leaked onto the wire would
// change stored output for every reader.
TEST(RegionFlowMessagesTest, DefaultsAreEmptyOnTheWire) {
  const google::protobuf::MessageLite* defaults[] = {
      &PatchDescriptor::default_instance(),
      &TemporalIRLSSmoothing::default_instance(),
      &RegionFlowFeature::default_instance(),
      &RegionFlowFeatureList::default_instance(),
      &RegionFlowFrame::default_instance(),
      &RegionFlowFrame::RegionFlow::default_instance(),
      &RegionFlowFrame::BlockDescriptor::default_instance(),
      &SalientPoint::default_instance(),
      &SalientPointFrame::default_instance(),
  };
  // Entry i names the type at entry i of defaults. A type added to one array must be added at the
  // same place in the other, because the loop takes its bound from defaults alone.
  const char* names[] = {
      "video.stabilization.PatchDescriptor",
      "video.stabilization.TemporalIRLSSmoothing",
      "video.stabilization.RegionFlowFeature",
      "video.stabilization.RegionFlowFeatureList",
      "video.stabilization.RegionFlowFrame",
      "video.stabilization.RegionFlowFrame.RegionFlow",
      "video.stabilization.RegionFlowFrame.BlockDescriptor",
      "video.stabilization.SalientPoint",
      "video.stabilization.SalientPointFrame",
  };
  for (size_t i = 0; i < std::size(defaults); ++i) {
    EXPECT_EQ(defaults[i]->SerializeAsString(), "") << names[i];
    EXPECT_EQ(defaults[i]->GetTypeName(), names[i]);
    EXPECT_TRUE(defaults[i]->IsInitialized()) << names[i];
  }

  // Getters of unset fields return the declared defaults, several of which are not zero, while the
  // has-bit stays false.
  const RegionFlowFeature feature;
  EXPECT_EQ(feature.irls_weight(), 1.0f);
  EXPECT_EQ(feature.track_id(), -1);
  EXPECT_EQ(feature.label(), "");
  EXPECT_FALSE(feature.has_irls_weight());
  // Reading an unset sub-message yields its default instance, so the size is 0 and nothing is
  // allocated.
  EXPECT_EQ(feature.feature_descriptor().data_size(), 0);
  const RegionFlowFeatureList list;
  EXPECT_EQ(list.visual_consistency(), -1.0f);
  EXPECT_FALSE(list.static_frame());
  const SalientPoint point;
  EXPECT_EQ(point.bound_1(), 0.3f);
  EXPECT_EQ(point.bound_4(), 0.3f);
  EXPECT_EQ(point.weight(), 15.0f);
  EXPECT_EQ(point.type(), SalientPoint::SALIENT_TYPE_1);
}

TEST(RegionFlowMessagesTest, GoldenBytes) {
  struct Case {
    const char* what;
    RegionFlowFeature feature;
    const char* bytes;
  };
  Case cases[4];
  cases[0].what = "track_id -1: a ten-byte varint";
  cases[0].feature.set_track_id(-1);
  // Tag 68 is 13 * 8 + 0, field 13 as a varint. A negative number is carried as 64 bits, and at
  // seven bits per byte that takes ten bytes.
  cases[0].bytes = "68 ff ff ff ff ff ff ff ff ff 01";
  cases[1].what = "irls_weight 0.5 and corner_response 1";
  cases[1].feature.set_irls_weight(0.5f);
  cases[1].feature.set_corner_response(1.0f);
  cases[1].bytes = "35 00 00 00 3f 5d 00 00 80 3f";
  cases[2].what = "a set default is written";
  cases[2].feature.set_x(0.0f);
  cases[2].feature.set_feature_id(300);
  // Setting x to 0 still marks it as present, so 0d and four zero bytes appear. 300 is 2 * 128 +
  // 44: the low group 44 goes first with its continuation bit (ac), then 02.
  cases[2].bytes = "0d 00 00 00 00 80 01 ac 02";
  cases[3].what = "label and a descriptor";
  cases[3].feature.set_label("ab");
  cases[3].feature.mutable_feature_descriptor()->add_data(2.0f);
  // Fields are written by number, not in the order they were set, so the descriptor (field 7)
  // precedes the label (field 14). The 05 counts the nested bytes: one tag and a four-byte float.
  cases[3].bytes = "3a 05 0d 00 00 00 40 72 02 61 62";
  for (const Case& c : cases) {
    const std::string wire = c.feature.SerializeAsString();
    EXPECT_EQ(Hex(wire), c.bytes) << c.what;
    RegionFlowFeature back;
    ASSERT_TRUE(back.ParseFromString(wire)) << c.what;
    EXPECT_EQ(back.SerializeAsString(), wire) << c.what;
  }
  RegionFlowFeatureList list;
  list.set_timestamp(-2);
  list.set_static_frame(true);
  EXPECT_EQ(Hex(list.SerializeAsString()),
            "50 fe ff ff ff ff ff ff ff ff 01 60 01");
}

TEST(RegionFlowMessagesTest, PackedAndUnpackedDescriptorsParseAlike) {
  // The unpacked form repeats tag 0d before each float. The packed form has one tag, 0a, and a
  // byte length of 08 covering both floats.
  const std::string unpacked = Bytes("0d 00 00 80 3f 0d 00 00 00 40");
  const std::string packed = Bytes("0a 08 00 00 80 3f 00 00 00 40");
  for (const std::string& wire : {unpacked, packed}) {
    PatchDescriptor d;
    ASSERT_TRUE(d.ParseFromString(wire));
    ASSERT_EQ(d.data_size(), 2);
    EXPECT_EQ(d.data(0), 1.0f);
    EXPECT_EQ(d.data(1), 2.0f);
    // Whichever form came in, the unpacked one goes out, so re-serializing packed input does not
    // reproduce its bytes.
    EXPECT_EQ(d.SerializeAsString(), unpacked);
  }
}

TEST(RegionFlowMessagesTest, UndeclaredDataIsKeptAndWrittenBack) {
  // x = 1, record 9 (varint 5), record 12 (fixed32), track_id 3, field 99.
  const std::string wire = Bytes(
      "0d 00 00 80 3f 48 05 65 01 02 03 04 68 03 98 06 07");
  RegionFlowFeature f;
  ASSERT_TRUE(f.ParseFromString(wire));
  EXPECT_EQ(f.x(), 1.0f);
  EXPECT_EQ(f.track_id(), 3);
  // The extension-range records follow the declared fields, in arrival order.
  const std::string out = f.SerializeAsString();
  EXPECT_EQ(Hex(out), "0d 00 00 80 3f 68 03 48 05 65 01 02 03 04 98 06 07");
  RegionFlowFeature again;
  ASSERT_TRUE(again.ParseFromString(out));
  // The order settles after one round trip: declared fields first, retained records behind them.
  EXPECT_EQ(again.SerializeAsString(), out);

  // A declared number with another wire type is kept, not taken.
  RegionFlowFeature wrong_type;
  ASSERT_TRUE(wrong_type.ParseFromString(Bytes("08 05")));  // x as a varint
  EXPECT_FALSE(wrong_type.has_x());
  EXPECT_EQ(Hex(wrong_type.SerializeAsString()), "08 05");

  // Clearing drops the retained bytes too.
  f.Clear();
  EXPECT_EQ(f.SerializeAsString(), "");
}

TEST(RegionFlowMessagesTest, OutOfRangeSalientTypeStaysUnset) {
  SalientPoint p;
  // Tag 58 is field 11 as a varint. Its value 4 is no known enumerator, so it moves to the
  // retained data, the has-bit stays false and the getter falls back to the default.
  ASSERT_TRUE(p.ParseFromString(Bytes("0d 00 00 80 3f 58 04")));
  EXPECT_FALSE(p.has_type());
  EXPECT_EQ(p.type(), SalientPoint::SALIENT_TYPE_1);
  EXPECT_EQ(Hex(p.SerializeAsString()), "0d 00 00 80 3f 58 04");
  // ParseFromString clears the message first, so the record kept from the previous parse is gone.
  ASSERT_TRUE(p.ParseFromString(Bytes("58 03")));
  EXPECT_EQ(p.type(), SalientPoint::SALIENT_TYPE_3);
  // Field numbers from 20000 up belong to the extension range.
  SalientPointFrame frame;
  // The tag bytes 80 e2 09 decode to 160000, which is 20000 * 8 + 0: field 20000 as a varint.
  ASSERT_TRUE(frame.ParseFromString(Bytes("80 e2 09 01")));
  EXPECT_EQ(Hex(frame.SerializeAsString()), "80 e2 09 01");
}

TEST(RegionFlowMessagesTest, MergingAppendsFeaturesAndOverwritesSetFields) {
  RegionFlowFeatureList a;
  a.set_frame_width(640);
  a.set_frame_height(480);
  a.set_blur_score(3.0f);
  a.add_feature()->set_x(1.0f);
  RegionFlowFeatureList b;
  b.set_frame_width(320);
  b.set_long_tracks(true);
  b.add_feature()->set_x(2.0f);
  b.add_feature()->set_x(3.0f);
  // A scalar is overwritten only if b has it set, while repeated fields are appended: one feature
  // plus two gives three, with those of a in front.
  a.MergeFrom(b);
  EXPECT_EQ(a.frame_width(), 320);
  EXPECT_EQ(a.frame_height(), 480);   // unset in b: kept
  EXPECT_EQ(a.blur_score(), 3.0f);
  EXPECT_TRUE(a.long_tracks());
  ASSERT_EQ(a.feature_size(), 3);
  EXPECT_EQ(a.feature(0).x(), 1.0f);
  EXPECT_EQ(a.feature(2).x(), 3.0f);

  // Retained data is appended by a merge as well.
  RegionFlowFeature with_unknown;
  ASSERT_TRUE(with_unknown.ParseFromString(Bytes("48 01")));
  RegionFlowFeature target;
  target.set_dx(1.0f);
  target.MergeFrom(with_unknown);
  EXPECT_EQ(Hex(target.SerializeAsString()), "1d 00 00 80 3f 48 01");

  // Copying a message onto itself changes nothing.
  a.CopyFrom(a);
  EXPECT_EQ(a.feature_size(), 3);
}

TEST(RegionFlowMessagesTest, TruncatedInputFails) {
  const char* bad[] = {
      "0d 00 00",     // float cut short
      "68 ff ff",     // varint cut short
      "3a 05 0d 00",  // sub-message longer than the input
  };
  for (const char* hex : bad) {
    RegionFlowFeature f;
    EXPECT_FALSE(f.ParseFromString(Bytes(hex))) << hex;
  }
  PatchDescriptor d;
  // The length 3 fits the input but is no multiple of four, so the packed block cannot be split
  // into floats.
  EXPECT_FALSE(d.ParseFromString(Bytes("0a 03 00 00 80")));  // 3 bytes of floats
}

}  // namespace
}  // namespace stabilization
}  // namespace video
