/*
 * Pins down the decoder parameter messages and the checks made on them. The first test fixes
 * default values and extension numbers, the second reads a full nested configuration from text and
 * sends it through the binary format, and the third runs ValidateKefoRnnFstDecoderParams over
 * accepted and refused parameters. The tests share no state.
 */
#include <cmath>
#include <limits>
#include <string>

#include "gmock/gmock.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_params.pb.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_fst_decoder_params_validation.h"
#include "speech/decoder2/contrib/dual/kefo/kefo_rnn_params_test_extension.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"

namespace speech_decoder {
namespace {

using google::protobuf::TextFormat;

TEST(KefoRnnParamsTest, Defaults) {
  const KefoRnnFstDecoderParams params;
  EXPECT_EQ(params.model_type(), KefoRnnFstDecoderParams::RNNT);
  // -1 lies outside every valid input range, so a configuration that leaves out sos_id is refused
  // instead of silently starting from label 0.
  EXPECT_EQ(params.sos_id(), -1);
  EXPECT_EQ(params.description_size(), 0);
  EXPECT_EQ(params.smoothing_temperature(), 1.0f);
  EXPECT_EQ(params.cost_scale(), 1.0f);
  EXPECT_FALSE(params.has_rescoring());
  // UNKNOWN has the value 0, yet an unset model_type reads as RNNT, so UNKNOWN is seen only when a
  // configuration spells it out.
  EXPECT_EQ(KefoRnnFstDecoderParams::UNKNOWN, 0);
  const KefoRnntModelParams model;
  EXPECT_EQ(model.decoder_network_ref(), "");
  EXPECT_EQ(model.joint_network_ref(), "");

  // The extensions are registered with the messages they extend; field 6 is
  // unused.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Serialized data identifies an extension by its number and text format by its full name, so a
  // change to either breaks existing configurations. The lookup ties the two together.
  const auto* ext = pool->FindExtensionByNumber(vesko::DecoderParams::descriptor(), 194955910);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "speech_decoder.KefoRnnFstDecoderParams.id");
  ext = pool->FindExtensionByNumber(KefoRnnFstDecoderParams::descriptor(), 194955911);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "speech_decoder.KefoRnntModelParams.id");
  EXPECT_EQ(KefoRnnFstDecoderParams::descriptor()->FindFieldByNumber(6), nullptr);
}

// Three levels are nested here: the decoder parameters extend vesko::DecoderParams, and the model
// parameters and a test extension both extend the decoder parameters. The two inner extensions
// must coexist in one message.
TEST(KefoRnnParamsTest, TextFormatDecoderConfiguration) {
  vesko::DecoderParams decoder;
  ASSERT_TRUE(TextFormat::ParseFromString(R"pb(
    [speech_decoder.KefoRnnFstDecoderParams.id] {
      model_type: RNNT
      sos_id: 0
      description: "first line"
      description: "second line"
      smoothing_temperature: 0.5
      cost_scale: 2
      rescoring { model_ref: "lm" }
      [speech_decoder.KefoRnntModelParams.id] {
        decoder_network_ref: "prediction"
        joint_network_ref: "joint"
      }
      [speech_decoder.testing.KefoRnnTestExtension.id] { note: "more" }
    }
  )pb", &decoder));
  ASSERT_TRUE(decoder.HasExtension(KefoRnnFstDecoderParams::id));
  const KefoRnnFstDecoderParams& params = decoder.GetExtension(KefoRnnFstDecoderParams::id);
  EXPECT_EQ(params.sos_id(), 0);
  EXPECT_EQ(params.description_size(), 2);
  // 0.5 and 2 are exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(params.smoothing_temperature(), 0.5f);
  EXPECT_EQ(params.cost_scale(), 2.0f);
  EXPECT_EQ(params.rescoring().model_ref(), "lm");
  const KefoRnntModelParams& model = params.GetExtension(KefoRnntModelParams::id);
  EXPECT_EQ(model.decoder_network_ref(), "prediction");
  EXPECT_EQ(model.joint_network_ref(), "joint");
  EXPECT_EQ(params.GetExtension(testing::KefoRnnTestExtension::id).note(), "more");

  // Binary round trip keeps both nested blocks.
  vesko::DecoderParams copy;
  // An extension the parser did not know would end up among the unknown fields, so reading a value
  // two levels down shows that both were recognized.
  ASSERT_TRUE(copy.ParseFromString(decoder.SerializeAsString()));
  EXPECT_EQ(copy.GetExtension(KefoRnnFstDecoderParams::id)
                .GetExtension(KefoRnntModelParams::id)
                .joint_network_ref(),
            "joint");
}

TEST(KefoRnnParamsTest, Validation) {
  struct Case {
    const char* text;
    int prediction_input_size;
    bool ok;
    const char* message;
  };
  // The second row holds both accepted limits, the last index 9 of 10 inputs and a temperature of
  // 0. The empty text passes the type check through the RNNT default and then fails on sos_id -1.
  // With 0 inputs even id 0 is refused.
  const Case kCases[] = {
      {"sos_id: 0", 10, true, ""},
      {"sos_id: 9 smoothing_temperature: 0", 10, true, ""},
      {"model_type: UNKNOWN sos_id: 0", 10, false, "Cannot create model."},
      {"", 10, false, "sos_id -1 is not an input"},
      {"sos_id: 10", 10, false, "sos_id 10 is not an input"},
      {"sos_id: 0", 0, false, "sos_id 0 is not an input"},
      {"sos_id: 0 smoothing_temperature: -0.5", 10, false, "must not be negative"},
      {"sos_id: 0 smoothing_temperature: nan", 10, false, "must not be negative"},
  };
  for (const Case& c : kCases) {
    // Names the failing row by its text, since the assertions below are the same for each row.
    SCOPED_TRACE(c.text);
    KefoRnnFstDecoderParams params;
    ASSERT_TRUE(TextFormat::ParseFromString(c.text, &params));
    const speech::Res res = ValidateKefoRnnFstDecoderParams(params, c.prediction_input_size);
    if (c.ok) {
      EXPECT_EQ(res.code(), speech::SUCCESS);
    } else {
      EXPECT_EQ(res.code(), vesko::INITIALIZATION_ERROR);
      EXPECT_THAT(res.Message(), ::testing::HasSubstr(c.message));
    }
  }
  // A model type outside the enumeration (kept among the unknown fields) is
  // not read as RNNT.
  KefoRnnFstDecoderParams unknown;
  // A valid start label and the default temperature leave the model type as the only possible
  // reason for refusal.
  unknown.set_sos_id(0);
  // This imitates what parsing leaves behind for an enumerator it does not know. model_type()
  // still returns the default RNNT, so comparing its value alone would accept these parameters.
  unknown.GetReflection()->MutableUnknownFields(&unknown)->AddVarint(
      KefoRnnFstDecoderParams::kModelTypeFieldNumber, 2);
  const speech::Res res = ValidateKefoRnnFstDecoderParams(unknown, 10);
  EXPECT_EQ(res.code(), vesko::INITIALIZATION_ERROR);
  EXPECT_STREQ(res.Message(), "Cannot create model.");
}

}  // namespace
}  // namespace speech_decoder
