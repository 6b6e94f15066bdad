// The phone recognizer's message variants: the session parameters with the
// intended-query flags, and the other fields and values the phone set adds.
#include <string>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/proto/recognition_context.pb.h"
#include "speech/sorvex/streams/intended_query_request_info.pb.h"
#include "speech/text_norm/normalizer_diff.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_params.pb.h"
#include "speech/vesko3/text_norm/contextual_denorm.pb.h"
#include "speech/vesko3/text_norm/normalized_hypothesis_generator_params.pb.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.pb.h"

namespace vesko {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

TEST(PhoneSessionParamsTest, IntendedQueryFlagsRoundTrip) {
  RecognizerSessionParams params;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "num_nbest: 3 "
      "intended_query_request_info { is_sor_vex_query: true "
      "  is_sor_vex_reopen_eligible: true force_disable_sor_vex_reopen: true }",
      &params));
  const std::string wire = params.SerializeAsString();
  RecognizerSessionParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_EQ(parsed.SerializeAsString(), wire);
  ASSERT_TRUE(parsed.has_intended_query_request_info());
  const IntendedQueryRequestInfo& info = parsed.intended_query_request_info();
  EXPECT_TRUE(info.is_sor_vex_query());
  EXPECT_FALSE(info.is_semantic_filter_enabled_for_query());
  EXPECT_TRUE(info.is_sor_vex_reopen_eligible());
  EXPECT_FALSE(info.first_user_enabled_sor_vex());
  EXPECT_FALSE(info.force_enable_sor_vex_reopen());
  EXPECT_TRUE(info.force_disable_sor_vex_reopen());

  // Carried inside the Params extension, as the recognizer merges it.
  Params outer;
  *outer.MutableExtension(RecognizerSessionParams::id) = parsed;
  Params outer_parsed;
  ASSERT_TRUE(outer_parsed.ParseFromString(outer.SerializeAsString()));
  EXPECT_TRUE(outer_parsed.GetExtension(RecognizerSessionParams::id)
                  .intended_query_request_info()
                  .force_disable_sor_vex_reopen());
}

TEST(PhoneSessionParamsTest, WithoutTheRecordEveryFlagReadsFalse) {
  RecognizerSessionParams params;
  ASSERT_TRUE(TextFormat::ParseFromString("num_nbest: 2", &params));
  EXPECT_FALSE(params.has_intended_query_request_info());
  const IntendedQueryRequestInfo& info = params.intended_query_request_info();
  EXPECT_EQ(&info, &IntendedQueryRequestInfo::default_instance());
  const Descriptor* d = IntendedQueryRequestInfo::descriptor();
  ASSERT_EQ(d->field_count(), 6);
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_FALSE(info.GetReflection()->GetBool(info, d->field(i))) << d->field(i)->name();
  }
}

// Each variant's fields and values against the lists of the phone build.
TEST(PhoneVariantDescriptorsTest, SessionParamsFieldsAndAudioTypes) {
  const Descriptor* d = RecognizerSessionParams::descriptor();
  EXPECT_EQ(d->file()->name(), "speech/vesko3/api/recognizer_session_params.proto");
  struct Row {
    int number;
    const char* name;
    FieldDescriptor::Type type;
  };
  for (const Row& row : {Row{44, "output_partial_alignments", FieldDescriptor::TYPE_BOOL},
                         Row{46, "output_nonspeech_hypothesis_if_no_results",
                             FieldDescriptor::TYPE_BOOL},
                         Row{47, "intended_query_request_info", FieldDescriptor::TYPE_MESSAGE}}) {
    const FieldDescriptor* field = d->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr) << row.number;
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->type(), row.type);
    EXPECT_FALSE(field->is_repeated());
  }
  EXPECT_EQ(d->FindFieldByNumber(45), nullptr);
  EXPECT_EQ(d->FindFieldByNumber(47)->message_type(), IntendedQueryRequestInfo::descriptor());
  EXPECT_EQ(IntendedQueryRequestInfo::descriptor()->file()->name(),
            "speech/sorvex/streams/intended_query_request_info.proto");

  const EnumDescriptor* audio = RecognizerSessionParams::AudioType_descriptor();
  for (const auto& [name, number] : std::initializer_list<std::pair<const char*, int>>{
           {"WEBM_OPUS", 11}, {"MKV", 12}, {"MP3", 13}, {"OPUS", 14}, {"FLOAT32", 1}}) {
    const auto* value = audio->FindValueByName(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(value->number(), number);
    EXPECT_FALSE(value->options().deprecated()) << name;
  }
}

