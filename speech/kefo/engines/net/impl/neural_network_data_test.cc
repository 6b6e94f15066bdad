/*
 * Tests how NeuralNetworkData turns configurations into layers, using the registered layer
 * factories and a small derived network that stores what they create. The factory tests check how
 * many factories each configuration type has and which class each weight type yields. The network
 * tests cover refusal of a foreign version, layer naming with both lookups, the copying of output
 * connections, and the fatal error for an unknown layer type.
 */
#include "speech/kefo/engines/net/impl/neural_network_data.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/kefo/engines/net/impl/convolution_layer.h"
#include "speech/kefo/engines/net/impl/dnn_layer.h"
#include "speech/kefo/engines/net/impl/lstm_layer.h"
#include "speech/kefo/engines/net/impl/recurrent_layer.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/micro/data/input_stream.h"
#if !defined(KEFO_ENGINE_V2)
#include "speech/kefo/engines/net/impl/embedding_layer.h"
#include "speech/kefo/engines/net/impl/sparse_output_dnn_layer.h"
#include "speech/kefo/engines/net/impl/svdf_layer.h"
#endif

namespace kefo {
namespace {

using ::testing::HasSubstr;
using testing::MakeLayer;
using testing::MakeNetwork;

// Collects log text for as long as it lives. The hook holds a pointer to this object and is set
// globally, so only one capture can be active at a time, and the destructor has to remove the hook
// before the string goes away.
class LogCapture {
 public:
  LogCapture() {
    base_logging::SetAndroidLogHook(
        [this](int, const char* /*tag*/, const char* text) { system += text; });
  }
  ~LogCapture() { base_logging::SetAndroidLogHook(nullptr); }
  std::string system;
};

// Creates the layers with the process-wide factories into its own map.
class TestNetwork : public NeuralNetworkData {
 public:
  // Every creation override ends here; the Config type picks the factory list. The two literal
  // ones are the batch size and the sequence length, the smallest runner that can hold a layer.
  template <typename Config>
  LayerData* Make(const Config& c, int id, int flags, const std::vector<Connection*>& out) {
    return CreateLayer(LayerFactoryList<Config>::Get(), c, 1, out, flags, 1, id, &layers);
  }
  LayerData* CreateLstmLayer(const LstmLayerConfig& c, int id, int flags,
                             const std::vector<Connection*>& out) override {
    return Make(c, id, flags, out);
  }
  LayerData* CreateConvolutionLayer(const ConvolutionLayerConfig& c, int id, int flags,
                                    const std::vector<Connection*>& out) override {
    return Make(c, id, flags, out);
  }
  LayerData* CreateDnnLayer(const DnnLayerConfig& c, int id, int flags,
                            const std::vector<Connection*>& out) override {
    return Make(c, id, flags, out);
  }
  LayerData* CreateRecurrentLayer(const RecurrentLayerConfig& c, int id, int flags,
                                  const std::vector<Connection*>& out) override {
    return Make(c, id, flags, out);
  }
  LayerData* CreateDnnWithAuxInputLayer(const DnnWithAuxInputLayerConfig& c, int id, int flags,
                                        const std::vector<Connection*>& out) override {
    return Make(c, id, flags, out);
  }
#if !defined(KEFO_ENGINE_V2)
  LayerData* CreateEmbeddingLayer(const EmbeddingLayerConfig& c, int id, int flags,
                                  const std::vector<Connection*>& out) override {
    return Make(c, id, flags, out);
  }
  LayerData* CreateSparseOutputDnnLayer(const SparseOutputDnnLayerConfig& c, int id, int flags,
                                        const std::vector<Connection*>& out) override {
    return Make(c, id, flags, out);
  }
  LayerData* CreateSvdfLayer(const SvdfLayerConfig& c, int id, int flags,
                             const std::vector<Connection*>& out) override {
    return Make(c, id, flags, out);
  }
#endif
  // Counts calls, so that a test can tell a completed Init (1) from a refused one (0).
  void AllocateInferenceState() override { ++allocations; }
  // These networks are single layers without input or output marks.
  bool ValidateConfig(const NeuralNetworkConfig&) override { return true; }

