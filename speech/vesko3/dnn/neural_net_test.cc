/*
 * Exercises the nets through real model files: a configuration and its layer parameters are
 * written to a temporary file, mapped back, run on a small batch, and the activation record and
 * unit outputs compared with a reference pass computed here or with numbers worked out by hand.
 * Further tests damage one property of a model at a time and look for the matching log line, and
 * the last group builds the same files through the resource manager. Float results are compared
 * exactly in most places, so the reference must keep the order of operations the cores use.
 */
#include "speech/vesko3/dnn/neural_net.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/unknown_field_set.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/dnn/neural_net_resource.h"
#include "speech/vesko3/dnn/slow_matrix_cores.h"
#include "speech/vesko3/dnn/testing/dnn_model_writer.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using dnn_testing::DnnModel;
using dnn_testing::LayerParameters;
using ::testing::HasSubstr;
using util_math::FastMatrix;

// A text that does not parse marks the test as failed and prints the text, but the function still
// returns whatever was read, so the caller goes on with a partial configuration.
NeuralNetConfig Config(const std::string& text) {
  NeuralNetConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config))
      << text;
  return config;
}

// Each test gets a directory named after itself, which keeps equal file names of different tests
// apart. It must be called while a test is running, because current_test_info() is null outside
// one. An empty name gives the directory with a trailing slash.
std::string TempPath(const std::string& name) {
  const std::string dir =
      ::testing::TempDir() + "/neural_net_test_" +
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

// Writes to the same path on each call within one test, so a second Load replaces the model file
// of the first. Callers that load repeatedly let the earlier net go out of scope before they load
// again.
std::unique_ptr<NeuralNet> Load(const DnnModel& model,
                                const std::string& core) {
  const std::string path = TempPath("model.dnn");
  EXPECT_TRUE(dnn_testing::WriteDnnModelFile(model, path));
  return NeuralNet::ReadMapped(core, path);
}

// Puts each vector in channel 0 of its own frame. The dimension is set beside the values because
// the frame stores it separately, and the two have to agree for the input check of the net to mean
// anything.
NeuralNet::Frames MakeFrames(const std::vector<std::vector<float>>& values) {
  NeuralNet::Frames frames;
  for (const std::vector<float>& v : values) {
    auto frame = std::make_shared<Frame>();
    *frame->MutableFrame() = v;
    frame->dimension = v.size();
    frames.push_back(frame);
  }
  return frames;
}

// The default branch serves FIXED_POINT_SIGNED_INT, the one storage type not listed above it.
std::string CoreName(NeuralNetConfig::StorageType type) {
  switch (type) {
    case NeuralNetConfig::FLOAT:
      return "SlowFloatMatrixCore";
    case NeuralNetConfig::UNSIGNED_INT:
      return "SlowUnsignedIntMatrixCore";
    case NeuralNetConfig::SIGNED_INT:
      return "SlowSignedIntMatrixCore";
    default:
      return "SlowFixedPointSignedIntMatrixCore";
  }
}

// --- The 3-layer chain against a reference computed here ---------------------

// in (5) → h1 (SIGMOID, a first layer) → h2 (RELU) → out (6, LINEAR).
constexpr char kChain[] = R"(
  layer { layer_name: "in" output_dimension: 5 }
  layer { layer_name: "h1" input_dimension: 5 output_dimension: 4
          non_linearity: SIGMOID source { layer_name: "in" } }
  layer { layer_name: "h2" input_dimension: 4 output_dimension: 3
          non_linearity: RELU source { layer_name: "h1" } }
  layer { layer_name: "out" input_dimension: 3 output_dimension: 6
          source { layer_name: "h2" } })";

// A model together with the batch to run through it; both come from one random sequence, so they
// belong to each other.
struct Chain {
  DnnModel model;
  std::vector<std::vector<float>> frames;
};

// Draws the layer parameters first, layer by layer with weights before biases, and then the
// frames, all from one generator with a fixed seed. Adding or reordering a draw changes each value
// that follows it, though the comparison with the reference still holds because Reference reads
// the same Chain.
Chain MakeChain(NeuralNetConfig::StorageType type) {
  Chain chain;
  chain.model.config = Config(kChain);
  NeuralNetConfig& config = chain.model.config;
  config.set_storage_type(type);
  // Scales are indexed by layer, the input layer included, hence four of each. A large h2 sum is 4
  // × 100 × 3 + 50 = 1250, which int_scale 0.05 brings to 62.5, within both int8 and uint8. A
  // FLOAT net gets no scales at all.
  if (type != NeuralNetConfig::FLOAT) {
    // h1's activations up to 100; h2's real sums × 0.05; outputs × 0.01.
    for (float s : {1.0f, 1.0f / 64, 0.05f, 0.01f}) config.add_int_scale(s);
    for (float c : {1.0f, 100.0f, 1.0f, 1.0f}) config.add_char_scale(c);
  }
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> real(-1, 1);
  std::uniform_int_distribution<int> small(-3, 3), bias(-50, 50);
  // Entry 0 stays empty: the input layer has no weights, and entry k belongs to config.layer(k).
  chain.model.layers.resize(4);
  for (int k = 1; k < 4; ++k) {
    const NeuralNetLayer& layer = config.layer(k);
    LayerParameters& p = chain.model.layers[k];
    const int n = layer.input_dimension() * layer.output_dimension();
    // In the UNSIGNED_INT and SIGNED_INT nets the layer that reads the input works on float frames
    // with float weights, so only layers 2 and 3 are integer. The fixed-point net converts the
    // input itself and has int8 weights from layer 1 on.
    const bool integer =
        type == NeuralNetConfig::FIXED_POINT_SIGNED_INT ||
        (type != NeuralNetConfig::FLOAT && k > 1);
    for (int i = 0; i < n; ++i) {
      if (integer) {
        p.int8_weights.push_back(small(rng));
      } else {
        p.float_weights.push_back(real(rng));
      }
    }
    // Biases follow the type of their layer's weights: int32 beside int8 weights, float beside
    // float ones.
    for (int u = 0; u < layer.output_dimension(); ++u) {
      if (integer) {
        p.int32_bias.push_back(bias(rng));
      } else {
        p.float_bias.push_back(real(rng));
      }
    }
  }
  // The fixed-point net truncates its input to whole numbers, so values between −1 and 1 would all
  // but vanish to 0. Times 20, a drawn 0.97 becomes 19.4 and enters the net as 19.
  const float scale = type == NeuralNetConfig::FIXED_POINT_SIGNED_INT ? 20 : 1;
  for (int f = 0; f < 4; ++f) {
    chain.frames.emplace_back();
    for (int i = 0; i < 5; ++i) chain.frames.back().push_back(scale * real(rng));
  }
  return chain;
}