TEST(PhoneVariantDescriptorsTest, DecoderEndpointerServerHotword) {
  const Descriptor* d = DecoderEndpointerParams::descriptor();
  const FieldDescriptor* server = d->FindFieldByNumber(30);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->name(), "enable_server_hotword");
  EXPECT_EQ(server->type(), FieldDescriptor::TYPE_BOOL);
  EXPECT_FALSE(DecoderEndpointerParams::default_instance().enable_server_hotword());
  EXPECT_TRUE(d->FindFieldByName("use_hotword_normalizer_class")->options().deprecated());
}

TEST(PhoneVariantDescriptorsTest, DecoderGraphAndRescoringTypes) {
  const EnumDescriptor* graphs = FstDecoderParams::DecoderGraphType_descriptor();
  ASSERT_EQ(graphs->value_count(), 4);
  for (const auto& [name, number] : std::initializer_list<std::pair<const char*, int>>{
           {"STD_FST", 0}, {"ACOUSTIC_NO_FST", 3}, {"RNN_FST", 4}, {"KEFO_RNN_FST", 5}}) {
    ASSERT_NE(graphs->FindValueByName(name), nullptr) << name;
    EXPECT_EQ(graphs->FindValueByName(name)->number(), number);
  }
  EXPECT_EQ(FstDecoderParams::default_instance().decoder_graph_type(), FstDecoderParams::STD_FST);

  EXPECT_EQ(RescoringParams::RescoreLmType_descriptor()->FindValueByName("STD_FST")->number(), 8);
  const FieldDescriptor* group = RescoringParams::descriptor()->FindFieldByNumber(12);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->name(), "lm_group");
  EXPECT_EQ(group->enum_type()->FindValueByName("SEMANTIC")->number(), 1);
  EXPECT_EQ(RescoringParams::default_instance().lm_group(), RescoringParams::NO_GROUP);
  const Descriptor* multiple = MultipleRescoringParams::descriptor();
  EXPECT_EQ(multiple->FindFieldByNumber(6)->name(), "include_lm_group");
  EXPECT_EQ(multiple->FindFieldByNumber(7)->name(), "exclude_lm_group");
  EXPECT_EQ(multiple->FindFieldByNumber(6)->enum_type(), group->enum_type());
}

TEST(PhoneTextNormMessagesTest, Defaults) {
  Params params;
  const NormalizedHypothesisGeneratorParams& generator =
      params.GetExtension(NormalizedHypothesisGeneratorParams::id);
  EXPECT_EQ(generator.num_nbest(), 1);
  EXPECT_EQ(generator.max_paths(), 30);
  EXPECT_FALSE(generator.compute_lm_cost_without_rescoring());
  EXPECT_TRUE(params.GetExtension(WordGlueNormalizerParams::id).strict());
  EXPECT_EQ(ContextualDenorm::descriptor()->file()->name(),
            "speech/vesko3/text_norm/contextual_denorm.proto");
  EXPECT_EQ(speech::NormalizerDiff::descriptor()->file()->name(),
            "speech/text_norm/normalizer_diff.proto");
}

