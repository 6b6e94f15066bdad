// The phone recognizer's message variants: the session parameters with the
// intended-query flags, and the other fields and values the phone set adds.
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "logs/proto/speech/service/recognizer_log.pb.h"
#include "logs/proto/speech/service/timeline_event.pb.h"
#include "speech/common/proto/error_codes.pb.h"
#include "speech/common/proto/recognition_context.pb.h"
#include "speech/service/proto/augmentation_source.pb.h"
#include "speech/sorvex/streams/intended_query_request_info.pb.h"
#include "speech/text_norm/normalizer_diff.pb.h"
#include "speech/vesko3/api/recognizer.pb.h"
#include "speech/vesko3/api/recognizer_session_params.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "speech/vesko3/decoder_endpointer/decoder_endpointer_params.pb.h"
#include "speech/vesko3/logs/logged_meta_data.pb.h"
#include "speech/vesko3/lstm/lstm_compute_stream_params.pb.h"
#include "speech/vesko3/lstm/neural_network_resource_params.pb.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/text_norm/contextual_denorm.pb.h"
#include "speech/vesko3/text_norm/normalized_hypothesis_generator_params.pb.h"
#include "speech/vesko3/text_norm/word_glue_normalizer.pb.h"

namespace vesko {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

// The record goes from text to message to bytes and back, so a flag lost on the wire would show.
// Three of its six flags are set and three left out, so a flag read from the wrong field would
// also show wherever a set and an unset one were exchanged.
TEST(PhoneSessionParamsTest, IntendedQueryFlagsRoundTrip) {
  RecognizerSessionParams params;
  // Text format looks field names up in the compiled descriptor. A renamed or dropped field
  // therefore makes this parse return false at run time rather than break the build, and the
  // ASSERT stops before the checks below read a half-filled message.
  ASSERT_TRUE(TextFormat::ParseFromString(
      "num_nbest: 3 "
      "intended_query_request_info { is_sor_vex_query: true "
      "  is_sor_vex_reopen_eligible: true force_disable_sor_vex_reopen: true }",
      &params));
  const std::string wire = params.SerializeAsString();
  RecognizerSessionParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  // Equal bytes cover the whole message at once, including num_nbest, which is not read again.
  // They do not show that the fields were recognized, since a parser also keeps and rewrites
  // fields it does not know; the accessor checks that follow show that.
  EXPECT_EQ(parsed.SerializeAsString(), wire);
  ASSERT_TRUE(parsed.has_intended_query_request_info());
  const IntendedQueryRequestInfo& info = parsed.intended_query_request_info();
  EXPECT_TRUE(info.is_sor_vex_query());
  // Absent from the text, so this reads the bool default. The same goes for
  // first_user_enabled_sor_vex and force_enable_sor_vex_reopen below.
  EXPECT_FALSE(info.is_semantic_filter_enabled_for_query());
  EXPECT_TRUE(info.is_sor_vex_reopen_eligible());
  EXPECT_FALSE(info.first_user_enabled_sor_vex());
  EXPECT_FALSE(info.force_enable_sor_vex_reopen());
  EXPECT_TRUE(info.force_disable_sor_vex_reopen());

  // Carried inside the Params extension, as the recognizer merges it.
  Params outer;
  *outer.MutableExtension(RecognizerSessionParams::id) = parsed;
  // A fresh Params is filled from bytes, so the extension has to be found by its number while
  // parsing. Copying outer instead would pass without touching the wire form.
  Params outer_parsed;
  ASSERT_TRUE(outer_parsed.ParseFromString(outer.SerializeAsString()));
  // The flag checked here is one that was set to true. If the extension or the nested record were
  // missing, GetExtension and the accessor would fall back to default instances, the flag would
  // read false and the check would fail.
  EXPECT_TRUE(outer_parsed.GetExtension(RecognizerSessionParams::id)
                  .intended_query_request_info()
                  .force_disable_sor_vex_reopen());
}

// Covers params that carry no intended-query record: callers may read the flags without asking
// has_intended_query_request_info() first, because the accessor returns a default record and not
// null.
TEST(PhoneSessionParamsTest, WithoutTheRecordEveryFlagReadsFalse) {
  RecognizerSessionParams params;
  ASSERT_TRUE(TextFormat::ParseFromString("num_nbest: 2", &params));
  EXPECT_FALSE(params.has_intended_query_request_info());
  const IntendedQueryRequestInfo& info = params.intended_query_request_info();
  // Compares addresses, not contents. For an unset message field the const accessor hands out the
  // type's shared default instance, so reading it does not add a record to params.
  EXPECT_EQ(&info, &IntendedQueryRequestInfo::default_instance());
  const Descriptor* d = IntendedQueryRequestInfo::descriptor();
  // Pins the flag count, so adding a flag to the record means coming back to this test. The loop
  // below also needs each field to be a singular bool, because reflection's GetBool ends the
  // program on a field of another type.
  ASSERT_EQ(d->field_count(), 6);
  for (int i = 0; i < d->field_count(); ++i) {
    // Reading through reflection reaches the six flags without naming them, so the field name is
    // printed to tell which one failed.
    EXPECT_FALSE(info.GetReflection()->GetBool(info, d->field(i))) << d->field(i)->name();
  }
}

// Each variant's fields and values against the lists of the phone build.
TEST(PhoneVariantDescriptorsTest, SessionParamsFieldsAndAudioTypes) {
  const Descriptor* d = RecognizerSessionParams::descriptor();
  // A descriptor carries the path its .proto was compiled under. The check fails if the message is
  // generated from a file at a different path, even when its fields are the same.
  EXPECT_EQ(d->file()->name(), "speech/vesko3/api/recognizer_session_params.proto");
  struct Row {
    int number;
    const char* name;
    FieldDescriptor::Type type;
  };
  // Number and type fix how a field looks on the wire, while the name matters to text format and
  // to generated accessors. Looking up by number and then comparing name and type catches a change
  // in any of the three.
  for (const Row& row : {Row{44, "output_partial_alignments", FieldDescriptor::TYPE_BOOL},
                         Row{46, "output_nonspeech_hypothesis_if_no_results",
                             FieldDescriptor::TYPE_BOOL},
                         Row{47, "intended_query_request_info", FieldDescriptor::TYPE_MESSAGE}}) {
    const FieldDescriptor* field = d->FindFieldByNumber(row.number);
    // FindFieldByNumber returns null for a number that is not declared, and the next lines
    // dereference the result. ASSERT leaves the whole test, so after a missing field the later
    // rows and the audio types are not checked.
    ASSERT_NE(field, nullptr) << row.number;
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->type(), row.type);
    EXPECT_FALSE(field->is_repeated());
  }
  // Null is the passing result: 45 lies between two declared fields, 44 and 46, and has to stay
  // undeclared in this form.
  EXPECT_EQ(d->FindFieldByNumber(45), nullptr);
  // Comparing descriptor pointers is enough, since the generated pool holds one descriptor for a
  // message type. It is stricter than comparing short names, which could match in two packages.
  EXPECT_EQ(d->FindFieldByNumber(47)->message_type(), IntendedQueryRequestInfo::descriptor());
  EXPECT_EQ(IntendedQueryRequestInfo::descriptor()->file()->name(),
            "speech/sorvex/streams/intended_query_request_info.proto");

