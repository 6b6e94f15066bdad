// The network configuration and its reader, run in both builds of the
// engine: rows whose outcome differs between the builds say so.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <absl/strings/escaping.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/android_log.h"
#include "speech/kefo/engines/net/engine_build.h"
#include "speech/kefo/engines/net/fuzz/seed_corpus.h"
#include "speech/kefo/engines/net/network_config_cc.h"
#include "speech/kefo/engines/net/network_config_types.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/micro/data/input_stream.h"
#include "speech/micro/data/log.h"
#include "speech/micro/data/memory_io_stream.h"

// Declared here with C linkage and outside the namespaces to match the entry point that libFuzzer
// calls. FuzzSeedTest calls it directly, so its inputs run as ordinary tests.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kefo {
namespace {

// A test name made of the row's description.
std::string TestName(const char* what) {
  std::string name;
  for (const char* c = what; *c != '\0'; ++c) {
    // gtest takes only letters, digits and underscores in parameter names, so "no bytes" becomes
    // no_bytes. The cast matters because isalnum is undefined for negative char values.
    // Descriptions that differ only in punctuation would end up with the same name.
    name.push_back(std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_');
  }
  return name;
}


using speech_data::MemoryInputStream;
using testing::MakeLayer;
using testing::MakeNetwork;
using testing::WriteOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures the reader's messages and the whole log (theirs too).
class LogCapture {
 public:
  // The hooks are global and hold this object's address, so only one capture may be alive at a
  // time: the destructor of a second one would also switch off the first.
  LogCapture() {
    speech_data::SetLogErrorHook([this](const std::string& text) { micro.push_back(text); });
    base_logging::SetAndroidLogHook(
        [this](int, const char*, const char* text) { system += text; });
  }
  // Both hooks must be gone before the vectors are, or a later message would be written through a
  // dead pointer.
  ~LogCapture() {
    speech_data::SetLogErrorHook(nullptr);
    base_logging::SetAndroidLogHook(nullptr);
  }
  // One string for each message, in the order logged, so tests can compare whole lists.
  std::vector<std::string> micro;
  // Texts are joined without a separator, so tests search it for a substring.
  std::string system;
};

// Takes int so that values such as 252 can be written without a narrowing error. Each value must
// fit in a byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The skipped bytes stay part of the stream, so alignment is counted from the start of the stream
// and not from the structure. Bytes left over after the structure are not checked.
template <typename T>
bool ReadFrom(const std::string& bytes, T* s, size_t skip = 0) {
  MemoryInputStream stream(bytes.data(), bytes.size());
  if (!stream.Skip(skip)) return false;
  return s->Read(&stream);
}

// MakeNetwork takes a pointer to the first of several layers, so the address of the single
// unique_ptr serves as an array of one.
std::unique_ptr<NeuralNetworkConfig> OneLayer(int type, int weight_type, int version,
                                              const char* name = nullptr) {
  std::unique_ptr<LayerConfig> layer = MakeLayer(type, weight_type, version, name);
  return MakeNetwork(&layer, 1);
}

// --- Round trips -----------------------------------------------------------

struct RoundTripRow {
  int type;
  int weight_type;
  // The version of the layer's config. The network's own version is checked separately against
  // kCurrentConfigVersion.
  int version;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripRow> {};

// Compares written bytes instead of single members, so a new table row is covered without a new
// expectation here, provided the writer gives it a value of its own.
TEST_P(RoundTripTest, EveryFieldSurvivesWriteAndRead) {
  const RoundTripRow row = GetParam();
  // Ids from kNumLayerTypes up do not exist in the running build. Those rows are skipped, so one
  // list of rows serves both builds.
  if (row.type >= kNumLayerTypes) GTEST_SKIP() << "not a layer type of this build";
  auto net = OneLayer(row.type, row.weight_type, row.version, "enc");
  const std::string bytes = testing::Write(*net);
  NeuralNetworkConfig read;
  LogCapture log;
  ASSERT_TRUE(ReadFrom(bytes, &read)) << ::testing::PrintToString(log.micro);
  // A good file must be read silently, not just successfully.
  EXPECT_TRUE(log.micro.empty());
  // Writing what was read gives the same bytes: every field came back.
  EXPECT_EQ(testing::Write(read), bytes);
  // Stops the test here if the layer is missing, because the lines below index it.
  ASSERT_EQ(read.layers_size, 1);
  const LayerConfig& layer = *read.layers[0];
  EXPECT_EQ(layer.config_type, row.type);
  EXPECT_EQ(layer.DisplayName(), "enc");
  EXPECT_EQ(read.version, kCurrentConfigVersion);
  ASSERT_NE(layer.config, nullptr);
  // The minimal form reads back to the same structure as well.
  NeuralNetworkConfig minimal;
  WriteOptions options;
  options.minimal = true;
  ASSERT_TRUE(ReadFrom(testing::Write(*net, options), &minimal))
      << ::testing::PrintToString(log.micro);
  // The comparison is with the full bytes, so everything the short form left out must have come
  // back with the value it had in net.
  EXPECT_EQ(testing::Write(minimal), bytes);
}

// Weight type and version are varied because size rules depend on them: the obsolete weights of a
// DNN, for example, have elements only for TYPE_FLOAT with version 1 or lower.
INSTANTIATE_TEST_SUITE_P(
    LayerTypes, RoundTripTest,
    ::testing::Values(RoundTripRow{kLstm, TYPE_FLOAT, 2}, RoundTripRow{kLstm, TYPE_UINT8, 2},
                      RoundTripRow{kLstm, TYPE_FLOAT, 1}, RoundTripRow{kLstm, TYPE_UINT8, 1},
                      RoundTripRow{kDnn, TYPE_FLOAT, 2}, RoundTripRow{kDnn, TYPE_UINT8, 1},
                      RoundTripRow{kRecurrent, TYPE_FLOAT, 2},
                      RoundTripRow{kRecurrent, TYPE_UINT8, 1},
                      RoundTripRow{kConvolution, TYPE_UINT8, 2},
                      RoundTripRow{kConvolution, TYPE_FLOAT, 1},
                      RoundTripRow{kDnnWithAuxInput, TYPE_UINT8, 2},
                      RoundTripRow{kEmbedding, TYPE_FLOAT, 2},
                      RoundTripRow{kSparseOutputDnn, TYPE_UINT8, 2},
                      RoundTripRow{kSvdf, TYPE_FLOAT, 2}, RoundTripRow{kSvdf, TYPE_UINT8, 2}),
    [](const ::testing::TestParamInfo<RoundTripRow>& info) {
      // All three parts are needed for a unique name: kLstm alone has four rows, which differ only
      // in weight type and version.
      return std::string(LayerConfigTypeName(info.param.type)) +
             (info.param.weight_type == TYPE_FLOAT ? "_float" : "_uint8") + "_v" +
             std::to_string(info.param.version);
    });

TEST(RoundTripTest, MatricesKeepValuesShapeAndAlignment) {
  auto net = OneLayer(kLstm, TYPE_UINT8, 2);
  auto* written = static_cast<LstmLayerConfig*>(net->layers[0]->config);
  // Set to a value other than 0, so that the full build keeping it and the older build dropping it
  // give different results below.
  written->output_weights_matrix->quantization_type = 2;
  NeuralNetworkConfig read;
  ASSERT_TRUE(ReadFrom(testing::Write(*net), &read));
  const auto& lstm = *static_cast<const LstmLayerConfig*>(read.layers[0]->config);
  const KefoMatrix& m = *lstm.output_weights_matrix;
  EXPECT_EQ(m.rows(), 2u);  // n_outputs × n_cells
  EXPECT_EQ(m.cols(), 4u);
  EXPECT_EQ(m.storage_type(), TYPE_UINT8);
  // Kernels and readers alike count on matrix values starting at a multiple of 16 in memory, as
  // they do in the file.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.uint8_values()) % 16, 0u);
  // 2 rows of 4 columns at one byte each make the 8 bytes compared.
  EXPECT_EQ(std::memcmp(m.uint8_values(), written->output_weights_matrix->uint8_values(), 8), 0);
  EXPECT_EQ(m.range_min, written->output_weights_matrix->range_min);
  // The older build stores no quantization type.
  EXPECT_EQ(m.quantization_type, kOlderBuild ? 0 : 2);
  EXPECT_EQ(lstm.input_to_cell_weight_matrices[0].size(), 12u);  // n_cells × n_inputs
  // The older build has to leave this matrix null, because its table has no such field to read.
  EXPECT_EQ(lstm.input_gate_ln_scale_weights_matrix != nullptr, !kOlderBuild);
}

// --- Byte-exact fixtures ---------------------------------------------------

TEST(FixtureTest, Connection) {
  // Two entries: id 1 holds 3, and id 2 holds the bytes FE FF, which are 0xFFFE in little-endian
  // order and so -2 as a 16-bit integer.
  const std::string bytes = Bytes({2, 1, 3, 0, 2, 0xFE, 0xFF});
  Connection c;
  ASSERT_TRUE(ReadFrom(bytes, &c));
  EXPECT_EQ(c.id, 3);
  EXPECT_EQ(c.to, -2);
  EXPECT_EQ(testing::Write(c), bytes);
}

// config_type 1, id 5, name_length 3, config {n_inputs 2, version 2}, name
// "ab" after padding to offset 32 (37 when the stream has 5 bytes before).
std::string NamedLayer(size_t offset) {
  // Five entries, written in the order the reader needs them: 2 is config_type, 3 is id, 8 is
  // name_length and 1 is the config with its own two entries. The final 7 is the id of the name,
  // whose bytes come after the padding.
  std::string s = Bytes({5, 2, 1, 0, 0, 0, 3, 5, 0, 8, 3, 1, 2, 1, 2, 0, 0, 0, 17, 2, 0, 7});
  while ((offset + s.size()) % 16 != 0) s.push_back(0);
  return s + Bytes({'a', 'b', 0});
}

std::unique_ptr<LayerConfig> SmallNamedLayer() {
  auto layer = std::make_unique<LayerConfig>();
  layer->config_type = kDnn;
  layer->id = 5;
  // The layer owns its config through a raw pointer, so the object is made with new and not freed
  // here.
  auto* dnn = new DnnLayerConfig();
  dnn->n_inputs = 2;
  layer->config = dnn;
  layer->name_length = 3;
  // The table reader frees primitive arrays with FreeArray, so the name must come from
  // AllocateArray. The length of 3 counts the closing zero.
  layer->name = static_cast<uint8_t*>(speech_data::AllocateArray(3));
  std::memcpy(layer->name, "ab", 3);
  return layer;
}

TEST(FixtureTest, NamedLayerAtOffsetsZeroAndFive) {
  auto written = SmallNamedLayer();
  for (size_t offset : {0, 5}) {
    SCOPED_TRACE(offset);
    const std::string bytes = NamedLayer(offset);
    // The entries take 22 bytes. At offset 0 they need 10 zeros to reach 32, which gives 22 + 10 +
    // 3 = 35. At offset 5 they end at 27 and need 5 zeros, which gives 30.
    EXPECT_EQ(bytes.size(), offset == 0 ? 35u : 30u);
    WriteOptions options;
    options.minimal = true;
    options.offset = offset;
    EXPECT_EQ(testing::Write(*written, options), bytes);
    LayerConfig layer;
    // The bytes in front are 0x55 and not 0, so a reader that started in them would not mistake
    // them for padding or for an empty structure.
    ASSERT_TRUE(ReadFrom(std::string(offset, '\x55') + bytes, &layer, offset));
    EXPECT_EQ(layer.DisplayName(), "ab");
    EXPECT_EQ(layer.id, 5);
    EXPECT_EQ(layer.n_connections, 0);
    EXPECT_EQ(layer.connections, nullptr);
    const auto& dnn = *static_cast<const DnnLayerConfig*>(layer.config);
    EXPECT_EQ(dnn.n_inputs, 2);
    EXPECT_EQ(dnn.version, 2);
    // Neither this nor biases is in the bytes. Biases may be missing because n_outputs is absent
    // too and its size rule gives 0.
    EXPECT_EQ(dnn.activation, 1);
    EXPECT_EQ(dnn.biases, nullptr);
  }
}

// Appends a stored matrix of `values` (storage type `storage`) to *out,
// padded for its offset in *out.
void AppendStored(std::string* out, const std::string& values, int storage) {
  *out += Bytes({3, 253});
  // Entry 253 gives the size in bytes, not in elements, and has to come before the values, entry
  // 2, which are sized by it.
  const uint32_t values_size = static_cast<uint32_t>(values.size());
  out->append(reinterpret_cast<const char*>(&values_size), 4);
  out->push_back(2);
  // An empty array is stored as its bare id. Padding written here would be taken for the next
  // field ids.
  if (!values.empty()) {
    while (out->size() % 16 != 0) out->push_back(0);
  }
  *out += values + Bytes({3, storage, 0, 0, 0});
}

// A stored float matrix: values_size, padded values (the first values_size
// bytes of them, or `stored` bytes when that is not -1), storage_type.
std::string StoredFloats(uint32_t values_size, int values, int stored = -1) {
  // The header takes 7 bytes and is padded to 16. The padding is counted from the start of this
  // string, so the result must be read from a stream offset that is a multiple of 16.
  std::string s = Bytes({3, 253});
  s.append(reinterpret_cast<const char*>(&values_size), 4);
  s.push_back(2);
  while (s.size() % 16 != 0) s.push_back(0);
  std::string data;
  for (int i = 0; i < values; ++i) {
    // Gives 0.5, 1.0, 1.5 and so on. The low byte of 1.5f is 0, which is what the row with a wrong
    // values_size runs into.
    const float v = 0.5f * static_cast<float>(i + 1);
    data.append(reinterpret_cast<const char*>(&v), 4);
  }
  // Cuts or zero-fills the data to the wanted length: a values_size of 11 loses the last byte of
  // the third float.
  data.resize(stored == -1 ? values_size : static_cast<size_t>(stored));
  return s + data + Bytes({3, 0, 0, 0, 0});
}

// Dimension functions that ignore the owner, so the matrix below is 3 x 1 whatever the owner's
// fields say.
uint64_t Three(const void*) { return 3; }
uint64_t One(const void*) { return 1; }

TEST(FixtureTest, SerializedMatrix) {
  struct Row {
    uint32_t values_size;
    int values;
    int stored;  // value bytes in the file; -1: values_size
    bool ok;
    std::vector<std::string> micro;  // the structure reader's messages
    std::string system;              // a line of the system log
  };
  const std::string kFits =
      "SerializedKefoMatrix: values_size 8 fits no 3 x 1 matrix (12 bytes as "
      "TYPE_FLOAT, 3 as TYPE_UINT8)";
  const Row rows[] = {
      {12, 3, -1, true, {}, ""},
      {11, 3, -1, false, {},
       "Loaded matrix does not match size expression: values_size 11 for 3 x 1 "
       "TYPE_FLOAT elements"},
      {16, 4, -1, false, {},
       "Loaded matrix does not match size expression: values_size 16 for 3 x 1 "
       "TYPE_FLOAT elements"},
      // The shape's 12 bytes stored under a values_size of 8: the reader
      // takes the ninth value byte (0) for a field id.
      {8, 3, 12, false, {"Unknown field id 0 in SerializedKefoMatrix\n", kFits}, ""},
  };
  // For 3 x 1 floats only a values_size of 12 fits. 11 and 16 are read in full and then refused
  // against the shape, while 8 fails earlier, inside the entries.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.values_size);
    const std::string bytes = StoredFloats(row.values_size, row.values, row.stored);
    // 7 header bytes, 9 of padding, 12 of values and 5 for the storage type.
    if (row.values_size == 12) EXPECT_EQ(bytes.size(), 33u);
    DnnLayerConfig owner;
    KefoMatrix m;
    LogCapture log;
    MemoryInputStream stream(bytes.data(), bytes.size());
    EXPECT_EQ(m.Read(&owner, Three, One, &stream), row.ok);
    if (row.ok) {
      ASSERT_TRUE(m.MatrixValuesInitialized());
      EXPECT_EQ(m.float_values()[2], 1.5f);
      EXPECT_EQ(m.size(), 3u);
    } else {
      // The last row expects nothing here: its empty string is found in any log, and its check is
      // the list of messages below.
      EXPECT_THAT(log.system, HasSubstr(row.system));
      EXPECT_EQ(log.micro, row.micro);
      // A refused matrix must not keep the values it had loaded, or users would index them by a
      // shape they do not fit.
      EXPECT_FALSE(m.MatrixValuesInitialized());
    }
  }
}

// --- Reader edge cases -----------------------------------------------------

// A network of one layer of `type`: its config_type entry, then
// `layer_entries` (layer_fields entries in all).
std::string NetWithLayer(int type, const std::string& layer_entries, int layer_fields) {
  // The network's part takes 10 bytes, the layer's count 1 and its config_type entry 5, so
  // layer_entries begin at offset 16. Padding inside them can therefore be counted as if they
  // began at 0.
  return Bytes({3, 4, 3, 0, 252, 1, 0, 0, 0, 3, layer_fields, 2, type, 0, 0, 0}) + layer_entries;
}
std::string NetWithDnn(const std::string& layer_entries, int layer_fields) {
  return NetWithLayer(kDnn, layer_entries, layer_fields);
}

struct RejectRow {
  const char* what;
  std::string bytes;
  std::vector<std::string> messages;  // the MicroData messages, in order
  // Rows that leave this false must give the same messages in both builds.
  bool older_differs = false;         // the older build reads it differently
  std::vector<std::string> older_messages = {};
};

class RejectTest : public ::testing::TestWithParam<RejectRow> {};

// Compares the complete list, so an extra, missing or reordered message fails. The innermost
// structure reports first and each holder adds its own line after it.
TEST_P(RejectTest, FailsWithTheseMessages) {
  const RejectRow& row = GetParam();
  NeuralNetworkConfig net;
  LogCapture log;
  const bool ok = ReadFrom(row.bytes, &net);
  const std::vector<std::string>& want =
      kOlderBuild && row.older_differs ? row.older_messages : row.messages;
  // A row without messages is one that must be read successfully, such as union id 5 in the full
  // build.
  EXPECT_EQ(ok, want.empty());
  EXPECT_EQ(log.micro, want);
}

// Copies the value in the machine's byte order, which is also how the reader takes scalars from
// the stream.
std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Each row breaks one rule. In the file cut inside biases, the entries end at offset 24 and
// n_outputs 2 asks for 8 bytes of floats. Of the 14 zeros, 8 are padding up to 32 and 6 are data,
// so the array is 2 bytes short. The row with bare ids 6 and 8 passes because both arrays have a
// count of 0, yet leaving 8 out fails: that field is required even when empty.
INSTANTIATE_TEST_SUITE_P(
    Reader, RejectTest,
    ::testing::Values(
        RejectRow{"empty network", Bytes({0}), {"layers_size has not been set yet."}},
        RejectRow{"no bytes", "", {"Failed to read field_count for NeuralNetworkConfig"}},
        RejectRow{"cut after field_count",
                  Bytes({1}),
                  {"Failed to read field_id for NeuralNetworkConfig"}},
        RejectRow{"layers before layers_size",
                  Bytes({2, 3, 252, 0, 0, 0, 0}),
                  {"layers_size has not been set yet, but is a dependency for layers."}},
        RejectRow{"negative layers_size",
                  Bytes({2, 252}) + Int32(-1) + Bytes({3}),
                  {"layers has a negative size: -1", "Failed to read layers"}},
        RejectRow{"more layers than bytes",
                  Bytes({2, 252}) + Int32(1000000) + Bytes({3, 0}),
                  {"Failed to allocate array", "Failed to read layers"}},
        RejectRow{"union id 8",
                  Bytes({2, 252, 1, 0, 0, 0, 3, 2, 2, 8, 0, 0, 0, 1, 0}),
                  {"8 is not a valid union id for config", "Failed to read element 0 of a struct array",
                   "Failed to read layers"}},
        RejectRow{"union id 5",
                  Bytes({2, 252, 1, 0, 0, 0, 3, 2, 2, 5, 0, 0, 0, 1, 1, 1, 0}),
                  {},
                  true,
                  {"5 is not a valid union id for config", "Failed to read element 0 of a struct array",
                   "Failed to read layers"}},
        RejectRow{"config without config_type",
                  Bytes({2, 252, 1, 0, 0, 0, 3, 0}),
                  {"config_type has not been set yet.", "Failed to read element 0 of a struct array",
                   "Failed to read layers"}},
        RejectRow{"config_type without config",
                  Bytes({2, 252, 1, 0, 0, 0, 3, 1, 2, 1, 0, 0, 0}),
                  {"Not implemented yet", "Failed to read element 0 of a struct array",
                   "Failed to read layers"}},
        RejectRow{"unknown field in a DNN",
                  NetWithDnn(Bytes({1, 1, 99}), 2),
                  {"Unknown field id 99 in DnnLayerConfig\n", "Failed to read config.dnn",
                   "Failed to read element 0 of a struct array", "Failed to read layers"}},
        RejectRow{"biases left out with n_outputs 2",
                  NetWithDnn(Bytes({1, 1, 2, 2, 0, 0, 0}), 2),
                  {"Check failed: 0 == (this->n_outputs) ", "Failed to read config.dnn",
                   "Failed to read element 0 of a struct array", "Failed to read layers"}},
        RejectRow{"file cut inside biases",
                  NetWithDnn(Bytes({1, 2, 2, 2, 0, 0, 0, 5}) + std::string(14, '\0'), 2),
                  {"Failed to read in primitive array.", "Failed to read biases",
                   "Failed to read config.dnn", "Failed to read element 0 of a struct array",
                   "Failed to read layers"}},
        RejectRow{"biases read twice",
                  NetWithDnn(Bytes({1, 3, 2, 0, 0, 0, 0, 5, 5}), 2),
                  {"Failed to read biases", "Failed to read config.dnn",
                   "Failed to read element 0 of a struct array", "Failed to read layers"}},
        RejectRow{"n_outputs changed after biases",
                  NetWithDnn(Bytes({1, 3, 2, 0, 0, 0, 0, 5, 2, 1, 0, 0, 0}), 2),
                  {"Failed to read n_outputs", "Failed to read config.dnn",
                   "Failed to read element 0 of a struct array", "Failed to read layers"}},
        RejectRow{"recurrent fields 6 and 8 as bare ids",
                  NetWithLayer(kRecurrent, Bytes({1, 4, 9, 0, 0, 0, 0, 2, 0, 0, 0, 0, 6, 8}), 2), {}},
        RejectRow{"recurrent field 8 left out",
                  NetWithLayer(kRecurrent, Bytes({1, 3, 9, 0, 0, 0, 0, 2, 0, 0, 0, 0, 6}), 2),
                  {"OBSOLETE_recurrent_weights_uint8 has not been set yet.",
                   "Failed to read config.recurrent",
                   "Failed to read element 0 of a struct array", "Failed to read layers"}},
        RejectRow{"version-1 DNN without its weights",
                  NetWithDnn(Bytes({1, 2, 1, 1, 0, 0, 0, 2, 1, 0, 0, 0}), 2),
                  {"Check failed: 0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) "
                   "? (this->n_outputs * this->n_inputs) : 0) ",
                   "Failed to read config.dnn", "Failed to read element 0 of a struct array",
                   "Failed to read layers"}}),
    [](const ::testing::TestParamInfo<RejectRow>& info) { return TestName(info.param.what); });

// Appends a float array entry: its id, padding for its offset, the values.
void AppendFloats(std::string* out, uint8_t id, int n) {
  // Padding is counted from the start of *out, so *out must hold the whole file up to this point.
  out->push_back(static_cast<char>(id));
  while (out->size() % 16 != 0) out->push_back(0);
  for (int i = 0; i < n; ++i) *out += Int32(0x3f800000);
}

// These inputs pass the check made when a scalar is repeated, because the arrays do not list them
// as needed. The comparison of counts after the last entry has to catch them.
TEST(ReaderTest, RepeatedSizeInputMayNotOutgrowWhatWasRead) {
  // couple_input_forget_gates set, input_biases read as 3 × n_cells, then
  // the gates uncoupled: the biases would be one gate short.
  std::string lstm = NetWithLayer(kLstm, Bytes({1, 5, 95, 2, 0, 3, 1, 0, 0, 0, 104, 1}), 2);
  // One cell and coupled gates make 3 × 1 floats. After the second entry 104 the rule gives 4 × 1,
  // one more than was read.
  AppendFloats(&lstm, 9, 3);
  lstm += Bytes({104, 0});
  // A version-2 DNN's obsolete weights (empty) and then version 1.
  std::string dnn = NetWithDnn(Bytes({1, 7, 17, 2, 0, 1, 1, 0, 0, 0, 2, 1, 0, 0, 0, 7, 0, 0, 0, 0, 4}), 2);
  // Entry 4 was read with 0 elements under version 2. Under version 1 the rule gives n_outputs ×
  // n_inputs = 1, so the empty array is too short.
  AppendFloats(&dnn, 5, 1);
  dnn += Bytes({17, 1, 0});
  for (const auto& [bytes, message] :
       {std::pair<std::string, std::string>{lstm, "input_biases holds 3 elements, fewer than its size rule now gives"},
        std::pair<std::string, std::string>{dnn, "OBSOLETE_weights holds 0 elements, fewer than its size rule now gives"}}) {
    NeuralNetworkConfig net;
    LogCapture log;
    EXPECT_FALSE(ReadFrom(bytes, &net));
    ASSERT_FALSE(log.micro.empty());
    // Only the first message names the cause; the rest come from the structures around it.
    EXPECT_EQ(log.micro[0], message);
  }
}

TEST(ReaderTest, RepeatedScalarOverwrites) {
  // n_inputs twice (nothing sized by it yet): the second value holds.
  NeuralNetworkConfig net;
  // Both entries of the config have id 1, and the field count includes the repeated one.
  ASSERT_TRUE(ReadFrom(NetWithDnn(Bytes({1, 2, 1, 5, 0, 0, 0, 1, 7, 0, 0, 0}), 2), &net));
  EXPECT_EQ(static_cast<DnnLayerConfig*>(net.layers[0]->config)->n_inputs, 7);
}

TEST(ReaderTest, UnknownFieldIdsByBuild) {
  struct Row {
    const char* what;
    int type;
    uint8_t field;
    bool full_knows;
    bool older_knows;
  };
  for (const Row& row : {Row{"LSTM 106", kLstm, 106, false, false},
                         Row{"LSTM 110", kLstm, 110, true, false},
                         Row{"LSTM 113", kLstm, 113, true, false}}) {
    SCOPED_TRACE(row.what);
    // An LSTM of no cells whose last entry is the field, as an absent matrix.
    const std::string bytes = NetWithLayer(kLstm, Bytes({1, 3, 3, 0, 0, 0, 0, 95, 2, 0, row.field, 0}), 2);
    NeuralNetworkConfig net;
    LogCapture log;
    // A build that knows the field takes the trailing 0 as an absent matrix and reads the whole
    // file; the other stops at the id.
    const bool known = kOlderBuild ? row.older_knows : row.full_knows;
    EXPECT_EQ(ReadFrom(bytes, &net), known);
    if (!known) {
      ASSERT_FALSE(log.micro.empty());
      EXPECT_EQ(log.micro[0], "Unknown field id " + std::to_string(row.field) + " in LstmLayerConfig\n");
    }
  }
  // Field 7 of a stored matrix: the quantization type, full build only.
  std::string matrix = StoredFloats(12, 3);
  // Raises the matrix's entry count from 3 to 4 to take in the entry appended next. Without it the
  // reader would stop before field 7 and both builds would succeed.
  matrix[0] = 4;
  matrix += Bytes({7, 2, 0, 0, 0});
  DnnLayerConfig owner;
  KefoMatrix m;
  LogCapture log;
  MemoryInputStream stream(matrix.data(), matrix.size());
  EXPECT_EQ(m.Read(&owner, Three, One, &stream), !kOlderBuild);
  if (kOlderBuild) {
    EXPECT_EQ(log.micro[0], "Unknown field id 7 in SerializedKefoMatrix\n");
  } else {
    EXPECT_EQ(m.quantization_type, 2);
  }
}

TEST(ReaderTest, EmptyArrayConsumesOnlyItsFieldId) {
  // biases with n_outputs 0, then n_inputs: no padding, no data.
  NeuralNetworkConfig net;
  // The bare id 5 ends at offset 24. If the reader skipped padding up to 32, it would swallow the
  // n_inputs entry, which is only 5 bytes long.
  ASSERT_TRUE(ReadFrom(NetWithDnn(Bytes({1, 3, 2, 0, 0, 0, 0, 5, 1, 9, 0, 0, 0}), 2), &net));
  const auto& dnn = *static_cast<DnnLayerConfig*>(net.layers[0]->config);
  EXPECT_EQ(dnn.biases, nullptr);
  EXPECT_EQ(dnn.n_inputs, 9);
}

TEST(ReaderTest, OptionalMatrixAsZeroByteOrLeftOutOrAtTheEnd) {
  auto net = OneLayer(kDnnWithAuxInput, TYPE_FLOAT, 2);
  auto* aux = static_cast<DnnWithAuxInputLayerConfig*>(net->layers[0]->config);
  // Freed and set to null, so the writer sees no matrix and the destructor does not free it a
  // second time.
  delete aux->auxiliary_weight_matrix;
  aux->auxiliary_weight_matrix = nullptr;
  // The two forms take different paths in the reader: the zero byte is consumed as an entry, while
  // a missing entry is settled after the last one. Both must end in null.
  for (bool minimal : {false, true}) {
    WriteOptions options;
    options.minimal = minimal;
    NeuralNetworkConfig read;
    ASSERT_TRUE(ReadFrom(testing::Write(*net, options), &read));
    EXPECT_EQ(static_cast<DnnWithAuxInputLayerConfig*>(read.layers[0]->config)
                  ->auxiliary_weight_matrix,
              nullptr);
  }
  // The matrix is the last entry of the file and the file ends at its id:
  // Peek gives 0xFF, so a matrix is attempted and fails on its field_count.
  net = OneLayer(kDnnWithAuxInput, TYPE_FLOAT, 2);
  WriteOptions minimal;
  minimal.minimal = true;
  std::string bytes = testing::Write(*net, minimal);
  // 253 is the first id inside a stored matrix. Before it come the matrix's count byte and, before
  // that, its own id, hence the 2. The assertion below catches a 253 that was found elsewhere.
  const size_t stored = bytes.rfind(Bytes({253})) - 2;
  ASSERT_EQ(bytes[stored], 6);
  // Keeps the id 6 and nothing after it.
  bytes.resize(stored + 1);
  NeuralNetworkConfig read;
  LogCapture log;
  EXPECT_FALSE(ReadFrom(bytes, &read));
  ASSERT_GE(log.micro.size(), 2u);
  EXPECT_EQ(log.micro[0], "Failed to read field_count for SerializedKefoMatrix");
  EXPECT_EQ(log.micro[1], "Failed to read auxiliary_weight_matrix");
}

TEST(ReaderTest, InputBiasesBeforeCoupleAreSizedUncoupled) {
  // n_cells 2, input_biases (4 × 2 floats), then couple_input_forget_gates.
  std::string bytes = NetWithLayer(kLstm, Bytes({1, 4, 3, 2, 0, 0, 0, 95, 2, 0, 9}), 2);
  while (bytes.size() % 16 != 0) bytes.push_back(0);
  for (int i = 0; i < 8; ++i) bytes += Int32(0x3f800000);  // 1.0f
  bytes += Bytes({104, 1});
  NeuralNetworkConfig read;
  LogCapture log;
  // The late flag lowers the rule from 4 × 2 to 3 × 2, less than the 8 elements held, so the read
  // succeeds and the eighth bias can still be read.
  ASSERT_TRUE(ReadFrom(bytes, &read)) << ::testing::PrintToString(log.micro);
  const auto& l = *static_cast<LstmLayerConfig*>(read.layers[0]->config);
  EXPECT_TRUE(l.couple_input_forget_gates);
  EXPECT_EQ(l.input_biases[7], 1.0f);
}

// --- Writer switches -------------------------------------------------------

TEST(WriterSwitchTest, EachBrokenRuleIsRejected) {
  // The same network is written once for each switch, and the unchanged form is known to read
  // back, so a failure comes from the broken rule alone.
  auto net = OneLayer(kDnn, TYPE_FLOAT, 2);
  struct Row {
    const char* what;
    WriteOptions options;
    const char* first_message;
  };
  WriteOptions order, padding, count_more, count_less;
  order.needs_last = true;
  padding.no_padding = true;
  // One entry more than the file holds: the reader looks for another id and meets the end of the
  // stream.
  count_more.field_count_delta = 1;
  // One entry fewer: the last one is never read, and its field is then reported as not set.
  count_less.field_count_delta = -1;
  for (const Row& row :
       {Row{"entry order", order, "has not been set yet, but is a dependency for"},
        Row{"padding", padding, ""},
        Row{"field_count too high", count_more, "Failed to read field_id for NeuralNetworkConfig"},
        Row{"field_count too low", count_less, "has not been set yet."}}) {
    SCOPED_TRACE(row.what);
    NeuralNetworkConfig read;
    LogCapture log;
    const std::string bytes = testing::Write(*net, row.options);
    const bool ok = ReadFrom(bytes, &read);
    // Handled apart because the outcome depends on the data: shifted bytes may fail anywhere or
    // pass as wrong values, so no fixed message can be expected.
    if (std::string(row.what) == "padding") {
      // Without padding the arrays are read from the wrong offsets: the
      // file does not read back as written.
      EXPECT_TRUE(!ok || testing::Write(read) != testing::Write(*net));
      continue;
    }
    EXPECT_FALSE(ok);
    ASSERT_FALSE(log.micro.empty());
    EXPECT_THAT(log.micro[0], HasSubstr(row.first_message));
  }
  // Truncated anywhere: never read as whole, never a crash.
  const std::string bytes = testing::Write(*net);
  // Runs over every proper prefix, the empty one included. Each round has a new structure whose
  // destructor must free whatever the cut read had allocated.
  for (size_t n = 0; n < bytes.size(); ++n) {
    NeuralNetworkConfig read;
    LogCapture log;
    EXPECT_FALSE(ReadFrom(bytes.substr(0, n), &read)) << n;
  }
}

// --- The configuration model -----------------------------------------------

TEST(ModelTest, ConstructedAndAbsentVersions) {
  NeuralNetworkConfig net;
  // The value a new object gets. What a file without the field gives is checked separately below,
  // and the two may differ.
  EXPECT_EQ(net.version, kOlderBuild ? 2 : 3);
  EXPECT_EQ(LstmLayerConfig().version, 2);
  EXPECT_EQ(SvdfLayerConfig().version, 2);
  EXPECT_EQ(LayerConfig().id, -1);
  EXPECT_EQ(LayerConfig().config_type, kDnn);
  // Read from files without version fields.
  NeuralNetworkConfig read;
  ASSERT_TRUE(ReadFrom(Bytes({2, 252, 1, 0, 0, 0, 3, 2, 2, 1, 0, 0, 0, 1, 0}), &read));
  // The full build constructs 3 but gets 2 here, so the value comes from the table and not from
  // the constructor. An absent version means an earlier layout, whose size rules then apply.
  EXPECT_EQ(read.version, 2);
  const LayerConfig& layer = *read.layers[0];
  EXPECT_EQ(static_cast<DnnLayerConfig*>(layer.config)->version, 1);
  EXPECT_EQ(layer.id, -1);
  EXPECT_EQ(layer.n_connections, 0);
  // Without a name the display name is built from the id, here the absent value -1.
  EXPECT_EQ(layer.DisplayName(), "layer_-1");
}

// Softmax has another number in each build, while tanh and logistic agree. A stored activation
// number therefore has to be read by the build whose numbering it was written in.
TEST(ModelTest, ActivationNumberingByBuild) {
  EXPECT_EQ(static_cast<int>(SOFTMAX), kOlderBuild ? 2 : 5);
  EXPECT_EQ(static_cast<int>(TANH), 4);
  EXPECT_EQ(static_cast<int>(LOGISTIC), 3);
}

TEST(ModelTest, MatrixBytesFollowStorageTypeAndOwner) {
  SvdfLayerConfig svdf;
  svdf.n_outputs = 4;
  svdf.rank = 2;
  svdf.n_inputs = 10;
  svdf.n_input_connections = 1;
  // Comes after the sizes are set, because the arrays are allocated for what the size rules give
  // at this moment.
  testing::Populate(*SvdfLayerConfig::Layout(), &svdf, 0);
  SvdfLayerConfig read;
  ASSERT_TRUE(ReadFrom(testing::Write(svdf), &read));
  // The rows are n_outputs × rank = 4 × 2, the columns n_inputs, and the size their product of 80.
  EXPECT_EQ(read.feature_weight_matrices[0].rows(), 8u);
  EXPECT_EQ(read.feature_weight_matrices[0].cols(), 10u);
  EXPECT_EQ(read.feature_weight_matrices[0].size(), 80u);
  read.n_inputs = 3;  // the shape follows the owner's fields
  // 8 rows of 3 columns. Only the computed size changes, not the values held, so changing a size
  // field after loading makes the shape and the storage disagree.
  EXPECT_EQ(read.feature_weight_matrices[0].size(), 24u);

  for (int storage : {TYPE_UINT8, TYPE_FLOAT}) {
    DnnLayerConfig dnn;
    dnn.n_inputs = 4;
    dnn.n_outputs = 3;
    KefoMatrix m;
    m.Attach(static_cast<speech_data::DataStruct*>(&dnn),
             [](const void* p) -> uint64_t { return static_cast<const DnnLayerConfig*>(p)->n_inputs; },
             [](const void* p) -> uint64_t { return static_cast<const DnnLayerConfig*>(p)->n_outputs; });
    // Must come before AllocateValues, which takes the element width from it: 12 elements need 12
    // bytes as TYPE_UINT8 and 48 as TYPE_FLOAT.
    m.set_storage_type(storage);
    ASSERT_TRUE(m.AllocateValues());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.raw_values()) % 16, 0u);
    if (storage == TYPE_FLOAT) {
      // Index 11 is the last of the 4 × 3 elements, so an allocation that is one element short is
      // written past its end.
      m.mutable_float_values()[11] = 1;  // 48 bytes, under ASan
    } else {
      m.mutable_uint8_values()[11] = 1;  // 12 bytes
    }
  }
}

