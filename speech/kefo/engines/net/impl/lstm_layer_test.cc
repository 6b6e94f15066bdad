/*
 * Checks the float and 8-bit LSTM layers against a plain double-precision LSTM and against
 * properties such as idle slots, resets, sharding and clipping. MakeLstm turns an LstmOptions row
 * into a configuration, and Lstm wraps a layer built on it together with the state block and input
 * buffers that the layer reads through pointers. Lstm::Step runs one time step through both
 * stages, after which the tests read outputs, state and gate activations, in places beside an
 * LstmReference per slot. Layer and reference both hold the configuration by reference, so it must
 * outlive them.
 */
#include "speech/kefo/engines/net/impl/lstm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"
#include "speech/micro/data/input_stream.h"

namespace kefo {
namespace {

using testing::FillMatrix;
using testing::RandomFloats;

// Length of one input vector, the same for every connection; the configuration, the reference and
// the input buffers all depend on it.
constexpr int kInputs = 2;

// kOptionRows fills these fields by position, so a field inserted anywhere but at the end shifts
// the meaning of the rows there.
struct LstmOptions {
  const char* name;
  int n_cells = 3;
  int n_outputs = 3;  // Taken with a projection only.
  bool coupled = false;
  bool peephole = false;
  bool projection = false;
  bool layer_norm = false;
  float cell_limit = 0;
  int connections = 1;
};

// A vector matrix built outside the reader's tables (the older build's
// tables have no layer-norm scales, yet a configuration may carry them).
KefoMatrix* NewVector(int weight_type, const std::vector<float>& v) {
  // The caller owns the result; MakeLstm stores it in a scale slot that it has just emptied.
  auto* m = new KefoMatrix();
  m->set_storage_type(weight_type);
  // Four bytes per float or one per 8-bit code: three values take 12 or 3 bytes.
  m->AdoptValues(speech_data::AllocateArray(v.size() * (weight_type == TYPE_FLOAT ? 4 : 1)));
  FillMatrix(m, weight_type, v, 0);
  return m;
}

// Leaves the slot null, which is how an absent matrix is recognised here. Deleting null does
// nothing, so an empty slot may be dropped too.
void Drop(KefoMatrix** m) {
  delete *m;
  *m = nullptr;
}

// Connection ids 0 and 5; weights in [-scale, scale].
std::unique_ptr<LstmLayerConfig> MakeLstm(const LstmOptions& o, int weight_type, uint32_t seed,
                                          float scale = 1.0f) {
  auto c = std::make_unique<LstmLayerConfig>();
  const int n = o.n_cells;
  c->n_inputs = kInputs;
  c->n_cells = n;
  // Without a projection the cell output is itself the layer output, so the two widths must agree.
  c->n_outputs = o.projection ? o.n_outputs : n;
  c->has_projection_matrix = o.projection;
  c->couple_input_forget_gates = o.coupled;
  c->use_peephole_connections = o.peephole;
  c->weight_type = weight_type;
  c->n_input_connections = static_cast<int16_t>(o.connections);
  // Comes after the sizes and flags and before any write to a matrix or bias array, since the code
  // below writes through pointers that must be set by then. The version and cell limit follow it,
  // so they hold whatever it stores in those fields.
  testing::Populate(*LstmLayerConfig::Layout(), c.get(), static_cast<int>(seed));
  c->version = 2;
  c->cell_limit = o.cell_limit;
  const int h = c->n_outputs;
  // Gate order throughout is 0 input, 1 forget, 2 cell, 3 output, which is not the order of the
  // bias blocks. Each entry is an array with one matrix per connection.
  KefoMatrix* inputs[4] = {c->input_to_input_weight_matrices, c->input_to_forget_weight_matrices,
                           c->input_to_cell_weight_matrices, c->input_to_output_weight_matrices};
  for (int i = 0; i < o.connections; ++i) {
    // The second connection gets id 5 rather than 1, so ids and array positions are not
    // interchangeable.
    c->input_connection_ids[i] = static_cast<int16_t>(i * 5);
    for (int g = 0; g < 4; ++g) {
      if (g == 1 && o.coupled) {
        EXPECT_EQ(inputs[g], nullptr);
        continue;
      }
      // The last argument alternates the storage layout over gates and connections, so that both
      // layouts are exercised: connection 0 gets 0, 1, 0, 1 and connection 1 the opposite.
      FillMatrix(&inputs[g][i], weight_type, RandomFloats(n * kInputs, seed + 10 * i + g, scale),
                 (i + g) % 2);
    }
  }
  KefoMatrix** recurrent[4] = {
      &c->recurrent_to_input_weights_matrix, &c->recurrent_to_forget_weights_matrix,
      &c->recurrent_to_cell_weights_matrix, &c->recurrent_to_output_weights_matrix};
  // Recurrent matrices are n × h because they multiply the previous output, which has the
  // projected width when there is a projection.
  for (int g = 0; g < 4; ++g) {
    if (g == 1 && o.coupled) {
      Drop(recurrent[g]);
      continue;
    }
    FillMatrix(*recurrent[g], weight_type, RandomFloats(n * h, seed + 50 + g, scale), g % 2);
  }
  // `scale` is not applied here or to the peepholes: it widens only the input and recurrent
  // weights.
  if (o.projection) {
    FillMatrix(c->output_weights_matrix, weight_type, RandomFloats(h * n, seed + 60), 1);
  } else {
    Drop(&c->output_weights_matrix);
  }
  KefoMatrix** peepholes[3] = {&c->input_gate_weights_matrix, &c->forget_gate_weights_matrix,
                               &c->output_gate_weights_matrix};
  // Peepholes are vectors with one weight per cell, in the order input, forget, output; the cell
  // candidate has none. A coupled layer has no forget peephole.
  for (int p = 0; p < 3; ++p) {
    if (!o.peephole || (p == 1 && o.coupled)) {
      Drop(peepholes[p]);
      continue;
    }
    FillMatrix(*peepholes[p], weight_type, RandomFloats(n, seed + 70 + p), 0);
  }
  KefoMatrix** scales[4] = {
      &c->input_gate_ln_scale_weights_matrix, &c->forget_gate_ln_scale_weights_matrix,
      &c->cell_ln_scale_weights_matrix, &c->output_gate_ln_scale_weights_matrix};
  for (int g = 0; g < 4; ++g) {
    Drop(scales[g]);
    if (o.layer_norm && !(g == 1 && o.coupled)) {
      // Values in [-0.5, 0.5] moved up by 0.5 give scales in [0, 1]. They are set in either build,
      // so an older build is also tested with scales that it has to ignore.
      std::vector<float> s = RandomFloats(n, seed + 80 + g, 0.5f);
      for (float& x : s) x += 0.5f;
      *scales[g] = NewVector(weight_type, s);
    }
  }
  // The biases hold one block of n per gate: with three cells, 9 values when coupled and 12
  // otherwise.
  const int blocks = o.coupled ? 3 : 4;
  const std::vector<float> ib = RandomFloats(blocks * n, seed + 90, 0.5f);
  std::copy(ib.begin(), ib.end(), c->input_biases);
  // Filled even without a projection, where the reference does not add them, so a layer that did
  // would no longer match it.
  const std::vector<float> ob = RandomFloats(h, seed + 91, 0.5f);
  std::copy(ob.begin(), ob.end(), c->output_biases);
  return c;
}

// Element (i, j) of a rows × cols matrix as a float (8-bit values decoded).
double At(const KefoMatrix& m, int rows, int cols, int i, int j) {
  // Layout 1 is stored row by row, the other column by column. Element (1, 0) of a 3 × 2 matrix is
  // at 1 · 2 + 0 = 2 in the first and 0 · 3 + 1 = 1 in the second. For an n × 1 vector both give
  // i.
  const int64_t at = m.layout == 1 ? int64_t{i} * cols + j : int64_t{j} * rows + i;
  if (m.storage_type() == TYPE_FLOAT) return m.float_values()[at];
  // Decoding the stored code gives the reference the same rounded weights as the layer, so weight
  // quantization does not count against the tolerance.
  float v;
  DequantizeRow(m.uint8_values() + at, 1, &v, 1, m.range_min, m.range_max);
  return v;
}

double Sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The LSTM of one slot in double precision, from the configuration alone.
// `layer_norm` is whether the layer under test normalises.
struct LstmReference {
  // Starts from zero cell state and output, so it agrees with a layer only from a fresh or reset
  // state, and Step must be called once per time step in order.
  const LstmLayerConfig& c;
  bool layer_norm;
  std::vector<double> cell, out;
  LstmReference(const LstmLayerConfig& config, bool ln)
      : c(config), layer_norm(ln), cell(config.n_cells), out(config.n_outputs) {}

