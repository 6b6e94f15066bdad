/*
 * Checks the matrix cores from weight layout up to activations, and the wide product kernels
 * against the scalar ones. The core tests parse a text-format network into a Net, write biases or
 * weights into its zeroed area, call Init and compare what the core computes with values worked
 * out by hand. Refused configurations and failed factory lookups are checked through status codes
 * and exact messages, unimplemented operations through death tests. The kernel tests call the
 * function tables directly. The table in use is process-wide state, so tests that switch it end by
 * asking for the wide one.
 */
#include "speech/vesko3/dnn/matrix_core.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/dnn/matrix_kernels.h"
#include "speech/vesko3/dnn/neural_net_topology.h"
#include "speech/vesko3/dnn/slow_matrix_cores.h"
#include "speech/vesko3/dnn/testing/weight_area.h"

namespace vesko {
namespace {

using dnn_testing::WeightArea;
using util_math::FastMatrix;

NeuralNetConfig ParseConfig(const std::string& text) {
  NeuralNetConfig config;
  // EXPECT and not ASSERT, because ASSERT's bare return does not compile in a function that
  // returns a value. After a parse failure the test is marked as failed but carries on with
  // whatever was parsed.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

// A configuration, its topology, a zero weight area and an initialised core.
template <typename Core>
struct Net {
  using W = typename Core::Tag;
  explicit Net(const std::string& text)
      : config(ParseConfig(text)),
        topology(&config),
        area(WeightArea::For<W>(topology)) {}
  // Init after the area has been filled.
  void Init() {
    // A failed ASSERT leaves only this method, so the calling test would go on with a core that is
    // not ready.
    ASSERT_TRUE(core.Init(&topology, area.data(), area.size()).ok());
  }
  // The order of these members matters: the topology is built from the config and the area is
  // sized from the topology, so each has to be declared after the one it reads. The core is
  // destroyed first, while the area its matrices point into still exists.
  NeuralNetConfig config;
  NeuralNetTopology topology;
  WeightArea area;
  Core core;
};

// Here h reads only the input, which makes it a first layer, and out is a hidden layer. The scale
// lists are left out, which the float core accepts.
constexpr char kThreeLayers[] = R"(
  layer { layer_name: "in" output_dimension: 5 }
  layer { layer_name: "h" input_dimension: 5 output_dimension: 3
          source { layer_name: "in" } }
  layer { layer_name: "out" input_dimension: 3 output_dimension: 2
          source { layer_name: "h" } })";

// in (4) → a (4 → 5, a first layer) → h (5 → 3, hidden) → out (3 → 2).
constexpr char kFourLayers[] = R"(
  int_scale: [1, 1, 1, 1] char_scale: [1, 1, 1, 1]
  layer { layer_name: "in" output_dimension: 4 }
  layer { layer_name: "a" input_dimension: 4 output_dimension: 5
          source { layer_name: "in" } }
  layer { layer_name: "h" input_dimension: 5 output_dimension: 3
          source { layer_name: "a" } }
  layer { layer_name: "out" input_dimension: 3 output_dimension: 2
          source { layer_name: "h" } })";

TEST(MatrixCoreTest, WeightAreaOffsets) {
  {
    // Float, 5 → 3: 3 rows of 32 bytes and a 16-byte bias block.
    Net<SlowFloatMatrixCore> net(kThreeLayers);
    net.Init();
    const char* base = net.area.data();
    // Five floats take 20 bytes, padded to 32, so the three weight rows end at 96. Three float
    // biases take 12 bytes, padded to 16, so the next layer starts at 112.
    EXPECT_EQ(reinterpret_cast<const char*>(net.core.first_layer_weights(1).data()), base);
    EXPECT_EQ(net.core.first_layer_weights(1).ShortDebugString(), "3x5/32B/ref");
    EXPECT_EQ(reinterpret_cast<const char*>(net.core.first_layer_biases(1).data()), base + 96);
    EXPECT_EQ(reinterpret_cast<const char*>(net.core.weights(2).data()), base + 112);
    // The input layer has empty entries in all four lists.
    EXPECT_EQ(net.core.first_layer_weights(0).data(), nullptr);
    EXPECT_EQ(net.core.weights(0).data(), nullptr);
    EXPECT_EQ(net.core.first_layer_biases(0).data(), nullptr);
    EXPECT_EQ(net.core.biases(0).data(), nullptr);
    // Layer 1 is a first layer, so its matrix is in first_layer_weights and its slot in weights
    // stays empty. Both lists are indexed by the layer's number, not by a count of their own.
    EXPECT_EQ(net.core.weights(1).data(), nullptr);
  }
  {
    // Signed int, hidden 5 → 3 in int8 with int32 bias: 3 × 16 + 16 bytes.
    Net<SlowSignedIntMatrixCore> net(kFourLayers);
    net.Init();
    const char* base = net.area.data();
    // The first layer a has float weights even in an integer core: five rows of 16 bytes make 80,
    // and its 20 bytes of biases are padded to 32, so h starts at 112.
    EXPECT_EQ(reinterpret_cast<const char*>(net.core.weights(2).data()), base + 112);
    EXPECT_EQ(net.core.weights(2).ShortDebugString(), "3x5/16B/ref");
    // The 48 bytes of weights end at 160. Three int32 biases take 12 bytes, padded to 16, which
    // puts out at 176.
    EXPECT_EQ(reinterpret_cast<const char*>(net.core.biases(2).data()), base + 160);
    EXPECT_EQ(reinterpret_cast<const char*>(net.core.weights(3).data()), base + 176);
  }
  {
    // A layer reading the input and another layer is a first layer.
    Net<SlowSignedIntMatrixCore> net(R"(
      int_scale: [1, 1, 1] char_scale: [1, 1, 1]
      layer { layer_name: "in" output_dimension: 4 }
      layer { layer_name: "a" input_dimension: 4 output_dimension: 3
              source { layer_name: "in" } }
      layer { layer_name: "b" input_dimension: 7 output_dimension: 2
              source { layer_name: "in" } source { layer_name: "a" } })");
    net.Init();
    // The seven inputs are four from in and three from a. A row of 32 bytes shows float weights,
    // 28 bytes plus padding; seven int8 weights would fit into 16.
    EXPECT_EQ(net.core.first_layer_weights(2).ShortDebugString(), "2x7/32B/ref");
    EXPECT_EQ(net.core.weights(2).data(), nullptr);
  }
}

TEST(MatrixCoreTest, InitRefusals) {
  struct Case {
    const char* name;
    std::string edit;  // text-format fields merged into kFourLayers
    int64_t shorten;   // bytes taken off the area's length
    std::string text;
  };
  const Case cases[] = {
      {"aligned_size 0", "aligned_size: 0", 0,
       "Weight area alignment must be positive: aligned_size 0"},
      {"negative aligned_size", "aligned_size: -16", 0,
       "Weight area alignment must be positive: aligned_size -16"},
      // Found by fuzzing: float rows at odd addresses.
      {"aligned_size 6", "aligned_size: 6", 0,
       "Weight area must be 4-byte aligned, with aligned_size a multiple of 4: aligned_size 6"},
      {"one byte short", "", 1,
       "Weight area of 223 bytes is shorter than the 224 bytes its layers take"},
      {"short char_scale", "char_scale: [1, 1, 1]", 0,
       "Check failed: config.char_scale_size() == config.layer_size() (3 vs. 4)"},
      {"long int_scale", "int_scale: [1, 1, 1, 1, 1]", 0,
       "Check failed: config.int_scale_size() == config.layer_size() (5 vs. 4)"},
  };
  for (const Case& c : cases) {
    NeuralNetConfig config = ParseConfig(kFourLayers);
    // MergeFromString appends to repeated fields, so a scale list has to be emptied before the
    // edit; otherwise three new values would join the four old ones and make seven. The
    // single-valued aligned_size needs no clearing, as the merge overwrites it.
    if (c.edit.rfind("char_scale", 0) == 0) config.clear_char_scale();
    if (c.edit.rfind("int_scale", 0) == 0) config.clear_int_scale();
    ASSERT_TRUE(google::protobuf::TextFormat::MergeFromString(c.edit, &config));
    NeuralNetTopology topology(&config);
    // The area is sized from the unedited configuration, so that a zero or negative aligned_size
    // reaches only Init and not the size computation of the test itself.
    NeuralNetConfig sized = ParseConfig(kFourLayers);
    NeuralNetTopology sized_topology(&sized);
    WeightArea area = WeightArea::For<NNSignedIntWeights>(sized_topology);
    // Layer a takes 80 + 32 bytes, h 48 + 16 and out 32 + 16, together 224. The message for the
    // short area quotes this number, so a change to kFourLayers has to be carried over there.
    ASSERT_EQ(area.size(), 224);
    SlowSignedIntMatrixCore core;
    // Only the length passed to Init is shortened; the buffer keeps its full size.
    const speech::Status status =
        core.Init(&topology, area.data(), area.size() - c.shorten);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR) << c.name;
    EXPECT_EQ(std::string(status.Message()), c.text) << c.name;
  }
}

