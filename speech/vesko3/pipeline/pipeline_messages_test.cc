// Pipeline, resource, parameter and loggable messages: text and wire forms.
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/unknown_field_set.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "net/proto2/bridge/proto/message_set.pb.h"
#include "speech/testing/message_test_util.h"
#include "speech/vesko3/core/loggable.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_params.pb.h"
#include "speech/vesko3/frontend/endpointer_event_params.pb.h"
#include "speech/vesko3/logs/loggable_tag.pb.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using speech_testing::Bytes;
using speech_testing::Hex;

// The bracketed names parse only because the messages that declare those extensions are linked in
// through the headers above. Set values differ from the defaults so that a lost field shows:
// min_suffix_silence_ms is 500 here and 800 when unset.
constexpr char kPipelineText[] = R"pb(
  name: "two streams"
  stream { name: "input" classname: "AudioInputStream" }
  stream {
    name: "endpointer"
    classname: "DecoderEndpointerStream"
    params {
      [vesko.DecoderEndpointerParams.id] {
        min_suffix_silence_ms: 500
        mode_to_wait_time { name: "game" wait_time_ms: 100 }
      }
      [vesko.EndpointerEventParams.id] { pass_through_frames: true }
    }
    params_ref: "shared_endpointer"
    params_ref: "device_endpointer"
  }
  connect { from: "input" to: "endpointer" }
  thread { stream: "endpointer" }
  resource {
    name: "shared_endpointer"
    classname: "Params"
    params {
      [vesko.DecoderEndpointerParams.id] { min_silence_ms: 2000 }
      [vesko.PrefetchParams.id] { prefetch: true }
    }
  }
  session_resource {
    name: "context"
    classname: "RecognitionContext"
    params { [vesko.ResourceLoadParams.id] { skip_file_not_found: true } }
  }
  tracer_ref: "tracer"
)pb";

// Takes one definition from text to message to binary to message to text to message, and compares
// with the first message after each full trip.
TEST(PipelineDefTest, TextAndBinaryRoundTripsKeepExtensions) {
  PipelineDef def;
  ASSERT_TRUE(TextFormat::ParseFromString(kPipelineText, &def));

  // An ASSERT, since stream(1) below would be out of range if the second stream were missing.
  ASSERT_EQ(def.stream_size(), 2);
  const StreamDef& endpointer = def.stream(1);
  EXPECT_EQ(endpointer.params_ref_size(), 2);
  const DecoderEndpointerParams& ep =
      endpointer.params().GetExtension(DecoderEndpointerParams::id);
  EXPECT_EQ(ep.min_suffix_silence_ms(), 500);
  // The resource "shared_endpointer" sets 2000, but parsing does not follow params_ref. References
  // are merged in only when a stream is created.
  EXPECT_EQ(ep.min_silence_ms(), 10000);  // unset: the message's default
  EXPECT_TRUE(
      endpointer.params().GetExtension(EndpointerEventParams::id).pass_through_frames());
  EXPECT_TRUE(def.resource(0).params().GetExtension(PrefetchParams::id).prefetch());
  EXPECT_TRUE(def.session_resource(0)
                  .params()
                  .GetExtension(ResourceLoadParams::id)
                  .skip_file_not_found());
  EXPECT_EQ(def.connect(0).from(), "input");
  EXPECT_EQ(def.thread(0).stream(), "endpointer");
  EXPECT_EQ(def.tracer_ref(), "tracer");

  // Binary and back.
  const std::string binary = def.SerializeAsString();
  PipelineDef from_binary;
  ASSERT_TRUE(from_binary.ParseFromString(binary));
  EXPECT_TRUE(MessageDifferencer::Equals(def, from_binary));
  EXPECT_EQ(from_binary.SerializeAsString(), binary);
  // Equal bytes alone would not prove this: an extension kept as an unknown field also serializes
  // to the same bytes. HasExtension shows that it was really recognised.
  EXPECT_TRUE(from_binary.stream(1).params().HasExtension(DecoderEndpointerParams::id));

  // Text again: extensions print under their bracketed names.
  std::string text;
  ASSERT_TRUE(TextFormat::PrintToString(from_binary, &text));
  EXPECT_NE(text.find("[vesko.DecoderEndpointerParams.id]"), std::string::npos) << text;
  EXPECT_NE(text.find("[vesko.ResourceLoadParams.id]"), std::string::npos) << text;
  PipelineDef from_text;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &from_text));
  EXPECT_TRUE(MessageDifferencer::Equals(def, from_text));
}