  // inputs[k] is the input of the k-th connection.
  void Step(const std::vector<const float*>& inputs) {
    const int n = c.n_cells, h = c.n_outputs;
    const KefoMatrix* in[4] = {c.input_to_input_weight_matrices, c.input_to_forget_weight_matrices,
                               c.input_to_cell_weight_matrices, c.input_to_output_weight_matrices};
    const KefoMatrix* rec[4] = {
        c.recurrent_to_input_weights_matrix, c.recurrent_to_forget_weights_matrix,
        c.recurrent_to_cell_weights_matrix, c.recurrent_to_output_weights_matrix};
    const KefoMatrix* ln[4] = {c.input_gate_ln_scale_weights_matrix,
                               c.forget_gate_ln_scale_weights_matrix, c.cell_ln_scale_weights_matrix,
                               c.output_gate_ln_scale_weights_matrix};
    const bool coupled = c.couple_input_forget_gates;
    // Gate -> block: input 3 (2 coupled), forget 2, cell 1, output 0.
    const int block[4] = {coupled ? 2 : 3, 2, 1, 0};
    // The weighted sums of all gates are formed first, while `out` still holds the previous step's
    // output.
    std::vector<double> pre[4];
    for (int g = 0; g < 4; ++g) {
      if (g == 1 && coupled) continue;
      pre[g].assign(n, 0.0);
      for (int k = 0; k < n; ++k) {
        double s = 0;
        for (int i = 0; i < c.n_input_connections; ++i) {
          for (int j = 0; j < kInputs; ++j) s += At(in[g][i], n, kInputs, k, j) * inputs[i][j];
        }
        for (int j = 0; j < h; ++j) s += At(*rec[g], n, h, k, j) * out[j];
        pre[g][k] = s;
      }
    }
    // Maps a gate to its bias block: with three cells, the input gate's cell 1 reads index 3 · 3 +
    // 1 = 10, or 2 · 3 + 1 = 7 when coupled.
    auto bias = [&](int g, int k) { return double(c.input_biases[block[g] * n + k]); };
    auto finish = [&](int g) {
      if (!layer_norm) {
        for (int k = 0; k < n; ++k) pre[g][k] += bias(g, k);
        return;
      }
      // Variance divides by n, not n - 1. The small constant keeps the division finite when all
      // cells of a gate agree; the result is then just the bias. Biases are added after scaling
      // and so are not normalised away.
      double mean = 0, var = 0;
      for (double x : pre[g]) mean += x / n;
      for (double x : pre[g]) var += (x - mean) * (x - mean) / n;
      for (int k = 0; k < n; ++k) {
        pre[g][k] = (pre[g][k] - mean) / std::sqrt(var + 1e-8) * At(*ln[g], n, 1, k, 0) + bias(g, k);
      }
    };
    // Must run before `finish` for the same gate, so that the peephole term takes part in the
    // normalisation.
    auto peephole = [&](const KefoMatrix* p, int g, const std::vector<double>& cells) {
      if (!c.use_peephole_connections || p == nullptr) return;
      for (int k = 0; k < n; ++k) pre[g][k] += At(*p, n, 1, k, 0) * cells[k];
    };
    std::vector<double> i(n), f(n), g(n), o(n);
    // The input and forget gates look at the cell state of the previous step, so both are finished
    // before the loop below overwrites `cell`.
    peephole(c.input_gate_weights_matrix, 0, cell);
    finish(0);
    for (int k = 0; k < n; ++k) i[k] = Sigmoid(pre[0][k]);
    if (coupled) {
      for (int k = 0; k < n; ++k) f[k] = 1 - i[k];
    } else {
      peephole(c.forget_gate_weights_matrix, 1, cell);
      finish(1);
      for (int k = 0; k < n; ++k) f[k] = Sigmoid(pre[1][k]);
    }
    finish(2);
    for (int k = 0; k < n; ++k) {
      g[k] = std::tanh(pre[2][k]);
      cell[k] = f[k] * cell[k] + i[k] * g[k];
      // Clipping comes before the output gate and the final tanh, which both use the limited
      // value. A limit of zero or less means no clipping.
      if (c.cell_limit > 0) cell[k] = std::clamp<double>(cell[k], -c.cell_limit, c.cell_limit);
    }
    // Unlike the other two peepholes, this one sees the cell state just computed.
    peephole(c.output_gate_weights_matrix, 3, cell);
    finish(3);
    std::vector<double> m(n);
    for (int k = 0; k < n; ++k) m[k] = Sigmoid(pre[3][k]) * std::tanh(cell[k]);
    // The output biases belong to the projection and are left out on this path.
    if (!c.has_projection_matrix) {
      out = m;
      return;
    }
    for (int r = 0; r < h; ++r) {
      double s = c.output_biases[r];
      for (int k = 0; k < n; ++k) s += At(*c.output_weights_matrix, h, n, r, k) * m[k];
      out[r] = s;
    }
  }
};

// Reads the gate activations of any LSTM layer.
struct GateAccess : LstmLayer {
  // Naming the protected member through GateAccess yields a pointer to a member of LstmLayer,
  // which can be applied to any such layer without a cast. GateAccess itself stays abstract and is
  // never instantiated.
  static const float* Input(const LstmLayer& l) { return (l.*&GateAccess::input_gate_).get(); }
  static const float* Forget(const LstmLayer& l) { return (l.*&GateAccess::forget_gate_).get(); }
  static const float* Output(const LstmLayer& l) { return (l.*&GateAccess::output_gate_).get(); }
};

// A layer over `steps` steps and `slots` slots with its own state block and
// one input buffer per connection ([time][slot][input]).
struct Lstm {
  std::unique_ptr<LstmLayer> layer;
  void* state = nullptr;
  // The layer is given pointers into these vectors. Growing the outer vector moves the inner ones
  // but leaves their elements in place; resizing an inner one could leave the layer with a stale
  // pointer.
  std::vector<std::vector<float>> inputs;
  int slots, steps;