// Reference forward pass of the chain for weight tag W: h2's activations
// (as A) and the outputs per frame and unit.
template <typename W>
void Reference(const Chain& chain,
               std::vector<std::vector<typename W::ActivationType>>* hidden,
               std::vector<std::vector<float>>* outputs,
               std::vector<std::vector<int32_t>>* int_outputs) {
  using A = typename W::ActivationType;
  const NeuralNetConfig& config = chain.model.config;
  const auto& p = chain.model.layers;
  constexpr bool kFloat = std::is_same_v<W, NNFloatWeights>;
  // These two flags split the reference three ways: float throughout, integer throughout, and the
  // mixed nets whose first hidden layer is float and whose later layers are integer.
  constexpr bool kFixed = std::is_same_v<W, NNFixedPointSignedIntWeights>;
  // Converts a real value to the activation type with slow_core's own quantizers, so that their
  // rounding is not restated here. Float activations pass through unchanged.
  auto q = [](float v) -> A {
    if constexpr (std::is_same_v<A, uint8_t>) return slow_core::QU8(v);
    if constexpr (std::is_same_v<A, int8_t>) return slow_core::Q8(v);
    return v;
  };
  for (const std::vector<float>& x : chain.frames) {
    // h1: 5 → 4, SIGMOID.
    std::vector<A> h1;
    for (int u = 0; u < 4; ++u) {
      if constexpr (kFixed) {
        // The sum starts from the bias and stays in int32. Weights lie row by row, one row per
        // unit, so input i of unit u is at u × 5 + i.
        int32_t v = p[1].int32_bias[u];
        for (int i = 0; i < 5; ++i) {
          // The cast to int16 has no saturation and needs none: this chain's inputs stay within
          // ±20. FixedPointInputSaturates covers values outside the int16 range.
          v += static_cast<int32_t>(static_cast<int16_t>(std::trunc(x[i]))) *
               p[1].int8_weights[u * 5 + i];
        }
        // Here int_scale comes before the non-linearity: a sum of 128 times 1/64 enters the
        // sigmoid as 2. The char_scale of 100 is the sigmoid's other argument and stretches its
        // result before Q8 makes it an int8.
        h1.push_back(slow_core::Q8(slow_core::Sigmoid(
            config.char_scale(1), config.int_scale(1) * static_cast<float>(v))));
      } else {
        float s = 0;
        // fma rounds once per step where a multiply and an add would round twice. The results are
        // compared for equality, so the accumulation must use the same form and input order as the
        // core, with the bias added last.
        for (int i = 0; i < 5; ++i) s = std::fma(x[i], p[1].float_weights[u * 5 + i], s);
        s += p[1].float_bias[u];
        // The FLOAT chain has no char_scale entries, so the list may be indexed only in the other
        // branch.
        const float c = kFloat ? 1.0f : config.char_scale(1);
        h1.push_back(q(slow_core::Sigmoid(c, s)));
      }
    }
    // h2: 4 → 3, RELU.
    std::vector<A> h2;
    for (int u = 0; u < 3; ++u) {
      if constexpr (kFloat) {
        float s = 0;
        for (int i = 0; i < 4; ++i) s = std::fma(h1[i], p[2].float_weights[u * 4 + i], s);
        s += p[2].float_bias[u];
        h2.push_back(slow_core::RectifiedLinear(s));
      } else {
        // From here on the inputs are quantized activations. They are widened to int32 before the
        // multiplication and the whole sum is exact, so the order of the terms does not matter in
        // this branch.
        int32_t v = p[2].int32_bias[u];
        for (int i = 0; i < 4; ++i) v += int32_t{h1[i]} * p[2].int8_weights[u * 4 + i];
        // The two scales are multiplied first and the sum second, since float products can differ
        // in the last bit when grouped otherwise. With 0.05 × 1, a sum of 200 gives 10.
        const float sc = config.int_scale(2) * config.char_scale(2);
        // Rectification is decided on the integer sum, before any scaling or rounding, so a
        // negative sum never reaches the quantizer.
        h2.push_back(v <= 0 ? A{0} : q(sc * static_cast<float>(v)));
      }
    }
    // Recorded before the output layer, because this is what ComputeActivations returns without
    // precompute_all.
    hidden->push_back(h2);
    // out: 3 → 6, LINEAR.
    std::vector<float> out;
    std::vector<int32_t> int_out;
    for (int u = 0; u < 6; ++u) {
      if constexpr (kFloat) {
        float s = 0;
        for (int i = 0; i < 3; ++i) s = std::fma(h2[i], p[3].float_weights[u * 3 + i], s);
        out.push_back(s + p[3].float_bias[u]);
      } else {
        int32_t v = p[3].int32_bias[u];
        for (int i = 0; i < 3; ++i) v += int32_t{h2[i]} * p[3].int8_weights[u * 3 + i];
        // The integer output is the raw sum, and the float output is that sum times the output
        // layer's int_scale: 250 gives 2.5 with 0.01. The output layer's char_scale plays no part
        // in either.
        int_out.push_back(v);
        out.push_back(config.int_scale(3) * static_cast<float>(v));
      }
    }
    outputs->push_back(out);
    // For float weights this row is empty, so callers must not index int_outputs for a FLOAT net.
    int_outputs->push_back(int_out);
  }
}

// Loads the chain as a file for weight tag W, runs the four frames once, and compares first the
// hidden record and then the six output units with Reference. The hidden comparison comes first so
// that a mismatch can be placed before or after the output layer.
template <typename W>
void CheckChain() {
  const Chain chain = MakeChain(W::kStorageType);
  std::unique_ptr<NeuralNet> net = Load(chain.model, CoreName(W::kStorageType));
  ASSERT_NE(net, nullptr);
  std::vector<std::vector<typename W::ActivationType>> hidden;
  std::vector<std::vector<float>> outputs;
  std::vector<std::vector<int32_t>> int_outputs;
  Reference<W>(chain, &hidden, &outputs, &int_outputs);

  std::shared_ptr<ActivationData> activations =
      net->ComputeActivations(MakeFrames(chain.frames));
  ASSERT_NE(activations, nullptr);
  // Layer 2 is h2, the output layer's only source: evaluation stops there and leaves the output
  // units to GetOutput.
  EXPECT_EQ(activations->layer_id, 2);
  const auto& matrix = activations->Matrix<typename W::ActivationType>();
  // One block per frame, each as wide as h2, whose three values are the input of the output layer.
  ASSERT_EQ(matrix.NumBlocks(), 4);
  ASSERT_EQ(matrix.BlockSize(), 3);
  for (int f = 0; f < 4; ++f) {
    for (int u = 0; u < 3; ++u) {
      EXPECT_EQ(matrix.Block(f)[u], hidden[f][u]) << f << " " << u;
    }
  }
  // Not all zeros: the reference exercises the non-linearities.
  EXPECT_NE(outputs[0], outputs[1]);
  for (int u = 0; u < 6; ++u) {
    std::vector<float> out;
    // GetOutput delivers one unit for the whole batch, while the reference is stored by frame, so
    // the indices swap: out[f] matches outputs[f][u].
    net->GetOutput(activations, u, &out);
    ASSERT_EQ(out.size(), 4u);
    for (int f = 0; f < 4; ++f) EXPECT_EQ(out[f], outputs[f][u]) << f << " " << u;
    // Left out for float weights, for which the reference holds no integer outputs.
    if constexpr (!std::is_same_v<W, NNFloatWeights>) {
      std::vector<int32_t> int_out;
      net->GetIntOutput(activations, u, &int_out);
      ASSERT_EQ(int_out.size(), 4u);
      for (int f = 0; f < 4; ++f) EXPECT_EQ(int_out[f], int_outputs[f][u]);
    }
  }
  EXPECT_EQ(net->output_dimension(), 6);
  // The FLOAT chain has no int_scale and must report 1.0; the others report the entry of the last
  // layer.
  EXPECT_FLOAT_EQ(net->OutputScale(),
                  W::kStorageType == NeuralNetConfig::FLOAT ? 1.0f : 0.01f);
}

// A failed ASSERT inside CheckChain returns only from that call, so the remaining storage types
// still run, and the trace tells which one failed.
TEST(NeuralNetTest, ChainMatchesTheReferenceForEveryStorageType) {
  {
    SCOPED_TRACE("float");
    CheckChain<NNFloatWeights>();
  }
  {
    SCOPED_TRACE("unsigned");
    CheckChain<NNUnsignedIntWeights>();
  }
  {
    SCOPED_TRACE("signed");
    CheckChain<NNSignedIntWeights>();
  }
  {
    SCOPED_TRACE("fixed point");
    CheckChain<NNFixedPointSignedIntWeights>();
  }
}