TEST(MatrixCoreTest, FactoryLookup) {
  using SignedCore = MatrixCore<NNSignedIntWeights>;
  std::unique_ptr<SignedCore> core;
  ASSERT_TRUE(MatrixCoreFactory<SignedCore>::Instantiate(
                  "NeonWithSlowBackoffSignedIntMatrixCore", &core)
                  .ok());
  // The lookup succeeds under a name that differs from the class delivered: what comes back is the
  // slow core.
  EXPECT_NE(dynamic_cast<SlowSignedIntMatrixCore*>(core.get()), nullptr);

  // This name is registered, but for a core with another weight type. That gives an error code of
  // its own, distinct from the one for an unknown name below.
  speech::Status status = MatrixCoreFactory<SignedCore>::Instantiate(
      "SlowFloatMatrixCore", &core);
  EXPECT_EQ(status.code(), CLASS_TYPE_MISMATCH);
  // The text of a typeid name depends on the compiler, so the expected message is put together
  // here and not written out.
  EXPECT_EQ(std::string(status.Message()),
            std::string("Type mismatch when instantiating registered class ") +
                typeid(MatrixCoreFactory<SignedCore>).name());

  status = MatrixCoreFactory<SignedCore>::Instantiate("NoSuchCore", &core);
  EXPECT_EQ(status.code(), UNREGISTERED_CLASS);
  // The message quotes the requested name with RegisterFactory appended, not the bare name the
  // caller passed.
  EXPECT_EQ(std::string(status.Message()),
            "Attempt to instantiate unregistered class "
            "'NoSuchCoreRegisterFactory'.  Verify that this class is linked "
            "into the binary and registered using the REGISTER_CLASS macro.");

  // The one-argument form hands back the core itself and so has no status to report a failure
  // with; the death test below covers what it does then.
  std::unique_ptr<MatrixCore<NNFloatWeights>> float_core(
      MatrixCoreFactory<MatrixCore<NNFloatWeights>>::Instantiate(
          "NeonWithSlowBackoffFloatMatrixCore"));
  EXPECT_NE(dynamic_cast<SlowFloatMatrixCore*>(float_core.get()), nullptr);
}

