// Decoder, rescoring, twiddler and normalizer parameter messages: text and
// wire forms, defaults, declaration orders and extension ranges.
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "speech/decoder/common/alignment.pb.h"
#include "speech/decoder/lib/fst_search_parameter.pb.h"
#include "speech/decoder2/fst_search_params.pb.h"
#include "speech/decoder2/rescoring/rescoring_lm_params.pb.h"
#include "speech/portable/fst/detailed_arc.pb.h"
#include "speech/testing/message_test_util.h"
#include "speech/vesko3/core/loggable.pb.h"
#include "speech/vesko3/core/params.pb.h"
#include "speech/vesko3/decoder/decoder_params.pb.h"
#include "speech/vesko3/decoder/fst_decoder_params.pb.h"
#include "speech/vesko3/decoder/rescoring_params.pb.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "speech/vesko3/rescoring/fst_rescoring_lm_params.pb.h"
#include "speech/vesko3/rescoring/lattice_lm_rescorer.pb.h"
#include "speech/vesko3/rescoring/non_terminal_tuple.pb.h"
#include "speech/vesko3/text_norm/class_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/debug_normalizer_params.pb.h"
#include "speech/vesko3/text_norm/fst_normalizer_params.pb.h"
#include "speech/vesko3/twiddler/ngram_twiddler_map_params.pb.h"
#include "speech/vesko3/twiddler/ngram_twiddler_params.pb.h"

namespace vesko {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;
using speech_testing::Bytes;
using speech_testing::ExpectUnsetValues;
using speech_testing::Hex;

// Exercises protobuf messages as data only: no decoder is built and no reference is resolved. The
// pipeline text below feeds the first test, which reads nested extensions, then carries the same
// message through binary and back through text. The other tests work from default instances,
// descriptors, short text or hand-written bytes, and share no state. Together they pin field
// numbers, enum numbers, defaults and one-of behaviour, so changing one of those in a .proto shows
// up here even when the code still compiles.
constexpr char kDecoderPipelineText[] = R"pb(
  stream {
    name: "decoder"
    classname: "DecoderStream"
    params {
      [vesko.DecoderParams.id] {
        lm_weight: 12
        [vesko.FstDecoderParams.id] {
          decoder_fst_ref: "graph"
          decoder_graph_type: ACOUSTIC_NO_FST
          hmm_list_ref: "hmms"
          allow_partial_rescoring_lm: true
          search_params {
            response: RESCORED_WORD_LATTICE
            local_beam: 14
            [speech_decoder.WordLatticeBacktraceParams.id] { final_beam: 3 }
          }
          rescoring_params {
            type: MULTI_RESCORING_LM
            weight_combination_params { rescore_lm_scale: 2 }
            [vesko.MultipleRescoringParams.id] {
              rescoring_params_ref: "base"
              rescoring_params_ref: "twiddler"
              mixture_weight: 0.25
              mixture_weight: 0.75
              weight_mixing_method: SUM
            }
          }
          word_reachability_ref: "reach"
        }
      }
    }
  }
  resource {
    name: "base"
    classname: "RescoringParams"
    params {
      [vesko.RescoringParams.id] {
        type: STD_FST_LM
        model_ref: "lm_fst"
        lm_params { model_name: "base" sentence_end_symbol: "</S>" lm_cache: 16 }
        nonterminals {
          start_symbol: "<contact>"
          stop_symbol: "</contact>"
          reference_symbol: "$CONTACT"
        }
        weight_combination_params {
          lattice_lm_scale: 0.5
          positive_biasing: false
          lm_mixing_method: LM_MIXING_METHOD_MIN
        }
      }
    }
  }
  resource {
    name: "twiddler"
    classname: "RescoringParams"
    params {
      [vesko.RescoringParams.id] {
        type: TWIDDLER_LM
        model_ref: "contacts"
        [vesko.TwiddlerRescoringParams.id] { twiddler_map_ref: "twiddlers" }
      }
    }
  }
  session_resource {
    name: "contacts"
    classname: "NgramTwiddler"
    params {
      [vesko.NgramTwiddlerParams.id] {
        twiddler_ngrams {
          ngram { word: 7 word: 8 score: -1.5 }
          ngram { word: 4294967305 score: 2 }
        }
        vocabulary_ref: "vocab"
      }
    }
  }
)pb";

