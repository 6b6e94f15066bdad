// The vesko.Params extensions linked into the phone recognizer library
// against that library's index: the engine's index without the extensions
// of the components the phone library does not contain, plus its own. An
// extension outside both lists, or under another number, fails; the phone
// library's own extensions that are not built yet are reported.
//
// The two libraries still link one message set, so the extensions the phone
// library lacks are linked too; they are listed (not failed) until its
// message set is generated apart.
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"

namespace vesko {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// One expected extension, identified by the message it carries and not by the name of the
// extension field. The tests copy these entries into maps keyed by message name, so the order
// within a list does not matter to them.
struct IndexEntry {
  const char* message;  // full name of the carried message
  // The extension's field number in the extended message. Numbers need to be unique only among the
  // extensions of the same message.
  int number;
};

// Shared with the speech engine library.
const IndexEntry kSharedIndex[] = {
    {"speech.FstSearchParameter", 27842503},
    {"speech_decoder.FstSearchParams", 45171580},
    {"speech_decoder.RescoringLmParams", 75290240},
    {"speech_decoder.WeightCombinationParams", 89883577},
    {"vesko.ScorerParams", 20456956},
    {"vesko.PosteriorParams", 23876033},
    {"vesko.RecognizerSessionParams", 21619945},
    {"vesko.ChannelParams", 33345638},
    {"vesko.AudioDecoderStreamParams", 82257718},
    {"vesko.ConfidenceParams", 23883659},
    {"vesko.DecoderParams", 19583231},
    {"vesko.RescoringParams", 73064573},
    {"vesko.PassThroughScoreCacheParams", 80660861},
    {"vesko.DecoderEndpointerParams", 94793377},
    {"vesko.SubsampleParams", 3328023},
    {"vesko.FftParams", 18905514},
    {"vesko.WindowParams", 18905515},
    {"vesko.FramerParams", 18905525},
    {"vesko.FilterBankParams", 18905716},
    {"vesko.CepstrumParams", 19014488},
    {"vesko.DeltaParams", 19077715},
    {"vesko.FrameStackerParams", 19077915},
    {"vesko.PlpCepstrumParams", 19108347},
    {"vesko.JoinSelectorParams", 19530521},
    {"vesko.EndpointerParams", 19583778},
    {"vesko.EnergyParams", 20804407},
    {"vesko.OnlineNormParams", 22056331},
    {"vesko.FrameEavesdropperParams", 22061963},
    {"vesko.PlpParams", 22821065},
    {"vesko.CepstrumNormParams", 22899771},
    {"vesko.AudioDiagnosticsParams", 23307430},
    {"vesko.LintransStreamParams", 23965528},
    {"vesko.SpectralNoiseParams", 26169916},
    {"vesko.EndpointerGapFillerParams", 26802342},
    {"vesko.SegmenterParams", 27058394},
    {"vesko.SpectralSubtractorParams", 27202700},
    {"vesko.EndpointerThresholdParams", 27847300},
    {"vesko.DeltaStackerParams", 29053269},
    {"vesko.MinimumSpeechSegmentParams", 30865926},
    {"vesko.EnergyEndpointerParams", 33202838},
    {"vesko.ThresholdStreamParams", 37068977},
    {"vesko.TransitionShiftStreamParams", 37068978},
    {"vesko.AudioMixerParams", 41952253},
    {"vesko.FrameLoggerParams", 45050839},
    {"vesko.EnergyNormParams", 46649806},
    {"vesko.LogicStreamParams", 85653019},
    {"vesko.EndpointerEventParams", 94428082},
    {"vesko.FilterTagsParams", 106643349},
    {"vesko.JoinTagsParams", 107202994},
    {"vesko.TagPasterParams", 127122374},
    {"vesko.LstmComputeStreamParams", 84393869},
    {"vesko.NeuralNetworkResourceParams", 94228187},
    {"vesko.FileParams", 44151798},
    {"vesko.PipelineValidationParams", 116531683},
    {"vesko.LatticeLmRescorerParams", 33651439},
    {"vesko.SymbolTableParams", 98173},
    {"vesko.AcousticModelParams", 98710},
    {"vesko.ProtoParams", 23431063},
    {"vesko.PrefetchParams", 29183771},
    {"vesko.LogisticConfClassifierParams", 33566848},
    {"vesko.ResourceLoadParams", 58994595},
    {"vesko.IncrementalNormParams", 24645935},
    {"vesko.FstNormalizerParams", 27845124},
    {"vesko.DebugNormalizerParams", 97279130},
    {"vesko.ClassNormalizerParams", 109121237},
};

// The phone library's own.
const IndexEntry kPhoneOnlyIndex[] = {
    {"vesko.WordGlueNormalizerParams", 24827402},
    {"speech.RnntHotwordStreamParams", 158418523},
    {"speech_decoder.RescoringWeightDetailerParams", 162982181},
    {"vesko.NormalizedHypothesisGeneratorParams", 166417178},
    {"vesko.AugmentedSymbolTableParams", 173109948},
    {"vesko.SubWordToWordFstParams", 173237215},
    {"vesko.RnntEncoderStreamParams", 181802007},
    {"vesko.RnntDecoderStreamParams", 181802008},
    {"vesko.SigmaFstParams", 212796148},
};

// In the speech engine library's index only.
const IndexEntry kEngineOnlyIndex[] = {
    {"vesko.FstParams", 98723},
    {"vesko.ContextParams", 18905717},
    {"vesko.LintransParams", 24004099},
    {"vesko.StabilityBinnerParams", 24315685},
    {"vesko.GrammarDecoderGraphParams", 24371527},
    {"vesko.PronGeneratorParams", 24821005},
    {"vesko.SemanticTransducerParams", 25805895},
    {"vesko.HlmResourceParams", 26276554},
    {"vesko.NNScoreCacheResourceParams", 26725293},
    {"vesko.NeuralNetResourceParams", 27900777},
    {"vesko.HmmListParams", 28515198},
    {"vesko.NNPrecomputeStreamParams", 29603198},
    {"vesko.MMapLoudsLmParams", 30102259},
    {"vesko.ClassifyParams", 30613985},
    {"vesko.GmmScoreCacheResourceParams", 34087676},
    {"vesko.MultiStreamScoreCacheResourceParams", 34505321},
    {"vesko.NNBatchScoreCacheResourceParams", 41440485},
    {"vesko.StringMapParams", 42476961},
    {"vesko.MaxEntRuntimeParams", 42518237},
    {"vesko.VeskoTracerStreamBuilderParams", 42801134},
    {"vesko.SelectParams", 44311211},
    {"vesko.PronOverrideParams", 49779524},
    {"vesko.RecognitionEventEavesdropperParams", 51983768},
    {"vesko.FstRescoringLmParams", 53191416},
    {"vesko.ArithmeticStreamParams", 53213384},
    {"vesko.StringResourceParams", 59238824},
    {"vesko.NgramTwiddlerParams", 71682064},
    {"vesko.VocabularyParams", 75652911},
    {"vesko.LstmPronGeneratorParams", 85103464},
    {"vesko.PreambleFstParams", 88456585},
    {"vesko.DynamicDecoderGraphParams", 90464173},
    {"vesko.ContactsModelParams", 94579392},
    {"vesko.TwiddlerModelParams", 94579393},
    {"vesko.ContextAwareModelListParams", 101325991},
    {"vesko.RecognitionContextResourceParams", 101904290},
    {"vesko.DynamicClassModelParams", 105798567},
    {"vesko.DecoderEndpointerStreamParams", 107528824},
    {"vesko.FstTextTransformerParams", 107704770},
    {"vesko.NgramTwiddlerMapParams", 109579037},
    {"vesko.DynamicClassPhraseExtractorParams", 109635761},
    {"vesko.AddSilenceBeforeFirstSpeech", 114989147},
    {"vesko.EndpointOnDummyEvents", 114998299},
    {"vesko.LabelSetParams", 124280114},
    {"vesko.EndpointOnFrameTimeForInitialSilence", 127479911},
    {"vesko.WordReachabilityParams", 152393125},
    {"vesko.HotwordNormalizerParams", 154960872},
    {"vesko.EndToEndMicCloserParams", 155152723},
};

// The extensions of the RNN-T and semantic-parsing messages, on vesko.Params
// and on other messages; all of them are linked.
struct OtherExtension {
  // Full name of the extended message. Numbers are looked up within it, so the same number under
  // another extendee would be a different extension.
  const char* extendee;
  // Includes the scope the extension is declared in: "vesko.RnntEncoderStreamParams.id" is the
  // field id declared inside the message RnntEncoderStreamParams.
  const char* extension;  // full name
  const char* message;    // full name of the carried message
  // Must agree with kPhoneOnlyIndex for the three entries on vesko.Params, which are listed in
  // both places; changing one of those numbers means changing both.
  int number;
};
// Some entries build on others: RnntDecoderStreamParams extends vesko.Params and is itself
// extended, and UtteranceSemanticInfo extends Hypothesis and is extended by QuendelLogInfo. Each
// entry is looked up on its own, so the order is free.
const OtherExtension kRnntExtensions[] = {
    {"vesko.Params", "vesko.RnntEncoderStreamParams.id", "vesko.RnntEncoderStreamParams",
     181802007},
    {"vesko.Params", "vesko.RnntDecoderStreamParams.id", "vesko.RnntDecoderStreamParams",
     181802008},
    {"vesko.Params", "speech.RnntHotwordStreamParams.id", "speech.RnntHotwordStreamParams",
     158418523},
    {"vesko.RnntDecoderStreamParams", "vesko.RnntSemanticInfoDecoderStreamParams.id",
     "vesko.RnntSemanticInfoDecoderStreamParams", 197591693},
    {"proto2.bridge.MessageSet", "speech.s2p.SpeechSemanticParsing.message_set_extension",
     "speech.s2p.SpeechSemanticParsing", 173290560},
    {"vesko.Hypothesis", "speech.s2p.UtteranceSemanticInfo.utterance_semantic_info_ext",
     "speech.s2p.UtteranceSemanticInfo", 190807888},
    {"speech.s2p.UtteranceSemanticInfo", "speech.s2p.QuendelLogInfo.utterance_semantic_info_ext",
     "speech.s2p.QuendelLogInfo", 187027538},
};

// Stricter than the comparison with the index further down: an extension that is not linked fails
// here, while there it would only be printed as not yet built.
TEST(PhoneExtensionIndexTest, RnntAndSemanticExtensionsAreLinked) {
  // The generated pool describes the messages compiled into this binary, so a lookup that returns
  // null means that the proto is not linked or that its name or number differs.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const OtherExtension& e : kRnntExtensions) {
    // The assertions are the same for every entry, so the trace is what names the failing
    // extension in the output.
    SCOPED_TRACE(e.extension);
    const Descriptor* extendee = pool->FindMessageTypeByName(e.extendee);
    // Fatal, because the lookup below needs the descriptor. The test stops at the first entry that
    // fails this way, and later entries go unchecked in that run.
    ASSERT_NE(extendee, nullptr);
    const FieldDescriptor* field = pool->FindExtensionByNumber(extendee, e.number);
    ASSERT_NE(field, nullptr);
    // The lookup went by number alone, so the name still has to be compared: another extension
    // could hold this number.
    EXPECT_EQ(field->full_name(), e.extension);
    // message_type() is null for fields that carry no message, so the type has to be settled
    // before the next line dereferences it.
    ASSERT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE);
    EXPECT_EQ(field->message_type()->full_name(), e.message);
  }
}

