// The decoder reads its acoustic costs from the NN score caches: a toy graph
// decodes the scripted word sequence through the float and the integer
// cache.
#include <any>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/decoder2/testing/vector_hmm_list.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/decoder/fst_decoder.h"
#include "speech/vesko3/dnn/testing/dnn_model_writer.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using nlp_fst::StdArc;
using nlp_fst::StdVectorFst;
using search_testing::VectorHmmList;

// Acoustic states: 0 silence, 1 "hello", 2 "world"; HMM k (input label k) is
// state k - 1.
constexpr int32_t kSil = 1, kHello = 2, kWorld = 3;

// A straight chain 0 → 1 → 2 → 3 → 4 for silence, "hello", "world", silence, so there is one word
// sequence to find and the search is free only in where the boundaries fall. With four arcs and
// ten frames, the search has to stay in a state over several frames.
StdVectorFst TwoWordGraph() {
  StdVectorFst g;
  for (int i = 0; i < 5; ++i) g.AddState();
  g.SetStart(0);
  // Output label 0 is epsilon: the silence arcs consume frames but add no word to the text.
  g.AddArc(0, StdArc(kSil, 0, 0.1f, 1));
  g.AddArc(1, StdArc(kHello, 1, 0.5f, 2));
  g.AddArc(2, StdArc(kWorld, 2, 0.5f, 3));
  g.AddArc(3, StdArc(kSil, 0, 0.1f, 4));
  g.SetFinal(4, 0.0f);
  // No state has more than one arc, so this moves nothing; it leaves the graph marked as sorted on
  // input labels.
  fst::ArcSort(&g, fst::ILabelCompare<StdArc>());
  return g;
}

// The keys are given explicitly, because they must equal the labels on the arcs of TwoWordGraph;
// keys handed out by the table would follow insertion order instead.
std::shared_ptr<const nlp_fst::SymbolTable> Symbols(
    const std::vector<std::pair<std::string, int64_t>>& entries) {
  auto table = std::make_shared<nlp_fst::SymbolTable>();
  for (const auto& [symbol, key] : entries) table->AddSymbol(symbol, key);
  return table;
}

// A net that reads one-hot frames of the three states: output s + 2 is 0 on
// frames of state s and strongly negative on the others, so that state s
// costs nothing there and about 8 elsewhere.
dnn_testing::DnnModel StateNet(NeuralNetConfig::StorageType type) {
  dnn_testing::DnnModel model;
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      "layer { layer_name: 'in' output_dimension: 3 }"
      "layer { layer_name: 'h' input_dimension: 3 output_dimension: 3 "
      "        source { layer_name: 'in' } }"
      "layer { layer_name: 'out' input_dimension: 3 output_dimension: 5 "
      "        source { layer_name: 'h' } }",
      &model.config));
  model.config.set_storage_type(type);
  // One entry per layer of the config, in its order; entry 0 is the input layer, which has no
  // parameters and stays empty.
  model.layers.resize(3);
  // Identity weights with a zero bias: the weighted sums of h equal the one-hot frame.
  model.layers[1].float_weights = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  model.layers[1].float_bias = {0, 0, 0};
  // Float and integer parameters both get their full size, 5 outputs × 3 inputs, and just the set
  // that type uses is filled in below. Outputs 0 and 1 are no states and keep zeros.
  model.layers[2].float_weights.assign(15, 0.0f);
  model.layers[2].int8_weights.assign(15, 0);
  model.layers[2].float_bias.assign(5, 0.0f);
  model.layers[2].int32_bias.assign(5, 0);
  if (type == NeuralNetConfig::FLOAT) {
    for (int s = 0; s < 3; ++s) {
      // Weights are stored unit by unit, three inputs each: for s = 1 the index is 3 × 3 + 1 = 10,
      // input 1 of output 3. The output is 8 − 8 = 0 on a frame of state s and −8 on another
      // frame.
      model.layers[2].float_weights[(s + 2) * 3 + s] = 8.0f;
      model.layers[2].float_bias[s + 2] = -8.0f;
    }
  } else {
    // h holds 100 for the frame's state; the output's int32 sum is 0 or
    // -8000 (8000 >> 10 = 7 cost units of 1024). The output scale 1/1024
    // makes the cache's integer score scale 1024.
    for (float s : {1.0f, 1.0f, 1.0f / 1024}) model.config.add_int_scale(s);
    for (float c : {1.0f, 100.0f, 1.0f}) model.config.add_char_scale(c);
    for (int s = 0; s < 3; ++s) {
      // On a frame of state s the sum is 80 × 100 − 8000 = 0; on another frame the bias of −8000
      // is left alone.
      model.layers[2].int8_weights[(s + 2) * 3 + s] = 80;
      model.layers[2].int32_bias[s + 2] = -8000;
    }
  }
  return model;
}

