/*
 * Checks the layer against the convolution worked out with plain loops, then sharded against
 * unsharded runs and the 8-bit layer against the float one. MakeConvolution builds a configuration
 * with known weights, New makes a layer on it, and RunSteps drives the stages once SetInput has
 * supplied both connections.
 */
#include "speech/kefo/engines/net/impl/convolution_layer.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"

namespace kefo {
namespace {

using testing::FillMatrix;
using testing::RandomFloats;

// A shape must have convolutions <= n_inputs - filter + 1 and a pooling that divides convolutions,
// as nothing here checks it. Shape{10, 3, 4, 8, 2} uses all 8 positions and gives 4 × 8 / 2 = 16
// outputs.
struct Shape {
  int n_inputs, filter, filters, convolutions, pooling;
};

std::unique_ptr<ConvolutionLayerConfig> MakeConvolution(const Shape& s, int weight_type,
                                                        int activation, uint32_t seed,
                                                        int layout = 0) {
  auto c = std::make_unique<ConvolutionLayerConfig>();
  c->n_inputs = s.n_inputs;
  c->filter_dimension = s.filter;
  c->n_filters = s.filters;
  c->n_convolutions = s.convolutions;
  c->pooling_dimension = s.pooling;
  c->n_outputs = s.filters * s.convolutions / s.pooling;
  c->activation = activation;
  c->weight_type = weight_type;
  c->n_input_connections = 2;
  // Populate needs the sizes set above and provides the arrays and the matrix that the lines below
  // write into, so it has to stand between them.
  testing::Populate(*ConvolutionLayerConfig::Layout(), c.get(), seed);
  // These ids are the ones the tests pass to SetInput.
  c->input_connection_ids[0] = 1;
  c->input_connection_ids[1] = 2;
  FillMatrix(c->filter_matrix, weight_type, RandomFloats(s.filters * s.filter, seed), layout);
  const std::vector<float> biases = RandomFloats(s.filters, seed + 1, 0.5f);
  std::copy(biases.begin(), biases.end(), c->biases);
  return c;
}

template <typename Layer>
std::unique_ptr<ConvolutionLayer> New(const ConvolutionLayerConfig& c, int slots) {
  // The layer refers to c and does not copy it, so the caller must keep the configuration alive as
  // long as the layer.
  return std::make_unique<Layer>(c, slots, std::vector<Connection*>{}, 0, 1, 3);
}

// Finishes all shards of a stage before the next stage, as the layer requires, for time index 0
// and without a log.
void RunSteps(ConvolutionLayer* layer, int slots, const int* in_use, int shards) {
  for (int stage = 0; stage < 4; ++stage) {
    for (int shard = 0; shard < shards; ++shard) {
      layer->Compute(stage, slots, in_use, shard, shards, 0, nullptr);
    }
  }
}

// The float filter weight of filter f, tap i.
float Weight(const ConvolutionLayerConfig& c, int f, int i) {
  const KefoMatrix& m = *c.filter_matrix;
  // Layout 1 keeps the taps of one filter together, layout 0 the filters of one tap. With 3 taps
  // and 4 filters, filter 2's tap 1 is at 2 * 3 + 1 = 7 or at 1 * 4 + 2 = 6.
  return m.layout == 1 ? m.float_values()[f * c.filter_dimension + i]
                       : m.float_values()[i * c.n_filters + f];
}

TEST(ConvolutionLayerTest, PoolsRectifiedResponsesOfSummedInputs) {
  const int slots = 3;
  // Slot 1 is idle but still gets random input, so its expected zeros show that the input does not
  // leak through.
  const int in_use[slots] = {1, 0, 1};
  // P = 2, and P = 1 (max(0, response) at every position).
  for (const Shape& s : {Shape{10, 3, 4, 8, 2}, Shape{7, 2, 3, 6, 1}}) {
    for (int layout : {0, 1}) {
      for (int activation : {1, 6}) {
        auto c = MakeConvolution(s, TYPE_FLOAT, activation, 5, layout);
        auto layer = New<FloatConvolutionLayer>(*c, slots);
        EXPECT_EQ(layer->GetNumComputeStages(), 4);
        const std::vector<float> x1 = RandomFloats(s.n_inputs * slots, 6, 2.0f);
        const std::vector<float> x2 = RandomFloats(s.n_inputs * slots, 7, 2.0f);
        layer->SetInput(x1.data(), 1);
        layer->SetInput(x2.data(), 2);
        RunSteps(layer.get(), slots, in_use, 3);
        const int pooled = s.convolutions / s.pooling;
        for (int b = 0; b < slots; ++b) {
          for (int k = 0; k < pooled; ++k) {
            for (int f = 0; f < s.filters; ++f) {
              // Starting from 0 makes the expected value rectified, and is also the whole
              // expectation for the idle slot.
              float want = 0;
              if (in_use[b]) {
                for (int p = 0; p < s.pooling; ++p) {
                  const int j = k * s.pooling + p;
                  double r = c->biases[f];
                  for (int i = 0; i < s.filter; ++i) {
                    // In the first shape, slot 1, pooled position 2, p = 1 and tap 2 give j = 5
                    // and e = 10 + 5 + 2 = 17.
                    const int e = b * s.n_inputs + j + i;
                    r += double(Weight(*c, f, i)) * (x1[e] + x2[e]);
                  }
                  want = std::max(want, float(r));
                }
                if (activation == 6) want = std::min(want, 1.0f);
              }
              const float got = layer->GetOutput()[b * c->n_outputs + k * s.filters + f];
              // The reference sums in double and the layer in float, hence a tolerance and not
              // equality.
              EXPECT_NEAR(got, want, 1e-5) << "slot " << b << " pos " << k << " filter " << f;
              EXPECT_GE(got, 0.0f);
              if (activation == 6) EXPECT_LE(got, 1.0f);
            }
          }
        }
      }
    }
  }
}

TEST(ConvolutionLayerTest, NegativeResponsesGiveZerosAndClipGivesOne) {
  const Shape s{6, 2, 3, 4, 1};
  auto c = MakeConvolution(s, TYPE_FLOAT, 6, 8);
  // Two taps of -1 on inputs of 5 give -10 at every position, which pooling from 0 turns into 0.
  for (int i = 0; i < s.filters * s.filter; ++i) c->filter_matrix->mutable_float_values()[i] = -1;
  for (int f = 0; f < s.filters; ++f) c->biases[f] = 0;
  auto layer = New<FloatConvolutionLayer>(*c, 1);
  std::vector<float> x(s.n_inputs, 5.0f), zero(s.n_inputs, 0.0f);
  layer->SetInput(x.data(), 1);
  layer->SetInput(zero.data(), 2);
  const int in_use[1] = {1};
  RunSteps(layer.get(), 1, in_use, 1);
  for (int i = 0; i < c->n_outputs; ++i) EXPECT_EQ(layer->GetOutput()[i], 0.0f);
  // Positive responses of 10 clip to exactly 1.
  for (int i = 0; i < s.filters * s.filter; ++i) c->filter_matrix->mutable_float_values()[i] = 1;
  // The layer reads the changed weights through its reference to the configuration, so neither a
  // new layer nor new inputs are needed. A second run also shows that nothing of the first one is
  // left in the buffers.
  RunSteps(layer.get(), 1, in_use, 2);
  for (int i = 0; i < c->n_outputs; ++i) EXPECT_EQ(layer->GetOutput()[i], 1.0f);
}

TEST(ConvolutionLayerTest, ShardsEqualOneShard) {
  const Shape s{21, 4, 5, 18, 3};
  const int slots = 2;
  const int in_use[slots] = {1, 1};
  auto c = MakeConvolution(s, TYPE_FLOAT, 1, 9, 1);
  auto one = New<FloatConvolutionLayer>(*c, slots);
  auto three = New<FloatConvolutionLayer>(*c, slots);
  const std::vector<float> x = RandomFloats(s.n_inputs * slots, 10);
  for (auto* layer : {one.get(), three.get()}) {
    layer->SetInput(x.data(), 1);
    layer->SetInput(x.data(), 2);
  }
  RunSteps(one.get(), slots, in_use, 1);
  RunSteps(three.get(), slots, in_use, 3);
  for (int i = 0; i < c->n_outputs * slots; ++i) {
    // Exact equality is meant: sharding changes which call computes a column, not the arithmetic
    // behind it.
    ASSERT_EQ(one->GetOutput()[i], three->GetOutput()[i]) << i;
  }
}

TEST(Uint8ConvolutionLayerTest, ZeroInputGivesRectifiedBiasesAndAgreesWithFloat) {
  const Shape s{9, 3, 4, 6, 2};
  auto c = MakeConvolution(s, TYPE_UINT8, 1, 11);
  auto layer = New<Uint8ConvolutionLayer>(*c, 1);
  std::vector<float> zero(s.n_inputs, 0.0f);
  layer->SetInput(zero.data(), 1);
  layer->SetInput(zero.data(), 2);
  const int in_use[1] = {1};
  // With two shards, the first does nothing in the filter stage and the last must do all of it.
  RunSteps(layer.get(), 1, in_use, 2);
  for (int k = 0; k < s.convolutions / s.pooling; ++k) {
    for (int f = 0; f < s.filters; ++f) {
      EXPECT_EQ(layer->GetOutput()[k * s.filters + f], std::max(0.0f, c->biases[f]));
    }
  }
  // Against the float layer on the decoded weights.
  auto fc = MakeConvolution(s, TYPE_FLOAT, 1, 11);
  // Replaces the float weights with the decoded 8-bit ones, so that the layers differ only in how
  // they treat the patches. Both matrices have the default layout, so values can be copied
  // position by position.
  DequantizeRow(c->filter_matrix->uint8_values(), s.filters * s.filter,
                fc->filter_matrix->mutable_float_values(), 1, -1, 1);
  std::copy(c->biases, c->biases + s.filters, fc->biases);
  auto f = New<FloatConvolutionLayer>(*fc, 1);
  const std::vector<float> x = RandomFloats(s.n_inputs, 12, 2.0f);
  for (auto* l : {layer.get(), f.get()}) {
    l->SetInput(x.data(), 1);
    // The second input is zero, which keeps the sums within the range that the tolerance below
    // assumes.
    l->SetInput(zero.data(), 2);
    RunSteps(l, 1, in_use, 1);
  }
  const float dx = 4.0f / 255;  // The patches span at most [-2, 2].
  for (int i = 0; i < c->n_outputs; ++i) {
    // Rounding to 255 steps over a span of 4 is off by at most half a step, about 0.0078. Three
    // taps with weights of at most 1 in size add up to about 0.0235, and neither the maximum nor
    // the rectification can enlarge that.
    EXPECT_NEAR(layer->GetOutput()[i], f->GetOutput()[i], s.filter * dx / 2 + 1e-5) << i;
  }
}

TEST(ConvolutionLayerDeathTest, UnexpectedStage) {
  auto c = MakeConvolution({6, 2, 3, 4, 2}, TYPE_FLOAT, 1, 13);
  auto layer = New<FloatConvolutionLayer>(*c, 1);
  const int in_use[1] = {1};
  // Stages run from 0 to 3, so 4 is the first invalid one. The shape is a valid one, so the stage
  // is the only thing wrong with the call.
  EXPECT_DEATH(layer->Compute(4, 1, in_use, 0, 1, 0, nullptr), "Unexpected stage index: 4");
}

}  // namespace
}  // namespace kefo