  Lstm(const LstmLayerConfig& c, int weight_type, int slots_, int steps_, uint32_t seed,
       float input_scale = 1.0f)
      : slots(slots_), steps(steps_) {
    if (weight_type == TYPE_FLOAT) {
      layer = std::make_unique<FloatLstmLayer>(c, slots, std::vector<Connection*>{}, 0,
                                                      steps, 1);
    } else {
      layer = std::make_unique<Uint8LstmLayer>(c, slots, std::vector<Connection*>{}, 0,
                                                      steps, 1);
    }
    // aligned_alloc is called with alignment 16, and the size should be a multiple of it.
    EXPECT_EQ(layer->GetStateSize() % 16, 0);
    state = std::aligned_alloc(16, layer->GetStateSize());
    // Fills the state with floats of about 3.4e38. The tests take their first step without a
    // reset, so the layer has to clear the block itself.
    std::memset(state, 0x7f, layer->GetStateSize());
    layer->SetStateBuffer(state);
    for (int i = 0; i < c.n_input_connections; ++i) {
      inputs.push_back(RandomFloats(steps * slots * kInputs, seed + 200 + i, input_scale));
      layer->SetInput(inputs.back().data(), c.input_connection_ids[i]);
    }
  }
  ~Lstm() {
    // The layer goes first because it points into the state block; left to member destruction, it
    // would outlive that memory.
    layer.reset();
    std::free(state);
  }
  const float* Input(int k, int t, int b) const {
    // With two slots, step 1 of slot 1 starts at (1 · 2 + 1) · 2 = 6.
    return inputs[k].data() + (int64_t{t} * slots + b) * kInputs;
  }
  std::vector<const float*> Inputs(int t, int b) const {
    std::vector<const float*> v;
    for (size_t k = 0; k < inputs.size(); ++k) v.push_back(Input(static_cast<int>(k), t, b));
    return v;
  }
  void Step(int t, const int* in_use, int shards = 1) {
    // Every shard finishes stage 0 before stage 1 begins, because a projected output needs the
    // cell outputs of all cells, whichever shard made them. The shards run one after another on
    // this thread.
    for (int stage = 0; stage < layer->GetNumComputeStages(); ++stage) {
      for (int shard = 0; shard < shards; ++shard) {
        layer->Compute(stage, slots, in_use, shard, shards, t, nullptr);
      }
    }
  }
  float* Cells() const { return static_cast<float*>(state); }
  float* OutState() const {
    // Rounds the cell state up to 16 bytes: three cells in two slots take 24 bytes, so the output
    // state begins at byte 32.
    const int64_t bytes = int64_t{4} * layer->n_cells() * slots;
    return reinterpret_cast<float*>(static_cast<char*>(state) + (bytes + 15) / 16 * 16);
  }
  const float* Output(int t, int b) { return layer->GetOutputAtTime(t) + int64_t{b} * layer->n_outputs(); }
};

// Tests pick rows by index, so new rows belong at the end.
const LstmOptions kOptionRows[] = {
    {"plain"},
    {"coupled", 3, 3, true},
    {"peepholes", 3, 3, false, true},
    {"projection with output biases", 3, 2, false, false, true},
    {"layer norm", 3, 3, false, false, false, true},
    {"cell clipping at 3", 3, 3, false, false, false, false, 3.0f},
    {"coupled with peepholes", 3, 3, true, true},
    {"projection with layer norm", 3, 2, false, false, true, true},
    {"two input connections", 2, 2, false, false, false, false, 0, 2},
};

TEST(LstmLayerTest, StepsFollowTheReference) {
  constexpr int kSlots = 2, kSteps = 6;
  const int in_use[kSlots] = {1, 1};
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    // The 8-bit error comes from quantizing the inputs, previous outputs and
    // cell outputs to 255 levels of their ranges.
    const double tolerance = weight_type == TYPE_FLOAT ? 2e-5 : 0.05;
    for (const LstmOptions& o : kOptionRows) {
      SCOPED_TRACE(::testing::Message() << o.name << ", weight type " << weight_type);
      auto c = MakeLstm(o, weight_type, 7);
      // Open gates and a saturated cell input make the clipping row clip.
      if (o.cell_limit > 0) std::fill(c->input_biases, c->input_biases + 4 * c->n_cells, 10.0f);
      Lstm lstm(*c, weight_type, kSlots, kSteps, 3);
      bool clipped = false;
      // The older build never normalises.
      EXPECT_EQ(lstm.layer->layer_norm(), o.layer_norm && !kOlderBuild);
      // One reference per slot, since each slot has its own inputs and history. Asking the layer
      // whether it normalises keeps the comparison valid in both builds.
      std::vector<LstmReference> ref(kSlots, LstmReference(*c, lstm.layer->layer_norm()));
      for (int t = 0; t < kSteps; ++t) {
        lstm.Step(t, in_use);
        for (int b = 0; b < kSlots; ++b) {
          ref[b].Step(lstm.Inputs(t, b));
          for (int r = 0; r < c->n_outputs; ++r) {
            EXPECT_NEAR(lstm.Output(t, b)[r], ref[b].out[r], tolerance) << "t " << t << " b " << b;
            // Exact, because the step's output is a copy of the output state.
            EXPECT_EQ(lstm.Output(t, b)[r], lstm.OutState()[b * c->n_outputs + r]);
          }
          for (int k = 0; k < c->n_cells; ++k) {
            // The tolerance is wider than for outputs, as the cell state carries its error from
            // step to step.
            EXPECT_NEAR(lstm.Cells()[b * c->n_cells + k], ref[b].cell[k], 5 * tolerance);
            // Clipping yields the limit exactly, so equality detects it. In rows with limit 0 this
            // stays false as long as no cell is exactly zero.
            clipped |= std::fabs(lstm.Cells()[b * c->n_cells + k]) == o.cell_limit;
          }
        }
      }
      EXPECT_EQ(clipped, o.cell_limit > 0);
    }
  }
}

TEST(LstmLayerTest, FreshLayerWithZeroInputAndBiasesGivesZero) {
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    for (const LstmOptions& o : {kOptionRows[0], kOptionRows[2], kOptionRows[3]}) {
      SCOPED_TRACE(o.name);
      auto c = MakeLstm(o, weight_type, 11);
      // With nothing added to a gate, the candidate is tanh(0) = 0 and the new cell state 0.5 · 0
      // + 0.5 · 0 = 0. The chosen rows are all uncoupled and so have four bias blocks.
      std::fill(c->input_biases, c->input_biases + 4 * c->n_cells, 0.0f);
      std::fill(c->output_biases, c->output_biases + c->n_outputs, 0.0f);
      Lstm lstm(*c, weight_type, 1, 1, 1);
      std::fill(lstm.inputs[0].begin(), lstm.inputs[0].end(), 0.0f);
      const int in_use[1] = {1};
      lstm.Step(0, in_use);
      for (int k = 0; k < c->n_cells; ++k) {
        EXPECT_EQ(lstm.Cells()[k], 0.0f);
        // i = f = o = σ(0).
        EXPECT_FLOAT_EQ(GateAccess::Input(*lstm.layer)[k], 0.5f);
        EXPECT_FLOAT_EQ(GateAccess::Output(*lstm.layer)[k], 0.5f);
      }
      for (int r = 0; r < c->n_outputs; ++r) EXPECT_EQ(lstm.Output(0, 0)[r], 0.0f);
    }
  }
}