TEST(NeuralNetTest, KeepLastFrames) {
  const Chain chain = MakeChain(NeuralNetConfig::FLOAT);
  std::unique_ptr<NeuralNet> net = Load(chain.model, "SlowFloatMatrixCore");
  ASSERT_NE(net, nullptr);
  std::vector<std::vector<float>> hidden, outputs;
  std::vector<std::vector<int32_t>> unused;
  Reference<NNFloatWeights>(chain, &hidden, &outputs, &unused);
  // A count equal to the batch size and one beyond it must both leave the four frames in place.
  for (size_t count : {4, 9}) {
    auto activations = net->ComputeActivations(MakeFrames(chain.frames));
    net->KeepLastFrames(count, activations.get());
    EXPECT_EQ(activations->Matrix<float>().NumBlocks(), 4);
  }
  auto activations = net->ComputeActivations(MakeFrames(chain.frames));
  // The cut needs a fresh record, since KeepLastFrames works in place.
  net->KeepLastFrames(2, activations.get());
  ASSERT_EQ(activations->Matrix<float>().NumBlocks(), 2);
  // The shortened matrix has to hold its own two blocks instead of referring to others.
  EXPECT_FALSE(activations->Matrix<float>().is_reference());
  for (int u = 0; u < 6; ++u) {
    std::vector<float> out;
    net->GetOutput(activations, u, &out);
    ASSERT_EQ(out.size(), 2u);
    // Keeping 2 of 4 frames moves frame 2 to position 0 and frame 3 to position 1. Computing
    // outputs from the shortened record shows that the right blocks were kept, not just the right
    // number.
    EXPECT_EQ(out[0], outputs[2][u]);
    EXPECT_EQ(out[1], outputs[3][u]);
  }
}

// Constant layers: every unit of a layer is its bias (weights zero, LINEAR).
LayerParameters Constant(int units, float value) {
  LayerParameters p;
  p.float_bias.assign(units, value);
  return p;
}

