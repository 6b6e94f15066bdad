/*
 * Tests the fully connected layers by running their stages shard by shard, as a runner would, and
 * comparing the output with sums worked out from the config's weights and biases. The helpers
 * build configs with seeded random weights, create layers without connections and feed them
 * through SetInput. Float results are checked against a plain double loop, 8-bit results against
 * the float layer within the rounding error of the input codes. Other cases cover shard splitting,
 * unused slots, fatal checks, the auxiliary buffer and logging. Each config has to stay alive as
 * long as the layers made from it.
 */
#include "speech/kefo/engines/net/impl/dnn_layer.h"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/kefo/utils/quantization_utils.h"

namespace kefo {
namespace {

constexpr int kSoftmaxValue = SOFTMAX;
// The full build's log-softmax; the older build has none (2 is softmax).
constexpr int kLogSoftmaxValue = kOlderBuild ? -1 : 2;

using testing::FillMatrix;
using testing::MakeDnn;

std::vector<float> Random(int n, uint32_t seed, float scale = 1.0f) {
  return testing::RandomFloats(n, seed, scale);
}

// Builds a one-connection config with id 0 in stages: the counts are set first, Populate then
// provides the arrays, and the last lines fill them. Biases come from a plain config made with the
// same seed, while the auxiliary weights use seed + 9 so that they differ from the base weights.
std::unique_ptr<DnnWithAuxInputLayerConfig> MakeAux(int n_inputs, int n_outputs, int n_aux,
                                                    int activation, int weight_type,
                                                    uint32_t seed) {
  auto c = std::make_unique<DnnWithAuxInputLayerConfig>();
  c->n_outputs = n_outputs;
  c->n_auxiliary = n_aux;
  c->version = 2;
  c->weight_type = weight_type;
  c->base_dnn.n_inputs = n_inputs;
  c->base_dnn.n_outputs = n_outputs;
  c->base_dnn.weight_type = weight_type;
  c->base_dnn.n_input_connections = 1;
  testing::Populate(*DnnWithAuxInputLayerConfig::Layout(), c.get(), seed);
  auto plain = MakeDnn(n_inputs, n_outputs, activation, weight_type, {0}, seed);
  c->base_dnn.activation = activation;
  c->base_dnn.version = 2;
  std::copy(plain->biases, plain->biases + n_outputs, c->base_dnn.biases);
  c->base_dnn.input_connection_ids[0] = 0;
  FillMatrix(&c->base_dnn.weight_matrices[0], weight_type,
             Random(n_inputs * n_outputs, seed), 0);
  FillMatrix(c->auxiliary_weight_matrix, weight_type, Random(n_aux * n_outputs, seed + 9), 1);
  return c;
}

// The connection list is empty, so a test must call SetInput before it runs stage 0. The layer
// keeps a reference to config, which rules out passing a temporary.
template <typename Layer, typename Config>
std::unique_ptr<Layer> New(const Config& config, int max_batch, int sequence_length = 1) {
  return std::make_unique<Layer>(config, max_batch, std::vector<Connection*>{}, 0,
                                 sequence_length, /*layer_id=*/5);
}

// Runs every stage of step t over shard_count shards, one after the other.
void RunStep(DnnLayer* layer, int num_batches, const int* in_use, int shard_count, int t = 0,
             LayerLog* log = nullptr) {
  // All shards finish a stage before the next one begins, as the activation pass needs complete
  // columns.
  for (int stage = 0; stage < layer->GetNumComputeStages(); ++stage) {
    for (int shard = 0; shard < shard_count; ++shard) {
      // Only the last shard gets the log. It is the shard in which the 8-bit layer does its work,
      // and with a single shard it covers all rows.
      layer->Compute(stage, num_batches, in_use, shard, shard_count, t,
                     shard == shard_count - 1 ? log : nullptr);
    }
  }
}

// The remainder goes to the first shards: 10 items over 4 shards are 2 each with 2 left over, so
// shards 0 and 1 take 3.
TEST(ShardRangeTest, SplitsAsSpecified) {
  const int want[4][2] = {{0, 3}, {3, 3}, {6, 2}, {8, 2}};
  for (int s = 0; s < 4; ++s) {
    int first, count;
    ShardRange(10, 4, s, &first, &count);
    EXPECT_EQ(first, want[s][0]);
    EXPECT_EQ(count, want[s][1]);
  }
  // With more shards than items, the spare shards need only report a count below 1, which is what
  // the float layer tests before returning early.
  for (int s : {10, 11}) {
    int first, count;
    ShardRange(10, 12, s, &first, &count);
    EXPECT_LT(count, 1) << s;
  }
  // Each item must be covered exactly once for every split: a gap would leave output rows
  // unwritten, and an overlap would let two shards write the same row.
  for (int items = 1; items <= 40; ++items) {
    for (int n = 1; n <= 13; ++n) {
      std::vector<int> covered(items, 0);
      for (int s = 0; s < n; ++s) {
        int first, count;
        ShardRange(items, n, s, &first, &count);
        for (int i = first; i < first + count; ++i) ++covered[i];
      }
      for (int c : covered) ASSERT_EQ(c, 1) << items << " over " << n;
    }
  }
}

// Each death check runs in a child process, so the config and layer here stay usable for the next
// check.
TEST(DnnLayerDeathTest, FatalChecks) {
  auto config = MakeDnn(3, 4, LINEAR, TYPE_FLOAT, {0}, 1);
  config->version = 1;
  EXPECT_DEATH(New<FloatDnnLayer>(*config, 1), "config_.version > 1");
  config->version = 2;
  auto layer = New<FloatDnnLayer>(*config, 1);
  const int in_use[1] = {1};
  EXPECT_DEATH(layer->Compute(2, 1, in_use, 0, 1, 0, nullptr), "Unexpected stage index: 2");
  const float x[3] = {};
  // Setting an input under an unknown id is accepted; the failure comes only when stage 0 looks up
  // its weights.
  layer->SetInput(x, 9);
  EXPECT_DEATH(layer->Compute(0, 1, in_use, 0, 1, 0, nullptr),
               "Cannot find the weight matrix corresponding to 9");
  // Only the outer weight type is changed, so base_dnn still builds and the mismatch is what ends
  // the process.
  auto aux = MakeAux(3, 4, 2, LINEAR, TYPE_FLOAT, 2);
  aux->weight_type = TYPE_UINT8;
  EXPECT_DEATH(New<FloatDnnWithAuxInputLayer>(*aux, 1),
               "config.weight_type == config.base_dnn.weight_type");
  aux->weight_type = TYPE_FLOAT;
  // The base config keeps version 2, so this death comes from the auxiliary config's own check,
  // even though the message names config_.version.
  aux->version = 1;
  EXPECT_DEATH(New<FloatDnnWithAuxInputLayer>(*aux, 1), "config_.version > 1");
}

// y = b + W x for slot b of a one-input layer, from the float weights.
std::vector<double> Reference(const DnnLayerConfig& c, const float* x) {
  // Sums in double so that the reference adds little rounding of its own to the comparison.
  const KefoMatrix& m = c.weight_matrices[0];
  std::vector<double> y(c.n_outputs);
  for (int i = 0; i < c.n_outputs; ++i) {
    double s = c.biases[i];
    for (int k = 0; k < c.n_inputs; ++k) {
      // The two layouts index the same weight differently. With 5 inputs and 7 outputs, output 2
      // and input 3 meet at element 13 in layout 1 and at element 23 otherwise.
      const float w = m.layout == 1 ? m.float_values()[i * c.n_inputs + k]
                                    : m.float_values()[k * c.n_outputs + i];
      s += double(w) * x[k];
    }
    y[i] = s;
  }
  return y;
}

// Checks both the number of stages and the values for each activation. Value 7 stands for none of
// the named activations and is expected to act as linear, with one stage.
TEST(FloatDnnLayerTest, ActivationsPerBuild) {
  struct Case {
    int activation;
    int stages;
  };
  const int n_out = 7, n_in = 5, slots = 3;
  // Slot 1 is left unused between two used ones, so a column offset that counted only used slots
  // would show up in slot 2.
  const int in_use[slots] = {1, 0, 1};
  std::vector<Case> cases = {{LINEAR, 1}, {RECTIFIED_LINEAR, 1}, {LOGISTIC, 2}, {TANH, 2},
                             {kSoftmaxValue, 2}, {7, 1}};
  if (kLogSoftmaxValue >= 0) cases.push_back({kLogSoftmaxValue, 2});
  for (const Case& c : cases) {
    auto config = MakeDnn(n_in, n_out, c.activation, TYPE_FLOAT, {0}, 3);
    auto layer = New<FloatDnnLayer>(*config, slots);
    EXPECT_EQ(layer->GetNumComputeStages(), c.stages) << c.activation;
    const std::vector<float> x = Random(n_in * slots, 4, 2.0f);
    layer->SetInput(x.data(), 0);
    // Two shards split the 7 outputs into 4 and 3 rows, so the activation pass has to work on
    // columns written by both.
    RunStep(layer.get(), slots, in_use, 2);
    for (int b : {0, 2}) {
      const float* y = layer->GetOutput() + b * n_out;
      const std::vector<double> lin = Reference(*config, x.data() + b * n_in);
      double sum = 0, exp_sum = 0;
      for (int i = 0; i < n_out; ++i) {
        sum += y[i];
        exp_sum += std::exp(y[i]);
        double want = lin[i];
        if (c.activation == RECTIFIED_LINEAR) want = std::max(want, 0.0);
        if (c.activation == LOGISTIC) want = 1 / (1 + std::exp(-want));
        if (c.activation == TANH) want = std::tanh(want);
        // Softmax outputs depend on the whole column, so they are judged by their sum after the
        // loop: the values themselves add up to 1, or their exponentials do for log-softmax.
        if (c.activation == kSoftmaxValue || c.activation == kLogSoftmaxValue) continue;
        EXPECT_NEAR(y[i], want, 1e-5) << c.activation << " unit " << i;
        if (c.activation == RECTIFIED_LINEAR) EXPECT_GE(y[i], 0.0f);
      }
      if (c.activation == kSoftmaxValue) EXPECT_NEAR(sum, 1.0, 1e-5);
      if (c.activation == kLogSoftmaxValue) EXPECT_NEAR(exp_sum, 1.0, 1e-5);
    }
  }
}

// Zero inputs leave only the bias, so all 6 outputs enter the activation as 0.75. Softmax must
// then give 1/6, about 0.1667, and log-softmax -ln 6, about -1.7918, whatever the weights are.
TEST(FloatDnnLayerTest, EqualColumnGivesUniformSoftmax) {
  std::vector<int> activations = {kSoftmaxValue};
  if (kLogSoftmaxValue >= 0) activations.push_back(kLogSoftmaxValue);
  for (int activation : activations) {
    const int n_out = 6;
    auto config = MakeDnn(2, n_out, activation, TYPE_FLOAT, {0}, 5);
    for (int i = 0; i < n_out; ++i) config->biases[i] = 0.75f;
    auto layer = New<FloatDnnLayer>(*config, 1);
    const float x[2] = {0, 0};
    layer->SetInput(x, 0);
    const int in_use[1] = {1};
    RunStep(layer.get(), 1, in_use, 1);
    const float want = activation == kSoftmaxValue ? 1.0f / n_out : -std::log(float(n_out));
    for (int i = 0; i < n_out; ++i) EXPECT_NEAR(layer->GetOutput()[i], want, 1e-6);
  }
}

// The inputs are zero so that the products add nothing to any slot, and whatever changes in the
// output comes from the biases alone. That allows exact comparison for both weight types.
TEST(FloatDnnLayerTest, BiasesOnlyInSlotsInUse) {
  const int n_out = 5, slots = 4;
  for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto config = MakeDnn(3, n_out, LINEAR, weight_type, {0}, 6);
    std::unique_ptr<DnnLayer> layer;
    if (weight_type == TYPE_FLOAT) {
      layer = New<FloatDnnLayer>(*config, slots);
    } else {
      layer = New<Uint8DnnLayer>(*config, slots);
    }
    // The marker value shows which slots were written: after the step it must survive in slots 0,
    // 1 and 3.
    std::fill(layer->GetOutput(), layer->GetOutput() + n_out * slots, 1000.0f);
    const std::vector<float> x(3 * slots, 0.0f);
    layer->SetInput(x.data(), 0);
    const int in_use[slots] = {0, 0, 1, 0};
    RunStep(layer.get(), slots, in_use, 2);
    for (int b = 0; b < slots; ++b) {
      for (int i = 0; i < n_out; ++i) {
        EXPECT_EQ(layer->GetOutput()[b * n_out + i], b == 2 ? config->biases[i] : 1000.0f)
            << weight_type << " slot " << b;
      }
    }
  }
}

// The float stage split by rows over shards equals the unsplit one bit for
// bit, with two inputs and both weight orientations.
TEST(FloatDnnLayerTest, ShardsEqualOneShard) {
  // 37 rows do not divide evenly by 3, so the shards get 13, 12 and 12 rows and the later ones
  // start at rows 13 and 25.
  const int n_in = 19, n_out = 37, slots = 2;
  auto config = MakeDnn(n_in, n_out, RECTIFIED_LINEAR, TYPE_FLOAT, {1, 4}, 7);
  auto one = New<FloatDnnLayer>(*config, slots);
  auto three = New<FloatDnnLayer>(*config, slots);
  const std::vector<float> x1 = Random(n_in * slots, 8), x4 = Random(n_in * slots, 9);
  const int in_use[slots] = {1, 1};
  // Both layers read the same input buffers, under the ids 1 and 4 that the config lists; ids need
  // not be consecutive.
  for (auto* layer : {one.get(), three.get()}) {
    layer->SetInput(x1.data(), 1);
    layer->SetInput(x4.data(), 4);
  }
  RunStep(one.get(), slots, in_use, 1);
  RunStep(three.get(), slots, in_use, 3);
  // Exact equality requires each row's arithmetic to be independent of the row at which its shard
  // starts, including the order in which terms are added.
  for (int i = 0; i < n_out * slots; ++i) {
    ASSERT_EQ(one->GetOutput()[i], three->GetOutput()[i]) << i;
  }
}

// The 8-bit layer against the float one on the same (quantized) weights:
// the error is what the two 8-bit steps imply.
TEST(Uint8DnnLayerTest, AgreesWithFloatWithinQuantization) {
  const int n_in = 24, n_out = 9, slots = 2;
  auto fconfig = MakeDnn(n_in, n_out, LINEAR, TYPE_FLOAT, {0}, 10);
  auto qconfig = MakeDnn(n_in, n_out, LINEAR, TYPE_UINT8, {0}, 10);
  // The float layer gets the weights the codes decode to.
  const KefoMatrix& q = qconfig->weight_matrices[0];
  // The range and type given here must match those of the 8-bit matrix. Otherwise the two layers
  // would have different weights and the bound below would not hold.
  DequantizeRow(q.uint8_values(), n_in * n_out, fconfig->weight_matrices[0].mutable_float_values(),
                1, -1.0f, 1.0f);
  std::copy(qconfig->biases, qconfig->biases + n_out, fconfig->biases);
  auto f = New<FloatDnnLayer>(*fconfig, slots);
  auto u = New<Uint8DnnLayer>(*qconfig, slots);
  const std::vector<float> x = Random(n_in * slots, 11, 3.0f);
  const int in_use[slots] = {1, 1};
  f->SetInput(x.data(), 0);
  u->SetInput(x.data(), 0);
  RunStep(f.get(), slots, in_use, 1);
  // With two shards, shard 0 does nothing in stage 0 and shard 1 computes all 9 outputs.
  RunStep(u.get(), slots, in_use, 2);
  // The extremes are taken over both slots because the layer quantizes the whole batch with one
  // range.
  float x_min = *std::min_element(x.begin(), x.end());
  float x_max = *std::max_element(x.begin(), x.end());
  // The width of one code step, as 256 codes span the range in 255 steps. Inputs from -3 to 3
  // would give 6 / 255, about 0.0235.
  const float dx = (x_max - x_min) / 255;
  for (int b = 0; b < slots; ++b) {
    for (int i = 0; i < n_out; ++i) {
      double bound = 0;
      for (int k = 0; k < n_in; ++k) {
        const float w = q.layout == 1 ? fconfig->weight_matrices[0].float_values()[i * n_in + k]
                                      : fconfig->weight_matrices[0].float_values()[k * n_out + i];
        // Rounding moves an input by at most half a step, and its weight scales that error. With
        // 24 weights of size 1 and a step of 0.0235 the bound would be about 0.28. The weights add
        // no error because both layers use the same decoded values.
        bound += std::fabs(w) * dx / 2;
      }
      EXPECT_NEAR(u->GetOutput()[b * n_out + i], f->GetOutput()[b * n_out + i], bound + 1e-5);
    }
  }
}

TEST(Uint8DnnLayerTest, ZeroInputGivesBiases) {
  auto config = MakeDnn(6, 4, LINEAR, TYPE_UINT8, {0}, 12);
  auto layer = New<Uint8DnnLayer>(*config, 1);
  const float x[6] = {0, -0.0f, 0, 0, 0, 0};
  layer->SetInput(x, 0);
  const int in_use[1] = {1};
  // Stage 0 runs in the last shard only: the others leave the output alone.
  std::fill(layer->GetOutput(), layer->GetOutput() + 4, 1000.0f);
  // Shards 0 and 1 of 3 are called directly, without the last one, so any write they made would
  // still be visible in the marker values.
  layer->Compute(0, 1, in_use, 0, 3, 0, nullptr);
  layer->Compute(0, 1, in_use, 1, 3, 0, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(layer->GetOutput()[i], 1000.0f);
  RunStep(layer.get(), 1, in_use, 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(layer->GetOutput()[i], config->biases[i]);
}

// A zero auxiliary buffer gives the plain layer's result in both variants.
TEST(DnnWithAuxInputLayerTest, ZeroAuxiliaryInputIsThePlainLayer) {
  // Compares an auxiliary layer with a plain one for each weight type, first with a zero auxiliary
  // input and then with one value set.
  const int n_in = 5, n_out = 6, n_aux = 3, slots = 2;
  const int in_use[slots] = {1, 1};
  const std::vector<float> x = Random(n_in * slots, 13);
  for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto config = MakeAux(n_in, n_out, n_aux, RECTIFIED_LINEAR, weight_type, 14);
    std::unique_ptr<DnnLayer> aux, plain;
    if (weight_type == TYPE_FLOAT) {
      aux = New<FloatDnnWithAuxInputLayer>(*config, slots);
      // Built from the same base_dnn, so both layers share weights and biases and can differ only
      // by the auxiliary term.
      plain = New<FloatDnnLayer>(config->base_dnn, slots);
    } else {
      aux = New<Uint8DnnWithAuxInputLayer>(*config, slots);
      plain = New<Uint8DnnLayer>(config->base_dnn, slots);
    }
    int size = 0;
    float* buffer = dynamic_cast<LayerData*>(aux.get())->GetAuxDataBuffer(&size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, n_aux);
    // Covers one step of both slots, 6 floats, which is all that step 0 reads.
    std::fill(buffer, buffer + n_aux * slots, 0.0f);
    aux->SetInput(x.data(), 0);
    plain->SetInput(x.data(), 0);
    RunStep(aux.get(), slots, in_use, 1);
    RunStep(plain.get(), slots, in_use, 1);
    for (int i = 0; i < n_out * slots; ++i) {
      EXPECT_FLOAT_EQ(aux->GetOutput()[i], plain->GetOutput()[i]) << weight_type;
    }
    // A non-zero auxiliary input changes the result.
    buffer[0] = 1.0f;
    // The step can simply be run again because the biases overwrite the previous output, so
    // nothing accumulates between runs.
    RunStep(aux.get(), slots, in_use, 1);
    bool changed = false;
    // Looks at slot 0 alone, since buffer[0] belongs to that slot. With the rectifier on, a change
    // shows only in outputs that are positive before or after it, so one differing output is
    // enough.
    for (int i = 0; i < n_out; ++i) changed |= aux->GetOutput()[i] != plain->GetOutput()[i];
    EXPECT_TRUE(changed) << weight_type;
  }
}

// A sequence longer than at creation: the auxiliary buffer grows with the
// output, so the last step's auxiliary input lies inside it (ASan).
TEST(DnnWithAuxInputLayerTest, LongerSequenceGrowsTheAuxiliaryBuffer) {
  const int n_in = 4, n_out = 3, n_aux = 2, slots = 1, steps = 5;
  for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto config = MakeAux(n_in, n_out, n_aux, LINEAR, weight_type, 15);
    std::unique_ptr<DnnLayer> layer;
    if (weight_type == TYPE_FLOAT) {
      // Created for a single step, so the auxiliary buffer starts with room for 2 values and must
      // grow to hold the 10 written below.
      layer = New<FloatDnnWithAuxInputLayer>(*config, slots, 1);
    } else {
      layer = New<Uint8DnnWithAuxInputLayer>(*config, slots, 1);
    }
    ASSERT_TRUE(layer->SetSequenceLength(steps, false));
    int size;
    // Fetched after SetSequenceLength because growing replaces the buffer, and a pointer taken
    // earlier would be left dangling.
    float* buffer = dynamic_cast<LayerData*>(layer.get())->GetAuxDataBuffer(&size);
    for (int i = 0; i < steps * slots * n_aux; ++i) buffer[i] = 0.5f;
    const std::vector<float> x = Random(n_in * slots * steps, 16);
    layer->SetInput(x.data(), 0);
    const int in_use[slots] = {1};
    for (int t = 0; t < steps; ++t) RunStep(layer.get(), slots, in_use, 1, t);
    // Steps of the output lie n_out × slots floats apart; with one slot and 3 outputs, step 4
    // starts at float 12.
    EXPECT_EQ(layer->GetOutputAtTime(steps - 1) - layer->GetOutput(), (steps - 1) * n_out);
  }
}

// Records what a layer logs.
class RecordingLog : public LayerLog {
 public:
  struct Entry {
    int type;
    float min, max;
    int id;
  };
  // Copies the two numbers out of range, since the caller passes a local array that it reuses for
  // the next connection.
  void LogRange(int log_type, const float range[2], int connection_id) override {
    entries.push_back({log_type, range[0], range[1], connection_id});
  }
  void AddOutput(float) override {}
  void SetLayerId(int) override {}
  void SetInputId(int) override {}
  std::vector<Entry> entries;
};

// Expects one entry for the connection and one for the auxiliary product, in the order in which
// stage 0 adds them. A single shard is used, because the range is taken per shard.
TEST(FloatDnnLayerTest, LogsProductRangesPerConnection) {
  const int n_in = 3, n_out = 4;
  auto config = MakeAux(n_in, n_out, 2, LINEAR, TYPE_FLOAT, 17);
  auto layer = New<FloatDnnWithAuxInputLayer>(*config, 1);
  int size;
  float* buffer = layer->GetAuxDataBuffer(&size);
  // Fills the auxiliary input of the only slot with non-zero values, so its product is a real one.
  buffer[0] = 1.0f;
  buffer[1] = -2.0f;
  const std::vector<float> x = Random(n_in, 18);
  layer->SetInput(x.data(), 0);
  const int in_use[1] = {1};
  RecordingLog log;
  RunStep(layer.get(), 1, in_use, 1, 0, &log);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].type, 12);
  EXPECT_EQ(log.entries[0].id, 0);
  // Only the order of the bounds is checked, not their values.
  EXPECT_LE(log.entries[0].min, log.entries[0].max);
  EXPECT_EQ(log.entries[1].type, 13);
  EXPECT_EQ(log.entries[1].id, -1);
  // The 8-bit layer logs nothing.
  auto qconfig = MakeDnn(n_in, n_out, LINEAR, TYPE_UINT8, {0}, 19);
  auto q = New<Uint8DnnLayer>(*qconfig, 1);
  q->SetInput(x.data(), 0);
  RecordingLog none;
  // A log is passed on purpose, so an empty list shows that the layer ignores it rather than that
  // it had none.
  RunStep(q.get(), 1, in_use, 1, 0, &none);
  EXPECT_TRUE(none.entries.empty());
}

}  // namespace
}  // namespace kefo
