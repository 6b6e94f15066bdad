// Confidence-model, classifier-parameter and confidence-stream messages:
// wire and text forms, required fields and defaults.
#include <memory>
#include <string>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "speech/decoder/confidence/conf_classifier.pb.h"
#include "speech/decoder/confidence/feature_normalizer.pb.h"
#include "speech/portable/compat/learning/logistic/classifier.pb.h"
#include "speech/testing/message_test_util.h"
#include "speech/vesko3/classifier/maxent_runtime.pb.h"
#include "speech/vesko3/classifier/maxent_runtime_resource.pb.h"
#include "speech/vesko3/confidence/confidence_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/resource/logistic_conf_classifier_params.pb.h"

namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using speech_testing::Bytes;
using speech_testing::ExpectUnsetValues;
using speech_testing::Hex;

// Pins the group encoding byte by byte. A tag is the field number times 8 plus the wire type, so
// field 2 opens with 2 * 8 + 3 = 0x13 and closes with 2 * 8 + 4 = 0x14, with no length in between.
// The floats follow their tags in little-endian order, 1.0f being 00 00 80 3F.
TEST(ClassifierMessagesTest, CalibrationPointsAreAGroupOnTheWire) {
  logistic::SignalToLogOddsPB map;
  auto* point = map.add_calibration();
  point->set_raw_value(1.0f);
  point->set_calibrated_value(2.0f);
  // Start group 2, raw_value (3, fixed32) 1.0f, calibrated_value (4) 2.0f,
  // end group 2.
  const std::string wire = Bytes({0x13, 0x1D, 0x00, 0x00, 0x80, 0x3F, 0x25, 0x00, 0x00,
                                  0x00, 0x40, 0x14});
  EXPECT_EQ(Hex(map.SerializeAsString()), Hex(wire));
  // Parsing the handwritten bytes checks the reader independently of the writer.
  logistic::SignalToLogOddsPB parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_TRUE(MessageDifferencer::Equals(map, parsed));

  // In text the group goes by its type name.
  std::string text;
  // The accessor is add_calibration, but the text format prints a group under its capitalised type
  // name, so model files in text form must spell it that way.
  ASSERT_TRUE(TextFormat::PrintToString(map, &text));
  EXPECT_NE(text.find("Calibration {"), std::string::npos) << text;
  logistic::SignalToLogOddsPB from_text;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "Calibration { raw_value: 1 calibrated_value: 2 }", &from_text));
  EXPECT_TRUE(MessageDifferencer::Equals(map, from_text));
}

