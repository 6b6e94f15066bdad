/*
 * Checks the recurrent layer in float and 8-bit form against a plain double-precision reference.
 * The Recurrent fixture builds the layer, gives it a state buffer and random inputs, and runs both
 * stages over a chosen number of shards. The tests cover the values step by step, slots not in
 * use, the rectifier, steps taken in reverse and the fatal checks.
 */
#include "speech/kefo/engines/net/impl/recurrent_layer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"

namespace kefo {
namespace {

using testing::FillMatrix;
using testing::RandomFloats;

constexpr int kInputs = 2;

// Connection ids 0 and 3; weights in [-1, 1].
std::unique_ptr<RecurrentLayerConfig> MakeRecurrent(int units, int activation, int weight_type,
                                                    int connections, uint32_t seed) {
  // Sizes and counts are set before Populate, since the arrays written below depend on them;
  // version and activation are set after it so that their values stand.
  auto c = std::make_unique<RecurrentLayerConfig>();
  c->n_inputs = kInputs;
  c->n_outputs = units;
  c->weight_type = weight_type;
  c->n_input_connections = static_cast<int16_t>(connections);
  testing::Populate(*RecurrentLayerConfig::Layout(), c.get(), static_cast<int>(seed));
  c->version = 2;
  c->activation = activation;
  for (int i = 0; i < connections; ++i) {
    // Ids 0 and 3 differ from the positions 0 and 1, so a lookup by position instead of id would
    // go wrong with two connections.
    c->input_connection_ids[i] = static_cast<int16_t>(3 * i);
    FillMatrix(&c->weight_matrices[i], weight_type, RandomFloats(units * kInputs, seed + i), i % 2);
  }
  FillMatrix(c->recurrent_weight_matrix, weight_type, RandomFloats(units * units, seed + 10), 1);
  const std::vector<float> b = RandomFloats(units, seed + 20, 0.5f);
  std::copy(b.begin(), b.end(), c->biases);
  return c;
}

// Weight (i, j) in either layout, row by row for layout 1 and column by column otherwise: in a 3
// by 2 matrix, (1, 0) is element 2 or element 1. 8-bit weights are decoded from their codes, so
// the reference has the same rounded weights as the layer and the tolerance need not cover that
// rounding.
double At(const KefoMatrix& m, int rows, int cols, int i, int j) {
  const int64_t at = m.layout == 1 ? int64_t{i} * cols + j : int64_t{j} * rows + i;
  if (m.storage_type() == TYPE_FLOAT) return m.float_values()[at];
  float v;
  DequantizeRow(m.uint8_values() + at, 1, &v, 1, m.range_min, m.range_max);
  return v;
}

// Owns the layer, its state buffer and its inputs. The config passed in is not copied by the layer
// and must outlive this object.
struct Recurrent {
  std::unique_ptr<RecurrentLayer> layer;
  void* state = nullptr;
  std::vector<std::vector<float>> inputs;
  int slots;
  Recurrent(const RecurrentLayerConfig& c, int slots_, int steps, uint32_t seed, int flags = 0)
      : slots(slots_) {
    if (c.weight_type == TYPE_FLOAT) {
      layer = std::make_unique<FloatRecurrentLayer>(c, slots, std::vector<Connection*>{}, flags,
                                                    steps, 1);
    } else {
      layer = std::make_unique<Uint8RecurrentLayer>(c, slots, std::vector<Connection*>{}, flags,
                                                    steps, 1);
    }
    // std::aligned_alloc is called with alignment 16 and expects a size that is a multiple of it.
    EXPECT_EQ(layer->GetStateSize() % 16, 0);
    state = std::aligned_alloc(16, layer->GetStateSize());
    // Fills the state with bytes that read as huge floats, so a missing reset in SetStateBuffer
    // would spoil the first step.
    std::memset(state, 0x7f, layer->GetStateSize());
    layer->SetStateBuffer(state);
    for (int i = 0; i < c.n_input_connections; ++i) {
      inputs.push_back(RandomFloats(steps * slots * kInputs, seed + 100 + i));
      // The data pointer stays valid when `inputs` grows, as the inner vectors are moved and keep
      // their heap storage.
      layer->SetInput(inputs.back().data(), c.input_connection_ids[i]);
    }
  }
  ~Recurrent() {
    // The layer goes first because it holds a pointer into the buffer freed next.
    layer.reset();
    std::free(state);
  }
  // Runs the shards one after another on the calling thread, with all shards of stage 0 finished
  // before stage 1 begins. Shard order matters little for float weights; with 8-bit weights the
  // last shard does the work of stage 0.
  void Step(int t, const int* in_use, int shards = 1) {
    for (int stage = 0; stage < layer->GetNumComputeStages(); ++stage) {
      for (int shard = 0; shard < shards; ++shard) {
        layer->Compute(stage, slots, in_use, shard, shards, t, nullptr);
      }
    }
  }
  float* State() const { return static_cast<float*>(state); }
  const float* Output(int t, int b) {
    return layer->GetOutputAtTime(t) + int64_t{b} * layer->n_outputs();
  }
  // act(b + Σ W x_t + R h) in double precision for slot b.
  std::vector<double> Reference(const RecurrentLayerConfig& c, int t, int b,
                                const std::vector<double>& h) const {
    const int u = c.n_outputs;
    std::vector<double> y(u);
    for (int r = 0; r < u; ++r) {
      double s = c.biases[r];
      for (int i = 0; i < c.n_input_connections; ++i) {
        // Inputs are laid out by step, then slot, then value: with 2 slots, step 1 of slot 1
        // starts at float (1 * 2 + 1) * 2 = 6.
        const float* x = inputs[i].data() + (int64_t{t} * slots + b) * kInputs;
        for (int j = 0; j < kInputs; ++j) s += At(c.weight_matrices[i], u, kInputs, r, j) * x[j];
      }
      for (int j = 0; j < u; ++j) s += At(*c.recurrent_weight_matrix, u, u, r, j) * h[j];
      y[r] = c.activation == RECTIFIED_LINEAR ? std::max(s, 0.0) : s;
    }
    return y;
  }
};

TEST(RecurrentLayerTest, StepsFollowTheReference) {
  struct Case {
    int units, activation, weight_type, connections, shards;
  };
  // The case of 2 units on 3 shards leaves a shard without rows, and the last one has 8-bit
  // weights on 2 shards, where shard 0 must leave stage 0 to shard 1.
  const Case cases[] = {
      {3, LINEAR, TYPE_FLOAT, 1, 1},           {3, RECTIFIED_LINEAR, TYPE_FLOAT, 2, 2},
      {2, LINEAR, TYPE_FLOAT, 2, 3},           {3, LINEAR, TYPE_UINT8, 1, 1},
      {3, RECTIFIED_LINEAR, TYPE_UINT8, 2, 2},
  };
  constexpr int kSlots = 2, kSteps = 4;
  const int in_use[kSlots] = {1, 1};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.units << " units, activation " << k.activation
                                      << ", type " << k.weight_type << ", " << k.shards
                                      << " shards");
    auto c = MakeRecurrent(k.units, k.activation, k.weight_type, k.connections, 5);
    Recurrent rnn(*c, kSlots, kSteps, 9);
    // The 8-bit layer rounds its inputs and state at each step, so it gets a wider margin.
    const double tolerance = k.weight_type == TYPE_FLOAT ? 1e-5 : 0.05;
    std::vector<std::vector<double>> h(kSlots, std::vector<double>(k.units, 0.0));
    for (int t = 0; t < kSteps; ++t) {
      rnn.Step(t, in_use, k.shards);
      for (int b = 0; b < kSlots; ++b) {
        // The first step has no recurrent term: h_1 = act(b + Σ W x).
        h[b] = rnn.Reference(*c, t, b, h[b]);
        for (int r = 0; r < k.units; ++r) {
          EXPECT_NEAR(rnn.Output(t, b)[r], h[b][r], tolerance) << "t " << t;
          // Stage 1 is a plain copy, so the state must match the output exactly.
          EXPECT_EQ(rnn.State()[b * k.units + r], rnn.Output(t, b)[r]);
        }
      }
    }
  }
}

