// The RNN-T, attention and semantic-parsing messages of the phone library.
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "nlp/morvin/components/morphology/morphology-enum.pb.h"
#include "speech/s2p/speech_semantic_parsing.pb.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/lstm/attention.pb.h"
#include "speech/vesko3/lstm/rnnt_stream_params.pb.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;

// Fixes the defaults that the streams rely on when a pipeline definition leaves a field out.
TEST(RnntMessagesTest, StreamParamsDefaults) {
  Params params;
  ASSERT_TRUE(TextFormat::ParseFromString("[vesko.RnntEncoderStreamParams.id] { }", &params));
  // Empty braces are enough to make the extension present, and presence is what the stream's Init
  // tests.
  ASSERT_TRUE(params.HasExtension(RnntEncoderStreamParams::id));
  const RnntEncoderStreamParams& encoder = params.GetExtension(RnntEncoderStreamParams::id);
  // With these defaults the encoder adds no padding and resets its state at each segment end,
  // because any elapsed time of 0 ms or more satisfies a period of 0.
  EXPECT_TRUE(encoder.reset_state());
  EXPECT_EQ(encoder.eos_frame_repetition(), 0);
  EXPECT_EQ(encoder.eos_frame_value(), 0.0f);
  EXPECT_EQ(encoder.reset_period_ms(), 0);

  // An unset search_options reads as all defaults, sos_id -1 among them.
  const RnntDecoderStreamParams decoder;
  EXPECT_FALSE(decoder.has_search_options());
  EXPECT_EQ(decoder.search_options().sos_id(), -1);
  EXPECT_EQ(decoder.search_options().beam_size(), 10);
  // The final event's end time is the frame count times this value, so by default each frame
  // accounts for 30 ms.
  EXPECT_EQ(decoder.output_frame_rate_msec(), 30);
  EXPECT_EQ(speech::s2p::LabelIdsToSemanticInfoParams().semantic_class_start_id(), 0);
  EXPECT_EQ(MonotonicChunkwiseAttention().chunk_size(), 1);
}

// The semantic parameters extend RnntDecoderStreamParams and not Params. The same text is
// therefore refused at the top level and accepted when nested, which is where
// RnntSemanticInfoDecoderStream::Init looks for it.
TEST(RnntMessagesTest, SemanticParamsOnlyInsideDecoderParams) {
  const std::string semantic =
      "[vesko.RnntSemanticInfoDecoderStreamParams.id] { label_ids_to_semantic_info_params { "
      "intent_sym: 'i' special_syms_to_ignore: 'a' special_syms_to_ignore: 'b' } }";
  Params params;
  TextFormat::Parser quiet;
  quiet.RecordErrorsTo(nullptr);
  EXPECT_FALSE(quiet.ParseFromString(semantic, &params));
  // Parsing clears the message first, so nothing from the refused attempt above can remain in
  // params.
  ASSERT_TRUE(
      quiet.ParseFromString("[vesko.RnntDecoderStreamParams.id] { " + semantic + " }", &params));
  const auto& decoder = params.GetExtension(RnntDecoderStreamParams::id);
  ASSERT_TRUE(decoder.HasExtension(RnntSemanticInfoDecoderStreamParams::id));
  const auto& info = decoder.GetExtension(RnntSemanticInfoDecoderStreamParams::id)
                         .label_ids_to_semantic_info_params();
  EXPECT_EQ(info.intent_sym(), "i");
  EXPECT_EQ(info.special_syms_to_ignore_size(), 2);
}