TEST(ModelTest, CoupledLstmHasNoForgetInputGroup) {
  auto layer = MakeLayer(kLstm, TYPE_FLOAT, 2);
  auto* lstm = static_cast<LstmLayerConfig*>(layer->config);
  lstm->couple_input_forget_gates = true;
  // Filled again after the flag changed, because MakeLayer had sized the arrays for separate
  // gates. The forget group now has a count of 0 and becomes null.
  testing::Populate(*LstmLayerConfig::Layout(), lstm, 3);
  EXPECT_EQ(lstm->input_to_forget_weight_matrices, nullptr);
  auto net = MakeNetwork(&layer, 1);
  NeuralNetworkConfig read;
  ASSERT_TRUE(ReadFrom(testing::Write(*net), &read));
  const auto& l = *static_cast<LstmLayerConfig*>(read.layers[0]->config);
  EXPECT_EQ(l.input_to_forget_weight_matrices, nullptr);
  // The ranges that go with the forget matrices have to disappear together with them.
  EXPECT_EQ(l.input_to_forget_dot_input_min, nullptr);
  ASSERT_NE(l.input_to_input_weight_matrices, nullptr);
  // Coupled gates leave 3 groups of 4 cells, so 11 is the last bias. lstm can still be used
  // because net now owns the layer it belongs to.
  EXPECT_EQ(l.input_biases[3 * 4 - 1], lstm->input_biases[11]);
}