TEST(LstmLayerTest, CouplingGivesOneMinusInputGateWithoutForgetWeights) {
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto c = MakeLstm(kOptionRows[6], weight_type, 13);  // Coupled with peepholes.
    // The configuration has no forget weights at all: reading them would
    // crash.
    ASSERT_EQ(c->input_to_forget_weight_matrices, nullptr);
    ASSERT_EQ(c->recurrent_to_forget_weights_matrix, nullptr);
    ASSERT_EQ(c->forget_gate_weights_matrix, nullptr);
    Lstm lstm(*c, weight_type, 2, 3, 5);
    const int in_use[2] = {1, 1};
    for (int t = 0; t < 3; ++t) {
      lstm.Step(t, in_use);
      // Runs over both slots at once, as their columns lie next to each other.
      for (int k = 0; k < 2 * c->n_cells; ++k) {
        EXPECT_EQ(GateAccess::Forget(*lstm.layer)[k], 1.0f - GateAccess::Input(*lstm.layer)[k]);
      }
    }
  }
}

TEST(LstmLayerTest, CellLimitClipsTheCellState) {
  struct Case {
    float limit;
    bool expect_beyond_3;
  };
  // Zero and negative limits must both leave the state free to pass 3.
  for (const Case& k : {Case{3.0f, false}, Case{0.0f, true}, Case{-1.0f, true}}) {
    SCOPED_TRACE(k.limit);
    LstmOptions o = kOptionRows[0];
    o.cell_limit = k.limit;
    // Weights up to 4 on two inputs and three previous outputs, each at most 1 in size, can take
    // away at most 20, so the bias of 30 set below keeps every gate input at 10 or more. Eight
    // steps then bring an unclipped cell close to 8.
    auto c = MakeLstm(o, TYPE_FLOAT, 17, 4.0f);
    // A cell input that saturates its gates: c grows by about 1 per step.
    std::fill(c->input_biases, c->input_biases + 4 * c->n_cells, 30.0f);
    Lstm lstm(*c, TYPE_FLOAT, 1, 8, 2);
    const int in_use[1] = {1};
    float largest = 0;
    for (int t = 0; t < 8; ++t) {
      lstm.Step(t, in_use);
      for (int i = 0; i < c->n_cells; ++i) {
        const float v = lstm.Cells()[i];
        if (k.limit > 0) {
          EXPECT_LE(v, k.limit);
          EXPECT_GE(v, -k.limit);
        }
        largest = std::max(largest, std::fabs(v));
      }
    }
    EXPECT_EQ(largest > 3.0f, k.expect_beyond_3) << largest;
  }
}

