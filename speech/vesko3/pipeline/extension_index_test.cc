// The extension numbers registered in this build against the fixed index of
// parameter, loggable and message-set extensions. Extensions of components
// that are not built yet are reported, not failed; a registered extension
// whose number, name or scope differs from the index fails.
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

// One row of an index table: a message and the number of the extension that carries it. The row
// names the carried message because the extensions of a family share one short name, such as id.
// Numbers need to be unique only within one extended message, so a message can appear in two
// tables: vesko.DecoderParams is 19583231 in kParamsIndex and 29730605 in kLoggableIndex.
struct IndexEntry {
  const char* message;  // full name of the carried message
  int number;
};

// Extensions of vesko.Params, grouped by the directory of the defining file.
const IndexEntry kParamsIndex[] = {
    // speech/decoder/lib
    {"speech.FstSearchParameter", 27842503},
    // speech/decoder2
    {"speech_decoder.FstSearchParams", 45171580},
    // speech/decoder2/rescoring
    {"speech_decoder.RescoringLmParams", 75290240},
    {"speech_decoder.WeightCombinationParams", 89883577},
    // speech/vesko3/acoustic_model
    {"vesko.ScorerParams", 20456956},
    {"vesko.PosteriorParams", 23876033},
    {"vesko.GmmScoreCacheResourceParams", 34087676},
    {"vesko.ArithmeticStreamParams", 53213384},
    // speech/vesko3/api
    {"vesko.RecognizerSessionParams", 21619945},
    {"vesko.RecognitionEventEavesdropperParams", 51983768},
    // speech/vesko3/classifier
    {"vesko.ClassifyParams", 30613985},
    {"vesko.MaxEntRuntimeParams", 42518237},
    // speech/vesko3/codecs
    {"vesko.ChannelParams", 33345638},
    {"vesko.AudioDecoderStreamParams", 82257718},
    // speech/vesko3/combination
    {"vesko.MultiStreamScoreCacheResourceParams", 34505321},
    // speech/vesko3/confidence
    {"vesko.ConfidenceParams", 23883659},
    // speech/vesko3/context
    {"vesko.ContextParams", 18905717},
    {"vesko.ContactsModelParams", 94579392},
    {"vesko.TwiddlerModelParams", 94579393},
    {"vesko.ContextAwareModelListParams", 101325991},
    {"vesko.RecognitionContextResourceParams", 101904290},
    {"vesko.DynamicClassModelParams", 105798567},
    {"vesko.FstTextTransformerParams", 107704770},
    {"vesko.DynamicClassPhraseExtractorParams", 109635761},
    // speech/vesko3/decoder
    {"vesko.DecoderParams", 19583231},
    {"vesko.StabilityBinnerParams", 24315685},
    {"vesko.SemanticTransducerParams", 25805895},
    {"vesko.RescoringParams", 73064573},
    {"vesko.VocabularyParams", 75652911},
    {"vesko.PassThroughScoreCacheParams", 80660861},
    {"vesko.WordReachabilityParams", 152393125},
    // speech/vesko3/decoder_endpointer
    {"vesko.DecoderEndpointerParams", 94793377},
    {"vesko.DecoderEndpointerStreamParams", 107528824},
    {"vesko.AddSilenceBeforeFirstSpeech", 114989147},
    {"vesko.EndpointOnDummyEvents", 114998299},
    {"vesko.EndpointOnFrameTimeForInitialSilence", 127479911},
    {"vesko.EndToEndMicCloserParams", 155152723},
    // speech/vesko3/dnn
    {"vesko.NNScoreCacheResourceParams", 26725293},
    {"vesko.NeuralNetResourceParams", 27900777},
    {"vesko.NNPrecomputeStreamParams", 29603198},
    {"vesko.NNBatchScoreCacheResourceParams", 41440485},
    // speech/vesko3/frontend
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
    {"vesko.SelectParams", 44311211},
    {"vesko.FrameLoggerParams", 45050839},
    {"vesko.EnergyNormParams", 46649806},
    {"vesko.LogicStreamParams", 85653019},
    {"vesko.EndpointerEventParams", 94428082},
    // speech/vesko3/frontend/base
    {"vesko.FilterTagsParams", 106643349},
    {"vesko.JoinTagsParams", 107202994},
    {"vesko.TagPasterParams", 127122374},
    // speech/vesko3/fst
    {"vesko.GrammarDecoderGraphParams", 24371527},
    {"vesko.PronGeneratorParams", 24821005},
    {"vesko.PronOverrideParams", 49779524},
    {"vesko.DynamicDecoderGraphParams", 90464173},
    // speech/vesko3/lstm
    {"vesko.LstmComputeStreamParams", 84393869},
    {"vesko.LstmPronGeneratorParams", 85103464},
    {"vesko.NeuralNetworkResourceParams", 94228187},
    // speech/vesko3/pipeline
    {"vesko.FileParams", 44151798},
    {"vesko.PipelineValidationParams", 116531683},
    // speech/vesko3/rescoring
    {"vesko.LatticeLmRescorerParams", 33651439},
    {"vesko.FstRescoringLmParams", 53191416},
    // speech/vesko3/resource
    {"vesko.SymbolTableParams", 98173},
    {"vesko.AcousticModelParams", 98710},
    {"vesko.FstParams", 98723},
    {"vesko.ProtoParams", 23431063},
    {"vesko.LintransParams", 24004099},
    {"vesko.HlmResourceParams", 26276554},
    {"vesko.HmmListParams", 28515198},
    {"vesko.PrefetchParams", 29183771},
    {"vesko.MMapLoudsLmParams", 30102259},
    {"vesko.LogisticConfClassifierParams", 33566848},
    {"vesko.StringMapParams", 42476961},
    {"vesko.ResourceLoadParams", 58994595},
    {"vesko.StringResourceParams", 59238824},
    {"vesko.PreambleFstParams", 88456585},
    {"vesko.LabelSetParams", 124280114},
    // speech/vesko3/text_norm
    {"vesko.IncrementalNormParams", 24645935},
    {"vesko.FstNormalizerParams", 27845124},
    {"vesko.DebugNormalizerParams", 97279130},
    {"vesko.ClassNormalizerParams", 109121237},
    // speech/vesko3/tracer
    {"vesko.VeskoTracerStreamBuilderParams", 42801134},
    // speech/vesko3/twiddler
    {"vesko.NgramTwiddlerParams", 71682064},
    {"vesko.NgramTwiddlerMapParams", 109579037},
    // speech/text_norm/normalizers
    {"vesko.HotwordNormalizerParams", 154960872},
};