// Extensions of speech_decoder.RescoringLmParams, the options of single
// rescoring LMs; the engine library has none.
const IndexEntry kRescoringLmIndex[] = {
    {"speech_decoder.FstRescoringLmParams", 211347371},
};

// Compares for equality in both directions: a linked extension outside the list fails, and so does
// a listed one that is not linked. A new extension of this message therefore needs an entry in
// kRescoringLmIndex.
TEST(PhoneExtensionIndexTest, RescoringLmParamsExtensionsMatchTheIndex) {
  std::map<std::string, int> expected;
  // The package is part of the key. speech_decoder.FstRescoringLmParams here is a different
  // message from vesko.FstRescoringLmParams in kEngineOnlyIndex, which extends vesko.Params under
  // another number.
  for (const IndexEntry& e : kRescoringLmIndex) expected[e.message] = e.number;
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const Descriptor* params = pool->FindMessageTypeByName("speech_decoder.RescoringLmParams");
  ASSERT_NE(params, nullptr);
  std::vector<const FieldDescriptor*> linked;
  // Collects the extensions of this one message only; those of vesko.Params are not among them.
  pool->FindAllExtensions(params, &linked);
  std::map<std::string, int> found;
  for (const FieldDescriptor* extension : linked) {
    ASSERT_EQ(extension->type(), FieldDescriptor::TYPE_MESSAGE) << extension->full_name();
    // Going through a map makes the comparison independent of the order in which the pool lists
    // the extensions.
    found[extension->message_type()->full_name()] = extension->number();
  }
  // One comparison covers names and numbers: a right message under a wrong number makes the maps
  // differ as well.
  EXPECT_EQ(found, expected);
}

