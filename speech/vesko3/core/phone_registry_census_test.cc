// Compares the classes registered by the phone recognizer library's
// components with the classes that library registers at load: the names it
// shares with the speech engine and its own. A registered name outside that
// list fails the test (the engine-only names above all: they are linked into
// the engine library alone); names still missing are reported, as the
// subsystems that register them are built step by step. Classes that test
// binaries register for themselves start with "Test" and are not compared.
#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/vesko3/core/registry.h"

namespace vesko {
namespace {

// The names allowed to be registered, 91 shared ones followed by 9 of the phone library's own.
// Order has no effect, as the tests load the list into sets or walk it whole. A new entry also
// needs the expected size in ListsAreDisjointAndComplete raised.
const std::vector<std::string>& Inventory() {
  // Built on the first call and deliberately not deleted. Every later call returns the same
  // vector, which is what lets callers take begin() and end() from two separate calls.
  static const auto* const kInventory = new std::vector<std::string>{
      // Registered by both libraries.
      "AudioDecoderStream",
      "AudioDiagnostics",
      "AudioLevelEventStream",
      "AudioMixer",
      "CJKWordGlueNormalizerResourceBuilder",
      "Cepstrum",
      "CepstrumNorm",
      "ChannelSelector",
      "ClassNormalizerRegisteredResourcePrefetcher",
      "ClassNormalizerResourceBuilder",
      "ClassifierPBResourceBuilder",
      "CopyStream",
      "DataQueueStream",
      "DebugNormalizerResourceBuilder",
      "Decoder2Stream",
      "DecoderEventFilterStream",
      "DecoderParamsResourceBuilder",
      "DelayStream",
      "Delta",
      "DeltaStacker",
      "EndpointerEventFilterStream",
      "EndpointerEventStream",
      "EndpointerGapFiller",
      "EndpointerStream",
      "Energy",
      "EnergyEndpointer",
      "EnergyNorm",
      "Fft",
      "FilterBank",
      "FilterTagsStream",
      "FloatAcousticModelRegisteredResourcePrefetcher",
      "FloatAcousticModelResourceBuilder",
      "FloatScorerStream",
      "FrameEavesdropperStream",
      "FrameFilterStream",
      "FrameGate",
      "FrameLoggerStream",
      "FrameStacker",
      "FrameStackerParamsResourceBuilder",
      "Framer",
      "FstNormalizerRegisteredResourcePrefetcher",
      "FstNormalizerResourceBuilder",
      "FstSearchParameterResourceBuilder",
      "FstSearchParamsResourceBuilder",
      "FstSearchParamsSessionResourceBuilder",
      "GreedyWordGlueNormalizerResourceBuilder",
      "HybridIntegerAcousticModelRegisteredResourcePrefetcher",
      "HybridIntegerAcousticModelResourceBuilder",
      "IdentityRuntimeNormalizerResourceBuilder",
      "IncrementalNorm",
      "Int16TypeCastStreamDecoder",
      "IntegerAcousticModelRegisteredResourcePrefetcher",
      "IntegerAcousticModelResourceBuilder",
      "JoinInputStream",
      "JoinSelector",
      "JoinSignalStream",
      "JoinTagsStream",
      "LintransStream",
      "LogicStream",
      "LogisticConfClassifierResourceBuilder",
      "LstmComputeStream",
      "LstmPriorResourceBuilder",
      "MeanStdDevResourceBuilder",
      "Mfcc",
      "MfccFrontend",
      "MinimumSpeechSegmentStream",
      "NbestAlternatesGenerator",
      "NeuralNetworkResourceResourceBuilder",
      "OnlineNorm",
      "ParamsResourceBuilder",
      "PassThroughScoreCacheSessionResourceBuilder",
      "Plp",
      "PlpCepstrum",
      "PosteriorStream",
      "PredictedRecognitionEventFilterStream",
      "RecognitionEventFilterStream",
      "RecognitionEventStream",
      "SegmenterStream",
      "SignalWrapStream",
      "SpectralNoise",
      "SpectralSubtractor",
      "StrictWordGlueNormalizerResourceBuilder",
      "SubsampleStream",
      "SymbolTableResourceBuilder",
      "TagPaster",
      "ThresholdStream",
      "TimedNbestAlternatesGenerator",
      "TransitionShiftStream",
      "VadEventFilterStream",
      "VectorOutputStream",
      "Window",
      // Registered by the phone recognizer only.
      "AugmentedSymbolTableSessionResourceBuilder",
      "SubWordToWordFstSessionResourceBuilder",
      "DynamicSubWordToWordFstSessionResourceBuilder",
      "SigmaFstResourceBuilder",
      "WordGlueNormalizerResourceBuilder",
      "FloatStreamDecoder",
      "RnntEncoderStream",
      "RnntDecoderStream",
      "RnntSemanticInfoDecoderStream",
  };
  return *kInventory;
}

// Registered by the speech engine only; none may appear here.
const std::vector<std::string>& EngineOnly() {
  // A name moved from here to Inventory() changes both expected sizes, 83 here and 100 there;
  // leaving it in both lists fails the disjointness check.
  static const auto* const kEngineOnly = new std::vector<std::string>{
      "ArithmeticStream",
      "AsciiPhraseCleanerResourceBuilder",
      "AsciiTextTransformerResourceBuilder",
      "AudioEventStream",
      "ClassifyStream",
      "Confidence",
      "ContactsModelResourceBuilder",
      "ContextAwareModelListResourceBuilder",
      "ContextSessionResourceBuilder",
      "DebuggerTracerStreamBuilderSessionResourceBuilder",
      "Decoder",
      "DecoderEndpointerStream",
      "DynamicClassModelResourceBuilder",
      "DynamicClassPhraseExtractorResourceBuilder",
      "DynamicDecoderGraphSessionResourceBuilder",
      "EndpointerThresholdParamsResourceBuilder",
      "FloatLintransRegisteredResourcePrefetcher",
      "FloatLintransResourceBuilder",
      "FstLmResourceBuilder",
      "FstLmSessionResourceBuilder",
      "FstTextTransformerRegisteredResourcePrefetcher",
      "FstTextTransformerResourceBuilder",
      "GmmIntegerScoreCacheSessionResourceBuilder",
      "GmmScoreCacheSessionResourceBuilder",
      "GrammarDecoderGraphParamsResourceBuilder",
      "VeskoTracerStreamBuilderResourceBuilder",
      "HlmSessionResourceBuilder",
      "HmmListResourceBuilder",
      "IntegerDecoder",
      "LabelSetResourceBuilder",
      "LstmPronGeneratorResourceBuilder",
      "MMapLoudsLm16RegisteredResourcePrefetcher",
      "MMapLoudsLm16ResourceBuilder",
      "MMapLoudsLm32RegisteredResourcePrefetcher",
      "MMapLoudsLm32ResourceBuilder",
      "MMapQLoudsLm16RegisteredResourcePrefetcher",
      "MMapQLoudsLm16ResourceBuilder",
      "MMapSymbolTableRegisteredResourcePrefetcher",
      "MMapSymbolTableResourceBuilder",
      "MarisaSymbolTableRegisteredResourcePrefetcher",
      "MarisaSymbolTableResourceBuilder",
      "MaxEntRuntimeResourceBuilder",
      "MultiStreamIntegerScoreCacheSessionResourceBuilder",
      "MultiStreamScoreCacheSessionResourceBuilder",
      "NNBatchIntegerScoreCacheSessionResourceBuilder",
      "NNBatchScoreCacheSessionResourceBuilder",
      "NNIntegerScoreCacheSessionResourceBuilder",
      "NNPrecomputeStream",
      "NNScoreCacheSessionResourceBuilder",
      "NeonWithSlowBackoffFloatMatrixCoreRegisterFactory",
      "NeonWithSlowBackoffSignedIntMatrixCoreRegisterFactory",
      "NeuralNetRegisteredResourcePrefetcher",
      "NeuralNetResourceBuilder",
      "NgramTwiddlerMapSessionResourceBuilder",
      "NgramTwiddlerSessionResourceBuilder",
      "PhoneStatsResourceBuilder",
      "PreambleFstParamsResourceBuilder",
      "PreambleFstParamsSessionResourceBuilder",
      "PronGeneratorResourceBuilder",
      "PronOverrideSessionResourceBuilder",
      "RecognitionContextResourceResourceBuilder",
      "RecognitionEventEavesdropper",
      "RescoringParamsResourceBuilder",
      "SelectInputStream",
      "SemanticTransducer",
      "ShortAdjustNGramFstResourceBuilder",
      "SlowFixedPointSignedIntMatrixCoreRegisterFactory",
      "SlowFloatMatrixCoreRegisterFactory",
      "SlowSignedIntMatrixCoreRegisterFactory",
      "SlowUnsignedIntMatrixCoreRegisterFactory",
      "StabilityBinnerStream",
      "StdAdjustNGramFstResourceBuilder",
      "StdConstFstResourceBuilder",
      "StdEmptyFstResourceBuilder",
      "StdFstResourceBuilder",
      "StdMMapFstRegisteredResourcePrefetcher",
      "StdMMapFstResourceBuilder",
      "StringMapResourceBuilder",
      "StringResourceBuilder",
      "TwiddlerModelResourceBuilder",
      "VocabularyResourceBuilder",
      "VocabularySessionResourceBuilder",
      "WordReachabilityResourceBuilder",
  };
  return *kEngineOnly;
}

// The codecs the phone library registers besides the classes above: Opus
// audio, and the stand-in for the audio types it has no decoder for. Both
// must be registered, and only here.
const std::vector<std::string>& PhoneCodecs() {
  // Kept apart from Inventory() because the rule differs: a missing inventory name is only
  // printed, while a missing codec fails the test.
  static const auto* const kPhoneCodecs =
      new std::vector<std::string>{"OpusStreamDecoder", "UnavailableDecoder"};
  return *kPhoneCodecs;
}

// Searching backwards from position 0 can match only at the start, so this is a case-sensitive
// prefix test: "TestPrefixDictionarySessionResourceBuilder" matches, "LatestStream" would not.
bool IsTestClass(const std::string& name) { return name.rfind("Test", 0) == 0; }

// Checks the hand-written lists against each other without touching the registry, so a failure
// here points to an editing mistake in a list and not to a linking or registration change.
TEST(PhoneRegistryCensusTest, ListsAreDisjointAndComplete) {
  std::set<std::string> seen;
  for (const std::string& name : Inventory()) {
    // insert() returns false in .second for a name already present, which catches a duplicate and
    // names it.
    EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
  }
  // Counts distinct names, so a duplicate that replaces another entry fails here as well as above.
  // The fixed number also catches an entry dropped by accident, which no other check in this test
  // would notice.
  EXPECT_EQ(seen.size(), 100u);
  for (const std::string& name : EngineOnly()) {
    // At this point the set holds the inventory alone; engine-only names are looked up but not
    // inserted.
    EXPECT_EQ(seen.count(name), 0u) << name;
  }
  EXPECT_EQ(EngineOnly().size(), 83u);
  for (const std::string& name : PhoneCodecs()) {
    EXPECT_EQ(seen.count(name), 0u) << name;
    // The codecs must be missing from both lists. If one were also engine-only, the registry test
    // below could not pass, since it would demand that name to be both present and absent.
    EXPECT_EQ(std::count(EngineOnly().begin(), EngineOnly().end(), name), 0) << name;
  }
}

// Classes whose phone forms are built: registered by the phone library.
TEST(PhoneRegistryCensusTest, PhoneFormsAreRegistered) {
  // Stricter than the inventory comparison below: a name listed here fails the test when it is not
  // registered, where that one would merely print it as missing. Add a class here once its
  // registration is meant to be permanent.
  const std::vector<std::string> keys = ObjectRegistry::Instance::get()->Keys();
  const std::set<std::string> registered(keys.begin(), keys.end());
  for (const char* name : {"LstmComputeStream", "NeuralNetworkResourceResourceBuilder",
                           "LstmPriorResourceBuilder", "MeanStdDevResourceBuilder",
                           "RnntEncoderStream", "RnntDecoderStream",
                           "RnntSemanticInfoDecoderStream", "IncrementalNorm",
                           "WordGlueNormalizerResourceBuilder"}) {
    // The keys were copied into a set, so the count is either 0 or 1.
    EXPECT_EQ(registered.count(name), 1u) << name;
  }
}

// Works in one pass over the registry and then looks from the lists back to it: unexpected names
// fail, engine-only names fail, absent codecs fail, and absent inventory names are collected for
// the report.
TEST(PhoneRegistryCensusTest, RegisteredNamesBelongToTheInventory) {
  std::set<std::string> inventory(Inventory().begin(), Inventory().end());
  // Codecs are allowed names too. Without this step the loop below would reject the very classes
  // that the codec check further down requires.
  inventory.insert(PhoneCodecs().begin(), PhoneCodecs().end());
  std::set<std::string> registered;
  for (const std::string& name : ObjectRegistry::Instance::get()->Keys()) {
    // Skipped before both the check and the insert, so test helpers linked into this binary
    // neither fail the test nor inflate the registered count.
    if (IsTestClass(name)) continue;
    EXPECT_TRUE(inventory.count(name) != 0)
        << "registered but not in the phone library's inventory: " << name;
    // Reached even when the expectation above failed, because EXPECT_TRUE does not leave the test.
    // The set therefore holds each non-test name, expected or not, and the engine-only loop can
    // still find its own.
    registered.insert(name);
  }
  // An engine-only name has already failed as not being in the inventory. This loop adds a message
  // telling that the name belongs to the engine, which suggests a wrong library was linked in
  // rather than a list entry forgotten.
  for (const std::string& name : EngineOnly()) {
    EXPECT_EQ(registered.count(name), 0u) << "engine-only name registered: " << name;
  }

  for (const std::string& name : PhoneCodecs()) {
    EXPECT_EQ(registered.count(name), 1u) << "phone codec not registered: " << name;
  }

  std::vector<std::string> missing;
  // Walks Inventory() and not the merged set, so codecs stay out of the missing list; their
  // absence is a failure just above. Names come out in list order.
  for (const std::string& name : Inventory()) {
    if (registered.count(name) == 0) missing.push_back(name);
  }
  // The total includes the two codecs. With 60 inventory classes and both codecs registered, and
  // nothing unexpected, this prints "62 of 102" and then lists 40 missing names.
  std::cout << registered.size() << " of " << inventory.size()
            << " inventory classes registered";
  // Missing names go to the output and the "missing" property without an expectation, so an
  // incomplete library can still pass this test.
  if (!missing.empty()) {
    std::cout << "; not registered yet (" << missing.size() << "):";
    for (const std::string& name : missing) std::cout << " " << name;
  }
  std::cout << std::endl;
  ::testing::Test::RecordProperty("registered", static_cast<int>(registered.size()));
  ::testing::Test::RecordProperty("missing", static_cast<int>(missing.size()));
}

}  // namespace
}  // namespace vesko