TEST(MatrixCoreDeathTest, FactoryLookupFatalForm) {
  // The name belongs to a core with signed integer weights, a case in which the two-argument form
  // returns a status. EXPECT_DEATH runs the call in a child process, so the test program itself
  // survives.
  EXPECT_DEATH(MatrixCoreFactory<MatrixCore<NNFloatWeights>>::Instantiate(
                   "SlowSignedIntMatrixCore"),
               "Failed to instantiate matrix core: ");
}

TEST(SlowCoreTest, ElementFunctions) {
  struct Q8Case {
    float v;
    int expected;
  };
  // Halves round away from zero: 126.5 gives 127, where rounding to even would give 126. Values
  // beyond the int8 range are clamped, so 1e9 gives 127, and a NaN gives 0.
  for (const Q8Case& c : {Q8Case{126.5f, 127}, {126.4f, 126}, {-0.4f, 0},
                          {-127.5f, -128}, {-127.4f, -127}, {1e9f, 127},
                          {NAN, 0}}) {
    EXPECT_EQ(slow_core::Q8(c.v), c.expected) << c.v;
  }
  // The same rounding with the range 0 to 255: 254.5 gives 255, and a negative value is clamped to
  // 0 and does not wrap round to a large byte.
  for (const Q8Case& c : {Q8Case{254.5f, 255}, {254.4f, 254}, {0.4f, 0},
                          {-3.0f, 0}, {NAN, 0}}) {
    EXPECT_EQ(slow_core::QU8(c.v), c.expected) << c.v;
  }
  EXPECT_EQ(slow_core::SoftPlus(30.0f), log1pf(expf(30.0f)));
  // At 30.5 the exact result exceeds the argument by about exp(−30.5), far less than the step
  // between neighbouring floats there (about 2e-6), so the argument itself is the right answer.
  EXPECT_EQ(slow_core::SoftPlus(30.5f), 30.5f);
  EXPECT_EQ(slow_core::Sigmoid(1.0f, 0.0f), 0.5f);
  // The first argument is the numerator: 127 / (exp(0) + 1) = 63.5.
  EXPECT_EQ(slow_core::Sigmoid(127.0f, 0.0f), 63.5f);
}