TEST(NeuralNetTest, ConcatenationFollowsTheSourceOrder) {
  // The output layer reads B then A: its input is B's 40 values, then A's 24.
  DnnModel model;
  model.config = Config(R"(
    layer { layer_name: "in" output_dimension: 8 }
    layer { layer_name: "A" input_dimension: 8 output_dimension: 24
            source { layer_name: "in" } }
    layer { layer_name: "B" input_dimension: 8 output_dimension: 40
            source { layer_name: "in" } }
    layer { layer_name: "C" input_dimension: 64 output_dimension: 2
            source { layer_name: "B" } source { layer_name: "A" } })");
  // Parameters follow the order of the configuration, A before B, while C names B first. Only a
  // concatenation by source order, not by layer index, puts the twos in front.
  model.layers = {{}, Constant(24, 1.0f), Constant(40, 2.0f)};
  // C's unit 0 reads column 0 (B), unit 1 column 40 (A).
  LayerParameters c;
  // Two rows of 64 columns, one row per unit of C.
  c.float_weights.assign(128, 0.0f);
  c.float_weights[0] = 1.0f;
  // Row 1 starts at 64 and column 40 is the first value that comes from A, so unit 1 must give 1.
  // Had A come first, column 40 would lie among B's values and unit 1 would give 2.
  c.float_weights[64 + 40] = 1.0f;
  model.layers.push_back(c);
  // The input values do not matter, since A and B have zero weights and give their biases.
  const NeuralNet::Frames frames = MakeFrames({std::vector<float>(8, 0.5f)});
  {
    // The net lives in an inner block, so its mapping is gone before the second Load writes
    // model.dnn again.
    std::unique_ptr<NeuralNet> net = Load(model, "SlowFloatMatrixCore");
    ASSERT_NE(net, nullptr);
    auto activations = net->ComputeActivations(frames);
    const FastMatrix<float>& m = activations->Matrix<float>();
    // With C as the output layer, the record is C's input: the full concatenation of 40 + 24
    // values.
    ASSERT_EQ(m.BlockSize(), 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(m.Block(0)[i], i < 40 ? 2.0f : 1.0f) << i;
    std::vector<float> out;
    net->GetOutput(activations, 1, &out);
    EXPECT_EQ(out, std::vector<float>{1.0f});
  }
  // The same concatenation inside the net, then one more layer.
  model.config.MergeFrom(Config(R"(
    layer { layer_name: "out" input_dimension: 2 output_dimension: 1
            source { layer_name: "C" } })"));
  // Merging appends to the repeated layer field, so C is now a hidden layer and the new layer is
  // the output. The record therefore holds C's two results, 2 from B's first column and 1 from
  // A's, which shows that the concatenation inside the net has the same order.
  std::unique_ptr<NeuralNet> net = Load(model, "SlowFloatMatrixCore");
  ASSERT_NE(net, nullptr);
  auto activations = net->ComputeActivations(frames);
  const FastMatrix<float>& m = activations->Matrix<float>();
  ASSERT_EQ(m.BlockSize(), 2);
  EXPECT_EQ(m.Block(0)[0], 2.0f);
  EXPECT_EQ(m.Block(0)[1], 1.0f);
}

// in (3) → h (3 → dim, LINEAR, bias only) → out (dim → 2).
DnnModel PackNet(NeuralNetConfig::StorageType type, int dim) {
  DnnModel model;
  model.config = Config(
      "layer { layer_name: 'in' output_dimension: 3 }"
      "layer { layer_name: 'h' input_dimension: 3 output_dimension: " +
      std::to_string(dim) +
      " source { layer_name: 'in' } }"
      "layer { layer_name: 'out' output_dimension: 2 input_dimension: " +
      std::to_string(dim) + " source { layer_name: 'h' } }");
  model.config.set_storage_type(type);
  // The 0.5 belongs to the output layer, whose char_scale is the one that dequantization divides
  // by. The other scales are 1 and leave h's values as they are.
  if (type != NeuralNetConfig::FLOAT) {
    for (int k = 0; k < 3; ++k) model.config.add_int_scale(1);
    for (float c : {1.0f, 1.0f, 0.5f}) model.config.add_char_scale(c);
  }
  LayerParameters h, out;
  for (int u = 0; u < dim; ++u) {
    // Biases step by 3 so that neighbouring units differ and a shifted byte would show. Signed
    // nets use negative values, from 0 down to −21 for eight units; they are float biases because
    // h reads the input layer.
    h.float_bias.push_back(type == NeuralNetConfig::SIGNED_INT ? -3.0f * u
                                                               : 3.0f * u + 0.25f);
  }
  // Both weight forms are filled, so one model description serves the float and the integer output
  // layer.
  out.float_weights.assign(2 * dim, 1.0f);
  out.int8_weights.assign(2 * dim, 1);
  model.layers = {{}, h, out};
  return model;
}

TEST(NeuralNetTest, PackedActivationsRoundTrip) {
  const NeuralNet::Frames input = MakeFrames({{1, 2, 3}, {4, 5, 6}});
  for (auto type : {NeuralNetConfig::FLOAT, NeuralNetConfig::SIGNED_INT,
                    NeuralNetConfig::UNSIGNED_INT}) {
    // Eight one-byte values fill two packed floats exactly; seven leave one byte over in the
    // second.
    for (int dim : {8, 7}) {
      SCOPED_TRACE(NeuralNetConfig::StorageType_Name(type) + " " +
                   std::to_string(dim));
      std::unique_ptr<NeuralNet> net = Load(PackNet(type, dim), CoreName(type));
      ASSERT_NE(net, nullptr);
      auto activations = net->ComputeActivations(input);
      // Bytes per activation: 4 for float and 1 for the integer types.
      const size_t element = type == NeuralNetConfig::FLOAT ? 4 : 1;
      std::vector<std::vector<float>> packed(2);
      for (size_t f = 0; f < 2; ++f) {
        net->ActivationsToBuffer(*activations, false, f, &packed[f]);
        // Rounds up to whole floats: 7 bytes give (7 + 3) / 4 = 2 floats, while 7 float
        // activations give (28 + 3) / 4 = 7.
        ASSERT_EQ(packed[f].size(), (dim * element + 3) / 4);
        // Zero bytes after the last value.
        const auto* bytes = reinterpret_cast<const uint8_t*>(packed[f].data());
        // The loop has work only for seven one-byte values, where byte 7 is padding. A leftover
        // byte there would make equal activations pack to different frames.
        for (size_t b = dim * element; b < packed[f].size() * 4; ++b) {
          EXPECT_EQ(bytes[b], 0) << b;
        }
      }
      // The packed floats travel as ordinary channel 0 frames and must come back as a record that
      // gives the same outputs, without the net having seen the original input.
      auto restored = net->ActivationsFromBuffer(MakeFrames(packed));
      for (int u = 0; u < 2; ++u) {
        std::vector<float> expected, got;
        net->GetOutput(activations, u, &expected);
        net->GetOutput(restored, u, &got);
        EXPECT_EQ(got, expected);
      }
      for (size_t f = 0; f < 2; ++f) {
        std::vector<float> again;
        net->ActivationsToBuffer(*restored, false, f, &again);
        // Compared as bytes, not as floats: four packed activations can form a NaN pattern, which
        // is unequal to itself, and 0 and −0 would count as equal.
        EXPECT_EQ(std::memcmp(again.data(), packed[f].data(), packed[f].size() * 4), 0);
      }
      // Dequantized: value ÷ char_scale 0.5; a float record ignores the flag.
      std::vector<float> dequantized;
      net->ActivationsToBuffer(*activations, true, 1, &dequantized);
      // A dequantized frame has one float for each unit, unlike the packed form of the integer
      // types.
      ASSERT_EQ(dequantized.size(), static_cast<size_t>(dim));
      for (int u = 0; u < dim; ++u) {
        float value = 0;
        if (type == NeuralNetConfig::FLOAT) {
          value = activations->Matrix<float>().Block(1)[u];
        } else if (type == NeuralNetConfig::SIGNED_INT) {
          // Dividing by 0.5 doubles the stored value, so a stored −9 comes back as −18.
          value = 2.0f * activations->Matrix<int8_t>().Block(1)[u];
        } else {
          value = 2.0f * activations->Matrix<uint8_t>().Block(1)[u];
        }
        EXPECT_EQ(dequantized[u], value) << u;
      }
    }
  }
}

TEST(NeuralNetTest, PrecomputeAllScalesFloatOutputsAndTruncatesIntegers) {
  DnnModel model;
  model.config = Config(R"(
    precompute_all: true
    layer { layer_name: "in" output_dimension: 2 }
    layer { layer_name: "h" input_dimension: 2 output_dimension: 2
            non_linearity: SIGMOID source { layer_name: "in" } }
    layer { layer_name: "out" input_dimension: 2 output_dimension: 3
            source { layer_name: "h" } })");
  // h has no parameters, so the outputs rest on the biases set in the next line and are the same
  // for both frames.
  model.layers = {{}, {}, Constant(3, 0)};
  model.layers[2].float_bias = {2.7f, -2.7f, 0.4f};
  const NeuralNet::Frames frames = MakeFrames({{0, 0}, {1, 1}});
  for (float scale : {1.0f, 2.0f}) {
    // The configuration is reused from the first pass, so old scales must go before new ones are
    // added. Scale 1 is tested with no int_scale at all, which also covers the default of
    // OutputScale.
    model.config.clear_int_scale();
    if (scale != 1.0f) {
      for (float s : {1.0f, 1.0f, scale}) model.config.add_int_scale(s);
    }
    std::unique_ptr<NeuralNet> net = Load(model, "SlowFloatMatrixCore");
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->OutputScale(), scale);
    auto activations = net->ComputeActivations(frames);
    // With precompute_all the record is that of the output layer itself, layer 2, and not of its
    // input.
    EXPECT_EQ(activations->layer_id, 2);
    // Truncation is toward zero, so −2.7 gives −2. The same table serves both scales because
    // integer outputs are taken before scaling: at scale 2 the bias 2.7 gives a float output of
    // 5.4 but still the integer 2.
    const int32_t truncated[] = {2, -2, 0};
    for (int u = 0; u < 3; ++u) {
      std::vector<float> out;
      std::vector<int32_t> int_out;
      net->GetOutput(activations, u, &out);
      net->GetIntOutput(activations, u, &int_out);
      EXPECT_EQ(out, std::vector<float>(2, model.layers[2].float_bias[u] * scale));
      EXPECT_EQ(int_out, std::vector<int32_t>(2, truncated[u]));
    }
    // The outputs travel as frames of output_dimension values.
    std::vector<float> buffer;
    net->ActivationsToBuffer(*activations, false, 1, &buffer);
    EXPECT_EQ(buffer.size(), 3u);
    // Unpacking must also rebuild an output layer record here. The expected −2.7 × scale shows
    // that the scale is applied once over the whole trip, neither lost nor doubled.
    auto restored = net->ActivationsFromBuffer(MakeFrames({buffer}));
    std::vector<float> out;
    net->GetOutput(restored, 1, &out);
    EXPECT_EQ(out, std::vector<float>{-2.7f * scale});
  }
}

// The fixed-point input conversion saturates to int16 and truncates.
TEST(NeuralNetTest, FixedPointInputSaturates) {
  // One frame with the expected int8 values of h, which repeat the converted input after scaling.
  struct Case {
    float char_scale;
    std::vector<float> frame;
    std::vector<int8_t> hidden;
  };
  // h is the identity on int16 inputs, times int_scale × char_scale; the
  // low 16 bits of 40000 would give −50 and 50 at 1/512.
  const Case cases[] = {
      {1.0f / 512, {40000.7f, -40000.0f, 100.0f, 0.0f}, {64, -64, 0, 0}},
      {1.0f, {-3.9f, 2.9f, NAN, 0.5f}, {-3, 2, 0, 0}},
  };
  // In the first case 40000.7 stops at 32767 and 32767 / 512 rounds to 64, −40000 stops at −32768
  // and gives −64, and 100 / 512 is about 0.2 and rounds to 0. In the second case the scale is 1,
  // so truncation shows directly: −3.9 gives −3, and NaN gives 0.
  for (const Case& c : cases) {
    DnnModel model;
    model.config = Config(R"(
      storage_type: FIXED_POINT_SIGNED_INT int_scale: [1, 1, 1]
      layer { layer_name: "in" output_dimension: 4 }
      layer { layer_name: "h" input_dimension: 4 output_dimension: 4
              source { layer_name: "in" } }
      layer { layer_name: "out" input_dimension: 4 output_dimension: 3
              source { layer_name: "h" } })");
    // Entry 1 is h's scale; the input and output layers keep 1.
    for (float s : {1.0f, c.char_scale, 1.0f}) model.config.add_char_scale(s);
    LayerParameters h;
    h.int8_weights.assign(16, 0);
    // Ones on the diagonal send input i to unit i alone, so each expected value depends on one
    // input.
    for (int i = 0; i < 4; ++i) h.int8_weights[i * 4 + i] = 1;
    model.layers = {{}, h};
    std::unique_ptr<NeuralNet> net = Load(model, "SlowFixedPointSignedIntMatrixCore");
    ASSERT_NE(net, nullptr);
    auto activations = net->ComputeActivations(MakeFrames({c.frame}));
    const FastMatrix<int8_t>& m = activations->Matrix<int8_t>();
    EXPECT_EQ(std::vector<int8_t>(m.Block(0), m.Block(0) + 4), c.hidden);
  }
}

// EXPECT_DEATH runs its statement in a child process, so the same net can be used again after each
// expected crash. The patterns tie each death to the intended check, since any other crash would
// also end the child.
TEST(NeuralNetDeathTest, MalformedBatches) {
  const Chain chain = MakeChain(NeuralNetConfig::FLOAT);
  std::unique_ptr<NeuralNet> net = Load(chain.model, "SlowFloatMatrixCore");
  ASSERT_NE(net, nullptr);
  // Every frame is checked, not only the first.
  EXPECT_DEATH(net->ComputeActivations(MakeFrames({chain.frames[0], {1, 2, 3, 4, 5, 6}})),
               "GetFrameSize\\(\\) == expected_input_dim");
  // An empty batch is refused instead of giving an empty record.
  EXPECT_DEATH(net->ComputeActivations({}), "frames.size\\(\\) > 0");
  // A packed frame shorter than three floats after a full one.
  EXPECT_DEATH(net->ActivationsFromBuffer(MakeFrames({{1, 2, 3}, {1, 2}})),
               "packed size of 3");
  // This batch is valid, so the death below can only come from the unit index: targets run from 0
  // to 5.
  auto activations = net->ComputeActivations(MakeFrames(chain.frames));
  std::vector<float> out;
  EXPECT_DEATH(net->GetOutput(activations, 6, &out), "target");
}

// --- Model files --------------------------------------------------------------

// in (1) → out (1 → 1) reading the input: out = w·x + b.
DnnModel Tiny() {
  // The smallest net used here: its output layer reads the input directly, so x gives 3x + 0.5.
  DnnModel model;
  model.config = Config(R"(
    layer { layer_name: "in" output_dimension: 1 }
    layer { layer_name: "out" input_dimension: 1 output_dimension: 1
            source { layer_name: "in" } })");
  LayerParameters p;
  p.float_weights = {3.0f};
  p.float_bias = {0.5f};
  model.layers = {{}, p};
  return model;
}

// The record is a temporary that lives until the GetOutput call ends, which is long enough because
// the result goes into out. The at() call throws if no output came back.
float TinyOutput(const NeuralNet& net, float x) {
  std::vector<float> out;
  net.GetOutput(net.ComputeActivations(MakeFrames({{x}})), 0, &out);
  return out.at(0);
}

TEST(NeuralNetFileTest, WeightsStartAtPaddedLength) {
  DnnModel model = Tiny();
  // Lengthen the output layer's name until the configuration is 100 bytes.
  std::string bytes;
  // Each added letter lengthens the serialized form by one byte as long as the nested lengths fit
  // one-byte varints, which they do below 128. The loop therefore lands on 100 exactly and cannot
  // step over it.
  while (model.config.SerializeAsString().size() < 100) {
    model.config.mutable_layer(1)->mutable_layer_name()->append("x");
  }
  ASSERT_EQ(model.config.SerializeAsString().size(), 100u);
  // The configuration ends at 8 + 100 = 108, and the next multiple of 16 is 112. This leaves four
  // padding bytes, whose value is set below so that they can be recognised in the file.
  model.padded_length = 112;
  model.padding_byte = 0xEE;
  // Built in memory only to inspect the layout; Load writes the same model to disk further down.
  const std::string file = dnn_testing::WriteDnnModel(model);
  // Header, configuration at 8..107, padding, weights at 112, bias at 128.
  ASSERT_EQ(file.size(), 112u + 16 + 16);
  EXPECT_EQ(file.substr(8, 100), model.config.SerializeAsString());
  EXPECT_EQ(file.substr(108, 4), std::string(4, '\xEE'));
  float w = 0, b = 0;
  // Copied out bytewise because a string's buffer promises no alignment for floats.
  std::memcpy(&w, &file[112], 4);
  std::memcpy(&b, &file[128], 4);
  EXPECT_EQ(w, 3.0f);
  EXPECT_EQ(b, 0.5f);
  std::unique_ptr<NeuralNet> net = Load(model, "SlowFloatMatrixCore");
  ASSERT_NE(net, nullptr);
  // 3 × 2 + 0.5 = 6.5, which comes out only if weight and bias are read from 112 and 128 and not
  // from right behind the configuration.
  EXPECT_EQ(TinyOutput(*net, 2.0f), 6.5f);
  ASSERT_NE(net->mapping(), nullptr);
  // The mapping covers the whole file, header and configuration included, not just the weight
  // area.
  EXPECT_EQ(net->mapping()->size(), file.size());
}

// 5 → 3 takes 3 × 32 + 16 = 112 bytes as float, 3 × 16 + 16 = 64 as int8.
TEST(NeuralNetFileTest, LayerBlockSizes) {
  // Layer h is measured behind another hidden layer because the first one keeps float weights in a
  // SIGNED_INT net and would not show the int8 size.
  DnnModel model;
  model.config = Config(R"(
    int_scale: [1, 1, 1, 1] char_scale: [1, 1, 1, 1]
    layer { layer_name: "in" output_dimension: 2 }
    layer { layer_name: "a" input_dimension: 2 output_dimension: 5
            source { layer_name: "in" } }
    layer { layer_name: "h" input_dimension: 5 output_dimension: 3
            source { layer_name: "a" } }
    layer { layer_name: "out" input_dimension: 3 output_dimension: 1
            source { layer_name: "h" } })");
  LayerParameters out;
  out.float_weights = {1, 1, 1};
  out.int8_weights = {1, 1, 1};
  out.float_bias = {0.25f};
  out.int32_bias = {7};
  model.layers = {{}, {}, {}, out};
  for (auto [type, block] : {std::pair{NeuralNetConfig::FLOAT, 112},
                             std::pair{NeuralNetConfig::SIGNED_INT, 64}}) {
    model.config.set_storage_type(type);
    // Layer blocks follow one another, so the distance between two starts is the size of h's
    // block. Each row is padded to 16 bytes: five floats take 20 bytes and become 32, five int8
    // values become 16. Three biases of 4 bytes take 12 and become 16.
    EXPECT_EQ(dnn_testing::WeightBlockOffset(model, 3) -
                  dnn_testing::WeightBlockOffset(model, 2),
              block);
    const std::string file = dnn_testing::WriteDnnModel(model);
    // out's bias is the last value of the file, after its one row.
    const int64_t bias_at = dnn_testing::BiasBlockOffset(model, 3);
    // Three inputs take 12 bytes as float or 3 as int8; either way the single row fills one unit
    // of 16.
    EXPECT_EQ(bias_at, dnn_testing::WeightBlockOffset(model, 3) + 16);
    EXPECT_EQ(static_cast<int64_t>(file.size()), bias_at + 16);
    std::unique_ptr<NeuralNet> net = Load(model, CoreName(type));
    ASSERT_NE(net, nullptr);
    // All-zero hidden activations: the output is out's bias, read at its
    // offset.
    std::vector<float> got;
    net->GetOutput(net->ComputeActivations(MakeFrames({{1, 1}})), 0, &got);
    // The integer bias 7 passes through an int_scale of 1 and becomes 7.0.
    EXPECT_EQ(got, std::vector<float>{type == NeuralNetConfig::FLOAT ? 0.25f : 7.0f});
  }
}

// Returns what was logged while the model was refused, so the caller can check the reason as well
// as the null net. The capture ends before the check on net, so a failure message of that check is
// not swallowed by it.
std::string CaptureNull(const DnnModel& model, const std::string& core) {
  ::testing::internal::CaptureStderr();
  std::unique_ptr<NeuralNet> net = Load(model, core);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(net, nullptr);
  return log;
}

// A model without layer parameters, for cases that depend on the configuration alone.
DnnModel WithConfig(const std::string& text) {
  DnnModel model;
  model.config = Config(text);
  return model;
}

// Integer scales for every layer of a net of n layers.
std::string Scales(int n) {
  // For n = 2 the list reads 1, 1 and is used for both kinds of scale.
  std::string ones;
  for (int i = 0; i < n; ++i) ones += i == 0 ? "1" : ", 1";
  return "int_scale: [" + ones + "] char_scale: [" + ones + "] ";
}

// Puts one non-linearity in each of the three positions with rules of their own: a reads the
// input, b reads another hidden layer, and the output layer is computed column by column. The
// scales are written for FLOAT nets too, so one text fits all storage types.
std::string TwoHidden(const std::string& storage, const std::string& f1,
                      const std::string& f2, const std::string& f_out) {
  return "storage_type: " + storage + " " + Scales(4) +
         "layer { layer_name: 'in' output_dimension: 2 }"
         "layer { layer_name: 'a' input_dimension: 2 output_dimension: 2 "
         "        non_linearity: " + f1 + " source { layer_name: 'in' } }"
         "layer { layer_name: 'b' input_dimension: 2 output_dimension: 2 "
         "        non_linearity: " + f2 + " source { layer_name: 'a' } }"
         "layer { layer_name: 'out' input_dimension: 2 output_dimension: 3 "
         "        non_linearity: " + f_out + " source { layer_name: 'b' } }";
}

TEST(NeuralNetFileTest, RefusedFiles) {
  struct Case {
    std::string name;
    DnnModel model;
    std::string core;
    std::string log;
  };
  std::vector<Case> cases;
  // Takes the model by value, so m can be damaged anew for the next case without touching those
  // already stored.
  auto add = [&](std::string name, DnnModel model, std::string log,
                 std::string core = "SlowFloatMatrixCore") {
    cases.push_back({std::move(name), std::move(model), std::move(core), std::move(log)});
  };
  // The cases up to the garbage configuration break the file layout; the later ones are
  // well-formed files whose configuration or core is refused.
  DnnModel m = Tiny();
  m.truncate_to = 7;
  add("shorter than the header", m, "shorter than its 8-byte header");
  m = Tiny();
  m.proto_length = 1000;
  // 1008 is 8 + 1000, which keeps the padding rule satisfied, so the refusal can only come from
  // the file being 500 bytes long.
  m.padded_length = 1008;
  m.truncate_to = 500;
  add("configuration past the end", m, "runs past the file");
  m = Tiny();
  // Leaves out the 8 header bytes, so the weight area would start inside the configuration.
  m.padded_length = m.config.SerializeAsString().size();
  add("padded_length = proto_length", m, "< 8 + proto_length");
  m = Tiny();
  m.padded_length = 4;
  add("padded_length below proto_length", m, "< 8 + proto_length");
  m = Tiny();
  m.padded_length = 1u << 20;
  // The file ends at half of padded_length, so not even the start of the weight area exists.
  m.truncate_to = 1 << 19;
  add("weights past the end", m, "starts past the file");
  m = Tiny();  // found by fuzzing: float loads from an odd address
  // Rounds the end of the configuration up to 16 and adds 4: an end at 60 would give 64 + 4 = 68,
  // behind the configuration but only 4-byte aligned.
  m.padded_length = (8 + m.config.SerializeAsString().size() + 15) / 16 * 16 + 4;
  add("weight area not aligned", m, "is not 16-byte aligned");
  m = Tiny();
  // Cuts the file three bytes into the bias block, so the weights are complete but not even one
  // bias float is.
  m.truncate_to = dnn_testing::BiasBlockOffset(m, 1) + 3;
  add("short weight area", m, "shorter than the");
  m = Tiny();
  m.config.set_aligned_size(0);
  // The writer keeps a usable alignment for laying out the file while the configuration inside it
  // says 0.
  m.aligned_size = 16;
  add("aligned_size 0", m, "alignment must be positive");
  m = Tiny();
  m.config_bytes = std::string("\xff\xff\xff\xff\x0f", 5);
  add("garbage configuration", m, "does not parse");
  m = WithConfig(
      "layer { layer_name: 'in' output_dimension: 2 }"
      "layer { layer_name: 'out' input_dimension: 3 output_dimension: 1 "
      "        source { layer_name: 'in' } }");
  // The output layer declares 3 inputs while its only source has 2 units.
  add("topology", m, "Wrong input dimension in layer: out");
  add("unknown core", Tiny(), "Attempt to instantiate unregistered class",
      "NoSuchMatrixCore");
  // The name is a registered core, unlike the case above, but it serves another weight type than
  // the FLOAT model.
  add("core of another storage type", Tiny(), "Type mismatch",
      "SlowSignedIntMatrixCore");
  m = Tiny();
  m.config.mutable_layer(1)->mutable_source(0)->set_delay(1);
  add("delay", m, "Recurrent nets not implemented");
  for (const char* f : {"SOFTMAX", "SOFTSIGN"}) {
    add(f, WithConfig(TwoHidden("FLOAT", "SIGMOID", f, "LINEAR")),
        std::string("Unsupported non-linearity ") + f + " in layer: b");
  }
  m = Tiny();
  // A value outside the enum cannot be written in text format, so it is added as a raw varint
  // under the field's number. It then stands in the file as it would if written by a program that
  // knows more values.
  m.config.mutable_layer(1)->GetReflection()
      ->MutableUnknownFields(m.config.mutable_layer(1))
      ->AddVarint(NeuralNetLayer::kNonLinearityFieldNumber, 7);
  add("unknown non-linearity", m, "Unknown non-linearity in layer: out");
  // Both types share these rules. TANH is refused in layer a, where the float input is read, but
  // used in b in the next case without being the reason for refusal.
  for (const char* type : {"UNSIGNED_INT", "SIGNED_INT"}) {
    const std::string core =
        CoreName(std::string(type) == "UNSIGNED_INT" ? NeuralNetConfig::UNSIGNED_INT
                                                     : NeuralNetConfig::SIGNED_INT);
    add(std::string(type) + " first-layer TANH",
        WithConfig(TwoHidden(type, "TANH", "SIGMOID", "LINEAR")),
        "TANH is not implemented by the " + std::string(type) +
            " cores in layer: a",
        core);
    add(std::string(type) + " column SIGMOID",
        WithConfig(TwoHidden(type, "SIGMOID", "TANH", "SIGMOID")),
        "column SIGMOID is not implemented", core);
    m = WithConfig(TwoHidden(type, "SIGMOID", "SIGMOID", "LINEAR"));
    // The configuration is otherwise one that these cores accept, so the flag alone causes the
    // refusal.
    m.config.set_precompute_all(true);
    add(std::string(type) + " precompute_all", m,
        "precompute_all is only implemented for FLOAT nets", core);
  }
  // NaN is listed because it compares false with everything: a check for scale ≤ 0 would let it
  // pass, where one for scale > 0 stops it.
  for (float scale : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    m = WithConfig(TwoHidden("UNSIGNED_INT", "SIGMOID", "SIGMOID", "LINEAR"));
    // Entry 3 is the output layer; the other layers keep the scale 1.
    m.config.set_char_scale(3, scale);
    add(absl::StrCat("output char_scale ", scale), m,
        "Output layer char_scale must be positive: " + absl::StrCat(scale) +
            " in layer: out",
        CoreName(NeuralNetConfig::UNSIGNED_INT));
  }
  const std::string fixed = "SlowFixedPointSignedIntMatrixCore";
  add("fixed-point TANH",
      WithConfig(TwoHidden("FIXED_POINT_SIGNED_INT", "SIGMOID", "TANH", "LINEAR")),
      "TANH is not implemented by the FIXED_POINT_SIGNED_INT cores in layer: b",
      fixed);
  add("fixed-point column SIGMOID",
      WithConfig(TwoHidden("FIXED_POINT_SIGNED_INT", "RELU", "SIGMOID", "SIGMOID")),
      "column SIGMOID is not implemented", fixed);
  // The same shape with UNSIGNED_INT storage is among the accepted neighbours below, so the
  // refusal belongs to the fixed-point type.
  add("fixed-point output reads the input",
      WithConfig("storage_type: FIXED_POINT_SIGNED_INT " + Scales(2) +
                 "layer { layer_name: 'in' output_dimension: 2 }"
                 "layer { layer_name: 'out' input_dimension: 2 output_dimension: 3 "
                 "        source { layer_name: 'in' } }"),
      "Fixed-point output layer reads the input layer", fixed);
  add("fixed-point concatenation with the input",
      WithConfig("storage_type: FIXED_POINT_SIGNED_INT " + Scales(4) +
                 "layer { layer_name: 'in' output_dimension: 2 }"
                 "layer { layer_name: 'a' input_dimension: 2 output_dimension: 2 "
                 "        source { layer_name: 'in' } }"
                 "layer { layer_name: 'b' input_dimension: 4 output_dimension: 2 "
                 "        source { layer_name: 'a' } source { layer_name: 'in' } }"
                 "layer { layer_name: 'out' input_dimension: 2 output_dimension: 3 "
                 "        source { layer_name: 'b' } }"),
      "concatenates the input layer with other sources in layer: b", fixed);
  // The only layer is input and output at once and so has no source to read.
  add("single-layer net", WithConfig("layer { layer_name: 'in' output_dimension: 2 }"),
      "Output layer without sources");
  add("hidden layer without sources",
      WithConfig("layer { layer_name: 'in' output_dimension: 2 }"
                 "layer { layer_name: 'a' output_dimension: 2 }"
                 "layer { layer_name: 'out' input_dimension: 4 output_dimension: 3 "
                 "        source { layer_name: 'in' } source { layer_name: 'a' } }"),
      "Layer without sources in layer: a");
  // This net is accepted with precompute_all set, as the last of the neighbours below shows;
  // without it the output layer would have to be read unit by unit from a mixed record.
  add("output layer reads the input beside another layer",
      WithConfig("layer { layer_name: 'in' output_dimension: 2 }"
                 "layer { layer_name: 'a' input_dimension: 2 output_dimension: 2 "
                 "        source { layer_name: 'in' } }"
                 "layer { layer_name: 'out' input_dimension: 4 output_dimension: 3 "
                 "        source { layer_name: 'a' } source { layer_name: 'in' } }"),
      "Output layer reads the input layer beside other sources");
  m = Tiny();
  // The same raw varint as for the non-linearity, here on the configuration itself with a number
  // that is no storage type.
  m.config.GetReflection()->MutableUnknownFields(&m.config)->AddVarint(
      NeuralNetConfig::kStorageTypeFieldNumber, 4);
  add("storage type 4", m, "Not implemented storage type for: ");

  // The log text is matched as well as the null net, because a model refused for some other reason
  // would otherwise pass unnoticed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(CaptureNull(c.model, c.core), HasSubstr(c.log));
  }
}

