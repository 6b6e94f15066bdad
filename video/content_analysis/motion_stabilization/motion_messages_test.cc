// Motion models and the camera-motion record: defaults, wire form and
// retained data.
#include <string>

#include "gtest/gtest.h"
#include "video/content_analysis/motion_stabilization/camera_motion.pb.h"
#include "video/content_analysis/motion_stabilization/motion_models.pb.h"
#include "video/content_analysis/motion_stabilization/testing/wire_bytes.h"

namespace video {
namespace stabilization {
namespace {

using testing::Bytes;
using testing::Hex;

// Explicit presence is what makes the empty string the right answer: a field that was never set
// writes no bytes, even when its default is 1. Changing a default in the schema would leave the
// bytes alone but alter how old data reads, so the getters are checked as well.
TEST(MotionModelMessagesTest, DefaultsAreIdentitiesAndEmptyOnTheWire) {
  const google::protobuf::MessageLite* defaults[] = {
      &TranslationModel::default_instance(),
      &SimilarityModel::default_instance(),
      &LinearSimilarityModel::default_instance(),
      &AffineModel::default_instance(),
      &Homography::default_instance(),
      &MixtureLinearSimilarity::default_instance(),
      &MixtureAffine::default_instance(),
      &MixtureHomography::default_instance(),
  };
  const char* names[] = {
      "video.stabilization.TranslationModel",
      "video.stabilization.SimilarityModel",
      "video.stabilization.LinearSimilarityModel",
      "video.stabilization.AffineModel",
      "video.stabilization.Homography",
      "video.stabilization.MixtureLinearSimilarity",
      "video.stabilization.MixtureAffine",
      "video.stabilization.MixtureHomography",
  };
  // The two arrays are matched by index, so a model added to one needs its name at the same
  // position in the other. The name also labels a failed serialization check.
  for (size_t i = 0; i < std::size(defaults); ++i) {
    EXPECT_EQ(defaults[i]->SerializeAsString(), "") << names[i];
    EXPECT_EQ(defaults[i]->GetTypeName(), names[i]);
  }
  const SimilarityModel s;
  EXPECT_EQ(s.scale(), 1.0f);
  EXPECT_EQ(s.rotation(), 0.0f);
  const AffineModel a;
  EXPECT_EQ(a.a(), 1.0f);
  EXPECT_EQ(a.d(), 1.0f);
  EXPECT_EQ(a.b(), 0.0f);
  const Homography h;
  EXPECT_EQ(h.h_00(), 1.0f);
  EXPECT_EQ(h.h_11(), 1.0f);
  EXPECT_EQ(h.h_21(), 0.0f);
  EXPECT_EQ(MixtureHomography().varying_params(), MixtureHomography::VARY_ALL_PARAMS);
}

TEST(MotionModelMessagesTest, GoldenBytes) {
  Homography h;
  h.set_h_02(1.0f);
  h.set_h_21(-2.0f);
  // A tag is field number * 8 + wire type. Field 3 as a 32-bit float gives 3 * 8 + 5 = 29 = 1d,
  // and field 8 gives 69 = 45. Floats follow in little-endian order, so 1.0f is 00 00 80 3f.
  EXPECT_EQ(Hex(h.SerializeAsString()), "1d 00 00 80 3f 45 00 00 00 c0");
  MixtureHomography m;
  m.add_model()->set_h_00(2.0f);
  m.add_model();
  m.set_varying_params(MixtureHomography::VARY_NONE);
  // The second model has no field set, yet it still takes two bytes, 0a 00: tag and zero length.
  // Dropping it would shift the model count and break the pairing of models with weights.
  EXPECT_EQ(Hex(m.SerializeAsString()), "0a 05 0d 00 00 00 40 0a 00 10 03");
  MixtureHomography back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(back.model_size(), 2);
  // The empty sub-message comes back with its defaults, so h_00 reads 1 although no byte carried
  // it.
  EXPECT_EQ(back.model(1).h_00(), 1.0f);
}

TEST(MotionModelMessagesTest, OutOfRangeVaryingParamsStaysUnset) {
  MixtureHomography m;
  // Tag 10 is field 2 as a varint, and 7 is no declared enum value. The parser still succeeds and
  // puts the record with the unknown fields, which is why the getter falls back to the default
  // while the bytes survive.
  ASSERT_TRUE(m.ParseFromString(Bytes("10 07")));
  EXPECT_FALSE(m.has_varying_params());
  EXPECT_EQ(m.varying_params(), MixtureHomography::VARY_ALL_PARAMS);
  EXPECT_EQ(Hex(m.SerializeAsString()), "10 07");
  // Merging carries the retained bytes along.
  MixtureHomography target;
  target.MergeFrom(m);
  EXPECT_EQ(Hex(target.SerializeAsString()), "10 07");
}

TEST(CameraMotionMessagesTest, DefaultsAndTypeName) {
  const CameraMotion m;
  EXPECT_EQ(m.SerializeAsString(), "");
  EXPECT_EQ(m.GetTypeName(), "video.stabilization.CameraMotion");
  EXPECT_EQ(m.type(), CameraMotion::VALID);
  EXPECT_EQ(m.type_before_promotion(), CameraMotion::VALID);
  EXPECT_EQ(m.mixture_level_index(), -1);
  EXPECT_EQ(m.overlay_grid_size(), 10);
  // Reading an unset sub-message returns its default instance and does not create it, so the
  // presence check that follows must still be false.
  EXPECT_EQ(m.homography().h_00(), 1.0f);
  EXPECT_FALSE(m.has_homography());
  EXPECT_EQ(CameraMotion::FLAG_SINGULAR_ESTIMATION, 16);
  EXPECT_EQ(CameraMotion::FLAG_DUPLICATED, 64);
}

TEST(CameraMotionMessagesTest, GoldenBytes) {
  // The fill functions are captureless lambdas, which convert to plain function pointers, so the
  // table needs no std::function.
  struct Case {
    const char* what;
    void (*fill)(CameraMotion*);
    const char* bytes;
  };
  const Case cases[] = {
      {"type UNSTABLE and mixture_level_index 0",
       [](CameraMotion* m) {
         m->set_type(CameraMotion::UNSTABLE);
         // Zero differs from the default of -1, and an explicitly set field is written whatever
         // its value: tag 16 * 8 = 128 encodes as 80 01, then 00.
         m->set_mixture_level_index(0);
       },
       "30 03 80 01 00"},
      {"mixture_level_index -1 when set",
       [](CameraMotion* m) { m->set_mixture_level_index(-1); },
       "80 01 ff ff ff ff ff ff ff ff ff 01"},
      {"repeated scalars unpacked",
       [](CameraMotion* m) {
         m->add_mixture_coverage(1.0f);
         m->add_mixture_coverage(0.5f);
         m->add_overlay_indices(-1);
       },
       "6d 00 00 80 3f 6d 00 00 00 3f 88 01 ff ff ff ff ff ff ff ff ff 01"},
      {"timestamp and frame size",
       [](CameraMotion* m) {
         // 1000 is 7 * 128 + 104, so the low seven bits come first with the continuation bit set:
         // e8, then 07.
         m->set_timestamp(1000);
         m->set_frame_width(640.0f);
       },
       "d8 01 e8 07 fd 01 00 00 20 44"},
      {"a sub-model",
       [](CameraMotion* m) { m->mutable_translation()->set_dx(2.0f); },
       "0a 05 0d 00 00 00 40"},
  };
  for (const Case& c : cases) {
    CameraMotion m;
    c.fill(&m);
    const std::string wire = m.SerializeAsString();
    EXPECT_EQ(Hex(wire), c.bytes) << c.what;
    CameraMotion back;
    ASSERT_TRUE(back.ParseFromString(wire)) << c.what;
    // Comparing bytes after the round trip also catches a lost presence bit, which comparing
    // getter values would miss for a field set to its default.
    EXPECT_EQ(back.SerializeAsString(), wire) << c.what;
  }
}

TEST(CameraMotionMessagesTest, PackedAndUnpackedCoverageParseAlike) {
  const std::string unpacked = Bytes("6d 00 00 80 3f 6d 00 00 00 3f");
  // Tag 6a is field 13 with wire type 2, followed by a length of 8 for two floats. The unpacked
  // form repeats tag 6d before each float.
  const std::string packed = Bytes("6a 08 00 00 80 3f 00 00 00 3f");
  for (const std::string& wire : {unpacked, packed}) {
    CameraMotion m;
    ASSERT_TRUE(m.ParseFromString(wire));
    ASSERT_EQ(m.mixture_coverage_size(), 2);
    EXPECT_EQ(m.mixture_coverage(1), 0.5f);
    // The output form follows the schema, not the input, so packed input is rewritten as unpacked.
    EXPECT_EQ(m.SerializeAsString(), unpacked);
  }
  // overlay_indices (17) packed reads alike too.
  CameraMotion m;
  ASSERT_TRUE(m.ParseFromString(Bytes("8a 01 02 03 7f")));
  ASSERT_EQ(m.overlay_indices_size(), 2);
  EXPECT_EQ(m.overlay_indices(1), 127);
  EXPECT_EQ(Hex(m.SerializeAsString()), "88 01 03 88 01 7f");
}

TEST(CameraMotionMessagesTest, OutOfRangeTypesAndExtensionRecordsAreKept) {
  // type 7, type_before_promotion 5, flags 16, extension record 9.
  CameraMotion m;
  ASSERT_TRUE(m.ParseFromString(Bytes("30 07 78 05 98 01 10 48 2a")));
  // Neither enum value is declared, so both presence bits stay clear, while flags is a plain
  // number and is stored normally.
  EXPECT_FALSE(m.has_type());
  EXPECT_FALSE(m.has_type_before_promotion());
  EXPECT_EQ(m.type(), CameraMotion::VALID);
  EXPECT_EQ(m.flags(), 16);
  // Declared fields first, then the retained records in arrival order.
  EXPECT_EQ(Hex(m.SerializeAsString()), "98 01 10 30 07 78 05 48 2a");
  CameraMotion again;
  ASSERT_TRUE(again.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(again.SerializeAsString(), m.SerializeAsString());
}

}  // namespace
}  // namespace stabilization
}  // namespace video