// Extensions of vesko.Loggable, each declared as log_id. vesko.Params, the extended message of the
// table above, is itself a carried message here, under 29829655.
const IndexEntry kLoggableIndex[] = {
    {"vesko.DecoderParams", 29730605},
    {"vesko.EndpointerParams", 29731075},
    {"vesko.AudioEvent", 29732080},
    {"vesko.RecognitionEvent", 29732111},
    {"vesko.ScorerParams", 29739330},
    {"vesko.EndpointerEvent", 29740232},
    {"vesko.Params", 29829655},
    {"vesko.LoggedMetaData", 29966634},
    {"vesko.AudioLevelEvent", 30316041},
    {"vesko.HotwordEvent", 32690191},
    {"vesko.FrameLog", 44990708},
    {"vesko.LoggableTag", 62700942},
    {"vesko.BackendRecognizerEventWrapper", 62700943},
    {"vesko.PreambleEvent", 65825813},
    {"vesko.EncodedAudioEvent", 68462908},
    {"vesko.RescoringLmLog", 84796618},
    {"vesko.DecoderEvent", 85912388},
    {"vesko.PredictedRecognitionEvent", 99882807},
    {"vesko.PerfInspectorDecodeStats", 115908562},
};

// Extensions of proto2.bridge.MessageSet, each declared as message_set_extension.
// speech.FstSearchParameter has 23438976 here and 27842503 in kParamsIndex; the two do not
// conflict, because the extended messages differ.
const IndexEntry kMessageSetIndex[] = {
    {"speech.GrammarInput", 9331447},
    {"speech.NbestAlternatesGeneratorConfig", 16951149},
    {"speech.TimedNbestAlternatesGeneratorConfig", 17003786},
    {"vesko.PipelineDef", 23078205},
    {"speech.FstSearchParameter", 23438976},
    {"speech.ClassifierAlternatesGeneratorConfig", 51544269},
    {"vesko.RecognitionResult", 110722326},
};