// What the cores do compute stays accepted.
TEST(NeuralNetFileTest, AcceptedNeighbours) {
  struct Case {
    std::string text;
    std::string core;
  };
  // Each entry sits next to a refused one. TANH, refused in the first integer layer, is used in
  // the second and the output layer, and SIGMOID, refused for integer output columns, is used in
  // layer a.
  const Case cases[] = {
      {TwoHidden("FLOAT", "TANH", "SOFTPLUS", "SIGMOID"), "SlowFloatMatrixCore"},
      {TwoHidden("SIGNED_INT", "SIGMOID", "TANH", "RELU"), "SlowSignedIntMatrixCore"},
      {TwoHidden("SIGNED_INT", "SOFTPLUS", "TANH", "TANH"),
       "NeonWithSlowBackoffSignedIntMatrixCore"},
      {TwoHidden("UNSIGNED_INT", "LINEAR", "SOFTPLUS", "SOFTPLUS"),
       "SlowUnsignedIntMatrixCore"},
      {TwoHidden("FIXED_POINT_SIGNED_INT", "SIGMOID", "RELU", "SOFTPLUS"),
       "SlowFixedPointSignedIntMatrixCore"},
      // An integer output layer on the input computes float columns, TANH
      // and SIGMOID included.
      {"storage_type: UNSIGNED_INT " + Scales(2) +
           "layer { layer_name: 'in' output_dimension: 2 }"
           "layer { layer_name: 'out' input_dimension: 2 output_dimension: 3 "
           "        non_linearity: SIGMOID source { layer_name: 'in' } }",
       "SlowUnsignedIntMatrixCore"},
      // A float output layer may read the input beside others when it is
      // computed whole.
      {"precompute_all: true "
       "layer { layer_name: 'in' output_dimension: 2 }"
       "layer { layer_name: 'a' input_dimension: 2 output_dimension: 2 "
       "        source { layer_name: 'in' } }"
       "layer { layer_name: 'out' input_dimension: 4 output_dimension: 3 "
       "        source { layer_name: 'a' } source { layer_name: 'in' } }",
       "SlowFloatMatrixCore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DnnModel model = WithConfig(c.text);
    std::unique_ptr<NeuralNet> net = Load(model, c.core);
    ASSERT_NE(net, nullptr);
    // Two frames and the last of at least three output units: enough to run each layer's path
    // once. Only the number of outputs is checked, since the models carry no parameters of their
    // own.
    auto activations = net->ComputeActivations(MakeFrames({{1, -1}, {0.5, 2}}));
    std::vector<float> out;
    net->GetOutput(activations, 2, &out);
    EXPECT_EQ(out.size(), 2u);
  }
}

TEST(NeuralNetFileTest, UnmappedReadAndMissingFile) {
  ::testing::internal::CaptureStderr();
  // Read refuses any path, so no file is prepared for it.
  EXPECT_EQ(NeuralNet::Read("SlowFloatMatrixCore", "/any"), nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Android build must use MMAP."));
  ::testing::internal::CaptureStderr();
  // TempPath creates the directory but not the file, so opening fails on the file name itself.
  EXPECT_EQ(NeuralNet::ReadMapped("SlowFloatMatrixCore", TempPath("absent")),
            nullptr);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Could not mmap from file: " + TempPath("absent") +
                        ": Can't open: " + TempPath("absent") + ": not found"));
}