// Goes text to message, message to bytes, bytes to message, and finally message to text and back.
// The field checks come first, so a parsing fault is reported at the field concerned rather than
// as a difference between two whole messages.
TEST(RescoringMessagesTest, DecoderPipelineRoundTripsThroughTextAndBinary) {
  PipelineDef def;
  ASSERT_TRUE(TextFormat::ParseFromString(kDecoderPipelineText, &def));

  // Extensions nest here: DecoderParams extends the stream's Params, and FstDecoderParams in turn
  // extends DecoderParams. Each level therefore needs its own GetExtension call on the message
  // that directly holds it.
  const DecoderParams& decoder = def.stream(0).params().GetExtension(DecoderParams::id);
  EXPECT_FLOAT_EQ(decoder.lm_weight(), 12.0f);
  ASSERT_TRUE(decoder.HasExtension(FstDecoderParams::id));
  const FstDecoderParams& fst = decoder.GetExtension(FstDecoderParams::id);
  EXPECT_EQ(fst.decoder_graph_type(), FstDecoderParams::ACOUSTIC_NO_FST);
  EXPECT_TRUE(fst.allow_partial_rescoring_lm());
  EXPECT_EQ(fst.search_params().response(),
            speech_decoder::FstSearchParams::RESCORED_WORD_LATTICE);
  // The backtrace parameters are an extension of the search parameters, declared in the
  // speech_decoder package. If it were absent, GetExtension would return a default message, and
  // final_beam would then show the default instead of 3.
  EXPECT_FLOAT_EQ(fst.search_params()
                      .GetExtension(speech_decoder::WordLatticeBacktraceParams::id)
                      .final_beam(),
                  3.0f);
  EXPECT_EQ(fst.rescoring_params().type(), RescoringParams::MULTI_RESCORING_LM);
  const MultipleRescoringParams& multi =
      fst.rescoring_params().GetExtension(MultipleRescoringParams::id);
  // The two repeated fields run in parallel in the text: "base" goes with 0.25 and "twiddler" with
  // 0.75. Sizes are asserted before indexing, since reading past the end of a repeated field is
  // invalid.
  ASSERT_EQ(multi.rescoring_params_ref_size(), 2);
  EXPECT_EQ(multi.rescoring_params_ref(1), "twiddler");
  ASSERT_EQ(multi.mixture_weight_size(), 2);
  // SUM is also the default of this field, so its value alone would not show that the text set it.
  // Presence does.
  EXPECT_TRUE(multi.has_weight_mixing_method());

  const RescoringParams& base = def.resource(0).params().GetExtension(RescoringParams::id);
  EXPECT_EQ(base.lm_params().lm_cache(), 16);
  EXPECT_EQ(base.nonterminals(0).reference_symbol(), "$CONTACT");
  // The text writes false explicitly. Checking presence shows that a written false stays distinct
  // from a field left out.
  EXPECT_TRUE(base.weight_combination_params().has_positive_biasing());
  EXPECT_EQ(base.weight_combination_params().lm_mixing_method(),
            speech_decoder::LM_MIXING_METHOD_MIN);
  // Same nesting as for the decoder: the resource's Params holds RescoringParams, which holds
  // TwiddlerRescoringParams.
  EXPECT_EQ(def.resource(1)
                .params()
                .GetExtension(RescoringParams::id)
                .GetExtension(TwiddlerRescoringParams::id)
                .twiddler_map_ref(),
            "twiddlers");
  const NgramTwiddlerNgramSet& ngrams =
      def.session_resource(0).params().GetExtension(NgramTwiddlerParams::id).twiddler_ngrams();
  ASSERT_EQ(ngrams.ngram_size(), 2);
  // The value is 2^32 + 9, so its low 32 bits alone would read 9.
  EXPECT_EQ(ngrams.ngram(1).word(0), 4294967305);  // int64: kept whole here

  const std::string binary = def.SerializeAsString();
  PipelineDef from_binary;
  ASSERT_TRUE(from_binary.ParseFromString(binary));
  // The two checks differ in kind: Equals compares field by field, while the second serialization
  // shows that the parsed copy also writes the same bytes in this process.
  EXPECT_TRUE(MessageDifferencer::Equals(def, from_binary));
  EXPECT_EQ(from_binary.SerializeAsString(), binary);

  std::string text;
  ASSERT_TRUE(TextFormat::PrintToString(from_binary, &text));
  // An extension that was not linked in would survive the binary parse as an unknown field and
  // print as a bare number. Finding the bracketed names shows that the parser recognised these
  // extensions.
  for (const char* name :
       {"[vesko.FstDecoderParams.id]", "[vesko.MultipleRescoringParams.id]",
        "[vesko.TwiddlerRescoringParams.id]", "[vesko.NgramTwiddlerParams.id]",
        "[speech_decoder.WordLatticeBacktraceParams.id]"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
  PipelineDef from_text;
  // The text parser resolves the bracketed names again, so this closes the loop from the copy that
  // came through binary.
  ASSERT_TRUE(TextFormat::ParseFromString(text, &from_text));
  EXPECT_TRUE(MessageDifferencer::Equals(def, from_text));
}

// Each pair gives a field name and the text form of its value: enum values by name, strings with
// their quotes. A default lives in the schema and not on the wire, so changing one alters how
// already stored messages read.
TEST(RescoringMessagesTest, UnsetFieldsReadTheirDeclaredDefaults) {
  // The decoder's own default differs from the alignment message's.
  ExpectUnsetValues(FstDecoderParams::default_instance(),
                    {{"word_label_position", "WORD_FINAL"},
                     {"decoder_graph_type", "STD_FST"},
                     {"allow_partial_rescoring_lm", "false"},
                     {"decoder_fst_ref", "\"\""}});
  ExpectUnsetValues(AlignmentProto::default_instance(),
                    {{"word_label_position", "WORD_INITIAL"}});
  // decorator_type has no declared default: it reads the first declared
  // value, NONE (5), not the value numbered 0.
  ExpectUnsetValues(RescoringParams::default_instance(),
                    {{"type", "STD_FST_LM"}, {"decorator_type", "NONE"}});
  // In proto2 an enum field without a declared default reads the first value listed in the enum.
  // NONE is listed first but numbered 5, so moving another value to the top would change what
  // unset fields mean.
  EXPECT_EQ(RescoringParams::default_instance().decorator_type(), 5);
  // STD_FST_LM is third in declaration order, so reading it here depends on an explicit default,
  // not on its number being 0.
  EXPECT_EQ(RescoringParams::default_instance().type(), 0);
  ExpectUnsetValues(MultipleRescoringParams::default_instance(),
                    {{"use_min_weight", "false"}, {"weight_mixing_method", "SUM"}});
  ExpectUnsetValues(speech_decoder::RescoringLmParams::default_instance(),
                    {{"identifier", "UNKNOWN"},
                     {"lm_cache", "0"},
                     {"rescore_lm_weight", "1"},
                     {"lattice_lm_weight", "0"},
                     {"sentence_end_label", "0"},
                     {"augment_search", "false"}});
  // The two ordinary scales default to 0 and 1, the two oov scales to 0.01 and 0.99. Either pair
  // adds up to 1.
  ExpectUnsetValues(speech_decoder::WeightCombinationParams::default_instance(),
                    {{"lattice_lm_scale", "0"},
                     {"rescore_lm_scale", "1"},
                     {"oov_lattice_lm_scale", "0.01"},
                     {"oov_rescore_lm_scale", "0.99"},
                     {"min_rescoring_weight", "0"},
                     {"lm_mixing_method", "LM_MIXING_METHOD_ASSIGN"}});
  // This lattice_lm_weight defaults to -1, while the field of the same name in RescoringLmParams
  // above defaults to 0. Copying an unset value from one message to the other by presence alone
  // would therefore change its meaning.
  ExpectUnsetValues(FstRescoringLmParams::default_instance(),
                    {{"rescoring_lm_weight", "1"},
                     {"lattice_lm_weight", "-1"},
                     {"implicit_sentence_end", "false"}});
  ExpectUnsetValues(LatticeLmRescorerParams::default_instance(),
                    {{"update_word_align", "false"}});
  ExpectUnsetValues(NgramTwiddlerNgram::default_instance(), {{"score", "0"}});
  ExpectUnsetValues(NgramTwiddlerParams::default_instance(),
                    {{"twiddler_fst_ref", "\"\""}, {"vocabulary_ref", "\"\""}});
  ExpectUnsetValues(NgramTwiddlerMapParams::default_instance(),
                    {{"twiddler_fst_map_ref", "\"\""}, {"vocabulary_map_ref", "\"\""}});
}

// Descriptor::field(i) is indexed by position in the .proto file, not by field number. Extensions
// are not part of field_count, so only the message's own fields appear in the result.
std::vector<int> FieldNumbersInDeclarationOrder(const Descriptor* descriptor) {
  std::vector<int> numbers;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    numbers.push_back(descriptor->field(i)->number());
  }
  return numbers;
}

// Field numbers fix the wire form, while declaration order is visible through descriptors and, for
// enums, through implicit defaults. Inserting, removing or moving a declaration therefore fails
// here even if no number changes.
TEST(RescoringMessagesTest, DeclarationOrdersDifferFromNumberOrders) {
  EXPECT_EQ(FieldNumbersInDeclarationOrder(FstDecoderParams::descriptor()),
            (std::vector<int>{1, 8, 2, 19, 20, 17, 18, 22, 21, 3, 4, 5, 6, 10, 11, 7}));
  const google::protobuf::EnumDescriptor* types = RescoringParams::RescoreLmType_descriptor();
  std::vector<std::string> names;
  std::vector<int> numbers;
  // Names and numbers are gathered in the same pass, so entry i of one list belongs to entry i of
  // the other: MULTI_RESCORING_LM is at index 1 and has number 6, STD_FST_LM is at index 2 and has
  // number 0.
  for (int i = 0; i < types->value_count(); ++i) {
    names.push_back(types->value(i)->name());
    numbers.push_back(types->value(i)->number());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"NONE", "MULTI_RESCORING_LM", "STD_FST_LM",
                                             "MMAP_LOUDS_LM", "PROD_LM", "TWIDDLER_LM",
                                             "LSTM_LM", "GEO_LM"}));
  EXPECT_EQ(numbers, (std::vector<int>{5, 6, 0, 1, 2, 3, 4, 7}));
}