// The dual search's options extend the FST search options.
TEST(PhoneExtensionIndexTest, DualSearchParamsExtendFstSearchParams) {
  // These options sit one level below vesko.Params: FstSearchParams is carried there under
  // 45171580 and is in turn extended here, so the lists above do not cover this extension.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const Descriptor* params = pool->FindMessageTypeByName("speech_decoder.FstSearchParams");
  ASSERT_NE(params, nullptr);
  // The number is written out here and not in a table; renumbering the extension has to be
  // repeated in this line.
  const FieldDescriptor* field = pool->FindExtensionByNumber(params, 171805764);
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->full_name(), "speech_decoder.DualSearchParams.id");
  ASSERT_EQ(field->type(), FieldDescriptor::TYPE_MESSAGE);
  EXPECT_EQ(field->message_type()->full_name(), "speech_decoder.DualSearchParams");
}

// Guards the tables themselves and needs no descriptors. Adding or removing an entry means
// adjusting the count here, so that an accidental edit is noticed.
TEST(PhoneExtensionIndexTest, IndexSizes) {
  // Shared and engine-only entries together form the engine's index: 65 + 47 = 112. The phone
  // library's index is the same 65 plus its own 9, which makes 74.
  EXPECT_EQ(std::size(kSharedIndex) + std::size(kEngineOnlyIndex), 112u);
  EXPECT_EQ(std::size(kEngineOnlyIndex), 47u);
  EXPECT_EQ(std::size(kPhoneOnlyIndex), 9u);
  // One set for all three lists, because all of them describe extensions of vesko.Params and so
  // draw on one number space. insert() reports false for a number already present, whichever list
  // it came from.
  std::set<int> numbers;
  for (const IndexEntry& e : kSharedIndex) EXPECT_TRUE(numbers.insert(e.number).second) << e.number;
  for (const IndexEntry& e : kPhoneOnlyIndex) EXPECT_TRUE(numbers.insert(e.number).second) << e.number;
  for (const IndexEntry& e : kEngineOnlyIndex) EXPECT_TRUE(numbers.insert(e.number).second) << e.number;
}