// --- The resource ---------------------------------------------------------------

// Reads a weight byte when destroyed: the mapping must still be there.
int touched_weight_bytes = 0;
class TestTouchingFloatMatrixCore : public SlowFloatMatrixCore {
 public:
  // Runs before the base class's destructor, while the weight views are still set. If the mapping
  // had been released first, this read would touch unmapped memory.
  ~TestTouchingFloatMatrixCore() override {
    const float* w = first_layer_weights(1).data();
    if (w != nullptr) {
      float value = 0;
      std::memcpy(&value, w, sizeof(value));
      // Counts only when the value is the single weight of Tiny, so a view pointing elsewhere does
      // not pass for a live mapping.
      if (value == 3.0f) ++touched_weight_bytes;
    }
  }
};
// Registered so that the matrix_core parameter can select the core above like any other.
class TestTouchingFloatMatrixCoreRegisterFactory
    : public MatrixCoreFactory<MatrixCore<NNFloatWeights>> {
 public:
  MatrixCore<NNFloatWeights>* Create() override {
    return new TestTouchingFloatMatrixCore;
  }
};
REGISTER_CLASS(TestTouchingFloatMatrixCoreRegisterFactory);

class NeuralNetResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests find their files by searching this directory, so the parameters carry bare file
    // names.
    dir_ = TempPath("");
    ASSERT_TRUE(dnn_testing::WriteDnnModelFile(Tiny(), dir_ + "/tiny.dnn"));
  }
  // Builds the resource under the name nn with dir_ as the only search directory, and returns the
  // status unchecked so that failing cases can look at it.
  Res Build(const std::string& params, ResourceManager* manager) {
    ResourceDef def;
    const std::string text =
        "name: 'nn' classname: 'NeuralNet' params { " + params + " }";
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def));
    return ResourceManager::BuildResource(def, {dir_}, manager);
  }
  static std::string Params(const std::string& file, bool mmap,
                            const std::string& core = "SlowFloatMatrixCore") {
    return "[vesko.NeuralNetResourceParams.id] { filepath: '" + file +
           "' mmap_data: " + (mmap ? "true" : "false") + " matrix_core: '" +
           core + "' }";
  }
  // Holds tiny.dnn for each test, and whatever other model files a test adds.
  std::string dir_;
};