// --- Mends ------------------------------------------------------------------

TEST(MendTest, MatrixMetTwiceAndUnknownStorageTypeFailTheRead) {
  {
    // A matrix loaded twice is refused: nothing is read into it again.
    const std::string stored = StoredFloats(12, 3);
    DnnLayerConfig owner;
    KefoMatrix m;
    MemoryInputStream first(stored.data(), stored.size());
    ASSERT_TRUE(m.Read(&owner, Three, One, &first));
    LogCapture log;
    MemoryInputStream again(stored.data(), stored.size());
    // Same bytes and shape as before, so the only ground for refusal is that m already holds
    // values.
    EXPECT_FALSE(m.Read(&owner, Three, One, &again));
    EXPECT_THAT(log.micro, ElementsAre("Check failed: nullptr == values_ "));
    // The refusal comes before the first byte is taken from the stream.
    EXPECT_EQ(again.Tell(), 0u);
  }
  {
    std::string stored = StoredFloats(12, 3);
    // The storage type is the last 4 bytes of the string, low byte first, so this sets it to 2
    // without touching the rest.
    stored[stored.size() - 4] = 2;  // storage type 2
    DnnLayerConfig owner;
    KefoMatrix m;
    LogCapture log;
    MemoryInputStream s(stored.data(), stored.size());
    EXPECT_FALSE(m.Read(&owner, Three, One, &s));
    EXPECT_THAT(log.system, HasSubstr("Unknown storage type 2"));
    EXPECT_FALSE(m.MatrixValuesInitialized());
  }
  {
    // The optional matrix of an auxiliary-input layer met twice in one file.
    std::string bytes = NetWithLayer(kDnnWithAuxInput, Bytes({1, 4, 1, 0, 2, 1, 0, 0, 0, 3, 1, 0, 0, 0, 6}), 2);
    AppendStored(&bytes, Bytes({7}), TYPE_UINT8);
    NeuralNetworkConfig once;
    // Shows that the file is good with a single matrix, so the failure below comes from the
    // repeated entry.
    ASSERT_TRUE(ReadFrom(bytes, &once));
    // The pattern begins with the config's id, and the byte after it is the config's entry count,
    // raised from 4 to 5 for the second matrix.
    bytes[bytes.find(Bytes({1, 4, 1, 0})) + 1] = 5;
    bytes.push_back(6);
    AppendStored(&bytes, Bytes({9}), TYPE_UINT8);
    NeuralNetworkConfig read;
    LogCapture log;
    EXPECT_FALSE(ReadFrom(bytes, &read));
    EXPECT_THAT(log.micro, ::testing::Contains("Check failed: nullptr == values_ "));
    EXPECT_THAT(log.micro, ::testing::Contains("Failed to read auxiliary_weight_matrix"));
    const auto& aux = *static_cast<DnnWithAuxInputLayerConfig*>(read.layers[0]->config);
    // The value from the first entry is still 7 and not 9, so the repeated entry neither replaced
    // nor freed the matrix.
    EXPECT_EQ(aux.auxiliary_weight_matrix->uint8_values()[0], 7);
  }
}