TEST(NNScoreCacheDecoderTest, DecodesTheScriptedWords) {
  const std::string dir = ::testing::TempDir() + "/nn_score_cache_decoder_test";
  std::filesystem::create_directories(dir);
  struct Case {
    NeuralNetConfig::StorageType type;
    std::string core, cache_class, score_type;
  };
  // The columns of a case belong together: an integer cache is refused over a FLOAT net, so the
  // storage type, the matrix core, the cache class and the score type change as one.
  const Case cases[] = {
      {NeuralNetConfig::FLOAT, "SlowFloatMatrixCore", "NNScoreCache", "FLOAT"},
      {NeuralNetConfig::UNSIGNED_INT, "SlowUnsignedIntMatrixCore",
       "NNIntegerScoreCache", "INT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache_class);
    // A new manager per case lets both cases use the same resource names. It is destroyed at the
    // end of its case, before the next one writes states.dnn again.
    ResourceManager manager;
    ASSERT_TRUE(dnn_testing::WriteDnnModelFile(StateNet(c.type), dir + "/states.dnn"));
    ResourceDef net_def, cache_def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: 'nn' classname: 'NeuralNet' params { "
        "[vesko.NeuralNetResourceParams.id] { filepath: 'states.dnn' "
        "mmap_data: true matrix_core: '" + c.core + "' } }",
        &net_def));
    // The net has to be in the manager before the cache is built, because the cache's factory
    // looks up neural_net_ref there.
    ASSERT_TRUE(ResourceManager::BuildResource(net_def, {dir}, &manager).ok());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: 'cache' classname: '" + c.cache_class + "' params { "
        "[vesko.NNScoreCacheResourceParams.id] { neural_net_ref: 'nn' "
        "micro_batch_size: 4 } }",
        &cache_def));
    ASSERT_TRUE(ResourceManager::BuildSessionResource(cache_def, Params(), &manager).ok());
    // These names are the ones the decoder parameters below refer to, so the resources are stored
    // before Init.
    manager.StoreResource(
        "words", std::any(Symbols({{"<epsilon>", 0}, {"hello", 1}, {"world", 2}})));
    manager.StoreResource(
        "hmm_syms",
        std::any(Symbols({{"<eps>", 0}, {"sil", kSil}, {"h", kHello}, {"w", kWorld}})));
    // Indexed by input label: label 2 gives {1}, the state of "hello". Entry 0 stands in for
    // epsilon, which has no model. std::any remembers the exact type stored, hence the explicit
    // conversion to a pointer to the interface.
    manager.StoreResource(
        "hmms", std::any(std::shared_ptr<const speech::HmmList>(
                    std::make_shared<VectorHmmList>(
                        std::vector<std::vector<int32_t>>{{0}, {0}, {1}, {2}}))));
    manager.StoreResource("graph", std::any(std::shared_ptr<const nlp_fst::StdFst>(
                                       std::make_shared<StdVectorFst>(TwoWordGraph()))));

    DecoderParams params;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "score_cache_ref: 'cache' symbol_table_ref: 'words' "
        "[vesko.FstDecoderParams.id] { decoder_fst_ref: 'graph' "
        "hmm_list_ref: 'hmms' hmm_symbols_ref: 'hmm_syms' "
        "search_params { score_type: " + c.score_type + " } }",
        &params));
    FstDecoder decoder;
    const Res init = decoder.Init(&manager, params);
    ASSERT_TRUE(init.ok()) << init;
    decoder.Reset();
    // 2 frames of silence, 3 of "hello", 3 of "world", 2 of silence; 10
    // frames at micro-batch 4 end with a shrunken batch.
    const std::vector<int> states = {0, 0, 1, 1, 1, 2, 2, 2, 0, 0};
    for (size_t k = 0; k < states.size(); ++k) {
      auto frame = std::make_shared<Frame>();
      frame->timestamp = static_cast<int64_t>(k) * 10000000;
      frame->SetDimension(3);
      // Sets the one input that belongs to the scripted state; the costs worked out in StateNet
      // hold for one-hot frames.
      frame->channels[0][states[k]] = 1.0f;
      ASSERT_TRUE(decoder.AddFrame(frame).ok());
    }
    ASSERT_TRUE(decoder.DecodeAll().ok());
    ASSERT_TRUE(decoder.FinishSearch().ok());
    // Ten frames went in and ten must be decoded, so the frames of the last, shorter batch are not
    // lost.
    EXPECT_EQ(decoder.frames_decoded(), 10);
    std::unique_ptr<DecoderResult> result = decoder.GetResult(true, false);
    RecognitionResult recognition;
    ASSERT_TRUE(decoder.MakeRecognitionResult(result.get(), &recognition));
    ASSERT_EQ(recognition.hypothesis_size(), 1);
    EXPECT_EQ(recognition.hypothesis(0).text(), "hello world");
    const AlignmentProto& words = recognition.hypothesis(0).word_align();
    ASSERT_EQ(words.segment_size(), 2);
    // Segment ends are exclusive: "hello" covers frames 2 to 4 and ends at 5, "world" covers 5 to
    // 7 and ends at 8.
    EXPECT_EQ(words.segment(0).end(), 5);
    EXPECT_EQ(words.segment(1).end(), 8);
  }
}

}  // namespace
}  // namespace vesko