// The expected tags are field number * 8 + 2 for length-delimited data: 4 * 8 + 2 = 0x22 for
// thread and 5 * 8 + 2 = 0x2A for session_resource. Each holds three bytes: tag 0x0A of field 1,
// length 1 and the letter.
TEST(PipelineDefTest, ThreadAndSessionResourceNumbers) {
  PipelineDef def;
  // Added first on purpose, so that the wire order cannot come from the order of these calls.
  def.add_session_resource()->set_name("s");
  def.add_thread()->set_stream("t");
  // The wire is in number order: thread (4) before session_resource (5).
  EXPECT_EQ(Hex(def.SerializeAsString()),
            Hex(Bytes({0x22, 0x03, 0x0A, 0x01, 't', 0x2A, 0x03, 0x0A, 0x01, 's'})));
  // The class keeps the declaration order: session_resource before thread.
  const google::protobuf::Descriptor* descriptor = PipelineDef::descriptor();
  // field() takes the index in declaration order, not the field number, so index 3 is the field
  // numbered 5 and index 4 the field numbered 4.
  EXPECT_EQ(descriptor->field(3)->name(), "session_resource");
  EXPECT_EQ(descriptor->field(4)->name(), "thread");
}

// The text parser has to resolve a bracketed name to know the type of what follows, so an unknown
// one fails the parse. The binary parser keeps an unknown number instead, as the next test shows.
TEST(PipelineDefTest, UnknownBracketedExtensionIsATextParseError) {
  PipelineDef def;
  EXPECT_FALSE(TextFormat::ParseFromString(
      "stream { name: \"s\" params { [vesko.NoSuchParams.id] { x: 1 } } }", &def));
}

// The first five bytes are the varint of the tag, 500000000 * 8 + 2 = 4000000002. Then come the
// length 2 and the two letters.
TEST(ParamsTest, UnregisteredExtensionNumberStaysUnknownAndRoundTrips) {
  // Params with field 500000000 (no extension of that number is linked)
  // holding the bytes "ab".
  const std::string bytes =
      Bytes({0x82, 0xD0, 0xAC, 0xF3, 0x0E, 0x02, 'a', 'b'});
  Params params;
  ASSERT_TRUE(params.ParseFromString(bytes));
  const google::protobuf::UnknownFieldSet& unknown =
      params.GetReflection()->GetUnknownFields(params);
  // ASSERT guards the access to field(0).
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 500000000);
  EXPECT_EQ(params.SerializeAsString(), bytes);

  // Also when it sits inside a stream definition.
  StreamDef stream;
  *stream.mutable_params() = params;
  // Parsing the outer message must hand the unknown field down to the nested Params and keep it
  // there, not drop it or lift it out.
  StreamDef reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(stream.SerializeAsString()));
  EXPECT_EQ(reparsed.params().SerializeAsString(), bytes);
}

// Reading an extension that is not set returns its default values and does not set it.
// HasExtension is therefore the way to tell "not given" from "given with the default".
TEST(ParamsTest, EmptyParamsGiveEveryComponentItsDefaults) {
  const Params empty;
  EXPECT_FALSE(empty.HasExtension(DecoderEndpointerParams::id));
  EXPECT_FALSE(empty.HasExtension(PrefetchParams::id));
  EXPECT_EQ(empty.GetExtension(DecoderEndpointerParams::id).min_suffix_silence_ms(), 800);
  EXPECT_FALSE(empty.GetExtension(PrefetchParams::id).prefetch());
  EXPECT_FALSE(empty.GetExtension(ResourceLoadParams::id).skip_file_not_found());
  EXPECT_FALSE(
      empty.GetExtension(PipelineValidationParams::id).skip_resource_validation());
}

TEST(ParamsTest, ResourceParameterDefaultsAndNumbers) {
  speech_testing::ExpectUnsetValues(PrefetchParams::default_instance(),
                                    {{"prefetch", "false"}});
  speech_testing::ExpectUnsetValues(ResourceLoadParams::default_instance(),
                                    {{"skip_file_not_found", "false"}});
  speech_testing::ExpectUnsetValues(PipelineValidationParams::default_instance(),
                                    {{"skip_resource_validation", "false"}});
  ResourceLoadParams load;
  load.set_skip_file_not_found(true);
  // 0x10 is 2 * 8 + 0, field 2 as a varint, and 0x01 is true. This pins the field number, which
  // stored definitions depend on.
  EXPECT_EQ(Hex(load.SerializeAsString()), Hex(Bytes({0x10, 0x01})));
}