TEST(LstmLayerTest, IdleSlotKeepsItsStateAndOutput) {
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    // With three shards and the projection row's two outputs, at least one float shard has no
    // output rows.
    for (const int shards : {1, 3}) {
      for (const LstmOptions& o : {kOptionRows[2], kOptionRows[3]}) {
        SCOPED_TRACE(::testing::Message() << o.name << ", type " << weight_type << ", shards "
                                          << shards);
        auto c = MakeLstm(o, weight_type, 19);
        Lstm lstm(*c, weight_type, 3, 3, 9);
        const int all[3] = {1, 1, 1};
        const int idle_1[3] = {1, 0, 1};
        // A step with all slots in use gives slot 1 a state of its own, so keeping it differs from
        // clearing it.
        lstm.Step(0, all, shards);
        const int n = c->n_cells, h = c->n_outputs;
        const std::vector<float> cells(lstm.Cells() + n, lstm.Cells() + 2 * n);
        const std::vector<float> out_state(lstm.OutState() + h, lstm.OutState() + 2 * h);
        // The marker shows that an idle slot's output is not written at all, not even with its old
        // state.
        float* output = lstm.layer->GetOutputAtTime(1) + h;
        std::fill(output, output + h, 42.0f);
        lstm.Step(1, idle_1, shards);
        EXPECT_EQ(std::vector<float>(lstm.Cells() + n, lstm.Cells() + 2 * n), cells);
        EXPECT_EQ(std::vector<float>(lstm.OutState() + h, lstm.OutState() + 2 * h), out_state);
        EXPECT_EQ(std::vector<float>(output, output + h), std::vector<float>(h, 42.0f));
        // The slots in use went on.
        EXPECT_NE(lstm.Output(1, 0)[0], lstm.Output(0, 0)[0]);
      }
    }
  }
}