// Deprecation is only an option on the descriptor: the fields still parse, hold values and
// serialize. Deleting one would make FindFieldByName return null and fail the assertion below.
TEST(RescoringMessagesTest, DeprecatedFieldsAreMarkedAndStillParse) {
  const Descriptor* descriptor = FstDecoderParams::descriptor();
  for (const char* name : {"rescore_fst_ref", "rescore_lm_ref", "fst_search_params",
                           "fst_search_params_ref"}) {
    const FieldDescriptor* field = descriptor->FindFieldByName(name);
    ASSERT_NE(field, nullptr) << name;
    EXPECT_TRUE(field->options().deprecated()) << name;
  }
  // The live field serves as a counterexample, so the loop above cannot pass merely because every
  // field carries the option.
  EXPECT_FALSE(descriptor->FindFieldByName("search_params")->options().deprecated());

  FstDecoderParams params;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "rescore_fst_ref: \"old_fst\" rescore_lm_ref: \"old_lm\""
      " fst_search_params { max_arcs: 5 } fst_search_params_ref: \"old_search\"",
      &params));
  // Reflection reads the values through field descriptors, so the test does not call the generated
  // accessors of deprecated fields.
  const auto* reflection = params.GetReflection();
  EXPECT_EQ(reflection->GetString(params, descriptor->FindFieldByName("rescore_fst_ref")),
            "old_fst");
  EXPECT_EQ(reflection->GetString(params, descriptor->FindFieldByName("fst_search_params_ref")),
            "old_search");
  // GetMessage returns a plain Message reference. The downcast holds because params is a generated
  // message, whose submessage is the generated FstSearchParameter class; a dynamic message would
  // not allow it.
  const auto& old_search = static_cast<const speech::FstSearchParameter&>(
      reflection->GetMessage(params, descriptor->FindFieldByName("fst_search_params")));
  EXPECT_EQ(old_search.max_arcs(), 5);
  FstDecoderParams reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(params.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(params, reparsed));
}