  const EnumDescriptor* audio = RecognizerSessionParams::AudioType_descriptor();
  // Names are looked up first and numbers compared after, so both a rename and a renumbering fail.
  // The enum may hold further values; those not listed here are not looked at.
  for (const auto& [name, number] : std::initializer_list<std::pair<const char*, int>>{
           {"WEBM_OPUS", 11}, {"MKV", 12}, {"MP3", 13}, {"OPUS", 14}, {"FLOAT32", 1}}) {
    const auto* value = audio->FindValueByName(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(value->number(), number);
    // Deprecation is an option in the .proto and has no effect on parsing or on the bytes, so the
    // descriptor's options are the place to check it.
    EXPECT_FALSE(value->options().deprecated()) << name;
  }
}

TEST(PhoneVariantDescriptorsTest, DecoderEndpointerServerHotword) {
  const Descriptor* d = DecoderEndpointerParams::descriptor();
  const FieldDescriptor* server = d->FindFieldByNumber(30);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->name(), "enable_server_hotword");
  EXPECT_EQ(server->type(), FieldDescriptor::TYPE_BOOL);
  // The default instance shows what a reader gets when the field is absent, so parameters written
  // without field 30 read the flag as false.
  EXPECT_FALSE(DecoderEndpointerParams::default_instance().enable_server_hotword());
  // Deprecated marks the field for callers but leaves it declared, so messages that carry it still
  // parse into it. Removing it from the .proto would break this lookup.
  EXPECT_TRUE(d->FindFieldByName("use_hotword_normalizer_class")->options().deprecated());
}