// The lower-case calibration is an ordinary repeated message, one map per feature, while the
// capitalised Calibration inside it is the group holding that map's points.
TEST(ClassifierMessagesTest, AModelFileInTextAndBinaryForm) {
  logistic::ClassifierPB model;
  ASSERT_TRUE(TextFormat::ParseFromString(R"pb(
    comment: "two features"
    quadratic: true
    calibration { Calibration { raw_value: 0 calibrated_value: -2 }
                  Calibration { raw_value: 1 calibrated_value: 2 } }
    calibration { comment: "identity" Calibration { raw_value: 0 calibrated_value: 0 } }
    weights { constant_term: -0.5 linear_weights: 1 linear_weights: 2
              quadratic_weights: 0.1 quadratic_weights: 0.2 quadratic_weights: 0.3 }
  )pb", &model));
  // The outer index picks the feature's map, the inner one the point in it.
  EXPECT_EQ(model.calibration(0).calibration(1).calibrated_value(), 2.0f);
  // Two features have 2 * 3 / 2 = 3 products, the number FeatureNormalizer appends in its
  // quadratic expansion.
  EXPECT_EQ(model.weights().quadratic_weights_size(), 3);
  logistic::ClassifierPB reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(model.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(model, reparsed));
}

// Each case pairs a text lacking one required field with a text that has it. The gaps are at the
// top level, as with the missing weights, and also inside a calibration point nested in a
// ClassifierPB, since a parse checks required fields at every depth.
TEST(ClassifierMessagesTest, MissingRequiredFieldsFailAParse) {
  struct Case {
    // A reference is enough because default instances live as long as the program.
    const google::protobuf::Message& prototype;
    const char* incomplete;  // text that lacks a required field
    const char* complete;
  };
  const Case cases[] = {
      {logistic::ClassifierPB::default_instance(), "quadratic: true",
       "weights { constant_term: 0 }"},
      {logistic::WeightsPB::default_instance(), "linear_weights: 1",
       "constant_term: 1 linear_weights: 1"},
      {logistic::SignalToLogOddsPB::default_instance(),
       "Calibration { raw_value: 1 }",
       "Calibration { raw_value: 1 calibrated_value: 0 }"},
      {logistic::ClassifierPB::default_instance(),
       "weights { constant_term: 0 } calibration { Calibration { calibrated_value: 1 } }",
       "weights { constant_term: 0 } calibration { Calibration { raw_value: 0 calibrated_value: 1 } }"},
      {speech::LinearClassifierParam::default_instance(), "weights: 1",
       "constant_term: 0 weights: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incomplete);
    // New() makes an empty message of the prototype's own type, which lets one loop handle several
    // message types.
    std::unique_ptr<google::protobuf::Message> message(c.prototype.New());
    EXPECT_FALSE(TextFormat::ParseFromString(c.incomplete, message.get()));
    // The text parser clears the message first, so nothing from the failed parse can complete this
    // one.
    ASSERT_TRUE(TextFormat::ParseFromString(c.complete, message.get()));

    // The binary form of the incomplete message fails too.
    std::unique_ptr<google::protobuf::Message> partial(c.prototype.New());
    TextFormat::Parser parser;
    // Without this the parser would reject the incomplete text, and there would be no message to
    // serialize.
    parser.AllowPartialMessage(true);
    ASSERT_TRUE(parser.ParseFromString(c.incomplete, partial.get()));
    std::string bytes;
    // The Partial variant is needed because the plain serializers expect all required fields to be
    // set.
    ASSERT_TRUE(partial->SerializePartialToString(&bytes));
    std::unique_ptr<google::protobuf::Message> from_bytes(c.prototype.New());
    // The same bytes fail the strict parse and pass the partial one, which shows that the missing
    // field causes the failure and not malformed data.
    EXPECT_FALSE(from_bytes->ParseFromString(bytes));
    EXPECT_TRUE(from_bytes->ParsePartialFromString(bytes));
  }
}

// Expected values are given in text form: enums by name, strings with their quotes. A changed
// default would alter the meaning of existing files that leave the field out.
TEST(ClassifierMessagesTest, UnsetFieldsReadTheirDeclaredDefaults) {
  // The logistic model file is text unless told otherwise, the max-ent
  // model file binary.
  ExpectUnsetValues(vesko::LogisticConfClassifierParams::default_instance(),
                    {{"file_format", "ASCII_PROTO"}, {"filename", "\"\""}});
  ExpectUnsetValues(vesko::MaxEntRuntimeParams::default_instance(),
                    {{"file_format", "BINARY_PROTO"}, {"feature_normalizer_filename", "\"\""}});
  ExpectUnsetValues(speech::FeatureNormalizerParams::default_instance(),
                    {{"type", "LOG_ODDS"}, {"quadratic", "false"}});
  ExpectUnsetValues(logistic::ClassifierPB::default_instance(), {{"quadratic", "false"}});
  ExpectUnsetValues(vesko::ConfidenceParams::default_instance(),
                    {{"accept_threshold", "0"}, {"compute_features", "false"}});
  ExpectUnsetValues(vesko::MaxEntRuntimeProto::default_instance(), {{"num_classes", "0"}});
}

// Descriptors index fields in declaration order, not by number, and field 6 is declared between 3
// and 4. Moving a declaration would fail here even though the wire format stayed the same.
TEST(ClassifierMessagesTest, ConfidenceParamsKeepTheirDeclarationOrder) {
  const google::protobuf::Descriptor* descriptor = vesko::ConfidenceParams::descriptor();
  const int expected[] = {1, 2, 3, 6, 4, 5};
  // Stops the test before the loop can index past the last field.
  ASSERT_EQ(descriptor->field_count(), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(descriptor->field(i)->number(), expected[i]) << i;
}

// Each resource's parameters are an extension of vesko::Params, written in text as the bracketed
// full name of the extension.
TEST(ClassifierMessagesTest, ResourceDefinitionsCarryTheClassifierExtensions) {
  vesko::Params params;
  ASSERT_TRUE(TextFormat::ParseFromString(R"pb(
    [vesko.LogisticConfClassifierParams.id] { filename: "conf.txt" file_format: BINARY_PROTO }
    [vesko.MaxEntRuntimeParams.id] {
      filename: "maxent.bin"
      feature_normalizer_filename: "norm.bin"
    }
    [vesko.ConfidenceParams.id] {
      word_conf_params { model_ref: "conf" feature: "lat_posterior" feature: "am_score" }
      exclude_symbol: "<noise>"
      exclude_symbols_regexp: "<.*>"
      accept_threshold: 0.5
    }
  )pb", &params));
  vesko::Params copy;
  ASSERT_TRUE(copy.ParseFromString(params.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(params, copy));
  // BINARY_PROTO is not this field's default, so a value lost on the way would show.
  EXPECT_EQ(copy.GetExtension(vesko::LogisticConfClassifierParams::id).file_format(),
            vesko::LogisticConfClassifierParams::BINARY_PROTO);
  EXPECT_EQ(copy.GetExtension(vesko::MaxEntRuntimeParams::id).feature_normalizer_filename(),
            "norm.bin");
  const vesko::ConfidenceParams& confidence = copy.GetExtension(vesko::ConfidenceParams::id);
  EXPECT_EQ(confidence.word_conf_params().feature(1), "am_score");
  // Presence is checked as well as content because an unset threshold also reads as a number, 0.
  EXPECT_TRUE(confidence.has_accept_threshold());

  // A normaliser file and a max-ent model.
  speech::FeatureNormalizerParams normalizer;
  ASSERT_TRUE(TextFormat::ParseFromString(R"pb(
    type: MEAN_STDDEV
    mean_stddev_calibration { calibration { mean: 1 std_dev: 2 } calibration { mean: 0 } }
    log_odds_calibration { calibration { Calibration { raw_value: 0 calibrated_value: 1 } } }
    quadratic: true
  )pb", &normalizer));
  // The second entry gives only a mean, and the missing deviation stays distinguishable from one
  // set to 0.
  EXPECT_FALSE(normalizer.mean_stddev_calibration().calibration(1).has_std_dev());
  vesko::MaxEntRuntimeProto model;
  // Unpacked floats each repeat the tag 2 * 8 + 5 = 0x15, so the message takes 2 + 5 + 5 = 12
  // bytes. A packed field would have one tag and a length instead.
  model.set_num_classes(2);
  model.add_weights(0.5f);
  model.add_weights(-0.5f);
  // num_classes (1) = 2, then the unpacked floats of field 2.
  EXPECT_EQ(Hex(model.SerializeAsString()),
            Hex(Bytes({0x08, 0x02, 0x15, 0x00, 0x00, 0x00, 0x3F, 0x15, 0x00, 0x00, 0x00,
                       0xBF})));
}

}  // namespace