// Checks that these three messages declare exactly one extension range, from 128 up to the highest
// field number protobuf permits.
TEST(RescoringMessagesTest, ParameterMessagesReserveExtensionsFrom128) {
  for (const Descriptor* descriptor :
       {speech_decoder::RescoringLmParams::descriptor(),
        speech_decoder::WeightCombinationParams::descriptor(),
        RescoringParams::descriptor()}) {
    SCOPED_TRACE(descriptor->full_name());
    ASSERT_EQ(descriptor->extension_range_count(), 1);
    EXPECT_EQ(descriptor->extension_range(0)->start, 128);
    // 536870912 is 2^29, so the last usable number is 536870911.
    EXPECT_EQ(descriptor->extension_range(0)->end, 536870912);  // exclusive
  }
  // Field 128 of RescoringParams is an extension slot: unknown, but kept.
  RescoringParams params;
  // The first two bytes are one varint tag: 0x80 gives low bits 0 and 0x08 adds 8 << 7 = 1024,
  // which is 128 << 3 with wire type 0. The last byte is the value 1.
  ASSERT_TRUE(params.ParseFromString(Bytes({0x80, 0x08, 0x01})));
  // Identical output shows that an unregistered extension passes through a parse and a
  // serialization without being dropped.
  EXPECT_EQ(Hex(params.SerializeAsString()), Hex(Bytes({0x80, 0x08, 0x01})));
}