// Extension families on other parameters messages.
const IndexEntry kDecoderParamsIndex[] = {
    {"vesko.FstDecoderParams", 41039125},
};
// Extensions of vesko.RescoringParams, which vesko.Params carries under 73064573, so these
// parameters sit two levels deep.
const IndexEntry kRescoringParamsIndex[] = {
    {"vesko.MultipleRescoringParams", 81369517},
    {"vesko.TwiddlerRescoringParams", 112817850},
};
// Extensions of speech_decoder.FstSearchParams, which vesko.Params carries under 45171580. The
// similarly named speech.FstSearchParameter is a different message with its own row.
const IndexEntry kFstSearchParamsIndex[] = {
    {"speech_decoder.ExpandedFstSearchParams", 89120881},
    {"speech_decoder.WordLatticeBacktraceParams", 106940458},
    {"speech_decoder.AcousticSearchParams", 120470980},
};

// Ties one table to the message its rows extend and to the short name each of those extensions
// must have. The duplicate check and the index check both loop over these, so a new table is
// covered by both once it has an entry in Families().
struct Family {
  const char* extendee;
  const char* extension_name;
  std::vector<IndexEntry> index;
};

std::vector<Family> Families() {
  // Generic because the tables are arrays of different lengths, hence of different types. Taking
  // the table by reference keeps its length, which std::begin and std::end need and which a decay
  // to a pointer would lose.
  auto family = [](const char* extendee, const char* name, const auto& index) {
    return Family{extendee, name, std::vector<IndexEntry>(std::begin(index), std::end(index))};
  };
  // The extended messages are looked up by these strings at run time. A misspelt one is not found
  // in the pool, and its whole table is then printed as not yet built instead of failing.
  return {
      family("vesko.Params", "id", kParamsIndex),
      family("vesko.Loggable", "log_id", kLoggableIndex),
      family("proto2.bridge.MessageSet", "message_set_extension", kMessageSetIndex),
      family("vesko.DecoderParams", "id", kDecoderParamsIndex),
      family("vesko.RescoringParams", "id", kRescoringParamsIndex),
      family("speech_decoder.FstSearchParams", "id", kFstSearchParamsIndex),
  };
}

// Checks the tables alone, without the linked descriptors. The index test copies the rows into
// maps, where a repeated message or number would silently overwrite the earlier row, so repeats
// have to be caught here.
TEST(ExtensionIndexTest, IndexHasNoDuplicates) {
  // The sizes pin the three larger tables, so a row lost or added by accident fails even if its
  // message is not linked. A deliberate change has to update the count as well.
  EXPECT_EQ(std::size(kParamsIndex), 112u);
  EXPECT_EQ(std::size(kLoggableIndex), 19u);
  EXPECT_EQ(std::size(kMessageSetIndex), 7u);
  for (const Family& family : Families()) {
    // The sets start empty for each family, as a message or number may recur under another
    // extended message.
    std::set<std::string> messages;
    std::set<int> numbers;
    for (const IndexEntry& entry : family.index) {
      // The second member is false when the key was already present, so the failure names the
      // repeated row. EXPECT lets the loop go on and report further repeats.
      EXPECT_TRUE(messages.insert(entry.message).second) << entry.message;
      EXPECT_TRUE(numbers.insert(entry.number).second) << entry.number;
    }
  }
}