// A hidden layer h of two units whose int32 sums are 3 and -3 (zero weights,
// biases 3 and -3), with int_scale 0.5 and char_scale 10, so the real
// pre-activations are 1.5 and -1.5.
std::string HiddenNet(const char* non_linearity) {
  // Layer a stands between in and h because a layer that reads the input directly would be a first
  // layer. Only the third entry of each scale list belongs to h; the other entries are 1.
  return std::string(R"(
    int_scale: [1, 1, 0.5] char_scale: [1, 1, 10]
    layer { layer_name: "in" output_dimension: 1 }
    layer { layer_name: "a" input_dimension: 1 output_dimension: 1
            source { layer_name: "in" } }
    layer { layer_name: "h" input_dimension: 1 output_dimension: 2
            non_linearity: )") +
         non_linearity + R"( source { layer_name: "a" } })";
}

template <typename Core>
std::vector<int> HiddenActivations(const char* non_linearity) {
  Net<Core> net(HiddenNet(non_linearity));
  // The word template is needed because the type of net depends on Core; without it the compiler
  // would read the < as a comparison. The arguments are layer, unit and value.
  net.area.template SetBias<int32_t>(2, 0, 3);
  net.area.template SetBias<int32_t>(2, 1, -3);
  net.Init();
  typename Core::Activations input, out;
  // The weights are zero, so the value of this one input has no effect and each unit's sum is its
  // bias alone.
  input.Resize(1, 1);
  net.core.ComputeHiddenLayer(input, 2, &out);
  EXPECT_EQ(out.NumBlocks(), 1);
  // The bytes are widened to int, so that results of the signed and the unsigned cores can be
  // compared with the same kind of list.
  return {out.Block(0)[0], out.Block(0)[1]};
}

template <typename Core>
std::vector<float> HiddenColumn(const char* non_linearity) {
  Net<Core> net(HiddenNet(non_linearity));
  net.area.template SetBias<int32_t>(2, 0, 3);
  net.area.template SetBias<int32_t>(2, 1, -3);
  net.Init();
  typename Core::Activations input;
  input.Resize(1, 1);
  std::vector<float> values;
  for (int unit = 0; unit < 2; ++unit) {
    std::vector<float> out;
    // A column holds one unit's values over the frames, here a single frame. Using at() makes an
    // empty column throw, where plain indexing would read past its end.
    net.core.ComputeHiddenColumn(input, 2, unit, &out);
    values.push_back(out.at(0));
  }
  return values;
}

TEST(SlowCoreTest, HiddenNonLinearities) {
  struct Case {
    const char* non_linearity;
    std::vector<int> unsigned_core;
    std::vector<int> signed_core;  // also the fixed-point core's
  };
  const Case cases[] = {
      // Q(10 / (exp(∓1.5) + 1)) = Q(8.18), Q(1.82).
      {"SIGMOID", {8, 2}, {8, 2}},
      // Q(10 × tanh(±1.5)) = Q(±9.05); unsigned maps the negative to 0.
      {"TANH", {9, 0}, {9, -9}},
      // (0.5 × 10) × 3 = 15; a ≤ 0 gives 0.
      {"RELU", {15, 0}, {15, 0}},
      // Q(10 × log(1 + exp(±1.5))) = Q(17.01), Q(2.01).
      {"SOFTPLUS", {17, 2}, {17, 2}},
      {"LINEAR", {15, 0}, {15, -15}},
  };
  // Both units are checked at once, since the pair 1.5 and −1.5 shows how each function treats a
  // negative input: TANH and LINEAR separate the signed core from the unsigned one, which has no
  // negative values.
  for (const Case& c : cases) {
    EXPECT_EQ(HiddenActivations<SlowUnsignedIntMatrixCore>(c.non_linearity),
              c.unsigned_core)
        << c.non_linearity;
    EXPECT_EQ(HiddenActivations<SlowSignedIntMatrixCore>(c.non_linearity),
              c.signed_core)
        << c.non_linearity;
    // TANH is left out for the fixed-point core because its hidden layer ends the process for it,
    // as UnimplementedOperations checks.
    if (std::string(c.non_linearity) != "TANH") {
      EXPECT_EQ(
          HiddenActivations<SlowFixedPointSignedIntMatrixCore>(c.non_linearity),
          c.signed_core)
          << c.non_linearity;
    }
  }
  // Columns: float results without char_scale.
  EXPECT_EQ(HiddenColumn<SlowSignedIntMatrixCore>("TANH"),
            (std::vector<float>{slow_core::TanH(1.5f), slow_core::TanH(-1.5f)}));
  // The sum 3 times the int_scale 0.5 gives 1.5, where the activation matrix above holds 15. The
  // clamp at zero applies to the column too.
  EXPECT_EQ(HiddenColumn<SlowUnsignedIntMatrixCore>("RELU"),
            (std::vector<float>{1.5f, 0.0f}));
  EXPECT_EQ(HiddenColumn<SlowFixedPointSignedIntMatrixCore>("SOFTPLUS"),
            (std::vector<float>{slow_core::SoftPlus(1.5f),
                                slow_core::SoftPlus(-1.5f)}));
  EXPECT_EQ(HiddenColumn<SlowSignedIntMatrixCore>("LINEAR"),
            (std::vector<float>{1.5f, -1.5f}));
}

// The float core's first layer at pre-activations 1.5 and -1.5 (zero weights,
// those biases), by matrix and by column.
TEST(SlowCoreTest, FloatNonLinearities) {
  struct Case {
    const char* non_linearity;
    float at_plus, at_minus;
  };
  const Case cases[] = {{"SIGMOID", 0.81757448f, 0.18242552f},
                        {"TANH", 0.90514825f, -0.90514825f},
                        {"RELU", 1.5f, 0.0f},
                        {"SOFTPLUS", 1.7014133f, 0.20141327f},
                        {"LINEAR", 1.5f, -1.5f}};
  for (const Case& c : cases) {
    Net<SlowFloatMatrixCore> net(std::string(R"(
      layer { layer_name: "in" output_dimension: 1 }
      layer { layer_name: "out" input_dimension: 1 output_dimension: 2
              non_linearity: )") + c.non_linearity +
                                 R"( source { layer_name: "in" } })");
    // With only two layers, layer 1 reads the input and is a first layer, which is why input and
    // biases are floats here.
    net.area.SetBias<float>(1, 0, 1.5f);
    net.area.SetBias<float>(1, 1, -1.5f);
    net.Init();
    FastMatrix<float> input, out;
    input.Resize(1, 1);
    net.core.ComputeFirstLayer(input, 1, &out);
    // The constants are rounded decimals, so the comparison allows a distance of four float steps.
    EXPECT_FLOAT_EQ(out.Block(0)[0], c.at_plus) << c.non_linearity;
    EXPECT_FLOAT_EQ(out.Block(0)[1], c.at_minus) << c.non_linearity;
    std::vector<float> column;
    net.core.ComputeFirstLayerColumn(input, 1, 1, &column);
    // The column for unit 1 has to equal the matrix entry exactly, because the two are ways to the
    // same value and a caller may use either.
    EXPECT_EQ(column, std::vector<float>{out.Block(0)[1]}) << c.non_linearity;
  }
}

TEST(SlowCoreTest, SignedSigmoidOfZeroStores64) {
  Net<SlowSignedIntMatrixCore> net(R"(
    int_scale: [1, 1, 1] char_scale: [1, 1, 127]
    layer { layer_name: "in" output_dimension: 1 }
    layer { layer_name: "a" input_dimension: 1 output_dimension: 1
            source { layer_name: "in" } }
    layer { layer_name: "h" input_dimension: 1 output_dimension: 1
            non_linearity: SIGMOID source { layer_name: "a" } })");
  // No bias is set, so the sum is 0 and the scaled sigmoid is 127 / 2 = 63.5. The half rounds away
  // from zero to 64; truncation or rounding down would store 63.
  net.Init();
  SlowSignedIntMatrixCore::Activations input, out;
  // Two frames of one unit, so that the result shows the value in both rows.
  input.Resize(2, 1);
  net.core.ComputeHiddenLayer(input, 2, &out);
  EXPECT_EQ(out.DebugString(), "2x1\n0: 64 \n1: 64 \n");
}

TEST(SlowCoreTest, FloatProductIsOneFmaChainThenTheBias) {
  // x0·w0 = −(1 + 2⁻¹¹) is exact; x1·w1 = 1 + 2⁻¹¹ + 2⁻²⁴ is not a float, so
  // only a fused step keeps the 2⁻²⁴.
  const float x[2] = {-(1.0f + 0x1p-11f), 1.0f + 0x1p-12f};
  const float w[2] = {1.0f, 1.0f + 0x1p-12f};
  const float bias = 0x1p-20f;
  // The fused step leaves exactly 2⁻²⁴, so the expected value is 2⁻²⁰ + 2⁻²⁴. If the second
  // product were rounded first, its 2⁻²⁴, half a float step at 1, would be lost in the tie to
  // even, the two products would cancel and only the bias would be left.
  const float expected = bias + std::fma(x[1], w[1], x[0] * w[0]);
  // Guards the choice of inputs: if both ways of summing gave the same float, the test could not
  // tell a fused kernel from an unfused one.
  ASSERT_NE(expected, bias + (x[0] * w[0] + x[1] * w[1]));
  for (bool wide : {false, true}) {
    // A false result means that the table asked for is not available here, so that round is left
    // out. For a single unit the wide float product takes its one-unit path; its tiles are covered
    // by the random comparison further down.
    if (!UseWideMatrixKernelsForTesting(wide)) continue;
    Net<SlowFloatMatrixCore> net(R"(
      layer { layer_name: "in" output_dimension: 2 }
      layer { layer_name: "out" input_dimension: 2 output_dimension: 1
              source { layer_name: "in" } })");
    net.area.SetWeight<float>(1, 0, 0, w[0]);
    net.area.SetWeight<float>(1, 0, 1, w[1]);
    net.area.SetBias<float>(1, 0, bias);
    net.Init();
    FastMatrix<float> input, out;
    input.Resize(1, 2);
    input.MutableBlock(0)[0] = x[0];
    input.MutableBlock(0)[1] = x[1];
    net.core.ComputeFirstLayer(input, 1, &out);
    EXPECT_EQ(out.Block(0)[0], expected) << wide;
  }
  // The chosen table outlives this test, so the last request is for the wide one and later tests
  // do not run on the scalar table by accident.
  UseWideMatrixKernelsForTesting(true);
}

TEST(SlowCoreTest, CopiesIntoAConcatenation) {
  Net<SlowFixedPointSignedIntMatrixCore> net(R"(
    int_scale: [1, 1] char_scale: [2.5, 1]
    layer { layer_name: "in" output_dimension: 1 }
    layer { layer_name: "out" input_dimension: 1 output_dimension: 1
            source { layer_name: "in" } })");
  net.Init();
  FastMatrix<int8_t> activations;
  activations.Resize(1, 3);
  activations.MutableBlock(0)[0] = -3;
  activations.MutableBlock(0)[1] = 127;
  activations.MutableBlock(0)[2] = 2;
  FastMatrix<int16_t> big;
  big.Resize(1, 5);
  // The char_scale of layer 0, 2.5, multiplies the three values, which are written from column 1
  // on. Columns 0 and 4 lie outside the copied range and keep their zeros.
  net.core.CopyDequantizedAtColumn(0, activations, 1, &big);
  // −7.5 truncates to −7; 317.5 to 317.
  EXPECT_EQ(big.DebugString(), "1x5\n0: 0 -7 317 5 0 \n");

  Net<SlowUnsignedIntMatrixCore> unsigned_net(R"(
    int_scale: [1, 1] char_scale: [0.5, 1]
    layer { layer_name: "in" output_dimension: 1 }
    layer { layer_name: "out" input_dimension: 1 output_dimension: 1
            source { layer_name: "in" } })");
  unsigned_net.Init();
  FastMatrix<uint8_t> bytes;
  bytes.Resize(2, 1);
  // As a signed byte 200 would be −56 and give −28, so the expected 100 shows that the input is
  // read as unsigned. It sits in the second frame to check the row step as well.
  bytes.MutableBlock(1)[0] = 200;
  FastMatrix<float> floats;
  floats.Resize(2, 2);
  unsigned_net.core.CopyDequantizedAtColumn(0, bytes, 1, &floats);
  EXPECT_EQ(floats.DebugString(), "2x2\n0: 0 0 \n1: 0 100 \n");
}

// Saturates instead of keeping the low 16 bits; a NaN gives 0.
TEST(SlowCoreTest, FixedPointDequantizationSaturates) {
  // 100 × 400 = 40000 does not fit an int16; its low 16 bits alone would read as −25536, a large
  // value with the wrong sign.
  for (auto [scale, expected] :
       {std::pair<float, int>{400.0f, 32767}, {-400.0f, -32768}, {NAN, 0}}) {
    // The scale travels through text: std::to_string writes a NaN as nan, which the text format
    // reads back as a float.
    Net<SlowFixedPointSignedIntMatrixCore> net(
        "int_scale: [1, 1] char_scale: [" + std::to_string(scale) + R"(, 1]
        layer { layer_name: "in" output_dimension: 1 }
        layer { layer_name: "out" input_dimension: 1 output_dimension: 1
                source { layer_name: "in" } })");
    net.Init();
    FastMatrix<int8_t> activations;
    activations.Resize(1, 1);
    activations.MutableBlock(0)[0] = 100;
    FastMatrix<int16_t> big;
    big.Resize(1, 1);
    net.core.CopyDequantizedAtColumn(0, activations, 0, &big);
    EXPECT_EQ(big.Block(0)[0], expected) << scale;
  }
}

TEST(SlowCoreDeathTest, UnimplementedOperations) {
  // Init accepts these networks although the cores lack some of the operations they call for. The
  // failure comes only when such an operation is run.
  Net<SlowUnsignedIntMatrixCore> unsigned_net(HiddenNet("TANH"));
  unsigned_net.Init();
  Net<SlowFixedPointSignedIntMatrixCore> fixed_net(HiddenNet("TANH"));
  fixed_net.Init();
  Net<SlowFloatMatrixCore> float_net(R"(
    layer { layer_name: "in" output_dimension: 1 }
    layer { layer_name: "out" input_dimension: 1 output_dimension: 1
            non_linearity: SOFTMAX source { layer_name: "in" } })");
  float_net.Init();

  FastMatrix<float> floats;
  floats.Resize(1, 1);
  FastMatrix<uint8_t> bytes;
  bytes.Resize(1, 1);
  FastMatrix<int8_t> chars;
  chars.Resize(1, 1);
  FastMatrix<int16_t> shorts;
  shorts.Resize(1, 1);
  std::vector<float> column;
  std::vector<int32_t> int_column;
  util_math::FastVector<float> float_sums;
  util_math::FastVector<int32_t> int_sums;

  // First-layer TanH of the unsigned core, after resizing the activations.
  EXPECT_DEATH(unsigned_net.core.ComputeFirstLayerTanH(floats, 1, &bytes),
               "Not implemented\\.");
  // The fixed-point TanH text has no full stop.
  EXPECT_DEATH(fixed_net.core.ComputeHiddenLayer(chars, 2, &chars),
               "Not implemented\n");
  EXPECT_DEATH(fixed_net.core.ComputeFirstLayerColumn(shorts, 1, 0, &column),
               "Not implemented\\.");
  EXPECT_DEATH(unsigned_net.core.ComputeColumnSigmoid(int_sums, 2, &column),
               "Not implemented\\.");
  // The layer's TANH setting leads ComputeHiddenIntColumn to the routine that the message names,
  // so this also checks which one was picked.
  EXPECT_DEATH(unsigned_net.core.ComputeHiddenIntColumn(bytes, 2, 0, &int_column),
               "ComputeIntHTanH not implemented\\.");
  EXPECT_DEATH(float_net.core.ComputeIntHSigmoid(float_sums, 1, &int_column),
               "ComputeIntHSigmoid not implemented\\.");
  EXPECT_DEATH(float_net.core.ComputeFirstLayerIntColumn(floats, 1, 0, &int_column),
               "Not implemented\\.");
  // SOFTMAX can be written in a configuration, but the float core's first layer has no case for it
  // and stops instead of returning unchanged sums.
  EXPECT_DEATH(float_net.core.ComputeFirstLayer(floats, 1, &floats),
               "Unsupported non-linearity\\.");
  EXPECT_DEATH(float_net.core.ComputeFirstLayerSigmoid(floats, 1, nullptr),
               "'activations' Must be non NULL");
  // The sizes differ on purpose, two sums against a column of three. The caller has to size the
  // column beforehand, as this operation checks the length and does not resize.
  column.resize(3);
  float_sums.Resize(2);
  EXPECT_DEATH(float_net.core.ComputeColumnTanH(float_sums, 1, &column),
               "Check failed: col.Size\\(\\) == output->size\\(\\) \\(2 vs\\. 3\\)");
}

// --- Wide kernels against the scalar ones ----------------------------------

template <typename X>
std::vector<X> RandomValues(std::mt19937* random, size_t n) {
  std::vector<X> values(n);
  if constexpr (std::is_floating_point_v<X>) {
    // A narrow range around zero mixes signs, so partial sums cancel and rounding differences show
    // in the low bits.
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (X& v : values) v = d(*random);
  } else {
    // The standard does not define this distribution for 8-bit types, so an int is drawn over the
    // full range of X and then narrowed without loss. For int32 biases the range is the whole of
    // int, which makes some of the sums wrap.
    std::uniform_int_distribution<int> d(std::numeric_limits<X>::min(),
                                         std::numeric_limits<X>::max());
    for (X& v : values) v = static_cast<X>(d(*random));
  }
  return values;
}

// Runs one kernel of both tables on packed buffers of exactly the shape's
// size and returns both outputs.
template <typename X, typename T, typename S, typename Kernel>
void CompareTables(std::mt19937* random, Kernel kernel, int frames, int units,
                   int depth, bool* compared) {
  const std::vector<X> x = RandomValues<X>(random, frames * depth);
  const std::vector<T> w = RandomValues<T>(random, units * depth);
  const std::vector<S> bias = RandomValues<S>(random, units);
  std::vector<S> out[2];
  // The kernel argument points to a member of the table, so the same slot is called in the scalar
  // table first and then in the wide one, on identical inputs.
  for (int wide = 0; wide < 2; ++wide) {
    // Returns before compared is set, so the caller can tell that no comparison took place. The
    // scalar table may still be selected at that point.
    if (!UseWideMatrixKernelsForTesting(wide == 1)) return;
    out[wide].assign(frames * units, S{});
    (GetMatrixKernels().*kernel)(x.data(), depth * sizeof(X), frames, w.data(),
                                 depth * sizeof(T), units, depth, bias.data(),
                                 out[wide].data(), units * sizeof(S));
  }
  *compared = true;
  // Comparing bytes is stricter than comparing floats: 0 and −0 count as different here, while ==
  // would call them equal.
  ASSERT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(S)),
            0)
      << frames << " frames, " << units << " units, depth " << depth;
}

