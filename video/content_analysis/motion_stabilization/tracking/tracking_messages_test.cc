// Track-step options and motion-box state messages: defaults, Clear,
// unknown enum values and packed numbers.
#include <string>

#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/wire_format_lite.h"
#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/testing/wire_bytes.h"
#include "video/content_analysis/motion_stabilization/tracking/tracking.pb.h"

namespace video {
namespace stabilization {
namespace {

using google::protobuf::internal::WireFormatLite;
using testing::Bytes;
using testing::Hex;

// Non-zero defaults such as scale 1 must not reach the wire: a field is written when it has been
// set, not when its value differs from zero.
TEST(TrackingMessagesTest, DefaultsSerializeToNothing) {
  const google::protobuf::MessageLite* defaults[] = {
      &TrackStepOptions::default_instance(),
      &TrackStepOptions_IrlsInitialization::default_instance(),
      &MotionBoxState::default_instance(),
      &MotionBoxInternalState::default_instance(),
  };
  // Parallel to the array above, in the same order. A nested message is joined to its parent with
  // a dot in its type name, though its C++ class uses an underscore.
  const char* names[] = {"TrackStepOptions", "TrackStepOptions.IrlsInitialization",
                         "MotionBoxState", "MotionBoxInternalState"};
  for (size_t i = 0; i < std::size(defaults); ++i) {
    EXPECT_EQ(defaults[i]->SerializeAsString(), "") << names[i];
    EXPECT_EQ(defaults[i]->GetTypeName(), std::string("video.stabilization.") + names[i]);
  }
  MotionBoxState state;
  EXPECT_FLOAT_EQ(state.scale(), 1.0f);
  EXPECT_EQ(state.spatial_prior_grid_size(), 10);
  EXPECT_EQ(state.track_status(), MotionBoxState::BOX_UNTRACKED);
  EXPECT_FALSE(state.has_internal());
  // Reading an unset submessage yields its default instance, so its own defaults of 50 and 0.005
  // are visible without creating it.
  const TrackStepOptions::IrlsInitialization& init =
      TrackStepOptions::default_instance().irls_initialization();
  EXPECT_FALSE(init.activated());
  EXPECT_EQ(init.rounds(), 50);
  EXPECT_FLOAT_EQ(init.cutoff(), 0.005f);
}

// Each field set here gets a value other than its default, so a Clear that left it alone, or
// merely zeroed it, would show up.
TEST(TrackingMessagesTest, ClearRestoresEveryOptionDefault) {
  TrackStepOptions options;
  options.set_irls_iterations(1);
  options.set_internal_state_inlier_weights(false);
  options.set_spatial_sigma(0.5f);
  options.set_scale_rotation_mode(TrackStepOptions::WITH_CAMERA_ROTATION);
  options.mutable_irls_initialization()->set_activated(true);
  options.Clear();
  EXPECT_EQ(options.SerializeAsString(), "");
  EXPECT_EQ(options.irls_iterations(), 5);
  EXPECT_TRUE(options.internal_state_inlier_weights());
  EXPECT_FLOAT_EQ(options.spatial_sigma(), 0.15f);
  EXPECT_EQ(options.scale_rotation_mode(), TrackStepOptions::TRANSLATION_ONLY);
  // Clear must drop the presence of the submessage as well as its contents; otherwise an empty
  // record would still be written.
  EXPECT_FALSE(options.has_irls_initialization());
  EXPECT_FALSE(options.irls_initialization().activated());
  EXPECT_EQ(options.max_track_failures(), 10);
  EXPECT_FLOAT_EQ(options.inlier_high_weight(), 500.0f);
  EXPECT_FALSE(options.return_internal_state());
}

TEST(TrackingMessagesTest, UnknownStatusIsKeptAndWrittenBack) {
  MotionBoxState state;
  // 0x50 is field 10 as a varint (10 * 8 + 0). Its value 7 is no member of the enum, so the parser
  // puts it among the unknown fields: the field counts as unset and reads as its default, yet the
  // bytes survive serialization.
  ASSERT_TRUE(state.ParseFromString(Bytes("50 07")));
  EXPECT_FALSE(state.has_track_status());
  EXPECT_EQ(state.track_status(), MotionBoxState::BOX_UNTRACKED);
  EXPECT_EQ(Hex(state.SerializeAsString()), "50 07");
  // ParseFromString clears the message first, so the unknown 7 from above does not linger.
  ASSERT_TRUE(state.ParseFromString(Bytes("50 04")));
  EXPECT_EQ(state.track_status(), MotionBoxState::BOX_DUPLICATED);
}

TEST(TrackingMessagesTest, EmptyInternalIsAZeroLengthRecord) {
  MotionBoxState state;
  state.mutable_internal();
  // The tag is 29 * 8 + 2 = 234, as a varint ea 01, followed by length 0. Presence alone is enough
  // to write the record, and parsing must bring it back.
  EXPECT_EQ(Hex(state.SerializeAsString()), "ea 01 00");
  MotionBoxState parsed;
  ASSERT_TRUE(parsed.ParseFromString(state.SerializeAsString()));
  EXPECT_TRUE(parsed.has_internal());
}

TEST(TrackingMessagesTest, RepeatedNumbersArePackedAndReadUnpacked) {
  MotionBoxState packed;
  const unsigned ids[] = {3, 4294967295u, 9};
  for (unsigned id : ids) packed.add_inlier_ids(id);
  packed.mutable_internal()->add_pos_x(0.25f);
  packed.mutable_internal()->add_track_id(-1);
  const std::string wire = packed.SerializeAsString();
  // Tag 26 * 8 + 2 = 210 is d2 01, and the payload is 1 + 5 + 1 = 7 bytes, since the largest
  // 32-bit value needs five. That makes ten bytes in all, which is where the substring ends.
  EXPECT_EQ(Hex(wire.substr(0, 10)), "d2 01 07 03 ff ff ff ff 0f 09");

  // The same message written by hand with one tagged record per number, the unpacked form a parser
  // must also accept.
  std::string unpacked;
  {
    google::protobuf::io::StringOutputStream stream(&unpacked);
    google::protobuf::io::CodedOutputStream out(&stream);
    for (unsigned id : ids) WireFormatLite::WriteUInt32(26, id, &out);
    std::string internal;
    {
      // The inner streams need their own block: the coded stream gives back its unused buffer when
      // destroyed, and only then does the string hold its final length for WriteBytes.
      google::protobuf::io::StringOutputStream inner_stream(&internal);
      google::protobuf::io::CodedOutputStream inner(&inner_stream);
      WireFormatLite::WriteFloat(1, 0.25f, &inner);
      WireFormatLite::WriteInt32(7, -1, &inner);
    }
    WireFormatLite::WriteBytes(29, internal, &out);
  }
  MotionBoxState parsed;
  ASSERT_TRUE(parsed.ParseFromString(unpacked));
  EXPECT_EQ(parsed.inlier_ids_size(), 3);
  EXPECT_EQ(parsed.inlier_ids(1), 4294967295u);
  // Whichever form was read, writing packs the numbers again, so the bytes match the first
  // message.
  EXPECT_EQ(parsed.SerializeAsString(), wire);
}

}  // namespace
}  // namespace stabilization
}  // namespace video