TEST(RecurrentLayerTest, IdleSlotKeepsItsState) {
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto c = MakeRecurrent(3, LINEAR, weight_type, 1, 7);
    Recurrent rnn(*c, 3, 2, 3);
    const int all[3] = {1, 1, 1};
    const int idle_2[3] = {1, 1, 0};
    rnn.Step(0, all, 2);
    // Slot 2 of 3 units occupies floats 6 to 8 of the state.
    const std::vector<float> state(rnn.State() + 6, rnn.State() + 9);
    rnn.Step(1, idle_2, 2);
    EXPECT_EQ(std::vector<float>(rnn.State() + 6, rnn.State() + 9), state);
    // Slot 0 was in use and must have moved on from its step 0 output; otherwise the test would
    // also pass with a SaveState that does nothing.
    EXPECT_NE(rnn.State()[0], rnn.Output(0, 0)[0]);
  }
}

TEST(RecurrentLayerTest, RectifierOfNegativeSumsGivesZeroAndNoRecurrence) {
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto c = MakeRecurrent(3, RECTIFIED_LINEAR, weight_type, 1, 11);
    // Biases far below anything the weights add.
    std::fill(c->biases, c->biases + 3, -20.0f);
    Recurrent rnn(*c, 1, 2, 5);
    const int in_use[1] = {1};
    rnn.Step(0, in_use);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(rnn.Output(0, 0)[r], 0.0f);
    // Step 1 (with biases that let it through) from the zero state equals
    // step 1 of a freshly reset layer.
    std::fill(c->biases, c->biases + 3, 0.5f);
    rnn.Step(1, in_use);
    const std::vector<float> after(rnn.Output(1, 0), rnn.Output(1, 0) + 3);
    // Rules out that the comparison below passes merely because both sides are zero.
    EXPECT_NE(after, std::vector<float>(3, 0.0f));
    // The same seed gives the same inputs, and step 1 is computed without step 0, so its recurrent
    // term comes from the reset state.
    Recurrent fresh(*c, 1, 2, 5);
    fresh.Step(1, in_use);
    EXPECT_EQ(after, std::vector<float>(fresh.Output(1, 0), fresh.Output(1, 0) + 3));
  }
}

