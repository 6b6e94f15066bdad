// Compares the classes registered by the engine library's components with
// the inventory of classes the engine registers at load. Names still missing
// are reported (the subsystems that register them are built step by step);
// a registered name outside the inventory fails the test. Classes that test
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

// Every class the engine library registers in the object registry, by the
// subsystem that owns it.
const std::vector<std::string>& Inventory() {
  // Built on the first call and never deleted, so it stays valid while static objects are
  // destroyed at exit. An entry must equal the registered string exactly: the class name for
  // REGISTER_CLASS, the given literal for REGISTER_CLASS_AS. The order and the subsystem headings
  // decide nothing but the order of the report. A newly registered class needs its entry here, or
  // RegisteredNamesBelongToTheInventory fails once that class is linked into this test.
  static const auto* const kInventory = new std::vector<std::string>{
      // Recognizer core.
      "ParamsResourceBuilder",
      "EndpointerThresholdParamsResourceBuilder",
      "FstSearchParameterResourceBuilder",
      "FstSearchParamsResourceBuilder",
      "FstSearchParamsSessionResourceBuilder",
      "PhoneStatsResourceBuilder",
      "StringResourceBuilder",
      "StringMapResourceBuilder",
      "SymbolTableResourceBuilder",
      // Stream pipeline.
      "DebuggerTracerStreamBuilderSessionResourceBuilder",
      "VeskoTracerStreamBuilderResourceBuilder",
      "AudioDecoderStream",
      "Int16TypeCastStreamDecoder",
      "RecognitionEventEavesdropper",
      "AudioEventStream",
      "FilterTagsStream",
      "JoinTagsStream",
      "SignalWrapStream",
      "TagPaster",
      "JoinSignalStream",
      "DelayStream",
      "JoinInputStream",
      "CopyStream",
      "DataQueueStream",
      "VectorOutputStream",
      // Audio front end.
      "AudioDiagnostics",
      "AudioLevelEventStream",
      "AudioMixer",
      "Cepstrum",
      "CepstrumNorm",
      "Delta",
      "DeltaStacker",
      "EndpointerEventStream",
      "EndpointerGapFiller",
      "EndpointerStream",
      "Energy",
      "EnergyEndpointer",
      "EnergyNorm",
      "Fft",
      "FilterBank",
      "FrameEavesdropperStream",
      "FrameFilterStream",
      "FrameGate",
      "FrameLoggerStream",
      "FrameStacker",
      "FrameStackerParamsResourceBuilder",
      "Framer",
      "JoinSelector",
      "LintransStream",
      "Mfcc",
      "MfccFrontend",
      "MinimumSpeechSegmentStream",
      "OnlineNorm",
      "Plp",
      "PlpCepstrum",
      "SpectralNoise",
      "SpectralSubtractor",
      "VadEventFilterStream",
      "Window",
      "LogicStream",
      "ThresholdStream",
      "TransitionShiftStream",
      "ChannelSelector",
      "SegmenterStream",
      "SelectInputStream",
      "SubsampleStream",
      // Gaussian-mixture acoustic models and score caches.
      "MultiStreamScoreCacheSessionResourceBuilder",
      "MultiStreamIntegerScoreCacheSessionResourceBuilder",
      "GmmScoreCacheSessionResourceBuilder",
      "GmmIntegerScoreCacheSessionResourceBuilder",
      "PassThroughScoreCacheSessionResourceBuilder",
      "HmmListResourceBuilder",
      "LabelSetResourceBuilder",
      "FloatLintransResourceBuilder",
      "FloatLintransRegisteredResourcePrefetcher",
      "PosteriorStream",
      "ArithmeticStream",
      "FloatScorerStream",
      "ClassifyStream",
      "FloatAcousticModelResourceBuilder",
      "FloatAcousticModelRegisteredResourcePrefetcher",
      "HybridIntegerAcousticModelResourceBuilder",
      "HybridIntegerAcousticModelRegisteredResourcePrefetcher",
      "IntegerAcousticModelResourceBuilder",
      "IntegerAcousticModelRegisteredResourcePrefetcher",
      // Neural-network acoustic scoring.
      "NNBatchScoreCacheSessionResourceBuilder",
      "NNBatchIntegerScoreCacheSessionResourceBuilder",
      "NNScoreCacheSessionResourceBuilder",
      "NNIntegerScoreCacheSessionResourceBuilder",
      "NeuralNetResourceBuilder",
      "NeuralNetRegisteredResourcePrefetcher",
      "NNPrecomputeStream",
      "NeonWithSlowBackoffSignedIntMatrixCoreRegisterFactory",
      "NeonWithSlowBackoffFloatMatrixCoreRegisterFactory",
      "SlowFloatMatrixCoreRegisterFactory",
      "SlowUnsignedIntMatrixCoreRegisterFactory",
      "SlowSignedIntMatrixCoreRegisterFactory",
      "SlowFixedPointSignedIntMatrixCoreRegisterFactory",
      "LstmComputeStream",
      "NeuralNetworkResourceResourceBuilder",
      "LstmPriorResourceBuilder",
      "MeanStdDevResourceBuilder",
      // FST stores, symbol tables and language-model formats.
      "HlmSessionResourceBuilder",
      "MarisaSymbolTableResourceBuilder",
      "MarisaSymbolTableRegisteredResourcePrefetcher",
      "MMapLoudsLm16ResourceBuilder",
      "MMapLoudsLm16RegisteredResourcePrefetcher",
      "MMapLoudsLm32ResourceBuilder",
      "MMapLoudsLm32RegisteredResourcePrefetcher",
      "MMapQLoudsLm16ResourceBuilder",
      "MMapQLoudsLm16RegisteredResourcePrefetcher",
      "MMapSymbolTableResourceBuilder",
      "MMapSymbolTableRegisteredResourcePrefetcher",
      "StdFstResourceBuilder",
      "StdMMapFstResourceBuilder",
      "StdMMapFstRegisteredResourcePrefetcher",
      "StdAdjustNGramFstResourceBuilder",
      "ShortAdjustNGramFstResourceBuilder",
      "StdConstFstResourceBuilder",
      "StdEmptyFstResourceBuilder",
      // Decoder graphs.
      "VocabularyResourceBuilder",
      "VocabularySessionResourceBuilder",
      "WordReachabilityResourceBuilder",
      "DynamicDecoderGraphSessionResourceBuilder",
      // Rescoring and twiddling.
      "FstLmResourceBuilder",
      "FstLmSessionResourceBuilder",
      "NgramTwiddlerMapSessionResourceBuilder",
      "NgramTwiddlerSessionResourceBuilder",
      "RescoringParamsResourceBuilder",
      // Result post-processing.
      "ClassifierPBResourceBuilder",
      "MaxEntRuntimeResourceBuilder",
      "CJKWordGlueNormalizerResourceBuilder",
      "ClassNormalizerResourceBuilder",
      "ClassNormalizerRegisteredResourcePrefetcher",
      "DebugNormalizerResourceBuilder",
      "FstNormalizerResourceBuilder",
      "FstNormalizerRegisteredResourcePrefetcher",
      "IdentityRuntimeNormalizerResourceBuilder",
      "GreedyWordGlueNormalizerResourceBuilder",
      "StrictWordGlueNormalizerResourceBuilder",
      "Confidence",
      "LogisticConfClassifierResourceBuilder",
      "IncrementalNorm",
      "NbestAlternatesGenerator",
      "TimedNbestAlternatesGenerator",
      // Decoder streams and endpointing.
      "PreambleFstParamsSessionResourceBuilder",
      "PreambleFstParamsResourceBuilder",
      "Decoder",
      "IntegerDecoder",
      "RecognitionEventFilterStream",
      "DecoderEventFilterStream",
      "EndpointerEventFilterStream",
      "PredictedRecognitionEventFilterStream",
      "RecognitionEventStream",
      "SemanticTransducer",
      "StabilityBinnerStream",
      "DecoderEndpointerStream",
      "Decoder2Stream",
      "DecoderParamsResourceBuilder",
      // Context biasing.
      "AsciiPhraseCleanerResourceBuilder",
      "AsciiTextTransformerResourceBuilder",
      "ContactsModelResourceBuilder",
      "ContextAwareModelListResourceBuilder",
      "DynamicClassModelResourceBuilder",
      "DynamicClassPhraseExtractorResourceBuilder",
      "RecognitionContextResourceResourceBuilder",
      "TwiddlerModelResourceBuilder",
      "ContextSessionResourceBuilder",
      "FstTextTransformerResourceBuilder",
      "FstTextTransformerRegisteredResourcePrefetcher",
      // Grammar, pronunciation and lexicon compilation.
      "PronGeneratorResourceBuilder",
      "PronOverrideSessionResourceBuilder",
      "LstmPronGeneratorResourceBuilder",
      "GrammarDecoderGraphParamsResourceBuilder",
  };
  // Each call returns a reference to the same vector; the census relies on that when it takes
  // begin() and end() from two separate calls.
  return *kInventory;
}