TEST(MatrixKernelsTest, WideMatchesScalarBitForBit) {
  // The seed is fixed, so a failing shape comes up again on the next run.
  std::mt19937 random(7);
  // The ranges reach each path of the wide kernels. Twenty units split into a tile of 16 and four
  // single ones, 15 into a tile of 8 and seven; five frames make a group of four and one more; a
  // depth of 70 leaves a rest of 6 after the steps of 16.
  std::uniform_int_distribution<int> depth_d(1, 70), units_d(1, 20),
      frames_d(1, 5);
  bool compared = false;
  for (int round = 0; round < 150; ++round) {
    const int depth = depth_d(random), units = units_d(random),
              frames = frames_d(random);
    CompareTables<float, float, float>(&random, &MatrixKernels::float_product,
                                       frames, units, depth, &compared);
    CompareTables<uint8_t, int8_t, int32_t>(
        &random, &MatrixKernels::uint8_product, frames, units, depth, &compared);
    CompareTables<int8_t, int8_t, int32_t>(
        &random, &MatrixKernels::int8_product, frames, units, depth, &compared);
    CompareTables<int16_t, int8_t, int32_t>(
        &random, &MatrixKernels::int16_product, frames, units, depth, &compared);
  }
  UseWideMatrixKernelsForTesting(true);
  // If no round could compare the tables, the test is reported as skipped, because a pass would
  // claim something that was not checked.
  if (!compared) GTEST_SKIP() << "no AVX2/FMA here";
}