TEST(LstmLayerTest, WithoutProjectionTheOutputStateIsTheCellOutput) {
  auto c = MakeLstm(kOptionRows[2], TYPE_FLOAT, 23);
  Lstm lstm(*c, TYPE_FLOAT, 2, 2, 4);
  const int in_use[2] = {1, 1};
  for (int t = 0; t < 2; ++t) {
    lstm.Step(t, in_use);
    for (int k = 0; k < 2 * c->n_cells; ++k) {
      // Valid only straight after the step, while the gate buffer and the state belong to the same
      // time.
      EXPECT_NEAR(lstm.OutState()[k], GateAccess::Output(*lstm.layer)[k] * std::tanh(lstm.Cells()[k]), 1e-6);
    }
  }
}

TEST(LstmLayerTest, FloatShardsMatchOneShardBitForBit) {
  // The last row has two cells, so three shards leave one without any.
  for (const LstmOptions& o : {kOptionRows[2], kOptionRows[3], kOptionRows[6], kOptionRows[8]}) {
    SCOPED_TRACE(o.name);
    auto c = MakeLstm(o, TYPE_FLOAT, 29);
    Lstm one(*c, TYPE_FLOAT, 2, 5, 6);
    Lstm three(*c, TYPE_FLOAT, 2, 5, 6);
    const int in_use[2] = {1, 1};
    for (int t = 0; t < 5; ++t) {
      one.Step(t, in_use, 1);
      three.Step(t, in_use, 3);
      for (int b = 0; b < 2; ++b) {
        for (int r = 0; r < c->n_outputs; ++r) {
          EXPECT_EQ(one.Output(t, b)[r], three.Output(t, b)[r]);
        }
      }
    }
    // Compares the whole block, including any padding between cell state and output state; both
    // fixtures filled it with the same byte.
    EXPECT_EQ(std::memcmp(one.state, three.state, one.layer->GetStateSize()), 0);
  }
}