TEST(PhoneVariantDescriptorsTest, DecoderGraphAndRescoringTypes) {
  const EnumDescriptor* graphs = FstDecoderParams::DecoderGraphType_descriptor();
  // With the count pinned at 4 and four different names found below, the enum holds exactly those
  // values. The numbers go 0, 3, 4, 5, so 1 and 2 are not declared, and a position in the enum
  // must not be taken for a number.
  ASSERT_EQ(graphs->value_count(), 4);
  for (const auto& [name, number] : std::initializer_list<std::pair<const char*, int>>{
           {"STD_FST", 0}, {"ACOUSTIC_NO_FST", 3}, {"RNN_FST", 4}, {"KEFO_RNN_FST", 5}}) {
    ASSERT_NE(graphs->FindValueByName(name), nullptr) << name;
    EXPECT_EQ(graphs->FindValueByName(name)->number(), number);
  }
  EXPECT_EQ(FstDecoderParams::default_instance().decoder_graph_type(), FstDecoderParams::STD_FST);

  // STD_FST is 8 in this enum but 0 in DecoderGraphType above. The two share a name and not a
  // number, so a value must not be cast from one enum to the other.
  EXPECT_EQ(RescoringParams::RescoreLmType_descriptor()->FindValueByName("STD_FST")->number(), 8);
  const FieldDescriptor* group = RescoringParams::descriptor()->FindFieldByNumber(12);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->name(), "lm_group");
  EXPECT_EQ(group->enum_type()->FindValueByName("SEMANTIC")->number(), 1);
  // An unset lm_group reads as NO_GROUP, which keeps rescorers without a group apart from those
  // marked SEMANTIC.
  EXPECT_EQ(RescoringParams::default_instance().lm_group(), RescoringParams::NO_GROUP);
  const Descriptor* multiple = MultipleRescoringParams::descriptor();
  EXPECT_EQ(multiple->FindFieldByNumber(6)->name(), "include_lm_group");
  EXPECT_EQ(multiple->FindFieldByNumber(7)->name(), "exclude_lm_group");
  // The include field uses the very enum of lm_group, so its values can be compared with a
  // rescorer's group without conversion.
  EXPECT_EQ(multiple->FindFieldByNumber(6)->enum_type(), group->enum_type());
}

TEST(PhoneTextNormMessagesTest, Defaults) {
  Params params;
  // Nothing was set on params, so GetExtension returns the extension's default instance and leaves
  // params unchanged. The values below are thus the ones in force when a configuration leaves
  // these parameters out.
  const NormalizedHypothesisGeneratorParams& generator =
      params.GetExtension(NormalizedHypothesisGeneratorParams::id);
  // Defaults other than zero, such as 1 here and 30 for max_paths, have to be declared in the
  // .proto. Losing the declaration would make both read 0 with no error.
  EXPECT_EQ(generator.num_nbest(), 1);
  EXPECT_EQ(generator.max_paths(), 30);
  EXPECT_FALSE(generator.compute_lm_cost_without_rescoring());
  // Strict is on unless turned off: a configuration that wants it off must set the field to false,
  // as leaving it out reads as true.
  EXPECT_TRUE(params.GetExtension(WordGlueNormalizerParams::id).strict());
  EXPECT_EQ(ContextualDenorm::descriptor()->file()->name(),
            "speech/vesko3/text_norm/contextual_denorm.proto");
  // The two types live in different trees: this one is in namespace speech under speech/text_norm,
  // while ContextualDenorm is under speech/vesko3/text_norm.
  EXPECT_EQ(speech::NormalizerDiff::descriptor()->file()->name(),
            "speech/text_norm/normalizer_diff.proto");
}

// A request context with only the fields both libraries know (their wire
// form is the engine library's) parses unchanged, and the phone build's
// additions survive a round trip.
TEST(PhoneRecognitionContextTest, EngineContextParsesAndAdditionsSurvive) {
  // The bytes are made with the phone type itself. That works as a stand for the engine's form
  // because the wire carries field numbers and types, not names, and the text uses shared fields
  // alone.
  speech::common::RecognitionContext engine_form;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "application_name: 'x' request_context { type: PHRASES "
      "phrases_context { phrase { phrase: 'call mom' affinity: 2 } } negative_biasing: true }",
      &engine_form));
  const std::string engine_bytes = engine_form.SerializeAsString();
  speech::common::RecognitionContext parsed;
  ASSERT_TRUE(parsed.ParseFromString(engine_bytes));
  EXPECT_EQ(parsed.SerializeAsString(), engine_bytes);
  // Needed beside the byte comparison, which would also hold if fields had been carried along as
  // unknown. It speaks for the top-level message, as nested messages keep unknown fields of their
  // own.
  EXPECT_TRUE(parsed.GetReflection()->GetUnknownFields(parsed).empty());

  speech::common::RecognitionContext phone_form;
  // Three contexts, one for each added type, in the order the indexed checks below rely on. The
  // parser does not tie a context's type to its payload: the third is FOCUS_CONTACTS yet carries
  // abnf_grammars_context, so one entry exercises two additions.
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
  // Guards the indexed reads below, which need elements 0 to 2 to exist.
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
  // The additions are spread over several messages, so a row names its message too. A field number
  // means something only inside its message: 4 is contextual_pronunciation in Phrase but boost in
  // DynamicClassInstance.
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
  // Field 17 holds the shared ContextualDenorm message itself, not a look-alike nested in
  // RequestContext.
  EXPECT_EQ(RequestContext::descriptor()->FindFieldByNumber(17)->message_type(),
            ContextualDenorm::descriptor());
  EXPECT_EQ(RequestContext::TopContact::default_instance().boost(), 0);
  const EnumDescriptor* types = RequestContext::ContextType_descriptor();
  // The round trip above refers to these types by name, so renumbering them would still pass
  // there. The numbers are what reaches other programs on the wire, and they are held here.
  EXPECT_EQ(types->FindValueByName("FOCUS_CONTACTS")->number(), 11);
  EXPECT_EQ(types->FindValueByName("DENORM")->number(), 12);
  EXPECT_EQ(types->FindValueByName("ABNF_TAGGER")->number(), 13);
}

