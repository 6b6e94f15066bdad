/*
 * Checks both SVDF layers against a plain reference that redoes the arithmetic in simple loops.
 * MakeSvdf builds a config with seeded weights, Svdf owns a layer with its state block and drives
 * it through all stages and shards, and Reference keeps a separate history for each slot. The
 * tests feed the same inputs to both and compare outputs step by step, so an error in the memory
 * shows up in later steps too. The last test covers the fatal checks.
 */
#include "speech/kefo/engines/net/impl/svdf_layer.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/kefo/engines/net/testing/layer_fixtures.h"

namespace kefo {
namespace {

using testing::FillMatrix;
using testing::RandomFloats;

// Builds a one-connection config in which both matrices share the weight type and layout.
// Features, time weights and biases use seed, seed + 1 and seed + 2, so they come from different
// draws yet repeat from run to run.
std::unique_ptr<SvdfLayerConfig> MakeSvdf(int n_inputs, int units, int rank, int memory,
                                          int activation, int weight_type, int layout,
                                          uint32_t seed) {
  auto c = std::make_unique<SvdfLayerConfig>();
  c->n_inputs = n_inputs;
  c->n_outputs = units;
  c->rank = rank;
  c->memory_size = memory;
  c->activation = activation;
  c->weight_type = weight_type;
  c->n_input_connections = 1;
  testing::Populate(*SvdfLayerConfig::Layout(), c.get(), seed);
  // Set after Populate, so these values hold whatever it filled in.
  c->version = 2;
  c->activation = activation;
  c->input_connection_ids[0] = 0;
  const int filters = units * rank;
  FillMatrix(&c->feature_weight_matrices[0], weight_type,
             RandomFloats(filters * n_inputs, seed), layout);
  FillMatrix(c->time_weight_matrix, weight_type, RandomFloats(filters * memory, seed + 1),
             layout);
  const std::vector<float> biases = RandomFloats(units, seed + 2);
  std::copy(biases.begin(), biases.end(), c->biases);
  return c;
}

// The layer with its own state block.
struct Svdf {
  std::unique_ptr<SvdfLayer> layer;
  void* state = nullptr;
  Svdf(const SvdfLayerConfig& c, int slots, bool uint8, int steps = 1) {
    if (uint8) {
      layer = std::make_unique<Uint8SvdfLayer>(c, slots, std::vector<Connection*>{}, 0, steps, 1);
    } else {
      layer = std::make_unique<FloatSvdfLayer>(c, slots, std::vector<Connection*>{}, 0, steps, 1);
    }
    EXPECT_EQ(layer->GetStateSize() % 16, 0);
    // aligned_alloc wants a size that is a multiple of the alignment. The state size is one, as
    // checked above, and adding 16 keeps it so while avoiding a zero-byte request.
    state = std::aligned_alloc(16, layer->GetStateSize() + 16);
    layer->SetStateBuffer(state);
  }
  ~Svdf() {
    // The layer holds a pointer into the state block, so it goes first.
    layer.reset();
    std::free(state);
  }
  // Runs one time step at time index 0. The shards run one after another, and each stage finishes
  // in all of them before the next starts, as the layer requires. Clearing the inputs at the end
  // lets the next step register its own.
  void Step(const float* x, int slots, const int* in_use, int shards) {
    layer->SetInput(x, 0);
    for (int stage = 0; stage < layer->GetNumComputeStages(); ++stage) {
      for (int shard = 0; shard < shards; ++shard) {
        layer->Compute(stage, slots, in_use, shard, shards, 0, nullptr);
      }
    }
    layer->ClearInputs();
  }
};

// A plain reference: weights read as floats (8-bit ones decoded).
float At(const KefoMatrix& m, int rows, int cols, int i, int j) {
  // Layout 1 keeps a row together, otherwise a column. In a 4 × 3 matrix, element (1, 2) is at 1 ×
  // 3 + 2 = 5 in the first case and 2 × 4 + 1 = 9 in the second.
  const int64_t at = m.layout == 1 ? int64_t{i} * cols + j : int64_t{j} * rows + i;
  if (m.storage_type() == TYPE_FLOAT) return m.float_values()[at];
  float v;
  // Decodes a single element, always as quantization type 1.
  DequantizeRow(m.uint8_values() + at, 1, &v, 1, m.range_min, m.range_max);
  return v;
}

struct Reference {
  const SvdfLayerConfig& c;
  std::vector<std::vector<float>> memory;  // [slot][filter × M], oldest first.
  Reference(const SvdfLayerConfig& config, int slots)
      : c(config),
        memory(slots, std::vector<float>(config.n_outputs * config.rank * config.memory_size)) {}
  // Advances one slot by one step and returns its outputs. A slot for which this isn't called
  // keeps its history, which is how the tests model idle slots. Sums are in double, so the
  // reference adds little rounding error of its own.
  std::vector<double> Step(int b, const float* x) {
    const int n = c.n_outputs * c.rank, m = c.memory_size;
    std::vector<float>& mem = memory[b];
    for (int f = 0; f < n; ++f) {
      double feature = 0;
      for (int i = 0; i < c.n_inputs; ++i) {
        feature += double(At(c.feature_weight_matrices[0], n, c.n_inputs, f, i)) * x[i];
      }
      for (int p = 0; p + 1 < m; ++p) mem[f * m + p] = mem[f * m + p + 1];
      // Rounded to float because the layer's memory holds floats as well.
      mem[f * m + m - 1] = float(feature);
    }
    std::vector<double> y(c.n_outputs);
    for (int u = 0; u < c.n_outputs; ++u) {
      y[u] = c.biases[u];
      for (int r = 0; r < c.rank; ++r) {
        const int f = r * c.n_outputs + u;
        for (int p = 0; p < m; ++p) {
          y[u] += double(At(*c.time_weight_matrix, n, m, f, p)) * mem[f * m + p];
        }
      }
      // Rectified linear is the only activation applied here; any other config is treated as
      // linear.
      if (c.activation == RECTIFIED_LINEAR) y[u] = std::max(y[u], 0.0);
    }
    return y;
  }
};

TEST(SvdfLayerTest, StepsFollowTheReference) {
  struct Case {
    int units, rank, memory, activation, layout;
  };
  // The cases mix both layouts with linear and rectified outputs. A memory of 1 leaves no history
  // to shift, and a memory of 9 gives one group of eight plus one single term.
  const Case cases[] = {
      {2, 2, 3, LINEAR, 0}, {2, 2, 3, RECTIFIED_LINEAR, 1}, {3, 1, 1, LINEAR, 1},
      {2, 3, 9, LINEAR, 0},  // Memory over eight: grouped sums in the 8-bit layer.
  };
  const int n_inputs = 4, slots = 2;
  const int in_use[slots] = {1, 1};
  for (const Case& k : cases) {
    for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
      auto c = MakeSvdf(n_inputs, k.units, k.rank, k.memory, k.activation, weight_type, k.layout,
                        3);
      Svdf svdf(*c, slots, weight_type == TYPE_UINT8);
      EXPECT_EQ(svdf.layer->GetNumComputeStages(), k.activation == LINEAR ? 4 : 5);
      Reference ref(*c, slots);
      // Four steps are enough to push the first feature out of a memory of 3; the memory of 9
      // still has zeros in its oldest places.
      for (int step = 0; step < 4; ++step) {
        const std::vector<float> x = RandomFloats(n_inputs * slots, 10 + step);
        // Three shards for two units leave at least one shard without work in ReduceRank.
        svdf.Step(x.data(), slots, in_use, 3);
        for (int b = 0; b < slots; ++b) {
          const std::vector<double> want = ref.Step(b, x.data() + b * n_inputs);
          for (int u = 0; u < k.units; ++u) {
            // 8-bit: the features carry the input quantization error.
            const double bound = weight_type == TYPE_FLOAT ? 1e-5 : 0.02 * k.rank * k.memory;
            // The 8-bit bound grows with the number of terms per unit: rank 2 with a memory of 3
            // allows 0.02 × 6 = 0.12, while the float layer must stay within 1e-5.
            EXPECT_NEAR(svdf.layer->GetOutput()[b * k.units + u], want[u], bound)
                << "step " << step << " slot " << b << " unit " << u << " type " << weight_type;
          }
        }
      }
    }
  }
}

// Fills both histories, idles one slot, resets the other, then runs both again to show that
// neither action touches the neighbouring slot.
TEST(SvdfLayerTest, ResetAndIdleSlots) {
  const int n_inputs = 3, units = 2, rank = 2, memory = 3, slots = 2;
  for (int weight_type : {TYPE_FLOAT, TYPE_UINT8}) {
    auto c = MakeSvdf(n_inputs, units, rank, memory, LINEAR, weight_type, 0, 4);
    Svdf svdf(*c, slots, weight_type == TYPE_UINT8);
    Reference ref(*c, slots);
    const int both[slots] = {1, 1}, first_only[slots] = {1, 0};
    // Three steps fill the memory of 3, so no initial zeros remain to hide a mistake.
    for (int step = 0; step < 3; ++step) {
      const std::vector<float> x = RandomFloats(n_inputs * slots, 20 + step);
      svdf.Step(x.data(), slots, both, 1);
      for (int b = 0; b < slots; ++b) ref.Step(b, x.data() + b * n_inputs);
    }
    // Slot 1 idles for a step: its memory stays.
    const std::vector<float> idle = RandomFloats(n_inputs * slots, 30);
    svdf.Step(idle.data(), slots, first_only, 2);
    // Only slot 0 of the reference advances, matching the in-use flags.
    ref.Step(0, idle.data());
    // Slot 0 is reset: zeros are its history, slot 1 keeps its own.
    svdf.layer->ResetState(0);
    ref.memory[0].assign(ref.memory[0].size(), 0.0f);
    // The reset must clear the slot's output as well as its memory, so zero is compared exactly.
    for (int i = 0; i < units; ++i) EXPECT_EQ(svdf.layer->GetOutput()[i], 0.0f);
    // One step more than the memory length: the first steps still mix in slot 1's older features,
    // and the last one drops the first feature pushed after the reset.
    for (int step = 0; step < memory + 1; ++step) {
      const std::vector<float> x = RandomFloats(n_inputs * slots, 40 + step);
      svdf.Step(x.data(), slots, both, 2);
      for (int b = 0; b < slots; ++b) {
        const std::vector<double> want = ref.Step(b, x.data() + b * n_inputs);
        for (int u = 0; u < units; ++u) {
          const double bound = weight_type == TYPE_FLOAT ? 1e-5 : 0.02 * rank * memory;
          EXPECT_NEAR(svdf.layer->GetOutput()[b * units + u], want[u], bound)
              << "after reset, step " << step << " slot " << b;
        }
      }
    }
  }
}

TEST(SvdfLayerDeathTest, FatalChecks) {
  // Activation 7 passes construction, which checks only the version, and fails when the stages are
  // counted.
  auto c = MakeSvdf(2, 2, 1, 2, 7, TYPE_FLOAT, 0, 5);
  Svdf svdf(*c, 1, false);
  EXPECT_DEATH(svdf.layer->GetNumComputeStages(), "Unexpected activation function: 7");
  // With a single slot, 1 is the first index out of range. The expected text is the CHECK
  // condition, so it depends on the local names in ResetState.
  EXPECT_DEATH(svdf.layer->ResetState(1), "max_batch_size_ > index");
  EXPECT_DEATH(svdf.layer->ResetState(-1), "0 <= index");
  const int in_use[1] = {1};
  // No input is set; the stage number is rejected before anything would read one.
  EXPECT_DEATH(svdf.layer->Compute(5, 1, in_use, 0, 1, 0, nullptr), "Unexpected stage index: 5");
  c->version = 1;
  EXPECT_DEATH(FloatSvdfLayer(*c, 1, {}, 0, 1, 1), "config_.version > 1");
}

}  // namespace
}  // namespace kefo