// Sorts each linked extension of vesko.Params into one of three groups: in the phone index, in the
// engine's index only, or in neither. Wrong numbers and unknown messages fail; phone entries that
// are not linked and engine-only entries that are linked are just printed.
TEST(PhoneExtensionIndexTest, LinkedExtensionsMatchTheIndex) {
  std::map<std::string, int> phone, engine_only;
  for (const IndexEntry& e : kSharedIndex) phone[e.message] = e.number;
  for (const IndexEntry& e : kPhoneOnlyIndex) phone[e.message] = e.number;
  for (const IndexEntry& e : kEngineOnlyIndex) engine_only[e.message] = e.number;

  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const Descriptor* params = pool->FindMessageTypeByName("vesko.Params");
  ASSERT_NE(params, nullptr);
  std::vector<const FieldDescriptor*> linked;
  pool->FindAllExtensions(params, &linked);

  std::set<std::string> found;
  std::vector<std::string> lacked_but_linked;
  for (const FieldDescriptor* extension : linked) {
    // Fatal, so an extension without a message ends the test before the summary is printed.
    ASSERT_EQ(extension->type(), FieldDescriptor::TYPE_MESSAGE) << extension->full_name();
    const std::string carried = extension->message_type()->full_name();
    // it stays in scope through the whole if-else chain. The lists are meant to be disjoint, so
    // asking the phone index first decides nothing for a message found in just one of them.
    if (auto it = phone.find(carried); it != phone.end()) {
      EXPECT_EQ(extension->number(), it->second) << carried;
      // Recorded even if the number was wrong, so such an extension fails once above and is not
      // also reported as not yet built.
      found.insert(carried);
    } else if (auto jt = engine_only.find(carried); jt != engine_only.end()) {
      EXPECT_EQ(extension->number(), jt->second) << carried;
      // The number has been checked like that of a phone extension; only the presence of the
      // message is tolerated.
      lacked_but_linked.push_back(carried);
    } else {
      // Does not stop the loop, so one run names every unknown extension along with its number.
      ADD_FAILURE() << carried << " " << extension->number()
                    << " is in neither library's index";
    }
  }
  // The opposite direction: index entries that no linked extension matched. They are gathered
  // without failing the test.
  std::vector<std::string> missing;
  for (const auto& [message, number] : phone) {
    if (!found.count(message)) missing.push_back(message);
  }
  // Found and missing add up to the 74 entries of the phone index. With 70 linked, the line would
  // read "70 of 74 phone-index extensions linked" and go on with the four missing names.
  std::cout << found.size() << " of " << phone.size() << " phone-index extensions linked";
  if (!missing.empty()) {
    std::cout << "; not yet built:";
    // These names come out in alphabetical order, because they were collected while walking a map.
    for (const std::string& name : missing) std::cout << " " << name;
  }
  std::cout << "\n" << lacked_but_linked.size()
            << " extensions of the engine index only are linked as well (one message set):";
  for (const std::string& name : lacked_but_linked) std::cout << " " << name;
  std::cout << std::endl;
}

}  // namespace
}  // namespace vesko