// The fields the phone forms of the result, pipeline, timeline, recognizer
// log and logged-metadata files add, by message, number, name and type.
TEST(PhoneVariantDescriptorsTest, AddedFields) {
  constexpr auto kOptional = FieldDescriptor::LABEL_OPTIONAL;
  constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;
  struct Row {
    // Full name with package, nested types joined by dots, as the descriptor pool expects it.
    const char* message;
    int number;
    const char* name;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
    const char* type_name;  // message or enum type, else ""
  };
  // Rows that introduce a message are followed by rows for its own fields, as FrontendEvent 6 is
  // by AccountSwitchedInfo 1 and 2. The table is not checked for completeness: a new field passes
  // unnoticed until it gets a row.
  const Row rows[] = {
      {"vesko.PartialResult", 16, "frame_step_msec", FieldDescriptor::TYPE_INT64, kOptional, ""},
      {"vesko.PartialResult", 17, "hotword_low_confidence", FieldDescriptor::TYPE_BOOL, kOptional,
       ""},
      {"vesko.PartialResult", 18, "hotword_firing_index", FieldDescriptor::TYPE_INT32, kOptional,
       ""},
      {"vesko.PipelineDef", 8, "type", FieldDescriptor::TYPE_ENUM, kOptional,
       "vesko.PipelineDef.PipelineType"},
      {"speech.logs.timeline.FrontendEvent", 6, "account_switched_info",
       FieldDescriptor::TYPE_MESSAGE, kOptional, "speech.logs.timeline.AccountSwitchedInfo"},
      {"speech.logs.timeline.AccountSwitchedInfo", 1, "previous_auth_token_index",
       FieldDescriptor::TYPE_INT32, kOptional, ""},
      {"speech.logs.timeline.AccountSwitchedInfo", 2, "new_auth_token_index",
       FieldDescriptor::TYPE_INT32, kOptional, ""},
      {"speech.logs.timeline.LanguageSelectionDetails", 6, "final_decision_scores",
       FieldDescriptor::TYPE_MESSAGE, kOptional,
       "speech.logs.timeline.LanguageSelectionDetails.FinalDecisionScores"},
      {"speech.logs.timeline.LanguageSelectionDetails.FinalDecisionScores", 7, "aggregated_score",
       FieldDescriptor::TYPE_FLOAT, kOptional, ""},
      {"speech.logs.timeline.BackendRecognizerResponse", 8, "sor_vex_event",
       FieldDescriptor::TYPE_MESSAGE, kOptional, "speech.logs.timeline.SorvexEvent"},
      {"speech.logs.timeline.SorvexEvent", 5, "type", FieldDescriptor::TYPE_ENUM, kOptional,
       "speech.logs.timeline.SorvexEvent.SorvexEventType"},
      {"speech.logs.timeline.SorvexEvent", 7, "supports_sorvex", FieldDescriptor::TYPE_BOOL,
       kOptional, ""},
      {"speech.logs.RecognizerLog", 69, "recognizer_languagepack_model_info_changelist",
       FieldDescriptor::TYPE_INT64, kOptional, ""},
      {"speech.logs.RecognizerLog", 70, "lattice_processor_log", FieldDescriptor::TYPE_MESSAGE,
       kOptional, "speech.logs.LatticeProcessorLog"},
      {"speech.logs.RecognizerLog", 71, "ran_server_hotword", FieldDescriptor::TYPE_BOOL,
       kOptional, ""},
      {"speech.logs.RecognizerLog", 72, "denormalization_log", FieldDescriptor::TYPE_MESSAGE,
       kOptional, "speech.logs.DenormLog"},
      {"speech.logs.LatticeProcessorLog", 2, "semantic_lattice_tagger_log",
       FieldDescriptor::TYPE_MESSAGE, kOptional, "speech.logs.SemanticLatticeTaggerLog"},
      {"speech.logs.SemanticLatticeTaggerLog", 3, "expanded_num_paths",
       FieldDescriptor::TYPE_DOUBLE, kOptional, ""},
      {"speech.logs.DenormLog", 1, "denorm_ref_name", FieldDescriptor::TYPE_STRING, kRepeated,
       ""},
      {"speech.logs.ContextModelLog", 3, "model_name", FieldDescriptor::TYPE_STRING, kOptional,
       ""},
      {"speech.logs.ContextModelLog", 4, "roundtrip_latency_ms", FieldDescriptor::TYPE_INT32,
       kOptional, ""},
      {"speech.logs.ContextModelLog", 5, "model_size_bytes", FieldDescriptor::TYPE_INT64,
       kOptional, ""},
      {"speech.logs.RequestContextLog", 15, "focus_contacts_context_log",
       FieldDescriptor::TYPE_MESSAGE, kOptional, "speech.logs.FocusContactsContextLog"},
      {"speech.logs.FocusContactsContextLog", 1, "num_contacts", FieldDescriptor::TYPE_INT32,
       kOptional, ""},
      {"speech.logs.TopContactsContextLog", 2, "num_contacts_used", FieldDescriptor::TYPE_INT32,
       kOptional, ""},
      {"speech.logs.HotwordPreambleLog", 8, "low_confidence_trigger", FieldDescriptor::TYPE_BOOL,
       kOptional, ""},
      {"speech.logs.HotwordPreambleLog", 9, "is_sor_vex_barged_in_by_hotword",
       FieldDescriptor::TYPE_BOOL, kOptional, ""},
      {"speech.logs.HotwordPreambleLog", 12, "hotword_duration_ms", FieldDescriptor::TYPE_INT32,
       kOptional, ""},
      {"speech.logs.HotwordPreambleLog", 13, "cleaner_stats", FieldDescriptor::TYPE_MESSAGE,
       kOptional, "speech.logs.CleanerStats"},
      {"speech.logs.CleanerStats", 2, "cleaner_fired", FieldDescriptor::TYPE_BOOL, kOptional, ""},
      {"speech.logs.MultiUserRecognizerData", 4, "force_guest_mode", FieldDescriptor::TYPE_BOOL,
       kOptional, ""},
      {"speech.logs.MultiUserRecognizerData", 5, "enrollment_status", FieldDescriptor::TYPE_INT32,
       kRepeated, ""},
      {"speech.logs.MultiUserRecognizerData", 6, "adaptation_uttid", FieldDescriptor::TYPE_STRING,
       kRepeated, ""},
      {"speech.logs.MultiUserRecognizerData", 7, "text_independent_model_version",
       FieldDescriptor::TYPE_STRING, kOptional, ""},
      {"speech.logs.SpeakerIdMetadata", 4, "server_speaker_id_score", FieldDescriptor::TYPE_FLOAT,
       kOptional, ""},
      {"speech.logs.SpeakerIdMetadata", 5, "intervals_fired", FieldDescriptor::TYPE_ENUM,
       kRepeated, "speech.logs.SpeakerIdMetadata.ConfidenceIntervalLabel"},
      {"speech.logs.SpeakerIdMetadata", 6, "server_text_independent_score",
       FieldDescriptor::TYPE_FLOAT, kOptional, ""},
      {"speech.logs.SpeakerIdMetadata", 7, "hotword_intervals_fired", FieldDescriptor::TYPE_ENUM,
       kRepeated, "speech.logs.SpeakerIdMetadata.ConfidenceIntervalLabel"},
      {"speech.logs.SpeakerIdMetadata", 8, "has_voiceprint", FieldDescriptor::TYPE_BOOL,
       kOptional, ""},
      {"vesko.LoggedMetaData", 24, "recognizer_languagepack_model_info_label_changelist",
       FieldDescriptor::TYPE_INT64, kOptional, ""},
      {"vesko.LoggedMetaData", 25, "denorm_log", FieldDescriptor::TYPE_MESSAGE, kOptional,
       "speech.logs.DenormLog"},
  };
  // This pool knows the messages whose generated code is linked into the program. A type named in
  // the table is found only when its proto library is among the dependencies; otherwise the lookup
  // gives null.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const Row& row : rows) {
    // Failures below do not say which row they belong to, so the trace adds, for example,
    // "vesko.PartialResult 16". The std::string is needed because two C strings cannot be joined
    // with +.
    SCOPED_TRACE(std::string(row.message) + " " + std::to_string(row.number));
    const Descriptor* message = pool->FindMessageTypeByName(row.message);
    ASSERT_NE(message, nullptr);
    const FieldDescriptor* field = message->FindFieldByNumber(row.number);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->name(), row.name);
    EXPECT_EQ(field->type(), row.type);
    EXPECT_EQ(field->label(), row.label);
    // A packed field is written as one length-delimited block instead of one tag per element.
    // Setting the option on a repeated row such as enrollment_status would change the bytes
    // written.
    EXPECT_FALSE(field->options().packed());
    // message_type() is null unless the field holds a message, and enum_type() is null unless it
    // holds an enum. PipelineDef 8 thus gives "vesko.PipelineDef.PipelineType", while a scalar
    // such as frame_step_msec falls through to the empty string in its row.
    const std::string type_name = field->message_type()  ? field->message_type()->full_name()
                                  : field->enum_type() ? field->enum_type()->full_name()
                                                       : "";
    EXPECT_EQ(type_name, row.type_name);
  }
  // Fields the other producers of the format own stay undefined.
  const Descriptor* log = speech::logs::RecognizerLog::descriptor();
  // Null is the passing result. 73 and 74 directly follow 72, the number of the last declared
  // field, so they are the ones a new field would take by habit; it must not.
  EXPECT_EQ(log->FindFieldByNumber(73), nullptr);
  EXPECT_EQ(log->FindFieldByNumber(74), nullptr);
  EXPECT_EQ(speech::logs::timeline::SorvexEvent::descriptor()->FindFieldByNumber(4), nullptr);
  // Declared where the format puts them: 71 after preamble_decoded, 69, 70
  // and 72 last.
  EXPECT_EQ(log->FindFieldByNumber(71)->index(),
            log->FindFieldByName("preamble_decoded")->index() + 1);
  // field(i) counts in declaration order, not by number. Read from the end the log gives 72, 70,
  // 69, with 71 standing earlier in the message.
  EXPECT_EQ(log->field(log->field_count() - 1)->number(), 72);
  EXPECT_EQ(log->field(log->field_count() - 2)->number(), 70);
  EXPECT_EQ(log->field(log->field_count() - 3)->number(), 69);
  EXPECT_FALSE(speech::logs::HotwordPreambleLog::default_instance().low_confidence_trigger());
  EXPECT_FALSE(PartialResult::default_instance().hotword_low_confidence());
  EXPECT_TRUE(RecognitionResult::descriptor()
                  ->FindFieldByName("rescoring_modified_lattice")
                  ->options()
                  .deprecated());
  const Descriptor* hypothesis = Hypothesis::descriptor();
  ASSERT_EQ(hypothesis->extension_range_count(), 1);
  EXPECT_EQ(hypothesis->extension_range(0)->start, 1000);
  // The end is exclusive. 536870912 is 2 to the 29th, one past the largest field number protobuf
  // allows, so the range runs from 1000 to the maximum.
  EXPECT_EQ(hypothesis->extension_range(0)->end, 536870912);
}