// Follows the semantic information through serialisation at two depths: an extension on the
// hypothesis, and a further extension on that extension.
TEST(RnntMessagesTest, SemanticInformationRidesOnHypothesesAndMessageSets) {
  Hypothesis hypothesis;
  auto* info =
      hypothesis.MutableExtension(speech::s2p::UtteranceSemanticInfo::utterance_semantic_info_ext);
  info->set_transcript("call mom");
  info->add_semantic_info()->mutable_intent()->set_label("call");
  info->MutableExtension(speech::s2p::QuendelLogInfo::utterance_semantic_info_ext)
      ->set_is_follow_on(true);
  // Reads into a new message, so the checks below depend on the wire bytes and not on the object
  // that was filled in.
  Hypothesis read;
  ASSERT_TRUE(read.ParseFromString(hypothesis.SerializeAsString()));
  const auto& back =
      read.GetExtension(speech::s2p::UtteranceSemanticInfo::utterance_semantic_info_ext);
  EXPECT_EQ(back.transcript(), "call mom");
  EXPECT_EQ(back.semantic_info(0).intent().label(), "call");
  EXPECT_TRUE(back.GetExtension(speech::s2p::QuendelLogInfo::utterance_semantic_info_ext)
                  .is_follow_on());

  // A message set has no fields of its own and carries only extensions, so the parsing result has
  // to be found again by its extension identifier.
  proto2::bridge::MessageSet set;
  set.MutableExtension(speech::s2p::SpeechSemanticParsing::message_set_extension)
      ->set_canonical_input("x");
  proto2::bridge::MessageSet set_read;
  ASSERT_TRUE(set_read.ParseFromString(set.SerializeAsString()));
  EXPECT_EQ(set_read.GetExtension(speech::s2p::SpeechSemanticParsing::message_set_extension)
                .canonical_input(),
            "x");
}

// Attribute k owns 256 * k .. 256 * k + 255: ATTR_<name>, UNSP_<name>, then
// its values upwards, in declaration order.
TEST(RnntMessagesTest, MorphologyValuesFollowTheAttributeRule) {
  const google::protobuf::EnumDescriptor* e = nlp_morvin::MorphologyAttrValue_Value_descriptor();
  EXPECT_EQ(e->value(0)->name(), "OTHER");
  EXPECT_EQ(e->value(0)->number(), 0);
  // `attribute` counts the ATTR_ entries seen so far, and `next` is the number a value must have
  // to follow its predecessor without a gap.
  int attribute = 0;
  int next = 0;
  for (int i = 1; i < e->value_count(); ++i) {
    const std::string& value = e->value(i)->name();
    const int number = e->value(i)->number();
    SCOPED_TRACE(value);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (value.rfind("ATTR_", 0) == 0) {
      ++attribute;
      EXPECT_EQ(number, 256 * attribute);
      // Ends the test if an attribute is the last entry, since the next line would otherwise read
      // past the end of the enum.
      ASSERT_LT(i + 1, e->value_count());
      // Dropping the five characters of "ATTR_" leaves the attribute's name, so ATTR_ANIMACY must
      // be followed by UNSP_ANIMACY.
      EXPECT_EQ(e->value(i + 1)->name(), "UNSP_" + value.substr(5));
    } else {
      EXPECT_EQ(number, next);
      // Keeps an attribute inside its block of 256 numbers: the first owns 256 to 511, and 512
      // already belongs to the second.
      EXPECT_LT(number, 256 * attribute + 256);
    }
    next = number + 1;
  }
  EXPECT_EQ(attribute, 21);
  EXPECT_EQ(nlp_morvin::MorphologyAttrValue::ATTR_ANIMACY, 256);
  EXPECT_EQ(nlp_morvin::MorphologyAttrValue::UNSP_ANIMACY, 257);
  EXPECT_EQ(nlp_morvin::MorphologyAttrValue::ANIMATE, 258);
  // The last attribute starts at 21 * 256 = 5376, and its final value, four further on, is 5380.
  EXPECT_EQ(nlp_morvin::MorphologyAttrValue::ATTR_INFLECTION_TYPE, 21 * 256);
  EXPECT_EQ(nlp_morvin::MorphologyAttrValue::MIXED_INFLECTION, 21 * 256 + 4);
  EXPECT_EQ(e->value(e->value_count() - 1)->name(), "MIXED_INFLECTION");
}

}  // namespace
}  // namespace vesko