TEST_F(NeuralNetResourceTest, BuildsAndServesTheNet) {
  ResourceManager manager;
  ASSERT_TRUE(Build(Params("tiny.dnn", true), &manager).ok());
  const NeuralNet* net = nullptr;
  // The pointer is borrowed: the net belongs to the manager and must not be used after it.
  ASSERT_TRUE(manager.GetResource("nn", &net).ok());
  // 3 × 1 + 0.5 = 3.5.
  EXPECT_EQ(TinyOutput(*net, 1.0f), 3.5f);
  std::vector<RegisteredResourcePrefetcher*> prefetchers;
  manager.ListPrefetchers(&prefetchers);
  // The parameters ask for no prefetch, so none may be registered.
  EXPECT_TRUE(prefetchers.empty());
}

TEST_F(NeuralNetResourceTest, Failures) {
  struct Case {
    std::string params;
    int32_t code;
    std::string message, log;
  };
  // The temporary stream closes at the end of the statement, so the three bytes are on disk before
  // the first build.
  std::ofstream(dir_ + "/bad.dnn") << "bad";
  // A missing file keeps the search's own code and names the file, while a file that is found but
  // not loaded always gives the fixed message. That message does not tell the cases apart, so the
  // log is checked too.
  const Case cases[] = {
      {Params("tiny.dnn", false), INITIALIZATION_ERROR,
       "Failed to create NeuralNetResource.",
       "tiny.dnn: this build reads DNN models only memory-mapped (mmap_data: true)"},
      // Without the parameters every field is at its default.
      {"", INITIALIZATION_ERROR, "Failed to create NeuralNetResource.",
       "Android build must use MMAP. DNN model file "},
      {Params("absent.dnn", true), speech::FILE_NOT_FOUND, "absent.dnn", ""},
      {Params("bad.dnn", true), INITIALIZATION_ERROR,
       "Failed to create NeuralNetResource.", "shorter than its 8-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    ResourceManager manager;
    ::testing::internal::CaptureStderr();
    Res status = Build(c.params, &manager);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_THAT(std::string(status.Message()), HasSubstr(c.message));
    EXPECT_THAT(log, HasSubstr(c.log));
    const NeuralNet* net = nullptr;
    // A failed build must leave nothing behind under the resource's name.
    EXPECT_EQ(manager.GetResource("nn", &net).code(), RESOURCE_NOT_DEFINED);
  }
}

TEST_F(NeuralNetResourceTest, ReleasingDestroysTheCoreBeforeUnmapping) {
  // The counter is global, so it is cleared before the manager that will bring it up is created.
  touched_weight_bytes = 0;
  {
    ResourceManager manager;
    ASSERT_TRUE(
        Build(Params("tiny.dnn", true, "TestTouchingFloatMatrixCore"), &manager)
            .ok());
  }
  // Checked after the manager's scope has closed. One means that a single core was destroyed and
  // could still read its weight from the mapping.
  EXPECT_EQ(touched_weight_bytes, 1);
}

TEST_F(NeuralNetResourceTest, PrefetcherTouchesEveryPage) {
  // Several pages of weights.
  DnnModel model = WithConfig(
      "layer { layer_name: 'in' output_dimension: 100 }"
      "layer { layer_name: 'out' input_dimension: 100 output_dimension: 100 "
      "        source { layer_name: 'in' } }");
  // A non-zero padding byte and non-zero weights keep the file from being mostly zero bytes, which
  // would add nothing to the sum.
  model.padding_byte = 1;
  model.layers.resize(2);
  model.layers[1].float_weights.assign(100 * 100, 1.5f);
  const std::string file = dnn_testing::WriteDnnModel(model);
  std::ofstream(dir_ + "/big.dnn", std::ios::binary) << file;
  const int64_t page = sysconf(_SC_PAGESIZE);
  // 100 rows of 400 bytes make about 40000 bytes, more than four pages of 4096. The assertion
  // stops the test where pages are too large for it to say anything about several of them.
  ASSERT_GT(static_cast<int64_t>(file.size()), 4 * page);
  uint32_t expected = 0;
  for (int64_t offset = 0; offset < static_cast<int64_t>(file.size()); offset += page) {
    // The first byte of each page is added as unsigned; as plain char, bytes from 128 up could
    // count as negative. The last page counts even when the file fills only part of it.
    expected += static_cast<uint8_t>(file[offset]);
  }
  // Zero is also what last_sum() returns before any prefetch, so a zero sum would prove nothing.
  ASSERT_NE(expected, 0u);
  ResourceManager manager;
  // The second extension sits in the same params block and is what makes the manager register a
  // prefetcher for this resource.
  ASSERT_TRUE(Build(Params("big.dnn", true) +
                        " [vesko.PrefetchParams.id] { prefetch: true }",
                    &manager)
                  .ok());
  std::vector<RegisteredResourcePrefetcher*> prefetchers;
  manager.ListPrefetchers(&prefetchers);
  ASSERT_EQ(prefetchers.size(), 1u);
  // The manager lists prefetchers by their base type, and last_sum() exists only on the derived
  // one. The cast also confirms that the registered class was the one picked for this resource.
  auto* prefetcher =
      dynamic_cast<NeuralNetRegisteredResourcePrefetcher*>(prefetchers[0]);
  ASSERT_NE(prefetcher, nullptr);
  prefetcher->Prefetch(nullptr);
  EXPECT_EQ(prefetcher->last_sum(), expected);
}

}  // namespace
}  // namespace vesko