// Enum values the phone forms add or rename, in declaration order where the
// format fixes it.
TEST(PhoneVariantDescriptorsTest, EnumValues) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  struct Row {
    const char* enum_name;
    std::vector<std::pair<const char*, int>> values;  // in declaration order
  };
  // Keep the rows in declaration order, not sorted: in RecognizerLog.Name, VOICEMAIL (6) follows
  // CAPTION (13) and UNKNOWN (999) comes before SEARCH_16K_EP (998). Order can matter, as an enum
  // field without a declared default reads as the first value; for EpType that is
  // ACOUSTIC_SILENCE, which is 1.
  const Row rows[] = {
      {"vesko.EndpointerEvent.EpType",
       {{"ACOUSTIC_SILENCE", 1}, {"DECODER_SILENCE", 2}, {"ACOUSTIC_SILENCE_USING_DECODER", 3},
        {"FRAME_TIME", 4}, {"EARLY_REJECT", 5}, {"DECODER_ENDPOINTER_MODEL", 6}}},
      {"vesko.PipelineDef.PipelineType", {{"RECOGNITION", 0}, {"SPEAKER_VERIFICATION", 1}}},
      {"speech.logs.timeline.SorvexEvent.SorvexEventType", {{"UNKNOWN", 0}, {"OPEN_MIC", 1}}},
      {"speech.logs.SpeakerIdMetadata.ConfidenceIntervalLabel",
       {{"DEFAULT_INTERVAL_GUEST", 0}, {"INTERVAL_UNLIKELY_USER", 1}, {"INTERVAL_USER", 2},
        {"INTERVAL_TRUSTED_USER", 3}}},
      {"speech.logs.RecognizerLog.Name",
       {{"NORMAL", 0}, {"SEARCH", 1}, {"SEARCH_16K", 5}, {"HOME", 7}, {"LONG_FORM", 12},
        {"CAPTION", 13}, {"VOICEMAIL", 6}, {"PHONE_CONVERSATION", 14}, {"TELEPHONY", 15},
        {"IVR", 18}, {"OFFLINE_VOICE_ACTIONS", 8}, {"OFFLINE_DICTATION", 11},
        {"MEDICAL_DICTATION", 16}, {"MEDICAL_CONVERSATION", 19}, {"UNKNOWN", 999},
        {"SEARCH_16K_EP", 998}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.enum_name);
    const EnumDescriptor* e = pool->FindEnumTypeByName(row.enum_name);
    ASSERT_NE(e, nullptr);
    // Rejects values missing from or added to the enum, and keeps the index into row.values below
    // within range.
    ASSERT_EQ(e->value_count(), static_cast<int>(row.values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      // value(i) goes by position. In RecognizerLog.Name, position 2 must be SEARCH_16K, whose
      // number is 5.
      EXPECT_EQ(e->value(i)->name(), row.values[i].first);
      EXPECT_EQ(e->value(i)->number(), row.values[i].second);
    }
  }
  // Values added at the end of longer enums.
  struct Added {
    const EnumDescriptor* e;
    const char* name;
    int number;
    int from_end;  // declared this many values before the last
  };
  const EnumDescriptor* encodings = speech::logs::RecognizerLog::AudioEncodingType_descriptor();
  for (const Added& added :
       {Added{encodings, "WEBM_OPUS", 11, 3}, Added{encodings, "MKV", 12, 2},
        Added{encodings, "MP3", 13, 1}, Added{encodings, "OPUS", 14, 0},
        Added{speech::logs::RecognizerLog::PreambleType_descriptor(), "HEY_ROBOT_PREAMBLE", 18, 0},
        Added{speech::logs::timeline::FrontendEvent::Event_descriptor(), "ACCOUNT_SWITCHED", 13,
              0}}) {
    const auto* value = added.e->FindValueByName(added.name);
    ASSERT_NE(value, nullptr) << added.name;
    EXPECT_EQ(value->number(), added.number);
    // Counting from the end avoids pinning the enum's length. In an enum of 20 values, WEBM_OPUS
    // with from_end 3 must be at index 16 and OPUS with 0 at index 19. Appending another value
    // shifts these, so from_end then has to be raised.
    EXPECT_EQ(value->index(), added.e->value_count() - 1 - added.from_end) << added.name;
  }
  EXPECT_FALSE(encodings->FindValueByName("FLOAT32")->options().deprecated());
  // 17 stays undeclared although 18 is the last preamble value, and likewise 12 below although 13
  // is the last event. A new value's number must not be worked out from the count or position.
  EXPECT_EQ(speech::logs::RecognizerLog::PreambleType_descriptor()->FindValueByNumber(17),
            nullptr);
  EXPECT_EQ(speech::logs::timeline::FrontendEvent::Event_descriptor()->FindValueByNumber(12),
            nullptr);

  // 83 augmentation sources, each of 0 to 82 once.
  const EnumDescriptor* sources = speech::service::augmentation::AugmentationSource_descriptor();
  // The count makes the loop below exact: 83 values and 83 different numbers found leave no room
  // for a duplicate or for a number outside 0 to 82.
  ASSERT_EQ(sources->value_count(), 83);
  for (int number = 0; number <= 82; ++number) {
    EXPECT_NE(sources->FindValueByNumber(number), nullptr) << number;
  }
}

// A record the engine library writes (fields both forms share) parses in the
// phone form, and the phone additions survive a round trip.
TEST(PhoneRecognizerLogTest, SharedRecordParsesAndAdditionsSurvive) {
  // One record mixes shared fields with phone additions, several of them nested two levels deep,
  // so a single round trip covers the log and its sub-messages together.
  speech::logs::RecognizerLog log;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "utterance_id: 'u' name: IVR ran_server_hotword: true "
      "denormalization_log { denorm_ref_name: 'a' denorm_ref_name: 'b' } "
      "lattice_processor_log { input_num_states: 4 semantic_lattice_tagger_log { "
      "  expanded_num_paths: 2.5 } } "
      "hotword_preamble { cleaner_stats { cleaner_fired: true } hotword_duration_ms: 300 } "
      "multi_user_metadata { speaker_info { intervals_fired: INTERVAL_USER has_voiceprint: true } }",
      &log));
  speech::logs::RecognizerLog parsed;
  ASSERT_TRUE(parsed.ParseFromString(log.SerializeAsString()));
  EXPECT_EQ(parsed.SerializeAsString(), log.SerializeAsString());
  // Shows that the log's own fields were recognized and not just carried along; the nested
  // additions are checked through their accessors below.
  EXPECT_TRUE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
  EXPECT_EQ(parsed.name(), speech::logs::RecognizerLog::IVR);
  EXPECT_EQ(parsed.denormalization_log().denorm_ref_name_size(), 2);
  // 2.5 has an exact binary form and a double is stored unchanged, so exact comparison is right
  // here.
  EXPECT_EQ(parsed.lattice_processor_log().semantic_lattice_tagger_log().expanded_num_paths(),
            2.5);
  EXPECT_TRUE(parsed.hotword_preamble().cleaner_stats().cleaner_fired());
  EXPECT_EQ(parsed.multi_user_metadata().speaker_info(0).intervals_fired(0),
            speech::logs::SpeakerIdMetadata::INTERVAL_USER);
}