// Works from the linked extensions towards the index: each one is looked up by the message it
// carries, and the rows that no extension matched are printed at the end.
TEST(ExtensionIndexTest, RegisteredExtensionsMatchTheIndex) {
  // The generated pool holds the descriptors of the .proto files compiled into this binary, so
  // what is checked depends on the libraries the test links.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Family& family : Families()) {
    SCOPED_TRACE(family.extendee);
    // Two views of the same rows: index gives the expected number of a message, and by_number
    // gives the owner of a number for the failure text.
    std::map<std::string, int> index;
    std::map<int, std::string> by_number;
    for (const IndexEntry& entry : family.index) {
      index[entry.message] = entry.number;
      by_number[entry.number] = entry.message;
    }

    std::vector<const FieldDescriptor*> registered;
    // Null when no linked file defines the extended message. In that case registered stays empty,
    // the checking loop does nothing, and every row of the family ends up in missing.
    const Descriptor* extendee = pool->FindMessageTypeByName(family.extendee);
    if (extendee != nullptr) pool->FindAllExtensions(extendee, &registered);

    std::set<std::string> found;
    for (const FieldDescriptor* extension : registered) {
      SCOPED_TRACE(extension->full_name());
      // This has to be an ASSERT: message_type() is null for a field that does not hold a message,
      // and the next line dereferences it. A failure also skips the remaining families.
      ASSERT_EQ(extension->type(), FieldDescriptor::TYPE_MESSAGE);
      const std::string carried = extension->message_type()->full_name();
      // name() is the short name without its scope: id for vesko.FramerParams.id.
      EXPECT_EQ(extension->name(), family.extension_name);
      EXPECT_EQ(extension->label(), FieldDescriptor::LABEL_OPTIONAL);
      // Declared in the scope of the message it carries.
      EXPECT_EQ(extension->extension_scope(), extension->message_type());
      auto it = index.find(carried);
      // An extension without a row fails, and the text adds the owner if the number is already
      // taken. For example, a new message registered under vesko.Params with 18905525 is reported
      // with "the number belongs to vesko.FramerParams".
      if (it == index.end()) {
        ADD_FAILURE() << carried << " " << extension->number()
                      << " is not in the index"
                      << (by_number.count(extension->number())
                              ? " (the number belongs to " + by_number[extension->number()] + ")"
                              : "");
        // There is no expected number to compare with, and keeping the message out of found means
        // that found never outgrows the index.
        continue;
      }
      // A wrong number does not end the pass, so the message still enters found and is not also
      // listed as missing.
      EXPECT_EQ(extension->number(), it->second) << carried;
      found.insert(carried);
    }

    // Filled by walking the table, so the names are printed in the order of the index.
    std::vector<std::string> missing;
    for (const IndexEntry& entry : family.index) {
      if (!found.count(entry.message)) missing.push_back(entry.message);
    }
    // Printed on passing runs too. With two of the three kFstSearchParamsIndex rows linked, the
    // line begins "speech_decoder.FstSearchParams: 2 of 3 indexed extensions linked" and then
    // names the third.
    std::cout << family.extendee << ": " << found.size() << " of "
              << family.index.size() << " indexed extensions linked";
    if (!missing.empty()) {
      std::cout << "; not yet built:";
      for (const std::string& name : missing) std::cout << " " << name;
    }
    std::cout << "\n";
  }
}