TEST(MendTest, OversizedArraysFailBeforeAllocating) {
  // A stored matrix that claims 2 GiB of values in a file of a few bytes.
  std::string stored = Bytes({3, 253}) + Int32(0x7ffffff0) + Bytes({2});
  DnnLayerConfig owner;
  KefoMatrix m;
  LogCapture log;
  MemoryInputStream s(stored.data(), stored.size());
  // 0x7ffffff0 is just under 2^31 - 1, so the size itself is allowed and the refusal has to come
  // from the few bytes left in the stream.
  EXPECT_FALSE(m.Read(&owner, Three, One, &s));
  ASSERT_EQ(log.micro.size(), 2u);
  EXPECT_EQ(log.micro[0], "Failed to read in primitive array.");
  EXPECT_EQ(log.micro[1], "Failed to read values");
  // Above 2^31 - 1 bytes, whatever the stream.
  std::string huge = Bytes({3, 253}) + Int32(-1) + Bytes({2});
  MemoryInputStream h(huge.data(), huge.size());
  // Int32(-1) read as an unsigned size is 4294967295. The same matrix can be used again because
  // the failed read left no values in it.
  EXPECT_FALSE(m.Read(&owner, Three, One, &h));
}

// --- Fuzz seeds --------------------------------------------------------------

