/*
 * Checks the layering of stream parameters with a table of cases written in protobuf text format.
 * Each case is parsed into messages, merged by LayerStreamParams and compared with an expected
 * message, so spacing and field order in the text do not matter. A separate test checks that
 * merging leaves the input layers alone.
 */
#include "speech/vesko3/pipeline/stream_params.h"

#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Every layer and the expected result are Params in text form.
struct LayerCase {
  const char* name;
  const char* own;
  std::vector<const char*> refs;
  const char* session;  // null: no extra parameters
  const char* expected;
};

Params ParseParams(const char* text) {
  Params params;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A bad text is printed and fails the test.
  EXPECT_TRUE(TextFormat::ParseFromString(text, &params)) << text;
  return params;
}

class LayerStreamParamsTest : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LayerStreamParamsTest, MergesDefinitionThenRefsThenSession) {
  const LayerCase& c = GetParam();
  const Params own = ParseParams(c.own);
  std::vector<Params> refs;
  for (const char* ref : c.refs) refs.push_back(ParseParams(ref));
  // Pointers are taken in a second loop, once refs has its final size; a push_back that
  // reallocates would leave earlier ones dangling.
  std::vector<const Params*> ref_ptrs;
  for (const Params& ref : refs) ref_ptrs.push_back(&ref);
  // A null session is parsed as empty text only so that the variable exists. The call below still
  // passes null, which covers the branch without extra parameters.
  const Params session = ParseParams(c.session == nullptr ? "" : c.session);

  const Params layered =
      LayerStreamParams(own, ref_ptrs, c.session == nullptr ? nullptr : &session);

  const Params expected = ParseParams(c.expected);
  std::string diff;
  MessageDifferencer differencer;
  // Must be set before Compare, which fills diff as it goes.
  differencer.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differencer.Compare(expected, layered)) << diff;
}

// Square brackets name an extension in text format. The parser looks it up by full name at run
// time, so the generated code of each extension used here must be linked in.
#define DEP "[vesko.DecoderEndpointerParams.id]"

// Merging goes by whether a field is set, not by its value. In the unset case the definition gives
// 5 and 9, the ref replaces 5 with 6, and the session sets only hotword_regexp, so 6 and 9 survive
// beside "ok". Repeated fields grow instead, also inside merged sub-messages: "x" and then "y"
// give both phrases. The comparison respects the order of repeated entries, so a, b, c also proves
// the order of the layers.
const LayerCase kCases[] = {
    {"AllEmpty", "", {}, nullptr, ""},
    {"DefinitionOnly", DEP " { min_silence_ms: 5 }", {}, nullptr,
     DEP " { min_silence_ms: 5 }"},
    {"RefOverridesDefinition", DEP " { min_silence_ms: 5 }",
     {DEP " { min_silence_ms: 6 }"}, nullptr, DEP " { min_silence_ms: 6 }"},
    {"LaterRefWins", DEP " { min_silence_ms: 5 }",
     {DEP " { min_silence_ms: 6 }", DEP " { min_silence_ms: 7 }"}, nullptr,
     DEP " { min_silence_ms: 7 }"},
    {"SessionWinsOverAll", DEP " { min_silence_ms: 5 }",
     {DEP " { min_silence_ms: 6 }", DEP " { min_silence_ms: 7 }"},
     DEP " { min_silence_ms: 8 }", DEP " { min_silence_ms: 8 }"},
    {"UnsetInALaterLayerKeepsTheEarlierValue",
     DEP " { min_silence_ms: 5 max_suffix_silence_ms: 9 }",
     {DEP " { min_silence_ms: 6 }"}, DEP " { hotword_regexp: \"ok\" }",
     DEP " { min_silence_ms: 6 max_suffix_silence_ms: 9 hotword_regexp: \"ok\" }"},
    {"ExplicitDefaultValueStillOverrides", DEP " { min_silence_ms: 5 }",
     {DEP " { min_silence_ms: 10000 }"}, nullptr,
     DEP " { min_silence_ms: 10000 }"},
    {"RepeatedFieldsAppendInLayerOrder",
     DEP " { mode_to_wait_time { name: \"a\" } }",
     {DEP " { mode_to_wait_time { name: \"b\" } }"},
     DEP " { mode_to_wait_time { name: \"c\" } }",
     DEP " { mode_to_wait_time { name: \"a\" } mode_to_wait_time { name: \"b\" }"
         " mode_to_wait_time { name: \"c\" } }"},
    {"SubMessagesMergeFieldByField",
     DEP " { transcript_params { extend_phrase: \"x\" }"
         " hotword_normalizer_params { [vesko.PrefetchParams.id] { prefetch: true } } }",
     {DEP " { hotword_normalizer_params {"
          " [vesko.ResourceLoadParams.id] { skip_file_not_found: true } } }"},
     DEP " { transcript_params { extend_phrase: \"y\" } }",
     DEP " { transcript_params { extend_phrase: \"x\" extend_phrase: \"y\" }"
         " hotword_normalizer_params { [vesko.PrefetchParams.id] { prefetch: true }"
         " [vesko.ResourceLoadParams.id] { skip_file_not_found: true } } }"},
    {"EveryLayerAddsItsOwnExtensions", DEP " { min_silence_ms: 5 }",
     {"[vesko.PrefetchParams.id] { prefetch: true }"},
     "[vesko.RecognizerSessionParams.id] { sample_rate: 16000 }",
     DEP " { min_silence_ms: 5 } [vesko.PrefetchParams.id] { prefetch: true }"
         " [vesko.RecognizerSessionParams.id] { sample_rate: 16000 }"},
    {"SessionOnlyReachesAStreamWithoutParams", "", {},
     "[vesko.RecognizerSessionParams.id] { channel_count: 2 }",
     "[vesko.RecognizerSessionParams.id] { channel_count: 2 }"},
};

#undef DEP

INSTANTIATE_TEST_SUITE_P(Layers, LayerStreamParamsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LayerCase>& info) {
                           // The case name becomes part of the test name, so it must be unique and
                           // free of spaces and punctuation.
                           return std::string(info.param.name);
                         });

TEST(LayerStreamParamsTest, LeavesTheLayersUnchanged) {
  Params own;
  own.MutableExtension(DecoderEndpointerParams::id)->set_min_silence_ms(5);
  Params ref;
  ref.MutableExtension(DecoderEndpointerParams::id)->set_min_silence_ms(6);
  const Params* refs[] = {&ref};
  const Params layered = LayerStreamParams(own, refs, nullptr);
  // The 6 shows that the merge took place, and the 5 below that it changed the copy and not own.
  EXPECT_EQ(layered.GetExtension(DecoderEndpointerParams::id).min_silence_ms(), 6);
  EXPECT_EQ(own.GetExtension(DecoderEndpointerParams::id).min_silence_ms(), 5);
}

}  // namespace
}  // namespace vesko