// Searching backwards from position 0 can match only at index 0, so this is a prefix test:
// "TestStream" passes, "StreamTest" does not. The comparison is case-sensitive, and whatever
// follows the prefix is ignored, so an engine class whose name began with "Test" would drop out of
// the census.
bool IsTestClass(const std::string& name) { return name.rfind("Test", 0) == 0; }

// Guards the arithmetic of the census below. That test copies the inventory into a set, which
// would merge a repeated name, but collects the missing names from the vector, which would list it
// twice, and the counts would no longer add up.
TEST(RegistryCensusTest, InventoryHasNoDuplicates) {
  std::set<std::string> seen;
  for (const std::string& name : Inventory()) {
    // insert() gives false in second for a name already seen. As an EXPECT does not end the loop,
    // one run reports each repeated entry.
    EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
    // The census skips registered names of this form, so such an entry would be reported missing
    // even with its class registered.
    EXPECT_FALSE(IsTestClass(name)) << name;
  }
}

// Checks one direction only: a registered name must be in the inventory, while an inventory name
// that is not registered is merely printed. The registry was filled by static registrars before
// the tests began, so the result depends on which object files the linker kept in this binary.
// With no engine class linked in, the test passes and reports 0 registered.
TEST(RegistryCensusTest, RegisteredNamesBelongToTheInventory) {
  const std::set<std::string> inventory(Inventory().begin(), Inventory().end());
  std::set<std::string> registered;
  // Keys() returns a copy of the keys in byte order, so stray names are reported alphabetically,
  // capitals before small letters.
  for (const std::string& name : ObjectRegistry::Instance::get()->Keys()) {
    if (IsTestClass(name)) continue;
    // An EXPECT, so that one run names all strays instead of stopping at the first.
    EXPECT_TRUE(inventory.count(name) != 0)
        << "registered but not in the inventory: " << name;
    // Inserted whether or not the check above held, so in a failing run the printed and recorded
    // count includes names from outside the inventory.
    registered.insert(name);
  }

  // Filled from the vector and not from the sorted set, which keeps the missing names in inventory
  // order, grouped by subsystem.
  std::vector<std::string> missing;
  for (const std::string& name : Inventory()) {
    if (registered.count(name) == 0) missing.push_back(name);
  }
  // In a passing run, registered and missing add up to the inventory. With four entries and one of
  // them registered, the line reads "1 of 4 inventory classes registered; not registered yet (3):"
  // and then the three names.
  std::cout << registered.size() << " of " << inventory.size()
            << " inventory classes registered";
  // No expectation here: missing names leave the test passing, and with none missing the line ends
  // after "registered".
  if (!missing.empty()) {
    std::cout << "; not registered yet (" << missing.size() << "):";
    for (const std::string& name : missing) std::cout << " " << name;
  }
  // Outside the condition, so the line is ended and flushed in both cases. The two counts are then
  // also recorded as test properties, which gtest writes to its XML report, where a tool can read
  // them without parsing the printed line.
  std::cout << std::endl;
  ::testing::Test::RecordProperty("registered",
                                  static_cast<int>(registered.size()));
  ::testing::Test::RecordProperty("missing", static_cast<int>(missing.size()));
}

}  // namespace
}  // namespace vesko