TEST(LstmLayerTest, Uint8FirstStepAfterResetSkipsTheRecurrentProduct) {
  // Two layers that differ only in their recurrent weights agree on the
  // first step after a reset, and on no later one.
  auto a = MakeLstm(kOptionRows[3], TYPE_UINT8, 31);
  auto b = MakeLstm(kOptionRows[3], TYPE_UINT8, 31);
  for (KefoMatrix* m : {b->recurrent_to_input_weights_matrix, b->recurrent_to_cell_weights_matrix,
                        b->recurrent_to_forget_weights_matrix,
                        b->recurrent_to_output_weights_matrix}) {
    // Must precede the construction of the layers, which prepare their 8-bit matrices at that
    // point. The matrix keeps its layout and only its values change.
    FillMatrix(m, TYPE_UINT8, RandomFloats(a->n_cells * a->n_outputs, 99), m->layout);
  }
  Lstm la(*a, TYPE_UINT8, 1, 3, 8), lb(*b, TYPE_UINT8, 1, 3, 8);
  const int in_use[1] = {1};
  // The second round repeats the check after a reset. One layer resets as a whole and the other by
  // slot, which must come to the same with a single slot.
  for (int round = 0; round < 2; ++round) {
    la.Step(0, in_use);
    lb.Step(0, in_use);
    for (int r = 0; r < a->n_outputs; ++r) EXPECT_EQ(la.Output(0, 0)[r], lb.Output(0, 0)[r]);
    la.Step(1, in_use);
    lb.Step(1, in_use);
    EXPECT_NE(la.Output(1, 0)[0], lb.Output(1, 0)[0]);
    la.layer->ResetState();
    lb.layer->ResetState(0);
  }
}