// The LSTM stream's reset fields, the network resource's model kinds and the
// error-code enum without the synthesizer values.
TEST(PhoneVariantDescriptorsTest, LstmParamsAndErrorCodes) {
  // These are the settings of a stream whose parameters leave the reset fields out: resetting
  // state is on by default, with a threshold count of 1 and not 0.
  const LstmComputeStreamParams& stream = LstmComputeStreamParams::default_instance();
  EXPECT_TRUE(stream.reset_state());
  EXPECT_EQ(stream.min_frames_before_reset(), 0);
  EXPECT_EQ(stream.num_frames_below_threshold_before_reset(), 1);
  EXPECT_EQ(stream.posterior_index(), 0);
  // 0.1 has no exact binary form, so this comparison allows a few units in the last place, unlike
  // the integer checks above.
  EXPECT_FLOAT_EQ(stream.reset_decision_threshold(), 0.1f);
  const Descriptor* d = LstmComputeStreamParams::descriptor();
  // Field 17 must be at index 16 and field 21 at index 20. With the count of 21 checked after the
  // loop, the five are the last fields declared.
  for (int number = 17; number <= 21; ++number) {
    ASSERT_NE(d->FindFieldByNumber(number), nullptr) << number;
    EXPECT_EQ(d->FindFieldByNumber(number)->index(), number - 1) << number;
  }
  EXPECT_EQ(d->field_count(), 21);

  const Descriptor* resource = NeuralNetworkResourceParams::descriptor();
  EXPECT_EQ(resource->FindFieldByNumber(2)->name(), "model_type");
  EXPECT_EQ(resource->FindFieldByNumber(3)->name(), "initial_sequence_length");
  EXPECT_EQ(resource->FindFieldByNumber(4)->message_type(), TensorFlowLiteSettings::descriptor());
  // A resource that does not name a model type reads as KEFO_DEFAULT, so TENSORFLOW_LITE and
  // VELTRA_NPU have to be chosen explicitly.
  EXPECT_EQ(NeuralNetworkResourceParams::default_instance().model_type(),
            NeuralNetworkResourceParams::KEFO_DEFAULT);
  EXPECT_EQ(NeuralNetworkResourceParams::default_instance().initial_sequence_length(), 1);
  EXPECT_EQ(NeuralNetworkResourceParams::VELTRA_NPU, 2);
  EXPECT_EQ(NeuralNetworkResourceParams::TENSORFLOW_LITE, 1);
  // Declared before the resource's parameters in the same file.
  EXPECT_EQ(TensorFlowLiteSettings::descriptor()->index(), 0);
  // index() counts within a type's own file, so the 0 above says something about the order
  // relative to the resource's parameters only when both come from one file.
  EXPECT_EQ(TensorFlowLiteSettings::descriptor()->file(), resource->file());
  EXPECT_EQ(TensorFlowLiteSettings::default_instance().output_index(), 0);

  const EnumDescriptor* codes = speech::ErrorCodes::DontUse_descriptor();
  // Twelve values: 0 first, then an unbroken run of eleven.
  ASSERT_EQ(codes->value_count(), 12);
  EXPECT_EQ(codes->value(0)->number(), 0);
  for (int i = 1; i < codes->value_count(); ++i) {
    // Position 1 gives 300 and position 11, the last, gives 310. A synthesizer value put among
    // them would break the run or the count.
    EXPECT_EQ(codes->value(i)->number(), 299 + i);
    // rfind with start 0 can match only at the beginning, so it returns 0 when the name starts
    // with the prefix and npos otherwise. The loop starts at 1, so the value numbered 0 is not
    // held to the prefix.
    EXPECT_EQ(codes->value(i)->name().rfind("RECOGNIZER_", 0), 0u) << codes->value(i)->name();
  }
}

}  // namespace
}  // namespace vesko
