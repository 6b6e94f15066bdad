// Defaults of the network configuration and the two parameter extensions.
#include <string>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/dnn/dnn.pb.h"
#include "speech/vesko3/dnn/neural_net_resource_params.pb.h"
#include "speech/vesko3/dnn/nn_precompute_stream_params.pb.h"

namespace vesko {
namespace {

TEST(DnnMessagesTest, Defaults) {
  const NeuralNetConfig config;
  EXPECT_EQ(config.storage_type(), NeuralNetConfig::FLOAT);
  EXPECT_EQ(config.aligned_size(), 16);
  EXPECT_FALSE(config.precompute_all());
  // Repeated fields have no default entries, so an unset configuration has zero layers.
  EXPECT_EQ(config.layer_size(), 0);

  const NeuralNetLayer layer;
  EXPECT_EQ(layer.non_linearity(), NeuralNetLayer::LINEAR);
  // Serialized messages store enumerators as numbers, so renumbering one would change the meaning
  // of configurations already written.
  EXPECT_EQ(NeuralNetLayer::SOFTPLUS, 8);
  EXPECT_EQ(NeuralNetConfig::FIXED_POINT_SIGNED_INT, 5);

  const NNPrecomputeStreamParams stream;
  EXPECT_EQ(stream.micro_batch_size(), 4);
  EXPECT_EQ(stream.sample_every_n(), 1);
  // The getter returns 0 both for an unset weight and for an explicit 0; only the has_ accessor
  // tells them apart. Reading through the unset submessage yields its default instance and does
  // not create it.
  EXPECT_FALSE(stream.last_layer_params().has_lm_weight());
  EXPECT_EQ(stream.last_layer_params().lm_weight(), 0.0f);
}

// Both extensions read back from a Params written in text format, by number.
TEST(DnnMessagesTest, ExtensionsOnParams) {
  Params params;
  // Bracketed names are full extension names, which the parser resolves among the extensions
  // linked into the binary. ASSERT stops the test here, as the checks below need a parsed message.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"([vesko.NeuralNetResourceParams.id] {
           filepath: "am.dnn" mmap_data: true matrix_core: "SlowFloatMatrixCore"
         }
         [vesko.NNPrecomputeStreamParams.id] {
           neural_net_ref: "net" include_last_layer: true
           last_layer_params { type: INT32 lm_weight: 0.5 }
         })",
      &params));
  // The extension number identifies the field in binary data; with another number, existing
  // serialized Params would no longer yield this extension.
  EXPECT_EQ(NeuralNetResourceParams::id.number(), 27900777);
  EXPECT_EQ(NNPrecomputeStreamParams::id.number(), 29603198);
  const NeuralNetResourceParams& resource =
      params.GetExtension(NeuralNetResourceParams::id);
  EXPECT_EQ(resource.filepath(), "am.dnn");
  EXPECT_TRUE(resource.mmap_data());
  EXPECT_EQ(resource.matrix_core(), "SlowFloatMatrixCore");
  const NNPrecomputeStreamParams& stream =
      params.GetExtension(NNPrecomputeStreamParams::id);
  EXPECT_EQ(stream.neural_net_ref(), "net");
  EXPECT_EQ(stream.last_layer_params().type(),
            NNPrecomputeStreamParams::LastLayerParams::INT32);

  Params reparsed;
  // The binary form carries field numbers, not names, so this round trip shows that both
  // extensions are recognized by number and not left among the unknown fields.
  ASSERT_TRUE(reparsed.ParseFromString(params.SerializeAsString()));
  EXPECT_TRUE(reparsed.HasExtension(NeuralNetResourceParams::id));
  EXPECT_TRUE(reparsed.HasExtension(NNPrecomputeStreamParams::id));
}

}  // namespace
}  // namespace vesko