// The extensions whose messages this build defines so far.
TEST(ExtensionIndexTest, MessagesOfThisLibraryAreRegistered) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Full extension names: the declaring message followed by the short name, so
  // vesko.PrefetchParams.id is the extension id declared inside vesko.PrefetchParams. The numbers
  // repeat those of the tables above, so a change has to be made in both places. Unlike in the
  // index test, an extension that is not linked fails here, which catches a proto library dropped
  // from the build.
  const std::pair<const char*, int> expected[] = {
      {"vesko.PipelineValidationParams.id", 116531683},
      {"vesko.PrefetchParams.id", 29183771},
      {"vesko.ResourceLoadParams.id", 58994595},
      {"vesko.RecognizerSessionParams.id", 21619945},
      {"vesko.DecoderEndpointerParams.id", 94793377},
      {"vesko.DecoderEndpointerStreamParams.id", 107528824},
      {"vesko.EndpointOnDummyEvents.id", 114998299},
      {"vesko.EndpointOnFrameTimeForInitialSilence.id", 127479911},
      {"vesko.AddSilenceBeforeFirstSpeech.id", 114989147},
      {"vesko.EndToEndMicCloserParams.id", 155152723},
      {"vesko.EndpointerEventParams.id", 94428082},
      {"vesko.Params.log_id", 29829655},
      {"vesko.LoggableTag.log_id", 62700942},
      {"vesko.BackendRecognizerEventWrapper.log_id", 62700943},
      {"vesko.RecognitionEvent.log_id", 29732111},
      {"vesko.EndpointerEvent.log_id", 29740232},
      {"vesko.HotwordEvent.log_id", 32690191},
      {"vesko.AudioLevelEvent.log_id", 30316041},
      {"vesko.AudioEvent.log_id", 29732080},
      {"vesko.EncodedAudioEvent.log_id", 68462908},
      {"vesko.PreambleEvent.log_id", 65825813},
      {"vesko.PredictedRecognitionEvent.log_id", 99882807},
      {"vesko.DecoderEvent.log_id", 85912388},
      {"vesko.PerfInspectorDecodeStats.log_id", 115908562},
      {"vesko.PipelineDef.message_set_extension", 23078205},
      {"vesko.RecognitionResult.message_set_extension", 110722326},
      {"speech.GrammarInput.message_set_extension", 9331447},
      {"speech.NbestAlternatesGeneratorConfig.message_set_extension", 16951149},
      {"speech.TimedNbestAlternatesGeneratorConfig.message_set_extension", 17003786},
      {"speech.ClassifierAlternatesGeneratorConfig.message_set_extension", 51544269},
      {"vesko.RescoringLmLog.log_id", 84796618},
      {"vesko.FstDecoderParams.id", 41039125},
      {"vesko.RescoringParams.id", 73064573},
      {"vesko.MultipleRescoringParams.id", 81369517},
      {"vesko.TwiddlerRescoringParams.id", 112817850},
      {"speech_decoder.RescoringLmParams.id", 75290240},
      {"speech_decoder.WeightCombinationParams.id", 89883577},
      {"vesko.LatticeLmRescorerParams.id", 33651439},
      {"vesko.FstRescoringLmParams.id", 53191416},
      {"vesko.NgramTwiddlerParams.id", 71682064},
      {"vesko.NgramTwiddlerMapParams.id", 109579037},
      {"vesko.FstNormalizerParams.id", 27845124},
      {"vesko.ClassNormalizerParams.id", 109121237},
      {"vesko.DebugNormalizerParams.id", 97279130},
      {"vesko.LogisticConfClassifierParams.id", 33566848},
      {"vesko.MaxEntRuntimeParams.id", 42518237},
      {"vesko.ConfidenceParams.id", 23883659},
      {"vesko.StabilityBinnerParams.id", 24315685},
      {"vesko.SemanticTransducerParams.id", 25805895},
  };
  for (const auto& [name, number] : expected) {
    // The lookup goes by name alone and does not show which message is extended; the index test
    // covers that by walking the extensions of each extended message.
    const FieldDescriptor* extension = pool->FindExtensionByName(name);
    // An ASSERT, because the next line dereferences the pointer; the first absent extension
    // therefore ends the test.
    ASSERT_NE(extension, nullptr) << name;
    EXPECT_EQ(extension->number(), number) << name;
  }
}

}  // namespace
}  // namespace vesko