TEST(LstmLayerTest, ResetClearsStateAndOutputs) {
  auto c = MakeLstm(kOptionRows[3], TYPE_FLOAT, 37);
  Lstm lstm(*c, TYPE_FLOAT, 2, 2, 4);
  const int in_use[2] = {1, 1};
  lstm.Step(0, in_use);
  lstm.Step(1, in_use);
  lstm.layer->ResetState(1);
  // Resetting a slot clears its outputs at every time step, not just the latest, and leaves slot 0
  // alone.
  for (int t = 0; t < 2; ++t) {
    for (int r = 0; r < c->n_outputs; ++r) {
      EXPECT_EQ(lstm.Output(t, 1)[r], 0.0f);
      EXPECT_NE(lstm.Output(t, 0)[r], 0.0f);
    }
  }
  for (int k = 0; k < c->n_cells; ++k) EXPECT_EQ(lstm.Cells()[c->n_cells + k], 0.0f);
  lstm.layer->ResetState();
  for (int k = 0; k < 2 * c->n_cells; ++k) EXPECT_EQ(lstm.Cells()[k], 0.0f);
  for (int k = 0; k < 2 * c->n_outputs; ++k) EXPECT_EQ(lstm.OutState()[k], 0.0f);
  EXPECT_EQ(lstm.Output(1, 0)[0], 0.0f);
}

TEST(LstmLayerDeathTest, FatalChecks) {
  auto c = MakeLstm(kOptionRows[0], TYPE_FLOAT, 41);
  const std::vector<Connection*> none;
  EXPECT_DEATH(std::make_unique<FloatLstmLayer>(*c, 0, none, 0, 1, 1), "0 < max_batch_size");
  c->version = 1;
  EXPECT_DEATH(std::make_unique<FloatLstmLayer>(*c, 1, none, 0, 1, 1), "config_.version > 1");
  // Restored because the layers below are built from the same configuration.
  c->version = 2;
  {
    // No state buffer has been set on this layer, so a reset has nothing to clear and must stop.
    FloatLstmLayer layer(*c, 1, none, 0, 1, 1);
    EXPECT_DEATH(layer.ResetState(), "out_state_ != nullptr");
  }
  Lstm lstm(*c, TYPE_FLOAT, 2, 1, 1);
  // Valid slots are 0 and 1 here, so 2 and -1 are the nearest indices outside.
  EXPECT_DEATH(lstm.layer->ResetState(2), "index < max_batch_size_");
  EXPECT_DEATH(lstm.layer->ResetState(-1), "index >= 0");
  const int in_use[2] = {1, 1};
  EXPECT_DEATH(lstm.layer->Compute(2, 2, in_use, 0, 1, 0, nullptr), "Unexpected stage index: 2");
}

TEST(LstmLayerDeathTest, LayerNormRefusesShards) {
  if (kOlderBuild) GTEST_SKIP() << "The older build has no layer normalisation.";
  for (const int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto c = MakeLstm(kOptionRows[4], weight_type, 43);
    Lstm lstm(*c, weight_type, 1, 1, 1);
    // Without normalisation the sharded calls below would be legal and the expected death would
    // not occur.
    ASSERT_TRUE(lstm.layer->layer_norm());
    const int in_use[1] = {1};
    // The 8-bit layer reaches the check in its last shard.
    EXPECT_DEATH(
        {
          lstm.layer->Compute(0, 1, in_use, 0, 2, 0, nullptr);
          lstm.layer->Compute(0, 1, in_use, 1, 2, 0, nullptr);
        },
        "Sharding \\(n_shards = 2\\) is not supported for models with LayerNorm\\.");
  }
}

}  // namespace
}  // namespace kefo
