// The loader and the version updater, run in both builds of the engine.
#include "speech/kefo/engines/net/network_config_loader.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/android_log.h"
#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/network_config_updater.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/inference_engine.h"
#include "speech/micro/data/log.h"
#include "speech/micro/data/memory_io_stream.h"

namespace kefo {
namespace {

// A test name made of the row's description.
std::string TestName(const char* what) {
  // Parameterized test names may hold just letters, digits and underscores, so "version 0" becomes
  // "version_0". Two descriptions that differ only in punctuation would give the same name, which
  // googletest rejects.
  std::string name;
  for (const char* c = what; *c != '\0'; ++c) {
    // The cast keeps a negative char out of isalnum, where it would be undefined behaviour.
    name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
  }
  return name;
}


using speech_data::MemoryInputStream;
using testing::MakeLayer;
using testing::MakeNetwork;
using testing::WriteOptions;
using ::testing::HasSubstr;

// Captures the MicroData reader's messages and the whole log (theirs too).
class LogCapture {
 public:
  // Both hooks hold this object's address and append, so the strings gather the messages of
  // several calls until the capture ends. It has to exist before the load whose messages are
  // checked.
  LogCapture() {
    speech_data::SetLogErrorHook([this](const std::string& text) { micro += text; });
    base_logging::SetAndroidLogHook(
        [this](int, const char*, const char* text) { system += text; });
  }
  ~LogCapture() {
    // The hooks are removed before the strings they write to are destroyed. They are set to null
    // and not to an earlier hook, so captures can't be nested: the end of an inner one would
    // silence the outer one.
    speech_data::SetLogErrorHook(nullptr);
    base_logging::SetAndroidLogHook(nullptr);
  }
  std::string micro;
  std::string system;
};

// A marker outside the versions the tests use. It never reaches a file, because Network puts 2 in
// its place.
constexpr int kNoVersion = 1000;

// A network of the given layers at network version `version` (kNoVersion:
// no version field), written by the test writer.
std::string Network(std::vector<std::unique_ptr<LayerConfig>> layers, int version,
                    WriteOptions options = WriteOptions()) {
  auto net = MakeNetwork(layers.data(), static_cast<int>(layers.size()));
  // The absent value 2 is left out of a minimal file.
  options.minimal = version == kNoVersion;
  // The marker 1000 turns into 2, which the minimal file omits and the reader has to supply
  // itself. Other versions go in as given, -3 included. The caller's own setting of
  // options.minimal is overwritten either way.
  net->version = static_cast<int16_t>(version == kNoVersion ? 2 : version);
  return testing::Write(*net, options);
}

// The layers share one weight type and one layer version. A test that needs a mixture changes
// members afterwards and calls Populate again, so that the arrays match the new counts and types.
std::vector<std::unique_ptr<LayerConfig>> Layers(std::initializer_list<int> types,
                                                 int weight_type, int version) {
  std::vector<std::unique_ptr<LayerConfig>> layers;
  for (int type : types) layers.push_back(MakeLayer(type, weight_type, version));
  return layers;
}

// Goes through the engine's factory, so the tests exercise the loader that users of the engine
// get. The loader and the stream end with this call, while config belongs to the caller and holds
// what was read for the checks that follow.
int Load(const std::string& bytes, NeuralNetworkConfig* config, bool update = true) {
  std::unique_ptr<NetworkConfigLoader> loader(InferenceEngine::createLoader(config));
  loader->SetUpdateConfig(update);
  MemoryInputStream stream(bytes.data(), bytes.size());
  return loader->LoadFromStream(&stream);
}

// --- Versions --------------------------------------------------------------

struct VersionRow {
  // One row serves both builds: it gives the file to write, then the expected load result and
  // final network version for the full build and for the older one. When the result is 0 the final
  // version is the one the file carried.
  const char* what;
  int file_version;
  int layer_version;
  int full_result, full_version;
  int older_result, older_version;
};

class VersionTest : public ::testing::TestWithParam<VersionRow> {};

TEST_P(VersionTest, ResultAndFinalVersion) {
  const VersionRow& row = GetParam();
  // Files of version 0 and 1 hold version 1 layers, and the other rows hold version 2 layers. The
  // network version and the layer version are separate numbers.
  const std::string bytes = Network(Layers({kDnn, kDnn}, TYPE_UINT8, row.layer_version),
                                    row.file_version);
  NeuralNetworkConfig config;
  LogCapture log;
  const int result = kOlderBuild ? row.older_result : row.full_result;
  EXPECT_EQ(Load(bytes, &config), result);
  EXPECT_EQ(config.version, kOlderBuild ? row.older_version : row.full_version);
  // A refused version is named with the versions the build reads.
  if (result == 0) {
    EXPECT_THAT(log.system,
                HasSubstr("Network configuration version " + std::to_string(config.version) +
                          " cannot be brought to version " +
                          std::to_string(kCurrentConfigVersion) +
                          ": this build reads versions 0 to " +
                          std::to_string(kCurrentConfigVersion)));
  } else {
    // A successful load has to leave the log empty, including one that went through the merge.
    EXPECT_EQ(log.system, "");
  }
  // This holds for refused versions too. Such a file is well formed, so the reader finishes
  // without complaint and the refusal comes from the updater that runs after it.
  EXPECT_EQ(log.micro, "");
}

// The current version is 3 in the full build and 2 in the older one. A version 3 file therefore
// loads with result 2 in the first and is refused with 0 in the second, and a file without the
// field, read as 2, ends at 3 or stays at 2.
INSTANTIATE_TEST_SUITE_P(
    Loader, VersionTest,
    ::testing::Values(VersionRow{"current of the full build", 3, 2, 2, 3, 0, 3},
                      VersionRow{"no version field", kNoVersion, 2, 2, 3, 2, 2},
                      VersionRow{"version 0", 0, 1, 2, 3, 2, 2},
                      VersionRow{"version 1", 1, 1, 2, 3, 2, 2},
                      VersionRow{"version 4", 4, 2, 0, 4, 0, 4},
                      VersionRow{"negative version", -3, 2, 0, -3, 0, -3}),
    [](const ::testing::TestParamInfo<VersionRow>& info) { return TestName(info.param.what); });

TEST(LoaderTest, QuantizationStepRunsOnlyInTheFullBuild) {
  // No version field: read as 2. A DNN with 8-bit weights whose matrices
  // carry types 0 and 2, and one with float weights and type 0.
  auto layers = Layers({kDnn, kDnn}, TYPE_UINT8, 2);
  auto* dnn = static_cast<DnnLayerConfig*>(layers[0]->config);
  // The count is set before Populate, which then makes two weight matrices. Without that order the
  // access to weight_matrices[1] below would be past the end.
  dnn->n_input_connections = 2;
  testing::Populate(*DnnLayerConfig::Layout(), dnn, 1);
  // A type that is already set must survive the update: in the full build matrix 0 goes from 0 to
  // 1, while this one stays 2.
  dnn->weight_matrices[1].quantization_type = 2;
  auto* float_dnn = static_cast<DnnLayerConfig*>(layers[1]->config);
  // The type changes before Populate, so the layer's weights are made again as floats.
  float_dnn->weight_type = TYPE_FLOAT;
  testing::Populate(*DnnLayerConfig::Layout(), float_dnn, 2);
  NeuralNetworkConfig config;
  // The call gives the layers away, so dnn and float_dnn must not be used after it. The checks
  // read the loaded copy in config.
  ASSERT_EQ(Load(Network(std::move(layers), kNoVersion), &config), 2);
  const auto& read = *static_cast<DnnLayerConfig*>(config.layers[0]->config);
  const auto& read_float = *static_cast<DnnLayerConfig*>(config.layers[1]->config);
  if (kOlderBuild) {
    EXPECT_EQ(read.weight_matrices[0].quantization_type, 0);
    EXPECT_EQ(read.weight_matrices[1].quantization_type, 0);  // not stored
  } else {
    EXPECT_EQ(read.weight_matrices[0].quantization_type, 1);
    EXPECT_EQ(read.weight_matrices[1].quantization_type, 2);
  }
  // Float weights have no quantization to record, so the type stays 0 in both builds.
  EXPECT_EQ(read_float.weight_matrices[0].quantization_type, 0);
}

TEST(LoaderTest, QuantizationStepByLayerType) {
  if (kOlderBuild) GTEST_SKIP() << "the older build has no version 3";
  std::vector<std::unique_ptr<LayerConfig>> layers;
  layers.push_back(MakeLayer(kLstm, TYPE_UINT8, 2));
  auto* lstm = static_cast<LstmLayerConfig*>(layers[0]->config);
  // Set before Populate, so that the layer is filled as a coupled one, with no input-to-forget
  // matrices.
  lstm->couple_input_forget_gates = true;
  testing::Populate(*LstmLayerConfig::Layout(), lstm, 4);
  // Two auxiliary-input layers: 8-bit base with float own weights, and a
  // float base with 8-bit own weights.
  layers.push_back(MakeLayer(kDnnWithAuxInput, TYPE_UINT8, 2));
  static_cast<DnnWithAuxInputLayerConfig*>(layers[1]->config)->weight_type = TYPE_FLOAT;
  layers.push_back(MakeLayer(kDnnWithAuxInput, TYPE_UINT8, 2));
  auto* aux = static_cast<DnnWithAuxInputLayerConfig*>(layers[2]->config);
  // Only the base becomes float and is filled again. The layer's own weight_type stays 8-bit,
  // which makes it the reverse of the layer before it.
  aux->base_dnn.weight_type = TYPE_FLOAT;
  testing::Populate(*DnnLayerConfig::Layout(), &aux->base_dnn, 5);
  // The order matters for the checks: these become layers 3 to 7, and each static_cast below
  // relies on its index matching the type given here.
  for (int type : {kRecurrent, kConvolution, kSvdf, kEmbedding, kSparseOutputDnn}) {
    layers.push_back(MakeLayer(type, TYPE_UINT8, 2));
  }
  WriteOptions no_types;
  // With the types left out of the file, the matrices are read with type 0. A 1 found after the
  // load was therefore put there by the updater.
  no_types.quantization_type = false;
  NeuralNetworkConfig config;
  ASSERT_EQ(Load(Network(std::move(layers), 2, no_types), &config), 2);
  const auto& l = *static_cast<LstmLayerConfig*>(config.layers[0]->config);
  EXPECT_EQ(l.input_to_input_weight_matrices[0].quantization_type, 1);
  EXPECT_EQ(l.recurrent_to_forget_weights_matrix->quantization_type, 0);  // coupled
  // In a coupled layer the recurrent and peephole matrices of the forget gate still exist, so they
  // can be dereferenced here, but the step passes over them.
  EXPECT_EQ(l.forget_gate_weights_matrix->quantization_type, 0);
  EXPECT_EQ(l.recurrent_to_cell_weights_matrix->quantization_type, 1);
  EXPECT_EQ(l.output_weights_matrix->quantization_type, 1);  // has a projection
  EXPECT_EQ(l.output_gate_weights_matrix->quantization_type, 1);
  EXPECT_EQ(l.cell_ln_scale_weights_matrix->quantization_type, 0);  // layer norm untouched
  const auto& aux8 = *static_cast<DnnWithAuxInputLayerConfig*>(config.layers[1]->config);
  EXPECT_EQ(aux8.base_dnn.weight_matrices[0].quantization_type, 1);
  EXPECT_EQ(aux8.auxiliary_weight_matrix->quantization_type, 0);  // own weights float
  // The base's weight type decides first. An 8-bit base with float own weights gave 1 and 0 above;
  // a float base gives 0 and 0, even though the layer's own weights are 8-bit.
  const auto& auxf = *static_cast<DnnWithAuxInputLayerConfig*>(config.layers[2]->config);
  EXPECT_EQ(auxf.base_dnn.weight_matrices[0].quantization_type, 0);
  EXPECT_EQ(auxf.auxiliary_weight_matrix->quantization_type, 0);  // base float: neither
  const auto& r = *static_cast<RecurrentLayerConfig*>(config.layers[3]->config);
  EXPECT_EQ(r.recurrent_weight_matrix->quantization_type, 1);
  EXPECT_EQ(static_cast<ConvolutionLayerConfig*>(config.layers[4]->config)
                ->filter_matrix->quantization_type, 1);
  const auto& v = *static_cast<SvdfLayerConfig*>(config.layers[5]->config);
  EXPECT_EQ(v.feature_weight_matrices[0].quantization_type, 1);
  EXPECT_EQ(v.time_weight_matrix->quantization_type, 1);
  EXPECT_EQ(static_cast<EmbeddingLayerConfig*>(config.layers[6]->config)
                ->base_config.weight_matrices[0].quantization_type, 1);
  EXPECT_EQ(static_cast<SparseOutputDnnLayerConfig*>(config.layers[7]->config)
                ->base_config.weight_matrices[0].quantization_type, 1);
}

// --- The version-1 merge ---------------------------------------------------

TEST(MergeTest, ThreeLayerChainGetsIdsConnectionsAndModes) {
  NeuralNetworkConfig config;
  ASSERT_EQ(Load(Network(Layers({kLstm, kRecurrent, kDnn}, TYPE_FLOAT, 1), 1), &config), 2);
  struct Want {
    int id, input_connection, connection_id, connection_to, mode;
  };
  // A connection's id equals the id of the layer it leads to: layer 0 sends connection 1 to layer
  // 1, whose input connection id is 1. Input id 0 of the first layer has no edge behind it. The
  // first layer has mode 1, the last mode 2 and the middle one 0. A connection_id of -1 marks the
  // layer that has no outgoing edge.
  const Want want[] = {{0, 0, 1, 1, 1}, {1, 1, 2, 2, 0}, {2, 2, -1, -1, 2}};
  // An assertion, because the loop indexes three layers and a shorter array would be read past its
  // end.
  ASSERT_EQ(config.layers_size, 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const LayerConfig& layer = *config.layers[i];
    EXPECT_EQ(layer.id, want[i].id);
    EXPECT_EQ(layer.layer_mode, want[i].mode);
    if (want[i].connection_id < 0) {
      EXPECT_EQ(layer.n_connections, 0);
      // Without an outgoing edge no array is allocated, so the pointer is null and not an empty
      // array.
      EXPECT_EQ(layer.connections, nullptr);
    } else {
      ASSERT_EQ(layer.n_connections, 1);
      EXPECT_EQ(layer.connections[0].id, want[i].connection_id);
      EXPECT_EQ(layer.connections[0].to, want[i].connection_to);
    }
    // The configuration classes declare this member separately, with no common base that offers
    // it. The casts follow the order LSTM, recurrent, DNN in which the layers were made.
    const int16_t* ids = i == 0   ? static_cast<LstmLayerConfig*>(layer.config)->input_connection_ids
                         : i == 1 ? static_cast<RecurrentLayerConfig*>(layer.config)->input_connection_ids
                                  : static_cast<DnnLayerConfig*>(layer.config)->input_connection_ids;
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids[0], want[i].input_connection);
  }
}

TEST(MergeTest, SingleLayerIsInputAndOutput) {
  NeuralNetworkConfig config;
  ASSERT_EQ(Load(Network(Layers({kDnn}, TYPE_FLOAT, 1), 1), &config), 2);
  // The modes are bit flags. A lone layer is both first and last, so it carries the two flags that
  // the ends of the chain above carry separately.
  EXPECT_EQ(config.layers[0]->layer_mode, kInputLayer | kOutputLayer);
}

// The length comes from the matrix, not from the source: 12 float elements compare 48 bytes, so
// the source must hold at least that many. The comparison is bit for bit, with no tolerance for
// floats. A null source counts as a mismatch and is not read.
template <typename T>
bool SameBytes(const KefoMatrix& m, const T* source) {
  const size_t n = m.size() * BytesPerElement(m.storage_type());
  return source != nullptr && std::memcmp(m.raw_values(), source, n) == 0;
}

// The parameter is the weight type. One run covers the four layer types that the merge converts.
class MergeByWeightTypeTest : public ::testing::TestWithParam<int> {};

TEST_P(MergeByWeightTypeTest, MatricesComeFromTheObsoleteArrays) {
  const int wt = GetParam();
  // This set is written to the file and given away. The comparison relies on MakeLayer giving
  // equal contents for equal arguments, so a second set can stand for what the file held.
  auto layers = Layers({kLstm, kDnn, kRecurrent, kConvolution}, wt, 1);
  // Originals, kept to compare with what the merge made.
  auto originals = Layers({kLstm, kDnn, kRecurrent, kConvolution}, wt, 1);
  NeuralNetworkConfig config;
  ASSERT_EQ(Load(Network(std::move(layers), 1), &config), 2);
  // Selects which obsolete array holds the weights: the float one or its _uint8 counterpart.
  const bool f = wt == TYPE_FLOAT;

  const auto& l = *static_cast<LstmLayerConfig*>(config.layers[0]->config);
  const auto& ol = *static_cast<LstmLayerConfig*>(originals[0]->config);
  // The merge raises the layer version from 1 to 2. It is 2 in the full build as well, where the
  // network version goes on to 3.
  EXPECT_EQ(l.version, 2);
  // The obsolete members describe a single input, so the merge makes exactly one input connection.
  // That is why the checks on per-connection arrays read element 0.
  EXPECT_EQ(l.n_input_connections, 1);
  const KefoMatrix& in_cell = l.input_to_cell_weight_matrices[0];
  EXPECT_EQ(in_cell.storage_type(), wt);
  // The size counts elements and not bytes, so it is 12 for both weight types.
  EXPECT_EQ(in_cell.size(), 12u);
  EXPECT_TRUE(f ? SameBytes(in_cell, ol.OBSOLETE_input_to_cell_weights)
                : SameBytes(in_cell, ol.OBSOLETE_input_to_cell_weights_uint8));
  // The range of the obsolete weights has to move into the matrix along with the values, since
  // 8-bit values mean nothing without it.
  EXPECT_EQ(in_cell.range_min, ol.OBSOLETE_input_to_cell_weights_range_min);
  EXPECT_EQ(in_cell.range_max, ol.OBSOLETE_input_to_cell_weights_range_max);
  // A dot range was one pair of floats for the layer. It becomes element 0 of two arrays that have
  // an entry for each input connection.
  EXPECT_EQ(l.input_to_forget_dot_input_min[0], ol.OBSOLETE_input_to_forget_dot_input_min);
  EXPECT_EQ(l.input_to_output_dot_input_max[0], ol.OBSOLETE_input_to_output_dot_input_max);
  EXPECT_TRUE(f ? SameBytes(*l.recurrent_to_output_weights_matrix, ol.OBSOLETE_recurrent_to_output_weights)
                : SameBytes(*l.recurrent_to_output_weights_matrix,
                            ol.OBSOLETE_recurrent_to_output_weights_uint8));
  EXPECT_TRUE(f ? SameBytes(*l.output_weights_matrix, ol.OBSOLETE_output_weights)
                : SameBytes(*l.output_weights_matrix, ol.OBSOLETE_output_weights_uint8));
  EXPECT_TRUE(f ? SameBytes(*l.forget_gate_weights_matrix, ol.OBSOLETE_forget_gate_weights)
                : SameBytes(*l.forget_gate_weights_matrix, ol.OBSOLETE_forget_gate_weights_uint8));
  // The layer-norm scales have no obsolete counterpart to build a matrix from, so the pointer
  // stays null and users of a merged layer must allow for that.
  EXPECT_EQ(l.input_gate_ln_scale_weights_matrix, nullptr);  // not created

  const auto& d = *static_cast<DnnLayerConfig*>(config.layers[1]->config);
  const auto& od = *static_cast<DnnLayerConfig*>(originals[1]->config);
  EXPECT_TRUE(f ? SameBytes(d.weight_matrices[0], od.OBSOLETE_weights)
                : SameBytes(d.weight_matrices[0], od.OBSOLETE_weights_uint8));
  EXPECT_EQ(d.weight_matrices[0].rows(), 3u);  // n_inputs × n_outputs
  EXPECT_EQ(d.weight_dot_input_min[0], od.OBSOLETE_weight_dot_input_min);
  EXPECT_EQ(d.weight_dot_input_max[0], od.OBSOLETE_weight_dot_input_max);

  const auto& r = *static_cast<RecurrentLayerConfig*>(config.layers[2]->config);
  const auto& orr = *static_cast<RecurrentLayerConfig*>(originals[2]->config);
  EXPECT_TRUE(f ? SameBytes(*r.recurrent_weight_matrix, orr.OBSOLETE_recurrent_weights)
                : SameBytes(*r.recurrent_weight_matrix, orr.OBSOLETE_recurrent_weights_uint8));
  // The recurrent weights have an obsolete range of their own, separate from that of the input
  // weights.
  EXPECT_EQ(r.recurrent_weight_matrix->range_max, orr.OBSOLETE_recurrent_weights_range_max);
  EXPECT_TRUE(f ? SameBytes(r.weight_matrices[0], orr.OBSOLETE_weights)
                : SameBytes(r.weight_matrices[0], orr.OBSOLETE_weights_uint8));

  const auto& c = *static_cast<ConvolutionLayerConfig*>(config.layers[3]->config);
  const auto& oc = *static_cast<ConvolutionLayerConfig*>(originals[3]->config);
  EXPECT_TRUE(f ? SameBytes(*c.filter_matrix, oc.OBSOLETE_filters)
                : SameBytes(*c.filter_matrix, oc.OBSOLETE_filters_uint8));
  EXPECT_EQ(c.filter_matrix->range_min, oc.OBSOLETE_filters_range_min);
  // The convolution is the fourth layer, with id 3, and its input connection takes the same
  // number, as in the three-layer chain.
  EXPECT_EQ(c.input_connection_ids[0], 3);
  // 8-bit matrices get their quantization type in the full build's last step.
  EXPECT_EQ(c.filter_matrix->quantization_type, !f && !kOlderBuild ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, MergeByWeightTypeTest,
                         ::testing::Values(TYPE_FLOAT, TYPE_UINT8));

TEST(MergeTest, CoupledLstmGetsNoInputToForgetGroup) {
  auto layers = Layers({kLstm}, TYPE_FLOAT, 1);
  auto* lstm = static_cast<LstmLayerConfig*>(layers[0]->config);
  // The flag is stored in the file and decides what the merge makes. Populate has to run after it,
  // so that the layer written is consistent with being coupled.
  lstm->couple_input_forget_gates = true;
  testing::Populate(*LstmLayerConfig::Layout(), lstm, 2);
  NeuralNetworkConfig config;
  ASSERT_EQ(Load(Network(std::move(layers), 1), &config), 2);
  const auto& l = *static_cast<LstmLayerConfig*>(config.layers[0]->config);
  // Coupling leaves out just the forget gate's input-to-gate group: the matrices and both dot
  // arrays. The recurrent and peephole matrices of that gate are still made, as the last two
  // checks show.
  EXPECT_EQ(l.input_to_forget_weight_matrices, nullptr);
  EXPECT_EQ(l.input_to_forget_dot_input_min, nullptr);
  EXPECT_EQ(l.input_to_forget_dot_input_max, nullptr);
  EXPECT_NE(l.input_to_input_weight_matrices, nullptr);
  EXPECT_NE(l.recurrent_to_forget_weights_matrix, nullptr);
  EXPECT_NE(l.forget_gate_weights_matrix, nullptr);
}

TEST(MergeTest, BrokenVersionOneNetworksAreNotConverted) {
  struct Row {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Another layer type, and a layer that already has an id.
  auto other = Layers({kDnn, kDnnWithAuxInput}, TYPE_FLOAT, 1);
  auto with_id = Layers({kDnn}, TYPE_FLOAT, 1);
  // A version 1 layer must still have the default id of -1, because the merge assigns the ids
  // itself. A 4 here makes the comparison with a default layer fail.
  with_id[0]->id = 4;
  auto with_connection = Layers({kDnn, kDnn}, TYPE_FLOAT, 1);
  with_connection[0]->n_connections = 1;
  // The connection keeps its default id and target of -1. The count of 1 is enough for the merge
  // to refuse the network, since it makes the connections itself.
  with_connection[0]->connections = new Connection[1];
  for (const Row& row :
       {Row{"auxiliary input", Network(std::move(other), 1), "Unknown layer type: 4"},
        Row{"id", Network(std::move(with_id), 1),
            "Check failed: config->layers[i]->id == default_layer.id "},
        Row{"connection", Network(std::move(with_connection), 1),
            "Check failed: config->layers[i]->n_connections == default_layer.n_connections "}}) {
    SCOPED_TRACE(row.what);
    // A new configuration for each row, as the previous load has left a partly handled network in
    // the old one.
    NeuralNetworkConfig config;
    LogCapture log;
    // These failed checks are logged and turned into result 0. They don't end the process, unlike
    // the null checks in the death test at the end.
    EXPECT_EQ(Load(row.bytes, &config), 0);
    EXPECT_THAT(log.system, HasSubstr(row.message));
  }
}

TEST(LoaderTest, WithoutUpdateAVersionOneFileStaysAtOne) {
  NeuralNetworkConfig config;
  // With the updater skipped, 2 says only that the read succeeded. The version of 1 and the
  // layer's default id of -1 show that no merge took place.
  ASSERT_EQ(Load(Network(Layers({kDnn}, TYPE_FLOAT, 1), 1), &config, false), 2);
  EXPECT_EQ(config.version, 1);
  EXPECT_EQ(config.layers[0]->id, -1);
}

// --- Files and bad contents ------------------------------------------------

TEST(LoaderTest, UnreadableContentsAndMissingFilesGiveOne) {
  const std::string dir = ::testing::TempDir();
  const std::string empty = dir + "/kefo_loader_empty.bin";
  // Opening for writing and closing at once leaves a file of zero bytes. It opens without trouble
  // and then fails at the first thing the reader wants, the field count.
  std::fclose(std::fopen(empty.c_str(), "wb"));
  struct Row {
    std::string path;
    const char* system;
    const char* micro;
  };
  // The two rows fail at different points. The empty file reaches LoadFromStream, which adds its
  // own error; the missing one returns before any read. The empty system text of the second row
  // matches any log, so that row checks just the stream's message.
  for (const Row& row : {Row{empty, "Unable to read model from stream.",
                             "Failed to read field_count for NeuralNetworkConfig"},
                         Row{dir + "/kefo_loader_missing.bin", "",
                             "Failed to open "}}) {
    SCOPED_TRACE(row.path);
    NeuralNetworkConfig config;
    std::unique_ptr<NetworkConfigLoader> loader(InferenceEngine::createLoader(&config));
    LogCapture log;
    EXPECT_EQ(loader->LoadFromFile(row.path), 1);
    EXPECT_THAT(log.system, HasSubstr(row.system));
    EXPECT_THAT(log.micro, HasSubstr(row.micro));
  }
  // The checks above are expectations and not assertions, so a failed one still lets the test get
  // here and delete its file.
  std::remove(empty.c_str());

  // A whole file loads from disk through the stream's buffer.
  const std::string path = dir + "/kefo_loader_full.bin";
  const std::string bytes = Network(Layers({kLstm, kDnn}, TYPE_FLOAT, 1), 1);
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  NeuralNetworkConfig config;
  std::unique_ptr<NetworkConfigLoader> loader(InferenceEngine::createLoader(&config));
  EXPECT_EQ(loader->LoadFromFile(path), 2);
  // The file starts at version 1, so this covers the merge from disk in both builds, ending at 3
  // in the full one and 2 in the older one.
  EXPECT_EQ(config.version, kCurrentConfigVersion);
  std::remove(path.c_str());
}

TEST(LoaderDeathTest, NullModelAndNullStreamAreFatal) {
  // The factory checks the pointer itself, before there is a loader. The statement runs in a child
  // process, so the test carries on after it dies.
  EXPECT_DEATH(InferenceEngine::createLoader(nullptr), "Check failed: model != nullptr");
  NeuralNetworkConfig config;
  NetworkConfigLoader loader(&config);
  // This loader is built directly on the stack. Its configuration is valid, so the null stream is
  // the one thing that can trigger the check.
  EXPECT_DEATH(loader.LoadFromStream(nullptr), "Check failed: model_stream != nullptr");
}

}  // namespace
}  // namespace kefo