TEST(RecurrentLayerTest, BackwardsLayerRunsTheStepsInReverse) {
  // With flag 8 the runner visits the steps from the last to the first;
  // each step's recurrent term is the output of the step after it.
  auto c = MakeRecurrent(2, LINEAR, TYPE_FLOAT, 1, 13);
  constexpr int kSteps = 4;
  Recurrent rnn(*c, 1, kSteps, 7, kBackwardsFlag);
  EXPECT_EQ(rnn.layer->GetFlags() & kBackwardsFlag, kBackwardsFlag);
  const int in_use[1] = {1};
  std::vector<double> h(2, 0.0);
  // The layer does not reverse anything by itself: its state is the output of whichever step was
  // computed last, so the caller's order decides. Here step 3 starts from zero and step 2 uses the
  // output of step 3.
  for (int t = kSteps - 1; t >= 0; --t) {
    rnn.Step(t, in_use);
    h = rnn.Reference(*c, t, 0, h);
    for (int r = 0; r < 2; ++r) EXPECT_NEAR(rnn.Output(t, 0)[r], h[r], 1e-5) << "t " << t;
  }
}

TEST(RecurrentLayerDeathTest, FatalChecks) {
  auto c = MakeRecurrent(2, LOGISTIC, TYPE_FLOAT, 1, 17);
  // A logistic layer is built; its first computation stops.
  Recurrent rnn(*c, 2, 1, 1);
  const int in_use[2] = {1, 1};
  // The statement dies in a child process, so rnn stays usable for the checks further down. The
  // bars are escaped because the text is a regular expression.
  EXPECT_DEATH(rnn.Step(0, in_use),
               "config_.activation == ActivationFunctionType::LINEAR \\|\\| "
               "config_.activation == ActivationFunctionType::RECTIFIED_LINEAR");
  auto u = MakeRecurrent(2, LOGISTIC, TYPE_UINT8, 1, 17);
  Recurrent rnn8(*u, 2, 1, 1);
  EXPECT_DEATH(rnn8.Step(0, in_use), "RECTIFIED_LINEAR");
  // With 2 slots, 2 is the first index past the end.
  EXPECT_DEATH(rnn.layer->ResetState(2), "max_batch_size_ > index");
  EXPECT_DEATH(rnn.layer->ResetState(-1), "0 <= index");
  EXPECT_DEATH(rnn.layer->Compute(2, 2, in_use, 0, 1, 0, nullptr), "Unexpected stage index: 2");
  // The version is tested in the constructor alone, so this change affects the new layer and not
  // rnn.
  c->version = 1;
  EXPECT_DEATH(std::make_unique<FloatRecurrentLayer>(*c, 1, std::vector<Connection*>{}, 0, 1, 1),
               "config_.version > 1");
}

}  // namespace
}  // namespace kefo