// Setting one member of a one-of clears the others, so the order of the setter calls matters
// throughout this test.
TEST(RescoringMessagesTest, DetailedArcIdentifiersAreOneOfs) {
  speech::RescoringLmInfo info;
  info.set_rescoring_lm_index(2);
  // weight lies outside the one-of, so setting it leaves the index as the active member.
  info.set_weight(1.5f);
  EXPECT_EQ(info.identifier_case(), speech::RescoringLmInfo::kRescoringLmIndex);
  info.set_model_name("base");
  EXPECT_EQ(info.identifier_case(), speech::RescoringLmInfo::kModelName);
  EXPECT_FALSE(info.has_rescoring_lm_index());
  // A cleared member reads its default. The 2 set earlier is gone, not merely hidden behind
  // model_name.
  EXPECT_EQ(info.rescoring_lm_index(), 0);

  // On the wire the member parsed last wins: index (3) = 4, then name (4).
  speech::RescoringLmInfo parsed;
  // Tag 0x18 is 3 << 3 with a varint after it, and 0x22 is 4 << 3 | 2, a length-delimited field,
  // here one byte long. Swapping the two fields would leave the index active instead.
  ASSERT_TRUE(parsed.ParseFromString(Bytes({0x18, 0x04, 0x22, 0x01, 'm'})));
  EXPECT_EQ(parsed.identifier_case(), speech::RescoringLmInfo::kModelName);
  EXPECT_EQ(parsed.model_name(), "m");

  speech::WeightModificationPass pass;
  // name reads FIRST without being set, while the one-of reports its own not-set case, so an
  // absent identifier can be told apart from index 0.
  EXPECT_EQ(pass.name(), speech::FIRST);
  EXPECT_EQ(pass.identifier_case(), speech::WeightModificationPass::IDENTIFIER_NOT_SET);
  pass.set_name(speech::SECOND);
  pass.set_rescoring_lm_index(1);
  pass.set_base_weight(2.0f);
  pass.set_rescored_weight(3.0f);
  // name (1), base (3), rescored (4), then the one-of member (5): number order.
  EXPECT_EQ(Hex(pass.SerializeAsString()),
            Hex(Bytes({0x08, 0x01, 0x1D, 0x00, 0x00, 0x00, 0x40, 0x25, 0x00, 0x00, 0x40,
                       0x40, 0x28, 0x01})));
  EXPECT_NE(speech::WeightModificationPass::descriptor()->FindOneofByName("identifier"),
            nullptr);

  speech::DetailedArcInfo detail;
  *detail.add_rescoring_lm_info() = info;
  *detail.add_rescoring_pass() = pass;
  speech::DetailedArcInfo copy;
  // Assignment copied info and pass into detail by value. The round trip covers one-ofs nested in
  // repeated fields, with model_name active in one and the index in the other.
  ASSERT_TRUE(copy.ParseFromString(detail.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(detail, copy));
}

// The log record hangs off Loggable through an extension called log_id, whereas the parameter
// messages hang off Params through one called id.
TEST(RescoringMessagesTest, LogRecordAndNormalizerParamsUnderTheirExtensions) {
  Loggable loggable;
  loggable.MutableExtension(RescoringLmLog::log_id)->set_model_name("base");
  Loggable parsed;
  ASSERT_TRUE(parsed.ParseFromString(loggable.SerializeAsString()));
  EXPECT_EQ(parsed.GetExtension(RescoringLmLog::log_id).model_name(), "base");

  Params params;
  // Parsing succeeds only if every bracketed name is known to the linked-in descriptors. One
  // Params carries eight extensions at once, so two that shared a field number could not both come
  // back intact below.
  ASSERT_TRUE(TextFormat::ParseFromString(
      "[vesko.FstNormalizerParams.id] { filename: \"rules.far\" }"
      " [vesko.ClassNormalizerParams.id] { fullmatch_normalizer_ref: \"inner\" }"
      " [vesko.DebugNormalizerParams.id] { debug_prefix: \"DBG\" }"
      " [vesko.FstRescoringLmParams.id] { fst_ref: \"lm\" lm_modifier { type: NONE } }"
      " [vesko.LatticeLmRescorerParams.id] { skip_symbols: \"<noise>\" }"
      " [vesko.NgramTwiddlerMapParams.id] { twiddler_fst_map_ref: \"fsts\" }"
      " [speech_decoder.RescoringLmParams.id] { identifier: GRAMMARS_NEGATIVE }"
      " [speech_decoder.WeightCombinationParams.id] { use_oov_interpolation_scale: true }",
      &params));
  Params copy;
  ASSERT_TRUE(copy.ParseFromString(params.SerializeAsString()));
  EXPECT_EQ(copy.GetExtension(FstNormalizerParams::id).filename(), "rules.far");
  EXPECT_EQ(copy.GetExtension(ClassNormalizerParams::id).fullmatch_normalizer_ref(), "inner");
  EXPECT_EQ(copy.GetExtension(DebugNormalizerParams::id).debug_prefix(), "DBG");
  EXPECT_EQ(copy.GetExtension(FstRescoringLmParams::id).lm_modifier().type(),
            RescoringParams::NONE);
  EXPECT_EQ(copy.GetExtension(LatticeLmRescorerParams::id).skip_symbols(0), "<noise>");
  EXPECT_EQ(copy.GetExtension(NgramTwiddlerMapParams::id).twiddler_fst_map_ref(), "fsts");
  // Unset, this field reads UNKNOWN, so GRAMMARS_NEGATIVE can only come from the parsed value.
  EXPECT_EQ(copy.GetExtension(speech_decoder::RescoringLmParams::id).identifier(),
            speech_decoder::RescoringLmParams::GRAMMARS_NEGATIVE);
  EXPECT_TRUE(copy.GetExtension(speech_decoder::WeightCombinationParams::id)
                  .use_oov_interpolation_scale());
}

}  // namespace
}  // namespace vesko