TEST(ParamsTest, CopyKeepsExtensionsAndUnknownFields) {
  Params params;
  params.MutableExtension(PrefetchParams::id)->set_prefetch(true);
  // Puts a raw varint field in beside the extension, so the copy has both kinds of content to
  // carry over.
  params.mutable_unknown_fields()->AddVarint(400000000, 7);
  const Params copy(params);
  EXPECT_TRUE(copy.GetExtension(PrefetchParams::id).prefetch());
  // GetExtension cannot see the unknown field; comparing the bytes covers it.
  EXPECT_EQ(copy.SerializeAsString(), params.SerializeAsString());
}

// Extensions are nested two deep here: Params extends Loggable, and PrefetchParams in turn extends
// Params. Both levels must survive the binary form, next to the tag.
TEST(LoggableTest, ParamsAndTagAsLoggedItem) {
  Loggable loggable;
  loggable.MutableExtension(Params::log_id)
      ->MutableExtension(PrefetchParams::id)
      ->set_prefetch(true);
  loggable.MutableExtension(LoggableTag::log_id)->set_tag("endpointer");

  Loggable parsed;
  ASSERT_TRUE(parsed.ParseFromString(loggable.SerializeAsString()));
  ASSERT_TRUE(parsed.HasExtension(Params::log_id));
  EXPECT_TRUE(
      parsed.GetExtension(Params::log_id).GetExtension(PrefetchParams::id).prefetch());
  EXPECT_EQ(parsed.GetExtension(LoggableTag::log_id).tag(), "endpointer");

  // A tag alone: field 62700942 holding a LoggableTag with field 1.
  Loggable tag_only;
  tag_only.MutableExtension(LoggableTag::log_id)->set_tag("x");
  // The first five bytes are the varint of 62700942 * 8 + 2 = 501607538. Then length 3, and inside
  // it field 1 with length 1 and 'x'.
  EXPECT_EQ(Hex(tag_only.SerializeAsString()),
            Hex(Bytes({0xF2, 0xD8, 0x97, 0xEF, 0x01, 0x03, 0x0A, 0x01, 'x'})));
}

// In the expected bytes, 0x0B opens group 1 (1 * 8 + 3) and 0x0C closes it (1 * 8 + 4). 0x10
// introduces the type id as a varint, and 0x1A the message with its length 3. The inner 0x3A is 7
// * 8 + 2, so name is field 7 of PipelineDef.
TEST(MessageSetTest, PipelineDefIsAMessageSetItem) {
  proto2::bridge::MessageSet set;
  set.MutableExtension(PipelineDef::message_set_extension)->set_name("p");
  // Start group 1, type id 23078205 (field 2), message (field 3), end group.
  EXPECT_EQ(Hex(set.SerializeAsString()),
            Hex(Bytes({0x0B, 0x10, 0xBD, 0xCA, 0x80, 0x0B, 0x1A, 0x03, 0x3A, 0x01,
                       'p', 0x0C})));

  proto2::bridge::MessageSet parsed;
  ASSERT_TRUE(parsed.ParseFromString(set.SerializeAsString()));
  EXPECT_EQ(parsed.GetExtension(PipelineDef::message_set_extension).name(), "p");

  // The text form names the carried type.
  std::string text;
  TextFormat::PrintToString(set, &text);
  // An item of a message set prints under its message type, unlike the Params extensions above,
  // which print under the extension's own name ending in ".id".
  EXPECT_NE(text.find("[vesko.PipelineDef]"), std::string::npos) << text;
  proto2::bridge::MessageSet from_text;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &from_text));
  EXPECT_EQ(from_text.GetExtension(PipelineDef::message_set_extension).name(), "p");
}

// The payload 'z' is 0x7A, a tag for field 15 with nothing after it, so it would not parse as a
// message. The set must therefore carry it as plain bytes and write the same group around it
// again.
TEST(MessageSetTest, ItemOfUnknownTypeIsKeptUnchanged) {
  // Type id 5 (linked by nobody) carrying the bytes "z".
  const std::string bytes = Bytes({0x0B, 0x10, 0x05, 0x1A, 0x01, 'z', 0x0C});
  proto2::bridge::MessageSet set;
  ASSERT_TRUE(set.ParseFromString(bytes));
  EXPECT_EQ(Hex(set.SerializeAsString()), Hex(bytes));
}

}  // namespace
}  // namespace vesko