  // Owns the created layers, keyed by layer id and not by their position in the configuration.
  LayerMap layers;
  int allocations = 0;
};

// The size assertion returns from this helper only, so a wrong count for one configuration type
// doesn't stop the checks of the types after it.
template <typename Config>
void ExpectBuiltinFactories() {
  const auto& factories = LayerFactoryList<Config>::Get().factories();
  ASSERT_EQ(factories.size(), 2u);
  for (const auto& f : factories) EXPECT_EQ(f->Priority(), 10);
}

TEST(BuiltinLayerFactoriesTest, TwoFactoriesOfPriorityTenPerType) {
  ExpectBuiltinFactories<LstmLayerConfig>();
  ExpectBuiltinFactories<ConvolutionLayerConfig>();
  ExpectBuiltinFactories<DnnLayerConfig>();
  ExpectBuiltinFactories<DnnWithAuxInputLayerConfig>();
  ExpectBuiltinFactories<RecurrentLayerConfig>();
#if !defined(KEFO_ENGINE_V2)
  ExpectBuiltinFactories<EmbeddingLayerConfig>();
  ExpectBuiltinFactories<SparseOutputDnnLayerConfig>();
  ExpectBuiltinFactories<SvdfLayerConfig>();
#endif
}

// Whether the layer's inference face is of class L.
template <typename L>
bool Is(LayerInference* layer) {
  return dynamic_cast<L*>(layer) != nullptr;
}

// Runs a one-layer network through Init for every pair of configuration type and weight type, then
// checks the dynamic class of the layer that was stored.
TEST(BuiltinLayerFactoriesTest, EachWeightTypeHasItsOwnLayerClass) {
  struct Case {
    int config_type, weight_type;
    // A plain function pointer lets rows of one table name different classes, each through its own
    // instantiation of Is.
    bool (*is)(LayerInference*);
  };
  const Case cases[] = {
      {kLstm, TYPE_FLOAT, Is<FloatLstmLayer>},
      {kLstm, TYPE_UINT8, Is<Uint8LstmLayer>},
      {kDnn, TYPE_FLOAT, Is<FloatDnnLayer>},
      {kDnn, TYPE_UINT8, Is<Uint8DnnLayer>},
      {kRecurrent, TYPE_FLOAT, Is<FloatRecurrentLayer>},
      {kRecurrent, TYPE_UINT8, Is<Uint8RecurrentLayer>},
      {kConvolution, TYPE_FLOAT, Is<FloatConvolutionLayer>},
      {kConvolution, TYPE_UINT8, Is<Uint8ConvolutionLayer>},
      {kDnnWithAuxInput, TYPE_FLOAT, Is<FloatDnnWithAuxInputLayer>},
      {kDnnWithAuxInput, TYPE_UINT8, Is<Uint8DnnWithAuxInputLayer>},
#if !defined(KEFO_ENGINE_V2)
      {kEmbedding, TYPE_FLOAT, Is<FloatEmbeddingLayer>},
      {kEmbedding, TYPE_UINT8, Is<Uint8EmbeddingLayer>},
      {kSparseOutputDnn, TYPE_FLOAT, Is<FloatSparseOutputDnnLayer>},
      {kSparseOutputDnn, TYPE_UINT8, Is<Uint8SparseOutputDnnLayer>},
      {kSvdf, TYPE_FLOAT, Is<FloatSvdfLayer>},
      {kSvdf, TYPE_UINT8, Is<Uint8SvdfLayer>},
#endif
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share the same assertions.
    SCOPED_TRACE(::testing::Message() << "type " << c.config_type << ", weights "
                                      << c.weight_type);
    std::unique_ptr<LayerConfig> layers[1] = {MakeLayer(c.config_type, c.weight_type, 2)};
    // The id differs from the layer's index, 0, so finding the layer under key 4 below shows that
    // Init passed the configured id on.
    layers[0]->id = 4;
    auto net = MakeNetwork(layers, 1);
    TestNetwork network;
    ASSERT_TRUE(network.Init(*net));
    ASSERT_EQ(network.layers.size(), 1u);
    EXPECT_TRUE(c.is(network.layers.at(4).get()));
    EXPECT_EQ(network.allocations, 1);
  }
}

// Changes the weight type after the layer was made, and expects every registered DNN factory to
// turn the configuration down. An empty factory list would pass this loop; the count test above
// rules that out.
TEST(BuiltinLayerFactoriesTest, AnotherWeightTypeFindsNoFactory) {
  auto dnn = MakeLayer(kDnn, TYPE_FLOAT, 2);
  auto* config = static_cast<DnnLayerConfig*>(dnn->config);
  config->weight_type = 2;
  for (const auto& f : LayerFactoryList<DnnLayerConfig>::Get().factories()) {
    EXPECT_FALSE(f->IsCompatible(*config));
  }
}

TEST(NeuralNetworkDataTest, VersionOtherThanTheBuildsIsRefused) {
  // One below, one above and the largest 16-bit value. The last is stored as -1 in the int16_t
  // field, and Init's conversion to uint16_t brings it back to 65535, which is the number the
  // message must show.
  for (const int version : {kCurrentConfigVersion - 1, kCurrentConfigVersion + 1, 0xffff}) {
    SCOPED_TRACE(version);
    std::unique_ptr<LayerConfig> layers[1] = {MakeLayer(kDnn, TYPE_FLOAT, 2)};
    auto net = MakeNetwork(layers, 1);
    net->version = static_cast<int16_t>(version);
    TestNetwork network;
    // Declared after the network and before Init, so that it catches only what the refusal logs.
    LogCapture log;
    EXPECT_FALSE(network.Init(*net));
    EXPECT_THAT(log.system, HasSubstr("Invalid version. The model's version is: " +
                                      std::to_string(version) +
                                      ", whereas the binary expects version: " +
                                      std::to_string(kCurrentConfigVersion)));
    // The version is checked before anything else, so no layer, no state allocation and no output
    // size may be left behind.
    EXPECT_TRUE(network.layers.empty());
    EXPECT_EQ(network.allocations, 0);
    EXPECT_EQ(network.GetOutputSize(), 0);
  }
}

// A stored name of name_length bytes, the last one the terminating NUL.
void SetName(LayerConfig* layer, const char* text, int name_length) {
  // The copy takes exactly name_length bytes, so the caller counts the NUL: "lstm" needs 5. With a
  // length of 0 nothing is copied and the text never reaches the configuration.
  layer->name = static_cast<uint8_t*>(speech_data::AllocateArray(name_length + 1));
  std::memcpy(layer->name, text, name_length);
  layer->name_length = static_cast<uint8_t>(name_length);
}

// Covers the three ways a layer gets its name: a stored name, a stored empty name, and the default
// made of "layer_" and the id. It then checks that both lookups agree, and that the output
// connections were copied.
TEST(NeuralNetworkDataTest, NamesLayersAndAnswersLookups) {
  std::unique_ptr<LayerConfig> layers[4] = {
      MakeLayer(kDnn, TYPE_FLOAT, 2), MakeLayer(kLstm, TYPE_UINT8, 2),
      MakeLayer(kRecurrent, TYPE_FLOAT, 2), MakeLayer(kDnn, TYPE_UINT8, 2)};
  // The ids become 7, 1, 2 and 3. The first differs from its index, so "layer_7" can only come
  // from the id.
  for (int i = 0; i < 4; ++i) layers[i]->id = static_cast<int16_t>(i == 0 ? 7 : i);
  SetName(layers[1].get(), "lstm", 5);
  SetName(layers[2].get(), "", 1);  // Only the NUL: the empty name.
  // Stored but with name_length 0: the default name.
  SetName(layers[3].get(), "unused", 0);
  // Output connections become the layer's own records.
  layers[0]->n_connections = 2;
  layers[0]->connections = new Connection[2];
  layers[0]->connections[0].id = 0;
  layers[0]->connections[0].to = 1;
  layers[0]->connections[1].id = 1;
  layers[0]->connections[1].to = 2;
  auto net = MakeNetwork(layers, 4);
  TestNetwork network;
  ASSERT_TRUE(network.Init(*net));
  EXPECT_EQ(network.GetOutputSize(), net->n_outputs);
  struct Row {
    const char* name;
    int id;
  };
  // "layer_1" must miss because the layer with id 1 has a stored name, which replaces the default;
  // "unused" must miss because its length was 0.
  for (const Row& r : {Row{"layer_7", 7}, Row{"lstm", 1}, Row{"", 2}, Row{"layer_3", 3},
                       Row{"layer_1", -1}, Row{"unused", -1}}) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(network.FindLayerId(r.name), r.id);
    if (r.id < 0) {
      EXPECT_EQ(network.FindLayer(r.name), nullptr);
    } else {
      // The network's map holds the inference face and FindLayer returns the data face, so the
      // cast is needed to compare the two as one object.
      EXPECT_EQ(network.FindLayer(r.name),
                dynamic_cast<LayerData*>(network.layers.at(r.id).get()));
    }
  }
  const auto& out = network.layers.at(7)->GetOutputConnections();
  ASSERT_EQ(out.size(), 2u);
  // The layer must hold records of its own: the address differs from the configuration's while the
  // values are the same.
  EXPECT_NE(out[0], &net->layers[0]->connections[0]);
  EXPECT_EQ(out[1]->id, 1);
  EXPECT_EQ(out[1]->to, 2);
}

TEST(NeuralNetworkDataDeathTest, UnknownLayerTypeIsFatal) {
  std::unique_ptr<LayerConfig> layers[1] = {MakeLayer(kDnn, TYPE_FLOAT, 2)};
  // TestNetwork accepts every configuration, so this type gets past validation and reaches the
  // switch in Init.
  layers[0]->config_type = 9;
  auto net = MakeNetwork(layers, 1);
  TestNetwork network;
  // The statement runs in a child process, so the network and the configuration in this process
  // stay as they were.
  EXPECT_DEATH(network.Init(*net), "Invalid layer configuration type: 9");
  net->layers[0]->config_type = kDnn;  // So that the right member is freed.
}

}  // namespace
}  // namespace kefo