TEST(FuzzSeedTest, SeedsReadAndMutationsNeverBreakTheReader) {
  const auto seeds = testing::SeedConfigurations();
  EXPECT_EQ(seeds.size(), kOlderBuild ? 18u : 24u);
  // Takes in the many messages of the broken inputs, which are not checked, and shows them only if
  // a seed fails to read.
  LogCapture quiet;
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    NeuralNetworkConfig net;
    // A seed that is rejected early would leave most of the reader untouched by its mutations, so
    // each one must be valid first.
    ASSERT_TRUE(ReadFrom(bytes, &net)) << ::testing::PrintToString(quiet.micro);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The limit of 400 bytes keeps this to 1200 mutations for each seed. The start of a file holds
    // its counts and ids, where a changed byte has the widest effect.
    for (size_t i = 0; i < bytes.size() && i < 400; ++i) {
      // Flips the lowest bit, the highest bit and all bits: a count of 1 becomes 0, 129 and 254.
      for (int flip : {0x01, 0x80, 0xFF}) {
        std::string mutated = bytes;
        mutated[i] = static_cast<char>(mutated[i] ^ flip);
        // The result is not compared with anything, since a mutated file may still be valid. The
        // test fails by a crash or a sanitizer report.
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(mutated.data()), mutated.size());
      }
    }
  }
}

// Inputs the fuzzer once broke the reader with, run as they were found.
TEST(FuzzSeedTest, FormerCrashers) {
  struct Row {
    const char* what;
    const char* base64;
  };
  const Row rows[] = {
      // layers_size repeated with a larger value after the layers: the
      // failed read left the larger count for the destructor to walk.
      {"layers_size changed after layers",
       "BQQDAAEDAPwBAAAAAwQCAwAAAAMAAAECBg8BAAAFBAMAAQMCAPwBAF0CAPwC/wA="},
  };
  LogCapture quiet;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string bytes;
    // Stops on a mistyped row, which would otherwise run as some other input and pass unnoticed.
    ASSERT_TRUE(absl::Base64Unescape(row.base64, &bytes));
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace kefo