// A request context with only the fields both libraries know (their wire
// form is the engine library's) parses unchanged, and the phone build's
// additions survive a round trip.
TEST(PhoneRecognitionContextTest, EngineContextParsesAndAdditionsSurvive) {
  speech::common::RecognitionContext engine_form;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "application_name: 'x' request_context { type: PHRASES "
      "phrases_context { phrase { phrase: 'call mom' affinity: 2 } } negative_biasing: true }",
      &engine_form));
  const std::string engine_bytes = engine_form.SerializeAsString();
  speech::common::RecognitionContext parsed;
  ASSERT_TRUE(parsed.ParseFromString(engine_bytes));
  EXPECT_EQ(parsed.SerializeAsString(), engine_bytes);
  EXPECT_TRUE(parsed.GetReflection()->GetUnknownFields(parsed).empty());

  speech::common::RecognitionContext phone_form;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "recognizer_mode: 'dictation' "
      "request_context { type: DENORM denorm_context { ref_to_prepend: 'a' "
      "  substitution { in: 'b' out: 'c' } list_override { clear_denorm_list: true } } } "
      "request_context { type: ABNF_TAGGER abnf_tagger { abnf_grammar_and_tag_pairs { "
      "  grammar_decorator_tag: 'tag' } } } "
      "request_context { type: FOCUS_CONTACTS abnf_grammars_context { normalize_nonterminals: true } }",
      &phone_form));
  const std::string phone_bytes = phone_form.SerializeAsString();
  speech::common::RecognitionContext reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(phone_bytes));
  EXPECT_EQ(reparsed.SerializeAsString(), phone_bytes);
  ASSERT_EQ(reparsed.request_context_size(), 3);
  EXPECT_EQ(reparsed.request_context(0).type(), speech::common::RequestContext::DENORM);
  EXPECT_EQ(reparsed.request_context(0).denorm_context().substitution(0).in(), "b");
  EXPECT_EQ(reparsed.request_context(1).type(), speech::common::RequestContext::ABNF_TAGGER);
  EXPECT_EQ(reparsed.request_context(1).abnf_tagger().abnf_grammar_and_tag_pairs(0)
                .grammar_decorator_tag(),
            "tag");
  EXPECT_EQ(reparsed.request_context(2).type(), speech::common::RequestContext::FOCUS_CONTACTS);
  EXPECT_EQ(reparsed.recognizer_mode(), "dictation");
}

TEST(PhoneVariantDescriptorsTest, RecognitionContextAdditions) {
  using speech::common::RequestContext;
  struct Row {
    const Descriptor* message;
    int number;
    const char* name;
  };
  for (const Row& row : {Row{RequestContext::descriptor(), 17, "denorm_context"},
                         Row{RequestContext::descriptor(), 18, "abnf_tagger"},
                         Row{RequestContext::Phrase::descriptor(), 4, "contextual_pronunciation"},
                         Row{RequestContext::TopContact::descriptor(), 3, "boost"},
                         Row{RequestContext::DynamicClassInstance::descriptor(), 4, "boost"},
                         Row{RequestContext::AbnfGrammarsContext::descriptor(), 3,
                             "normalize_nonterminals"},
                         Row{speech::common::RecognitionContext::descriptor(), 28,
                             "recognizer_mode"}}) {
    const FieldDescriptor* field = row.message->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr) << row.message->full_name() << " " << row.number;
    EXPECT_EQ(field->name(), row.name);
  }
  EXPECT_EQ(RequestContext::descriptor()->FindFieldByNumber(17)->message_type(),
            ContextualDenorm::descriptor());
  EXPECT_EQ(RequestContext::TopContact::default_instance().boost(), 0);
  const EnumDescriptor* types = RequestContext::ContextType_descriptor();
  EXPECT_EQ(types->FindValueByName("FOCUS_CONTACTS")->number(), 11);
  EXPECT_EQ(types->FindValueByName("DENORM")->number(), 12);
  EXPECT_EQ(types->FindValueByName("ABNF_TAGGER")->number(), 13);
}

}  // namespace
}  // namespace vesko