// Integer sums wrap in 32 bits: 600 products of 32767 × 127 and a bias of
// 2³¹ − 1 plus 1.
TEST(MatrixKernelsTest, IntegerSumsWrap) {
  // A depth of 600 is 37 steps of sixteen and a rest of 8, so the wide kernel adds both its vector
  // part and its scalar tail into the wrapped sum.
  const int depth = 600;
  const std::vector<int16_t> x(depth, 32767);
  const std::vector<int8_t> w(depth, 127);
  // The exact sum is 2496845400, above the int32 limit of 2147483647. Less 2³² it becomes
  // −1798121896, the value both tables have to give.
  const int64_t exact = int64_t{depth} * 32767 * 127;
  const int32_t wrapped = static_cast<int32_t>(static_cast<uint32_t>(exact));
  ASSERT_GT(exact, std::numeric_limits<int32_t>::max());
  const int8_t one = 1;
  const int8_t one_input = 1;
  const int32_t max_bias = std::numeric_limits<int32_t>::max();
  const int32_t zero_bias = 0;
  for (bool wide : {false, true}) {
    if (!UseWideMatrixKernelsForTesting(wide)) continue;
    int32_t out = 0;
    // With one frame and one unit only row 0 is used, so the strides are multiplied by zero and
    // may be 0.
    GetMatrixKernels().int16_product(x.data(), 0, 1, w.data(), 0, 1, depth,
                                     &zero_bias, &out, 0);
    EXPECT_EQ(out, wrapped) << wide;
    // Here the product sum is just 1 and the overflow happens when the bias is added, a separate
    // step in the kernels.
    GetMatrixKernels().int8_product(&one_input, 0, 1, &one, 0, 1, 1, &max_bias,
                                    &out, 0);
    EXPECT_EQ(out, std::numeric_limits<int32_t>::min()) << wide;
  }
  UseWideMatrixKernelsForTesting(true);
}

}  // namespace
}  // namespace vesko
